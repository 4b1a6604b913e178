// The output limit an upstream is given and the credit held for it: a call
// must never be able to spend more than it holds, whatever it asks for and
// however little credit is free.
#include "billing/output.hpp"

#include <gtest/gtest.h>

namespace qv::billing {
namespace {

Decimal Credits(std::string_view s) { return Decimal::Parse(s).value(); }

// 300 / 1500 credits per million tokens, 1,000 tokens of input.
OutputAsk Ask() {
  // Every ask here starts from the same arithmetic: 1,000 input tokens cost 0.3 credits and each
  // output token 0.0015, so 64 tokens of output hold 0.3 + 0.096 = 0.396. Both limits, cache
  // writes and the fee are left for each test to set; changing these rates or the token count
  // changes the expected holds in the tables below.
  OutputAsk a;
  a.PromptTokens = 1000;
  a.Rates = Rates{.In = Credits("300"), .Out = Credits("1500"), .PerImage = Credits("0")};
  return a;
}

// Most is the caller's limit capped by the model's, or the model's own (4096 if it has none) when
// the caller sets nothing. Least is the smaller of 64 and Most for a caller without a limit. A
// caller who names one gets Least equal to Most, so the answer is not shortened to fit the credit.
TEST(Output, PlansTheLimitAndItsHold) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> caller, model;
    bool cache = false;
    // Unset, the hold is the call's whole cost; set, it is only this percentage of that cost. At
    // 10 percent the 12.588 of the first case becomes 1.2588.
    std::optional<const char*> fee;
    std::int64_t most, least;
    const char* hold_most;
    const char* hold_least;
  };
  const Case cases[] = {
      {"no limit: up to the model's, down to the smallest answer", {}, 8192, false, {}, 8192, 64, "12.588", "0.396"},
      {"no limit and none in the catalog: the default", {}, {}, false, {}, 4096, 64, "6.444", "0.396"},
      {"a catalog limit of 0 counts as none", {}, 0, false, {}, 4096, 64, "6.444", "0.396"},
      {"a caller's limit is held exactly", 100, 16384, false, {}, 100, 100, "0.45", "0.45"},
      {"a caller's limit above the model's is lowered", 32000, 16384, false, {}, 16384, 16384, "24.876", "24.876"},
      {"a caller's limit stands where the catalog names none", 5000, {}, false, {}, 5000, 5000, "7.8", "7.8"},
      {"a model limit below the smallest answer", {}, 32, false, {}, 32, 32, "0.348", "0.348"},
      {"cache writes: input at 1.25 times its rate", {}, 8192, true, {}, 8192, 64, "12.663", "0.471"},
      {"an own key beyond its quota holds the fee", {}, 8192, false, "10", 8192, 64, "1.2588", "0.0396"},
  };
  for (const auto& c : cases) {
    OutputAsk a = Ask();
    a.CallerLimit = c.caller;
    a.ModelLimit = c.model;
    a.CacheWrites = c.cache;
    if (c.fee) a.FeePercent = Credits(*c.fee);
    const OutputPlan p = PlanOutput(a);
    EXPECT_EQ(p.Most, c.most) << c.name;
    EXPECT_EQ(p.Least, c.least) << c.name;
    EXPECT_EQ(p.HoldMost, Credits(c.hold_most)) << c.name << ": " << p.HoldMost.String();
    EXPECT_EQ(p.HoldLeast, Credits(c.hold_least)) << c.name << ": " << p.HoldLeast.String();
  }
}

// This is the inverse of the hold: take off the 0.3 of input, then divide by 0.0015 and round
// down. A grant of 1.8 leaves 1.5, which is 1,000 tokens, and 1,001 would need 1.8015. With a 10
// percent fee the same limits need 0.18 and 0.18015. Credit beyond HoldMost does not raise the
// limit above Most.
TEST(Output, AGrantCoversTheLargestLimitItPaysFor) {
  struct Case {
    const char* name;
    std::optional<const char*> fee;
    const char* granted;
    std::int64_t limit;
  };
  const Case cases[] = {
      {"all that was asked", {}, "12.588", 8192},
      {"more than was asked", {}, "500", 8192},
      {"exactly 1,000 tokens", {}, "1.8", 1000},
      {"a micro-credit short of 1,001 tokens", {}, "1.801499", 1000},
      {"the smallest answer", {}, "0.396", 64},
      {"the fee of 1,000 tokens", "10", "0.18", 1000},
      {"a micro-credit short of the fee of 1,001 tokens", "10", "0.180149", 1000},
  };
  for (const auto& c : cases) {
    OutputAsk a = Ask();
    a.ModelLimit = 8192;
    if (c.fee) a.FeePercent = Credits(*c.fee);
    EXPECT_EQ(LimitCovered(a, PlanOutput(a), Credits(c.granted)), c.limit) << c.name;
  }
}

// Whatever is granted between the least and the most, the limit's hold fits
// in the grant and one token more would not: odd rates, rounding to the
// micro-credit and the smallest charge included.
TEST(Output, TheLimitNeverCostsMoreThanTheGrant) {
  // The third pair makes output nearly free: even 100,000 tokens cost 0.0000003 credits, which
  // rounding to six places drops. The fourth makes it entirely free. In both, the limit has to
  // come out as Most, without dividing by a rate of zero or searching past the plan.
  const Rates rates[] = {
      {.In = Credits("300"), .Out = Credits("1500"), .PerImage = Credits("0")},
      {.In = Credits("0.15"), .Out = Credits("0.6"), .PerImage = Credits("0")},
      {.In = Credits("7"), .Out = Credits("0.000003"), .PerImage = Credits("0")},
      {.In = Credits("1000"), .Out = Credits("0"), .PerImage = Credits("0")},
  };
  for (const auto& r : rates) {
    // One flag turns on both cache writes and the fee, so the raised input rate and the percentage
    // are tried together, with two roundings' worth of odd fractions.
    for (const bool fee : {false, true}) {
      OutputAsk a = Ask();
      a.Rates = r;
      a.ModelLimit = 100000;
      a.CacheWrites = fee;
      if (fee) a.FeePercent = Credits("7.5");
      const OutputPlan p = PlanOutput(a);
      for (int i = 0; i <= 50; ++i) {
        // Walks from HoldLeast to HoldMost in steps of 2 percent, rounded to the micro-credit.
        const Decimal granted = (p.HoldLeast + (p.HoldMost - p.HoldLeast) * Decimal::New(2 * i, 2)).Round(6);
        // The checks below expect a limit of at least p.Least, which holds only if the grant pays
        // for it, so a grant that rounding took under HoldLeast is left out.
        if (granted < p.HoldLeast) continue;
        const std::int64_t limit = LimitCovered(a, p, granted);
        const std::string what = r.In.String() + "/" + r.Out.String() + " granted " + granted.String();
        EXPECT_GE(limit, p.Least) << what;
        EXPECT_LE(HoldFor(a, limit), granted) << what;
        // At Most the limit is stopped by the plan and not by the credit, so one token more may
        // well fit in the grant.
        if (limit < p.Most) EXPECT_GT(HoldFor(a, limit + 1), granted) << what;
      }
    }
  }
}

// Compared as text with six places, so trailing zeros count. Five percent of 0.0000125 is
// 0.000000625, which rounds up to one micro-credit; of 0.0000099 it is 0.000000495, which rounds
// to nothing. Unlike a call's cost, a tiny fee is not raised to the smallest charge.
TEST(Output, PlatformFeeRoundsToSixPlaces) {
  struct Case {
    const char* cost;
    const char* percent;
    const char* fee;
  };
  const Case cases[] = {
      {"1000", "5", "50.000000"},
      {"0.0000125", "5", "0.000001"},
      {"0.0000099", "5", "0.000000"},
      {"3", "0", "0.000000"},
      {"12.345678", "12.5", "1.543210"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlatformFee(Credits(c.cost), Credits(c.percent)).StringFixed(6), c.fee) << c.cost << " " << c.percent;
  }
}

// Tokens grow with the area relative to 1024x1024: 1536x1024 is 1.5 times as large, so high goes
// from 4160 to 6240, and 2048x2048 is four times, 16640. A size with a zero, negative or absurdly
// large side is treated like an unknown one and counts as 1536x1024.
TEST(Output, ImageTokensGrowWithSizeAndQuality) {
  struct Case {
    const char* size;
    const char* quality;
    std::int64_t tokens;
  };
  const Case cases[] = {
      {"1024x1024", "low", 272},
      {"1024x1024", "medium", 1056},
      {"1024x1024", "high", 4160},
      {"1536x1024", "high", 6240},
      {"1024x1536", "low", 408},
      {"2048x2048", "high", 16640},
      // Unknown qualities count as the highest, unknown sizes as the
      // largest made by default.
      {"1024x1024", "hd", 4160},
      {"1024x1024", "", 4160},
      {"auto", "medium", 1584},
      {"", "", 6240},
      {"1024x0", "low", 408},
      {"999999x999999", "low", 408},
      {"-5x1024", "low", 408},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ImageOutputTokens(c.size, c.quality), c.tokens) << c.size << " " << c.quality;
  }
}

}  // namespace
}  // namespace qv::billing
