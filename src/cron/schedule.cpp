/*
 * Parses cron expressions and finds the next time they match. Parsing turns each of the five
 * columns into a bit mask, and the search walks forward from a given time, skipping whole months,
 * days or hours that cannot match. An "@every" schedule bypasses the masks and only adds its
 * interval. Calendar work goes through a pair of helpers that convert between time points and
 * calendar fields in UTC or local time.
 */
#include "cron/schedule.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <span>
#include <vector>

#include "core/text.hpp"

namespace qv::cron {
namespace {

using namespace std::chrono_literals;

// One column of an expression. min is also the value of the first name, so "jan" is 1 and "sun" is
// 0. The table below must keep the column order, because Parse pairs columns with it by index.
struct FieldSpec {
  std::string_view name;
  int min;
  int max;
  // Three-letter names for min, min+1, ...; empty when the field has none.
  std::span<const std::string_view> names;
};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Day of week allows 7 as a second Sunday; it is folded onto 0 afterwards.
const FieldSpec kFields[] = {
    {"menit", 0, 59, {}},
    {"jam", 0, 23, {}},
    {"tanggal", 1, 31, {}},
    {"bulan", 1, 12, kMonthNames},
    {"hari", 0, 7, kDayNames},
};

// Empty pieces are kept: "1,,2" gives three, the middle one empty. ParseField depends on this to
// reject a stray comma.
std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Runs of white space count as one separator, so no word is empty. The words are views into s,
// which must outlive them.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A whole number of at most four digits, or a name of the field.
qv::Result<int> ParseValue(const FieldSpec& f, std::string_view s) {
  if (s.empty()) return Fail("nilai kosong");
  if (!f.names.empty()) {
    // The name tables are lower case, so "MON" and "mon" both match. Only the full three-letter
    // name is accepted.
    const std::string lower = ToLowerASCII(s);
    for (std::size_t i = 0; i < f.names.size(); ++i) {
      if (lower == f.names[i]) return f.min + static_cast<int>(i);
    }
  }
  // Four digits keep v at 9999 or less, so the sum below cannot overflow an int.
  if (s.size() > 4) return Fail("bukan angka yang sah: " + Quote(s));
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail("bukan angka yang sah: " + Quote(s));
    v = v * 10 + (c - '0');
  }
  if (v < f.min || v > f.max) {
    return Fail("nilai " + std::to_string(v) + " di luar rentang " + std::to_string(f.min) + "-" +
                std::to_string(f.max));
  }
  return v;
}

// The values one field allows, as bits from 0 to 63.
qv::Result<std::uint64_t> ParseField(const FieldSpec& f, std::string_view field) {
  // Items of a list are combined into one mask: "1,10-30/10" sets bits 1, 10, 20 and 30.
  std::uint64_t bits = 0;
  for (std::string_view item : SplitOn(field, ',')) {
    const auto fail = [&](const Error& e) {
      return Fail("kolom " + std::string(f.name) + " " + Quote(item) + ": " + e.message());
    };
    if (item.empty()) return Fail("kolom " + std::string(f.name) + " " + Quote(field) + ": daftar berisi bagian kosong");
    const auto slash = item.find('/');
    const std::string_view range = item.substr(0, slash);
    int step = 1;
    if (slash != std::string_view::npos) {
      const std::string_view s = item.substr(slash + 1);
      bool ok = !s.empty() && s.size() <= 4;
      step = 0;
      for (char c : s) {
        if (c < '0' || c > '9') ok = false;
        if (ok) step = step * 10 + (c - '0');
      }
      // A step of 0 must be refused, or the loop that sets the bits would never end.
      if (!ok || step == 0) return fail(Error::New("langkah harus bilangan bulat positif"));
    }
    // An open end stops at Saturday, so "*" and "a/n" name Sunday once.
    const int open_max = f.max == 7 ? 6 : f.max;
    int lo = 0, hi = 0;
    if (range == "*") {
      lo = f.min;
      hi = open_max;
    } else if (const auto dash = range.find('-'); dash != std::string_view::npos) {
      auto a = ParseValue(f, range.substr(0, dash));
      if (!a) return fail(a.error());
      auto b = ParseValue(f, range.substr(dash + 1));
      if (!b) return fail(b.error());
      if (*a > *b) return fail(Error::New("awal rentang lebih besar dari akhirnya"));
      lo = *a;
      hi = *b;
    } else {
      auto a = ParseValue(f, range);
      if (!a) return fail(a.error());
      lo = *a;
      // A lone value means just itself, while a value with a step runs to the end of the field:
      // "5/20" in the minute column gives 5, 25 and 45. The max matters for "7/2" in the weekday
      // column, where the open end is 6 and the range would otherwise be empty.
      hi = slash == std::string_view::npos ? *a : std::max(*a, open_max);
    }
    for (int v = lo; v <= hi; v += step) bits |= std::uint64_t{1} << v;
  }
  return bits;
}

std::tm Split(TimePoint t, Zone zone) {
  const std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
  if (zone == Zone::UTC) {
    gmtime_r(&s, &tm);
  } else {
    localtime_r(&s, &tm);
  }
  return tm;
}

// The time of the given calendar fields; out-of-range fields roll over
// (the 32nd of a month is the 1st of the next).
TimePoint Join(std::tm tm, Zone zone) {
  tm.tm_sec = 0;
  std::time_t s = 0;
  if (zone == Zone::UTC) {
    s = timegm(&tm);
  } else {
    // The flag copied from the starting time may be wrong after a step across a clock change, so
    // mktime determines it again.
    tm.tm_isdst = -1;
    s = std::mktime(&tm);
  }
  return Clock::from_time_t(s);
}

}  // namespace

qv::Result<Schedule> Schedule::Parse(std::string_view spec) {
  spec = TrimSpace(spec);
  if (spec.empty()) return Fail("jadwal kosong");
  Schedule out;
  // Declared out here because spec becomes a view into it and is still read after the branch.
  std::string fields;
  if (spec.front() == '@') {
    const auto words = Words(spec);
    const std::string_view name = words.front();
    if (name == "@every") {
      if (words.size() != 2) return Fail("@every butuh satu durasi, misalnya \"@every 1h30m\"");
      auto d = ParseDuration(words[1]);
      if (!d) return Fail(Wrap("durasi @every", d.error()));
      if (d->count() <= 0) return Fail("durasi @every harus lebih dari nol");
      // The masks stay empty in this case, which is why Next tests every_ before it looks at them.
      out.every_ = *d;
      return out;
    }
    if (words.size() != 1) return Fail("deskriptor " + Quote(name) + " tidak menerima argumen");
    if (name == "@yearly" || name == "@annually") {
      fields = "0 0 1 1 *";
    } else if (name == "@monthly") {
      fields = "0 0 1 * *";
    } else if (name == "@weekly") {
      fields = "0 0 * * 0";
    } else if (name == "@daily" || name == "@midnight") {
      fields = "0 0 * * *";
    } else if (name == "@hourly") {
      fields = "0 * * * *";
    } else {
      return Fail("deskriptor tidak dikenal: " + Quote(name));
    }
    spec = fields;
  }

  const auto words = Words(spec);
  if (words.size() != 5) {
    return Fail("butuh 5 kolom (menit jam tanggal bulan hari), ada " + std::to_string(words.size()));
  }
  std::uint64_t bits[5];
  for (int i = 0; i < 5; ++i) {
    auto b = ParseField(kFields[i], words[i]);
    if (!b) return Fail(b.error());
    bits[i] = *b;
  }
  // Days and months start at 1 and index their sets directly, so those have one extra place and
  // bit 0 is unused.
  out.minute_ = std::bitset<60>(bits[0]);
  out.hour_ = std::bitset<24>(bits[1]);
  out.dom_ = std::bitset<32>(bits[2]);
  out.month_ = std::bitset<13>(bits[3]);
  std::uint64_t dow = bits[4];
  if (dow & (std::uint64_t{1} << 7)) dow |= 1;  // 7 is Sunday too
  // "5-7" sets bits 5, 6 and 7; bit 7 becomes bit 0 and is masked off, leaving Friday, Saturday
  // and Sunday.
  out.dow_ = std::bitset<7>(dow & 0x7F);
  out.dom_any_ = words[2].starts_with('*');
  out.dow_any_ = words[4].starts_with('*');
  return out;
}

std::optional<TimePoint> Schedule::Next(TimePoint t, Zone zone) const {
  if (every_.count() > 0) return t + std::chrono::duration_cast<Clock::duration>(every_);

  TimePoint at = std::chrono::floor<std::chrono::minutes>(t) + 1min;
  // Bounds the search for dates that never come: "0 0 30 2 *" ends with no result.
  const TimePoint limit = t + std::chrono::years(5);
  while (at <= limit) {
    const std::tm tm = Split(at, zone);
    TimePoint next = at;
    if (!month_[tm.tm_mon + 1]) {
      std::tm m = tm;
      m.tm_mon += 1;
      m.tm_mday = 1;
      m.tm_hour = 0;
      m.tm_min = 0;
      next = Join(m, zone);
    } else if (const bool dom = dom_[tm.tm_mday], dow = dow_[tm.tm_wday];
               (dom_any_ || dow_any_) ? !(dom && dow) : !(dom || dow)) {
      // The day does not match, so go to the next midnight. When both day columns are restricted,
      // either one is enough: "0 0 13 * 5" matches every 13th and every Friday. If one begins with
      // a star, both must match, which a plain star does on any day.
      std::tm d = tm;
      d.tm_mday += 1;
      d.tm_hour = 0;
      d.tm_min = 0;
      next = Join(d, zone);
    } else if (!hour_[tm.tm_hour]) {
      // Moves to the start of the next hour in elapsed time, without rebuilding calendar fields.
      // For "0 3 1 * *" the search reaches midnight of the 1st by day steps, then goes 01:00,
      // 02:00, 03:00 and matches.
      next = at - std::chrono::minutes(tm.tm_min) + 1h;
    } else if (!minute_[tm.tm_min]) {
      next = at + 1min;
    } else {
      return at;
    }
    // A clock change can make a calendar step land earlier; always move on.
    at = next > at ? next : at + 1min;
  }
  return std::nullopt;
}

}  // namespace qv::cron
