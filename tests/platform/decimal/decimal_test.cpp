#include "platform/decimal/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qv::decimal {
namespace {

// 2^128 - 1 and 2^128: the edge between inline and heap coefficients.
const std::string kMax128 = "340282366920938463463374607431768211455";
const std::string kPast128 = "340282366920938463463374607431768211456";

Decimal D(const std::string& s) {
  auto d = Decimal::Parse(s);
  EXPECT_TRUE(d.has_value()) << s;
  return d.value_or(Decimal());
}

TEST(DecimalParse, TextRoundTripsAndNormalises) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // PostgreSQL numeric output reads back unchanged.
      {"0", "0"},
      {"0.00", "0.00"},
      {"1234.500000", "1234.500000"},
      {"-0.000001", "-0.000001"},
      {"99999999999999.999999", "99999999999999.999999"},
      {kMax128, kMax128},
      {kPast128, kPast128},
      {"-" + kPast128 + ".000001", "-" + kPast128 + ".000001"},
      {"123456789012345678901234567890123456789012345678901234567890.123456",
       "123456789012345678901234567890123456789012345678901234567890.123456"},
      {"0.0000000000000000000000000000000000000000000000000001", "0.0000000000000000000000000000000000000000000000000001"},
      // Other accepted spellings.
      {"-0", "0"},
      {"-0.00", "0.00"},
      {"+5", "5"},
      {".5", "0.5"},
      {"3.", "3"},
      {"007.10", "7.10"},
      {"1.5e3", "1500"},
      {"1.50E1", "15.0"},
      {"25E-4", "0.0025"},
      {"-1.2e+2", "-120"},
      {"0e5", "0"},
      {"1e40", "10000000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    auto d = Decimal::Parse(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->String(), c.want) << c.in;
  }
}

TEST(DecimalParse, RejectsAnythingElse) {
  for (const char* bad : {"", " 1", "1 ", "+", "-", ".", "-.", "1.2.3", "1e", "1e+", "e5", "1_000", "1,5", "NaN", "nan",
                          "Infinity", "inf", "0x10", "--1", "1e1.5", "1.5f", "\xD9\xA1"}) {
    auto d = Decimal::Parse(bad);
    EXPECT_FALSE(d.has_value()) << bad;
  }
  auto d = Decimal::Parse("12a");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), R"(decimal: cannot parse "12a")");
}

TEST(DecimalParse, BoundsSizeBeforeBuildingTheNumber) {
  // A typed exponent must not make the program build a huge number.
  for (const char* bad : {"1e999999999", "1e99999999999999999999999", "1e-16384", "0.1e-16383", "1e131072"}) {
    EXPECT_FALSE(Decimal::Parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(D("1e-16383").Round(16382).String(), "0." + std::string(16382, '0'));
  EXPECT_TRUE(Decimal::Parse("1e131071").has_value());
}

TEST(DecimalArithmetic, AddSubtractMultiplyKeepExactDigits) {
  enum Op { kAdd, kSub, kMul };
  struct Case {
    std::string a;
    Op op;
    std::string b, want;
  } cases[] = {
      {"0.1", kAdd, "0.02", "0.12"},
      {"1.5", kSub, "2.25", "-0.75"},
      {"1", kSub, "1.00", "0.00"},
      {"-3", kAdd, "3", "0"},
      {kMax128, kAdd, "1", kPast128},
      {"-" + kPast128, kAdd, "1", "-" + kMax128},
      {kPast128, kSub, kPast128 + ".5", "-0.5"},
      {kMax128, kAdd, "0.1", kMax128 + ".1"},
      {"1.5", kMul, "-2.50", "-3.750"},
      {"-0.001", kMul, "0", "0.000"},
      {"150.000000", kMul, "1000", "150000.000000"},
      {"99999999999999999999", kMul, "99999999999999999999", "9999999999999999999800000000000000000001"},
      {"340282366920938463463374607431768211457", kMul, "340282366920938463463374607431768211457",
       "115792089237316195423570985008687907853950549399482440966384333222776666062849"},
      {"1606938044258990275541962092341162602522202993782792835301376", kMul, "-0.000001",
       "-1606938044258990275541962092341162602522202993782792835.301376"},
  };
  for (const auto& c : cases) {
    const Decimal a = D(c.a), b = D(c.b);
    const Decimal got = c.op == kAdd ? a + b : c.op == kSub ? a - b : a * b;
    EXPECT_EQ(got.String(), c.want) << c.a << " op" << c.op << " " << c.b;
  }
}

TEST(DecimalArithmetic, DivisionCarriesFortyPlacesRoundedHalfAwayFromZero) {
  const std::string tie_divisor = "2" + std::string(40, '0');  // 1 / it ends in an exact 5 at the 41st place
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"1", "3", "0.3333333333333333333333333333333333333333"},
      {"2", "3", "0.6666666666666666666666666666666666666667"},
      {"-2", "3", "-0.6666666666666666666666666666666666666667"},
      {"2", "-3", "-0.6666666666666666666666666666666666666667"},
      {"355", "113", "3.141592920353982300884955752212389380531"},
      {"1", "1125899906842624", "0.0000000000000008881784197001252323389053"},
      // Exact quotients carry no trailing zeros.
      {"1500000", "1000000", "1.5"},
      {"0.450000000000", "1", "0.45"},
      {"22.5", "0.75", "30"},
      {"18000", "18000", "1"},
      {"12", "0.01", "1200"},
      // Powers of ten only move the point, but still round at the 40th place.
      {"0.00000000000000000000000000000000000000005", "1", "0.0000000000000000000000000000000000000001"},
      {"-0.00000000000000000000000000000000000000005", "10", "0"},
      {"-0.00000000000000000000000000000000000000005", "1", "-0.0000000000000000000000000000000000000001"},
      // Divisors of two and three limbs, and ties decided by the remainder.
      {"1", "3000000000000000000000000000000", "0.0000000000000000000000000000003333333333"},
      {"1", tie_divisor, "0.0000000000000000000000000000000000000001"},
      {"-1", tie_divisor, "-0.0000000000000000000000000000000000000001"},
      {"1", "20000000000000000000000000000000000000001", "0"},
      {"-0.0000000000000000000000000000000000000003", "2", "-0.0000000000000000000000000000000000000002"},
      {"-12345678901234567890.1234567890123456789012345678901234567891", "2",
       "-6172839450617283945.0617283945061728394506172839450617283946"},
      {"100000000000000000000000000000000000000000000000000000000000", "340282366920938463463374607431768211457",
       "293873587705571876992.1841343055614194538027723375124359146493"},
      {"123456789012345678901234567890123456789012345678901234567890", "-987654321098765432109876543210987654321",
       "-124999998860937500014.2382812498220214843897247313313784408582"},
      // A divisor whose first guessed quotient digit is one too high.
      {"5789604461865809771806259423973063469.0811064122948886899312968799926077095934",
       "3138550867693340382258177078524771671542222445774349795328", "0.0000000000000000000018446744073709551616"},
      {"1e50", "7", "14285714285714285714285714285714285714285714285714.2857142857142857142857142857142857142857"},
      // A zero divisor gives 0 instead of failing.
      {"5", "0", "0"},
      {"0", "7", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.a).Div(D(c.b)).String(), c.want) << c.a << " / " << c.b;
  }
  EXPECT_EQ(kDivisionPrecision, 40);
}

TEST(DecimalRound, HalfAwayFromZero) {
  struct Case {
    std::string in;
    int places;
    std::string round, fixed;
  } cases[] = {
      {"2.5", 0, "3", "3"},
      {"-2.5", 0, "-3", "-3"},
      {"2.4999", 0, "2", "2"},
      {"999.5", 0, "1000", "1000"},
      {"1.005", 2, "1.01", "1.01"},
      {"-1.005", 2, "-1.01", "-1.01"},
      {"-1.0049", 2, "-1.00", "-1.00"},
      {"0.0000005", 6, "0.000001", "0.000001"},
      {"-0.0000005", 6, "-0.000001", "-0.000001"},
      {"0.00000049", 6, "0.000000", "0.000000"},
      {"-0.0000004", 6, "0.000000", "0.000000"},
      {"1.5", 6, "1.500000", "1.500000"},
      {"3", 2, "3.00", "3.00"},
      {"12.3456789", 6, "12.345679", "12.345679"},
      {"0.4", -1, "0", "0"},
      {kMax128 + ".5", 0, kPast128, kPast128},
      {"-123456789012345678901234567890123456789012.5", 0, "-123456789012345678901234567890123456789013",
       "-123456789012345678901234567890123456789013"},
      {"0." + std::string(45, '0') + "5", 6, "0.000000", "0.000000"},
  };
  for (const auto& c : cases) {
    const Decimal d = D(c.in);
    EXPECT_EQ(d.Round(c.places).String(), c.round) << c.in << " at " << c.places;
    EXPECT_EQ(d.StringFixed(c.places), c.fixed) << c.in << " at " << c.places;
  }
}

TEST(DecimalCompare, ByValueAcrossScalesAndSizes) {
  struct Case {
    std::string a, b;
    int want;  // sign of a - b
  } cases[] = {
      {"1.50", "1.5", 0},
      {"-0", "0.000", 0},
      {"0.1", "0.10000000000000000000000000000000000000001", -1},
      {"-2", "-1.99", -1},
      {"-1", "1", -1},
      {"0", "-0.000001", 1},
      {kPast128, kMax128 + ".999", 1},
      {"-" + kPast128, "-" + kMax128, -1},
      {kMax128, "0." + std::string(45, '0') + "1", 1},
      {"34028236692093846346337460743176821145", "34028236692093846346337460743176821145.00000000", 0},
  };
  for (const auto& c : cases) {
    const Decimal a = D(c.a), b = D(c.b);
    const auto want = c.want <=> 0;
    EXPECT_EQ(a <=> b, want) << c.a << " vs " << c.b;
    EXPECT_EQ(b <=> a, 0 <=> c.want) << c.b << " vs " << c.a;
    EXPECT_EQ(a == b, c.want == 0) << c.a << " == " << c.b;
  }
}

TEST(DecimalConvert, IntegerPartSaturatesAndDoubleIsNearest) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string in;
    std::int64_t want;
  } cases[] = {
      {"12.9", 12},
      {"-12.9", -12},
      {"0.5", 0},
      {"9223372036854775807.9", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"1e30", kMax},
      {"-1e50", kMin},
      {"1e50", kMax},
      {"123456789012345678901234567890123456789012345.123456e-30", 123456789012345},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.in).ToInt64(), c.want) << c.in;

  EXPECT_EQ(D("0.1").ToDouble(), 0.1);
  EXPECT_EQ(D("-2500000.5").ToDouble(), -2500000.5);
  EXPECT_EQ(D("1e300").ToDouble(), 1e300);
}

TEST(DecimalValue, HeapCoefficientsSurviveCopiesAndMoves) {
  const Decimal big = D(kPast128 + "123");
  std::vector<Decimal> v(3, big);
  v.push_back(D("1.5"));
  v[1] = v[3];        // heap value replaced by an inline one
  v[3] = v[0];        // and the other way
  v[2] = std::move(v[0]);
  Decimal moved = std::move(v[2]);
  EXPECT_EQ(moved, big);
  EXPECT_EQ(v[1].String(), "1.5");
  EXPECT_EQ(v[3].String(), big.String());
  EXPECT_EQ(big.Neg().Neg(), big);
  EXPECT_EQ(big.Neg().Abs(), big);
  EXPECT_EQ(Decimal().Neg().String(), "0");
  EXPECT_EQ(big.Neg().Sign(), -1);
  EXPECT_EQ((big - big).Sign(), 0);

  constexpr Decimal kMicro = Decimal::New(1, 6);
  EXPECT_EQ(kMicro.String(), "0.000001");
  EXPECT_EQ(Decimal::New(std::numeric_limits<std::int64_t>::min(), 0).String(), "-9223372036854775808");
}

}  // namespace
}  // namespace qv::decimal
