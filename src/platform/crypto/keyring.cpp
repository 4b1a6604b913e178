/*
 * Seals and opens texts with AES-256-GCM through OpenSSL's EVP interface, and builds the keyring
 * that holds the keys. ParseKeyring fills the version-to-key map and checks that the active
 * version is in it. Encrypt takes that key, draws a nonce and lets Seal write version, nonce, tag
 * and ciphertext as one text. Decrypt splits such a text and picks the key by the version written
 * in it, not by the active one. Failures come back as Result errors; only a missing cipher aborts
 * the process.
 */
#include "platform/crypto/keyring.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/text.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/mask.hpp"

namespace qv::crypto {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Fetched on first use and kept for the life of the process; initialisation of a local static is
// thread-safe.
const EVP_CIPHER* AES256GCM() {
  static const EVP_CIPHER* c = [] {
    EVP_CIPHER* m = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (m == nullptr) std::abort();  // the default provider is part of libcrypto
    return m;
  }();
  return c;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// EVP takes int lengths; feed larger inputs in pieces.
bool CipherUpdate(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view in, unsigned char* out) {
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  // GCM works as a stream, so each update must write exactly as many bytes as it reads; any other
  // count is an error. Empty input skips the loop and succeeds.
  while (!in.empty()) {
    const std::size_t n = std::min(in.size(), kChunk);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, Bytes(in), static_cast<int>(n))
                           : EVP_DecryptUpdate(ctx, out, &written, Bytes(in), static_cast<int>(n));
    if (ok != 1 || static_cast<std::size_t>(written) != n) return false;
    out += n;
    in.remove_prefix(n);
  }
  return true;
}

// Key and nonce go in as bare pointers: the caller must supply 32 key bytes and 12 nonce bytes,
// the length GCM uses unless told otherwise. A null result means that setup failed.
Ctx NewContext(bool encrypt, const unsigned char* key, std::string_view nonce) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  const int ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), AES256GCM(), key, Bytes(nonce), nullptr)
                         : EVP_DecryptInit_ex2(ctx.get(), AES256GCM(), key, Bytes(nonce), nullptr);
  if (ok != 1) return nullptr;
  return ctx;
}

// "enc:<version>:<nonce>:<tag>:<ciphertext>"
Result<std::string> Seal(std::string_view version, const unsigned char* key, std::string_view plaintext,
                         std::string_view nonce) {
  Ctx ctx = NewContext(true, key, nonce);
  if (!ctx) return Fail("crypto: enkripsi gagal");
  std::string sealed(plaintext.size(), '\0');
  std::string tag(kTagSize, '\0');
  int tail = 0;
  // The tag can be read only after the final call, which completes it. In GCM that call writes no
  // data, so pointing it at the end of the buffer is fine.
  if (!CipherUpdate(ctx.get(), true, plaintext, Bytes(sealed)) ||
      EVP_EncryptFinal_ex(ctx.get(), Bytes(sealed) + sealed.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), Bytes(tag)) != 1) {
    return Fail("crypto: enkripsi gagal");
  }
  std::string out;
  // Hexadecimal doubles the three binary parts, and the last 3 leaves room for the remaining
  // colons. Five bytes sealed under "v1" make 75 characters.
  out.reserve(4 + version.size() + 1 + 2 * (kNonceSize + kTagSize + sealed.size()) + 3);
  out.append("enc:").append(version).push_back(':');
  out.append(EncodeHex(nonce)).push_back(':');
  out.append(EncodeHex(tag)).push_back(':');
  out.append(EncodeHex(sealed));
  return out;
}

// Empty parts are kept, so a sealed empty plaintext, which ends in a colon, still yields five
// parts. The views point into the caller's text.
std::vector<std::string_view> SplitColons(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto i = s.find(':');
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

namespace detail {
Result<std::string> EncryptWithNonce(const Keyring& k, std::string_view plaintext, std::string_view nonce) {
  const auto it = k.keys_.find(k.active_);
  if (it == k.keys_.end()) return Fail("crypto: encryption active key tidak ditemukan");
  // Seal hands the nonce on without its length, so a shorter one would be read past its end.
  if (nonce.size() != kNonceSize) return Fail("crypto: panjang nonce tidak valid");
  return Seal(it->first, it->second.data(), plaintext, nonce);
}
}  // namespace detail

Result<std::string> Keyring::Encrypt(std::string_view plaintext) const {
  const auto it = keys_.find(active_);
  if (it == keys_.end()) return Fail("crypto: encryption active key tidak ditemukan");
  unsigned char nonce[kNonceSize];
  // Without random bytes nothing is sealed, since a repeated nonce under the same key breaks GCM.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Fail("crypto: nonce acak gagal dibuat");
  return Seal(it->first, it->second.data(), plaintext,
              std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
}

Result<std::string> Keyring::Decrypt(std::string_view text) const {
  const auto parts = SplitColons(text);
  if (parts.size() != 5 || parts[0] != "enc") return Fail("crypto: format ciphertext tidak dikenal");
  const auto it = keys_.find(parts[1]);
  if (it == keys_.end()) return Fail("crypto: versi key " + Quote(parts[1]) + " tidak tersedia");

  auto nonce = DecodeHex(parts[2]);
  if (!nonce) return Fail(Wrap("crypto: nonce tidak valid", nonce.error()));
  auto tag = DecodeHex(parts[3]);
  if (!tag) return Fail(Wrap("crypto: tag tidak valid", tag.error()));
  auto sealed = DecodeHex(parts[4]);
  if (!sealed) return Fail(Wrap("crypto: ciphertext tidak valid", sealed.error()));
  // Both lengths are checked before the cipher sees the buffers, because it reads fixed sizes
  // through raw pointers.
  if (nonce->size() != kNonceSize) {
    return Fail("crypto: panjang nonce tidak valid (" + std::to_string(nonce->size()) + ", mau " +
                std::to_string(kNonceSize) + ")");
  }
  if (tag->size() != kTagSize) {
    return Fail("crypto: panjang tag tidak valid (" + std::to_string(tag->size()) + ", mau " +
                std::to_string(kTagSize) + ")");
  }

  Ctx ctx = NewContext(false, it->second.data(), *nonce);
  if (!ctx) return Fail("crypto: dekripsi gagal: cipher tidak tersedia");
  std::string plain(sealed->size(), '\0');
  int tail = 0;
  // The expected tag must be set before the final call, which compares it with the computed one
  // and fails on a mismatch.
  if (!CipherUpdate(ctx.get(), false, *sealed, Bytes(plain)) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), Bytes(*tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + plain.size(), &tail) != 1) {
    // The partly deciphered bytes go with `plain`: nothing unauthenticated
    // leaves this function.
    return Fail(Wrap("crypto: dekripsi gagal", Error::New("message authentication failed")));
  }
  return plain;
}

std::string Keyring::ActiveKeyHex() const {
  const auto it = keys_.find(active_);
  if (it == keys_.end()) return {};
  return EncodeHex(std::string_view(reinterpret_cast<const char*>(it->second.data()), it->second.size()));
}

Result<Keyring> ParseKeyring(std::string_view keys, std::string_view active) {
  keys = TrimSpace(keys);
  if (keys.empty()) return Fail("spec kosong");
  active = TrimSpace(active);
  if (active.empty()) return Fail("active key kosong");

  Keyring k;
  while (!keys.empty()) {
    const auto comma = keys.find(',');
    const std::string_view entry = TrimSpace(keys.substr(0, comma));
    // After the last entry the rest becomes empty, which ends the loop; a trailing comma does the
    // same.
    keys = comma == std::string_view::npos ? std::string_view{} : keys.substr(comma + 1);
    if (entry.empty()) continue;

    // Splitting at the first colon keeps colons out of versions, as the five-part sealed form
    // requires. A second colon lands in the key part and fails as hexadecimal.
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos) {
      // An entry without a version is most often a bare key: never echo it.
      return Fail("entri " + Quote(MaskSecret(entry, 4)) + " tidak berformat v<n>:<hex>");
    }
    const std::string_view version = TrimSpace(entry.substr(0, colon));
    auto raw = DecodeHex(TrimSpace(entry.substr(colon + 1)));
    if (!raw) return Fail(Wrap("key " + Quote(version) + " bukan hex", raw.error()));
    // The copy below fills a fixed 32-byte array, so a longer key would overrun it.
    if (raw->size() != 32) {
      return Fail("key " + Quote(version) + " harus 32 byte (64 hex), dapat " + std::to_string(raw->size()));
    }
    // try_emplace leaves an existing entry untouched and reports it through the flag, so a
    // duplicate is caught before any key is overwritten.
    auto [slot, added] = k.keys_.try_emplace(std::string(version));
    if (!added) return Fail("versi " + Quote(version) + " tercantum dua kali");
    std::copy(raw->begin(), raw->end(), slot->second.begin());
  }
  // A list such as "," passes the first emptiness check but holds no entry.
  if (k.keys_.empty()) return Fail("tidak ada key valid");
  if (!k.keys_.contains(active)) return Fail("active key " + Quote(active) + " tidak ada di daftar");
  k.active_ = std::string(active);
  return k;
}

std::optional<std::string_view> SealedVersion(std::string_view text) {
  // Only the shape is checked, not the hexadecimal or whether the key is listed. The returned view
  // is valid only as long as the text behind it.
  const auto parts = SplitColons(text);
  if (parts.size() != 5 || parts[0] != "enc") return std::nullopt;
  return parts[1];
}

}  // namespace qv::crypto
