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

// Holds of both layouts in one sweep: those in the organisation's hash and
// those an earlier release placed under keys of their own, listed in its
// sorted set.
TEST_F(SweeperTest, SettlesHoldsWhoseCallsNeverEnded) {
  EXPECT_EQ(Sweep(), 0);
  EXPECT_EQ(Reconcile(), 0);

  const auto start = now;
  ASSERT_TRUE(Hold("stopped", "2"));  // its server stopped mid-call
  ASSERT_TRUE(Hold("done", "1"));     // committed without releasing its hold
  ASSERT_TRUE(Hold("earlier", "4"));  // placed by an earlier release, stopped too
  MoveToEarlierLayout("earlier");
  CommitInput done = Chat("done");
  done.OrgID.reset();
  ASSERT_TRUE(Commit(done).Committed);
  now = start + 5min;
  ASSERT_TRUE(Hold("fresh", "1"));
  ASSERT_TRUE(Hold("fresh-earlier", "8"));
  MoveToEarlierLayout("fresh-earlier");
  for (const char* m : {"no-bar", "o1|", "|orphan"}) AddMember(m);
  // A field that is no hold's: never settled by itself, and named in the log.
  SetOpen("garbled", "x|1|s");

  now = start + kHoldTTL + 1min;
  EXPECT_EQ(Sweep(), 3);
  EXPECT_EQ(Held(), "9000000") << "only the holds that have not expired are still counted";
  EXPECT_EQ(Members(), (std::vector<std::string>{"no-bar", "o1|", "o1|fresh-earlier", "|orphan"}));
  for (const char* req : {"stopped", "done", "earlier"}) {
    EXPECT_EQ(Open(req), "") << req;
    EXPECT_EQ(e.Get(Key("hold", req)), "") << req;
  }
  EXPECT_NE(Open("fresh"), "");
  EXPECT_EQ(Open("garbled"), "x|1|s");
  EXPECT_NE(logged.find("garbled"), std::string::npos);
  EXPECT_EQ(Usage("earlier", "outcome || '/' || commit_trigger || '/' || credits_charged"), "ABORTED/SWEEPER/0.000000");
  EXPECT_EQ(Usage("stopped", "outcome || '/' || usage_source || '/' || commit_trigger || '/' || billing_mode || '/' || "
                             "credits_charged || '/' || api_key_id || '/' || streamed || '/' || organization_id"),
            "ABORTED/MINIMUM/SWEEPER/AUTO/0.000000/k1/true/o1");
  EXPECT_EQ(e.db.Scalar("SELECT count(*) FROM usage_logs"), "3");
  EXPECT_EQ(Usage("done", "commit_trigger"), "ON_FINISH");
  EXPECT_EQ(Balance(), "100.000000");

  EXPECT_EQ(Sweep(), 0);
  now = start + 5min + kHoldTTL;
  EXPECT_EQ(Sweep(), 2) << "an expiry equal to now has passed";
  EXPECT_EQ(Held(), "0");
}

// The gateway's release, run again and again, the release of any hold and
// the sweeper's, all at once: the hold's amount leaves the counter once, in
// either layout.
TEST_F(SweeperTest, AHoldIsReleasedOnceHoweverManyReleasesRace) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "earlier release" : "hash");
    const std::string req = earlier ? "raced-earlier" : "raced";
    ASSERT_TRUE(e.Run(e.rdb->Del({Key("held")})).has_value());
    ASSERT_TRUE(Hold(req, "2"));
    if (earlier) MoveToEarlierLayout(req);
    const auto start = now;
    now = start + kHoldTTL + 1min;
    // A hold placed now, which no release here may touch.
    ASSERT_TRUE(Hold(req + "-other", "1"));
    // The sweep counts as releasing nothing here: what it took shows in
    // the counter.
    const auto sweep = [this]() -> Task<Result<Decimal>> {
      auto n = co_await ledger->Sweep();
      if (!n) co_return Fail(n.error());
      co_return Decimal();
    };
    // The gateway's own end of the call, which looks in the hash alone.
    const auto end = [this, &req]() -> Task<Result<Decimal>> {
      const auto step = ledger->ReleaseStep("o1", req, CommitResult{});
      auto r = co_await e.rdb->Eval(*redis::LuaScript("billing_release.lua"), step.Keys, step.Args);
      if (!r) co_return Fail(r.error());
      co_return HoldGranted(*r).value_or(D("-1"));
    };
    std::vector<Task<Result<Decimal>>> releases;
    for (int i = 0; i < 4; ++i) {
      releases.push_back(ledger->Release("o1", req));
      releases.push_back(end());
      if (i == 1) releases.push_back(sweep());
    }
    auto released = e.Run(All(std::move(releases)));
    Decimal total;
    for (auto& r : released) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      total = total + *r;
    }
    EXPECT_TRUE(total == D("2") || total == D("0")) << total.String();
    EXPECT_EQ(Held(), "1000000") << "the raced hold left the counter once";
    EXPECT_EQ(Open(req), "");
    EXPECT_EQ(e.Get(Key("hold", req)), "");
    EXPECT_EQ(Members(), std::vector<std::string>{});
    now = start;
  }
}

// A stream's record in a hold of either layout is what the sweeper charges
// once its process has stopped.
TEST_F(SweeperTest, AStreamsRecordIsChargedInEitherLayout) {
  for (const bool earlier : {false, true}) {
    const std::string req = earlier ? "cut-earlier" : "cut";
    SCOPED_TRACE(req);
    const auto start = now;
    ASSERT_TRUE(Hold(req, "5"));
    if (earlier) MoveToEarlierLayout(req);
    CommitInput delivered = Chat(req);
    delivered.Streamed = true;
    delivered.TokensOut = 1000;
    ASSERT_TRUE(e.Run(ledger->RecordDelivered(delivered)).value_or(false));
    now = start + kHoldTTL + 1min;
    EXPECT_EQ(Sweep(), 1);
    // 1000 in and 1000 out at 150/600.
    EXPECT_EQ(Usage(req, "outcome || '/' || commit_trigger || '/' || credits_charged || '/' || tokens_out"),
              "ABORTED/SWEEPER/0.750000/1000");
    EXPECT_EQ(Held(), "0");
    EXPECT_EQ(Open(req), "");
    EXPECT_EQ(e.Get(Key("hold", req)), "");
    EXPECT_EQ(Members(), std::vector<std::string>{});
    EXPECT_FALSE(e.Run(ledger->RecordDelivered(delivered)).value_or(true)) << "the hold has ended";
  }
  EXPECT_EQ(Balance(), "98.500000");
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

// A process killed mid-stream leaves the hold with the stream's last record
// of what it delivered: the sweeper charges that, as ABORTED, once; and
// should the process not have been dead after all, its own later commit
// charges nothing more.
TEST_F(SweeperTest, ACrashCutStreamIsChargedWhatItDeliveredOnce) {
  const auto start = now;
  ASSERT_TRUE(Hold("cut", "5"));
  CommitInput delivered = Chat("cut");
  delivered.Streamed = true;
  delivered.Outcome = sqlcgen::UsageOutcome::ABORTED;
  delivered.CommitTrigger = sqlcgen::CommitTrigger::SWEEPER;
  delivered.UsageSource = sqlcgen::UsageSource::APPROXIMATED;
  delivered.Rates = UpstreamRates(delivered.Rates, "anthropic");
  auto record = [&](std::int64_t out) {
    delivered.TokensOut = out;
    auto r = e.Run(ledger->RecordDelivered(delivered));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(false);
  };
  // The record joins the hold's value, which keeps all it held and its
  // lifetime; a second record replaces the first.
  ASSERT_TRUE(record(400));
  ASSERT_TRUE(record(500));
  auto held = DecodeHoldValue(Open("cut"));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(std::tie(held->Micro, held->Info.Estimate, held->Info.APIKeyID, held->Info.ModelID, held->Info.Streamed),
            std::make_tuple(std::int64_t{5'000'000}, std::string("5"), std::string("k1"), std::string("m1"), true));
  auto recorded = DecodeCommitInput(held->Info.Delivered);
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->TokensOut, 500);
  // Five minutes on the stream still delivers; its record moves the hold's
  // expiry on, so the sweeper leaves a live stream alone past kHoldTTL.
  now = start + 5min;
  delivered.CacheReadTokens = 10000;
  ASSERT_TRUE(record(1000));
  held = DecodeHoldValue(Open("cut"));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->ExpiresAt,
            std::chrono::duration_cast<std::chrono::milliseconds>((now + kHoldTTL).time_since_epoch()).count());
  EXPECT_EQ(held->Micro, 5'000'000);
  now = start + kHoldTTL + 1min;
  EXPECT_EQ(Sweep(), 0);
  EXPECT_EQ(Held(), "5000000");

  // No record for kHoldTTL: the process is gone. 1000 in, 1000 out and
  // 10000 cache reads at 150/600 (reads at 0.1x): 0.15 + 0.6 + 0.15.
  now = start + 5min + kHoldTTL;
  EXPECT_EQ(Sweep(), 1);
  EXPECT_EQ(Usage("cut", "outcome || '/' || usage_source || '/' || commit_trigger || '/' || credits_charged || '/' || "
                         "tokens_in || '/' || tokens_out || '/' || cache_read_tokens || '/' || streamed || '/' || "
                         "ai_account_id"),
            "ABORTED/APPROXIMATED/SWEEPER/0.900000/1000/1000/10000/true/a1");
  EXPECT_EQ(Balance(), "99.100000");
  EXPECT_EQ(Held(), "0");
  EXPECT_EQ(Members(), std::vector<std::string>{});

  EXPECT_EQ(Sweep(), 0);
  CommitInput late = Chat("cut");
  late.TokensOut = 3000;
  EXPECT_FALSE(Commit(late).Committed) << "the sweeper's charge is the call's one charge";
  EXPECT_EQ(Balance(), "99.100000");
  EXPECT_EQ(e.db.Scalar("SELECT count(*) || '/' || min(commit_trigger::text) FROM usage_logs"), "1/SWEEPER");

  // A record that comes after the hold ended brings nothing back.
  EXPECT_EQ(Open("cut"), "");
  EXPECT_FALSE(record(4000));
  EXPECT_EQ(Open("cut"), "");
  EXPECT_EQ(e.Get(Key("hold", "cut")), "");
}

// The call's own commit comes first: the record goes with the hold, and
// the sweeper has nothing left to charge.
TEST_F(SweeperTest, AStreamThatEndsLeavesNoRecordToCharge) {
  const auto start = now;
  ASSERT_TRUE(Hold("ends", "5"));
  CommitInput delivered = Chat("ends");
  delivered.CommitTrigger = sqlcgen::CommitTrigger::SWEEPER;
  ASSERT_TRUE(e.Run(ledger->RecordDelivered(delivered)).value_or(false));
  EXPECT_TRUE(Commit(Chat("ends")).Committed);
  EXPECT_EQ(Open("ends"), "") << "the record went with the hold";
  now = start + 2 * kHoldTTL;
  EXPECT_EQ(Sweep(), 0);
  EXPECT_EQ(Balance(), "99.550000");
  EXPECT_EQ(Usage("ends", "commit_trigger"), "ON_FINISH");
}

// A value an earlier release placed under its own key without an expiry
// gets its life back; one that was lost is written back as "0" (it took
// what the hold was for with it), or, for a bare amount, from the
// information kept beside it. Holds in the hash have no life to repair.
TEST_F(SweeperTest, ReconcileGivesHoldValuesBackTheirLife) {
  const auto start = now;
  for (auto [req, est] : {std::pair{"no-expiry", "2"}, {"gone", "4"}, {"fine", "1"}}) {
    ASSERT_TRUE(Hold(req, est));
    MoveToEarlierLayout(req);
  }
  ASSERT_TRUE(Hold("in-hash", "5"));
  // The earlier release's shape, its value already lost.
  ASSERT_TRUE(e.Run(e.rdb->SetString(Key("holdinfo", "lost"), EarlierHoldInfo("lost", "3"), kHoldKeep)).has_value());
  ASSERT_TRUE(e.Run(e.rdb->SetString(Key("held"), "15000000", Duration{})).has_value());
  AddMember("o1|lost");
  const std::vector<std::string> persist{Key("hold", "no-expiry")};
  ASSERT_TRUE(e.Run(e.rdb->EvalInt("return redis.call('PERSIST', KEYS[1])", persist, {})).has_value());
  const std::vector<std::string> lost{Key("hold", "gone")};
  ASSERT_TRUE(e.Run(e.rdb->Del(lost)).has_value());
  AddMember("nobar");
  AddMember("|x");

  EXPECT_EQ(Reconcile(), 4);
  EXPECT_EQ(e.Get(Key("hold", "no-expiry")), "2000000|s|u1|k1|m1");
  EXPECT_EQ(e.Get(Key("hold", "lost")), "3000000") << "restored from the hold's information";
  EXPECT_EQ(e.Get(Key("hold", "gone")), "0");
  EXPECT_EQ(e.Get(Key("hold", "x")), "0") << "an empty organisation is still repaired";
  for (const char* req : {"no-expiry", "lost", "gone", "x"}) {
    auto ttl = e.Run(e.rdb->PTTL(Key("hold", req)));
    EXPECT_GT(ttl.value(), std::chrono::duration_cast<Duration>(kHoldTTL)) << req;
  }

  // The restored amount leaves the counter when the sweeper comes; only the
  // amount whose every trace was lost stays.
  EXPECT_NE(Open("in-hash"), "");
  now = start + kHoldTTL + 1min;
  EXPECT_EQ(Sweep(), 5);
  EXPECT_EQ(Held(), "4000000");
  EXPECT_EQ(Usage("lost", "outcome || '/' || commit_trigger || '/' || credits_charged"), "ABORTED/SWEEPER/0.000000");
  EXPECT_EQ(e.Get(Key("holdinfo", "lost")), "") << "the information went with the hold";
  EXPECT_EQ(Members(), (std::vector<std::string>{"nobar", "|x"}));
}

// A hold the earlier release placed under the organisation's tag (a bare
// amount, its information as JSON beside it), with its stream's record: the
// sweeper charges what it delivered, once, and releases it.
TEST_F(SweeperTest, AHoldOfTheEarlierShapeIsStillSettled) {
  const auto start = now;
  CommitInput delivered = Chat("old");
  delivered.Streamed = true;
  delivered.Outcome = sqlcgen::UsageOutcome::ABORTED;
  delivered.CommitTrigger = sqlcgen::CommitTrigger::SWEEPER;
  delivered.UsageSource = sqlcgen::UsageSource::APPROXIMATED;
  delivered.TokensOut = 1000;
  ASSERT_TRUE(e.Run(e.rdb->SetString(Key("hold", "old"), "3000000", kHoldKeep)).has_value());
  const std::string info = EarlierHoldInfo("old", "3", EncodeCommitInput(delivered));
  ASSERT_TRUE(e.Run(e.rdb->SetString(Key("holdinfo", "old"), info, kHoldKeep)).has_value());
  ASSERT_TRUE(e.Run(e.rdb->SetString(Key("held"), "3000000", Duration{})).has_value());
  AddMember("o1|old");

  now = start + kHoldTTL + 1min;
  EXPECT_EQ(Sweep(), 1);
  EXPECT_EQ(Usage("old", "outcome || '/' || commit_trigger || '/' || tokens_out || '/' || streamed"),
            "ABORTED/SWEEPER/1000/true");
  EXPECT_NE(Balance(), "100.000000") << "what it delivered is charged";
  const std::string charged = Balance();
  EXPECT_EQ(Held(), "0");
  EXPECT_EQ(e.Get(Key("holdinfo", "old")), "");
  EXPECT_EQ(Members(), std::vector<std::string>{});
  EXPECT_EQ(Sweep(), 0);
  EXPECT_EQ(Balance(), charged);
}

}  // namespace
}  // namespace qv::billing
