#include <gtest/gtest.h>

#include <regex>

#include "byok/byok.hpp"

namespace qv::web::api {
namespace {

TEST(V1BYOK, PeriodIsYearAndMonth) {
  EXPECT_TRUE(std::regex_match(byok::PeriodMonth(), std::regex(R"(\d{4}-(0[1-9]|1[0-2]))"))) << byok::PeriodMonth();
}

}  // namespace
}  // namespace qv::web::api
