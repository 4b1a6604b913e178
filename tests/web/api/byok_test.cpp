#include <gtest/gtest.h>

#include <regex>

#include "byok/byok.hpp"
#include "web/api/relay.hpp"

namespace qv::web::api {
namespace {

decimal::Decimal D(std::string_view s) { return *decimal::Decimal::Parse(s); }

TEST(V1BYOK, FeeEstimateRoundsToSixPlaces) {
  struct Case {
    const char* estimate;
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
    EXPECT_EQ(byokFeeEstimate(D(c.estimate), D(c.percent)).StringFixed(6), c.fee) << c.estimate << " " << c.percent;
  }
}

TEST(V1BYOK, PeriodIsYearAndMonth) {
  EXPECT_TRUE(std::regex_match(byok::PeriodMonth(), std::regex(R"(\d{4}-(0[1-9]|1[0-2]))"))) << byok::PeriodMonth();
}

}  // namespace
}  // namespace qv::web::api
