// Helpers shared by the pool's own sources; not for callers.
#pragma once

#include <chrono>
#include <cstddef>

namespace qv::pool::detail {

// The longest error text a circuit record keeps, in bytes; the account
// row keeps at most kMirrorErrorChars characters of it.
inline constexpr std::size_t kErrorTextBytes = 500;
inline constexpr std::size_t kMirrorErrorChars = 255;
// An upstream error answer is read up to this many bytes, and for at most
// this long: a body that stalls must not hold the attempt for ever.
inline constexpr std::size_t kErrorBodyLimit = 65'536;
inline constexpr std::chrono::seconds kErrorBodyTimeout{10};

}  // namespace qv::pool::detail
