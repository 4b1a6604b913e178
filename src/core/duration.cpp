/*
 * Converts between nanosecond counts and text such as "1h2m3.5s". ParseDuration strips a sign,
 * then reads number-and-unit terms one after another and adds them up in unsigned 64-bit
 * nanoseconds, applying the sign last. FormatDuration fills a fixed buffer from its end backwards:
 * FormatFrac and FormatInt each take the current start of the text and return the new one, so the
 * pieces must be written right to left.
 */
#include "core/duration.hpp"

#include <cstdint>
#include <limits>

#include "core/text.hpp"

namespace qv {
namespace {

Error Invalid(std::string_view orig) { return Error::New("time: invalid duration " + Quote(orig)); }

// Writes v / 10^prec with trailing fractional zeros removed into the tail of
// buf (ending at w), returning the new start.
std::size_t FormatFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    // Digits come lowest first, and nothing is written until one is non-zero, which drops trailing
    // zeros but keeps inner ones. v is left holding the whole part: 1500000 with prec 6 writes
    // ".5" and leaves 1.
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FormatInt(char* buf, std::size_t w, std::uint64_t v) {
  // The loop below writes nothing for zero, yet "0.5" or "5m0s" need the digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass too; "00" does not and fails below for
  // want of a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(Invalid(orig));

  std::uint64_t total = 0;
  // 2^63, one more than the largest int64, because a negative duration may have that magnitude.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(Invalid(orig));
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Checked before multiplying: up to this bound, whole * 10 + 9 still fits in 64 bits.
      if (whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      ++i;
    }
    const bool pre = i > 0;
    if (overflow) return Fail(Invalid(orig));
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const std::size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits too many for frac are skipped without growing scale, so the ratio holds and
        // precision is merely cut.
        if (frac <= (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    // "5.s" and ".5s" are accepted, a dot with no digit on either side is not.
    if (!pre && !post) return Fail(Invalid(orig));
    s.remove_prefix(i);
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    if (unit_text.empty()) return Fail(Error::New("time: missing unit in duration " + Quote(orig)));
    std::uint64_t unit;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = 1000;
    else if (unit_text == "ms") unit = 1000000;
    else if (unit_text == "s") unit = 1000000000ULL;
    else if (unit_text == "m") unit = 60ULL * 1000000000ULL;
    else if (unit_text == "h") unit = 3600ULL * 1000000000ULL;
    else return Fail(Error::New("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig)));

    // Dividing the limit keeps the product on the next line from wrapping.
    if (whole > limit / unit) return Fail(Invalid(orig));
    std::uint64_t v = whole * unit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, giving 5 * (3.6e12 / 10) = 1.8e12 ns on top of 3.6e12.
      // The cast drops any part below a nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > limit) return Fail(Invalid(orig));
    }
    total += v;
    if (total > limit) return Fail(Invalid(orig));
  }
  // Negated while unsigned, so a total of 2^63 becomes the smallest int64 without signed overflow.
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));
  if (total > limit - 1) return Fail(Invalid(orig));
  return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // The smallest int64 has no positive counterpart, so the magnitude is taken in unsigned
  // arithmetic.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (u < 1000000000ULL) {
    // Below a second: one unit with a fraction.
    int prec;
    buf[--w] = 's';
    // Reserves the place before 's' for the prefix letter chosen below.
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µs" is two bytes in UTF-8.
      buf[w] = '\xB5';
      // The lead byte goes in second because the buffer fills backwards.
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFrac(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u: 3723.5 s writes ".5" and leaves 3723, which then splits into 3 s,
    // 2 m and 1 h.
    w = FormatFrac(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace qv
