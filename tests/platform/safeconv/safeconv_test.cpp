/*
 * Checks that the narrowing integer conversions clamp to the nearest limit of the target type
 * instead of wrapping.
 */
#include "platform/safeconv/safeconv.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace qv::safeconv {
namespace {

TEST(Safeconv, SaturatesAtTheTargetLimits) {
  struct Case {
    std::int64_t in;
    std::int32_t int32;
    std::int16_t int16;
    std::uint32_t uint32;
  } cases[] = {
      {0, 0, 0, 0},
      {-1, -1, -1, 0},
      {40000, 40000, 32767, 40000},
      {-40000, -40000, -32768, 0},
      {2147483647, 2147483647, 32767, 2147483647},
      {3000000000, 2147483647, 32767, 3000000000u},
      {-3000000000, -2147483648, -32768, 0},
      {5000000000, 2147483647, 32767, 4294967295u},
      {INT64_MIN, -2147483648, -32768, 0},
      {INT64_MAX, 2147483647, 32767, 4294967295u},
  };
  // Each input runs through all the targets: 40000 fits Int32 and Uint32 but stops at 32767 in
  // Int16, and -1 becomes 0 in Uint32.
  for (const auto& c : cases) {
    EXPECT_EQ(Int32(c.in), c.int32) << c.in;
    EXPECT_EQ(Int32FromInt64(c.in), c.int32) << c.in;
    EXPECT_EQ(Int16(c.in), c.int16) << c.in;
    EXPECT_EQ(Uint32(c.in), c.uint32) << c.in;
  }
}

TEST(Safeconv, LargeUnsignedValuesStayLarge) {
  // A size above the signed 64-bit range must not wrap to a negative value.
  const std::size_t huge = SIZE_MAX;
  // With a 64-bit size_t, SIZE_MAX read as signed would be -1, and this result would be 0.
  EXPECT_EQ(Uint32(huge), 4294967295u);
  EXPECT_EQ(Int32(huge), 2147483647);
  EXPECT_EQ(Int16(std::uint16_t{65535}), 32767);
}

}  // namespace
}  // namespace qv::safeconv
