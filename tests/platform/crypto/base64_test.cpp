#include "platform/crypto/base64.hpp"

#include <gtest/gtest.h>

namespace qv::crypto {
namespace {

TEST(Base64, RoundTripsAndRefusesWhatItNeverWrites) {
  const std::string binary("\x00\xff\xfe\x10\x80", 5);
  struct Case {
    std::string bytes, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {binary, "AP/+EIA=", "AP_-EIA"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.std) << c.std;
    EXPECT_EQ(EncodeBase64URL(c.bytes), c.url) << c.std;
    auto back = DecodeBase64(c.std);
    ASSERT_TRUE(back.has_value()) << c.std;
    EXPECT_EQ(*back, c.bytes) << c.std;
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm-v", "Zg=a", "=Zg="}) {
    EXPECT_FALSE(DecodeBase64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qv::crypto
