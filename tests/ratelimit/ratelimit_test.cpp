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
      INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o1', 'O1', 'o1', 'u1'), ('o2', 'O2', 'o2', 'u1');
      INSERT INTO organization_members (id, organization_id, user_id, role)
        VALUES ('m1', 'o1', 'u1', 'OWNER'), ('m2', 'o2', 'u1', 'OWNER');
    )");
    svc = Make();
  }

  std::shared_ptr<Service> Make(std::shared_ptr<redis::Client> rdb = nullptr) {
    auto s = Service::New(e.store, rdb ? std::move(rdb) : e.rdb,
                          logger::Logger::New(logger::Level::Debug, false, [this](auto line) { logged += line; }));
    EXPECT_TRUE(s.has_value());
    (*s)->SetClock([this] { return now; });
    return *s;
  }

  Decision Check(std::int64_t limit, std::string user = "u1", std::optional<std::int32_t> override = std::nullopt,
                 std::string org = "o1") {
    CheckInput in{.UserID = std::move(user), .APIKeyID = "k1", .RequestID = "req" + std::to_string(++calls),
                  .Limit = limit, .Override = override, .OrgID = std::move(org)};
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

// The window is a count per minute plus the previous minute's count,
// weighted by the part of it still inside the last 60 seconds and rounded
// down. Offsets are from the start of a minute.
TEST_F(RateLimitTest, TheWindowWeighsThePreviousMinute) {
  struct Step {
    std::int64_t at_ms;
    int calls;          // made at that moment
    const char* last;   // the decision of the last of them
  };
  struct Case {
    const char* name;
    std::int64_t limit;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a burst at a minute's end still counts right after the edge",
       10,
       {{59'900, 10, "allowed/0/1/10"},
        // 9.98 of the ten still weigh in, rounded down: one more passes...
        {60'100, 1, "allowed/0/1/10"},
        // ...and no second one.
        {60'100, 1, "refused/120/1/10/new"}}},
      {"half of the previous minute is still inside the window",
       10,
       {{0, 10, "allowed/0/1/10"}, {90'000, 1, "allowed/0/1/6"}, {90'000, 4, "allowed/0/1/10"},
        {90'000, 1, "refused/120/1/10/new"}}},
      {"two minutes later the old calls are gone", 3, {{0, 3, "allowed/0/1/3"}, {120'000, 3, "allowed/0/1/3"}}},
  };
  // A minute's start, past the moment the fixture starts at.
  const auto start = std::chrono::system_clock::time_point(1'750'000'020'000ms);
  int n = 0;
  for (const auto& c : cases) {
    const auto base = start + std::chrono::minutes(10) * n++;
    ASSERT_TRUE(e.Run(svc->Reset("u1")));
    for (const auto& step : c.steps) {
      now = base + std::chrono::milliseconds(step.at_ms);
      Decision d;
      for (int i = 0; i < step.calls; ++i) d = Check(c.limit);
      EXPECT_EQ(Text(d), step.last) << c.name << ", at " << step.at_ms << " ms";
    }
  }

  // A caller at exactly the limit's pace is never refused; one a little
  // faster is, within two minutes.
  struct Pace {
    std::chrono::milliseconds every;
    bool refused;
  };
  for (const Pace p : {Pace{10s, false}, Pace{8s, true}}) {
    ASSERT_TRUE(e.Run(svc->Reset("u1")));
    now = start + std::chrono::hours(1) + 5s;
    bool refused = false;
    for (int i = 0; i < 30 && !refused; ++i, now += p.every) refused = !Check(6).Allowed;
    EXPECT_EQ(refused, p.refused) << "one call every " << p.every.count() << " ms";
  }
}

// A call is counted as it comes and taken off again when refused, so the
// window holds the calls that passed; a count that is no whole number
// (nothing the limiter writes) starts again at the call that finds it.
TEST_F(RateLimitTest, TheWindowCountsThePassedCalls) {
  const std::string window =
      e.rdb->Tagged("o1", "rate", "u1", "window", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() / 60000));
  const auto count = [&] { return e.Run(e.rdb->GetString(window)).value().value_or("none"); };
  EXPECT_EQ(Text(Check(1)), "allowed/0/1/1");
  EXPECT_EQ(Text(Check(1)), "refused/120/1/1/new");
  EXPECT_EQ(count(), "1");
  ASSERT_TRUE(e.Run(svc->Reset("u1")));
  for (const char* stored : {"x", "1.5"}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(e.Run(e.rdb->SetString(window, stored, std::chrono::minutes(2))));
    EXPECT_EQ(Text(Check(2)), "allowed/0/1/1");
    EXPECT_EQ(count(), "1");
    auto life = e.Run(e.rdb->PTTL(window));
    ASSERT_TRUE(life.has_value());
    EXPECT_GT(*life, 60s) << "the count lives through the next window";
  }
}

// A user's window, cooldown and tier are kept per organisation, under the
// organisation's hash tag; a call without one uses the user's own id.
TEST_F(RateLimitTest, AUserHasAWindowInEachOrganisation) {
  EXPECT_EQ(Text(Check(1, "u1", std::nullopt, "o1")), "allowed/0/1/1");
  EXPECT_EQ(Text(Check(1, "u1", std::nullopt, "o1")), "refused/120/1/1/new");
  EXPECT_EQ(Text(Check(1, "u1", std::nullopt, "o2")), "allowed/0/1/1") << "another organisation";
  EXPECT_EQ(Text(Check(1, "u1", std::nullopt, "")), "allowed/0/1/1") << "no organisation";
  EXPECT_EQ(Text(Check(1, "u1", std::nullopt, "")), "refused/120/1/1/new");

  for (const char* tag : {"o1", "u1"}) {
    auto keys = e.Run(e.rdb->ScanKeys(e.rdb->Namespace() + ":{" + std::string(tag) + "}:rate:u1:*", 0));
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), 4U) << tag << ": window, cooldown, tier and violations";
  }

  auto st = e.Run(svc->State("u1"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->CooldownUntil, now + 120s) << "the latest cooldown of any organisation";
  ASSERT_TRUE(e.Run(svc->Reset("u1")));
  EXPECT_EQ(e.Run(svc->State("u1"))->CooldownUntil, std::nullopt);
  for (const char* org : {"o1", "o2", ""}) {
    EXPECT_EQ(Text(Check(1, "u1", std::nullopt, org)), "allowed/0/1/1") << "reset in '" << org << "'";
  }
}

// The same decisions on a three-primary cluster as on one server: every
// step stays in one slot, so nothing is refused as cross-slot.
TEST_F(RateLimitTest, DecidesTheSameOnACluster) {
  const auto transcript = [this](std::shared_ptr<Service> rate) {
    svc = std::move(rate);
    now = std::chrono::system_clock::time_point(1'750'000'000'000ms);
    std::string out;
    const auto note = [&](const std::string& s) { out += s + "\n"; };
    const auto violate = [&](const char* org) {
      Decision d;
      do {
        d = Check(2, "u1", std::nullopt, org);
      } while (d.Allowed);
      return d;
    };
    // The limit reached, then the cooldown running.
    for (int i = 0; i < 3; ++i) note(Text(Check(2)));
    now += 30s;
    note(Text(Check(2)));
    // Six violations within 20 minutes: tier 2.
    for (int i = 0; i < 5; ++i) {
      now += 3min;
      note(Text(violate("o1")));
    }
    note(Text(violate("")));  // the user's own tag is apart from o1
    auto st = e.Run(svc->State("u1"));
    note(st ? std::to_string(st->Tier) : st.error().message());
    // Decay once the cooldown ended and again past the quiet time.
    now += 6min;
    auto d1 = e.Run(svc->Decay(0));
    note(d1 ? std::to_string(*d1) : d1.error().message());
    now += 31min;
    note(Text(Check(2)));
    auto reset = e.Run(svc->Reset("u1"));
    note(reset ? "reset" : reset.error().message());
    note(Text(Check(2, "u1", std::nullopt, "o2")));
    return out;
  };
  const std::string one = transcript(svc);

  redis::Options o;
  o.cluster = true;
  auto cluster = e.Run(redis::Client::New(testing::RedisClusterURL(), testing::UniqueNamespace("rate"), o));
  ASSERT_TRUE(cluster) << cluster.error().message();
  const std::string many = transcript(Make(*cluster));
  // A cross-slot refusal would fail open ("allowed/0/0/0") and differ.
  EXPECT_NE(one.find("refused/300/2/2/new"), std::string::npos) << one;
  EXPECT_EQ(many, one);
  AwaitViolations("14");

  auto keys = e.Run((*cluster)->ScanKeys((*cluster)->Namespace() + ":*", 0));
  ASSERT_TRUE(keys);
  for (const auto& k : *keys) (void)e.Run((*cluster)->Del({k}));
  (*cluster)->Close();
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
