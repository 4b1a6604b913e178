/*
 * Wraps CRYPTO_memcmp, which takes one length for both inputs, so unequal sizes are refused first.
 */
#include "platform/crypto/compare.hpp"

#include <openssl/crypto.h>

namespace qv::crypto {

bool ConstantTimeEqual(std::string_view a, std::string_view b) noexcept {
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qv::crypto
