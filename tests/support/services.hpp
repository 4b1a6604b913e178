// Where the private PostgreSQL and Redis servers of the test run are.
// scripts/test.sh starts them and exports their addresses; a test program
// started by hand needs the same variables (see scripts/services.sh env).
#pragma once

#include <string>

namespace qv::testing {

// Connection URL of the test cluster's maintenance database
// (QV_TEST_DATABASE_URL). Fails the current test when unset.
std::string PostgresAdminURL();

// A new, empty database that is dropped again when the object goes away.
class TempDatabase {
public:
  TempDatabase();
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }

  // Runs SQL on the database synchronously (test setup only); fails the
  // current test on error.
  void Exec(const std::string& sql) const;

private:
  std::string name_;
  std::string url_;
};

// Redis URL of the test server (QV_TEST_REDIS_URL). Fails the current test
// when unset.
std::string RedisURL();

// URL of one node of the test Redis Cluster (QV_TEST_REDIS_CLUSTER_URL;
// scripts/services.sh cluster-start). Fails the current test when unset.
std::string RedisClusterURL();

// A namespace no other test uses, so tests never see each other's keys.
std::string UniqueNamespace(const std::string& prefix = "test");

// A user of its own on the test Redis that may run every command but
// scripts until AllowScripts: a client logged in as it stands for one whose
// scripts Redis refuses for a while (at its memory limit, or gone a
// moment), without touching what other tests' clients do. Removed again
// when the object goes away.
class ScriptlessRedisUser {
public:
  ScriptlessRedisUser();
  ~ScriptlessRedisUser();
  ScriptlessRedisUser(const ScriptlessRedisUser&) = delete;
  ScriptlessRedisUser& operator=(const ScriptlessRedisUser&) = delete;

  // RedisURL() with this user's name and password.
  const std::string& url() const { return url_; }
  void AllowScripts();

private:
  std::string name_;
  std::string url_;
};

}  // namespace qv::testing
