#include "billing/rates.hpp"

#include <gtest/gtest.h>

namespace qv::billing {
namespace {

Decimal D(std::string_view s) { return Decimal::Parse(s).value(); }

TEST(Rates, PricesCallsToTheMicroCredit) {
  const Rates tokens{.In = D("0.1"), .Out = D("0.5"), .PerImage = D("0")};
  const Rates chat{.In = D("150"), .Out = D("600"), .PerImage = D("0")};
  const Rates image{.In = D("1000"), .Out = D("0"), .PerImage = D("40")};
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
  for (auto [text, want] : {std::pair{"", 0}, {"a", 1}, {"abcd", 1}, {"abcde", 2}}) {
    EXPECT_EQ(EstimateTokens(text), want) << '"' << text << '"';
  }

  using S = sqlcgen::UsageSource;
  struct Case {
    const char* name;
    std::optional<catalog::Usage> reported;
    std::int64_t prompt, output;
    BilledUsage want;
  } cases[] = {
      {"provider counts with a zero output take the output estimate", catalog::Usage{12, 0, 5, 6}, 40,
       EstimateTokens("123456789"), BilledUsage{12, 3, 5, 6, S::PROVIDER}},
      {"provider counts win over estimates", catalog::Usage{50, 7, 0, 0}, 40, 9, BilledUsage{50, 7, 0, 0, S::PROVIDER}},
      {"cache counts alone are no report", catalog::Usage{0, 0, 30, 0}, 12, 3, BilledUsage{12, 3, 0, 0, S::APPROXIMATED}},
      {"no report, estimates", std::nullopt, 12, 3, BilledUsage{12, 3, 0, 0, S::APPROXIMATED}},
      {"nothing at all", std::nullopt, 0, 0, BilledUsage{0, 0, 0, 0, S::MINIMUM}},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveUsage(c.reported, c.prompt, c.output), c.want) << c.name;
}

TEST(Rates, RouteRatesReplaceOnlyWhatTheRouteSets) {
  const Rates got = ResolveRates(D("150"), D("600"), D("0"), std::nullopt, D("500"), std::nullopt);
  EXPECT_EQ(got, (Rates{D("150"), D("500"), D("0")}));
  const Rates zero = ResolveRates(D("150"), D("600"), D("3"), D("0"), std::nullopt, D("0"));
  EXPECT_EQ(zero, (Rates{D("0"), D("600"), D("0")}));
}

}  // namespace
}  // namespace qv::billing
