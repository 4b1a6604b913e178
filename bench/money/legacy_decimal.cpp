/*
 * Implements arbitrary-size decimal arithmetic as integer work on a coefficient and a scale. Each
 * operation aligns or adds the scales, tries native 128-bit arithmetic first, and on overflow
 * starts again from its operands using vectors of 64-bit limbs. Results pass through Ops::Make,
 * which moves a limb result back inline when it fits 128 bits, so a value's storage depends on its
 * size and not on how it was computed. Division and rounding share the half-away-from-zero rule,
 * and division also strips trailing zeros. The public Decimal members at the end are mostly thin
 * calls into Ops.
 */
#include "money/legacy_decimal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace qv::bench::legacy {

namespace {

__extension__ typedef unsigned __int128 u128;

// Magnitudes beyond 128 bits: little-endian 64-bit limbs without a zero top
// limb; empty is zero.
using Limbs = std::vector<std::uint64_t>;

constexpr int kChunkDigits = 19;  // the most decimal digits one limb holds

// Holds 10^0 to 10^38. The next power no longer fits 128 bits (2^128 is about 3.4 * 10^38), so the
// table size doubles as the overflow bound for exponents throughout.
constexpr auto kPow10 = [] {
  std::array<u128, 39> t{};
  t[0] = 1;
  for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
  return t;
}();

// Valid for k from 0 to 19; the cast would silently drop high bits from 10^20 on.
constexpr std::uint64_t Pow10u64(int k) { return static_cast<std::uint64_t>(kPow10[k]); }

constexpr bool Fits64(u128 x) { return (x >> 64) == 0; }

// Quotient and remainder, on 64-bit instructions when both operands fit.
void DivMod128(u128 a, u128 b, u128& q, u128& r) {
  // b must be non-zero on either path.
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
  // Zero succeeds for any k, even one past the table, so aligning a zero never forces the limb
  // path.
  if (x == 0 || k == 0) return true;
  // x is at least 1 here, so multiplying by 10^39 or more must overflow.
  if (k >= static_cast<int>(kPow10.size())) return false;
  // Both factors are below 2^64, so the product fits 128 bits and needs no overflow check.
  if (Fits64(x) && k < kChunkDigits) {
    x = x * Pow10u64(k);
    return true;
  }
  u128 r;
  // The product goes to r first, so x keeps its value when this fails.
  if (__builtin_mul_overflow(x, kPow10[k], &r)) return false;
  x = r;
  return true;
}

// ---- limb arithmetic, for magnitudes past 128 bits ----

void Trim(Limbs& a) {
  while (!a.empty() && a.back() == 0) a.pop_back();
}

// A zero low half is still stored when the high half is set: 2^64 becomes {0, 1}.
Limbs FromU128(u128 v) {
  Limbs r;
  if (v != 0) r.push_back(static_cast<std::uint64_t>(v));
  if (!Fits64(v)) r.push_back(static_cast<std::uint64_t>(v >> 64));
  return r;
}

// a = a * m + add
void MulAddSmall(Limbs& a, std::uint64_t m, std::uint64_t add) {
  // Limb times m plus carry is at most (2^64 - 1)^2 + (2^64 - 1), which is below 2^128, so no step
  // overflows. With an empty a the loop is skipped and add becomes the first limb, which is how
  // rounding up turns 0 into 1.
  u128 carry = add;
  for (auto& limb : a) {
    const u128 t = u128(limb) * m + carry;
    limb = static_cast<std::uint64_t>(t);
    carry = t >> 64;
  }
  if (carry != 0) a.push_back(static_cast<std::uint64_t>(carry));
}

// a = a / d; returns a % d.
std::uint64_t DivSmall(Limbs& a, std::uint64_t d) {
  u128 rem = 0;
  // Runs from the top limb down. rem stays below d, so cur / d always fits one limb.
  for (std::size_t i = a.size(); i-- > 0;) {
    const u128 cur = (rem << 64) | a[i];
    a[i] = static_cast<std::uint64_t>(cur / d);
    rem = cur % d;
  }
  Trim(a);
  return static_cast<std::uint64_t>(rem);
}

// The same pass as DivSmall without storing the quotient, so StripZeros can test divisibility
// before it changes the value.
std::uint64_t ModSmall(const Limbs& a, std::uint64_t d) {
  u128 rem = 0;
  for (std::size_t i = a.size(); i-- > 0;) rem = ((rem << 64) | a[i]) % d;
  return static_cast<std::uint64_t>(rem);
}

// Multiplies in limb-sized powers: k = 40 becomes 10^19, 10^19 and 10^2.
void MulPow10(Limbs& a, int k) {
  if (a.empty()) return;
  for (; k >= kChunkDigits; k -= kChunkDigits) MulAddSmall(a, Pow10u64(kChunkDigits), 0);
  if (k > 0) MulAddSmall(a, Pow10u64(k), 0);
}

// a = floor(a / 10^k)
void DivPow10(Limbs& a, int k) {
  // Flooring in steps gives the same result as one floor by the whole power. The loop stops early
  // once nothing is left, which bounds the work for a huge k.
  for (; k >= kChunkDigits && !a.empty(); k -= kChunkDigits) DivSmall(a, Pow10u64(kChunkDigits));
  if (k > 0 && !a.empty()) DivSmall(a, Pow10u64(k));
}

// Comparing sizes first is valid only because neither side has a zero top limb; untrimmed input
// would order wrongly.
int Cmp(const Limbs& a, const Limbs& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

Limbs Add(const Limbs& a, const Limbs& b) {
  const Limbs& x = a.size() >= b.size() ? a : b;
  const Limbs& y = a.size() >= b.size() ? b : a;
  // One limb more than the longer operand leaves room for the last carry; Trim removes it if
  // unused.
  Limbs r(x.size() + 1);
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const u128 t = u128(x[i]) + (i < y.size() ? y[i] : 0) + carry;
    r[i] = static_cast<std::uint64_t>(t);
    carry = static_cast<std::uint64_t>(t >> 64);
  }
  r[x.size()] = carry;
  Trim(r);
  return r;
}

// a - b for a >= b.
Limbs Sub(const Limbs& a, const Limbs& b) {
  Limbs r(a.size());
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    const std::uint64_t t = a[i] - y;
    const std::uint64_t b1 = a[i] < y;
    r[i] = t - borrow;
    // The two borrow sources cannot both occur: if a[i] < y, then t wrapped to at least 1 and is
    // not below borrow. OR therefore gives the exact borrow.
    borrow = b1 | (t < borrow);
  }
  Trim(r);
  return r;
}

Limbs Mul(const Limbs& a, const Limbs& b) {
  if (a.empty() || b.empty()) return {};
  Limbs r(a.size() + b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      // The worst case, (2^64 - 1)^2 + 2 * (2^64 - 1), is exactly 2^128 - 1, so this sum cannot
      // overflow.
      const u128 t = u128(a[i]) * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    // No earlier row has reached this limb, so the carry is assigned rather than added.
    r[i + b.size()] = carry;
  }
  Trim(r);
  return r;
}

// Long division (Knuth, algorithm D) for a divisor of two limbs or more:
// q = floor(u / v), r = u mod v.
void DivModLong(const Limbs& u_in, const Limbs& v_in, Limbs& q, Limbs& r) {
  // Returning early for a smaller dividend also guarantees that u_in has at least n limbs, so m
  // below cannot wrap.
  if (Cmp(u_in, v_in) < 0) {
    q.clear();
    r = u_in;
    return;
  }
  const std::size_t n = v_in.size(), m = u_in.size() - n;
  // Both numbers are shifted left until the divisor's top bit is set, which keeps the estimated
  // quotient limbs close to the true ones. The quotient is unchanged by this; the remainder is
  // shifted back at the end.
  const int s = __builtin_clzll(v_in.back());
  const auto shl = [s](std::uint64_t hi, std::uint64_t lo) {
    // With s == 0 the right shift would be by 64, which is undefined, hence the separate case here
    // and in the other shifts.
    return s == 0 ? hi : (hi << s) | (lo >> (64 - s));
  };
  Limbs v(n), u(u_in.size() + 1);
  for (std::size_t i = n - 1; i > 0; --i) v[i] = shl(v_in[i], v_in[i - 1]);
  v[0] = v_in[0] << s;
  // The dividend gets one extra top limb for the bits shifted out of it.
  u[m + n] = s == 0 ? 0 : u_in[m + n - 1] >> (64 - s);
  for (std::size_t i = m + n - 1; i > 0; --i) u[i] = shl(u_in[i], u_in[i - 1]);
  u[0] = u_in[0] << s;

  q.assign(m + 1, 0);
  for (std::size_t j = m + 1; j-- > 0;) {
    // Estimates one quotient limb from the top two limbs of the current remainder and the top limb
    // of the divisor. The estimate may be too large, and may even need more than 64 bits.
    const u128 num = (u128(u[j + n]) << 64) | u[j + n - 1];
    u128 qhat = num / v[n - 1];
    u128 rhat = num % v[n - 1];
    // Refines the estimate with the divisor's second limb, which is why n must be at least 2. The
    // Fits64 test comes first so that the product after it cannot overflow.
    while (!Fits64(qhat) || qhat * v[n - 2] > ((rhat << 64) | u[j + n - 2])) {
      --qhat;
      rhat += v[n - 1];
      // Once rhat passes 64 bits the comparison could no longer hold, and shifting rhat by 64
      // would lose its top bits.
      if (!Fits64(rhat)) break;
    }
    // u[j .. j+n] -= qhat * v
    std::uint64_t borrow = 0, carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const u128 p = qhat * v[i] + carry;
      carry = static_cast<std::uint64_t>(p >> 64);
      const auto lo = static_cast<std::uint64_t>(p);
      const std::uint64_t t = u[i + j] - lo;
      const std::uint64_t b1 = u[i + j] < lo;
      u[i + j] = t - borrow;
      borrow = b1 | (t < borrow);
    }
    const std::uint64_t t = u[j + n] - carry;
    // Must be worked out before u[j + n] is overwritten, since it reads the old limb.
    const bool negative = (u[j + n] < carry) || (t < borrow);
    u[j + n] = t - borrow;
    if (negative) {  // qhat was one too large: add v back
      --qhat;
      std::uint64_t c = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const u128 sum = u128(u[i + j]) + v[i] + c;
        u[i + j] = static_cast<std::uint64_t>(sum);
        c = static_cast<std::uint64_t>(sum >> 64);
      }
      // This carry cancels the borrow left in the top limb by the subtraction; the wraparound is
      // intended.
      u[j + n] += c;
    }
    q[j] = static_cast<std::uint64_t>(qhat);
  }
  Trim(q);
  r.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) r[i] = s == 0 ? u[i] : (u[i] >> s) | (u[i + 1] << (64 - s));
  Trim(r);
}

// Removes K trailing zeros if the magnitude has them and the scale allows.
// K is a constant so that 64-bit values divide by multiplication.
template <int K>
bool StripStep(u128& mag, int& scale) {
  // Checked before the digits, so zeros left of the point stay: 1500 at scale 0 is not touched.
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
  // Zero is divisible by every power of ten, so its scale is simply cleared.
  if (mag == 0) {
    scale = 0;
    return;
  }
  while (StripStep<16>(mag, scale)) {
  }
  while (StripStep<8>(mag, scale)) {
  }
  // After the loops at most 7 zeros can still be removed, so one try each of 4, 2 and 1 covers
  // them all: 5 go as 4 + 1.
  StripStep<4>(mag, scale);
  StripStep<2>(mag, scale);
  StripStep<1>(mag, scale);
}

void StripZeros(Limbs& mag, int& scale) {
  if (mag.empty()) {
    scale = 0;
    return;
  }
  for (int k : {16, 8, 4, 2, 1}) {
    // DivSmall works in place, so divisibility is tested first.
    while (scale >= k && ModSmall(mag, Pow10u64(k)) == 0) {
      DivSmall(mag, Pow10u64(k));
      scale -= k;
    }
  }
}

constexpr std::size_t kSmallDigits = 39;  // digits of 2^128 - 1

// The digits of an inline coefficient, written at the end of buf.
std::string_view SmallDigits(u128 x, char (&buf)[kSmallDigits]) {
  char* p = buf + kSmallDigits;
  // Peels off 19 digits at a time until the rest fits 64 bits. Each group is written in full,
  // zeros included, because more significant digits always follow to its left.
  while (!Fits64(x)) {
    const u128 q = x / kPow10[kChunkDigits];
    auto r = static_cast<std::uint64_t>(x - q * kPow10[kChunkDigits]);
    for (int i = 0; i < kChunkDigits; ++i, r /= 10) *--p = static_cast<char>('0' + r % 10);
    x = q;
  }
  auto v = static_cast<std::uint64_t>(x);
  // The body runs at least once, so zero gives "0" rather than no digits.
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return {p, static_cast<std::size_t>(buf + kSmallDigits - p)};
}

Error ParseError(std::string_view s) { return Error::New("decimal: cannot parse " + Quote(s)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Everything that needs the representation and the limb helpers at once.
struct Ops {
  static bool BothSmall(const Decimal& a, const Decimal& b) { return a.len_ == 0 && b.len_ == 0; }

  static Limbs ToLimbs(const Decimal& d) {
    if (d.len_ == 0) return FromU128(d.Small());
    return Limbs(d.big_, d.big_ + d.len_);
  }

  static Decimal Make(u128 mag, int scale, bool neg) { return Decimal(mag, scale, neg); }

  // Two limbs or fewer go back inline. This keeps the rule that len_ != 0 means more than 128
  // bits, which PowerOfTen and ToInt64 rely on, and lets the inline constructor clear the sign of
  // a zero.
  static Decimal Make(Limbs mag, int scale, bool neg) {
    Trim(mag);
    if (mag.size() <= 2) {
      u128 v = 0;
      if (!mag.empty()) v = mag[0];
      if (mag.size() == 2) v |= u128(mag[1]) << 64;
      return Decimal(v, scale, neg);
    }
    Decimal d;
    // Allocated before len_ is set: if new throws, d still counts as inline and its destructor
    // frees nothing.
    d.big_ = new std::uint64_t[mag.size()];
    std::copy(mag.begin(), mag.end(), d.big_);
    d.len_ = static_cast<std::uint32_t>(mag.size());
    d.scale_ = scale;
    d.neg_ = neg;
    return d;
  }

  // The coefficient times 10^k, with the given scale and sign.
  static Decimal Shifted(const Decimal& d, int k, int scale, bool neg) {
    if (d.len_ == 0) {
      // Works on a copy, so after an overflow the limb path starts from the original coefficient.
      // Callers pass k = 0 to change just the scale and sign.
      u128 x = d.Small();
      if (MulPow10(x, k)) return Make(x, scale, neg);
    }
    Limbs m = ToLimbs(d);
    MulPow10(m, k);
    return Make(std::move(m), scale, neg);
  }

  static Decimal AddSigned(const Decimal& a, const Decimal& b, bool negate_b) {
    // Subtraction is addition with b's sign flipped. A zero b may look negative here, but Make
    // drops the sign from a zero result.
    const bool bneg = b.neg_ != negate_b;
    // The result takes the larger scale: 1.5 + 0.25 becomes 150 + 25 at scale 2, which is 1.75.
    const int s = std::max(a.scale_, b.scale_);
    if (BothSmall(a, b)) {
      u128 x = a.Small(), y = b.Small();
      if (MulPow10(x, s - a.scale_) && MulPow10(y, s - b.scale_)) {
        if (a.neg_ != bneg) return x >= y ? Make(x - y, s, a.neg_) : Make(y - x, s, bneg);
        // An unsigned sum that wrapped is smaller than x; in that case control falls through to
        // the limbs.
        if (x + y >= x) return Make(x + y, s, a.neg_);
      }
    }
    // Reads the operands again, because x may already have been scaled above.
    Limbs x = ToLimbs(a), y = ToLimbs(b);
    MulPow10(x, s - a.scale_);
    MulPow10(y, s - b.scale_);
    if (a.neg_ == bneg) return Make(Add(x, y), s, a.neg_);
    if (Cmp(x, y) >= 0) return Make(Sub(x, y), s, a.neg_);
    return Make(Sub(y, x), s, bneg);
  }

  static Decimal Mul(const Decimal& a, const Decimal& b) {
    // Products are exact, so the scales add: 1.50 * 2.0 is 3000 at scale 3, "3.000".
    const int s = a.scale_ + b.scale_;
    const bool neg = a.neg_ != b.neg_;
    if (BothSmall(a, b)) {
      if (Fits64(a.Small()) && Fits64(b.Small())) {
        return Make(u128(static_cast<std::uint64_t>(a.Small())) * static_cast<std::uint64_t>(b.Small()), s, neg);
      }
      u128 z;
      if (!__builtin_mul_overflow(a.Small(), b.Small(), &z)) return Make(z, s, neg);
    }
    // Qualified because the member Mul hides the limb function of that name.
    return Make(qv::bench::legacy::Mul(ToLimbs(a), ToLimbs(b)), s, neg);
  }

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
    Limbs x = ToLimbs(a), y = ToLimbs(b);
    MulPow10(x, s - a.scale_);
    MulPow10(y, s - b.scale_);
    return Cmp(x, y);
  }

  // Drops `digits` (> 0) trailing digits of the coefficient, rounding half
  // away from zero: only the first dropped digit decides.
  static Decimal DropDigits(const Decimal& d, int digits, int scale) {
    if (d.len_ == 0) {
      // An inline coefficient has at most 39 digits, so dividing by 10^39 or more leaves 0 and a
      // first dropped digit of 0.
      if (digits - 1 >= static_cast<int>(kPow10.size())) return Make(u128(0), scale, false);
      u128 q1, r, q, last;
      // Divides in two steps so that the first dropped digit is isolated: 12.3456 to 2 places goes
      // 123456, 12345, then 1234 with last = 5, giving 12.35.
      DivMod128(d.Small(), kPow10[digits - 1], q1, r);
      DivMod128(q1, 10, q, last);
      return Make(last >= 5 ? q + 1 : q, scale, d.neg_);
    }
    Limbs m = ToLimbs(d);
    DivPow10(m, digits - 1);
    if (DivSmall(m, 10) >= 5) MulAddSmall(m, 1, 1);
    return Make(std::move(m), scale, d.neg_);
  }

  // k when the magnitude is exactly 10^k, else -1.
  static int PowerOfTen(const Decimal& d) {
    // Zero has no leading set bit to count, so it must leave here. A heap coefficient also gives
    // -1, and Div then takes its general path.
    if (d.len_ != 0 || d.Small() == 0) return -1;
    // The only candidate is the power of ten with as many digits.
    const int bits = Fits64(d.Small()) ? 64 - __builtin_clzll(static_cast<std::uint64_t>(d.Small()))
                                      : 128 - __builtin_clzll(static_cast<std::uint64_t>(d.Small() >> 64));
    // 1233 / 4096 approximates log10(2). For 1000000, bits is 20 and 19 * 1233 >> 12 is 5; the
    // next line raises k to 6 because the value reaches 10^6.
    int k = (bits - 1) * 1233 >> 12;  // floor(log10(2^(bits-1)))
    if (k + 1 < static_cast<int>(kPow10.size()) && d.Small() >= kPow10[k + 1]) ++k;
    return d.Small() == kPow10[k] ? k : -1;
  }

  static Decimal Stripped(u128 mag, int scale, bool neg) {
    StripZeros(mag, scale);
    return Make(mag, scale, neg);
  }

  static Decimal Stripped(Limbs mag, int scale, bool neg) {
    StripZeros(mag, scale);
    return Make(std::move(mag), scale, neg);
  }

  static Decimal Div(const Decimal& a, const Decimal& b) {
    if (b.IsZero() || a.IsZero()) return Decimal();
    const bool neg = a.neg_ != b.neg_;
    constexpr int P = kDivisionPrecision;

    // Dividing by a power of ten only moves the point.
    if (const int k = PowerOfTen(b); k >= 0) {
      // 1500000 / 1000000 has k = 6, so the coefficient stays 1500000 at scale 6 and stripping
      // leaves 15 at scale 1, which is 1.5.
      const int scale = a.scale_ + k - b.scale_;
      if (a.len_ == 0 && scale >= 0 && scale <= P) return Stripped(a.Small(), scale, neg);
      // A negative scale is folded into the coefficient: 5 / 0.01 gives scale -2, so 5 becomes 500
      // at scale 0.
      Decimal q = scale < 0 ? Shifted(a, -scale, 0, neg) : Shifted(a, 0, scale, neg);
      if (scale > P) q = DropDigits(q, scale - P, P);
      if (q.len_ == 0) return Stripped(q.Small(), q.scale_, neg);
      return Stripped(ToLimbs(q), q.scale_, neg);
    }

    // round(A * 10^e / B) with e = P + scale(b) - scale(a), at scale P; a
    // negative e scales the divisor instead.
    const int e = P + b.scale_ - a.scale_;
    if (BothSmall(a, b)) {
      u128 x = a.Small(), y = b.Small();
      // Both values are non-zero here, so the inline path needs a shift of at most 38 digits. 1 /
      // 3 has e = 40 and goes to the limbs.
      if (e >= 0 ? MulPow10(x, e) : MulPow10(y, -e)) {
        u128 q, r;
        DivMod128(x, y, q, r);
        // r >= y - r asks whether 2r >= y without the doubling that could overflow; r < y keeps
        // the subtraction from wrapping.
        return Stripped(r >= y - r ? q + 1 : q, P, neg);
      }
    }
    Limbs x = ToLimbs(a), y = ToLimbs(b);
    if (e >= 0) {
      MulPow10(x, e);
    } else {
      MulPow10(y, -e);
    }
    Limbs q;
    bool up;
    // DivModLong needs a divisor of at least two limbs, so a single limb is handled by DivSmall.
    if (y.size() == 1) {
      q = std::move(x);
      const std::uint64_t r = DivSmall(q, y[0]);
      up = r >= y[0] - r;
    } else {
      Limbs r;
      DivModLong(x, y, q, r);
      up = Cmp(r, Sub(y, r)) >= 0;
    }
    if (up) MulAddSmall(q, 1, 1);
    return Stripped(std::move(q), P, neg);
  }

  static std::int64_t ToInt64(const Decimal& d) {
    u128 whole;
    if (d.len_ == 0) {
      // The coefficient is below 10^39, so at such a scale the integer part is 0.
      if (d.scale_ >= static_cast<int>(kPow10.size())) return 0;
      u128 r;
      DivMod128(d.Small(), kPow10[d.scale_], whole, r);
    } else {
      Limbs m = ToLimbs(d);
      DivPow10(m, d.scale_);
      if (m.size() > 2) return d.neg_ ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
      whole = 0;
      if (!m.empty()) whole = m[0];
      if (m.size() == 2) whole |= u128(m[1]) << 64;
    }
    // The negative range reaches one further, to 2^63 in magnitude.
    const u128 limit = u128(std::numeric_limits<std::int64_t>::max()) + (d.neg_ ? 1 : 0);
    const auto mag = static_cast<std::uint64_t>(std::min(whole, limit));
    // Negates as unsigned, because 2^63 has no positive int64 counterpart to negate.
    return d.neg_ ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  }

  // The digits of a heap coefficient.
  static std::string BigDigits(const Decimal& d) {
    Limbs m = ToLimbs(d);
    std::vector<std::uint64_t> chunks;  // base 10^19, least significant first
    while (!m.empty()) chunks.push_back(DivSmall(m, Pow10u64(kChunkDigits)));
    std::string out;
    out.reserve(chunks.size() * kChunkDigits);
    char buf[kChunkDigits];
    for (std::size_t i = chunks.size(); i-- > 0;) {
      const auto n = static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, chunks[i]).ptr - buf);
      // to_chars omits leading zeros, so every chunk except the most significant is padded to 19
      // digits; without this a chunk of 42 would lose 17 places.
      if (i + 1 != chunks.size()) out.append(kChunkDigits - n, '0');
      out.append(buf, n);
    }
    return out;
  }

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
    // One side of the point may be empty, but not both: "3." and ".5" pass, "." fails.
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
    // Taken before leading zeros are removed, since those still count as places. "25E-4" gives 0 +
    // 4 = 4, and "1.5e3" gives 1 - 3 = -2.
    std::int64_t scale = static_cast<std::int64_t>(frac_digits.size()) - exp;
    while (!int_digits.empty() && int_digits.front() == '0') int_digits.remove_prefix(1);
    // Fraction zeros are insignificant only when no integer digit remains: "0.05" keeps one digit,
    // "1.05" keeps three.
    if (int_digits.empty()) {
      while (!frac_digits.empty() && frac_digits.front() == '0') frac_digits.remove_prefix(1);
    }
    const auto sig = static_cast<std::int64_t>(int_digits.size() + frac_digits.size());
    if (sig == 0) scale = std::max<std::int64_t>(scale, 0);  // "0e5" is plain 0
    // sig - scale is the number of integer digits: "1.5e3" has 2 + 2 = 4. Checking before the
    // coefficient is built bounds the memory used and makes the casts to int below lossless.
    if (scale > kMaxScale || (sig > 0 && sig - scale > kMaxIntegerDigits)) {
      return Fail(Error::New("decimal: " + Quote(s) + " is out of range"));
    }

    Limbs big;
    u128 small = 0;
    // Up to 38 digits cannot overflow 128 bits. Longer input goes through limbs, and Make brings
    // it back inline if it fits.
    const bool fits = sig <= static_cast<std::int64_t>(kPow10.size()) - 1;
    std::uint64_t chunk = 0;
    int chunk_len = 0;
    auto feed = [&](std::string_view digits) {
      for (const char c : digits) {
        if (fits) {
          small = small * 10 + static_cast<unsigned>(c - '0');
          continue;
        }
        // Collects 19 digits per pass over the limbs instead of one. A partial chunk carries over
        // from the integer digits to the fraction digits.
        chunk = chunk * 10 + static_cast<unsigned>(c - '0');
        if (++chunk_len == kChunkDigits) {
          MulAddSmall(big, Pow10u64(kChunkDigits), chunk);
          chunk = 0;
          chunk_len = 0;
        }
      }
    };
    feed(int_digits);
    feed(frac_digits);
    // Multiplies by only as many places as digits remain: 45 digits make two full chunks and a
    // last one scaled by 10^7.
    if (chunk_len > 0) MulAddSmall(big, Pow10u64(chunk_len), chunk);

    const Decimal d = fits ? Make(small, 0, neg) : Make(std::move(big), 0, neg);
    if (scale < 0) return Shifted(d, static_cast<int>(-scale), 0, neg);
    return Shifted(d, 0, static_cast<int>(scale), neg);
  }
};

Result<Decimal> Decimal::Parse(std::string_view s) { return Ops::Parse(s); }

Decimal& Decimal::operator=(const Decimal& o) {
  // The copy is complete before the old limbs are released, so a failed allocation leaves this
  // value unchanged.
  if (this != &o) *this = Decimal(o);
  return *this;
}

Decimal& Decimal::operator=(Decimal&& o) noexcept {
  if (this == &o) return *this;
  if (len_ != 0) delete[] big_;
  // TakeFrom requires that no limbs are held.
  len_ = 0;
  TakeFrom(o);
  return *this;
}

std::string Decimal::String() const {
  char buf[kSmallDigits];
  // digits is a view into buf or big, so both must outlive it.
  std::string big;
  std::string_view digits;
  if (len_ == 0) {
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
    // Pads when the coefficient has fewer digits than the scale: 5 at scale 3 gets two zeros and
    // reads "0.005". Otherwise the count is 0.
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

Decimal Decimal::Round(int places) const {
  places = std::max(places, 0);
  if (scale_ == places) return *this;
  // Adding places is exact, while the line below rounds and always drops at least one digit, as
  // DropDigits requires.
  if (scale_ < places) return Ops::Shifted(*this, places - scale_, places, neg_);
  return Ops::DropDigits(*this, scale_ - places, places);
}

Decimal Decimal::Neg() const {
  Decimal d = *this;
  // The IsZero test keeps negated zero non-negative.
  d.neg_ = !neg_ && !IsZero();
  return d;
}

Decimal Decimal::Abs() const {
  Decimal d = *this;
  d.neg_ = false;
  return d;
}

int Decimal::Compare(const Decimal& a, const Decimal& b) noexcept {
  // Signs settle most mixed cases, and zeros are equal at any scale. For two negatives the
  // magnitude order is reversed: -2 against -1 compares 2 with 1 and returns -1.
  const int sa = a.Sign(), sb = b.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  const int m = Ops::CompareMag(a, b);
  return sa > 0 ? m : -m;
}

std::int64_t Decimal::ToInt64() const noexcept { return Ops::ToInt64(*this); }

double Decimal::ToDouble() const {
  // Converting the full decimal text rounds once, where dividing a converted coefficient by a
  // power of ten could round several times.
  const std::string s = String();
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace qv::bench::legacy
