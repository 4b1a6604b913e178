/*
 * Makes request ids from a prefix built once per RequestIDs object and an atomic counter, and
 * checks ids that callers send. The random part keeps ids from different process starts apart even
 * though the counter begins again.
 */
#include "httpapi/request_id.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>

namespace qv::httpapi {
namespace {

std::string HostName() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  // One byte of the zeroed buffer is held back, so the name ends in NUL even if it was cut short.
  if (gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf.data();
}

// Ten letters and digits from the system's secure random source, each
// drawn without bias (bytes of 248 and above are thrown away).
std::string RandomPart() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 10) {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) continue;
    for (unsigned char b : bytes) {
      // 248 is 4 * 62, so each character gets four byte values; keeping 248 to 255 would favour
      // "A" to "H".
      if (b >= 248) continue;
      out.push_back(kAlphabet[b % 62]);
      if (out.size() == 10) break;
    }
  }
  return out;
}

}  // namespace

bool UsableRequestID(std::string_view id) noexcept {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("-_.:/+=@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

RequestIDs::RequestIDs() : prefix_(HostName() + "/" + RandomPart()) {}

std::string RequestIDs::Next() {
  // Relaxed order is enough, since only the number's uniqueness matters.
  const std::uint64_t n = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  const auto len = static_cast<std::size_t>(end - digits);
  std::string out;
  out.reserve(prefix_.size() + 1 + (len < 6 ? 6 : len));
  out += prefix_;
  out.push_back('-');
  // Pads 42 to "000042"; numbers above 999999 simply grow longer.
  if (len < 6) out.append(6 - len, '0');
  out.append(digits, len);
  return out;
}

}  // namespace qv::httpapi
