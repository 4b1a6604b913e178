/*
 * Pins down the pure helpers behind the payment code with tables of inputs and expected results:
 * status words, amounts, loose times, checkout addresses, webhook signatures, timestamp tolerance
 * and the provider registry. No database or network is involved, so a failure here points at
 * parsing or rounding rather than at the service. Most tests loop over a local case table and
 * print the input on failure. The HMAC helper is tested twice, once against this program's own
 * hash functions and once against fixed vectors.
 */
#include <gtest/gtest.h>

#include <limits>

#include "payment/helpers.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/hash.hpp"

namespace qv::payment {
namespace {

using decimal::Decimal;

TEST(PaymentHelpers, ClassifyStatus) {
  // A blank configured list falls back to the paid words passed as the third argument, which is
  // why "  PAID " with "" is paid. Matching ignores case and surrounding spaces, and a configured
  // list is split at commas.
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
  // The minor unit depends on the currency. USD has two places, so 9.995 becomes 999.5 cents and
  // rounds to 1000; IDR is sent in whole rupiah, so 10000.5 rounds to 10001. In both rows a half
  // goes up.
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
    // Text and numbers are both accepted: " 15000 " is trimmed, and 1.5e3 is read as 1500. A
    // boolean or a word gives ErrInvalidAmount rather than a zero amount.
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
  // A word that is not a currency code yields an empty string, not a guess.
  EXPECT_EQ(inferCurrency("rupiah"), "");
}

TEST(PaymentHelpers, ParseTimeLoose) {
  using namespace std::chrono;
  // 1700000000 seconds is 2023-11-14 22:13:20 UTC, the instant that the next four spellings must
  // all give.
  const auto secs = sqlcgen::Time(duration_cast<milliseconds>(seconds(1700000000)));
  EXPECT_EQ(parseTimeLoose("1700000000").value(), secs);
  // Bare digits carry no unit, so magnitude decides: this 13-digit value is taken as milliseconds,
  // the 10-digit one above as seconds.
  EXPECT_EQ(parseTimeLoose("1700000000000").value(), secs);
  // A time without a zone is read as UTC; the next line's 23:13:20 at +01:00 is the same instant.
  EXPECT_EQ(parseTimeLoose("2023-11-14 22:13:20").value(), secs);
  EXPECT_EQ(parseTimeLoose("2023-11-14T23:13:20+01:00").value(), secs);
  EXPECT_EQ(parseTimeLoose("2023-11-14T22:13:20.500Z").value(), secs + milliseconds(500));
  EXPECT_FALSE(parseTimeLoose("yesterday"));
  // Past the years 0001 to 9999 there is no time to store: no wrap-around.
  for (const char* v : {"9223372036854775807", "-9223372036854775808", "253402300800", "0000-01-01 00:00:00"}) {
    // 253402300800 is one second after 9999-12-31 23:59:59, the first value too large when read as
    // seconds.
    EXPECT_FALSE(parseTimeLoose(v)) << v;
  }
  // The last millisecond of the year 9999 is still accepted, which fixes the upper bound exactly.
  EXPECT_EQ(parseTimeLoose("253402300799999").value(), sqlcgen::Time(milliseconds(253402300799999)));
}

TEST(PaymentHelpers, CheckoutAddress) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {" https://pay.example/c/1?x=1 ", "https://pay.example/c/1?x=1"},
      {"HTTP://pay.example", "HTTP://pay.example"},
      {"https://pay.example/c\r\nSet-Cookie: sid=1", ""},
      {"https://pay.example/c\nx", ""},
      {"https://pay.example/c x", ""},
      {"javascript:alert(1)", ""},
      {"//evil.example/c", ""},
      {"/local/path", ""},
      {"https:///nohost", ""},
      {"ftp://pay.example/c", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The result is the trimmed address, or an empty string when it is refused. Only http and
    // https with a host pass, the scheme in either case. A line break or space inside refuses the
    // whole address instead of being stripped, so no part of it can start a new header line.
    EXPECT_EQ(checkoutAddress(c.url), c.want) << c.url;
  }
}

TEST(PaymentHelpers, VerifyHMAC) {
  const std::string body = R"({"order_id":"t1"})";
  const std::string mac = crypto::HMACSHA256("s3cret", body);
  const std::string hex = crypto::EncodeHex(mac);
  std::string upper = hex;
  // The cast matters because toupper is undefined for a negative char.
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
  // The 64 hex digits are also legal base64 characters, but they decode to 48 bytes instead of 32,
  // so the wrong encoding fails. Cutting the hex to 62 digits leaves 31 bytes, and a shorter MAC
  // must not pass as a prefix match.
  for (const auto& c : cases) EXPECT_EQ(VerifyHMAC("s3cret", body, c.sig, c.encoding), c.want) << c.sig;
}

// Vectors made outside this program, by OpenSSL:
//   printf '%s' "$body" | openssl dgst -sha256 -hmac "$secret" -hex
//   printf '%s' "$body" | openssl dgst -sha256 -hmac "$secret" -binary | openssl base64 -A
// (the second piped through tr '+/' '-_' | tr -d '=' for the URL-safe form).
TEST(PaymentHelpers, VerifyHMACAgainstOpenSSL) {
  const std::string paid = R"({"order_id":"t1","status":"completed","amount":150000})";
  const std::string event = R"({"meta":{"event_name":"order_created"}})";
  struct Case {
    const char* name;
    std::string secret, body, sig, encoding;
    bool want;
  } cases[] = {
      {"hex", "pakasir-hook-secret", paid, "c489936255f3dea6b7e3659b1159564848b551d38148ee6f2552cecf02d26468", "hex",
       true},
      {"hex with prefix", "pakasir-hook-secret", paid,
       "sha256=C48B27A7D2A17A0F26F62210BC00F94F125011116E2C8D4C9187EB3DDAD6FDD0", "hex", true},
      {"base64", "pakasir-hook-secret", paid, "xIjuj0Kdsg1s3eLUnHL6YaGPHSKyTW2ZvXfkAssQ/bW=", "base64", true},
      {"empty body", "pakasir-hook-secret", "", "ee7bb7133e39b8cdb1d0c0b8239ef46f8264496ec8754d34d92c345f9851d2b9",
       "hex", true},
      {"url-safe base64", "ls-secret", event, "_qfCsE10fvV1h0SmUiEmKQOmAgR_efoajvFKGslJjpB", "base64", true},
      {"another body", "pakasir-hook-secret", paid + " ",
       "c489936255f3dea6b7e3659b1159564848b551d38148ee6f2552cecf02d26468", "hex", false},
      {"another secret", "ls-secret", paid, "c489936255f3dea6b7e3659b1159564848b551d38148ee6f2552cecf02d26468", "hex",
       false},
  };
  // The prefixed vector is in upper case and the URL-safe one has no padding, so both variations
  // are held to independent values. One space added to the body is enough to fail.
  for (const auto& c : cases) EXPECT_EQ(VerifyHMAC(c.secret, c.body, c.sig, c.encoding), c.want) << c.name;
}

TEST(PaymentHelpers, TimestampTolerance) {
  using namespace std::chrono;
  // The clock is passed in, so the limits can be tested to the second: 1700000000 - 1699999700 =
  // 300 is accepted, 301 in either direction is not.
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
    // An empty value is a readable answer, not OK, while text that is no time at all ("soon"
    // below) is an error. Callers have to handle the two separately.
    auto r = TimestampOK(c.value, seconds(300), now);
    ASSERT_TRUE(r) << c.value;
    EXPECT_EQ(r->Ok, c.ok) << c.value;
  }
  EXPECT_FALSE(TimestampOK("soon", seconds(300), now));

  // Times no calendar holds are stale, however their arithmetic would wrap;
  // so is everything past a tolerance that covers any real time.
  const char* beyond[] = {"9223372036854775807", "-9223372036854775808", "253402300800000", "999999999999",
                          "-62135596801"};
  // 999999999999 is still read as seconds and so lies far past the year 9999; -62135596801 is one
  // second before the year 1.
  for (const char* v : beyond) {
    for (auto tol : {seconds(300), seconds(std::numeric_limits<std::int64_t>::max())}) {
      auto r = TimestampOK(v, tol, now);
      ASSERT_TRUE(r) << v;
      EXPECT_FALSE(r->Ok) << v << " within " << tol.count();
    }
  }
  // One second after 1970 is about 1.7 billion seconds old, yet a real time, so the widest
  // tolerance accepts it.
  auto wide = TimestampOK("1", seconds(std::numeric_limits<std::int64_t>::max()), now);
  ASSERT_TRUE(wide);
  EXPECT_TRUE(wide->Ok);
}

TEST(PaymentHelpers, RegistryKeepsFirstPosition) {
  Registry r;
  r.Register(NewPakasir());
  r.Register(NewManual());
  r.Register(NewLemonSqueezy());
  r.Register(NewManual());
  // Registering "manual" a second time leaves it at its first position and adds no second entry.
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"pakasir", "manual", "lemonsqueezy"}));
  // Lookup is by exact name: a different case finds nothing and gives null.
  EXPECT_EQ(r.Get("Pakasir"), nullptr);
  EXPECT_NE(r.Get("manual"), nullptr);
}

}  // namespace
}  // namespace qv::payment
