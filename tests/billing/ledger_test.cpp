#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "billing/ledger_fixture.hpp"

namespace qv::billing {
namespace {

using namespace std::chrono_literals;

TEST_F(LedgerTest, ConcurrentHoldsNeverExceedTheBalance) {
  constexpr int kCalls = 200;
  std::vector<Task<Result<bool>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    // 200 calls of 0.7 credits against 100: exactly 142 fit.
    calls.push_back(ledger->Reserve(D("100"), D("0.7"), Info("r" + std::to_string(i), "0.7")));
  }
  auto results = e.Run(All(std::move(calls)));
  int granted = 0;
  std::int64_t open = 0;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().message();
    if (*results[i]) ++granted;
    const std::string v = Open("r" + std::to_string(i)).substr(0, Open("r" + std::to_string(i)).find('|'));
    if (!v.empty()) open += std::stoll(v);
  }
  EXPECT_EQ(granted, 142);
  EXPECT_EQ(open, 142 * 700000);
  EXPECT_EQ(Held(), std::to_string(open));

  // Every way a hold ends takes it off the counter.
  std::vector<Task<Result<Decimal>>> releases;
  for (int i = 0; i < kCalls; ++i) releases.push_back(ledger->Release("o1", "r" + std::to_string(i)));
  auto released = e.Run(All(std::move(releases)));
  Decimal total;
  for (auto& r : released) total = total + r.value();
  EXPECT_EQ(total, D("99.4"));
  EXPECT_EQ(Held(), "0");
}

TEST_F(LedgerTest, HoldsAreGrantedOnlyWithinTheBalanceLeft) {
  EXPECT_TRUE(Hold("a", "10", "10"));
  EXPECT_FALSE(Hold("b", "0.000001", "10"));
  EXPECT_EQ(Open("b"), "") << "a refused hold leaves nothing behind";
  EXPECT_EQ(e.Run(ledger->Release("o1", "a")).value(), D("10"));
  EXPECT_TRUE(Hold("b", "0.000001", "10"));
  EXPECT_EQ(e.Run(ledger->Release("o1", "b")).value(), D("0.000001"));

  // Another organisation's holds do not count.
  EXPECT_TRUE(Hold("c", "10", "10"));
  auto other = e.Run(ledger->Reserve(D("10"), D("10"), Info("d", "10", "o2")));
  EXPECT_TRUE(other.value());

  // Nothing to hold: granted without a key written.
  EXPECT_TRUE(Hold("zero", "0", "0"));
  EXPECT_EQ(Open("zero"), "");

  // What the sweeper needs is in the hold's value while the hold is open,
  // its expiry with it; the hash of open holds lives while it lists one.
  auto held = DecodeHoldValue(Open("c"));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->Micro, 10'000'000);
  EXPECT_EQ(held->ExpiresAt, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 (now + kHoldTTL).time_since_epoch()).count());
  EXPECT_EQ(std::tuple(held->Info.UserID, held->Info.APIKeyID, held->Info.ModelID, held->Info.Streamed),
            std::tuple(std::string("u1"), std::string("k1"), std::string("m1"), true));
  EXPECT_EQ(e.Run(e.rdb->PTTL(Key("open"))).value(), -1ms);
  EXPECT_EQ(e.Get(Key("hold", "c")), "") << "nothing in the place of an earlier release's hold";
  EXPECT_EQ(e.Run(e.rdb->ZCard(Key("holds"))).value(), 0);
}

TEST_F(LedgerTest, AmountsUpToTwoToTheFiftyThirdStayExact) {
  // 2^53 + 1 micro-credits: a double cannot hold it, so it is refused
  // rather than held as 2^53.
  const std::string big = "9007199254.740993";
  EXPECT_FALSE(Hold("big", big, big));
  EXPECT_EQ(Held(), "");
  // 2^53 - 1 is the largest amount held; one micro-credit more is refused.
  const std::string most = "9007199254.740991";
  EXPECT_TRUE(Hold("most", most, big));
  EXPECT_EQ(Held(), "9007199254740991");
  EXPECT_FALSE(Hold("one-more", "0.000001", big));
  EXPECT_EQ(e.Run(ledger->Release("o1", "most")).value(), D(most));
  EXPECT_EQ(Held(), "0");
}

TEST_F(LedgerTest, ASecondReleaseReleasesNothing) {
  ASSERT_TRUE(Hold("r", "2.5"));
  ASSERT_TRUE(Hold("other", "1"));
  EXPECT_EQ(e.Run(ledger->Release("o1", "r")).value(), D("2.5"));
  EXPECT_EQ(e.Run(ledger->Release("o1", "r")).value(), D("0"));
  EXPECT_EQ(Held(), "1000000");
  EXPECT_EQ(Open("r"), "");
  EXPECT_EQ(e.Run(ledger->Release("", "other")).value(), D("0")) << "no organisation, nothing released";

  // A counter that lost track never goes below 0.
  ASSERT_TRUE(e.Run(e.rdb->SetString(Key("held", "o1"), "3", 0s)).has_value());
  EXPECT_EQ(e.Run(ledger->Release("o1", "other")).value(), D("1"));
  EXPECT_EQ(Held(), "0");
}

TEST_F(LedgerTest, BalanceCreatesTheRowOnFirstUse) {
  auto none = e.Run(ledger->Balance("u1", std::nullopt));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Balance, D("0"));
  EXPECT_TRUE(none->Row.ID.empty());

  auto existing = e.Run(ledger->Balance("u1", "o1"));
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(existing->Balance, D("100"));
  EXPECT_EQ(existing->Row.ID, "b1");

  auto made = e.Run(ledger->Balance("u2", "o2"));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->Balance, D("0"));
  EXPECT_EQ(made->Row.UserID, "u2");
  EXPECT_EQ(e.db.Scalar("SELECT count(*) FROM user_credit_balances WHERE organization_id = 'o2'"), "1");
}

TEST_F(LedgerTest, ReadBalanceOnlyReads) {
  auto existing = e.Run(ledger->ReadBalance("o1"));
  ASSERT_TRUE(existing.has_value()) << existing.error().message();
  ASSERT_TRUE(existing->has_value());
  EXPECT_EQ((*existing)->Balance, D("100"));
  EXPECT_EQ((*existing)->Row.ID, "b1");

  for (const std::optional<std::string>& org : {std::optional<std::string>("o2"), std::optional<std::string>()}) {
    auto missing = e.Run(ledger->ReadBalance(org));
    ASSERT_TRUE(missing.has_value()) << missing.error().message();
    EXPECT_FALSE(missing->has_value()) << org.value_or("(none)");
  }
  EXPECT_EQ(e.db.Scalar("SELECT count(*) FROM user_credit_balances WHERE organization_id = 'o2'"), "0");
}

TEST_F(LedgerTest, CommitChargesOnceAndReleasesTheHold) {
  ASSERT_TRUE(Hold("r1", "1"));
  auto first = Commit(Chat("r1"));
  EXPECT_TRUE(first.Committed);
  EXPECT_EQ(first.Row.CreditsCharged, D("0.45"));
  EXPECT_EQ(Balance(), "99.550000");
  EXPECT_EQ(e.db.Scalar("SELECT total_consumed FROM user_credit_balances WHERE id = 'b1'"), "0.450000");
  EXPECT_EQ(Held(), "0");
  // The hold goes with its release, leaving nothing in its place.
  EXPECT_EQ(Open("r1"), "");
  EXPECT_EQ(e.Get(Key("hold", "r1")), "");
  EXPECT_EQ(Usage("r1", "ttfb_ms || '/' || duration_ms || '/' || ai_account_id"), "120/900/a1");

  // The same request again (a retry of a commit whose answer was lost, its
  // hold still open): the stored row comes back, nothing is charged, and
  // the hold ends, as the request has its row and the hold nothing left to
  // guard.
  ASSERT_TRUE(Hold("r1", "1"));
  auto again = Commit(Chat("r1"));
  EXPECT_FALSE(again.Committed);
  EXPECT_EQ(again.Row.ID, first.Row.ID);
  EXPECT_EQ(Balance(), "99.550000");
  EXPECT_EQ(Held(), "0");
  EXPECT_EQ(e.db.Scalar("SELECT count(*) FROM usage_logs"), "1");
}

// A balance read, then another call of the organisation charged and its
// hold released, then the hold asked on that read: the read did not see
// the charge, and the hold must not count on the credit it took.
TEST_F(LedgerTest, AHoldCountsChargesItsBalanceReadDidNotSee) {
  auto read = e.Run(ledger->ReadBalance(std::string("o1")));
  ASSERT_TRUE(read.has_value() && read->has_value());
  const BalanceResult seen = **read;  // 100 credits, nothing consumed yet

  ASSERT_TRUE(Hold("r1", "1"));
  CommitInput big = Chat("r1");
  big.TokensIn = 600'000;  // 90 credits at 150 per million
  big.TokensOut = 0;
  auto charged = Commit(big);
  ASSERT_TRUE(charged.Committed);
  EXPECT_EQ(charged.Consumed, D("90"));
  EXPECT_EQ(Held(), "0");

  const auto hold = [&](std::string req, std::string_view estimate, std::optional<Decimal> consumed) {
    auto r = e.Run(ledger->Reserve(seen.Balance, D(estimate), Info(std::move(req), std::string(estimate)), consumed));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(true);
  };
  EXPECT_FALSE(hold("r2", "11", seen.Row.TotalConsumed)) << "10 credits are left, not 100";
  EXPECT_TRUE(hold("r3", "10", seen.Row.TotalConsumed));
  // A read made after the charge counts it once, not twice.
  auto fresh = e.Run(ledger->ReadBalance(std::string("o1")));
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  ASSERT_TRUE(e.Run(ledger->Release("o1", "r3")).has_value());
  EXPECT_TRUE(hold("r4", "10", (*fresh)->Row.TotalConsumed));
}

// The database restored from a backup: the balance row's total consumed
// is below the consumed mark the last charges left. Calls read after the
// mark was set are held against the balance as read, not refused.
TEST_F(LedgerTest, AHoldAfterTheTotalConsumedFellIsNotRefused) {
  ASSERT_TRUE(Hold("r1", "1"));
  CommitInput big = Chat("r1");
  big.TokensIn = 600'000;  // 90 credits
  big.TokensOut = 0;
  ASSERT_TRUE(Commit(big).Committed);
  // The mark carries the time it was set, taken once the commit was written.
  const auto set_at = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  EXPECT_EQ(e.Get(Key("consumed", "o1")), "90000000@" + std::to_string(set_at));
  e.db.Exec("UPDATE user_credit_balances SET balance = 100, total_consumed = 0");

  auto read = e.Run(ledger->ReadBalance(std::string("o1")));
  ASSERT_TRUE(read.has_value() && read->has_value());
  const BalanceResult& restored = **read;
  // Read well after the mark: 100 credits to hold against.
  const auto later = std::chrono::system_clock::now() + 2 * kConsumedMarkClockMargin;
  auto r = e.Run(ledger->Reserve(restored.Balance, D("50"), Info("r2", "50"), restored.Row.TotalConsumed, later));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(*r);
  // A read that began before the mark was set still counts the charge.
  const auto earlier = std::chrono::system_clock::now() - std::chrono::seconds(5);
  r = e.Run(ledger->Reserve(restored.Balance, D("11"), Info("r3", "11"), restored.Row.TotalConsumed, earlier));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(*r);
}

TEST_F(LedgerTest, ConcurrentCommitsOfOneOrganisationAreEachChargedOnce) {
  // 60 calls settled at once, 20 of them committed twice more at the same
  // moment (a retry racing the first settlement), and 5 calls of an
  // organisation without a balance row mixed in.
  constexpr int kCalls = 60;
  std::vector<std::string> reqs;
  for (int i = 0; i < kCalls; ++i) reqs.push_back("c" + std::to_string(i));
  for (const auto& r : reqs) ASSERT_TRUE(Hold(r, "1"));
  std::vector<Task<Result<CommitResult>>> commits;
  for (int i = 0; i < kCalls; ++i) {
    commits.push_back(ledger->Commit(Chat(reqs[i])));
    if (i % 3 == 0) commits.push_back(ledger->Commit(Chat(reqs[i])));
    if (i % 12 == 0) {
      CommitInput other = Chat("x" + std::to_string(i));
      other.UserID = "u2";
      other.OrgID = "o2";
      other.APIKeyID.reset();
      commits.push_back(ledger->Commit(std::move(other)));
    }
  }
  auto results = e.Run(All(std::move(commits)));
  std::map<std::string, std::vector<const CommitResult*>> by_request;
  int failed = 0;
  for (const auto& r : results) {
    if (!r) {
      ++failed;
      continue;
    }
    by_request[r->Row.RequestID].push_back(&*r);
  }
  EXPECT_EQ(failed, 5);  // no balance row to charge: nothing written
  EXPECT_EQ(e.db.Scalar("SELECT count(*) FROM usage_logs WHERE organization_id = 'o2'"), "0");
  ASSERT_EQ(by_request.size(), static_cast<std::size_t>(kCalls));
  for (const auto& [req, rs] : by_request) {
    SCOPED_TRACE(req);
    EXPECT_EQ(std::count_if(rs.begin(), rs.end(), [](const CommitResult* r) { return r->Committed; }), 1);
    for (const CommitResult* r : rs) {
      EXPECT_EQ(r->Row.ID, rs.front()->Row.ID);
      EXPECT_EQ(r->Row.CreditsCharged, D("0.45"));
    }
  }
  EXPECT_EQ(e.db.Scalar("SELECT count(*) || '/' || sum(credits_charged) FROM usage_logs"), "60/27.000000");
  EXPECT_EQ(Balance(), "73.000000");
  EXPECT_EQ(e.db.Scalar("SELECT total_consumed FROM user_credit_balances WHERE id = 'b1'"), "27.000000");
  EXPECT_EQ(Held(), "0");
}

TEST_F(LedgerTest, CommitWritesWhatItIsGiven) {
  struct Case {
    const char* name;
    std::function<void(CommitInput&)> edit;
    const char* charged;
    const char* balance;
    const char* consumed;
    const char* tokens_in = "1000";
  } cases[] = {
      {"a cost above the balance is charged in full, below zero",
       [](CommitInput& in) { in.TokensOut = 200'000'000; }, "120000.150000", "-119900.150000", "120000.150000"},
      {"counts beyond 32 bits are stored saturated",
       [](CommitInput& in) {
         in.TokensIn = 5'000'000'000;
         in.Rates = Rates{};
       },
       "0.000000", "100.000000", "0.000000", "2147483647"},
      {"no charge", [](CommitInput& in) { in.NoCharge = true; }, "0.000000", "100.000000", "0.000000"},
      {"no organisation", [](CommitInput& in) { in.OrgID.reset(); }, "0.450000", "100.000000", "0.000000"},
  };
  for (const auto& c : cases) {
    e.db.Exec("DELETE FROM usage_logs; UPDATE user_credit_balances SET balance = 100, total_consumed = 0");
    CommitInput in = Chat(c.name);
    c.edit(in);
    auto r = Commit(in);
    EXPECT_TRUE(r.Committed) << c.name;
    EXPECT_EQ(Usage(c.name, "credits_charged"), c.charged) << c.name;
    EXPECT_EQ(Balance(), c.balance) << c.name;
    EXPECT_EQ(e.db.Scalar("SELECT total_consumed FROM user_credit_balances WHERE id = 'b1'"), c.consumed) << c.name;
    EXPECT_EQ(Usage(c.name, "tokens_in"), c.tokens_in) << c.name;
  }
}

// The group write of charged calls stores every column it is given, as
// the write of a single call does; a group the database refuses is
// reported as a warning with its error before each call settles alone.
TEST_F(LedgerTest, TheGroupWriteStoresEveryColumn) {
  auto charged = [&](sqlcgen::UsageLog row) {
    CommitInput in;
    TakeUsageRow(std::move(row), in);
    in.Rates = Rates{.In = D("150"), .Out = D("600"), .PerImage = D("0")};
    return in;
  };
  sqlcgen::UsageLog row = EveryColumn("every");
  // Text the entry must escape reaches the row as it was.
  row.ErrorMessage = "quote \" back \\ line\n tab\t \x01 <b>&amp; \u00e9 \u2028 \U0001F600";
  const CommitInput in = charged(row);
  const auto r = Commit(in);
  EXPECT_TRUE(r.Committed);
  EXPECT_EQ(logged.find("commit bersama gagal"), std::string::npos) << logged;
  EXPECT_EQ(Differences(Columns(row), Columns(r.Row)), "");
  auto stored = e.Run(e.store->Q().GetUsageLogByRequestID("every"));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(Differences(Columns(row), Columns(*stored)), "");
  EXPECT_EQ(stored->ID, r.Row.ID);
  EXPECT_EQ(stored->ErrorMessage, row.ErrorMessage);
  EXPECT_EQ(stored->CreditsCharged, in.UsageCost());
  // What the database sets or rounds comes back as it was stored.
  EXPECT_EQ(r.Row.CreditsCharged, stored->CreditsCharged);
  EXPECT_EQ(r.Row.CreatedAt, stored->CreatedAt);

  // An organisation without a balance row fails the group statement.
  sqlcgen::UsageLog other = EveryColumn("unbalanced");
  other.UserID = "u2";
  other.OrganizationID = "o2";
  other.ApiKeyID.reset();
  other.UserProviderKeyID.reset();
  EXPECT_FALSE(e.Run(ledger->Commit(charged(std::move(other)))).has_value());
  const auto at = logged.find("commit bersama gagal");
  ASSERT_NE(at, std::string::npos) << logged;
  const auto begin = logged.rfind('\n', at);
  const std::string line = logged.substr(begin == std::string::npos ? 0 : begin + 1,
                                         logged.find('\n', at) - (begin == std::string::npos ? 0 : begin + 1));
  EXPECT_NE(line.find("WARN"), std::string::npos) << line;
  EXPECT_NE(line.find("division by zero"), std::string::npos) << line;
}

TEST_F(LedgerTest, OwnKeyFeeStartsBeyondTheMonthlyQuota) {
  e.db.Exec(
      "INSERT INTO byok_usage (id, user_provider_key_id, period_month, request_count, quota_limit) "
      "VALUES ('bu1', 'pk1', '2025-03', 98, 100)");
  auto own = [&](std::string req, std::int32_t quota) {
    CommitInput in = Chat(std::move(req));
    in.AiAccountID.reset();
    in.ProviderKeyID = "pk1";
    in.BillingMode = sqlcgen::BillingMode::BYOK;
    in.NoCharge = true;  // does not apply to own-key calls
    in.TokensOut = 2'000'000;  // 1200.15 credits
    in.BYOK = BYOK{.ProviderKeyID = "pk1", .PeriodMonth = "2025-03", .QuotaLimit = quota, .FeePercent = D("2.5")};
    return Commit(std::move(in));
  };
  struct Case {
    const char* req;
    std::int32_t quota;
    const char* fee;
    const char* balance;
  } cases[] = {
      {"99th", 100, "0.000000", "100.000000"},
      {"100th", 100, "0.000000", "100.000000"},
      {"101st", 100, "30.003750", "69.996250"},
      {"102nd", 100, "30.003750", "39.992500"},
  };
  for (const auto& c : cases) {
    auto r = own(c.req, c.quota);
    EXPECT_TRUE(r.Committed) << c.req;
    EXPECT_EQ(r.Row.CreditsCharged, D(c.fee)) << c.req;
    EXPECT_EQ(Balance(), c.balance) << c.req;
  }
  EXPECT_EQ(e.db.Scalar("SELECT request_count || '/' || platform_fee_credits FROM byok_usage WHERE id = 'bu1'"),
            "102/60.007500");
  EXPECT_EQ(Usage("101st", "user_provider_key_id || '/' || billing_mode"), "pk1/BYOK");

  // Without a quota no request ever pays, however many there are.
  e.db.Exec("UPDATE byok_usage SET request_count = 5000");
  EXPECT_EQ(own("unlimited", 0).Row.CreditsCharged, D("0"));

  // The same request twice is counted once.
  EXPECT_FALSE(own("101st", 100).Committed);
  EXPECT_EQ(e.db.Scalar("SELECT request_count FROM byok_usage WHERE id = 'bu1'"), "5001");
}

// A key, account or own key deleted while the call ran leaves the usage row
// without that reference; the call is still recorded and charged.
TEST_F(LedgerTest, ACallIsChargedEvenWhenWhatItNamesWasDeleted) {
  struct Case {
    const char* name;
    const char* remove;
    bool own_key;
    const char* column;
    const char* charged;
  } cases[] = {
      {"api key", "UPDATE api_keys SET revoked_at = now(); DELETE FROM api_keys", false, "api_key_id", "0.450000"},
      {"account", "DELETE FROM ai_accounts", false, "ai_account_id", "0.450000"},
      {"own key beyond the quota", "DELETE FROM user_provider_keys", true, "user_provider_key_id", "30.003750"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e.db.Exec(R"(
      DELETE FROM usage_logs; UPDATE user_credit_balances SET balance = 100, total_consumed = 0;
      INSERT INTO ai_accounts (id, name, api_key) VALUES ('a1', 'A1', 'sealed') ON CONFLICT DO NOTHING;
      INSERT INTO user_provider_keys (id, organization_id, label, api_key_ciphertext)
        VALUES ('pk1', 'o1', 'L', 'sealed') ON CONFLICT DO NOTHING;
      INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix)
        VALUES ('k1', 'u1', 'o1', 'K', 'hash1', 'sk-qv-aaaaaaaa') ON CONFLICT DO NOTHING;
      INSERT INTO byok_usage (id, user_provider_key_id, period_month, request_count, quota_limit)
        VALUES ('bu1', 'pk1', '2025-03', 100, 100) ON CONFLICT DO NOTHING;
    )");
    CommitInput in = Chat(c.name);
    if (c.own_key) {
      in.AiAccountID.reset();
      in.ProviderKeyID = "pk1";
      in.TokensOut = 2'000'000;
      in.BYOK = BYOK{.ProviderKeyID = "pk1", .PeriodMonth = "2025-03", .QuotaLimit = 100, .FeePercent = D("2.5")};
    }
    // The call began while everything existed; the fee of an own-key call
    // beyond its quota was held.
    ASSERT_TRUE(Hold(c.name, "1"));
    e.db.Exec(c.remove);
    auto r = Commit(in);
    EXPECT_TRUE(r.Committed);
    EXPECT_EQ(Usage(c.name, std::string("coalesce(") + c.column + ", 'NULL')"), "NULL");
    EXPECT_EQ(Usage(c.name, "credits_charged"), c.charged);
    EXPECT_EQ(Balance(), (D("100") - D(c.charged)).StringFixed(6));
    EXPECT_EQ(Held(), "0");
  }
}

// The first commit's answer was lost before its hold ended: the commit
// tried again finds the row written, and its release still raises the
// consumed mark to what the balance row shows, so a balance read before
// the charge cannot spend it once more.
TEST_F(LedgerTest, ACommitFoundWrittenRaisesTheConsumedMark) {
  ASSERT_TRUE(Hold("r1", "1"));
  auto first = e.Run(ledger->Commit(Chat("r1"), HoldRelease::ByCaller));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(e.Get(Key("consumed", "o1")), "") << "its release never ran";
  auto again = e.Run(ledger->Commit(Chat("r1")));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_FALSE(again->Committed);
  ASSERT_TRUE(again->Consumed.has_value());
  EXPECT_EQ(again->Consumed->String(), "0.450000");
  EXPECT_EQ(e.Get(Key("consumed", "o1")).rfind("450000@", 0), 0u) << e.Get(Key("consumed", "o1"));
  EXPECT_EQ(Held(), "0");
  EXPECT_EQ(Balance(), "99.550000");
}

}  // namespace
}  // namespace qv::billing
