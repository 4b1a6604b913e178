#include "platform/id/id.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string_view>

namespace qv::id {
namespace {

constexpr std::size_t kLength = 24;
constexpr std::string_view kDigits36 = "0123456789abcdefghijklmnopqrstuvwxyz";

// Random draws for one identifier, fetched in one batch: each call into the
// generator costs far more than the few bytes an identifier needs.
class Randomness {
public:
  // A value below `bound` (at most 256), without modulo bias.
  unsigned Below(unsigned bound) {
    const unsigned limit = 256 - 256 % bound;
    for (;;) {
      const unsigned b = Next();
      if (b < limit) return b % bound;
    }
  }

  std::string Base36(std::size_t n) {
    std::string out(n, '0');
    for (auto& c : out) c = kDigits36[Below(36)];
    return out;
  }

private:
  unsigned char Next() {
    if (used_ == sizeof buf_) {
      Fill();
      used_ = 0;
    }
    return buf_[used_++];
  }

  // Identifiers need uniqueness, not secrecy: should the generator ever
  // fail, the system's random device stands in, and time, counter and
  // fingerprint still keep the values apart.
  void Fill() {
    if (RAND_bytes(buf_, sizeof buf_) == 1) return;
    std::random_device rd;
    for (auto& b : buf_) b = static_cast<unsigned char>(rd());
  }

  unsigned char buf_[64];
  std::size_t used_ = sizeof buf_;
};

std::string ToBase36(std::uint64_t v) {
  std::string out;
  do {
    out.push_back(kDigits36[v % 36]);
    v /= 36;
  } while (v != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

// The big-endian number in `bytes`, written in base 36 without leading zeros.
std::string ToBase36(const unsigned char* bytes, std::size_t n) {
  std::array<std::uint32_t, 16> limbs{};  // up to 512 bits, most significant first
  const std::size_t count = (n + 3) / 4;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t from_end = n - 1 - i;
    limbs[count - 1 - from_end / 4] |= std::uint32_t{bytes[i]} << (8 * (from_end % 4));
  }
  constexpr std::uint64_t kChunk = 2176782336;  // 36^6: six digits per pass
  std::string out;
  for (;;) {
    std::uint64_t rem = 0;
    bool zero = true;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t cur = (rem << 32) | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(cur / kChunk);
      rem = cur % kChunk;
      zero = zero && limbs[i] == 0;
    }
    for (int d = 0; d < 6; ++d) {
      out.push_back(kDigits36[rem % 36]);
      rem /= 36;
    }
    if (zero) break;
  }
  while (out.size() > 1 && out.back() == '0') out.pop_back();
  std::reverse(out.begin(), out.end());
  return out;
}

std::string SHA3Base36(std::string_view input) {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
    if (m == nullptr) std::abort();  // the default provider is part of libcrypto
    return m;
  }();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &n, md, nullptr) != 1) std::abort();
  return ToBase36(digest, n);
}

// Tells processes apart: host, process id, start time and random bytes,
// hashed so that none of them shows in the identifiers.
const std::string& Fingerprint() {
  static const std::string fp = [] {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string seed(host);
    seed += ToBase36(static_cast<std::uint64_t>(getpid()));
    seed += ToBase36(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    seed += Randomness().Base36(32);
    return SHA3Base36(seed).substr(0, 32);
  }();
  return fp;
}

// Starts at a random value so that the count does not tell how many rows a
// process has made.
std::atomic<std::uint64_t>& Counter() {
  static std::atomic<std::uint64_t> c = [] {
    Randomness r;
    std::uint64_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | r.Below(256);
    return v % 476782367;
  }();
  return c;
}

}  // namespace

std::string New() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  Randomness random;
  std::string input = ToBase36(static_cast<std::uint64_t>(ms));
  input += random.Base36(kLength);
  input += ToBase36(Counter().fetch_add(1, std::memory_order_relaxed));
  input += Fingerprint();

  // The leading digits of a base-36 hash are not uniform, so two are dropped;
  // the first character is a random letter so that ids are valid names.
  std::string hash = SHA3Base36(input);
  if (hash.size() < kLength + 1) hash.insert(0, kLength + 1 - hash.size(), '0');
  std::string out(1, kDigits36[10 + random.Below(26)]);
  out.append(hash, 2, kLength - 1);
  return out;
}

}  // namespace qv::id
