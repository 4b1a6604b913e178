#include "platform/crypto/keyring.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "platform/crypto/hash.hpp"

namespace qv::crypto {
namespace {

const std::string kKey1 = std::string(64, 'a');
const std::string kKey2 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

Keyring MustParse(std::string_view keys, std::string_view active) {
  auto k = ParseKeyring(keys, active);
  EXPECT_TRUE(k.has_value()) << keys << ": " << k.error().message();
  return k.value_or(Keyring{});
}

std::string Hex(std::string_view hex) { return DecodeHex(hex).value(); }

std::string Bullets(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xE2\x80\xA2";
  return out;
}

// Another hexadecimal digit in place of s[i].
std::string FlipHexDigit(std::string s, std::size_t i) {
  s[i] = s[i] == '0' ? '1' : '0';
  return s;
}

TEST(ParseKeyring, RefusesMalformedListsWithTheirMessage) {
  struct Case {
    std::string keys, active, want;
  } cases[] = {
      {"", "v1", "spec kosong"},
      {"  \t ", "v1", "spec kosong"},
      {"v1:" + kKey1, "  ", "active key kosong"},
      // The second entry is checked although the first is fine; a bare key
      // is shown masked, never in the clear.
      {"v1:" + kKey1 + "," + kKey2, "v1", "entri \"" + Bullets(60) + "1e1f\" tidak berformat v<n>:<hex>"},
      {"v1:" + kKey1 + ", v2 : zz" + kKey2.substr(2), "v1",
       "key \"v2\" bukan hex: invalid hex digit at offset 0"},
      {"v1:" + kKey1.substr(2), "v1", "key \"v1\" harus 32 byte (64 hex), dapat 31"},
      {"v1:" + kKey1 + "0", "v1", "key \"v1\" bukan hex: odd length hex string"},
      {" , ,", "v1", "tidak ada key valid"},
      {"v1:" + kKey1, "v2", "active key \"v2\" tidak ada di daftar"},
      // Which of two keys opens the texts of one version cannot be guessed.
      {"v1:" + kKey1 + ", v2:" + kKey2 + " , v1 :" + kKey2, "v2", "versi \"v1\" tercantum dua kali"},
  };
  for (const auto& c : cases) {
    auto k = ParseKeyring(c.keys, c.active);
    ASSERT_FALSE(k.has_value()) << c.keys;
    EXPECT_EQ(k.error().message(), c.want) << c.keys;
  }
}

TEST(ParseKeyring, BlanksAndEmptyEntriesAreIgnored) {
  auto k = MustParse(" old : " + kKey1 + " ,, v1:" + ToUpperASCII(kKey2) + " , ", " v1 ");
  EXPECT_EQ(k.ActiveKeyHex(), kKey2);
  EXPECT_EQ(k.ActiveVersion(), "v1");
  EXPECT_TRUE(k.Has("old"));
  EXPECT_FALSE(k.Has("v2"));
}

TEST(SealedVersion, ReadsTheVersionOfSealedTextsOnly) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"enc:v2:00:11:22", "v2"},
      {"enc::00:11:22", ""},
      {"enc:v2:00:11", std::nullopt},
      {"plain-secret", std::nullopt},
      {"ENC:v2:00:11:22", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto got = SealedVersion(text);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, want) << text;
  }
}

// Published AES-256-GCM vectors without associated data (McGrew and Viega,
// "The Galois/Counter Mode of Operation", test cases 14 and 15).
TEST(Keyring, SealsLikeThePublishedVectors) {
  struct Case {
    std::string key, nonce, plain, sealed, tag;
  } cases[] = {
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    auto k = MustParse("v7:" + c.key, "v7");
    auto text = detail::EncryptWithNonce(k, Hex(c.plain), Hex(c.nonce));
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, "enc:v7:" + c.nonce + ":" + c.tag + ":" + c.sealed);
    auto plain = k.Decrypt(*text);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(EncodeHex(*plain), c.plain);
  }
}

TEST(Keyring, RoundTripsUnderEveryListedVersion) {
  auto old_ring = MustParse("v1:" + kKey1, "v1");
  auto ring = MustParse("v1:" + kKey1 + ",v2:" + kKey2, "v2");
  for (std::string plain : {std::string(), std::string("sk-secret"), std::string("nul\0byte", 8)}) {
    auto a = ring.Encrypt(plain);
    auto b = ring.Encrypt(plain);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->starts_with("enc:v2:"));
    EXPECT_NE(*a, *b) << "each encryption draws its own nonce";
    EXPECT_EQ(ring.Decrypt(*a).value(), plain);
    if (plain.empty()) {
      EXPECT_TRUE(a->ends_with(":")) << *a;
    }

    auto written_before_rotation = old_ring.Encrypt(plain);
    ASSERT_TRUE(written_before_rotation);
    EXPECT_EQ(ring.Decrypt(*written_before_rotation).value(), plain);
  }
}

TEST(Keyring, DecryptRefusesDamagedTexts) {
  auto ring = MustParse("v1:" + kKey1 + ",v2:" + kKey2, "v1");
  const std::string good = ring.Encrypt("provider-key-123").value();
  const auto f = [&](int field) {  // the n-th colon-separated field of good
    std::string_view s = good;
    for (int i = 0; i < field; ++i) s.remove_prefix(s.find(':') + 1);
    return std::string(s.substr(0, s.find(':')));
  };

  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "crypto: format ciphertext tidak dikenal"},
      {good + ":00", "crypto: format ciphertext tidak dikenal"},
      {"ENC" + good.substr(3), "crypto: format ciphertext tidak dikenal"},
      {"enc:v9:" + f(2) + ":" + f(3) + ":" + f(4), "crypto: versi key \"v9\" tidak tersedia"},
      {"enc:v1:xx:" + f(3) + ":" + f(4), "crypto: nonce tidak valid: invalid hex digit at offset 0"},
      {"enc:v1:" + f(2) + ":abc:" + f(4), "crypto: tag tidak valid: odd length hex string"},
      {"enc:v1:" + f(2) + ":" + f(3) + ":0g", "crypto: ciphertext tidak valid: invalid hex digit at offset 1"},
      {"enc:v1:" + f(2) + "00:" + f(3) + ":" + f(4), "crypto: panjang nonce tidak valid (13, mau 12)"},
      {"enc:v1:" + f(2) + ":" + f(3).substr(2) + ":" + f(4), "crypto: panjang tag tidak valid (15, mau 16)"},
      {FlipHexDigit(good, good.size() - 1), "crypto: dekripsi gagal: message authentication failed"},
      {FlipHexDigit(good, good.rfind(':') - 1), "crypto: dekripsi gagal: message authentication failed"},
      // Right key material under another version name.
      {"enc:v2:" + f(2) + ":" + f(3) + ":" + f(4), "crypto: dekripsi gagal: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = ring.Decrypt(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
  // Upper-case hexadecimal is read as well.
  EXPECT_EQ(ring.Decrypt("enc:v1:" + ToUpperASCII(f(2)) + ":" + ToUpperASCII(f(3)) + ":" + ToUpperASCII(f(4))).value(),
            "provider-key-123");
}

TEST(Keyring, EmptyKeyringCannotEncrypt) {
  Keyring empty;
  auto r = empty.Encrypt("x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "crypto: encryption active key tidak ditemukan");
  EXPECT_EQ(empty.ActiveKeyHex(), "");
}

}  // namespace
}  // namespace qv::crypto
