#include "ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include <cstdlib>

#include "support/engine.hpp"

namespace qv::ratelimit {
namespace {

using namespace std::chrono_literals;

Task<void> Sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

class RateLimitTest : public ::testing::Test {
protected:
  void SetUp() override {
    e.db.Exec(R"(
      INSERT INTO users (id, email) VALUES ('u1', 'u1@x'), ('u2', 'u2@x');
      INSERT INTO api_keys (id, user_id, name, key_hash, prefix) VALUES ('k1', 'u1', 'K', 'h1', 'sk-qv-aaaaaaaa');
    )");
    svc = Make(e.rdb);
  }

  std::shared_ptr<Service> Make(std::shared_ptr<redis::Client> rdb) {
    auto s = Service::New(e.store, std::move(rdb), logger::Logger::New(logger::Level::Debug, false, [this](auto line) {
      logged += line;
    }));
    EXPECT_TRUE(s.has_value());
    (*s)->SetClock([this] { return now; });
    return *s;
  }

  Decision Check(std::int64_t limit, std::string user = "u1", std::optional<std::int32_t> override = std::nullopt) {
    CheckInput in{.UserID = std::move(user), .APIKeyID = "k1", .RequestID = "req" + std::to_string(++calls),
                  .Limit = limit, .Override = override};
    return e.Run(svc->Check(std::move(in)));
  }

  // "allowed/retry/tier/count/new"
  static std::string Text(const Decision& d) {
    return std::string(d.Allowed ? "allowed" : "refused") + "/" + std::to_string(d.RetryAfterSeconds) + "/" +
           std::to_string(d.Tier) + "/" + std::to_string(d.Count) + (d.NewViolation ? "/new" : "");
  }

  std::string Violations(const std::string& user = "u1") {
    return e.db.Scalar("SELECT count(*) FROM rate_limit_violations WHERE user_id = '" + user + "'");
  }
  // Waits for the violations recorded in the background.
  void AwaitViolations(const std::string& want, const std::string& user = "u1") {
    for (int i = 0; i < 200 && Violations(user) != want; ++i) e.Run(Sleep(10ms));
    EXPECT_EQ(Violations(user), want);
  }

  testing::Engine e;
  std::shared_ptr<Service> svc;
  std::string logged;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1'750'000'000'000ms);
  int calls = 0;
};

TEST_F(RateLimitTest, TheCallOverTheLimitStartsACooldown) {
  EXPECT_EQ(Text(Check(3)), "allowed/0/1/1");
  EXPECT_EQ(Text(Check(3)), "allowed/0/1/2");
  EXPECT_EQ(Text(Check(3)), "allowed/0/1/3");
  EXPECT_EQ(Text(Check(3)), "refused/120/1/3/new");
  now += 10s;
  EXPECT_EQ(Text(Check(3)), "refused/110/1/0");
  now += 108500ms;  // the cooldown ends in 1.5 seconds
  EXPECT_EQ(Text(Check(3)), "refused/2/1/0");
  now += 1500ms;
  EXPECT_EQ(Text(Check(3)), "allowed/0/1/1") << "the window slid past the first three calls";
  EXPECT_EQ(Text(Check(3, "u2")), "allowed/0/1/1") << "each user has a window of their own";

  AwaitViolations("1");
  EXPECT_EQ(e.db.Scalar("SELECT tier || '/' || limit_per_minute || '/' || window_count || '/' || cooldown_seconds || "
                        "'/' || api_key_id || '/' || origin || '/' || "
                        "(extract(epoch FROM cooldown_until) * 1000)::bigint FROM rate_limit_violations"),
            "1/3/3/120/k1/API/1750000120000");

  auto st = e.Run(svc->State("u1"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Tier, 1);
  EXPECT_EQ(st->CooldownUntil, std::chrono::system_clock::time_point(1'750'000'120'000ms))
      << "an ended cooldown Redis still holds is given as it is";
}

TEST_F(RateLimitTest, TheEffectiveLimit) {
  struct Case {
    const char* name;
    std::int64_t limit;
    std::optional<std::int32_t> override;
    std::int64_t want;
  } cases[] = {
      {"a positive override wins", 75, 10, 10},
      {"a zero override is no override", 5, 0, 5},
      {"a negative override is no override", 5, -3, 5},
      {"no limit at all", 0, std::nullopt, 75},
      {"a negative limit", -1, std::nullopt, 75},
  };
  for (const auto& c : cases) {
    e.Run(svc->Reset("u1"));
    Decision d;
    for (std::int64_t i = 0; i <= c.want; ++i) d = Check(c.limit, "u1", c.override);
    EXPECT_EQ(d.Limit, c.want) << c.name;
    EXPECT_EQ(Text(d), "refused/120/1/" + std::to_string(c.want) + "/new") << c.name;
  }
}

TEST_F(RateLimitTest, CallsInOneMillisecondAreAllCounted) {
  std::vector<Decision> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(Check(10));
  EXPECT_EQ(Text(seen.back()), "allowed/0/1/5");
}

TEST_F(RateLimitTest, RepeatedViolationsEscalateAndQuietTimeForgivesThem) {
  // A violation every 3 minutes: each cooldown of 120 s has ended by then.
  auto violate = [&] {
    Decision d;
    do {
      d = Check(1);
    } while (d.Allowed);
    return d;
  };
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(Text(violate()), "refused/120/1/1/new") << "violation " << i;
    now += 3min;
  }
  EXPECT_EQ(Text(violate()), "refused/300/2/1/new") << "the sixth within 20 minutes";
  now += 6min;
  EXPECT_EQ(Text(violate()), "refused/300/2/1/new") << "tier 2 stays";

  now += 30min;  // exactly 30 minutes after the newest violation
  auto still = e.Run(svc->State("u1"));
  EXPECT_EQ(still->Tier, 2);
  EXPECT_EQ(Text(violate()), "refused/300/2/1/new") << "at exactly 30 minutes the user is still in tier 2";
  now += 30min + 1ms;
  EXPECT_EQ(Text(Check(1)), "allowed/0/1/1") << "decided in tier 1";
  EXPECT_EQ(Text(Check(1)), "refused/120/1/1/new");
  AwaitViolations("9");
}

TEST_F(RateLimitTest, DecayTidiesEndedStateAndResetStartsOver) {
  for (const char* user : {"u1", "u2"}) {
    for (int i = 0; i < 6; ++i) {
      while (Check(1, user).Allowed) {
      }
      now += 3min;
    }
  }
  auto before = e.Run(svc->State("u1"));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->Tier, 2);

  // Right after the last cooldown ended: the cooldowns go, the tiers stay.
  now += 3min;
  auto n = e.Run(svc->Decay(0));
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(e.Run(svc->State("u1"))->CooldownUntil, std::nullopt);
  EXPECT_EQ(e.Run(svc->State("u1"))->Tier, 2);

  // With no cooldown key left, a user is not visited again.
  now += 31min;
  EXPECT_EQ(*e.Run(svc->Decay(0)), 0);
  EXPECT_EQ(e.Run(svc->State("u1"))->Tier, 2);

  ASSERT_TRUE(e.Run(svc->Reset("u1")).has_value());
  auto fresh = e.Run(svc->State("u1"));
  EXPECT_EQ(fresh->Tier, 1);
  EXPECT_EQ(fresh->CooldownUntil, std::nullopt);
  EXPECT_EQ(Text(Check(1)), "allowed/0/1/1");
  AwaitViolations("6");  // recorded violations stay

  auto unseen = e.Run(svc->State("nobody"));
  EXPECT_EQ(unseen->Tier, 1);
  EXPECT_EQ(unseen->CooldownUntil, std::nullopt);
}

// A free local port, for a server of the test's own.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(RateLimitTest, FailsOpenWithRedisStopped) {
  const std::string port = std::to_string(FreePort());
  const std::string dir = ::testing::TempDir();
  ASSERT_EQ(std::system(("redis-server --port " + port + " --bind 127.0.0.1 --save '' --appendonly no --daemonize yes "
                         "--dir " + dir + " --pidfile " + dir + "/ratelimit-" + port + ".pid --logfile /dev/null")
                            .c_str()),
            0);
  std::shared_ptr<redis::Client> own;
  for (int i = 0; i < 100 && !own; ++i) {
    auto c = e.Run(redis::Client::New("redis://127.0.0.1:" + port + "/0", "failopen"));
    if (c) own = *c;
    else e.Run(Sleep(20ms));
  }
  ASSERT_NE(own, nullptr);
  svc = Make(own);
  EXPECT_EQ(Text(Check(1)), "allowed/0/1/1");
  EXPECT_FALSE(Check(1).Allowed);

  ASSERT_EQ(std::system(("redis-cli -p " + port + " shutdown nosave >/dev/null 2>&1 || true").c_str()), 0);
  for (int i = 0; i < 3; ++i) {
    const Decision d = Check(1);
    EXPECT_EQ(Text(d), "allowed/0/0/0") << "call " << i;
    EXPECT_EQ(d.Limit, 1);
  }
  EXPECT_NE(logged.find("ratelimit: redis gagal, fail-open"), std::string::npos) << logged;
  EXPECT_NE(logged.find("user_id=u1"), std::string::npos) << logged;
  AwaitViolations("1");
  own->Close();
}

}  // namespace
}  // namespace qv::ratelimit
