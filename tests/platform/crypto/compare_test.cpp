#include "platform/crypto/compare.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::crypto {
namespace {

TEST(ConstantTimeEqual, SameBytesOnlyAndNeverEmpty) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string a, b;
    bool want;
  } cases[] = {
      {"same", "whsec_abc", "whsec_abc", true},
      {"one byte off at the end", "whsec_abc", "whsec_abd", false},
      {"one byte off at the start", "xhsec_abc", "whsec_abc", false},
      {"prefix of the other", "whsec_ab", "whsec_abc", false},
      {"longer than the other", "whsec_abcd", "whsec_abc", false},
      {"letter case", "WHSEC_ABC", "whsec_abc", false},
      {"bytes after a NUL", "ab\0c"s, "ab\0d"s, false},
      {"same bytes with a NUL", "ab\0c"s, "ab\0c"s, true},
      // An unset secret must not accept a caller that sent none.
      {"both empty", "", "", false},
      {"secret empty", "", "x", false},
      {"presented empty", "x", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want) << c.name;
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.want) << c.name << " (swapped)";
  }
}

}  // namespace
}  // namespace qv::crypto
