// The health check: its checks against real servers, the answer's shape,
// and connection strings shown without their passwords.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "httpapi/redact.hpp"
#include "httpapi/session.hpp"
#include "server/storage.hpp"

namespace qv::server {
using namespace ::qv::server::testing;
using namespace ::qv::httpapi;
using namespace ::qv::httpapi::testing;
namespace {

TEST(Redact, ConnectionStringsLoseTheirPasswords) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"postgres://app:s3cret@db.internal:5432/quorvel", "postgres://app:***@db.internal:5432/quorvel"},
           {"redis://:s3cret@cache:6379/0", "redis://:***@cache:6379/0"},
           {"postgres://app@db/quorvel", "postgres://app:***@db/quorvel"},
           {"postgres://db/quorvel", "postgres://db/quorvel"},
           {"redis://cache:6379", "redis://cache:6379"},
           {"postgres://app:p@ss@db/quorvel", "postgres://app:***@db/quorvel"},
           {"postgres://db/quorvel?sslmode=disable&password=s3cret", "postgres://db/quorvel?sslmode=disable&password=***"},
           {"postgres://app:pwA@db/q?password=pwB&x=1", "postgres://app:***@db/q?password=***&x=1"},
           {"host=db user=app password=s3cret dbname=quorvel", "host=db user=app password=*** dbname=quorvel"},
           {"password = 'with space\\' quote' host=db", "password = '***' host=db"},
           {"host=db sslpassword=k3y", "host=db sslpassword=***"},
           {"", ""},
       }) {
    EXPECT_EQ(redactURL(c.in), c.want) << c.in;
    for (const auto& p : passwordsIn(c.in)) {
      EXPECT_EQ(redactURL(c.in).find(p), std::string::npos) << c.in << " shows " << p;
    }
  }
  EXPECT_EQ(scrubSecrets("dial failed for app:s3cret@db", {"s3cret"}), "dial failed for app:***@db");
}

class Health : public Storage {};

// A request signed in as someone of that role.
httpapi::Request AsRole(sqlcgen::Role role) {
  auto req = httpapi::testing::MakeRequest(http::verb::get, "/api/system/health");
  sqlcgen::User u;
  u.ID = "u-health";
  u.Email = "health@x.io";
  u.Role = role;
  httpapi::WithUser(req, std::move(u));
  return req;
}

TEST_F(Health, ThePublicAnswerIsOnlyTheStates) {
  auto anonymous = httpapi::testing::MakeRequest(http::verb::get, "/api/system/health");
  auto user = AsRole(sqlcgen::Role::USER);
  for (auto* req : {&anonymous, &user}) {
    ResponseWriter w;
    Run(server_->handleHealth(*req, w));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header()[http::field::cache_control], "no-store");
    EXPECT_EQ(w.Body(),
              R"({"status":"ok","checks":{"postgres":{"status":"ok"},"redis":{"status":"ok"},"environment":{"status":"ok"}}})"
              "\n");
  }
}

TEST_F(Health, ReportsBothServersAndHowItIsConfigured) {
  // Two commits kept in Redis for the database, of two organisations, and
  // one it refused for good: an administrator sees both counts.
  const std::vector<std::string> sets{rdb_->Tagged("o1", "billing", "kept"), rdb_->Tagged("o2", "billing", "kept"),
                                      rdb_->Tagged("o1", "billing", "dead")};
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const std::vector<std::string> keys{sets[i]};
    const std::vector<std::string> args{"r" + std::to_string(i + 1)};
    ASSERT_TRUE(Run(rdb_->Eval("return redis.call('ZADD', KEYS[1], 1, ARGV[1])", keys, args)));
  }
  auto req = AsRole(sqlcgen::Role::ADMIN);
  ResponseWriter w;
  Run(server_->handleHealth(req, w));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header()[http::field::cache_control], "no-store");
  EXPECT_EQ(w.Header()[http::field::content_type], "application/json; charset=utf-8");
  const std::string& body = w.Body();
  ASSERT_TRUE(body.ends_with("}\n"));
  // Members in their fixed order.
  EXPECT_TRUE(body.starts_with(R"({"status":"ok","service":"QUORVEL","version":"0.1.0","timestamp":")")) << body;
  auto v = boost::json::parse(body).as_object();
  EXPECT_EQ(v["checks"].at("postgres").at("detail").as_string(),
            "connected \xC2\xB7 users=0 \xC2\xB7 system_configs=0");
  EXPECT_EQ(v["checks"].at("redis").at("detail").as_string(),
            "pong \xC2\xB7 ns=" + ns_ + " \xC2\xB7 commit_kept=2 \xC2\xB7 commit_dead=1");
  EXPECT_EQ(v["checks"].at("environment").at("detail").as_string(),
            "env=development \xC2\xB7 devAuthBypass=false \xC2\xB7 clerk=false");
  for (const auto& set : sets) Run(rdb_->Del({set}));
  EXPECT_GT(v["checks"].at("postgres").at("durationMs").as_double(), 0.0);
  EXPECT_EQ(v["checks"].at("environment").at("durationMs").to_number<double>(), 0.0);
  EXPECT_TRUE(std::string(v["timestamp"].as_string()).ends_with("Z"));
  // The test database's URL carries a password; the answer does not.
  for (const auto& p : passwordsIn(db_->url())) EXPECT_EQ(body.find(p + "@"), std::string::npos);
  EXPECT_NE(std::string(v["targets"].at("postgres").as_string()).find(":***@"), std::string::npos);

  const auto probes = Run(server_->collectProbes());
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_EQ(probes[0].Name, "Postgres");
  EXPECT_EQ(probes[1].Name, "Redis");
  EXPECT_EQ(probes[2].Name, "Environment");
  EXPECT_EQ(probes[1].Status, "ok");
}

TEST_F(Health, DegradedWithoutItsServers) {
  auto cfg = httpapi::testing::TestConfig();
  cfg.DevAuthBypass = true;
  cfg.AppName = "<b>Q</b>";
  auto lonely = Server::New(Deps{std::make_shared<const config::Config>(cfg), logs_.Logger(), nullptr, nullptr,
                                 executor_, nullptr});
  auto req = AsRole(sqlcgen::Role::ADMIN);
  ResponseWriter w;
  Run(lonely->handleHealth(req, w));
  EXPECT_EQ(w.Status(), 503);
  auto v = boost::json::parse(w.Body()).as_object();
  EXPECT_EQ(v["status"].as_string(), "degraded");
  EXPECT_EQ(v["checks"].at("postgres").at("detail").as_string(), "pool tidak tersedia");
  EXPECT_EQ(v["checks"].at("redis").at("detail").as_string(), "client tidak tersedia");
  EXPECT_EQ(v["checks"].at("redis").at("status").as_string(), "down");
  EXPECT_NE(std::string(v["checks"].at("environment").at("detail").as_string()).find("devAuthBypass=true"),
            std::string::npos);
  // Characters significant in HTML are escaped in this answer.
  EXPECT_NE(w.Body().find(R"("service":"\u003cb\u003eQ\u003c/b\u003e")"), std::string::npos) << w.Body();
}

}  // namespace
}  // namespace qv::server
