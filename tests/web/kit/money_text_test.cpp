// The money forms of the pages: a non-zero amount never reads as zero, one
// decimal mark, thousands grouped.
#include <gtest/gtest.h>

#include "billing/money/money.hpp"
#include "web/kit/money_text.hpp"

namespace qv::web {
namespace {

decimal::Decimal D(std::string_view s) { return *money::Parse(s); }

TEST(MoneyText, DollarsOfCredit) {
  const struct {
    std::string_view credits;
    std::string_view want;
  } cases[] = {
      {"0", "$0,00"},
      {"10248.656825", "$10,25"},
      {"1234567", "$1.234,57"},
      {"500", "$0,50"},
      {"10", "$0,01"},             // exactly a cent
      {"9.9999", "$0,01"},         // rounds up to a cent
      {"4", "$0,004"},             // below a cent: two significant digits
      {"0.123456", "$0,00012"},
      {"0.000001", "$0,000000001"},  // the smallest stored charge
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usdText(D(c.credits)), c.want) << c.credits;
  }
  EXPECT_EQ(usdText(-D("2000")), "-$2,00");
  EXPECT_EQ(usdText(-D("0.5")), "-$0,0005");
}

TEST(MoneyText, CreditCounts) {
  const struct {
    std::string_view credits;
    std::string_view want;
  } cases[] = {
      {"0", "0"},
      {"10248.656825", "10.248,66"},
      {"5000", "5.000"},
      {"12.5", "12,5"},
      {"0.5", "0,5"},
      {"0.000123", "0,00012"},
      {"0.000001", "0,000001"},
      {"0.999999", "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(creditText(D(c.credits)), c.want) << c.credits;
  }
  EXPECT_EQ(creditText(-D("1500")), "-1.500");
}

TEST(MoneyText, PaymentsCarryTheirCurrency) {
  EXPECT_EQ(paymentText(D("150000"), "IDR"), "150.000 IDR");
  EXPECT_EQ(paymentText(D("12.5"), "USD"), "12,50 USD");
}

// A balance reads in credit wherever it is shown, its dollars under it.
TEST(MoneyText, BalanceFigures) {
  const struct {
    const char* credits;
    const char* shortText;
    const char* full;
    const char* usd;
  } cases[] = {
      {"0", "0 credit", "0 credit", "≈ $0,00"},
      {"999.5", "999,5 credit", "999,5 credit", "≈ $1,00"},
      {"12345.678", "12,3k credit", "12.345,68 credit", "≈ $12,35"},
      {"2500000", "2,5M credit", "2.500.000 credit", "≈ $2.500,00"},
      {"-1500", "-1.500 credit", "-1.500 credit", "≈ -$1,50"},
  };
  for (const auto& c : cases) {
    // The parser takes no sign; a debt is the negation.
    const std::string_view text = c.credits;
    const auto f = balanceFigure(text.starts_with('-') ? -D(text.substr(1)) : D(text));
    EXPECT_EQ(f.Short, c.shortText) << c.credits;
    EXPECT_EQ(f.Full, c.full) << c.credits;
    EXPECT_EQ(f.USD, c.usd) << c.credits;
  }
}

// Credit as typed here: "." groups thousands unless it is the only mark and
// does not group three digits; with a comma, the comma is the decimal mark.
TEST(MoneyText, CreditInput) {
  const struct {
    const char* typed;
    const char* want;
  } cases[] = {
      {"1500", "1500"},       {" 1.500 ", "1500"},  {"1.000.000", "1000000"}, {"1.000,50", "1000.50"},
      {"0,5", "0.5"},         {"1.5", "1.5"},       {"12 500", "12500"},      {"lima", "lima"},
  };
  for (const auto& c : cases) EXPECT_EQ(creditInputText(c.typed), c.want) << c.typed;
}

}  // namespace
}  // namespace qv::web
