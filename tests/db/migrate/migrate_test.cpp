/*
 * Tests the migration code from text to database. The first tests check how SQL is split into
 * statements, how a file is parsed into up and down sections, and what the embedded file list
 * holds. The Runner tests then apply, undo and verify lists of migrations against a test database,
 * reading the outcome back through the catalogs and the schema_migrations table. The DataSteps
 * tests stop at an early version, insert rows in the shape of that time, migrate the rest and
 * check what became of the rows.
 */
#include "db/migrate/migrate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "db/testdb.hpp"

namespace qv::migrate {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::TestDatabase;

// Each row puts semicolons where a naive split would cut wrongly. A doubled quote stays inside its
// literal, a backslash hides the quote only in an E string, block comments nest, and $$ inside a
// $f$ quote is plain text. The $1 row shows that a parameter is not mistaken for an opening dollar
// quote. Pieces come back trimmed and without their final semicolon.
TEST(SplitStatements, EndsStatementsOnlyAtRealSemicolons) {
  struct Case {
    std::string name, sql;
    std::vector<std::string> want;
  } cases[] = {
      {"plain", "SELECT 1;\nSELECT 2;", {"SELECT 1", "SELECT 2"}},
      {"no final semicolon", "SELECT 1", {"SELECT 1"}},
      {"comment-only pieces dropped", "-- a; b\n;\n/* c; */ ;SELECT 1;", {"SELECT 1"}},
      {"string", "SELECT 'a;b''c;';", {"SELECT 'a;b''c;'"}},
      {"escape string", "SELECT E'it\\'s;';", {"SELECT E'it\\'s;'"}},
      {"quoted identifier", "SELECT 1 AS \"x;\"\"y\";", {"SELECT 1 AS \"x;\"\"y\""}},
      {"nested block comment", "SELECT /* a /* b; */ c; */ 1;", {"SELECT /* a /* b; */ c; */ 1"}},
      {"dollar quote", "DO $$ BEGIN PERFORM 1; END $$;SELECT $1;",
       {"DO $$ BEGIN PERFORM 1; END $$", "SELECT $1"}},
      {"tagged dollar quote", "SELECT $f$;$$;$f$;", {"SELECT $f$;$$;$f$"}},
      {"comment kept before its statement", "-- why\nCREATE TABLE t (a int);",
       {"-- why\nCREATE TABLE t (a int)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitStatements(c.sql), c.want) << c.name;
}

// The header holds a semicolon and must still yield no statement, since only text after a section
// marker counts. Leading zeros are dropped from the version, so 00042 becomes 42. Both sections
// keep the order in which they were written, so a file has to list its own drops in reverse.
TEST(Parse, ReadsSectionsAndMarkers) {
  auto m = Parse("00042_thing.sql",
                 "-- header; not a statement\n-- migrate:no-transaction\n-- migrate:up\nCREATE TABLE a (x int);\n"
                 "CREATE TABLE b (x int);\n-- migrate:down\nDROP TABLE b;\nDROP TABLE a;\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, 42);
  EXPECT_TRUE(m->no_transaction);
  EXPECT_EQ(m->up, (std::vector<std::string>{"CREATE TABLE a (x int)", "CREATE TABLE b (x int)"}));
  EXPECT_EQ(m->down, (std::vector<std::string>{"DROP TABLE b", "DROP TABLE a"}));

  // In order: no number, no underscore after the number, a wrong extension, no up marker, and an
  // up section without any statement.
  struct Bad {
    std::string file, text;
  } bad[] = {
      {"core.sql", "-- migrate:up\nSELECT 1;"},
      {"00001core.sql", "-- migrate:up\nSELECT 1;"},
      {"00001_core.txt", "-- migrate:up\nSELECT 1;"},
      {"00001_core.sql", "SELECT 1;"},
      {"00001_core.sql", "-- migrate:up\n-- migrate:down\nSELECT 1;"},
  };
  for (const auto& b : bad) EXPECT_FALSE(Parse(b.file, b.text)) << b.file << "\n" << b.text;
}

// Versions may leave gaps (each developer writes the numbers assigned to
// them), but never repeat or run backwards.
TEST(Embedded, HoldsTheFilesInOrderAndOnlyTheNinthRunsOutsideATransaction) {
  auto ms = Embedded();
  ASSERT_TRUE(ms) << ms.error().message();
  // Stops here on a short list; without this an empty one would pass the loop below unchecked.
  ASSERT_GE(ms->size(), 12u);
  // Starting from 0 also forces the first version to be at least 1, which leaves 0 free to mean
  // that nothing is applied, as DownTo uses it below.
  std::int64_t last = 0;
  for (const auto& m : *ms) {
    EXPECT_GT(m.version, last) << m.name;
    last = m.version;
    // Compares both ways: version 9 must carry the marker and no other file may.
    EXPECT_EQ(m.no_transaction, m.version == 9) << m.name;
    EXPECT_FALSE(m.down.empty()) << m.name;
  }
}

// On a load error this records a failure and returns an empty list, so callers never dereference a
// failed result.
std::vector<Migration> All() {
  auto ms = Embedded();
  EXPECT_TRUE(ms);
  return ms ? *ms : std::vector<Migration>{};
}

// The versions of the files above a version, as the runner records them.
std::string VersionsAbove(const std::vector<Migration>& all, std::int64_t above, int* count = nullptr) {
  // Builds the same text as string_agg with a comma over schema_migrations, so the two can be
  // compared directly. Versions 7, 8 and 9 with above = 7 give "8,9" and a count of 2.
  std::string out;
  int n = 0;
  for (const auto& m : all) {
    if (m.version <= above) continue;
    out += (out.empty() ? "" : ",") + std::to_string(m.version);
    ++n;
  }
  if (count) *count = n;
  return out;
}

// What the schema holds: tables (the runner's own included) and enum types.
std::string Shape(const TestDatabase& db) {
  return db.Scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'") + " tables, " +
         db.Scalar("SELECT count(*) FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace "
                   "WHERE n.nspname = 'public' AND t.typtype = 'e'") +
         " enums";
}

TEST(Runner, UpDownToZeroAndUpAgain) {
  // With false the database starts without the migrations, which is why the first Up reports every
  // file as applied.
  TestDatabase db(false);
  const auto all = All();
  const int files = static_cast<int>(all.size());
  auto up = db.Run(Up(db.Pool(), all));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(*up, files);
  // The totals are fixed numbers, so a new file that adds a table or enum has to change them here
  // and after the second Up. One of the 40 tables is the runner's own, the one that remains after
  // undoing everything.
  EXPECT_EQ(Shape(db), "40 tables, 17 enums");
  EXPECT_EQ(db.Scalar("SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations"),
            VersionsAbove(all, 0));

  // A second run over the same list must succeed and report zero, not fail on objects that exist.
  auto again = db.Run(Up(db.Pool(), all));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 0);

  auto down = db.Run(DownTo(db.Pool(), all, 0));
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(*down, files);
  EXPECT_EQ(Shape(db), "1 tables, 0 enums");

  up = db.Run(Up(db.Pool(), all));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(*up, files);
  EXPECT_EQ(Shape(db), "40 tables, 17 enums");
}

// The market value stays in its enum when the last file is undone, so
// applying that file again must not trip over it.
TEST(Runner, RedoesTheFileThatAddsAnEnumValue) {
  // Without the false argument the database arrives fully migrated, so the test can begin by
  // undoing files.
  TestDatabase db;
  const auto all = All();
  int above_eight = 0;
  // Called only for the count; the returned text is not needed.
  VersionsAbove(all, 8, &above_eight);
  auto down = db.Run(DownTo(db.Pool(), all, 8));
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(*down, above_eight);
  EXPECT_EQ(db.Scalar("SELECT to_regclass('model_market_links') IS NULL"), "t");
  auto up = db.Run(Up(db.Pool(), all));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(*up, above_eight);
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM pg_enum e JOIN pg_type t ON t.oid = e.enumtypid "
                      "WHERE t.typname = 'rate_change_source' AND e.enumlabel = 'MARKET'"),
            "1");
}

// Several instances starting together each migrate first: the later run
// waits for the lock, then finds the files applied.
TEST(Runner, ConcurrentRunsTakeTurns) {
  TestDatabase db(false);
  const auto all = All();
  // A second pool on the same database stands in for another instance, so the two runs do not
  // share connections.
  auto other = db.Run(postgres::New(db.url(), 2));
  ASSERT_TRUE(other) << other.error().message();
  // The awaitable && operator starts both runs together and resumes when both have finished,
  // giving one result for each.
  auto [first, second] = db.Run(Up(db.Pool(), all) && Up(**other, all));
  (*other)->Close();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  // Either run may take the lock first, so the test checks the smaller and larger counts instead
  // of naming a winner. One run applies everything and the other nothing.
  EXPECT_EQ(std::min(*first, *second), 0);
  EXPECT_EQ(std::max(*first, *second), static_cast<int>(all.size()));
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM schema_migrations"), std::to_string(all.size()));
}

// Every index of the schema by name and definition.
std::string Indexes(const TestDatabase& db) {
  return db.Scalar("SELECT string_agg(indexname || ': ' || indexdef, E'\\n' ORDER BY indexname) FROM pg_indexes "
                   "WHERE schemaname = 'public'");
}

TEST(Runner, TheIndexFileUndoesExactlyWhatItDid) {
  TestDatabase db(false);
  const auto all = All();
  // first(9) counts files while DownTo below takes a version, so the two agree only as long as the
  // first nine files are numbered 1 to 9.
  ASSERT_TRUE(db.Run(Up(db.Pool(), std::span<const Migration>(all).first(9))));
  const std::string nine = Indexes(db);
  ASSERT_TRUE(db.Run(Up(db.Pool(), all)));
  const std::string ten = Indexes(db);
  // Guards the comparisons around it: if the later files changed no index, the undo check would
  // prove nothing.
  EXPECT_NE(ten, nine);
  auto down = db.Run(DownTo(db.Pool(), all, 9));
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(Indexes(db), nine);
  ASSERT_TRUE(db.Run(Up(db.Pool(), all)));
  EXPECT_EQ(Indexes(db), ten);
}

// The good file is kept and recorded by itself. In the bad file the division by zero comes after a
// CREATE TABLE that succeeded, so the absence of half shows that the whole file was rolled back.
// The error has to name both the file and the failing statement.
TEST(Runner, AFailingFileChangesNothingAndIsNotRecorded) {
  TestDatabase db(false);
  auto good = Parse("00001_good.sql", "-- migrate:up\nCREATE TABLE good (x int);\n-- migrate:down\nDROP TABLE good;");
  auto bad = Parse("00002_bad.sql", "-- migrate:up\nCREATE TABLE half (x int);\nSELECT 1/0;\n");
  ASSERT_TRUE(good && bad);
  const std::vector<Migration> ms{*good, *bad};
  auto r = db.Run(Up(db.Pool(), ms));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("00002_bad.sql: SELECT 1/0: "), std::string::npos) << r.error().message();
  EXPECT_EQ(db.Scalar("SELECT to_regclass('good') IS NOT NULL AND to_regclass('half') IS NULL"), "t");
  EXPECT_EQ(db.Scalar("SELECT string_agg(version::text, ',') FROM schema_migrations"), "1");
}

// serve and cron start only on the schema they were built for; migrate
// leaves a schema that a newer build wrote alone.
TEST(Runner, VerifyNamesWhatTheSchemaLacksOrHasBeyondTheBuild) {
  TestDatabase db(false);
  std::vector<Migration> ms;
  for (int v = 1; v <= 7; ++v) {
    // One digit after four zeros gives the five-digit form of the other file names, so this works
    // for versions up to 9.
    const std::string name = "0000" + std::to_string(v) + "_t" + std::to_string(v) + ".sql";
    auto m = Parse(name, "-- migrate:up\nCREATE TABLE t" + std::to_string(v) + " (x int);\n-- migrate:down\n"
                             "DROP TABLE t" + std::to_string(v) + ";");
    ASSERT_TRUE(m) << m.error().message();
    ms.push_back(*m);
  }
  // The span points into ms, so ms must not grow after this line.
  const std::span<const Migration> all(ms);
  // Turns the result into text: empty when the schema matches the build, otherwise the error
  // message.
  auto verify = [&](std::span<const Migration> built) {
    auto r = db.Run(Verify(db.Pool(), built));
    return r ? std::string() : r.error().message();
  };

  // At most five names are listed and the rest are counted, so seven missing files give five names
  // and "dan 2 lagi". No migration has run yet, and Verify must still give this answer.
  EXPECT_EQ(verify(all), "skema database belum lengkap, migrasi belum diterapkan: 00001_t1.sql, 00002_t2.sql, "
                         "00003_t3.sql, 00004_t4.sql, 00005_t5.sql dan 2 lagi (jalankan quorvel migrate)");
  std::vector<std::string> applied;
  ASSERT_TRUE(db.Run(Up(db.Pool(), all.first(5), &applied)));
  EXPECT_EQ(applied.size(), 5u);
  EXPECT_EQ(verify(all), "skema database belum lengkap, migrasi belum diterapkan: 00006_t6.sql, 00007_t7.sql "
                         "(jalankan quorvel migrate)");
  EXPECT_EQ(verify(all.first(5)), "");

  // Emptied before each run, so the list can hold only the names that run reports.
  applied.clear();
  ASSERT_TRUE(db.Run(Up(db.Pool(), all, &applied)));
  EXPECT_EQ(applied, (std::vector<std::string>{"00006_t6.sql", "00007_t7.sql"}));
  EXPECT_EQ(verify(all), "");
  applied.clear();
  ASSERT_TRUE(db.Run(Up(db.Pool(), all, &applied)));
  EXPECT_TRUE(applied.empty());

  // An older build finds files it does not have: it neither starts nor
  // migrates.
  const std::string newer = "database mencatat migrasi yang tidak dikenal build ini: 00006_t6.sql, 00007_t7.sql "
                            "(jalankan build yang menulisnya, atau yang lebih baru)";
  EXPECT_EQ(verify(all.first(5)), newer);
  // Up refuses with the same message as Verify, even though the five files it was given are all
  // applied.
  auto older = db.Run(Up(db.Pool(), all.first(5)));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message(), newer);
}

// Each data step is checked on rows written at the version before it.
class DataSteps : public ::testing::Test {
protected:
  // Takes the first files by count, so version equals the number of files only while there are no
  // gaps up to it. A failed ASSERT here ends only this helper, not the calling test.
  void MigrateTo(std::int64_t version) {
    auto r = db_.Run(Up(db_.Pool(), std::span<const Migration>(all_).first(static_cast<std::size_t>(version))));
    ASSERT_TRUE(r) << r.error().message();
  }
  // Hands the result back unchecked, because one test expects this run to fail.
  Result<int> MigrateRest() { return db_.Run(Up(db_.Pool(), all_)); }

  TestDatabase db_{false};
  std::vector<Migration> all_ = All();
};

// A cutoff with only a month becomes its first day, 2024-10 to 2024-10-01, while a full date is
// kept. Release timestamps lose their time: 2024-12-31 23:59:59+00 must stay on that day and would
// slip into 2025 if it were read in a zone east of UTC. Scalar gives a null as the text NULL.
TEST_F(DataSteps, DetailDatesBecomeDates) {
  MigrateTo(5);
  db_.Exec(
      "INSERT INTO models (id, slug, display_name) VALUES ('m1', 'a', 'A'), ('m2', 'b', 'B'), ('m3', 'c', 'C');"
      "INSERT INTO model_details (id, model_id, knowledge_cutoff, release_date) VALUES"
      " ('d1', 'm1', '2024-10', '2024-05-01 15:30:00.123+00'),"
      " ('d2', 'm2', '2023-05-17', NULL),"
      " ('d3', 'm3', NULL, '2024-12-31 23:59:59+00');");
  auto r = MigrateRest();
  ASSERT_TRUE(r) << r.error().message();
  struct Case {
    std::string id, cutoff, release;
  } cases[] = {{"d1", "2024-10-01", "2024-05-01"}, {"d2", "2023-05-17", "NULL"}, {"d3", "NULL", "2024-12-31"}};
  for (const auto& c : cases) {
    EXPECT_EQ(db_.Scalar("SELECT knowledge_cutoff FROM model_details WHERE id = '" + c.id + "'"), c.cutoff) << c.id;
    EXPECT_EQ(db_.Scalar("SELECT release_date FROM model_details WHERE id = '" + c.id + "'"), c.release) << c.id;
  }
  EXPECT_EQ(db_.Scalar("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                       "WHERE attrelid = 'model_details'::regclass AND attname = 'knowledge_cutoff'"),
            "date");
}

// Text that is no date must stop the run instead of being dropped. The highest recorded version
// stays 5 and the original text remains in the column.
TEST_F(DataSteps, AnUnreadableCutoffStopsAtTheVersionBefore) {
  MigrateTo(5);
  db_.Exec(
      "INSERT INTO models (id, slug, display_name) VALUES ('m1', 'a', 'A');"
      "INSERT INTO model_details (id, model_id, knowledge_cutoff) VALUES ('d1', 'm1', 'late 2024');");
  ASSERT_FALSE(MigrateRest());
  EXPECT_EQ(db_.Scalar("SELECT max(version) FROM schema_migrations"), "5");
  EXPECT_EQ(db_.Scalar("SELECT knowledge_cutoff FROM model_details"), "late 2024");
}

// The provider type or profile slug is tried first as a wire format, so anthropic stays anthropic
// although profile p2 says openai. Otherwise the matching profile's field decides, as my-gem gives
// google. An account that matches neither, such as nobody, falls back to openai-compatible.
TEST_F(DataSteps, AccountsAndOwnKeysNameTheirWireFormat) {
  MigrateTo(6);
  db_.Exec(
      "INSERT INTO users (id, email) VALUES ('u1', 'a@x');"
      "INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o1', 'O', 'o', 'u1');"
      "INSERT INTO provider_profiles (id, slug, label, wire_format) VALUES"
      " ('p1', 'my-gem', 'Gem', 'google'), ('p2', 'anthropic', 'Claude', 'openai'), ('p3', 'odd', 'Odd', 'anthropic');"
      "INSERT INTO ai_accounts (id, name, provider_type, api_key) VALUES"
      " ('a1', 'A', 'anthropic', 'k'), ('a2', 'B', 'my-gem', 'k'), ('a3', 'C', 'nobody', 'k'), ('a4', 'D', 'openai', 'k');"
      "INSERT INTO user_provider_keys (id, organization_id, provider_profile_id, label, api_key_ciphertext) VALUES"
      " ('k1', 'o1', 'p2', 'x', 'c'), ('k2', 'o1', 'p3', 'y', 'c'), ('k3', 'o1', 'p1', 'z', 'c');");
  auto r = MigrateRest();
  ASSERT_TRUE(r) << r.error().message();
  struct Case {
    std::string table, id, want;
  } cases[] = {
      {"ai_accounts", "a1", "anthropic"},         {"ai_accounts", "a2", "google"},
      {"ai_accounts", "a3", "openai-compatible"}, {"ai_accounts", "a4", "openai"},
      {"user_provider_keys", "k1", "anthropic"},  // a wire-format slug wins over the profile's field
      {"user_provider_keys", "k2", "anthropic"},  {"user_provider_keys", "k3", "google"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db_.Scalar("SELECT wire_format FROM " + c.table + " WHERE id = '" + c.id + "'"), c.want) << c.id;
  }
  // The profiles are gone at the end, so the formats must have been copied out of them before the
  // drop.
  EXPECT_EQ(db_.Scalar("SELECT to_regclass('provider_profiles') IS NULL"), "t");
}

TEST_F(DataSteps, PurchasesTakeTheirPackagesCreditsAndTitle) {
  MigrateTo(7);
  db_.Exec(
      "INSERT INTO users (id, email) VALUES ('u1', 'a@x');"
      "INSERT INTO packages (id, title, credit_amount) VALUES ('p1', 'Paket 500', 500), ('p2', 'Paket kosong', NULL);"
      "INSERT INTO transactions (id, user_id, package_id, category, currency, amount, due_at, auto_fail_at) VALUES"
      " ('t1', 'u1', 'p1', 'DOMESTIC', 'IDR', 50000, now(), now()),"
      " ('t2', 'u1', 'p2', 'DOMESTIC', 'IDR', 1000, now(), now());");
  auto r = MigrateRest();
  ASSERT_TRUE(r) << r.error().message();
  // Joining with || gives null if either side is null, so this one value checks that both columns
  // were filled. A package without a credit amount gives 0, as t2 shows.
  EXPECT_EQ(db_.Scalar("SELECT credit_amount || ' ' || title FROM transactions WHERE id = 't1'"),
            "500.000000 Paket 500");
  EXPECT_EQ(db_.Scalar("SELECT credit_amount || ' ' || title FROM transactions WHERE id = 't2'"),
            "0.000000 Paket kosong");

  // Undoing the file removes the purchases the earlier shape cannot hold.
  db_.Exec(
      "INSERT INTO transactions (id, user_id, category, currency, amount, due_at, auto_fail_at, credit_amount)"
      " VALUES ('t3', 'u1', 'MANUAL', 'IDR', 20000, now(), now(), 20);");
  // t3 has no package, unlike t1 and t2, so it is the one row that does not survive the return to
  // version 7.
  auto down = db_.Run(DownTo(db_.Pool(), all_, 7));
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(db_.Scalar("SELECT string_agg(id, ',' ORDER BY id) FROM transactions"), "t1,t2");
}

}  // namespace
}  // namespace qv::migrate
