// Commits of answered calls that could not be written when their call
// ended, kept in Redis: whoever writes them writes the call's real usage
// and charge, once, and the sweeper never gives such a call away as an
// aborted row at 0.
#include <gtest/gtest.h>

#include "billing/ledger_fixture.hpp"
#include "support/services.hpp"

namespace qv::billing {
namespace {

using namespace std::chrono_literals;

class KeptTest : public LedgerTest {
protected:
  // Usage rows refused as while the database is down or failing over.
  void RefuseUsage() {
    e.db.Exec(R"(
      CREATE FUNCTION refuse_usage() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN RAISE EXCEPTION 'usage rows refused'; END $$;
      CREATE TRIGGER refuse_usage BEFORE INSERT OR UPDATE ON usage_logs FOR EACH ROW EXECUTE FUNCTION refuse_usage();
    )");
  }
  void AcceptUsage() { e.db.Exec("DROP TRIGGER refuse_usage ON usage_logs"); }

  void Keep(const CommitInput& in) {
    auto r = e.Run(ledger->Keep(in));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  int Sweep() {
    auto n = e.Run(ledger->Sweep());
    EXPECT_TRUE(n.has_value()) << n.error().message();
    return n.value_or(-1);
  }
  std::string Row(std::string_view req) {
    return Usage(req, "outcome || '/' || commit_trigger || '/' || credits_charged || '/' || tokens_in || '/' || "
                      "tokens_out");
  }
};

TEST_F(KeptTest, ACommitSurvivesAsJSON) {
  CommitInput whole = Chat("r1");
  whole.Streamed = true;
  whole.Outcome = sqlcgen::UsageOutcome::ERROR;
  whole.CommitTrigger = sqlcgen::CommitTrigger::ON_ERROR;
  whole.BillingMode = sqlcgen::BillingMode::CREDIT_ONLY;
  whole.CacheReadTokens = 7;
  whole.CacheWriteTokens = 900;
  whole.CacheWriteHourTokens = 300;
  whole.Images = 2;
  whole.Rates.PerImage = D("0.000001");
  whole.Rates = UpstreamRates(whole.Rates, "anthropic");
  whole.ErrorMessage = "upstream \"cut\"";
  whole.NoCharge = true;
  CommitInput own = Chat("r2");
  own.AiAccountID.reset();
  own.TtfbMs.reset();
  own.ProviderKeyID = "pk1";
  own.BYOK = BYOK{.ProviderKeyID = "pk1", .PeriodMonth = "2026-12", .QuotaLimit = 3, .FeePercent = D("12.5")};
  for (const CommitInput& in : {whole, own}) {
    auto back = DecodeCommitInput(EncodeCommitInput(in));
    ASSERT_TRUE(back.has_value()) << in.RequestID;
    EXPECT_EQ(EncodeCommitInput(*back), EncodeCommitInput(in)) << in.RequestID;
    EXPECT_EQ(back->Rates.Cost(1000, 500, 2), in.Rates.Cost(1000, 500, 2)) << in.RequestID;
    EXPECT_EQ(back->UsageCost(), in.UsageCost()) << in.RequestID;
  }
  // An error text with a byte that is not UTF-8 (an upstream's answer, say)
  // is kept readable, the byte as U+FFFD.
  CommitInput broken = Chat("r3");
  broken.ErrorMessage = "upstream \xFF cut";
  auto read = DecodeCommitInput(EncodeCommitInput(broken));
  ASSERT_TRUE(read.has_value()) << EncodeCommitInput(broken);
  EXPECT_EQ(read->ErrorMessage, "upstream \xEF\xBF\xBD cut");
  // A commit kept by a build that priced no cache tokens is charged as that
  // build would have charged it.
  auto older = DecodeCommitInput(R"({"request_id":"r","tokens_in":10,"cache_read_tokens":40000,"rate_in":"3000"})");
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(older->UsageCost(), D("0.03"));
  for (const char* bad : {"", "[]", R"({"request_id":""})", R"({"request_id":"r","tokens_in":"1"})",
                          R"({"request_id":"r","outcome":"NOPE"})", R"({"request_id":"r","byok":1})"}) {
    EXPECT_FALSE(DecodeCommitInput(bad).has_value()) << bad;
  }
}

// Every column of the usage row travels in the kept copy under its own
// name, counts whole; a copy kept by the earlier build, which named two
// columns after the commit's fields, still reads.
TEST_F(KeptTest, TheKeptCopyCarriesEveryUsageColumn) {
  const sqlcgen::UsageLog row = EveryColumn("r1");
  CommitInput in;
  TakeUsageRow(sqlcgen::UsageLog(row), in);
  in.Rates = Rates{.In = D("150"), .Out = D("600"), .PerImage = D("0")};
  in.TokensIn = 5'000'000'000;  // stored saturated, charged whole
  const std::string text = EncodeCommitInput(in);
  const auto kept = boost::json::parse(text).as_object();
  auto back = DecodeCommitInput(text);
  ASSERT_TRUE(back.has_value()) << text;
  auto want = Columns(row);
  want["tokens_in"] = 2147483647;
  EXPECT_EQ(Differences(want, Columns(UsageRowOf(*back))), "") << text;
  want.erase("tokens_in");
  EXPECT_EQ(Differences(want, kept), "") << text;
  EXPECT_EQ(back->TokensIn, 5'000'000'000);
  EXPECT_EQ(back->UsageCost(), in.UsageCost());

  auto older = DecodeCommitInput(
      R"({"request_id":"r2","user_id":"u1","org_id":"o1","api_key_id":"k1","model_id":"m1","ai_account_id":"a1",)"
      R"("provider_key_id":"pk1","streamed":true,"outcome":"ERROR","usage_source":"PROVIDER",)"
      R"("commit_trigger":"ON_ERROR","billing_mode":"AUTO","tokens_in":5000000000,"tokens_out":500,)"
      R"("cache_read_tokens":0,"cache_write_tokens":0,"cache_write_hour_tokens":0,"images":0,"rate_in":"150",)"
      R"("rate_out":"600","rate_per_image":"0","failover_attempts":1,"ttfb_ms":120,"duration_ms":null,)"
      R"("error_message":"cut","no_charge":false})");
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(older->OrgID, std::optional<std::string>("o1"));
  EXPECT_EQ(older->ProviderKeyID, std::optional<std::string>("pk1"));
  EXPECT_EQ(older->TokensIn, 5'000'000'000);
  EXPECT_EQ(older->Outcome, sqlcgen::UsageOutcome::ERROR);
  EXPECT_EQ(older->DurationMs, std::nullopt);
  EXPECT_EQ(older->ErrorMessage, std::optional<std::string>("cut"));
  EXPECT_EQ(older->UsageCost(), D("750000.3"));
}

// The process that answered stopped before the database came back: the
// sweeper leaves the call's hold while the database still refuses, then
// writes the real usage with its charge, once.
TEST_F(KeptTest, TheSweeperWritesAKeptCommitInsteadOfAnAbortedRow) {
  const auto start = now;
  ASSERT_TRUE(Hold("answered", "1"));
  ASSERT_TRUE(Hold("lost", "2"));  // a call whose process died mid-call
  RefuseUsage();
  ASSERT_FALSE(e.Run(ledger->Commit(Chat("answered"))).has_value());
  Keep(Chat("answered"));

  now = start + kHoldTTL + 1min;
  EXPECT_EQ(Sweep(), 0) << "the database still refuses every row";
  EXPECT_EQ(Held(), "3000000");
  EXPECT_EQ(e.db.Scalar("SELECT count(*) FROM usage_logs"), "0");

  AcceptUsage();
  EXPECT_EQ(Sweep(), 1) << "the lost call's hold; the kept commit released its own";
  EXPECT_EQ(Row("answered"), "SUCCESS/ON_FINISH/0.450000/1000/500");
  EXPECT_EQ(Row("lost"), "ABORTED/SWEEPER/0.000000/0/0");
  EXPECT_EQ(Balance(), "99.550000");
  EXPECT_EQ(Held(), "0");

  // Kept again by a process that did not see it written: written once.
  Keep(Chat("answered"));
  EXPECT_EQ(e.Run(ledger->WriteKept()).value_or(-1), 1);
  EXPECT_EQ(Balance(), "99.550000");
  EXPECT_EQ(e.db.Scalar("SELECT count(*) FROM usage_logs"), "2");
  EXPECT_EQ(e.Run(ledger->WriteKept()).value_or(-1), 0);
}

// Holds and kept commits an earlier release wrote under its untagged keys
// (one set of holds and one of kept commits for every organisation) are
// still settled after an upgrade: the kept commit written with its real
// usage, the lost call given its aborted row, and both amounts taken off
// the old held counter, once.
TEST_F(KeptTest, WhatAnEarlierReleaseLeftIsStillSettled) {
  const auto start = now;
  const auto old = [&](auto... parts) { return e.rdb->Key("billing", parts...); };
  const std::string expiry = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>((start + 1min).time_since_epoch()).count());
  ASSERT_TRUE(e.Run(e.rdb->SetString(old("held", "o1"), "3000000", 0s)).has_value());
  for (auto [req, micro] : {std::pair{"answered", "1000000"}, std::pair{"lost", "2000000"}}) {
    ASSERT_TRUE(e.Run(e.rdb->SetString(old("hold", req), micro, kHoldKeep)).has_value());
    ASSERT_TRUE(
        e.Run(e.rdb->SetString(old("holdinfo", req), EarlierHoldInfo(req, micro[0] == '1' ? "1" : "2"), kHoldKeep))
            .has_value());
    const std::vector<std::string> set{old("holds")};
    const std::vector<std::string> member{expiry, std::string("o1|") + req};
    ASSERT_TRUE(e.Run(e.rdb->EvalInt("return redis.call('ZADD', KEYS[1], ARGV[1], ARGV[2])", set, member)).has_value());
  }
  ASSERT_TRUE(e.Run(e.rdb->SetString(old("kept", "answered"), EncodeCommitInput(Chat("answered")), kHoldKeep)).has_value());
  const std::vector<std::string> kept_set{old("kept")};
  ASSERT_TRUE(e.Run(e.rdb->EvalInt("return redis.call('ZADD', KEYS[1], 1, 'answered')", kept_set, {})).has_value());
  ASSERT_TRUE(e.Run(ledger->CountKept()).value().Kept == 1);

  now = start + kHoldTTL + 1min;
  EXPECT_EQ(Sweep(), 1) << "the lost call's hold; the kept commit released its own";
  EXPECT_EQ(Row("answered"), "SUCCESS/ON_FINISH/0.450000/1000/500");
  EXPECT_EQ(Row("lost"), "ABORTED/SWEEPER/0.000000/0/0");
  EXPECT_EQ(Balance(), "99.550000");
  EXPECT_EQ(e.Get(old("held", "o1")), "0");
  EXPECT_EQ(Held(), "") << "the new counter never held them";
  for (const auto& gone : {old("holds"), old("kept"), old("hold", "lost"), old("holdinfo", "answered"),
                           old("kept", "answered")}) {
    EXPECT_EQ(e.Get(gone), "") << gone;
  }
  EXPECT_EQ(Sweep(), 0);
  EXPECT_EQ(Balance(), "99.550000");
}

// A kept commit whose hold is in either layout ends it once written, by
// the next process to start.
TEST_F(KeptTest, AKeptCommitEndsItsHoldInEitherLayout) {
  for (const bool earlier : {false, true}) {
    const std::string req = earlier ? "kept-earlier" : "kept";
    SCOPED_TRACE(req);
    ASSERT_TRUE(Hold(req, "1"));
    ASSERT_TRUE(Hold(req + "-other", "2"));
    if (earlier) MoveToEarlierLayout(req);
    Keep(Chat(req));
    EXPECT_EQ(e.Run(ledger->WriteKept()).value_or(-1), 1);
    EXPECT_EQ(Row(req), "SUCCESS/ON_FINISH/0.450000/1000/500");
    EXPECT_EQ(Held(), "2000000");
    EXPECT_EQ(Open(req), "");
    EXPECT_EQ(e.Get(Key("hold", req)), "");
    EXPECT_EQ(e.Run(e.rdb->ZCard(Key("holds"))).value(), 0);
    EXPECT_EQ(e.Run(ledger->Release("o1", req + "-other")).value_or(D("-1")), D("2"));
  }
  EXPECT_EQ(Balance(), "99.100000");
}

// The sweeper came first and wrote its placeholder; the kept commit of the
// answered call replaces it with the real usage and charges it.
TEST_F(KeptTest, AKeptCommitReplacesTheSweepersPlaceholder) {
  const auto start = now;
  ASSERT_TRUE(Hold("late", "1"));
  now = start + kHoldTTL + 1min;
  EXPECT_EQ(Sweep(), 1);
  EXPECT_EQ(Row("late"), "ABORTED/SWEEPER/0.000000/0/0");
  Keep(Chat("late"));
  EXPECT_EQ(e.Run(ledger->WriteKept()).value_or(-1), 1);
  EXPECT_EQ(Row("late"), "SUCCESS/ON_FINISH/0.450000/1000/500");
  EXPECT_EQ(Balance(), "99.550000");
}

// An answered call's first commit that hangs (a stalled database may not
// even answer its cancellation) has its copy kept within a second, or at
// once when the process stops, without waiting for the commit; a commit
// that returns in time never touches the copy, and one past its limit is
// stopped and answers the deadline with its copy still kept.
TEST_F(KeptTest, AHangingFirstCommitHasItsCopyKeptMeanwhile) {
  struct Case {
    const char* name;
    const char* usage;  // what the database does with the usage row
    bool draining;
    std::chrono::milliseconds probe;
    bool keptAtProbe;
    bool written;
    bool keptAfter;
    std::chrono::milliseconds limit = 10s;
  };
  const Case cases[] = {
      {"in time", "", false, 1300ms, false, true, false},
      {"hangs, then written", "PERFORM pg_sleep(2.5);", false, 1300ms, true, true, false},
      {"hangs, then refused", "PERFORM pg_sleep(2.5); RAISE EXCEPTION 'usage rows refused';", false, 1300ms, true,
       false, true},
      {"hangs while the process stops", "PERFORM pg_sleep(2.5);", true, 600ms, true, true, false},
      {"hangs past its limit", "PERFORM pg_sleep(4);", false, 1300ms, true, false, true, 2s},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string req = "first" + std::to_string(n++);
    if (*c.usage != '\0') {
      e.db.Exec(std::string("CREATE OR REPLACE FUNCTION slow_usage() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN ") +
                c.usage + " RETURN NEW; END $$; CREATE TRIGGER slow_usage BEFORE INSERT ON usage_logs FOR EACH ROW "
                          "EXECUTE FUNCTION slow_usage();");
    }
    auto queue = NewChargeQueue();
    auto l = Ledger::New(e.store, e.rdb, nullptr, queue).value();
    if (c.draining) BeginDrain(*queue);
    const std::string key = Key("kept", req);
    auto probe = [&](std::chrono::milliseconds after) -> Task<bool> {
      co_await Sleep(after);
      auto v = co_await e.rdb->GetString(key);
      co_return v && *v;
    };
    auto [r, kept_at_probe] =
        e.Run(BothOf(Ledger::CommitKeeping(l, std::make_shared<const CommitInput>(Chat(req)), HoldRelease::Now, c.limit), probe(c.probe)));
    // The copy's own task may still be on its way: let it land.
    e.Run(Sleep(200ms));
    EXPECT_EQ(kept_at_probe, c.keptAtProbe);
    EXPECT_EQ(r.has_value(), c.written);
    if (c.limit < 10s) {
      EXPECT_TRUE(!r && r.error().Is(ErrDeadlineExceeded)) << (r ? "written" : r.error().message());
    }
    EXPECT_EQ(!e.Get(key).empty(), c.keptAfter);
    EXPECT_EQ(Unsettled(*queue), 0u) << "the copy's task counts as settling until it ends";
    if (*c.usage != '\0') e.db.Exec("DROP TRIGGER slow_usage ON usage_logs");
    if (c.keptAfter) {
      EXPECT_EQ(e.Run(ledger->WriteKept()).value_or(-1), 1);
      EXPECT_EQ(Row(req), "SUCCESS/ON_FINISH/0.450000/1000/500");
    }
  }
}

// A caller whose task is cancelled while its commit runs (the client left,
// the handler is torn down), or one cancelled before that settles with
// Asio's throw on awaiting held off, still gets the commit's answer, so
// that it can end the call's hold; the throw is the caller's own again
// after.
TEST_F(KeptTest, ACancelledCallerStillHasItsCommitsAnswer) {
  e.db.Exec("CREATE OR REPLACE FUNCTION slow_usage() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "PERFORM pg_sleep(0.4); RETURN NEW; END $$; CREATE TRIGGER slow_usage BEFORE INSERT ON usage_logs "
            "FOR EACH ROW EXECUTE FUNCTION slow_usage();");
  struct Case {
    const char* name;
    std::chrono::milliseconds before;  // the caller's wait before it commits
  };
  const Case cases[] = {{"while it runs", 0ms}, {"before it starts", 300ms}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string req = "cancelled" + std::to_string(n++);
    boost::asio::cancellation_signal cancel;
    auto caller = [&]() -> Task<std::pair<bool, bool>> {
      if (c.before > 0ms) {
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        co_await Sleep(c.before);
      }
      auto in = std::make_shared<const CommitInput>(Chat(req));
      auto r = co_await Ledger::CommitKeeping(ledger, in, HoldRelease::Now, 10s);
      const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
      co_return std::pair{r.has_value(), throws};
    };
    auto run = [&]() -> Task<std::pair<bool, bool>> {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(
          ex,
          [&]() -> Task<void> {
            co_await Sleep(100ms);
            cancel.emit(boost::asio::cancellation_type::terminal);
          },
          boost::asio::detached);
      co_return co_await boost::asio::co_spawn(
          ex, caller(), boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_awaitable));
    };
    const auto [written, throws] = e.Run(run());
    EXPECT_TRUE(written);
    EXPECT_EQ(throws, c.before == 0ms) << "the caller's own setting is back";
    EXPECT_EQ(Row(req), "SUCCESS/ON_FINISH/0.450000/1000/500");
  }
  e.db.Exec("DROP TRIGGER slow_usage ON usage_logs");
  EXPECT_EQ(Balance(), "99.100000") << "each charged once";
}

// A copy this build cannot read (a newer build's, during a deploy) is
// neither dropped nor traded for an aborted row: it stays with its hold for
// a process that can read it, and the copies after it are still written.
TEST_F(KeptTest, AnUnreadableCopyStaysWithItsHold) {
  const auto start = now;
  ASSERT_TRUE(Hold("newer", "1"));
  RefuseUsage();
  Keep(Chat("newer"));
  Keep(Chat("plain"));
  AcceptUsage();
  std::string newer = EncodeCommitInput(Chat("newer"));
  const std::string from = "\"outcome\":\"SUCCESS\"";
  ASSERT_NE(newer.find(from), std::string::npos);
  newer.replace(newer.find(from), from.size(), "\"outcome\":\"SOMETHING_NEWER\"");
  ASSERT_TRUE(e.Run(e.rdb->SetString(Key("kept", "newer"), newer, kHoldKeep)).has_value());

  EXPECT_EQ(e.Run(ledger->WriteKept()).value_or(-1), 1) << "the readable copy after it";
  EXPECT_EQ(Row("plain"), "SUCCESS/ON_FINISH/0.450000/1000/500");
  now = start + kHoldTTL + 1min;
  EXPECT_EQ(Sweep(), 0);
  EXPECT_EQ(Held(), "1000000") << "the hold stays";
  EXPECT_EQ(e.Get(Key("kept", "newer")), newer);
  EXPECT_EQ(e.db.Scalar("SELECT count(*) FROM usage_logs WHERE request_id = 'newer'"), "0");
  EXPECT_NE(logged.find("tidak dapat dibaca"), std::string::npos);
}

// A kept commit the database refuses for good (its model is not there)
// keeps its hold alive from run to run, holds back none of the others, and
// after a few runs moves aside with its hold ended, instead of leaving its
// amount in the held counter for good.
TEST_F(KeptTest, ACommitRefusedForGoodMovesAsideAndEndsItsHold) {
  const auto start = now;
  ASSERT_TRUE(Hold("broken", "1"));
  ASSERT_TRUE(Hold("fine", "2"));
  RefuseUsage();
  CommitInput broken = Chat("broken");
  broken.ModelID = "gone";
  Keep(broken);
  Keep(Chat("fine"));
  AcceptUsage();
  // Placed by an earlier release, its value about to expire, as a day
  // after it was placed.
  MoveToEarlierLayout("broken", 1min);

  now = start + kHoldTTL + 1min;
  EXPECT_EQ(Sweep(), 0) << "the fine one releases its own hold";
  EXPECT_EQ(Row("fine"), "SUCCESS/ON_FINISH/0.450000/1000/500");
  EXPECT_EQ(Held(), "1000000");
  EXPECT_GT(e.Run(e.rdb->PTTL(Key("hold", "broken"))).value(), 1h) << "the hold that stays lives on";
  EXPECT_EQ(logged.find("dipindahkan"), std::string::npos);
  int runs = 1;
  for (; runs <= kKeptRefusalsToMove && Held() != "0"; ++runs) Sweep();
  EXPECT_GT(runs, 2) << "a few refusals first";
  EXPECT_EQ(Held(), "0");
  EXPECT_EQ(e.Get(Key("kept", "broken")), "");
  EXPECT_EQ(e.Get(Key("dead", "broken")), EncodeCommitInput(broken));
  EXPECT_EQ(e.Get(Key("hold", "broken")), "");
  EXPECT_EQ(e.Run(e.rdb->ZCard(Key("holds"))).value(), 0);
  EXPECT_EQ(e.Run(e.rdb->ZRangeByScore(Key("dead"), "-inf", "+inf")).value(), std::vector<std::string>{"broken"});
  EXPECT_NE(logged.find("dipindahkan"), std::string::npos);
  EXPECT_EQ(e.db.Scalar("SELECT count(*) FROM usage_logs WHERE request_id = 'broken'"), "0");
}

// A commit that Redis would not keep either lives only in the process: it
// is listed for the log a stopping process leaves, until it is kept or
// written after all.
TEST_F(KeptTest, ACommitNeitherWrittenNorKeptIsListedForTheLog) {
  qv::testing::ScriptlessRedisUser user;
  auto rdb = e.Run(redis::Client::New(user.url(), e.rdb->Namespace()));
  ASSERT_TRUE(rdb.has_value()) << rdb.error().message();
  auto queue = NewChargeQueue();
  auto l = Ledger::New(e.store, *rdb, nullptr, queue).value();
  EXPECT_FALSE(e.Run(l->Keep(Chat("a"))).has_value());
  EXPECT_FALSE(e.Run(l->Keep(Chat("b"))).has_value());
  EXPECT_EQ(Unkept(*queue), (std::vector<std::string>{EncodeCommitInput(Chat("a")), EncodeCommitInput(Chat("b"))}));
  l->Written("a");
  user.AllowScripts();
  EXPECT_TRUE(e.Run(l->Keep(Chat("b"))).has_value());
  EXPECT_TRUE(Unkept(*queue).empty());
  (*rdb)->Close();
}

// What a stopping process names as handed on, and what the health view
// counts: the commits kept and not written since, and the dead letters.
TEST_F(KeptTest, KeptCommitsAreNamedUntilWrittenAndCountedWithTheDead) {
  auto queue = NewChargeQueue();
  auto l = Ledger::New(e.store, e.rdb, nullptr, queue).value();
  ASSERT_TRUE(Hold("gone", "1"));
  RefuseUsage();
  Keep(Chat("a"));  // by the fixture's own ledger: not this process's
  EXPECT_TRUE(e.Run(l->Keep(Chat("c"))).has_value());
  CommitInput broken = Chat("gone");
  broken.ModelID = "gone";
  EXPECT_TRUE(e.Run(l->Keep(broken)).has_value());
  EXPECT_EQ(KeptHere(*queue), (std::vector<std::string>{"c", "gone"}));
  auto counts = e.Run(l->CountKept());
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  EXPECT_EQ(counts->Kept, 3);
  EXPECT_EQ(counts->Dead, 0);

  AcceptUsage();
  for (int run = 0; run <= kKeptRefusalsToMove; ++run) e.Run(l->WriteKept());
  EXPECT_TRUE(KeptHere(*queue).empty());
  counts = e.Run(l->CountKept());
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->Kept, 0);
  EXPECT_EQ(counts->Dead, 1);
}

// The settlements under way, which a stopping process waits for.
TEST_F(KeptTest, SettlementsAreCountedUntilTheirTokensGo) {
  auto queue = NewChargeQueue();
  auto l = Ledger::New(e.store, e.rdb, nullptr, queue).value();
  EXPECT_EQ(Unsettled(*queue), 0u);
  auto a = l->Settling();
  {
    auto b = l->Settling();
    EXPECT_EQ(Unsettled(*queue), 2u);
  }
  EXPECT_EQ(Unsettled(*queue), 1u);
  EXPECT_FALSE(l->Draining());
  BeginDrain(*queue);
  EXPECT_TRUE(l->Draining());
  a.reset();
  EXPECT_EQ(Unsettled(*queue), 0u);
}

}  // namespace
}  // namespace qv::billing
