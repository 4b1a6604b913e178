/*
 * Checks the table of default system settings and the readers that turn setting text into numbers.
 * The first test walks the table and runs its defaults through those readers; the others try the
 * readers on hand-written text. The readers report no error: the integer ones return the fallback
 * their caller passes, and the list one leaves out entries it cannot use.
 */
#include "constants/constants.hpp"

#include <gtest/gtest.h>

#include <set>

#include "config/config.hpp"

namespace qv::constants {
namespace {

TEST(SystemConfigDefaults, TwentyTwoKeysEachReadableByItsReader) {
  std::set<std::string_view> keys;
  for (const auto& e : SystemConfigDefaults()) {
    EXPECT_TRUE(keys.insert(e.Key).second) << "listed twice: " << e.Key;
    EXPECT_EQ(SystemConfigDefault(e.Key), e.Default) << e.Key;
  }
  EXPECT_EQ(keys.size(), 22u);

  // A default its own reader could not parse would silently become the
  // reader's literal instead.
  for (auto key : {KeyRateLimitPerMinute, KeyPaymentWindowMinutes, KeyWebhookGraceMinutes,
                   KeyDashboardRefreshSeconds, KeyBYOKQuotaPerMonth, KeyAIUpstreamCostPercent}) {
    // A missing key becomes "x", which is no integer, so an absent key and an unreadable default
    // both end as -1 and fail here.
    EXPECT_NE(IntSetting(SystemConfigDefault(key).value_or("x"), -1), -1) << key;
  }
  for (auto key : {KeyTopupIDRPerUSD, KeyTopupMinIDR, KeyTopupMaxIDR, KeyTopupMinUSD, KeyTopupMaxUSD, KeyGrantMaxUSD}) {
    EXPECT_GT(Int64Setting(SystemConfigDefault(key).value_or("x"), -1), 0) << key;
  }
  // The list reader drops bad entries silently, so only the count shows that one was lost.
  EXPECT_EQ(IntListSetting(SystemConfigDefault(KeyTopupNominalsIDR).value_or("")).size(), 5u);
  EXPECT_EQ(IntListSetting(SystemConfigDefault(KeyTopupNominalsUSD).value_or("")).size(), 5u);
  EXPECT_EQ(SystemConfigDefault(KeyMarketBaseURL), config::DefaultMarketBaseURL);
  EXPECT_EQ(SystemConfigDefault(KeyDisplayTimeZone), "Asia/Jakarta");
  EXPECT_EQ(SystemConfigDefault(KeyInvoiceIssuerTaxID), "") << "no made-up seller details";

  // Keys are case-sensitive.
  EXPECT_FALSE(SystemConfigDefault("RateLimitPerMinute").has_value());
  EXPECT_FALSE(SystemConfigDefault("").has_value());
}

TEST(SettingValues, UnparsableTextGivesTheCallersDefault) {
  struct Case {
    std::string_view value;
    int want_int;
    std::int64_t want_int64;
  } cases[] = {
      {"75", 75, 75},
      {" 120\t", 120, 120},
      {"+5", 5, 5},
      {"-3", -3, -3},
      {"lots", 7, 7},
      {"", 7, 7},
      {"1.5", 7, 7},
      {"1_000", 7, 7},
      {"+-1", 7, 7},
      {"3000000000", 7, 3000000000},
      {"99999999999999999999", 7, 7},
  };
  // No input is itself 7, so a 7 is always the fallback. The widths differ only at 3000000000,
  // which is above the 32-bit maximum of 2147483647 but fits in 64 bits.
  for (const auto& c : cases) {
    EXPECT_EQ(IntSetting(c.value, 7), c.want_int) << c.value;
    EXPECT_EQ(Int64Setting(c.value, 7), c.want_int64) << c.value;
  }
}

TEST(SettingValues, AmountListsKeepOnlyPositiveIntegersInOrder) {
  struct Case {
    std::string_view value;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"10000,25000,50000,100000,1000000", {10000, 25000, 50000, 100000, 1000000}},
      {"word,0,5000", {5000}},
      {"5, x, 10, -3, 0", {5, 10}},
      {" 7 ,, 7 ", {7, 7}},
      {"", {}},
      {",,,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(IntListSetting(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace qv::constants
