// The hold and release scripts on their own, at the edges of their
// arithmetic: amounts are Lua numbers (doubles), exact below 2^53, where a
// double could no longer tell 2^53 + 1 from 2^53. Above that a balance or
// a most counts as 2^53 - 1, a least cannot be held, and a stored amount
// fails the hold with nothing written.
#include <gtest/gtest.h>

#include "billing/ledger_fixture.hpp"
#include "platform/redis/client.hpp"

namespace qv::billing {
namespace {

class HoldScriptTest : public LedgerTest {
protected:
  // Its expiry and what a streamed call's hold is for, as the ledger
  // writes them after the amount.
  static constexpr const char* kFields = "|1000|s|u1|k1|m1";
  // What follows the amount in the value an earlier release kept under a
  // key of its own.
  static constexpr const char* kEarlierFields = "|s|u1|k1|m1";

  // The release script's keys (the hold script takes the first two),
  // cleared, with the counter set when held is not empty: the held
  // counter, the hash of open holds, and the value's key and the set of
  // holds of an earlier release.
  std::vector<std::string> Fresh(const std::string& held) {
    std::vector<std::string> keys{Key("held", "o1"), Key("open"), Key("hold", "r"), Key("holds")};
    e.Run(e.rdb->Del(keys)).value();
    SetCounter(held);
    return keys;
  }
  std::vector<std::string> HoldKeys(const std::string& held) {
    auto keys = Fresh(held);
    keys.resize(2);
    return keys;
  }
  // The two releases: the end of a call this release admitted (the hash
  // alone), and the release of any hold, also one an earlier release
  // placed (with that release's keys and member).
  struct Way {
    const char* name;
    bool earlier;  // the hold is an earlier release's
    bool any;      // billing_release_any.lua
  };
  static constexpr Way kWays[] = {
      {"the call's end", false, false}, {"any hold, in the hash", false, true}, {"an earlier release's hold", true, true}};
  // The way's keys, cleared, and its arguments before the consumed mark's.
  std::vector<std::string> ReleaseKeys(const Way& w, const std::string& held) {
    auto keys = Fresh(held);
    if (!w.any) keys.resize(2);
    return keys;
  }
  static std::vector<std::string> ReleaseArgs(const Way& w) {
    if (w.any) return {"r", "o1|r"};
    return {"r"};
  }
  Result<redis::Reply> RunRelease(const Way& w, const std::vector<std::string>& keys,
                                  const std::vector<std::string>& args) {
    return e.Run(e.rdb->Eval(*redis::LuaScript(w.any ? "billing_release_any.lua" : "billing_release.lua"), keys, args));
  }
  // An open hold's value, in the hash or, for an earlier release's hold,
  // under its own key, listed in the set.
  void Place(bool earlier, const std::string& value) {
    if (!earlier) return SetOpen("r", value);
    ASSERT_TRUE(e.Run(e.rdb->SetString(Key("hold", "r"), value, std::chrono::minutes(1))).has_value());
    const std::vector<std::string> keys{Key("holds")};
    const std::vector<std::string> args{"1000", "o1|r"};
    ASSERT_TRUE(e.Run(e.rdb->Eval("return redis.call('ZADD', KEYS[1], ARGV[1], ARGV[2])", keys, args)).has_value());
  }
  std::string Placed(bool earlier) { return earlier ? e.Get(Key("hold", "r")) : Open("r"); }
  std::int64_t Listed() { return e.Run(e.rdb->ZCard(Key("holds"))).value_or(-1); }

  void SetCounter(const std::string& held) {
    if (held.empty()) return;
    ASSERT_TRUE(e.Run(e.rdb->SetString(Key("held", "o1"), held, Duration{})).has_value());
  }

  // The hold script's answer: 1 when it granted the hold, 0 when it
  // refused it.
  std::int64_t RunHold(const std::vector<std::string>& keys, const std::vector<std::string>& args) {
    auto r = e.Run(e.rdb->Eval(*redis::LuaScript("billing_hold.lua"), keys, args));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) return -1;
    return HoldGranted(*r) ? 1 : 0;
  }

  // 1 when the hold is granted, 0 when refused.
  std::int64_t Hold(const std::string& held, const std::string& estimate, const std::string& balance) {
    return RunHold(HoldKeys(held), {balance, estimate, "r", kFields});
  }

  // The released amount, or "error" when the script failed.
  std::string Release(const std::string& held, const Way& w, const std::string& value) {
    const auto keys = ReleaseKeys(w, held);
    if (!value.empty()) Place(w.earlier, value);
    auto r = RunRelease(w, keys, ReleaseArgs(w));
    return r ? r->str : "error";
  }
};

TEST_F(HoldScriptTest, GrantsExactlyUpToTheBalanceAtEveryWidth) {
  struct Case {
    std::string held, estimate, balance;
    std::int64_t granted;
    std::string heldAfter;
  };
  const Case cases[] = {
      // 15 digits each: the sum carries into a 16th digit.
      {"999999999999999", "1", "1000000000000000", 1, "1000000000000000"},
      {"999999999999999", "1", "999999999999999", 0, "999999999999999"},
      {"999999999999999", "999999999999999", "1999999999999998", 1, "1999999999999998"},
      {"999999999999999", "999999999999999", "1999999999999997", 0, "999999999999999"},
      // No counter yet, and a negative one: both count as 0.
      {"", "123456789012345", "123456789012345", 1, "123456789012345"},
      {"-5", "7", "7", 1, "2"},
      // 16 digits: just below 2^53 one micro-credit more must still be refused.
      {"9007199254740990", "1", "9007199254740990", 0, "9007199254740990"},
      {"9007199254740990", "1", "9007199254740991", 1, "9007199254740991"},
      // A balance past 2^53 counts as 2^53 - 1: never more than is there.
      {"1", "1", "99999999999999999999", 1, "2"},
      {"9007199254740991", "1", "99999999999999999999", 0, "9007199254740991"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held + " + " + c.estimate + " <= " + c.balance);
    EXPECT_EQ(Hold(c.held, c.estimate, c.balance), c.granted);
    EXPECT_EQ(Held(), c.heldAfter);
  }
}

// A hold placed under a request whose hold is still open (an
// Idempotency-Key run again under its bound request after the call before
// stopped) replaces that hold: its amount leaves the counter, as its
// release would have taken it, and only the new one stays counted.
TEST_F(HoldScriptTest, AHoldPlacedAgainUnderItsRequestReplacesTheOneOpen) {
  struct Case {
    const char* name;
    std::string held;    // the counter before, with the open hold in it
    std::string before;  // the open hold's value
    std::string heldAfter;
  };
  const Case cases[] = {
      {"the open hold counted", "10", std::string("7") + kFields, "8"},
      {"other holds beside it", "25", std::string("7") + kFields, "23"},
      {"a counter that lost it already", "3", std::string("7") + kFields, "5"},
      {"a committed mark of an earlier release", "10", "=usage-1", "15"},
      {"a value that cannot be read stays counted", "10", "x|y", "15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto keys = HoldKeys(c.held);
    SetOpen("r", c.before);
    EXPECT_EQ(RunHold(keys, {"100", "5", "r", kFields}), 1);
    EXPECT_EQ(Held(), c.heldAfter);
    EXPECT_EQ(Open("r"), std::string("5") + kFields);
  }
}

// Asked for a range, the hold takes what the balance leaves up to the
// most, refuses below the least, and keeps what it took in its value, with
// what the hold is for, for the sweeper.
TEST_F(HoldScriptTest, GrantsWhatTheBalanceLeavesBetweenTheLeastAndTheMost) {
  struct Case {
    std::string held, most, least, balance;
    std::string granted;  // "" when refused
    std::string heldAfter, recorded;
  };
  const Case cases[] = {
      {"", "1000000", "100000", "4000000", "1000000", "1000000", "1.000000"},
      {"", "1000000", "100000", "400000", "400000", "400000", "0.400000"},
      {"300000", "1000000", "100000", "400000", "100000", "400000", "0.100000"},
      {"300000", "1000000", "100001", "400000", "", "300000", ""},
      {"", "1000000", "0", "7", "7", "7", "0.000007"},
      {"9007199254740990", "10", "1", "9007199254740993", "1", "9007199254740991", "0.000001"},
      // A most past 2^53 takes what the balance leaves; a least past it
      // cannot be held.
      {"", "99999999999999999999", "1", "5000000", "5000000", "5000000", "5.000000"},
      {"", "99999999999999999999", "99999999999999999999", "99999999999999999999", "", "", ""},
      // Without a least: all or nothing.
      {"", "1000000", "", "400000", "", "", ""},
      // 2^53 - 1 is held as asked; 2^53 counts as 2^53 - 1.
      {"", "9007199254740991", "", "9007199254740991", "9007199254740991", "9007199254740991", "9007199254.740991"},
      {"", "9007199254740992", "1", "9007199254740993", "9007199254740991", "9007199254740991", "9007199254.740991"},
      // A most written otherwise than in canonical digits is held, counted
      // and kept in them.
      {"", "007", "", "10", "7", "7", "0.000007"},
      {"", "+7", "", "10", "7", "7", "0.000007"},
      {"", "7.0", "", "10", "7", "7", "0.000007"},
      {"", " 7", "", "10", "7", "7", "0.000007"},
      {"", "1e2", "", "1000", "100", "100", "0.000100"},
      // A least below 0 is 0; one that is no whole number cannot be held,
      // and is not read when the most is held in full.
      {"", "1000000", "-5", "400000", "400000", "400000", "0.400000"},
      {"", "1000000", "0.5", "400000", "", "", ""},
      {"", "1000000", "0.5", "4000000", "1000000", "1000000", "1.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held + " + [" + c.least + ", " + c.most + "] <= " + c.balance);
    const auto keys = HoldKeys(c.held);
    std::vector<std::string> args{c.balance, c.most, "r", kFields};
    if (!c.least.empty()) args.insert(args.end(), {"", "", c.least});
    auto r = e.Run(e.rdb->Eval(*redis::LuaScript("billing_hold.lua"), keys, args));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const auto granted = HoldGranted(*r);
    EXPECT_EQ(granted ? std::to_string(money::Micro(*granted)) : "", c.granted);
    EXPECT_EQ(Held(), c.heldAfter.empty() ? c.held : c.heldAfter);
    if (!c.recorded.empty()) {
      EXPECT_EQ(Open("r"), c.granted + kFields);
      const auto held = DecodeHoldValue(Open("r"));
      ASSERT_TRUE(held.has_value());
      EXPECT_EQ(std::to_string(held->Micro), c.granted);
      EXPECT_EQ(held->ExpiresAt, 1000);
      EXPECT_EQ(D(held->Info.Estimate), D(c.recorded));
      EXPECT_EQ(std::tuple(held->Info.Streamed, held->Info.UserID, held->Info.APIKeyID, held->Info.ModelID),
                std::tuple(true, std::string("u1"), std::string("k1"), std::string("m1")));
    } else {
      EXPECT_EQ(Open("r"), "") << "a refused hold writes no value";
    }
    EXPECT_EQ(e.Get(Key("hold", "r")), "") << "nor anything in an earlier release's place";
    EXPECT_EQ(Listed(), 0);
  }
}

// With the organisation's consumed mark: what the mark is above the total
// consumed the balance was read with comes off that balance first.
TEST_F(HoldScriptTest, ChargesTheBalanceReadMissedComeOffIt) {
  struct Case {
    std::string mark, seen, balance, estimate;
    std::int64_t granted;
  };
  const Case cases[] = {
      {"", "5", "10", "10", 1},                      // no charge released lately
      {"5", "5", "10", "10", 1},                     // the read saw it
      {"4", "5", "10", "10", 1},                     // an older mark
      {"7", "5", "10", "8", 1},                      // 2 missed: 8 left
      {"7", "5", "10", "9", 0},
      {"20", "5", "10", "1", 0},                     // missed more than the whole balance
      {"9007199254740990", "9007199254740988", "9007199254740991", "9007199254740989", 1},
      {"9007199254740990", "9007199254740988", "9007199254740991", "9007199254740990", 0},
      // Marks with their time, as the release sets them.
      {"5@1000", "5", "10", "10", 1},
      {"4@1000", "5", "10", "10", 1},
      {"40@1000", "100", "10", "10", 1},    // fewer digits
      {"0@1000", "0", "10", "10", 1},
      {"05@1000", "5", "10", "10", 1},      // not canonical: read as a number
      {"12@1000", "5", "10", "3", 1},       // 7 missed: 3 left
      {"12@1000", "5", "10", "4", 0},
      {"6@1000", "05", "10", "10", 0},      // a total not canonical: 1 missed
      {"9007199254740990@1000", "9007199254740988", "9007199254740991", "9007199254740990", 0},
      // The mark the read saw, its total at 15 digits and at 16.
      {"100000000000005@1000", "100000000000005", "10", "10", 1},
      {"1000000000000005@1000", "1000000000000005", "10", "10", 1},
      {"1000000000000007@1000", "1000000000000005", "10", "8", 1},
      {"1000000000000007@1000", "1000000000000005", "10", "9", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark + " over " + c.seen + ", " + c.estimate + " <= " + c.balance);
    auto keys = HoldKeys("");
    keys.push_back(Key("consumed", "o1"));
    e.Run(e.rdb->Del({keys.back()})).value();
    if (!c.mark.empty()) {
      ASSERT_TRUE(e.Run(e.rdb->SetString(keys.back(), c.mark, std::chrono::minutes(1))).has_value());
    }
    EXPECT_EQ(RunHold(keys, {c.balance, c.estimate, "r", kFields, c.seen}), c.granted);
  }
}

// A mark set before the balance read began ("<mark>@<ms>", the read's
// start less the margin as the last argument) was seen by the read,
// whatever the total consumed it was read with says: after the database
// was restored that total is lower than the mark.
TEST_F(HoldScriptTest, AMarkSetBeforeTheReadCountsAsSeen) {
  struct Case {
    std::string mark, since;
    std::int64_t granted;  // 10 of a balance of 10, read with 5 consumed
  };
  const Case cases[] = {
      {"7@1000", "2000", 1},    // set before the read: seen
      {"7@3000", "2000", 0},    // set after the read began: 2 missed
      {"7@2000", "2000", 0},
      {"7", "2000", 0},         // a bare mark an earlier release set has no time: it counts
      {"7@soon", "2000", 0},    // as does a mark whose time is no number
      {"7@1000", "", 0},        // so does a read without its start
      {"900@1000", "2000", 1},  // a restored row far below an old mark
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark + " since " + c.since);
    auto keys = HoldKeys("");
    keys.push_back(Key("consumed", "o1"));
    ASSERT_TRUE(e.Run(e.rdb->SetString(keys.back(), c.mark, std::chrono::minutes(1))).has_value());
    std::vector<std::string> args{"10", "10", "r", kFields, "5"};
    if (!c.since.empty()) args.push_back(c.since);
    EXPECT_EQ(RunHold(keys, args), c.granted);
  }
}

// A stored amount that is no number below 2^53 (a corrupt counter or mark)
// fails the hold with an error and writes nothing, so it never grants.
TEST_F(HoldScriptTest, AStoredAmountPastTheLimitFailsTheHold) {
  struct Case {
    const char* name;
    std::string held, mark;
  };
  const Case cases[] = {
      {"counter at 2^53", "9007199254740992", ""},
      {"counter not a number", "12abc", ""},
      {"consumed mark past 2^53", "", "99999999999999999999"},
      {"consumed mark with its time past 2^53", "", "9007199254740992@1000"},
      {"consumed mark whose amount is no number", "", "5x@1000"},
      // A whole number, but not in the digits Redis adds to.
      {"counter with a leading zero", "05", ""},
      {"counter with a point", "5.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = HoldKeys(c.held);
    keys.push_back(Key("consumed", "o1"));
    e.Run(e.rdb->Del({keys.back()})).value();
    if (!c.mark.empty()) {
      ASSERT_TRUE(e.Run(e.rdb->SetString(keys.back(), c.mark, std::chrono::minutes(1))).has_value());
    }
    auto r = e.Run(e.rdb->Eval(*redis::LuaScript("billing_hold.lua"), keys, {"100", "1", "r", kFields, "0"}));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(Held(), c.held);
    EXPECT_EQ(Open("r"), "");
  }
}

// The same values whether the hold is a field of the hash or, placed by an
// earlier release, a key of its own listed in the set: the hold is gone
// after (unless it cannot be read) and its amount off the counter.
TEST_F(HoldScriptTest, ReleaseTakesTheExactValueOffTheCounter) {
  struct Case {
    std::string held, value, released, heldAfter;
  };
  const Case cases[] = {
      {"999999999999999", "999999999999998", "999999999999998", "1"},
      {"100000000000000", "1", "1", "99999999999999"},
      // 16 digits: the borrow runs through every digit.
      {"1000000000000000", "1", "1", "999999999999999"},
      // A counter past 2^53 is Redis's own integer: still exact.
      {"9007199254740993", "1", "1", "9007199254740992"},
      {"9007199254740993", "2", "2", "9007199254740991"},
      {"5", "5", "5", "0"},
      // Never below 0, also when the counter was lost.
      {"3", "5", "5", "0"},
      {"", "5", "5", "0"},
      // Already released: nothing moves.
      {"42", "", "0", "42"},
      {"42", "=row1", "0", "42"},
      // The value with what the hold is for, in either layout, and a
      // stream's record.
      {"10", "7|1000|s|u1|k1|m1", "7", "3"},
      {"10", "7|s|u1|k1|m1", "7", "3"},
      {"10", "7|1000|s|u1|k1|m1\n{\"tokens_out\":3}", "7", "3"},
      // Digits not as the hold writes them, or 16 of them: read as the
      // number they are, released in canonical digits.
      {"20", "007|1000|s|u1|k1|m1", "7", "13"},
      {"9007199254740993", "9007199254740991|1000|s|u1|k1|m1", "9007199254740991", "2"},
      {"10", "0|1000|s|u1|k1|m1", "0", "10"},
      // A value that is no hold's fails with nothing changed.
      {"10", "7abc", "error", "10"},
      {"10", "x|s|u1|k1|m1", "error", "10"},
      {"10", "9007199254740992|s|u1|k1|m1", "error", "10"},
  };
  for (const Way& w : kWays) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.held + " - " + c.value + " (" + w.name + ")");
      EXPECT_EQ(Release(c.held, w, c.value), c.released);
      EXPECT_EQ(Held(), c.heldAfter);
      EXPECT_EQ(Placed(w.earlier), c.released == "error" ? c.value : "");
      EXPECT_EQ(Listed(), w.earlier && c.released == "error" ? 1 : 0);
    }
  }
  // The call's end looks in the hash alone: an earlier release's hold is
  // left to the release of any hold.
  const Way end = kWays[0];
  ReleaseKeys(end, "10");
  Place(true, "7|s|u1|k1|m1");
  auto r = RunRelease(end, {Key("held", "o1"), Key("open")}, ReleaseArgs(end));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->str, "0");
  EXPECT_EQ(Held(), "10");
  EXPECT_EQ(Placed(true), "7|s|u1|k1|m1");
}

// Released after its commit, the hold goes and the consumed mark rises to
// "<total>@<time>" in the same step; run again, the release takes nothing
// more off the counter and the mark stays. A hold an earlier release
// placed leaves no committed mark behind either. At the same total the
// later time moves the mark on (a read that began in between saw that
// total all the same).
TEST_F(HoldScriptTest, ReleaseAfterItsCommitRaisesTheConsumedMarkOnce) {
  struct Case {
    std::string markBefore, total, markAfter;
  };
  const Case cases[] = {
      {"", "450000", "450000@5000"},
      {"400000@1000", "450000", "450000@5000"},
      {"400000", "450000", "450000@5000"},  // a bare mark of an earlier release
      {"500000@1000", "450000", "500000@1000"},  // never falls
      {"450000@9000", "450000", "450000@9000"},  // nor goes back in time at the same total
      {"450000@1000", "450000", "450000@5000"},
      {"1000000@1000", "999999", "1000000@1000"},  // compared as digits, not text
  };
  for (const Way& w : kWays) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.markBefore + " -> " + c.total + " (" + w.name + ")");
      auto keys = ReleaseKeys(w, "10");
      keys.push_back(Key("consumed", "o1"));
      e.Run(e.rdb->Del({keys.back()})).value();
      if (!c.markBefore.empty()) {
        ASSERT_TRUE(e.Run(e.rdb->SetString(keys.back(), c.markBefore, std::chrono::minutes(1))).has_value());
      }
      Place(w.earlier, std::string("7") + (w.earlier ? kEarlierFields : kFields));
      auto args = ReleaseArgs(w);
      args.push_back(c.total + "@5000");
      for (int run = 0; run < 2; ++run) {
        auto r = RunRelease(w, keys, args);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->str, run == 0 ? "7" : "0") << "run " << run;
        EXPECT_EQ(Held(), "3");
        EXPECT_EQ(Placed(w.earlier), "");
        EXPECT_EQ(Listed(), 0);
        EXPECT_EQ(e.Get(keys.back()), c.markAfter);
      }
      // A mark set at 1000 with a life of 600000 ms has 596000 left at 5000.
      auto life = e.Run(e.rdb->PTTL(keys.back()));
      ASSERT_TRUE(life.has_value());
      if (c.markAfter == c.markBefore) {
        EXPECT_LE(*life, std::chrono::milliseconds(596000)) << "a mark that stays keeps what was left of its life";
      } else {
        EXPECT_GT(*life, std::chrono::milliseconds(596000));
      }
    }
  }
}

// A value that is no hold's fails the release after its commit as it fails
// the sweeper's: the value, the counter and the consumed mark stay as they
// were.
TEST_F(HoldScriptTest, ReleaseAfterItsCommitLeavesAnUnreadableHold) {
  for (const Way& w : kWays) {
    for (const std::string value : {"7abc", "x|s|u1|k1|m1"}) {
      SCOPED_TRACE(value + " (" + w.name + ")");
      auto keys = ReleaseKeys(w, "10");
      keys.push_back(Key("consumed", "o1"));
      ASSERT_TRUE(e.Run(e.rdb->SetString(keys.back(), "400000@1000", std::chrono::minutes(1))).has_value());
      Place(w.earlier, value);
      auto args = ReleaseArgs(w);
      args.insert(args.end(), {"450000", "5000"});
      auto r = RunRelease(w, keys, args);
      EXPECT_FALSE(r.has_value());
      EXPECT_EQ(Held(), "10");
      EXPECT_EQ(Placed(w.earlier), value);
      EXPECT_EQ(e.Get(keys.back()), "400000@1000");
    }
  }
}

// A stream's record goes into its hold, in either layout, and moves the
// hold's expiry on, never back; a hold that has ended takes no record.
TEST_F(HoldScriptTest, DeliveredRecordsInTheHoldAndMovesItsExpiryOn) {
  struct Case {
    const char* name;
    bool earlier;
    std::string value, expiry;
    std::int64_t recorded;
    std::string after;
    double score;  // the earlier release's set, -1 when not listed
  };
  const Case cases[] = {
      {"a hold, its expiry moved on", false, "7|1000|s|u1|k1|m1", "5000", 1, "7|5000|s|u1|k1|m1\n{}", -1},
      {"a hold, an earlier expiry", false, "7|9000|s|u1|k1|m1", "5000", 1, "7|9000|s|u1|k1|m1\n{}", -1},
      {"a hold with a record", false, "7|1000|s|u1|k1|m1\n{\"a\":1}", "5000", 1, "7|5000|s|u1|k1|m1\n{}", -1},
      {"a field that is no hold's", false, "x|1000|s", "5000", 0, "x|1000|s", -1},
      {"an earlier release's hold", true, "7|s|u1|k1|m1\n{\"a\":1}", "5000", 1, "7|s|u1|k1|m1\n{}", 5000},
      {"an earlier release's committed mark", true, "=row1", "5000", 0, "=row1", 1000},
      {"no hold at all", false, "", "5000", 0, "", -1},
  };
  const std::vector<std::string> keys{Key("open"), Key("hold", "r"), Key("holds")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh("");
    if (!c.value.empty()) Place(c.earlier, c.value);
    const std::vector<std::string> args{"r", "{}", c.expiry, "o1|r"};
    auto r = e.Run(e.rdb->EvalInt(*redis::LuaScript("billing_delivered.lua"), keys, args));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.recorded);
    EXPECT_EQ(Placed(c.earlier), c.after);
    auto listed = e.Run(e.rdb->ZRangeByScore(Key("holds"), std::to_string(c.score), std::to_string(c.score)));
    EXPECT_EQ(listed.value_or(std::vector<std::string>{}).size(), c.score < 0 ? 0u : 1u);
    if (!c.earlier) EXPECT_EQ(e.Get(Key("hold", "r")), "");
  }
}

}  // namespace
}  // namespace qv::billing
