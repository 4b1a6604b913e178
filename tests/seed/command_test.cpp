// `quorvel seed` as an operator runs it: the configuration and database it
// is given, what it prints, and its exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "db/testdb.hpp"

namespace {

// Runs the built program through a shell and checks its exit code, output and error text
// separately. Seed puts the environment on the command line, reads standard output through a pipe
// and standard error from a temporary file, and returns all three in an Outcome. The tests then
// query the database for what the command stored. The code stays -1 when no normal exit status
// could be obtained.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// The command in a clean environment and an empty working directory, so no
// .env is read.
Outcome Seed(const std::string& database_url, const std::string& extra_env) {
  // A writable array, because mkdtemp replaces the six X characters in place.
  char dir[] = "/tmp/qv_seed_XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string err_path = std::string(dir) + "/err";
  // extra_env is deliberately outside quotes, so the shell splits it into separate assignments; a
  // value in it must not contain spaces. The database URL is quoted because it can contain '&',
  // which would otherwise end the command.
  const std::string cmd = "cd '" + std::string(dir) + "' && env -i PATH=/usr/bin:/bin DATABASE_URL='" + database_url +
                          "' REDIS_URL=redis://127.0.0.1:1 ENCRYPTION_KEYS=v1:" + std::string(64, 'c') +
                          " ENCRYPTION_ACTIVE_KEY=v1 " + extra_env + " '" QUORVEL_BIN "' seed 2>" + err_path;
  Outcome o;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return o;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) o.out += buf;
  // pclose waits for the shell and returns a wait status, not the exit code itself, so the code
  // has to be extracted.
  const int status = pclose(p);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream f(err_path);
  std::stringstream ss;
  ss << f.rdbuf();
  o.err = ss.str();
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(err_path.c_str());
  rmdir(dir);
  return o;
}

TEST(SeedCommand, SeedsAMigratedDatabaseWithoutShowingThePassword) {
  qv::testing::TestDatabase db;
  const std::string password = "rahasia-dev-seed-42";
  auto o = Seed(db.url(), "APP_ENV=development SEED_DEV_PASSWORD=" + password);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find("\xE2\x9C\x93 dev users siap\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\xE2\x9C\x93 katalog dev siap (4 akun AI, 22 model)\n"), std::string::npos) << o.out;
  EXPECT_TRUE(o.out.ends_with("\xE2\x9C\x93 seed selesai\n")) << o.out;
  EXPECT_EQ(o.out.find(password), std::string::npos) << o.out;
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM users WHERE password_hash LIKE '$argon2id$%'"), "2");
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM system_configs"), "22");
}

TEST(SeedCommand, RefusalsEndTheCommandBeforeAnyWrite) {
  qv::testing::TestDatabase db;
  struct Case {
    const char* name;
    std::string url;
    std::string env;
    std::string err_prefix;
  };
  // The second case uses the reachable test database, so its refusal comes from the password and
  // not from the connection.
  const Case cases[] = {
      {"unreachable database", "postgres://postgres:x@127.0.0.1:1/quorvel?sslmode=disable&connect_timeout=2",
       "APP_ENV=development", "error: ping postgres: "},
      {"short password", db.url(), "SEED_DEV_PASSWORD=terlalu-pdk",
       "error: seed: SEED_DEV_PASSWORD terlalu pendek (minimal 12 karakter)\n"},
  };
  for (const auto& c : cases) {
    auto o = Seed(c.url, c.env);
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_TRUE(o.err.starts_with(c.err_prefix)) << c.name << ": " << o.err;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.err.find("terlalu-pdk"), std::string::npos) << c.name;
  }
  // Zero settings rows show that the password was refused before the first step of the seed wrote
  // anything.
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM system_configs"), "0");
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM users"), "0");
}

}  // namespace
