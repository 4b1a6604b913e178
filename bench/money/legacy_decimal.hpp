// The decimal type as it was before its large coefficients moved to
// Boost.Multiprecision (own 64-bit limbs and long division): kept only as
// the reference the money benchmark measures against in the same run.
//
// A Decimal is a signed integer coefficient of any size times 10^-scale,
// scale >= 0. Coefficients up to 128 bits live inline and are computed with
// native 128-bit arithmetic; larger ones spill to heap limbs. The scale is
// part of the value's text ("1.50" stays "1.50") but not of its identity
// (1.50 == 1.5). Every rounding is half away from zero. A value is never
// "negative zero".
#pragma once

#include <cassert>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qv::bench::legacy {

// Places after the point to which every quotient is carried, rounded half
// away from zero at the last one. Fixed for the whole process.
inline constexpr int kDivisionPrecision = 40;

// Bounds on what Parse accepts (those of PostgreSQL `numeric`), so that a
// typed "1e999999999" cannot make the program build a billion-digit number.
inline constexpr int kMaxIntegerDigits = 131072;
inline constexpr int kMaxScale = 16383;

class Decimal {
public:
  // Zero.
  constexpr Decimal() noexcept : small_{0, 0} {}

  // coefficient x 10^-scale; scale must not be negative.
  static constexpr Decimal New(std::int64_t coefficient, int scale) noexcept {
    assert(scale >= 0);
    return Decimal(Mag(coefficient), scale, coefficient < 0);
  }
  static constexpr Decimal FromInt(std::int64_t v) noexcept { return New(v, 0); }

  // An optional sign, digits with at most one point and an optional exponent
  // ("e" or "E" and a signed integer): "-12.50", ".5", "3.", "1.5e3",
  // "25E-4". Nothing else: no blanks, no separators, no NaN or Infinity.
  // A positive exponent is folded into the coefficient, so the scale never
  // goes below 0 ("1.5e3" reads as 1500).
  static Result<Decimal> Parse(std::string_view s);

  constexpr Decimal(const Decimal& o) : len_(o.len_), scale_(o.scale_), neg_(o.neg_) {
    if (len_ != 0) {
      CopyLimbs(o);
    } else {
      small_ = o.small_;
    }
  }
  constexpr Decimal(Decimal&& o) noexcept { TakeFrom(o); }
  Decimal& operator=(const Decimal& o);
  Decimal& operator=(Decimal&& o) noexcept;
  constexpr ~Decimal() {
    if (len_ != 0) delete[] big_;
  }

  // Positional text with the value's own scale and no exponent: "0",
  // "1234.500000", "-0.000001". PostgreSQL `numeric` text reads back
  // unchanged.
  std::string String() const;

  // Rounded to `places` (at least 0) and written with exactly that many
  // decimals: StringFixed(2) of 2.005 is "2.01", of 3 is "3.00".
  std::string StringFixed(int places) const;

  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  Decimal operator-() const { return Neg(); }

  // The quotient rounded to kDivisionPrecision places, without trailing
  // zeros (1500000 / 1000000 is 1.5, 1 / 3 is 0.333...3 with 40 digits).
  // A zero divisor gives 0: callers that can meet one test for it first.
  Decimal Div(const Decimal& divisor) const;

  // Rounded to `places` (a negative count counts as 0); the result has
  // exactly that scale, like PostgreSQL's round(x, places).
  Decimal Round(int places) const;

  Decimal Neg() const;
  Decimal Abs() const;
  int Sign() const noexcept { return IsZero() ? 0 : (neg_ ? -1 : 1); }
  bool IsZero() const noexcept { return len_ == 0 && (small_.lo | small_.hi) == 0; }

  // Compared by value across scales.
  friend bool operator==(const Decimal& a, const Decimal& b) noexcept { return Compare(a, b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept {
    return Compare(a, b) <=> 0;
  }

  // The integer part (truncated toward zero), saturated to the int64 range.
  std::int64_t ToInt64() const noexcept;

  // The nearest double. For display only, never for arithmetic.
  double ToDouble() const;

private:
  __extension__ typedef unsigned __int128 u128;
  friend struct Ops;

  static constexpr u128 Mag(std::int64_t v) noexcept {
    return v < 0 ? u128(0) - u128(v) : u128(v);
  }
  constexpr Decimal(u128 mag, int scale, bool neg) noexcept
      : small_{static_cast<std::uint64_t>(mag), static_cast<std::uint64_t>(mag >> 64)},
        scale_(scale),
        neg_(neg && mag != 0) {}
  constexpr u128 Small() const noexcept { return (u128(small_.hi) << 64) | small_.lo; }
  // Takes o's value, leaving o zero; *this must hold no heap limbs.
  constexpr void TakeFrom(Decimal& o) noexcept {
    len_ = o.len_;
    scale_ = o.scale_;
    neg_ = o.neg_;
    if (len_ != 0) {
      big_ = o.big_;
      o.small_ = {};
      o.len_ = 0;
      o.scale_ = 0;
      o.neg_ = false;
    } else {
      small_ = o.small_;
    }
  }
  constexpr void CopyLimbs(const Decimal& o) {
    big_ = new std::uint64_t[len_];
    for (std::uint32_t i = 0; i < len_; ++i) big_[i] = o.big_[i];
  }
  static int Compare(const Decimal& a, const Decimal& b) noexcept;

  // The magnitude: inline while it fits 128 bits (len_ == 0), otherwise
  // len_ (> 2) little-endian 64-bit limbs on the heap, the top one non-zero.
  // Two 64-bit halves rather than one 128-bit member: copies then move
  // 8-byte words, which the CPU forwards from store to load without stalls.
  struct Pair {
    std::uint64_t lo, hi;
  };
  union {
    Pair small_;
    std::uint64_t* big_;
  };
  std::uint32_t len_ = 0;
  std::int32_t scale_ = 0;
  bool neg_ = false;
};

}  // namespace qv::bench::legacy
