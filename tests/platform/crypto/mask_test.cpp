#include "platform/crypto/mask.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/hash.hpp"

namespace qv::crypto {
namespace {

std::string Bullets(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xE2\x80\xA2";
  return out;
}

TEST(Hash, DigestsAndFingerprints) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(HashAPIKey("abc"), abc);
  EXPECT_EQ(HashAPIKey(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  struct Case {
    int length;
    std::string want;
  } cases[] = {{0, abc.substr(0, 8)}, {-3, abc.substr(0, 8)}, {12, abc.substr(0, 12)}, {64, abc}, {100, abc}};
  for (const auto& c : cases) EXPECT_EQ(CredentialFingerprint("abc", c.length), c.want) << c.length;
}

TEST(MaskSecret, KeepsAtMostTheTailAndAtLeastFourBullets) {
  struct Case {
    std::string secret;
    int keep;
    std::string want;
  } cases[] = {
      {"", 4, Bullets(4)},
      {"0123456789", 4, Bullets(6) + "6789"},
      {"abcdef", 4, Bullets(4) + "cdef"},
      {"abc", 4, Bullets(3)},
      {"abcd", 4, Bullets(4)},
      {"0123456789", 0, Bullets(6) + "6789"},
      {"0123456789", -1, Bullets(6) + "6789"},
      {"0123456789", 2, Bullets(8) + "89"},
      {"0123456789", 8, Bullets(4) + "23456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecret(c.secret, c.keep), c.want) << c.secret << "/" << c.keep;
}

TEST(MaskCiphertext, ShowsBlankUnreadableOrTheMaskedTail) {
  auto ring = ParseKeyring("v1:" + std::string(64, '1'), "v1").value();
  const std::string stored = ring.Encrypt("sk-live-abcdefgh").value();
  const std::string foreign = "enc:v9:" + stored.substr(7);
  struct Case {
    std::string stored, want;
  } cases[] = {
      {"", "\xE2\x80\x94"},
      {" \t ", "\xE2\x80\x94"},
      {stored, Bullets(12) + "efgh"},
      {foreign, "unreadable:" + CredentialFingerprint(foreign, 8)},
      {" " + stored, "unreadable:" + CredentialFingerprint(" " + stored, 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskCiphertext(ring, c.stored), c.want) << c.stored;
}

TEST(RedactSecrets, RemovesKnownSecretsAndKeyShapedTokens) {
  const std::vector<std::string> known = {"", "hunter2", "s3cr"};
  struct Case {
    std::string in, want;
  } cases[] = {
      // Known secrets go wherever they appear, even inside a word.
      {"passwordhunter2here", "password[redacted]here"},
      {"a s3cr b s3cr", "a [redacted] b [redacted]"},
      // Each prefix family, any letter case, with or without the hyphen.
      {"key sk-abcdefgh1234 used", "key [redacted] used"},
      {"pk_live_12345678", "[redacted]"},
      {"SK-ABCDEFGH", "[redacted]"},
      {"keyABCDEFGH!", "[redacted]!"},
      {"AIzaSyA1234567890", "[redacted]"},
      {"ghp_0123456789abcdef", "[redacted]"},
      {"xoxb-1234-5678-abcd xoxa-12345678 xoxp-12345678 xoxr-12345678 xoxs-12345678",
       "[redacted] [redacted] [redacted] [redacted] [redacted]"},
      {"xoxc-12345678", "xoxc-12345678"},
      // Ordinary words with a prefix and 8 more word characters go too.
      {"keyboardlayout", "[redacted]"},
      {"skateboarding", "[redacted]"},
      // Too short after the prefix: 7 characters, or 8 counting a hyphen
      // that the body needs itself.
      {"sk-abcdefg", "[redacted]"},
      {"sk-abcdef", "sk-abcdef"},
      {"skabcdefg", "skabcdefg"},
      {"keyboard", "keyboard"},
      // Must start at a word boundary.
      {"ask-abcdefgh12", "ask-abcdefgh12"},
      {"_sk-abcdefgh12", "_sk-abcdefgh12"},
      {"(sk-abcdefgh12)", "([redacted])"},
      {"x-sk-abcdefgh12", "x-[redacted]"},
      // Ends at the last word boundary: trailing hyphens stay.
      {"sk-abcdefgh--", "[redacted]--"},
      {"sk-abcdefg-- x", "[redacted]-- x"},
      {"sk--------- x", "sk--------- x"},
      // Non-ASCII letters are not word characters.
      {"sk-abcdefgh\xC3\xA9", "[redacted]\xC3\xA9"},
      {"\xC3\xA9sk-abcdefgh", "\xC3\xA9[redacted]"},
      // Consecutive tokens and text between them.
      {"sk-aaaaaaaa,pk-bbbbbbbb sk-x", "[redacted],[redacted] sk-x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecrets(c.in, known), c.want) << c.in;
}

}  // namespace
}  // namespace qv::crypto
