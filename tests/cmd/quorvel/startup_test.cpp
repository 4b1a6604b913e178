// What an operator meets when a setting or the database is not what the
// programs need: `serve`, `cron`, `migrate` and `seed` end with exit code 1
// and one line that names what to mend, before anything is started.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/migrate/migrate.hpp"
#include "db/testdb.hpp"
#include "support/services.hpp"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so output that was never written shows up as
// a failed comparison and not as an exception.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Binding to port 0 lets the kernel choose a free port, which is read back from the socket. The
// acceptor closes on return, leaving the port for a program to bind.
std::uint16_t UnusedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

struct Ended {
  // -1 lies outside the 0 to 255 of a real exit status; it stays when the spawn fails and is also
  // used for a process ended by a signal.
  int code = -1;
  std::string out, err;
};

// The program with exactly env, in a fresh folder holding dotenv as its
// ".env" (none when empty; a folder of that name for "<folder>"). A program
// that does not end within a minute is stopped, and the test fails on it.
Ended RunIn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dotenv) {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/qv_start_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  if (dotenv == "<folder>") {
    fs::create_directory(dir / ".env");
  } else if (!dotenv.empty()) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the program starts.
    std::ofstream(dir / ".env") << dotenv;
  }
  // exec puts timeout in the shell's place, so the pid waited for below yields timeout's status.
  // That is the program's own code, or 124 when the minute runs out, which no case accepts.
  std::string script = "cd '" + dir.string() + "' && exec /usr/bin/timeout 60";
  // Single quotes keep blanks and shell characters in a path literal. An argument must not itself
  // hold a single quote, as that would end the quoting.
  for (const auto& a : argv) script += " '" + a + "'";
  // The redirections belong to the exec after the cd, so both files land in the fresh folder.
  script += " >out 2>err";
  // The child inherits nothing from the test's own environment; a DATABASE_URL exported in the
  // developer's shell cannot change a result.
  std::vector<std::string> envs{"PATH=/usr/bin:/bin"};
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // envp only points into the strings of envs, so envs must be complete before this loop and stay
  // untouched until the spawn. The null pointer after the loop marks the end of the list.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string sh = "/bin/sh", c = "-c";
  char* args[] = {sh.data(), c.data(), script.data(), nullptr};
  Ended e;
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, args, envp.data()) == 0) {
    int status = 0;
    // Waiting first means the output files are complete when they are read, and they must be read
    // before the folder is removed.
    waitpid(pid, &status, 0);
    e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  e.out = Slurp(dir / "out");
  e.err = Slurp(dir / "err");
  fs::remove_all(dir);
  return e;
}

// Each value is its own bit, so a case can name a set: kServe | kCron is 3, and 3 & kMigrate is 0,
// which skips migrate for that case.
enum Command : unsigned { kServe = 1, kCron = 2, kMigrate = 4, kSeed = 8 };
constexpr unsigned kEvery = kServe | kCron | kMigrate | kSeed;

// "a, b, c, d, e dan N lagi" of the build's migrations, as a refusal names
// the ones an empty database lacks.
std::string FirstMigrations() {
  // The names come from the build itself, so a new migration does not make the expected text
  // stale. With seven migrations the result is five names followed by " dan 2 lagi"; with five or
  // fewer there is no tail.
  auto ms = qv::migrate::Embedded();
  EXPECT_TRUE(ms.has_value());
  std::string out;
  for (std::size_t i = 0; i < 5 && i < ms->size(); ++i) out += (i == 0 ? "" : ", ") + (*ms)[i].name;
  if (ms->size() > 5) out += " dan " + std::to_string(ms->size() - 5) + " lagi";
  return out;
}

TEST(StartUp, EachRefusalIsOneLineNamingWhatToMend) {
  // One migrated database serves all the cases but the unmigrated one, which is why a case that
  // inserts rows must also delete them.
  qv::testing::TestDatabase migrated;
  qv::testing::TempDatabase empty;
  const std::string port = std::to_string(UnusedPort());
  // Settings that satisfy the programs by themselves, so that a refusal can be put down to what
  // the case changes.
  const std::vector<std::string> base = {
      "DATABASE_URL=" + migrated.url(),
      "REDIS_URL=" + qv::testing::RedisURL(),
      "REDIS_PROFILE=" + qv::testing::UniqueNamespace("startup"),
      "ENCRYPTION_KEYS=v1:" + std::string(64, 'a'),
      "ENCRYPTION_ACTIVE_KEY=v1",
      "HOST=127.0.0.1",
      "PORT=" + port,
      "DB_MAX_CONNS=4",
      "SERVE_WORKERS=1",
  };
  // A production configuration that would start.
  const std::vector<std::string> production = {"APP_ENV=production", "SESSION_SECRET=" + std::string(40, 's'),
                                               "APP_URL=https://quorvel.example"};
  // The counts match the rows arranged below: one account and one provider key are sealed under
  // v9. The second account is under v1, which base still lists, so it is not counted.
  const std::string keys_missing =
      "ENCRYPTION_KEYS tidak memuat versi kunci yang masih menyegel rahasia tersimpan: \"v9\" (ai_accounts 1, "
      "user_provider_keys 1); kembalikan kunci itu ke ENCRYPTION_KEYS, lalu jalankan quorvel migrate untuk "
      "menyegel ulang dengan kunci aktif";

  struct Case {
    std::string name;
    std::vector<std::string> env;  // over base
    std::string dotenv;
    std::string arrange, undo;  // SQL on the migrated database around the case
    unsigned commands;
    bool setting;      // refused by the configuration (cron says "konfigurasi: " first)
    std::string line;  // the refusal, after "error: " or "cron: "
  } cases[] = {
      {"unknown environment", {"APP_ENV=prod"}, "", "", "", kEvery, true,
       "APP_ENV \"prod\" tidak dikenal: isi development, test atau production"},
      {"production spelled loosely is production", {"APP_ENV= Production ", "DEV_AUTH_BYPASS=true"}, "", "", "",
       kEvery, true, "DEV_AUTH_BYPASS tidak boleh aktif di production"},
      {"production without its address", {production[0], production[1]}, "", "", "", kEvery, true,
       "APP_URL harus alamat https publik di production, bukan \"http://localhost:3000\""},
      {"production on plain http", {production[0], production[1], "APP_URL=http://quorvel.example"}, "", "", "",
       kEvery, true, "APP_URL harus alamat https publik di production, bukan \"http://quorvel.example\""},
      {"production with insecure cookies", {production[0], production[1], production[2], "AUTH_COOKIE_SECURE=false"},
       "", "", "", kEvery, true, "AUTH_COOKIE_SECURE tidak boleh false di production (cookie sesi wajib Secure)"},
      {"production with private own-key addresses",
       {production[0], production[1], production[2], "BYOK_ALLOW_PRIVATE_BASE_URL=true"}, "", "", "", kEvery, true,
       "BYOK_ALLOW_PRIVATE_BASE_URL tidak boleh aktif di production"},
      {"one key version twice", {"ENCRYPTION_KEYS=v1:" + std::string(64, 'a') + ",v1:" + std::string(64, 'b')}, "",
       "", "", kEvery, true, "ENCRYPTION_KEYS: versi \"v1\" tercantum dua kali"},
      {"a .env line without =", {}, "# local\nPORT 46203\n", "", "", kEvery, true,
       ".env baris 2: tidak ada \"=\" (tulis NAMA=nilai)"},
      {"a .env quote left open", {}, "SESSION_SECRET=\"abc\n", "", "", kEvery, true,
       ".env baris 1: nilai SESSION_SECRET: tanda kutip tidak ditutup"},
      {"a .env that cannot be read", {}, "<folder>", "", "", kEvery, true, ".env tidak dapat dibaca: Is a directory"},
      {"an unmigrated database", {"DATABASE_URL=" + empty.url()}, "", "", "", kServe | kCron, false,
       "skema database belum lengkap, migrasi belum diterapkan: " + FirstMigrations() + " (jalankan quorvel migrate)"},
      {"a database a newer build migrated", {}, "",
       "INSERT INTO schema_migrations (version, name) VALUES (99999, '99999_future.sql')",
       "DELETE FROM schema_migrations WHERE version = 99999", kServe | kCron, false,
       "database mencatat migrasi yang tidak dikenal build ini: 99999_future.sql (jalankan build yang menulisnya, "
       "atau yang lebih baru)"},
      {"secrets under a key taken out", {}, "",
       "INSERT INTO users (id, email) VALUES ('su', 'su@contoh.id');"
       "INSERT INTO organizations (id, name, slug, owner_id) VALUES ('so', 'S', 'so', 'su');"
       "INSERT INTO ai_accounts (id, name, api_key) VALUES ('sa', 'A', 'enc:v9:00:11:22');"
       "INSERT INTO ai_accounts (id, name, api_key) VALUES ('sb', 'B', 'enc:v1:00:11:22');"
       "INSERT INTO user_provider_keys (id, organization_id, label, api_key_ciphertext) "
       "VALUES ('sk', 'so', 'k', 'enc:v9:00:11:22')",
       "DELETE FROM user_provider_keys; DELETE FROM ai_accounts; DELETE FROM organizations; DELETE FROM users",
       kServe | kCron, false, keys_missing},
      {"production with a development user's password", production, "",
       "INSERT INTO users (id, email, password_hash) VALUES ('da', 'admin@quorvel.local', '$argon2id$x')",
       "DELETE FROM users", kServe | kCron, false,
       "production: database masih memuat sisa seed development: pengguna development masih punya password "
       "(admin@quorvel.local; hapus: UPDATE users SET password_hash = NULL WHERE lower(email) IN "
       "('admin@quorvel.local', 'user@quorvel.local'))"},
  };
  const std::pair<Command, std::vector<std::string>> programs[] = {
      {kServe, {QUORVEL_BIN, "serve"}},
      {kCron, {CRON_BIN}},
      {kMigrate, {QUORVEL_BIN, "migrate"}},
      {kSeed, {QUORVEL_BIN, "seed"}},
  };
  for (const auto& c : cases) {
    if (!c.arrange.empty()) migrated.Exec(c.arrange);
    std::vector<std::string> env = base;
    for (const auto& kv : c.env) {
      // The name keeps its "=", so "APP_ENV=prod" replaces only "APP_ENV=" and no longer name that
      // starts alike. Every entry needs an "=": without one the prefix would be empty and match
      // all of base.
      const auto name = kv.substr(0, kv.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(kv);
    }
    for (const auto& [which, argv] : programs) {
      if ((c.commands & which) == 0) continue;
      // cron is a program of its own without a subcommand, so its label cannot come from argv[1].
      const std::string name = c.name + " / " + (argv.size() > 1 ? argv[1] : std::string("cron"));
      const Ended e = RunIn(argv, env, c.dotenv);
      EXPECT_EQ(e.code, 1) << name << "\n" << e.out << e.err;
      const std::string prefix = which == kCron ? (c.setting ? "cron: konfigurasi: " : "cron: ") : "error: ";
      // Comparing the whole of stderr also proves that there is exactly one line, with no log
      // output or second problem around it.
      EXPECT_EQ(e.err, prefix + c.line + "\n") << name;
      // Neither start message may appear on stdout, which shows that the refusal came before the
      // server or the scheduler ran.
      EXPECT_EQ(e.out.find("server mulai"), std::string::npos) << name;
      EXPECT_EQ(e.out.find("scheduler jalan"), std::string::npos) << name;
    }
    // The checks above are EXPECT and not ASSERT, so a failed one does not leave the function and
    // the rows are still removed for the next case.
    if (!c.undo.empty()) migrated.Exec(c.undo);
  }
  // Nothing was written by the refused runs.
  EXPECT_EQ(migrated.Scalar("SELECT count(*) FROM system_configs"), "0");
  EXPECT_EQ(migrated.Scalar("SELECT count(*) FROM job_runs"), "0");
}

}  // namespace
