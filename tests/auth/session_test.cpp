/*
 * Pins the session token format to a fixed reference string and checks that DecodeSession returns
 * the uid or fails with ErrInvalidSession. The key, issue time and reference token belong
 * together: changing one means making the token again. Every call is given its time, so no result
 * depends on the wall clock.
 */
#include <gtest/gtest.h>

#include "auth/session.hpp"

namespace qv::auth {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "session-key-for-tests";
// Made with node's crypto for this key, uid and iat 1765700000.
constexpr std::string_view kNodeToken =
    "eyJ1aWQiOiJ1c3JfMDEyMzQ1Njc4OWFiY2RlZmdoaWoiLCJpYXQiOjE3NjU3MDAwMDAsImV4cCI6MTc2NjkwOTYwMH0."
    "RY5BLIqwdP8dd42CXCa_sVGef2pT7X7a2e52bQrWUeU";
const Clock::time_point kIssued = Clock::time_point(1765700000s);

TEST(Session, EncodesTheTokenAnotherImplementationWrites) {
  // The token's expiry, 1766909600, is 1209600 seconds (14 days) after the issue time, so a
  // different kSessionLifetime breaks the comparison below.
  auto t = EncodeSession(kKey, "usr_0123456789abcdefghij", kIssued, kSessionLifetime);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, kNodeToken);
  auto uid = DecodeSession(kKey, *t, kIssued + 1s);
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, "usr_0123456789abcdefghij");
}

TEST(Session, RefusesEveryBrokenToken) {
  const std::string good(kNodeToken);
  const auto dot = good.rfind('.');
  std::string flipped_sig = good;
  // The replacement must differ from the original character, or the token would stay valid; here
  // the final U becomes A.
  flipped_sig.back() = flipped_sig.back() == 'A' ? 'B' : 'A';
  std::string flipped_payload = good;
  flipped_payload[5] = flipped_payload[5] == 'A' ? 'B' : 'A';
  const std::string expiry = "1766909600";  // exp of the token
  // The rows meant to fail for their text or key use kIssued, so expiry cannot be what refuses
  // them.
  struct Case {
    const char* name;
    std::string token;
    std::string key;
    Clock::time_point now;
  };
  const Case cases[] = {
      {"valid the second before expiry", good, std::string(kKey), Clock::time_point(1766909599s)},
      {"expired at exp", good, std::string(kKey), Clock::time_point(1766909600s)},
      {"another key", good, "another-session-key", kIssued},
      {"tampered signature", flipped_sig, std::string(kKey), kIssued},
      {"tampered payload", flipped_payload, std::string(kKey), kIssued},
      {"no dot", good.substr(0, dot), std::string(kKey), kIssued},
      {"empty signature", good.substr(0, dot + 1), std::string(kKey), kIssued},
      {"empty payload", good.substr(dot), std::string(kKey), kIssued},
      {"padded payload", good.substr(0, dot) + "=" + good.substr(dot), std::string(kKey), kIssued},
      {"empty uid, signed",
       "eyJ1aWQiOiIiLCJpYXQiOjE3NjU3MDAwMDAsImV4cCI6MTc2NjkwOTYwMH0.QvSUWfxVDzPGAvT5L4QBm1v_1FtanHBjjTLZI-rMlC4",
       std::string(kKey), kIssued},
      {"empty", "", std::string(kKey), kIssued},
  };
  for (const auto& c : cases) {
    auto r = DecodeSession(c.key, c.token, c.now);
    // The name decides the expected result: a row is accepted only if its name starts with
    // "valid".
    if (std::string_view(c.name).starts_with("valid")) {
      EXPECT_TRUE(r) << c.name;
    } else {
      // Stops the test on an accepted token, since error() is read next.
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(ErrInvalidSession)) << c.name;
    }
  }
}

TEST(Session, SplitsAtTheLastDot) {
  // A payload signed with a dot inside is still checked as a whole.
  const std::string payload = "abc.def";
  const std::string token = payload + "." + sign(kKey, payload);
  auto r = DecodeSession(kKey, token, kIssued);
  ASSERT_FALSE(r);  // signed, but "abc.def" is no base64 payload
  EXPECT_TRUE(r.error().Is(ErrInvalidSession));
}

}  // namespace
}  // namespace qv::auth
