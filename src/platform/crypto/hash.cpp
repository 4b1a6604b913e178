#include "platform/crypto/hash.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace qv::crypto {
namespace {

// Fetched once: an implicit fetch on every digest costs a provider lookup,
// and API keys are hashed on every gateway request.
const EVP_MD* SHA256Method() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) std::abort();  // the default provider is part of libcrypto
    return m;
  }();
  return md;
}

// One context per thread, set up again for each digest: a context made
// and freed per digest (and the provider's state under it) cost about a
// seventh of the digest of an API key.
EVP_MD_CTX* DigestContext() {
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (ctx == nullptr) std::abort();
  return ctx.get();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string SHA256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = DigestContext();
  if (EVP_DigestInit_ex2(ctx, SHA256Method(), nullptr) != 1 || EVP_DigestUpdate(ctx, s.data(), s.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, md, &n) != 1) {
    std::abort();
  }
  return EncodeHex(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(SHA256Method(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac, &n) == nullptr) {
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(mac), n);
}

std::string EncodeHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xF];
  }
  return out;
}

Result<std::string> DecodeHex(std::string_view hex) {
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (HexValue(hex[i]) < 0) return Fail("invalid hex digit at offset " + std::to_string(i));
  }
  if (hex.size() % 2 != 0) return Fail("odd length hex string");
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
  }
  return out;
}

std::string HashAPIKey(std::string_view key) { return SHA256Hex(key); }

std::string CredentialFingerprint(std::string_view value, int length) {
  if (length <= 0) length = 8;
  length = std::min(length, 64);
  std::string h = SHA256Hex(value);
  h.resize(static_cast<std::size_t>(length));
  return h;
}

}  // namespace qv::crypto
