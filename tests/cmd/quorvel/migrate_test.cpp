// quorvel migrate on a fresh database: the schema appears on the first run,
// the second changes nothing, and both say so; runs started together wait
// for each other instead of colliding.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "db/migrate/migrate.hpp"
#include "support/services.hpp"

namespace {

std::string Scalar(const std::string& url, const char* sql) {
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQexec(c, sql);
  std::string out = PQresultStatus(r) == PGRES_TUPLES_OK ? PQgetvalue(r, 0, 0) : PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  return out;
}

std::string MigrateCommand(const std::string& url) {
  return "cd /tmp && env -i PATH=/usr/bin:/bin DATABASE_URL='" + url + "' REDIS_URL=redis://x ENCRYPTION_KEYS=v1:" +
         std::string(64, 'a') + " ENCRYPTION_ACTIVE_KEY=v1 '" QUORVEL_BIN "' migrate 2>&1";
}

struct Outcome {
  bool ok = false;
  std::string out;
};

Outcome Finish(FILE* p) {
  Outcome o;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) o.out += buf;
  const int status = pclose(p);
  o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return o;
}

// Every embedded file, whatever numbers the versions carry.
std::string Files() {
  auto ms = qv::migrate::Embedded();
  return ms ? std::to_string(ms->size()) : ms.error().message();
}

// What the schema holds: tables (the runner's own included) and enum types.
std::string Shape(const std::string& url) {
  return Scalar(url, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'") + " tables, " +
         Scalar(url, "SELECT count(*) FROM pg_type WHERE typtype = 'e'") + " enums";
}

Outcome RunOnce(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {false, "popen failed"};
  return Finish(p);
}

TEST(Migrate, AppliesTheSchemaOnceAndSaysSoEachTime) {
  qv::testing::TempDatabase db;
  const std::string cmd = MigrateCommand(db.url());
  std::string applied;  // what the runner recorded after the first run
  std::string shape;    // and the schema it left
  for (int run = 1; run <= 2; ++run) {
    const Outcome o = RunOnce(cmd);
    EXPECT_TRUE(o.ok) << "run " << run << ": " << o.out;
    EXPECT_EQ(o.out, "\xE2\x9C\x93 migrasi selesai\n") << "run " << run;
    const std::string now = Scalar(db.url(), "SELECT count(*) || ' ' || max(applied_at) FROM schema_migrations");
    if (run == 1) {
      EXPECT_TRUE(now.starts_with(Files() + " ")) << now;
      EXPECT_NE(Shape(db.url()), "1 tables, 0 enums");
      applied = now;
      shape = Shape(db.url());
    } else {
      EXPECT_EQ(now, applied);
      EXPECT_EQ(Shape(db.url()), shape);
    }
  }
}

// Deployments start several instances at once, each migrating first.
TEST(Migrate, RunsStartedTogetherAllSucceedAndApplyEachFileOnce) {
  qv::testing::TempDatabase db;
  const std::string cmd = MigrateCommand(db.url());
  std::vector<FILE*> runs;
  for (int i = 0; i < 3; ++i) {
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    runs.push_back(p);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Outcome o = Finish(runs[i]);
    EXPECT_TRUE(o.ok) << "run " << i << ": " << o.out;
    EXPECT_EQ(o.out, "\xE2\x9C\x93 migrasi selesai\n") << "run " << i;
  }
  EXPECT_EQ(Scalar(db.url(), "SELECT count(*) || ' ' || count(DISTINCT version) FROM schema_migrations"),
            Files() + " " + Files());
  // The same schema a single run leaves.
  qv::testing::TempDatabase alone;
  ASSERT_TRUE(RunOnce(MigrateCommand(alone.url())).ok);
  EXPECT_EQ(Shape(db.url()), Shape(alone.url()));
}

}  // namespace
