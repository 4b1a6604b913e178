/*
 * Checks webhook verification against one fixed delivery, then the parsing of its body. The
 * secret, id, timestamp, body and signature belong together, and the tests vary one of them or the
 * current time to see which changes are refused. Parsing takes two steps: the event yields its
 * type and its data, and the data is parsed again into a user whose email and name are derived.
 */
#include <gtest/gtest.h>

#include "auth/clerk.hpp"

namespace qv::auth {
namespace {

using namespace std::chrono_literals;

// A delivery signed with node's crypto (HMAC-SHA256 over id.ts.body with
// the base64-decoded secret).
constexpr std::string_view kSecret = "whfga_gKNmrgWbgE71OXU7JOzvJhieo9sem3XzsgQ8RYNuZda=";
constexpr std::string_view kID = "msg_2Zk3example";
constexpr std::string_view kTS = "1765700000";
// The signature covers these exact bytes, so even a change of spacing here needs a new kSig.
constexpr std::string_view kBody =
    R"({"type":"user.created","data":{"id":"user_abc","first_name":"Ana","last_name":"Lee","email_addresses":[{"id":"e1","email_address":"Ana@Example.com"}],"primary_email_address_id":"e1"}})";
constexpr std::string_view kSig = "v1,aZkchDt5VPjupfPO8ZzEtBsNY93SH4GxWtDXzhHz/Ug=";
// The same instant as kTS. The two have to change together, or the tolerance cases measure from
// the wrong moment.
const auto kSent = std::chrono::system_clock::time_point(1765700000s);

TEST(ClerkWebhook, VerifiesAsSvixSigns) {
  const std::string other_version = "v2,aZkchDt5VPjupfPO8ZzEtBsNY93SH4GxWtDXzhHz/Ug=";
  // A signature header may hold several entries separated by spaces. The first one here has its
  // opening characters altered, so acceptance requires going on to the second.
  const std::string later_entry = "v1,AAAAchDt5VPjupfPO8ZzEtBsNY93SH4GxWtDXzhHz/Ug= " + std::string(kSig);
  std::string changed_body(kBody);
  // Index 10 is the "s" of "user", giving "uXer.created". The body is still well-formed JSON, so
  // the signature check has to be what refuses it.
  changed_body[10] = 'X';
  struct Case {
    const char* name;
    std::string secret;
    std::string sig;
    std::string body;
    // Added to the sending time to get "now": 299s makes the message 299 s old, -299s puts it 299
    // s in the future. The tolerance applies in both directions.
    std::chrono::seconds late;
    bool ok;
    const char* detail;  // in the error text
  };
  const Case cases[] = {
      {"signed", std::string(kSecret), std::string(kSig), std::string(kBody), 0s, true, ""},
      {"without the vendor prefix", std::string(kSecret.substr(6)), std::string(kSig), std::string(kBody), 0s, true, ""},
      {"299 s old", std::string(kSecret), std::string(kSig), std::string(kBody), 299s, true, ""},
      {"299 s ahead", std::string(kSecret), std::string(kSig), std::string(kBody), -299s, true, ""},
      {"only a later entry matches", std::string(kSecret), later_entry, std::string(kBody), 0s, true, ""},
      {"301 s old", std::string(kSecret), std::string(kSig), std::string(kBody), 301s, false, "toleransi"},
      {"other version only", std::string(kSecret), other_version, std::string(kBody), 0s, false, ""},
      {"one byte of the body changed", std::string(kSecret), std::string(kSig), changed_body, 0s, false, ""},
      {"blank secret", "  ", std::string(kSig), std::string(kBody), 0s, false, "signing secret kosong"},
      {"secret not base64", "whsec_***", std::string(kSig), std::string(kBody), 0s, false, "didekode"},
  };
  for (const auto& c : cases) {
    auto r = VerifyClerkWebhook(c.secret, {kID, kTS, c.sig}, c.body, kSent + c.late);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      // Every refusal in the table carries this one sentinel, including an unusable secret; the
      // message text tells the causes apart.
      EXPECT_TRUE(r.error().Is(ErrInvalidSignature)) << c.name;
      EXPECT_NE(r.error().message().find(c.detail), std::string::npos) << c.name << ": " << r.error().message();
    }
  }
}

TEST(ClerkWebhook, RefusesMissingHeadersAndBadTimestamps) {
  EXPECT_NE(VerifyClerkWebhook(kSecret, {"", kTS, kSig}, kBody, kSent).error().message().find("tidak lengkap"),
            std::string::npos);
  // Digits followed by a letter are refused as a whole, not read as 17657.
  EXPECT_NE(VerifyClerkWebhook(kSecret, {kID, "17657x", kSig}, kBody, kSent).error().message().find("timestamp tidak valid"),
            std::string::npos);
}

TEST(ClerkWebhook, ReadsTheUserObject) {
  auto ev = ParseClerkEvent(kBody);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "user.created");
  auto d = ParseClerkUserData(ev->Data);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->primaryEmail(), "ana@example.com");
  EXPECT_EQ(d->displayName(), "Ana Lee");

  auto unmatched = ParseClerkUserData(
      R"({"id":"u","username":" ana ","primary_email_address_id":"zz","email_addresses":[{"id":"a","email_address":"First@x.io"},{"id":"b","email_address":"second@x.io"}]})");
  ASSERT_TRUE(unmatched);
  EXPECT_EQ(unmatched->primaryEmail(), "") << "no address there is verified";
  // With the primary id matching none, only a verified address is taken.
  const std::pair<std::string, std::string> fallbacks[] = {
      {R"([{"id":"a","email_address":"claimed@x.io","verification":{"status":"unverified"}},)"
       R"({"id":"b","email_address":"Proven@x.io","verification":{"status":"verified"}}])",
       "proven@x.io"},
      {R"([{"id":"a","email_address":"claimed@x.io","verification":null},{"id":"b","email_address":"x@x.io"}])", ""},
      {R"([{"id":"zz","email_address":"Primary@x.io","verification":{"status":"unverified"}}])", "primary@x.io"},
  };
  // The first list skips the unverified address and takes the verified one. In the third, the id
  // "zz" matches the primary id, so that address is taken although it is unverified.
  for (const auto& [list, want] : fallbacks) {
    auto d2 = ParseClerkUserData(R"({"id":"u","primary_email_address_id":"zz","email_addresses":)" + list + "}");
    ASSERT_TRUE(d2) << list;
    EXPECT_EQ(d2->primaryEmail(), want) << list;
  }
  // With no first or last name the username serves, trimmed from " ana ".
  EXPECT_EQ(unmatched->displayName(), "ana");
  EXPECT_FALSE(ParseClerkEvent("[1,2]"));
}

}  // namespace
}  // namespace qv::auth
