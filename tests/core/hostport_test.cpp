#include "core/hostport.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(HostPart, DropsThePortOnly) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"203.0.113.7:51234", "203.0.113.7"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"203.0.113.7", "203.0.113.7"},
      {"2001:db8::1", "2001:db8::1"},  // a bare IPv6 address has no port to drop
      {"::ffff:203.0.113.7", "::ffff:203.0.113.7"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HostPart(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv
