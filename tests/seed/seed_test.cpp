// The seed as a whole, its settings and its development users.
#include <gtest/gtest.h>

#include "auth/password.hpp"
#include "config/config.hpp"
#include "constants/constants.hpp"
#include "seed/fixture.hpp"

namespace qv::seed::testing {
namespace {

// Runs the whole seed, or one step of it, under different configurations and checks the printed
// text, the stored rows and the captured log. A development run writes settings, then users and
// the catalog; a production run writes only settings that are missing. SetUp hands each test empty
// tables and a development configuration, which the test adjusts through cfg_ before it calls
// SeedAll. Rerun tests alter rows between two runs and compare snapshots. The leftover check and
// the password length check are called directly.
constexpr std::string_view kDevOutput =
    "\xE2\x9C\x93 dev users siap\n"
    "  \xC2\xB7 admin@quorvel.local  \xE2\x86\x92 ADMIN\n"
    "  \xC2\xB7 user@quorvel.local   \xE2\x86\x92 USER\n"
    "\xE2\x9C\x93 katalog dev siap (4 akun AI, 22 model)\n"
    "\xE2\x9C\x93 seed selesai\n";

TEST_F(SeedDB, EmptySettingsTableEndsWithTheSixteenDefaults) {
  ASSERT_TRUE(Run(seedSystemConfigs(*store_)));
  EXPECT_EQ(Scalar("SELECT count(*) FROM system_configs"), "22");
  // The literal is split after \xA7 because a hex escape takes in every hex digit that follows;
  // unsplit, the 1 and 4 would become part of the escape.
  EXPECT_EQ(Scalar("SELECT count(*) FROM system_configs WHERE source = 'SystemConfig' AND value_type = 'int' "
                   "AND unit IS NULL AND description = 'default (RAZOVURAV \xC2\xA7" "14)'"),
            "22");
  // The expected values come from the same defaults table the program uses, so changing a default
  // needs no edit here, while adding a setting changes the counts of 22.
  for (const auto& e : constants::SystemConfigDefaults()) {
    EXPECT_EQ(Scalar("SELECT value FROM system_configs WHERE key = '" + std::string(e.Key) + "'"), e.Default)
        << e.Key;
  }
}

TEST_F(SeedDB, AnEditedSettingGetsItsDefaultBackAndKeepsItsSource) {
  // The row differs from the default in every column but the type, so the query below shows column
  // by column what the seed overwrites: value, unit and description are reset, the source stays
  // admin.
  Exec("INSERT INTO system_configs (key, value, value_type, source, unit, description) "
       "VALUES ('rateLimitPerMinute', '90', 'int', 'admin', 'req/menit', 'diubah admin')");
  ASSERT_TRUE(Run(seedSystemConfigs(*store_)));
  EXPECT_EQ(Scalar("SELECT value || '|' || source || '|' || coalesce(unit, 'NULL') || '|' || description "
                   "FROM system_configs WHERE key = 'rateLimitPerMinute'"),
            "75|admin|NULL|default (RAZOVURAV \xC2\xA7" "14)");
}

TEST_F(SeedDB, AFailingSettingStopsTheSeedBeforeUsersAndCatalog) {
  // Makes the insert of a single key fail, so the error arises inside the settings step and has to
  // name that key.
  Exec("CREATE FUNCTION refuse_key() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF NEW.key = 'topupMinUsd' THEN RAISE EXCEPTION 'ditolak'; END IF; RETURN NEW; END $$");
  Exec("CREATE TRIGGER refuse_key BEFORE INSERT ON system_configs FOR EACH ROW EXECUTE FUNCTION refuse_key()");
  auto r = SeedAll();
  // Dropped before the assertions, because a failed ASSERT leaves the test at once. The database
  // is shared by the suite and TRUNCATE does not remove triggers, so a leftover one would break
  // later tests.
  Exec("DROP TRIGGER refuse_key ON system_configs; DROP FUNCTION refuse_key()");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("seed system_config topupMinUsd: ")) << r.error().message();
  EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM models"), "0");
  // No success line may appear for a run that ended in the settings step.
  EXPECT_EQ(out_.str(), "");
}

TEST_F(SeedDB, ProductionWritesOnlyMissingSettingsAndSaysWhich) {
  // Letter case and surrounding spaces must not turn a production setting into a development one.
  for (const char* env : {"production", "Production", " PRODUCTION "}) {
    // Called by hand to empty the tables for each spelling. It also resets cfg_, so AppEnv has to
    // be set after it.
    SetUp();
    cfg_.AppEnv = env;
    ASSERT_TRUE(SeedAll()) << env;
    EXPECT_TRUE(out_.str().starts_with("\xE2\x9C\x93 pengaturan yang belum ada ditulis (22): rateLimitPerMinute, "))
        << env << ": " << out_.str();
    EXPECT_TRUE(out_.str().ends_with(", invoiceIssuerContact\n\xE2\x9C\x93 seed selesai\n")) << env << ": " << out_.str();
    // RowCounts covers every public table except schema_migrations, so a production run that wrote
    // a user, model or account would be caught here.
    for (const auto& [table, rows] : RowCounts()) {
      EXPECT_EQ(rows, table == "system_configs" ? "22" : "0") << env << ": " << table;
    }
  }

  // What an administrator set since stays, whatever it was; a setting
  // that has no row gets its default.
  Exec("UPDATE system_configs SET value = '16000', source = 'admin' WHERE key = 'topupIdrPerUsd';"
       "UPDATE system_configs SET value = '90' WHERE key = 'rateLimitPerMinute';"
       "UPDATE system_configs SET value = 'PT Contoh' WHERE key = 'invoiceIssuerName';"
       "DELETE FROM system_configs WHERE key IN ('invoiceIssuerTaxId', 'displayTimeZone')");
  const std::string edited = "SELECT string_agg(key || '=' || value || '/' || source, ',' ORDER BY key) "
                             "FROM system_configs WHERE key IN ('topupIdrPerUsd', 'rateLimitPerMinute', "
                             "'invoiceIssuerName')";
  // Taken after the edits and before the rerun; the same query afterwards must give the same text.
  const std::string before = Scalar(edited);
  ASSERT_TRUE(SeedAll());
  EXPECT_EQ(out_.str(), "\xE2\x9C\x93 pengaturan yang belum ada ditulis (2): displayTimeZone, invoiceIssuerTaxId\n"
                        "\xE2\x9C\x93 seed selesai\n");
  EXPECT_EQ(Scalar(edited), before);
  // Checks the snapshot itself, so the equality above cannot hold merely because the edits never
  // took effect. Two of the values still carry the source SystemConfig, which shows that an edited
  // value is kept whatever its source says.
  EXPECT_EQ(before, "invoiceIssuerName=PT Contoh/SystemConfig,rateLimitPerMinute=90/SystemConfig,"
                    "topupIdrPerUsd=16000/admin");
  EXPECT_EQ(Scalar("SELECT count(*) FROM system_configs"), "22");

  // The previous run filled the two gaps, so this one finds nothing to write and prints the other
  // message.
  ASSERT_TRUE(SeedAll());
  EXPECT_EQ(out_.str(), "\xE2\x9C\x93 pengaturan sudah lengkap, tidak ada yang ditulis\n\xE2\x9C\x93 seed selesai\n");
}

TEST_F(SeedDB, DevelopmentSeedsEverythingAndASecondRunAddsNoRow) {
  ASSERT_TRUE(SeedAll());
  EXPECT_EQ(out_.str(), kDevOutput);
  auto first = RowCounts();
  const std::map<std::string, std::string> expected = {
      {"system_configs", "22"},     {"users", "2"},
      {"organizations", "2"},       {"organization_members", "2"},
      {"user_credit_balances", "2"}, {"ai_accounts", "4"},
      {"models", "22"},             {"model_details", "22"},
      {"ai_account_models", "22"},  {"model_rate_history", "22"},
      {"mapping_rate_history", "22"},
  };
  // Goes through the tables that exist, not those expected, and wants 0 for one that is not
  // listed. A seed that starts to fill another table fails here until the table is added above.
  for (const auto& [table, rows] : first) {
    const auto want = expected.find(table);
    EXPECT_EQ(rows, want == expected.end() ? "0" : want->second) << table;
  }
  EXPECT_EQ(Scalar("SELECT string_agg(email || ':' || name || ':' || role, ',' ORDER BY email) FROM users"),
            "admin@quorvel.local:Dev Admin:ADMIN,user@quorvel.local:Dev User:USER");
  EXPECT_EQ(Scalar("SELECT count(*) FROM organizations WHERE type = 'PERSONAL'"), "2");

  ASSERT_TRUE(SeedAll());
  EXPECT_EQ(out_.str(), kDevOutput);
  // Equal counts include both history tables, so a repeated run may not add history rows either.
  EXPECT_EQ(RowCounts(), first);
}

TEST_F(SeedDB, ARerunPutsTheDevelopmentUsersBack) {
  ASSERT_TRUE(SeedAll());
  // An administrator demoted the admin and renamed the user, whose e-mail
  // was also stored in another letter case.
  Exec("UPDATE users SET role = 'USER' WHERE email = 'admin@quorvel.local'");
  // The rerun has to find this user although the stored address differs in letter case; otherwise
  // it would add a third user and change the row counts.
  Exec("UPDATE users SET email = 'User@Quorvel.LOCAL', name = 'Someone', role = 'ADMIN' "
       "WHERE email = 'user@quorvel.local'");
  const auto before = RowCounts();
  ASSERT_TRUE(SeedAll());
  EXPECT_EQ(RowCounts(), before);
  // Name and role are restored, but the address keeps its stored spelling. Sorting by lower(email)
  // keeps the order independent of that spelling.
  EXPECT_EQ(Scalar("SELECT string_agg(email || ':' || name || ':' || role, ',' ORDER BY lower(email)) FROM users"),
            "admin@quorvel.local:Dev Admin:ADMIN,User@Quorvel.LOCAL:Dev User:USER");
}

TEST_F(SeedDB, TheDevelopmentPasswordIsStoredOnlyAsItsHash) {
  ASSERT_TRUE(SeedAll());
  for (const char* email : {"admin@quorvel.local", "user@quorvel.local"}) {
    const std::string hash = Scalar(std::string("SELECT password_hash FROM users WHERE email = '") + email + "'");
    EXPECT_TRUE(hash.starts_with("$argon2id$")) << email << ": " << hash;
    // Checks the hash against the configured password, since the prefix alone would also fit the
    // hash of some other password.
    EXPECT_TRUE(auth::VerifyPassword(cfg_.SeedDevPassword, hash)) << email;
  }
  EXPECT_EQ(out_.str().find(cfg_.SeedDevPassword), std::string::npos);
  EXPECT_EQ(logged_.find(cfg_.SeedDevPassword), std::string::npos) << logged_;
  // Proves that the log was really captured; with an empty log the search for the password above
  // would succeed without showing anything.
  EXPECT_NE(logged_.find("user baru diprovision"), std::string::npos) << logged_;

  // A new password replaces the old one on the next run.
  cfg_.SeedDevPassword = "kata-sandi-baru-456";
  // The tables are not emptied in between, so this run meets existing users and must update their
  // hash.
  ASSERT_TRUE(SeedAll());
  const std::string hash = Scalar("SELECT password_hash FROM users WHERE email = 'admin@quorvel.local'");
  EXPECT_TRUE(auth::VerifyPassword("kata-sandi-baru-456", hash));
}

TEST_F(SeedDB, WithoutAPasswordUsersHaveNoneAndTheOutputSaysHowToSetOne) {
  cfg_.SeedDevPassword.clear();
  ASSERT_TRUE(SeedAll());
  // Both users are still created; without a password the column is NULL and not the hash of an
  // empty string.
  EXPECT_EQ(Scalar("SELECT count(*) FROM users WHERE password_hash IS NULL"), "2");
  const std::string out = out_.str();
  EXPECT_NE(out.find("belum ada password untuk admin@quorvel.local, user@quorvel.local: isi SEED_DEV_PASSWORD"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("\xE2\x9C\x93 seed selesai\n")) << out;

  // A password set earlier stays when a later run supplies none, and then
  // there is nothing to tell.
  cfg_.SeedDevPassword = "kata-sandi-dev-123";
  ASSERT_TRUE(SeedAll());
  cfg_.SeedDevPassword.clear();
  ASSERT_TRUE(SeedAll());
  // Equality with the full text also rules out the hint about a missing password, which a search
  // for single lines would not.
  EXPECT_EQ(out_.str(), kDevOutput);
  EXPECT_TRUE(auth::VerifyPassword("kata-sandi-dev-123",
                                   Scalar("SELECT password_hash FROM users WHERE email = 'user@quorvel.local'")));
}

TEST_F(SeedDB, AShortPasswordIsRefusedBeforeAnythingIsWritten) {
  // Ten characters, two below the minimum of 12.
  cfg_.SeedDevPassword = "pendek-123";
  auto r = SeedAll();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "seed: SEED_DEV_PASSWORD terlalu pendek (minimal 12 karakter)");
  // Settings are the first step to write, so zero rows there as well place the check ahead of the
  // whole seed.
  for (const auto& [table, rows] : RowCounts()) EXPECT_EQ(rows, "0") << table;

  // Production seeds no users, so the password plays no part there.
  cfg_.AppEnv = "production";
  // cfg_ still holds the short password, yet the run succeeds.
  EXPECT_TRUE(SeedAll());
}

// A production server refuses a database the development seed left
// sign-in passwords and loopback accounts in, and says how to clear them.
TEST_F(SeedDB, ProductionStartRefusesWhatTheDevelopmentSeedLeft) {
  ASSERT_TRUE(SeedAll());
  // An operator's own account on another address is none of the seed's.
  Exec("INSERT INTO ai_accounts (id, name, wire_format, base_url, api_key) "
       "VALUES ('mine', 'Dev OpenAI', 'openai', 'https://api.openai.com/v1', 'enc:v2:00:00:00')");
  // The names listed first are the addresses as stored in the rows found, while the suggested
  // statement names both seeded addresses in lower case, whichever of them were found.
  const std::string users =
      "pengguna development masih punya password (admin@quorvel.local, user@quorvel.local; hapus: UPDATE users SET "
      "password_hash = NULL WHERE lower(email) IN ('admin@quorvel.local', 'user@quorvel.local'))";
  // The inserted account shares its name with a seeded one, yet that name appears once here:
  // accounts are picked by address, not by name.
  const std::string accounts =
      "akun AI awal di loopback masih aktif (Dev Anthropic, Dev Google, Dev Local Gateway, Dev OpenAI; "
      "nonaktifkan: UPDATE ai_accounts SET status = 'DISABLED' WHERE base_url IN ('http://127.0.0.1:9980/v1', "
      "'http://127.0.0.1:9981', 'http://127.0.0.1:9982', 'http://127.0.0.1:9983/v1'))";
  // The steps build on each other and must stay in this order. The finding shrinks from two users
  // and the accounts to one user, the same user under another spelling, the accounts alone, and
  // finally nothing. The last two updates are the statements the message itself suggests, which
  // shows that following them clears the finding.
  struct Step {
    std::string sql;   // run before the check
    std::string want;  // empty: the start goes on
  } steps[] = {
      {"", "production: database masih memuat sisa seed development: " + users + "; " + accounts},
      {"UPDATE users SET password_hash = NULL WHERE email = 'user@quorvel.local'",
       "production: database masih memuat sisa seed development: pengguna development masih punya password "
       "(admin@quorvel.local; hapus: UPDATE users SET password_hash = NULL WHERE lower(email) IN "
       "('admin@quorvel.local', 'user@quorvel.local')); " + accounts},
      {"UPDATE users SET email = 'Admin@Quorvel.Local' WHERE email = 'admin@quorvel.local'",
       "production: database masih memuat sisa seed development: pengguna development masih punya password "
       "(Admin@Quorvel.Local; hapus: UPDATE users SET password_hash = NULL WHERE lower(email) IN "
       "('admin@quorvel.local', 'user@quorvel.local')); " + accounts},
      {"UPDATE users SET password_hash = NULL WHERE lower(email) IN ('admin@quorvel.local', 'user@quorvel.local')",
       "production: database masih memuat sisa seed development: " + accounts},
      {"UPDATE ai_accounts SET status = 'DISABLED' WHERE base_url IN ('http://127.0.0.1:9980/v1', "
       "'http://127.0.0.1:9981', 'http://127.0.0.1:9982', 'http://127.0.0.1:9983/v1')",
       ""},
  };
  for (const auto& step : steps) {
    if (!step.sql.empty()) Exec(step.sql);
    auto r = Run(checkNoDevLeftovers(*store_));
    // Success is mapped to an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error().message(), step.want) << step.sql;
  }
}

TEST(DevPassword, LengthCountsCharacters) {
  struct Case {
    std::string password;
    bool ok;
  };
  // The limit is 12 characters, not bytes: eleven two-byte letters take 22 bytes and are refused,
  // while twelve of them are accepted just like twelve plain letters. An empty password passes
  // because it means that none was supplied.
  const Case cases[] = {
      {"", true},  // none supplied
      {"abcdefghijk", false},
      {"abcdefghijkl", true},
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6", false},  // 11, 22 bytes
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC", true},
  };
  for (const auto& c : cases) {
    auto r = checkDevPassword(c.password);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.password;
    if (!r) {
      // The refusal must not repeat the password. The empty one never gets here, which matters
      // because an empty string is found in every text.
      EXPECT_EQ(r.error().message().find(c.password), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qv::seed::testing
