/*
 * Decimal arithmetic on a coefficient, a scale and a sign, where the value is coefficient /
 * 10^scale. Coefficients that fit 128 bits are held inline, larger ones as a cpp_int on the heap.
 * The arithmetic in Ops first tries 128-bit integers and, when an intermediate value would
 * overflow, starts again from the untouched operands in cpp_int. Results are built by Make, which
 * brings a cpp_int back inline when it fits. Sums and products are exact, while Div rounds to
 * kDivisionPrecision places and strips trailing zeros.
 */
#include "platform/decimal/decimal.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <utility>

#include "core/text.hpp"

namespace qv::decimal {

namespace detail {

struct Big {
  boost::multiprecision::cpp_int mag;  // > 2^128 - 1, never negative
};

// A deep copy: the caller owns the result and must release it with FreeBig.
Big* CopyBig(const Big* b) { return new Big(*b); }
void FreeBig(Big* b) noexcept { delete b; }

}  // namespace detail

namespace {

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef unsigned __int128 u128;
using Int = boost::multiprecision::cpp_int;

constexpr int kChunkDigits = 19;  // the most decimal digits 64 bits hold

// 10^0 to 10^38. The next power would not fit, since 2^128 is about 3.4 * 10^38, so callers check
// k against the size before indexing.
constexpr auto kPow10 = [] {
  std::array<u128, 39> t{};
  t[0] = 1;
  for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
  return t;
}();

// Holds for k up to 19 only: 10^19 is below 2^64 (about 1.8 * 10^19), and a larger power would be
// cut off by the cast.
constexpr std::uint64_t Pow10u64(int k) { return static_cast<std::uint64_t>(kPow10[k]); }

constexpr bool Fits64(u128 x) { return (x >> 64) == 0; }

// Quotient and remainder, on 64-bit instructions when both operands fit.
void DivMod128(u128 a, u128 b, u128& q, u128& r) {
  if (Fits64(a) && Fits64(b)) {
    const auto a64 = static_cast<std::uint64_t>(a), b64 = static_cast<std::uint64_t>(b);
    q = a64 / b64;
    r = a64 % b64;
  } else {
    q = a / b;
    r = a % b;
  }
}

// x * 10^k, unless that leaves 128 bits.
inline bool MulPow10(u128& x, int k) {
  if (x == 0 || k == 0) return true;
  if (k >= static_cast<int>(kPow10.size())) return false;
  // No overflow check is needed here: a factor below 2^64 times at most 10^18 stays below 2^128.
  if (Fits64(x) && k < kChunkDigits) {
    x = x * Pow10u64(k);
    return true;
  }
  u128 r;
  // The product goes to r so that x keeps its value on failure.
  if (__builtin_mul_overflow(x, kPow10[k], &r)) return false;
  x = r;
  return true;
}

// ---- magnitudes past 128 bits, in cpp_int ----

Int IntOf(u128 v) {
  Int x = static_cast<std::uint64_t>(v >> 64);
  x <<= 64;
  x |= static_cast<std::uint64_t>(v);
  return x;
}

// Zero is tested first because msb is not defined for it.
bool FitsSmall(const Int& x) { return x.is_zero() || boost::multiprecision::msb(x) < 128; }

// Expects FitsSmall(x); higher bits would be lost.
u128 SmallOf(const Int& x) {
  const Int hi = x >> 64;
  return (u128(static_cast<std::uint64_t>(hi)) << 64) | static_cast<std::uint64_t>(x & std::numeric_limits<std::uint64_t>::max());
}

// For k of 96 or more the reference is to a single per-thread value that the next such call
// overwrites, so use the result before asking for another power.
const Int& Pow10(int k) {
  // The powers the division and the 40-place scale use most are kept.
  static const std::array<Int, 96> table = [] {
    std::array<Int, 96> t;
    t[0] = 1;
    for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  if (k < static_cast<int>(table.size())) return table[static_cast<std::size_t>(k)];
  thread_local Int big;
  big = boost::multiprecision::pow(Int(10), static_cast<unsigned>(k));
  return big;
}

// Removes K trailing zeros if the magnitude has them and the scale allows.
// K is a constant so that 64-bit values divide by multiplication.
template <int K>
bool StripStep(u128& mag, int& scale) {
  if (scale < K) return false;
  constexpr std::uint64_t p = Pow10u64(K);
  if (Fits64(mag)) {
    const auto x = static_cast<std::uint64_t>(mag);
    if (x % p != 0) return false;
    mag = x / p;
  } else {
    if (mag % p != 0) return false;
    mag /= p;
  }
  scale -= K;
  return true;
}

// Drops trailing decimal zeros while the scale allows, biggest steps first.
void StripZeros(u128& mag, int& scale) {
  // Zero is divisible by every step, so it is settled here and gets scale 0 at once.
  if (mag == 0) {
    scale = 0;
    return;
  }
  while (StripStep<16>(mag, scale)) {
  }
  while (StripStep<8>(mag, scale)) {
  }
  // After the loops at most seven more digits can go, which 4 + 2 + 1 covers without repeating a
  // step. 5000 at scale 3 skips the 4 (scale too small), becomes 50 at scale 1, then 5 at scale 0.
  StripStep<4>(mag, scale);
  StripStep<2>(mag, scale);
  StripStep<1>(mag, scale);
}

void StripZeros(Int& mag, int& scale) {
  if (mag.is_zero()) {
    scale = 0;
    return;
  }
  for (int k : {16, 8, 4, 2, 1}) {
    while (scale >= k) {
      Int q, r;
      boost::multiprecision::divide_qr(mag, Pow10(k), q, r);
      // Leaves only the inner loop, so the smaller steps are still tried.
      if (!r.is_zero()) break;
      mag = std::move(q);
      scale -= k;
    }
  }
}

constexpr std::size_t kSmallDigits = 39;  // digits of 2^128 - 1

// The digits of an inline coefficient, written at the end of buf.
std::string_view SmallDigits(u128 x, char (&buf)[kSmallDigits]) {
  char* p = buf + kSmallDigits;
  // Each round writes exactly 19 digits, inner zeros included. The largest values take two rounds:
  // 2^128 - 1 leaves about 3.4 * 10^19, still over 64 bits, and then 3, for 39 digits in all.
  while (!Fits64(x)) {
    const u128 q = x / kPow10[kChunkDigits];
    auto r = static_cast<std::uint64_t>(x - q * kPow10[kChunkDigits]);
    for (int i = 0; i < kChunkDigits; ++i, r /= 10) *--p = static_cast<char>('0' + r % 10);
    x = q;
  }
  auto v = static_cast<std::uint64_t>(x);
  // Runs at least once, so that zero gives "0" and not an empty text.
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return {p, static_cast<std::size_t>(buf + kSmallDigits - p)};
}

Error ParseError(std::string_view s) { return Error::New("decimal: cannot parse " + Quote(s)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Everything that needs the representation and the helpers at once.
struct Ops {
  static bool BothSmall(const Decimal& a, const Decimal& b) { return !a.is_big_ && !b.is_big_; }

  static Int ToInt(const Decimal& d) { return d.is_big_ ? d.big_->mag : IntOf(d.Small()); }

  static Decimal Make(u128 mag, int scale, bool neg) { return Decimal(mag, scale, neg); }

  // Keeps the rule that only a magnitude over 128 bits lives on the heap; the Decimal then owns
  // the Big.
  static Decimal Make(Int mag, int scale, bool neg) {
    if (FitsSmall(mag)) return Decimal(SmallOf(mag), scale, neg);
    Decimal d;
    d.big_ = new detail::Big{std::move(mag)};
    d.is_big_ = true;
    d.scale_ = scale;
    d.neg_ = neg;
    return d;
  }

  // The coefficient times 10^k, with the given scale and sign.
  static Decimal Shifted(const Decimal& d, int k, int scale, bool neg) {
    if (!d.is_big_) {
      u128 x = d.Small();
      if (MulPow10(x, k)) return Make(x, scale, neg);
    }
    return Make(ToInt(d) * Pow10(k), scale, neg);
  }

  // Brings both coefficients to the larger scale, then adds or subtracts magnitudes by sign. 1.5 -
  // 0.25 becomes 150 and 25 at scale 2 with opposite signs, hence 125, which is 1.25.
  static Decimal AddSigned(const Decimal& a, const Decimal& b, bool negate_b) {
    const bool bneg = b.neg_ != negate_b;
    const int s = std::max(a.scale_, b.scale_);
    if (BothSmall(a, b)) {
      u128 x = a.Small(), y = b.Small();
      if (MulPow10(x, s - a.scale_) && MulPow10(y, s - b.scale_)) {
        if (a.neg_ != bneg) return x >= y ? Make(x - y, s, a.neg_) : Make(y - x, s, bneg);
        // An unsigned sum that wrapped is smaller than either operand; in that case the cpp_int
        // path below redoes the work.
        if (x + y >= x) return Make(x + y, s, a.neg_);
      }
    }
    Int x = ToInt(a) * Pow10(s - a.scale_), y = ToInt(b) * Pow10(s - b.scale_);
    if (a.neg_ == bneg) return Make(x + y, s, a.neg_);
    if (x >= y) return Make(x - y, s, a.neg_);
    return Make(y - x, s, bneg);
  }

  // Exact, without rounding: the scales add up. 1.5 * 0.25 is 15 * 25 = 375 at scale 3, or 0.375.
  static Decimal Mul(const Decimal& a, const Decimal& b) {
    const int s = a.scale_ + b.scale_;
    const bool neg = a.neg_ != b.neg_;
    if (BothSmall(a, b)) {
      if (Fits64(a.Small()) && Fits64(b.Small())) {
        return Make(u128(static_cast<std::uint64_t>(a.Small())) * static_cast<std::uint64_t>(b.Small()), s, neg);
      }
      u128 z;
      if (!__builtin_mul_overflow(a.Small(), b.Small(), &z)) return Make(z, s, neg);
    }
    return Make(ToInt(a) * ToInt(b), s, neg);
  }

  // Ignores the signs; Compare deals with them.
  static int CompareMag(const Decimal& a, const Decimal& b) {
    const int s = std::max(a.scale_, b.scale_);
    if (BothSmall(a, b)) {
      u128 x = a.Small(), y = b.Small();
      // Only the side with the smaller scale is scaled up; if that leaves
      // 128 bits it is larger than the other, which fits.
      if (!MulPow10(x, s - a.scale_)) return 1;
      if (!MulPow10(y, s - b.scale_)) return -1;
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    const Int x = ToInt(a) * Pow10(s - a.scale_), y = ToInt(b) * Pow10(s - b.scale_);
    return x.compare(y) < 0 ? -1 : (x.compare(y) > 0 ? 1 : 0);
  }

  // Drops `digits` (> 0) trailing digits of the coefficient, rounding half
  // away from zero: only the first dropped digit decides.
  static Decimal DropDigits(const Decimal& d, int digits, int scale) {
    if (!d.is_big_) {
      // An inline coefficient is below 10^39, so here even the first dropped digit is 0 and the
      // result is zero. The test also keeps the index below inside kPow10.
      if (digits - 1 >= static_cast<int>(kPow10.size())) return Make(u128(0), scale, false);
      u128 q1, r, q, last;
      // One digit fewer than asked is cut off first, so that the next division yields the deciding
      // digit. 12449 with two digits to drop gives 1244, then 124 and 4, so it stays 124.
      DivMod128(d.Small(), kPow10[digits - 1], q1, r);
      DivMod128(q1, 10, q, last);
      return Make(last >= 5 ? q + 1 : q, scale, d.neg_);
    }
    Int m = d.big_->mag / Pow10(digits - 1);
    Int q, last;
    boost::multiprecision::divide_qr(m, Int(10), q, last);
    if (last >= 5) ++q;
    return Make(std::move(q), scale, d.neg_);
  }

  // k when the magnitude is exactly 10^k, else -1.
  static int PowerOfTen(const Decimal& d) {
    // A heap coefficient gives -1 even when it is a power of ten; Div then takes its general path.
    if (d.is_big_ || d.Small() == 0) return -1;
    // The only candidate is the power of ten with as many digits.
    const int bits = Fits64(d.Small()) ? 64 - __builtin_clzll(static_cast<std::uint64_t>(d.Small()))
                                      : 128 - __builtin_clzll(static_cast<std::uint64_t>(d.Small() >> 64));
    // The estimate may be one too low, which the next line corrects. 1000 has 10 bits: 9 * 1233 >>
    // 12 is 2, and since 1000 >= 10^3, k becomes 3.
    int k = (bits - 1) * 1233 >> 12;  // floor(log10(2^(bits-1)))
    if (k + 1 < static_cast<int>(kPow10.size()) && d.Small() >= kPow10[k + 1]) ++k;
    return d.Small() == kPow10[k] ? k : -1;
  }

  static Decimal Stripped(u128 mag, int scale, bool neg) {
    StripZeros(mag, scale);
    return Make(mag, scale, neg);
  }

  static Decimal Stripped(Int mag, int scale, bool neg) {
    StripZeros(mag, scale);
    return Make(std::move(mag), scale, neg);
  }

  static Decimal Div(const Decimal& a, const Decimal& b) {
    // Dividing by zero does not fail: it returns a default Decimal, as a zero dividend does.
    if (b.IsZero() || a.IsZero()) return Decimal();
    const bool neg = a.neg_ != b.neg_;
    constexpr int P = kDivisionPrecision;

    // Dividing by a power of ten only moves the point.
    if (const int k = PowerOfTen(b); k >= 0) {
      // Dividing 1.5 by 100 (k = 2) gives 15 at scale 3, or 0.015. Dividing 5 by 0.01 (coefficient
      // 1, k = 0) gives scale -2, so the coefficient is multiplied by 100 instead.
      const int scale = a.scale_ + k - b.scale_;
      if (!a.is_big_ && scale >= 0 && scale <= P) return Stripped(a.Small(), scale, neg);
      Decimal q = scale < 0 ? Shifted(a, -scale, 0, neg) : Shifted(a, 0, scale, neg);
      if (scale > P) q = DropDigits(q, scale - P, P);
      if (!q.is_big_) return Stripped(q.Small(), q.scale_, neg);
      return Stripped(q.big_->mag, q.scale_, neg);
    }

    // round(A * 10^e / B) with e = P + scale(b) - scale(a), at scale P; a
    // negative e scales the divisor instead.
    const int e = P + b.scale_ - a.scale_;
    if (BothSmall(a, b)) {
      u128 x = a.Small(), y = b.Small();
      if (e >= 0 ? MulPow10(x, e) : MulPow10(y, -e)) {
        u128 q, r;
        DivMod128(x, y, q, r);
        // The same as 2r >= y, written so that it cannot overflow. As the sign is kept apart,
        // halves round away from zero.
        return Stripped(r >= y - r ? q + 1 : q, P, neg);
      }
    }
    Int x = ToInt(a), y = ToInt(b);
    if (e >= 0) {
      x *= Pow10(e);
    } else {
      y *= Pow10(-e);
    }
    Int q, r;
    boost::multiprecision::divide_qr(x, y, q, r);
    if (r >= y - r) ++q;
    return Stripped(std::move(q), P, neg);
  }

  // Cuts the fraction off toward zero and clamps to the int64 range: -2.9 is 29 at scale 1, 29 /
  // 10 is 2, so the result is -2.
  static std::int64_t ToInt64(const Decimal& d) {
    u128 whole;
    if (!d.is_big_) {
      // An inline coefficient is below 10^39, so at such a scale the value is under 1; kPow10 has
      // no entry for it either.
      if (d.scale_ >= static_cast<int>(kPow10.size())) return 0;
      u128 r;
      DivMod128(d.Small(), kPow10[d.scale_], whole, r);
    } else {
      const Int m = d.big_->mag / Pow10(d.scale_);
      if (!FitsSmall(m)) return d.neg_ ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
      whole = SmallOf(m);
    }
    // The negative side reaches one further, to 2^63. Negating in unsigned arithmetic below makes
    // that magnitude the int64 minimum without signed overflow.
    const u128 limit = u128(std::numeric_limits<std::int64_t>::max()) + (d.neg_ ? 1 : 0);
    const auto mag = static_cast<std::uint64_t>(std::min(whole, limit));
    return d.neg_ ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  }

  // The digits of a heap coefficient.
  static std::string BigDigits(const Decimal& d) { return d.big_->mag.str(); }

  static Result<Decimal> Parse(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    const std::size_t int_begin = i;
    while (i < n && IsDigit(s[i])) ++i;
    const std::size_t int_end = i;
    std::size_t frac_begin = i, frac_end = i;
    if (i < n && s[i] == '.') {
      frac_begin = ++i;
      while (i < n && IsDigit(s[i])) ++i;
      frac_end = i;
    }
    // A digit on one side of the point is enough: "5." and ".5" pass, "", "+" and "." do not.
    if (int_end == int_begin && frac_end == frac_begin) return Fail(ParseError(s));
    std::int64_t exp = 0;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      bool exp_neg = false;
      if (i < n && (s[i] == '+' || s[i] == '-')) exp_neg = s[i++] == '-';
      const std::size_t exp_begin = i;
      for (; i < n && IsDigit(s[i]); ++i) {
        // Anything this large is out of range anyway; stop before overflow.
        exp = std::min<std::int64_t>(exp * 10 + (s[i] - '0'), std::int64_t{1} << 40);
      }
      if (i == exp_begin) return Fail(ParseError(s));
      if (exp_neg) exp = -exp;
    }
    if (i != n) return Fail(ParseError(s));

    // The significant digits: integer and fraction digits without leading zeros.
    std::string_view int_digits = s.substr(int_begin, int_end - int_begin);
    std::string_view frac_digits = s.substr(frac_begin, frac_end - frac_begin);
    // The exponent moves the point: "12.50e1" has two fraction digits less 1, so it is 1250 at
    // scale 1. A negative scale means zeros to append, as in "1e3".
    std::int64_t scale = static_cast<std::int64_t>(frac_digits.size()) - exp;
    while (!int_digits.empty() && int_digits.front() == '0') int_digits.remove_prefix(1);
    if (int_digits.empty()) {
      while (!frac_digits.empty() && frac_digits.front() == '0') frac_digits.remove_prefix(1);
    }
    const auto sig = static_cast<std::int64_t>(int_digits.size() + frac_digits.size());
    if (sig == 0) scale = std::max<std::int64_t>(scale, 0);  // "0e5" is plain 0
    // sig - scale counts the integer digits: "1e3" has 1 + 3 = 4. Checking before Shifted keeps a
    // huge exponent from building a huge power of ten.
    if (scale > kMaxScale || (sig > 0 && sig - scale > kMaxIntegerDigits)) {
      return Fail(Error::New("decimal: " + Quote(s) + " is out of range"));
    }

    Decimal d;
    // Any number of up to 38 digits fits 128 bits; one of 39 may not.
    if (sig <= static_cast<std::int64_t>(kPow10.size()) - 1) {
      u128 small = 0;
      for (std::string_view part : {int_digits, frac_digits}) {
        for (const char c : part) small = small * 10 + static_cast<unsigned>(c - '0');
      }
      d = Make(small, 0, neg);
    } else {
      std::string digits;
      digits.reserve(static_cast<std::size_t>(sig));
      digits.append(int_digits).append(frac_digits);
      // Leading zeros must be gone by now: cpp_int reads a text that starts with 0 as octal or
      // hexadecimal.
      d = Make(Int(digits), 0, neg);
    }
    if (scale < 0) return Shifted(d, static_cast<int>(-scale), 0, neg);
    return Shifted(d, 0, static_cast<int>(scale), neg);
  }
};

Result<Decimal> Decimal::Parse(std::string_view s) { return Ops::Parse(s); }

Decimal& Decimal::operator=(const Decimal& o) {
  // The copy is complete before the old value is given up, so a failed allocation leaves this
  // object unchanged.
  if (this != &o) *this = Decimal(o);
  return *this;
}

Decimal& Decimal::operator=(Decimal&& o) noexcept {
  // Without this test a self-move would free the coefficient it is about to take.
  if (this == &o) return *this;
  if (is_big_) detail::FreeBig(big_);
  is_big_ = false;
  TakeFrom(o);
  return *this;
}

std::string Decimal::String() const {
  char buf[kSmallDigits];
  std::string big;
  // Points into buf or big, so both must live until the text is built.
  std::string_view digits;
  if (!is_big_) {
    digits = SmallDigits(Small(), buf);
  } else {
    big = Ops::BigDigits(*this);
    digits = big;
  }
  const auto scale = static_cast<std::size_t>(scale_);
  const std::size_t int_len = digits.size() > scale ? digits.size() - scale : 0;
  std::string out;
  out.reserve(1 + std::max<std::size_t>(int_len, 1) + 1 + scale);
  if (neg_) out.push_back('-');
  if (int_len == 0) {
    out.push_back('0');
  } else {
    out.append(digits.substr(0, int_len));
  }
  if (scale > 0) {
    out.push_back('.');
    // Fills up the places between the point and the first digit: 5 at scale 3 has one digit, so
    // two zeros are added for "0.005".
    out.append(scale - (digits.size() - int_len), '0');
    out.append(digits.substr(int_len));
  }
  return out;
}

std::string Decimal::StringFixed(int places) const { return Round(places).String(); }

Decimal operator+(const Decimal& a, const Decimal& b) { return Ops::AddSigned(a, b, false); }
Decimal operator-(const Decimal& a, const Decimal& b) { return Ops::AddSigned(a, b, true); }
Decimal operator*(const Decimal& a, const Decimal& b) { return Ops::Mul(a, b); }

Decimal Decimal::Div(const Decimal& divisor) const { return Ops::Div(*this, divisor); }

// Sets the scale to exactly `places`, a negative count being taken as 0. Going up appends zeros
// (1.5 to three places is 1.500), going down rounds half away from zero (-2.345 to two places is
// -2.35).
Decimal Decimal::Round(int places) const {
  places = std::max(places, 0);
  if (scale_ == places) return *this;
  if (scale_ < places) return Ops::Shifted(*this, places - scale_, places, neg_);
  return Ops::DropDigits(*this, scale_ - places, places);
}

Decimal Decimal::Neg() const {
  Decimal d = *this;
  // Zero never gets a minus sign here.
  d.neg_ = !neg_ && !IsZero();
  return d;
}

Decimal Decimal::Abs() const {
  Decimal d = *this;
  d.neg_ = false;
  return d;
}

int Decimal::Compare(const Decimal& a, const Decimal& b) noexcept {
  const int sa = a.Sign(), sb = b.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  const int m = Ops::CompareMag(a, b);
  // Among negatives the larger magnitude is the smaller number: for -3 and -2 CompareMag gives 1
  // and the result is -1.
  return sa > 0 ? m : -m;
}

std::int64_t Decimal::ToInt64() const noexcept { return Ops::ToInt64(*this); }

double Decimal::ToDouble() const {
  // Going through the text leaves one correctly rounded conversion, where dividing a converted
  // coefficient by a power of ten could round more than once.
  const std::string s = String();
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace qv::decimal
