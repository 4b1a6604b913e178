// Narrowing integer conversions for query parameters that saturate at the
// target's limits instead of wrapping around. Any integer type is accepted,
// so a large unsigned length never turns negative on the way.
#pragma once

#include <cstdint>
#include <concepts>
#include <limits>
#include <utility>

namespace qv::safeconv {

namespace detail {
template <class To, std::integral From>
constexpr To Saturate(From v) noexcept {
  if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}
}  // namespace detail

template <std::integral T>
constexpr std::int32_t Int32(T v) noexcept {
  return detail::Saturate<std::int32_t>(v);
}

constexpr std::int32_t Int32FromInt64(std::int64_t v) noexcept { return detail::Saturate<std::int32_t>(v); }

template <std::integral T>
constexpr std::int16_t Int16(T v) noexcept {
  return detail::Saturate<std::int16_t>(v);
}

// Negative values give 0.
template <std::integral T>
constexpr std::uint32_t Uint32(T v) noexcept {
  return detail::Saturate<std::uint32_t>(v);
}

}  // namespace qv::safeconv
