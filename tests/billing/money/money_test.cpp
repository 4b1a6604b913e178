/*
 * Pins down the credit arithmetic, the reading of typed amounts and the display texts, mostly by
 * comparing exact strings. Each test walks a table of cases, and its loop prints the input or case
 * name on a mismatch, so one wrong row does not hide the rows after it. The pricing and display
 * tables build their amounts through D, which uses Decimal::Parse and not the Parse under test, so
 * a fault in the latter shows only in its own table. The cases share no state and can run in any
 * order.
 */
#include "billing/money/money.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace qv::money {
namespace {

// A bad literal fails the test but does not stop it: EXPECT_TRUE records the text and the default
// Decimal takes its place. ASSERT_TRUE would not compile here, as it returns without a value.
Decimal D(const std::string& s) {
  auto d = Decimal::Parse(s);
  EXPECT_TRUE(d.has_value()) << s;
  return d.value_or(Decimal());
}

TEST(Pricing, ChargesAndConversions) {
  struct Case {
    std::string name;
    // The functions take different arguments, so each case wraps its call in a lambda, which runs
    // only in the loop below.
    std::function<Decimal()> got;
    // The scale tells which results were rounded: an estimate of 1000 tokens at 150 and 500 at 600
    // per million is 0.15 + 0.30, written "0.450000", while FromMicro gives a bare "1.5".
    std::string want;  // exact text, scale included
  } cases[] = {
      {"Apply below the smallest charge", [] { return Apply(D("0.0000004")); }, "0.000001"},
      {"Apply rounds half up", [] { return Apply(D("0.0000015")); }, "0.000002"},
      {"Apply negative", [] { return Apply(D("-3")); }, "0"},
      {"Apply zero", [] { return Apply(Zero); }, "0"},
      {"Apply six places", [] { return Apply(D("1.23456789")); }, "1.234568"},
      {"Estimate", [] { return Estimate(1000, 500, D("150"), D("600")); }, "0.450000"},
      {"Estimate raised to the smallest charge", [] { return Estimate(1, 0, D("0.1"), D("600")); }, "0.000001"},
      {"Estimate of nothing", [] { return Estimate(0, 0, D("150"), D("600")); }, "0"},
      {"Estimate at the int64 edge",
       [] {
         // Two counts of 2^63 - 1 at nearly one credit per token come to about 1.8e19, twice what
         // an int64 holds, so neither the sum nor the products may pass through 64-bit integers.
         constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
         return Estimate(kMax, kMax, D("999999.999999"), D("999999.999999"));
       },
       "18446744073691104869.926290"},
      {"ImageCost images only", [] { return ImageCost(2, D("40"), 0, 0, D("1000"), D("1000")); }, "80.000000"},
      {"ImageCost with tokens", [] { return ImageCost(2, D("40"), 100, 0, D("1000"), D("5")); }, "80.100000"},
      {"ImageCost chat call", [] { return ImageCost(0, D("40"), 1, 0, D("0.1"), D("0")); }, "0.000001"},
      {"ImageCost of nothing", [] { return ImageCost(0, D("40"), 0, 0, D("1"), D("1")); }, "0"},
      {"FromMicro", [] { return FromMicro(1500000); }, "1.5"},
      {"FromMicro negative", [] { return FromMicro(-1); }, "-0.000001"},
      {"CreditToUSD", [] { return CreditToUSD(D("2500")); }, "2.5"},
      {"USDToCredit is not rounded", [] { return USDToCredit(D("1.2345678")); }, "1234.5678000"},
      {"IDRToCredit", [] { return IDRToCredit(D("18000"), D("18000")); }, "1000"},
      // The quotient is rounded at the 40th place before it is multiplied.
      {"IDRToCredit inexact", [] { return IDRToCredit(D("10000"), D("15000")); },
       "666.6666666666666666666666666666666666667000"},
      {"IDRToCredit without a rate", [] { return IDRToCredit(D("18000"), Zero); }, "0"},
  };
  // Comparing text and not values makes "80" and "80.000000" differ, so a lost or added rounding
  // step fails even when the amount is equal.
  for (const auto& c : cases) EXPECT_EQ(c.got().String(), c.want) << c.name;
}

// Halves round away from zero on both sides, and a smaller fraction becomes 0; Apply, by contrast,
// raises a tiny positive amount to 0.000001. An amount too large for the result is clamped: 1e30
// credits would be 1e36 micro-credits, so the int64 maximum comes back.
TEST(Pricing, MicroRoundsToWholeMicroCredits) {
  struct Case {
    std::string credits;
    std::int64_t want;
  } cases[] = {
      {"0.0000005", 1},
      {"-0.0000005", -1},
      {"0.00000049", 0},
      {"1.5", 1500000},
      {"12.3456789", 12345679},
      {"1e30", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(Micro(D(c.credits)), c.want) << c.credits;
}

// A lone comma is read as the decimal mark and underscores are dropped, but "1.234,5" with both
// marks is refused rather than guessed at. Blank input counts as zero. The error for an unreadable
// number quotes the input untrimmed, spaces included.
TEST(Parse, ReadsWhatPeopleType) {
  struct Case {
    std::string in;
    std::string want;  // the amount's text, or the error message
    // Picks ParseRate, which also rounds to six places: "0.0000005" stays as typed through Parse
    // but becomes 0.000001 as a rate.
    bool rate = false;
  } cases[] = {
      {"", "0"},
      {" \t\n", "0"},
      {" 12,5 ", "12.5"},
      {"1_000", "1000"},
      {"1e3", "1000"},
      {"-0", "0"},
      {"0.0000005", "0.0000005"},
      {"0.0000005", "0.000001", true},
      {"1,2345675", "1.234568", true},
      {"1.234,5", R"(money: "1.234,5" bukan angka yang sah)"},
      {" x ", R"(money: " x " bukan angka yang sah)"},
      {"_", R"(money: "_" bukan angka yang sah)"},
      {"NaN", R"(money: "NaN" bukan angka yang sah)"},
      {"1e999999999", R"(money: "1e999999999" bukan angka yang sah)"},
      {"abc", R"(money: "abc" bukan angka yang sah)", true},
      {"-5", "money: nilai tidak boleh negatif"},
      {"-0,01", "money: nilai tidak boleh negatif", true},
  };
  for (const auto& c : cases) {
    auto got = c.rate ? ParseRate(c.in) : Parse(c.in);
    // Success and failure share one column, so an input accepted by mistake fails too: its amount
    // is compared with the expected error message.
    EXPECT_EQ(got ? got->String() : got.error().message(), c.want) << '"' << c.in << '"' << (c.rate ? " rate" : "");
  }
}

// Amounts that round to zero lose their minus sign. FormatCreditCompact picks the unit before it
// rounds, so 999999 is 999.999 thousand and shows as "1000k", not "1M". RateInputValue divides by
// 1000 and keeps a decimal point, with at least two places for 150 ("0.15") or 2500 ("2.50"),
// while FormatRateAsUSD writes the same quotient with a comma.
TEST(Format, CreditTexts) {
  using Formatter = std::string (*)(const Decimal&);
  struct Case {
    // A plain function pointer is enough, as the formatters share one signature; the name beside
    // it is there for the failure message.
    Formatter fn;
    const char* name;
    std::string credits, want;
  } cases[] = {
      {FormatCredit, "FormatCredit", "1234.5", "1234.500000"},
      {FormatCredit, "FormatCredit", "-1.5", "-1.500000"},
      {FormatCredit, "FormatCredit", "-0.0000004", "0.000000"},

      {FormatCreditTrim, "FormatCreditTrim", "1234.5", "1.234,5"},
      {FormatCreditTrim, "FormatCreditTrim", "1000000", "1.000.000"},
      {FormatCreditTrim, "FormatCreditTrim", "0.000001", "0,000001"},
      {FormatCreditTrim, "FormatCreditTrim", "0.0000004", "0"},
      {FormatCreditTrim, "FormatCreditTrim", "-1234.5", "-1.234,5"},
      {FormatCreditTrim, "FormatCreditTrim", "12.3456789", "12,345679"},
      {FormatCreditTrim, "FormatCreditTrim", "0", "0"},
      {FormatCreditTrim, "FormatCreditTrim", "-0.0000004", "0"},
      {FormatCreditTrim, "FormatCreditTrim", "-100", "-100"},
      {FormatCreditTrim, "FormatCreditTrim", "340282366920938463463374607431768211456.5",
       "340.282.366.920.938.463.463.374.607.431.768.211.456,5"},

      {FormatCreditCompact, "FormatCreditCompact", "1500", "1,5k"},
      {FormatCreditCompact, "FormatCreditCompact", "12000", "12k"},
      {FormatCreditCompact, "FormatCreditCompact", "250000", "250k"},
      {FormatCreditCompact, "FormatCreditCompact", "999999", "1000k"},
      {FormatCreditCompact, "FormatCreditCompact", "1000000", "1M"},
      {FormatCreditCompact, "FormatCreditCompact", "2500000", "2,5M"},
      {FormatCreditCompact, "FormatCreditCompact", "-5", "0"},
      {FormatCreditCompact, "FormatCreditCompact", "0", "0"},
      {FormatCreditCompact, "FormatCreditCompact", "0.5", "0,5"},
      {FormatCreditCompact, "FormatCreditCompact", "1", "1"},
      {FormatCreditCompact, "FormatCreditCompact", "999.4", "999"},
      {FormatCreditCompact, "FormatCreditCompact", "999.5", "1.000"},
      {FormatCreditCompact, "FormatCreditCompact", "1250", "1,2k"},  // an exact tie goes to the even digit
      {FormatCreditCompact, "FormatCreditCompact", "1750", "1,8k"},
      {FormatCreditCompact, "FormatCreditCompact", "99960", "100k"},
      {FormatCreditCompact, "FormatCreditCompact", "2500000000", "2,5B"},
      {FormatCreditCompact, "FormatCreditCompact", "1000000000000", "1T"},
      {FormatCreditCompact, "FormatCreditCompact", "123456789012345", "123T"},

      {FormatCreditSummary, "FormatCreditSummary", "1234.5", "1.235"},
      {FormatCreditSummary, "FormatCreditSummary", "1000000.4", "1.000.000"},
      {FormatCreditSummary, "FormatCreditSummary", "0.25", "0,25"},
      {FormatCreditSummary, "FormatCreditSummary", "-3", "0"},

      {RateInputValue, "RateInputValue", "150", "0.15"},
      {RateInputValue, "RateInputValue", "2500", "2.50"},
      {RateInputValue, "RateInputValue", "0", "0.00"},
      {RateInputValue, "RateInputValue", "100000", "100.00"},
      {RateInputValue, "RateInputValue", "1234.5", "1.2345"},
      {RateInputValue, "RateInputValue", "0.0004", "0"},
      {RateInputValue, "RateInputValue", "0.0005", "0.000001"},

      {FormatRateAsUSD, "FormatRateAsUSD", "150", "$0,15"},
      {FormatRateAsUSD, "FormatRateAsUSD", "1234.5", "$1,2345"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(D(c.credits)), c.want) << c.name << "(" << c.credits << ")";
}

TEST(Format, TrimZerosAndGroupThousands) {
  struct Case {
    // An empty grouped text means that GroupThousands is not tried on that input, which is so for
    // the rows with a fraction.
    std::string in, trimmed, grouped;
  } cases[] = {
      {"1.500", "1.5", ""},
      {"2.000", "2", ""},
      {"-0.000", "0", ""},
      {".000", "0", ""},
      {"100", "100", "100"},
      {"0", "0", "0"},
      {"1234567", "1234567", "1.234.567"},
      {"-123", "-123", "-123"},
      {"-1234", "-1234", "-1.234"},
      {"123456", "123456", "123.456"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimZeros(c.in), c.trimmed) << c.in;
    if (!c.grouped.empty()) {
      // The minus sign must not count as a digit: "-123" stays as it is, and "-1234" gets its
      // first dot after the 1.
      EXPECT_EQ(GroupThousands(c.in), c.grouped) << c.in;
    }
  }
}

}  // namespace
}  // namespace qv::money
