#include <gtest/gtest.h>

#include <algorithm>

#include "billing/ledger_fixture.hpp"

namespace qv::billing {
namespace {

using namespace std::chrono_literals;

class SweeperTest : public LedgerTest {
protected:
  void AddMember(const std::string& member) {
    const std::vector<std::string> keys{Key("holds")};
    const std::vector<std::string> args{member};
    auto r = e.Run(e.rdb->EvalInt("return redis.call('ZADD', KEYS[1], 0, ARGV[1])", keys, args));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::vector<std::string> Members() {
    auto m = e.Run(e.rdb->ZRangeByScore(Key("holds"), "-inf", "+inf"));
    EXPECT_TRUE(m.has_value());
    auto out = m.value_or(std::vector<std::string>{});
    std::sort(out.begin(), out.end());
    return out;
  }
  int Sweep() {
    auto n = e.Run(ledger->Sweep());
    EXPECT_TRUE(n.has_value()) << n.error().message();
    return n.value_or(-1);
  }
  int Reconcile() {
    auto n = e.Run(ledger->Reconcile());
    EXPECT_TRUE(n.has_value()) << n.error().message();
    return n.value_or(-1);
  }
};

TEST_F(SweeperTest, SettlesHoldsWhoseCallsNeverEnded) {
  EXPECT_EQ(Sweep(), 0);
  EXPECT_EQ(Reconcile(), 0);

  const auto start = now;
  ASSERT_TRUE(Hold("stopped", "2"));  // its server stopped mid-call
  ASSERT_TRUE(Hold("done", "1"));     // committed without releasing its hold
  CommitInput done = Chat("done");
  done.OrgID.reset();
  ASSERT_TRUE(Commit(done).Committed);
  now = start + 5min;
  ASSERT_TRUE(Hold("fresh", "1"));
  for (const char* m : {"no-bar", "o1|", "|orphan"}) AddMember(m);

  now = start + kHoldTTL + 1min;
  EXPECT_EQ(Sweep(), 2);
  EXPECT_EQ(Held(), "1000000") << "only the hold that has not expired is still counted";
  EXPECT_EQ(Members(), (std::vector<std::string>{"no-bar", "o1|", "o1|fresh", "|orphan"}));
  EXPECT_EQ(Usage("stopped", "outcome || '/' || usage_source || '/' || commit_trigger || '/' || billing_mode || '/' || "
                             "credits_charged || '/' || api_key_id || '/' || streamed || '/' || organization_id"),
            "ABORTED/MINIMUM/SWEEPER/AUTO/0.000000/k1/true/o1");
  EXPECT_EQ(e.db.Scalar("SELECT count(*) FROM usage_logs"), "2");
  EXPECT_EQ(Usage("done", "commit_trigger"), "ON_FINISH");
  EXPECT_EQ(Balance(), "100.000000");

  EXPECT_EQ(Sweep(), 0);
  now = start + 5min + kHoldTTL;
  EXPECT_EQ(Sweep(), 1) << "a score equal to now has expired";
  EXPECT_EQ(Held(), "0");
}

TEST_F(SweeperTest, ACallLongerThanItsHoldIsStillCharged) {
  const auto start = now;
  ASSERT_TRUE(Hold("long", "1"));
  now = start + kHoldTTL + 1min;
  ASSERT_EQ(Sweep(), 1);
  EXPECT_EQ(Held(), "0");
  const std::string placeholder = Usage("long", "id");

  // The stream ends after the sweeper gave up on it: its real usage
  // replaces the placeholder and is charged.
  auto r = Commit(Chat("long"));
  EXPECT_TRUE(r.Committed);
  EXPECT_EQ(r.Row.ID, placeholder);
  EXPECT_EQ(Usage("long", "outcome || '/' || commit_trigger || '/' || credits_charged"), "SUCCESS/ON_FINISH/0.450000");
  EXPECT_EQ(Balance(), "99.550000");
  EXPECT_EQ(Held(), "0");

  EXPECT_FALSE(Commit(Chat("long")).Committed);
  EXPECT_EQ(Balance(), "99.550000");
  EXPECT_EQ(e.db.Scalar("SELECT count(*) FROM usage_logs"), "1");
}

TEST_F(SweeperTest, ReconcileGivesHoldValuesBackTheirLife) {
  const auto start = now;
  for (auto [req, est] : {std::pair{"no-expiry", "2"}, {"lost", "3"}, {"gone", "4"}, {"fine", "1"}}) {
    ASSERT_TRUE(Hold(req, est));
  }
  const std::vector<std::string> persist{Key("hold", "no-expiry")};
  ASSERT_TRUE(e.Run(e.rdb->EvalInt("return redis.call('PERSIST', KEYS[1])", persist, {})).has_value());
  const std::vector<std::string> lost{Key("hold", "lost"), Key("hold", "gone"), Key("holdinfo", "gone")};
  ASSERT_TRUE(e.Run(e.rdb->Del(lost)).has_value());
  AddMember("nobar");
  AddMember("|x");

  EXPECT_EQ(Reconcile(), 4);
  EXPECT_EQ(e.Get(Key("hold", "no-expiry")), "2000000");
  EXPECT_EQ(e.Get(Key("hold", "lost")), "3000000") << "restored from the hold's information";
  EXPECT_EQ(e.Get(Key("hold", "gone")), "0");
  EXPECT_EQ(e.Get(Key("hold", "x")), "0") << "an empty organisation is still repaired";
  for (const char* req : {"no-expiry", "lost", "gone", "x"}) {
    auto ttl = e.Run(e.rdb->PTTL(Key("hold", req)));
    EXPECT_GT(ttl.value(), std::chrono::duration_cast<Duration>(kHoldTTL)) << req;
  }

  // The restored amount leaves the counter when the sweeper comes; only the
  // amount whose every trace was lost stays.
  now = start + kHoldTTL + 1min;
  EXPECT_EQ(Sweep(), 4);
  EXPECT_EQ(Held(), "4000000");
  EXPECT_EQ(Members(), (std::vector<std::string>{"nobar", "|x"}));
}

}  // namespace
}  // namespace qv::billing
