#include "db/migrate/migrate.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>

#include "core/text.hpp"
#include "db/sqltext.hpp"
#include "platform/embed/embed.hpp"

namespace qv::migrate {
namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version bigint NOT NULL PRIMARY KEY, "
    "name text NOT NULL, "
    "applied_at timestamptz NOT NULL DEFAULT now())";
constexpr std::string_view kTableExists = "SELECT to_regclass('schema_migrations') IS NOT NULL";
constexpr std::string_view kSelectApplied = "SELECT version, name FROM schema_migrations ORDER BY version";
constexpr std::string_view kRecord = "INSERT INTO schema_migrations (version, name) VALUES ($1, $2)";
constexpr std::string_view kForget = "DELETE FROM schema_migrations WHERE version = $1";

// One key for every run against a database: "qvmigrat" in ASCII.
constexpr std::int64_t kLockKey = 0x71766d6967726174;
// A limit on idle transactions, set for the server or the role, would end
// the lock's session in the middle of a long file and let a second run in.
constexpr std::string_view kNoIdleLimit = "SELECT set_config('idle_in_transaction_session_timeout', '0', true)";
constexpr std::string_view kLock = "SELECT pg_advisory_xact_lock($1)";

// The first line of a statement that is not a comment, shortened, so an
// error names the statement that failed.
std::string Head(std::string_view stmt) {
  std::size_t i = 0;
  while (i < stmt.size()) {
    std::size_t end = stmt.find('\n', i);
    if (end == std::string_view::npos) end = stmt.size();
    const std::string_view line = TrimSpace(stmt.substr(i, end - i));
    if (!line.empty() && !line.starts_with("--")) {
      const std::string_view cut = CutUTF8(line, 60);
      return std::string(cut) + (cut.size() < line.size() ? " ..." : "");
    }
    i = end + 1;
  }
  return std::string(CutUTF8(stmt, 60));
}

Task<Result<void>> RunStatements(postgres::DBTX& db, const std::vector<std::string>& statements) {
  for (const auto& s : statements) {
    auto r = co_await db.Query(s, {});
    if (!r) co_return Fail(Wrap(Head(s), r.error()));
  }
  co_return Ok();
}

Task<Result<void>> RunAndRecord(postgres::DBTX& db, const std::vector<std::string>& statements,
                                std::string_view record, const std::vector<postgres::Param>& params) {
  if (auto r = co_await RunStatements(db, statements); !r) co_return r;
  auto r = co_await db.Query(record, params);
  if (!r) co_return Fail(Wrap("record migration", r.error()));
  co_return Ok();
}

// Runs one section of m and changes its record with it: inside one
// transaction, or one statement after another for a no-transaction file.
Task<Result<void>> Run(postgres::Pool& pool, const Migration& m, const std::vector<std::string>& statements,
                       std::string_view record, std::vector<postgres::Param> params) {
  Result<void> r;
  if (m.no_transaction) {
    r = co_await RunAndRecord(pool, statements, record, params);
  } else {
    r = co_await pool.Tx(
        [&](postgres::DBTX& tx) -> Task<Result<void>> { return RunAndRecord(tx, statements, record, params); });
  }
  if (!r) co_return Fail(Wrap(m.name, r.error()));
  co_return Ok();
}

using Body = std::function<Task<Result<int>>()>;

Task<Result<void>> HoldLock(postgres::DBTX& tx, const Body& body, Result<int>& out) {
  if (auto r = co_await tx.Query(kNoIdleLimit, {}); !r) co_return Fail(Wrap("take migration lock", r.error()));
  std::vector<postgres::Param> key{std::to_string(kLockKey)};
  if (auto r = co_await tx.Query(kLock, key); !r) co_return Fail(Wrap("take migration lock", r.error()));
  out = co_await body();
  // Committed whatever body returned: that ends the lock.
  co_return Ok();
}

// Runs body while holding the migration lock, so runs started together
// (several instances deploying at once) take turns; each reads what is
// applied only once it holds the lock. The lock belongs to a transaction of
// its own that stays open, idle, on one pooled connection while body works
// through the others; its end, or the end of its session if the process
// dies, releases the lock.
Task<Result<int>> Locked(postgres::Pool& pool, Body body) {
  Result<int> out = 0;
  auto r = co_await pool.Tx([&](postgres::DBTX& tx) { return HoldLock(tx, body, out); });
  if (!out) co_return out;
  if (!r) co_return Fail(r.error());
  co_return out;
}

// One row of schema_migrations.
struct Record {
  std::int64_t version = 0;
  std::string name;
};

Task<Result<std::vector<Record>>> ReadRecords(postgres::Pool& pool) {
  auto rs = co_await pool.Query(kSelectApplied, {});
  if (!rs) co_return Fail(Wrap("read schema_migrations", rs.error()));
  std::vector<Record> out;
  for (int row = 0; row < rs->Rows(); ++row) {
    out.push_back(Record{std::stoll(std::string(rs->Value(row, 0))), std::string(rs->Value(row, 1))});
  }
  co_return out;
}

std::vector<std::int64_t> Versions(const std::vector<Record>& records) {
  std::vector<std::int64_t> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r.version);
  return out;
}

// The recorded migrations, with the record's table made first if needed.
// Only called under the lock: two runs creating the table at once collide
// in the catalog.
Task<Result<std::vector<Record>>> PrepareAndReadRecords(postgres::Pool& pool) {
  if (auto r = co_await pool.Query(kCreateTable, {}); !r) co_return Fail(Wrap("create schema_migrations", r.error()));
  co_return co_await ReadRecords(pool);
}

// "a, b, c" of at most five names, then how many more.
std::string NameList(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 5;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) out += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > kShown) out += " dan " + std::to_string(names.size() - kShown) + " lagi";
  return out;
}

// The recorded migrations that migrations does not hold, named as recorded.
std::vector<std::string> Unknown(const std::vector<Record>& records, std::span<const Migration> migrations) {
  std::set<std::int64_t> known;
  for (const auto& m : migrations) known.insert(m.version);
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (!known.contains(r.version)) out.push_back(r.name.empty() ? std::to_string(r.version) : r.name);
  }
  return out;
}

std::string UnknownProblem(const std::vector<std::string>& unknown) {
  return "database mencatat migrasi yang tidak dikenal build ini: " + NameList(unknown) +
         " (jalankan build yang menulisnya, atau yang lebih baru)";
}

Task<Result<int>> UpLocked(postgres::Pool& pool, std::span<const Migration> migrations,
                           std::vector<std::string>* applied) {
  auto records = co_await PrepareAndReadRecords(pool);
  if (!records) co_return Fail(records.error());
  // A schema a newer build has moved on is not for this one to change.
  if (const auto unknown = Unknown(*records, migrations); !unknown.empty()) co_return Fail(UnknownProblem(unknown));
  std::set<std::int64_t> done;
  for (const auto& r : *records) done.insert(r.version);
  int count = 0;
  for (const auto& m : migrations) {
    if (done.contains(m.version)) continue;
    // Named first: g++ 12 cannot build a braced list inside co_await.
    std::vector<postgres::Param> record{std::to_string(m.version), m.name};
    auto r = co_await Run(pool, m, m.up, kRecord, std::move(record));
    if (!r) co_return Fail(r.error());
    ++count;
    if (applied != nullptr) applied->push_back(m.name);
  }
  co_return count;
}

Task<Result<int>> DownToLocked(postgres::Pool& pool, std::span<const Migration> migrations, std::int64_t target) {
  auto records = co_await PrepareAndReadRecords(pool);
  if (!records) co_return Fail(records.error());
  const auto applied = Versions(*records);
  int count = 0;
  for (auto v = applied.rbegin(); v != applied.rend() && *v > target; ++v) {
    const auto m = std::find_if(migrations.begin(), migrations.end(),
                                [&](const Migration& x) { return x.version == *v; });
    if (m == migrations.end()) co_return Fail("migration " + std::to_string(*v) + " is applied but unknown");
    std::vector<postgres::Param> forget{std::to_string(m->version)};
    auto r = co_await Run(pool, *m, m->down, kForget, std::move(forget));
    if (!r) co_return Fail(r.error());
    ++count;
  }
  co_return count;
}

}  // namespace

std::vector<std::string> SplitStatements(std::string_view sql) {
  std::vector<std::string> out;
  std::size_t start = 0;
  bool code = false;  // the current statement has more than blanks and comments
  auto flush = [&](std::size_t end) {
    if (code) out.emplace_back(TrimSpace(sql.substr(start, end - start)));
    start = end + 1;
    code = false;
  };
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    if (const std::size_t skip = sqltext::SkipNonCode(sql, i); skip != i) {
      code = code || !sqltext::CommentAt(sql, i);  // quoted text is code
      i = skip;
      continue;
    }
    const char c = sql[i];
    code = code || (c != ';' && !std::isspace(static_cast<unsigned char>(c)));
    if (c == ';') flush(i);
    ++i;
  }
  if (start < n) flush(n);
  return out;
}

Result<Migration> Parse(std::string_view file_name, std::string_view text) {
  Migration m;
  m.name = std::string(file_name);
  std::size_t digits = 0;
  while (digits < file_name.size() && std::isdigit(static_cast<unsigned char>(file_name[digits]))) ++digits;
  if (digits == 0 || digits > 18 || digits >= file_name.size() || file_name[digits] != '_' ||
      !file_name.ends_with(".sql")) {
    return Fail("migration " + Quote(file_name) + ": the name must be <version>_<name>.sql");
  }
  m.version = std::stoll(std::string(file_name.substr(0, digits)));

  enum { kNone, kUp, kDown } section = kNone;
  bool has_up = false;
  std::string up, down;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(i, end - i);
    const std::string_view marker = TrimSpace(line);
    if (marker == "-- migrate:up") {
      section = kUp;
      has_up = true;
    } else if (marker == "-- migrate:down") {
      section = kDown;
    } else if (marker == "-- migrate:no-transaction") {
      m.no_transaction = true;
    } else if (section != kNone) {
      std::string& dst = section == kUp ? up : down;
      dst.append(line);
      dst += '\n';
    }
    i = end + 1;
  }
  if (!has_up) return Fail("migration " + Quote(file_name) + ": no \"-- migrate:up\" section");
  m.up = SplitStatements(up);
  m.down = SplitStatements(down);
  if (m.up.empty()) return Fail("migration " + Quote(file_name) + ": the up section has no statement");
  return m;
}

Result<std::vector<Migration>> Embedded() {
  constexpr std::string_view kDir = "migrations/";
  std::vector<Migration> out;
  for (const auto& f : embed::All()) {
    if (!f.path.starts_with(kDir)) continue;
    const std::string_view name = f.path.substr(kDir.size());
    if (name.find('/') != std::string_view::npos || !name.ends_with(".sql")) continue;
    auto m = Parse(name, f.data);
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
  }
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (std::size_t k = 1; k < out.size(); ++k) {
    if (out[k].version == out[k - 1].version) {
      return Fail("migrations " + Quote(out[k - 1].name) + " and " + Quote(out[k].name) + " share a version");
    }
  }
  return out;
}

Task<Result<std::vector<std::int64_t>>> Applied(postgres::Pool& pool) {
  auto exists = co_await pool.Query(kTableExists, {});
  if (!exists) co_return Fail(Wrap("read schema_migrations", exists.error()));
  if (exists->Value(0, 0) != "t") co_return std::vector<std::int64_t>{};
  auto records = co_await ReadRecords(pool);
  if (!records) co_return Fail(records.error());
  co_return Versions(*records);
}

Task<Result<void>> Verify(postgres::Pool& pool, std::span<const Migration> migrations) {
  auto exists = co_await pool.Query(kTableExists, {});
  if (!exists) co_return Fail(Wrap("read schema_migrations", exists.error()));
  std::vector<Record> records;
  if (exists->Value(0, 0) == "t") {
    auto read = co_await ReadRecords(pool);
    if (!read) co_return Fail(read.error());
    records = std::move(*read);
  }
  if (const auto unknown = Unknown(records, migrations); !unknown.empty()) co_return Fail(UnknownProblem(unknown));
  std::set<std::int64_t> done;
  for (const auto& r : records) done.insert(r.version);
  std::vector<std::string> missing;
  for (const auto& m : migrations) {
    if (!done.contains(m.version)) missing.push_back(m.name);
  }
  if (!missing.empty()) {
    co_return Fail("skema database belum lengkap, migrasi belum diterapkan: " + NameList(missing) +
                   " (jalankan quorvel migrate)");
  }
  co_return Ok();
}

Task<Result<int>> Up(postgres::Pool& pool, std::span<const Migration> migrations, std::vector<std::string>* applied) {
  return Locked(pool, [&pool, migrations, applied] { return UpLocked(pool, migrations, applied); });
}

Task<Result<int>> DownTo(postgres::Pool& pool, std::span<const Migration> migrations, std::int64_t target) {
  return Locked(pool, [&pool, migrations, target] { return DownToLocked(pool, migrations, target); });
}

}  // namespace qv::migrate
