// Helpers shared by the pool's own sources; not for callers.
#pragma once

#include <cstddef>

namespace qv::pool::detail {

// The longest error text a circuit record keeps, in bytes; the account
// row keeps at most kMirrorErrorChars characters of it.
inline constexpr std::size_t kErrorTextBytes = 500;
inline constexpr std::size_t kMirrorErrorChars = 255;

}  // namespace qv::pool::detail
