#include <gtest/gtest.h>

#include "payment/helpers.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/hash.hpp"

namespace qv::payment {
namespace {

using decimal::Decimal;

TEST(PaymentHelpers, ClassifyStatus) {
  struct Case {
    const char* status;
    const char* configured;
    std::string_view want;
  } cases[] = {
      {"  PAID ", "", StatusPaid},
      {"Refunded", "refunded", StatusFailed},  // failure words win
      {"settlement", "Settlement, capture", StatusPaid},
      {"capture", "Settlement, capture", StatusPaid},
      {"", "paid", StatusOther},
      {"pending", "", StatusOther},
      {"expired", "", StatusFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyStatus(c.status, c.configured, {"paid"}), c.want) << c.status;
  }
}

TEST(PaymentHelpers, AmountsAndMinorUnits) {
  struct Minor {
    const char* amount;
    const char* currency;
    const char* want;
  } minors[] = {{"10000.5", "idr", "10001"}, {"9.995", "USD", "1000"}, {"12", "USD", "1200"}, {"12.50", "USD", "1250"}};
  for (const auto& c : minors) {
    EXPECT_EQ(formatMinor(Decimal::Parse(c.amount).value(), c.currency), c.want) << c.amount;
  }
  struct Amount {
    const char* json;
    const char* want;  // nullptr: fails
  } amounts[] = {{R"({"a":" 15000 "})", "15000"}, {R"({"a":1.5e3})", "1500"}, {R"({"a":true})", nullptr},
                 {R"({"a":"abc"})", nullptr}};
  for (const auto& c : amounts) {
    auto doc = json::Document::Parse(c.json).value();
    auto got = parseAmount(doc.Root().Find("a"));
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.json;
      EXPECT_TRUE(got.error().Is(ErrInvalidAmount)) << c.json;
    } else {
      ASSERT_TRUE(got) << c.json;
      EXPECT_EQ(*got, Decimal::Parse(c.want).value()) << c.json;
    }
  }
  EXPECT_EQ(inferCurrency(" usd "), "USD");
  EXPECT_EQ(inferCurrency("rupiah"), "");
}

TEST(PaymentHelpers, ParseTimeLoose) {
  using namespace std::chrono;
  const auto secs = sqlcgen::Time(duration_cast<milliseconds>(seconds(1700000000)));
  EXPECT_EQ(parseTimeLoose("1700000000").value(), secs);
  EXPECT_EQ(parseTimeLoose("1700000000000").value(), secs);
  EXPECT_EQ(parseTimeLoose("2023-11-14 22:13:20").value(), secs);
  EXPECT_EQ(parseTimeLoose("2023-11-14T23:13:20+01:00").value(), secs);
  EXPECT_EQ(parseTimeLoose("2023-11-14T22:13:20.500Z").value(), secs + milliseconds(500));
  EXPECT_FALSE(parseTimeLoose("yesterday"));
}

TEST(PaymentHelpers, VerifyHMAC) {
  const std::string body = R"({"order_id":"t1"})";
  const std::string mac = crypto::HMACSHA256("s3cret", body);
  const std::string hex = crypto::EncodeHex(mac);
  std::string upper = hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string url = crypto::EncodeBase64URL(mac);
  struct Case {
    std::string sig;
    const char* encoding;
    bool want;
  } cases[] = {
      {hex, "hex", true},
      {upper, "hex", true},
      {"sha256=" + hex, "hex", true},
      {crypto::EncodeBase64(mac), "base64", true},
      {url, "base64", true},
      {hex, "base64", false},
      {"   ", "hex", false},
      {crypto::EncodeHex(crypto::HMACSHA256("other", body)), "hex", false},
      {hex.substr(0, 62), "hex", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyHMAC("s3cret", body, c.sig, c.encoding), c.want) << c.sig;
}

TEST(PaymentHelpers, TimestampTolerance) {
  using namespace std::chrono;
  const auto now = system_clock::time_point(seconds(1700000000));
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"1699999700", true},   // exactly 300 seconds old
      {"1699999699", false},  // 301
      {"1700000301", false},  // 301 ahead
      {"1700000000000", true},
      {"2023-11-14T22:13:20Z", true},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = TimestampOK(c.value, seconds(300), now);
    ASSERT_TRUE(r) << c.value;
    EXPECT_EQ(r->Ok, c.ok) << c.value;
  }
  EXPECT_FALSE(TimestampOK("soon", seconds(300), now));
}

TEST(PaymentHelpers, RegistryKeepsFirstPosition) {
  Registry r;
  r.Register(NewPakasir());
  r.Register(NewManual());
  r.Register(NewLemonSqueezy());
  r.Register(NewManual());
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"pakasir", "manual", "lemonsqueezy"}));
  EXPECT_EQ(r.Get("Pakasir"), nullptr);
  EXPECT_NE(r.Get("manual"), nullptr);
}

}  // namespace
}  // namespace qv::payment
