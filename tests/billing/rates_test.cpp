/*
 * Checks the path from a provider's token report to the credits charged. ResolveUsage turns a
 * report, or estimates where there is none, into one billed form, and Rates::Cost prices such
 * counts per million tokens, plus a price per image. Before that, ResolveRates lays a route's own
 * rates over the model's, and UpstreamRates adds the cache rates that fit the provider. The cases
 * are tables of plain values with no shared state, so the tests can run in any order.
 */
#include "billing/rates.hpp"

#include <gtest/gtest.h>

namespace qv::billing {
namespace {

Decimal D(std::string_view s) { return Decimal::Parse(s).value(); }

TEST(Rates, PricesCallsToTheMicroCredit) {
  const Rates tokens{.In = D("0.1"), .Out = D("0.5"), .PerImage = D("0")};
  const Rates chat{.In = D("150"), .Out = D("600"), .PerImage = D("0")};
  const Rates image{.In = D("1000"), .Out = D("0"), .PerImage = D("40")};
  // Amounts are rounded to six places, but usage that costs anything is charged at least 0.000001.
  // One token at 0.1 per million is 0.0000001 and is raised to that, while zero usage stays at 0.
  // Mind the argument order: Cost takes the images last and EstimateImage takes them first, so
  // both image cases mean 2 x 40 + 100 x 0.001 = 80.1.
  struct Case {
    const char* name;
    Decimal got;
    const char* want;
  } cases[] = {
      {"a tenth of a micro-credit is raised to the smallest charge", tokens.Cost(1, 0, 0), "0.000001"},
      {"a half micro-credit rounds away from zero", Rates{D("0.5"), D("0"), D("0")}.Cost(3, 0, 0), "0.000002"},
      {"nothing used costs nothing", chat.Cost(0, 0, 0), "0"},
      {"images without tokens", image.Cost(0, 0, 2), "80"},
      {"images with prompt tokens", image.Cost(100, 0, 2), "80.1"},
      {"input and output", chat.Cost(1000, 500, 0), "0.45"},
      {"estimate ignores images", chat.Estimate(1000, 500), "0.45"},
      {"image estimate prices like a cost", image.EstimateImage(2, 100, 0), "80.1"},
      {"a zero-rate model estimates 0", Rates{}.Estimate(5000, 5000), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, D(c.want)) << c.name << ": " << c.got.String();
}

TEST(Rates, EstimatesTokensAndChoosesTheBilledUsage) {
  // Four characters of this plain text make a token, and a started group counts as a whole one:
  // five characters give 2, and an empty text gives 0.
  for (auto [text, want] : {std::pair{"", 0}, {"a", 1}, {"abcd", 1}, {"abcde", 2}}) {
    EXPECT_EQ(EstimateTokens(text), want) << '"' << text << '"';
  }

  using S = sqlcgen::UsageSource;
  // A report counts as the provider's as soon as it holds a usable number. Only its missing output
  // is then filled from the estimate: nine characters give 3, while an input of 0 beside separate
  // cache reads stays 0. Without a report the estimates are billed as APPROXIMATED, or as MINIMUM
  // when they are zero too.
  struct Case {
    const char* name;
    std::optional<wire::Usage> reported;
    std::int64_t prompt, output;
    BilledUsage want;
  } cases[] = {
      {"provider counts with a zero output take the output estimate", wire::Usage{12, 0, 5, 6}, 40,
       EstimateTokens("123456789"), BilledUsage{12, 3, 5, 6, 0, S::PROVIDER}},
      {"provider counts win over estimates", wire::Usage{50, 7, 0, 0}, 40, 9, BilledUsage{50, 7, 0, 0, 0, S::PROVIDER}},
      {"cache counts kept apart from the input are a report", wire::Usage{0, 0, 30, 0}, 12, 3,
       BilledUsage{0, 3, 30, 0, 0, S::PROVIDER}},
      {"cached tokens inside an empty prompt count are no report",
       wire::Usage{.CacheRead = 30, .CacheInInput = true}, 12, 3, BilledUsage{12, 3, 0, 0, 0, S::APPROXIMATED}},
      {"no report, estimates", std::nullopt, 12, 3, BilledUsage{12, 3, 0, 0, 0, S::APPROXIMATED}},
      {"nothing at all", std::nullopt, 0, 0, BilledUsage{0, 0, 0, 0, 0, S::MINIMUM}},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveUsage(c.reported, c.prompt, c.output), c.want) << c.name;
}

// Every provider's way of counting the same prompt comes out as one billed
// form: the uncached input apart from the cache reads and writes.
TEST(Rates, CacheCountsOfEveryProviderBecomeOneBilledForm) {
  using S = sqlcgen::UsageSource;
  // CacheInInput tells the two ways of counting apart. When set, the reads are cut to the input
  // and then taken out of it: 40010 with 40000 read leaves 10, and 50 with 900 read leaves 0 and
  // bills 50 reads. When unset, the counts already stand side by side and are kept.
  struct Case {
    const char* name;
    wire::Usage reported;
    BilledUsage want;
  } cases[] = {
      {"anthropic: input leaves out reads and writes", wire::Usage{10, 300, 40000, 2000},
       BilledUsage{10, 300, 40000, 2000, 0, S::PROVIDER}},
      {"anthropic: the hour's writes stay a part of the writes",
       wire::Usage{.Input = 10, .Output = 300, .CacheWrite = 2000, .CacheWriteHour = 500},
       BilledUsage{10, 300, 0, 2000, 500, S::PROVIDER}},
      {"anthropic: hour's writes above the writes are cut to them",
       wire::Usage{.Input = 10, .Output = 3, .CacheWrite = 20, .CacheWriteHour = 900},
       BilledUsage{10, 3, 0, 20, 20, S::PROVIDER}},
      {"openai/google: the reads come out of the prompt",
       wire::Usage{.Input = 40010, .Output = 300, .CacheRead = 40000, .CacheInInput = true},
       BilledUsage{10, 300, 40000, 0, 0, S::PROVIDER}},
      {"openai/google: a whole prompt from the cache",
       wire::Usage{.Input = 64, .Output = 1, .CacheRead = 64, .CacheInInput = true},
       BilledUsage{0, 1, 64, 0, 0, S::PROVIDER}},
      {"openai/google: reads above the prompt never make the input negative",
       wire::Usage{.Input = 50, .Output = 7, .CacheRead = 900, .CacheInInput = true},
       BilledUsage{0, 7, 50, 0, 0, S::PROVIDER}},
  };
  for (const auto& c : cases) {
    // The estimates of 99 appear in no expected value, so one that leaked into a reported usage
    // would show.
    const BilledUsage got = ResolveUsage(c.reported, 99, 99);
    EXPECT_EQ(got, c.want) << c.name;
    // The hour's writes are already part of CacheWrite; adding them here would count them twice.
    const std::int64_t prompt = c.reported.CacheInInput ? c.reported.Input
                                                        : c.reported.Input + c.reported.CacheRead + c.reported.CacheWrite;
    EXPECT_EQ(got.Prompt(), prompt) << c.name << ": no prompt token lost or added";
  }
}

TEST(Rates, CacheTokensArePricedAsTheUpstreamsProviderBillsThem) {
  // A 3/15 $/M model: 3,000 and 15,000 credits per million (1 credit =
  // $0.001).
  const Rates model{.In = D("3000"), .Out = D("15000"), .PerImage = D("0")};
  // Cache rates are multiples of the input rate: reads 0.1, writes 1.25 and writes kept an hour 2
  // times.
  const Rates anthropic = UpstreamRates(model, "anthropic");
  EXPECT_EQ(anthropic.CacheRead, D("300"));
  EXPECT_EQ(anthropic.CacheWrite, D("3750"));
  EXPECT_EQ(anthropic.CacheWriteHour, D("6000"));
  for (std::string_view other : {"openai", "openai-compatible", "google"}) {
    const Rates r = UpstreamRates(model, other);
    EXPECT_EQ(std::tie(r.CacheRead, r.CacheWrite, r.CacheWriteHour), std::tie(model.In, model.In, model.In)) << other;
  }
  // The token counts are input, output, reads, writes and the hour's part of the writes. Only the
  // writes outside that part get the ordinary write rate: of 2,000 with 500 kept an hour, 1,500
  // cost 5.625 and 500 cost 3, together 8.625.
  struct Case {
    const char* name;
    Rates rates;
    TokenCounts tokens;
    const char* want;
  } cases[] = {
      // One turn of a coding agent: what the provider bills, $0.02403.
      {"anthropic: 10 in, 40k read, 2k write, 300 out", anthropic, {10, 300, 40000, 2000, 0}, "24.03"},
      {"anthropic: writes kept an hour at twice the input", anthropic, {10, 300, 40000, 2000, 2000}, "28.53"},
      {"anthropic: a mix of both lifetimes", anthropic, {0, 0, 0, 2000, 500}, "8.625"},
      {"without cache rates cache tokens cost nothing", model, {10, 300, 40000, 2000, 0}, "4.53"},
      // The same prompt as OpenAI or Google counts it: every input token at
      // the input rate.
      {"openai: cached tokens billed as input", UpstreamRates(model, "openai"), {10, 300, 40000, 0, 0}, "124.53"},
      {"a tenth of a micro-credit of reads is raised to the smallest charge", UpstreamRates(Rates{.In = D("1")}, "anthropic"),
       {0, 0, 1, 0, 0}, "0.000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rates.Cost(c.tokens, 0), D(c.want)) << c.name;
}

TEST(Rates, RouteRatesReplaceOnlyWhatTheRouteSets) {
  // The first three rates are the model's and the last three the route's, in the order input,
  // output, image; nullopt keeps the model's.
  const Rates got = ResolveRates(D("150"), D("600"), D("0"), std::nullopt, D("500"), std::nullopt);
  EXPECT_EQ(got, (Rates{D("150"), D("500"), D("0")}));
  // A route's 0 is a rate like any other and makes that part free; reading it as unset would bring
  // back the model's 150 and 3.
  const Rates zero = ResolveRates(D("150"), D("600"), D("3"), D("0"), std::nullopt, D("0"));
  EXPECT_EQ(zero, (Rates{D("0"), D("600"), D("0")}));
}

}  // namespace
}  // namespace qv::billing
