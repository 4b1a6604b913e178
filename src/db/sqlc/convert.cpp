/*
 * Converts between PostgreSQL's text format and C++ values, in both directions. The parse
 * functions move an index through the text by small helpers and accept it only when all of it is
 * consumed; the format functions build text for parameters. Reader applies the parsers to one
 * result row: each Read goes through Field, which advances the column and checks for NULL, and a
 * failure is kept by Bad until Finish returns it. Reads must therefore follow column order, with
 * Finish called last.
 */
#include "db/sqlc/convert.hpp"

#include <charconv>
#include <cstdio>

#include "core/text.hpp"

namespace qv::sqlcgen {
namespace {

using namespace std::chrono;

// Reads exactly n digits at s[i].
bool Digits(std::string_view s, std::size_t& i, std::size_t n, int& out) {
  // On failure neither i nor out changes, since both are written only after all n digits have
  // passed.
  if (i + n > s.size()) return false;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  i += n;
  out = v;
  return true;
}

bool Expect(std::string_view s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// The calendar part, "YYYY-MM-DD" with a year of four or more digits.
bool ParseDay(std::string_view s, std::size_t& i, sys_days& out) {
  std::size_t n = 0;
  while (i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '9') ++n;
  int y = 0, m = 0, d = 0;
  if (n < 4 || n > 6 || !Digits(s, i, n, y)) return false;
  if (!Expect(s, i, '-') || !Digits(s, i, 2, m) || !Expect(s, i, '-') || !Digits(s, i, 2, d)) return false;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // Refuses days the calendar lacks, such as 2023-02-29, which pass the digit checks.
  if (!ymd.ok()) return false;
  out = sys_days{ymd};
  return true;
}

std::string FormatDay(sys_days dp) {
  const year_month_day ymd{dp};
  const int y = static_cast<int>(ymd.year());
  char buf[40];
  // Year 0 is 1 BC in the server's calendar.
  if (y <= 0) {
    // The count has no year 0, so year -43 prints as 44 BC.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u BC", 1 - y, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
  }
  return buf;
}

}  // namespace

// Writes out only on success. A BC suffix is refused without a check of its own: it fails as hour
// digits after a bare date, or as leftover text after the offset.
bool ParseTime(std::string_view s, Time& out) noexcept {
  std::size_t i = 0;
  sys_days day;
  if (!ParseDay(s, i, day)) return false;
  if (i == s.size()) {
    out = Time{day};
    return true;
  }
  if (s[i] != ' ' && s[i] != 'T') return false;
  ++i;
  int hh = 0, mm = 0, ss = 0;
  if (!Digits(s, i, 2, hh) || !Expect(s, i, ':') || !Digits(s, i, 2, mm) || !Expect(s, i, ':') ||
      !Digits(s, i, 2, ss)) {
    return false;
  }
  // Hour 24 and second 60 are let through; the sum at the end carries them into the next day or
  // minute.
  if (hh > 24 || mm > 59 || ss > 60) return false;
  int ms = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int scale = 100;
    std::size_t n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      // Each digit weighs a tenth of the one before: ".5" gives 500, and ".789123" gives 700 + 80
      // + 9, after which scale is 0 and further digits add nothing.
      ms += (s[i] - '0') * scale;
      scale /= 10;
    }
    if (n == 0) return false;
  }
  seconds offset{0};
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh = 0, om = 0, os = 0;
    if (!Digits(s, i, 2, oh)) return false;
    if (Expect(s, i, ':')) {
      if (!Digits(s, i, 2, om)) return false;
      if (Expect(s, i, ':') && !Digits(s, i, 2, os)) return false;
    }
    // The sign covers the whole sum, so "-03:30" is minus three and a half hours, not minus three
    // plus thirty minutes.
    offset = sign * (hours{oh} + minutes{om} + seconds{os});
  } else {
    // A time of day without a zone is refused, as its instant would be ambiguous.
    return false;
  }
  if (i != s.size()) return false;
  // Local time minus its offset is UTC: 12:34:56+02 becomes 10:34:56.
  out = Time{day} + hours{hh} + minutes{mm} + seconds{ss} + milliseconds{ms} - offset;
  return true;
}

std::string FormatTime(Time t) {
  // floor rather than a truncating cast, so that an instant before 1970 falls on its own day and
  // the time of day left over is never negative.
  const auto dp = floor<days>(t);
  const hh_mm_ss hms{t - dp};
  std::string out = FormatDay(dp);
  std::string bc;
  // The era has to end the whole text, so it is taken off the day and put back after the time.
  if (out.ends_with(" BC")) {
    bc = " BC";
    out.resize(out.size() - 3);
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "T%02d:%02d:%02d.%03dZ", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return out + buf + bc;
}

std::string FormatDate(Time t) { return FormatDay(floor<days>(t)); }

// On false, out may already hold the elements read before the malformed one.
bool ParseArray(std::string_view s, std::vector<std::string>& out) {
  out.clear();
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return false;
  s = s.substr(1, s.size() - 2);
  if (s.empty()) return true;
  std::size_t i = 0;
  while (true) {
    std::string item;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        const char c = s[i++];
        // A backslash makes the next character literal, so an escaped quote does not close the
        // element.
        if (c == '\\' && i < s.size()) {
          item += s[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          item += c;
        }
      }
      if (!closed) return false;
    } else {
      const std::size_t start = i;
      while (i < s.size() && s[i] != ',') ++i;
      item = std::string(s.substr(start, i - start));
      // Only a bare NULL is the null element; a quoted "NULL" is ordinary text. The empty check
      // also refuses "{a,}" and "{a,,b}", while a quoted empty string is accepted. Braces here
      // would mean a nested array.
      if (item.empty() || item == "NULL" || item.find_first_of("{}\"") != std::string::npos) return false;
    }
    out.push_back(std::move(item));
    if (i == s.size()) return true;
    if (s[i] != ',') return false;
    ++i;
  }
}

// Quoting every element keeps commas, braces, empty strings and the word NULL as plain text;
// ParseArray reads the result back unchanged.
std::string FormatArray(const std::vector<std::string_view>& elems) {
  std::string out = "{";
  for (std::size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += ',';
    out += '"';
    for (char c : elems[k]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

namespace detail {

postgres::Param EncodeTextArray(const std::vector<std::string>& v) {
  return FormatArray(std::vector<std::string_view>(v.begin(), v.end()));
}

// Once an error is recorded this returns false without advancing, so col_ stays at the failed
// column. On true for a nullable field, callers must look at null_ before using text.
bool Reader::Field(std::string_view& text, bool nullable) {
  if (err_) return false;
  ++col_;
  if (col_ >= rs_.Columns()) {
    Bad("missing from the result");
    return false;
  }
  null_ = rs_.IsNull(row_, col_);
  if (null_ && !nullable) {
    Bad("is NULL");
    return false;
  }
  text = rs_.Value(row_, col_);
  return true;
}

void Reader::Bad(std::string_view what) {
  // Keeps the first error; later ones would only be consequences of it.
  if (err_) return;
  const std::string_view name = col_ < rs_.Columns() ? rs_.ColumnName(col_) : std::string_view("?");
  err_ = Error::New("sqlcgen: column " + std::to_string(col_ + 1) + " " + Quote(name) + " " + std::string(what));
}

void Reader::BadEnum(std::string_view text) { Bad("holds an unknown enum value " + Quote(text)); }

template <class T>
void Reader::ReadOpt(std::optional<T>& v) {
  std::string_view text;
  if (!Field(text, true)) return;
  if (null_) {
    v.reset();
    return;
  }
  // Field has already advanced, and the Read below advances again: at column 3, col_ drops to 2
  // and returns to 3.
  --col_;  // read the same field again as a value
  T value{};
  Read(value);
  // A value that fails to parse leaves v as it was.
  if (!err_) v = std::move(value);
}

void Reader::Read(std::string& v) {
  std::string_view text;
  if (Field(text, false)) v.assign(text);
}

void Reader::Read(std::optional<std::string>& v) {
  std::string_view text;
  if (!Field(text, true)) return;
  if (null_) v.reset();
  else v.emplace(text);
}

void Reader::ReadJSONOrEmpty(std::string& v) {
  std::string_view text;
  // NULL and an empty text give the same result here, the counterpart of EncodeJSONOrNull.
  if (Field(text, true)) v.assign(null_ ? std::string_view() : text);
}

namespace {
template <class T>
bool ParseInt(std::string_view text, T& v) {
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be the number: "12x" stops early, and "40000" is out of range for a 16-bit
  // v.
  return ec == std::errc() && p == text.data() + text.size();
}
}  // namespace

void Reader::Read(std::int16_t& v) {
  std::string_view text;
  if (Field(text, false) && !ParseInt(text, v)) Bad("is not a 16-bit integer: " + Quote(text));
}

void Reader::Read(std::int32_t& v) {
  std::string_view text;
  if (Field(text, false) && !ParseInt(text, v)) Bad("is not a 32-bit integer: " + Quote(text));
}

void Reader::Read(std::optional<std::int32_t>& v) { ReadOpt(v); }

void Reader::Read(std::int64_t& v) {
  std::string_view text;
  if (Field(text, false) && !ParseInt(text, v)) Bad("is not a 64-bit integer: " + Quote(text));
}

void Reader::Read(bool& v) {
  std::string_view text;
  if (!Field(text, false)) return;
  if (text == "t") v = true;
  else if (text == "f") v = false;
  else Bad("is not a boolean: " + Quote(text));
}

void Reader::Read(decimal::Decimal& v) {
  std::string_view text;
  if (!Field(text, false)) return;
  auto d = decimal::Decimal::Parse(text);
  if (!d) return Bad("is not a decimal: " + d.error().message());
  v = std::move(*d);
}

void Reader::Read(std::optional<decimal::Decimal>& v) { ReadOpt(v); }

void Reader::Read(Time& v) {
  std::string_view text;
  if (Field(text, false) && !ParseTime(text, v)) Bad("is not a time: " + Quote(text));
}

void Reader::Read(std::optional<Time>& v) { ReadOpt(v); }

bool Reader::ReadArray(std::vector<std::string>& items) {
  std::string_view text;
  if (!Field(text, false)) return false;
  if (!ParseArray(text, items)) {
    Bad("is not an array: " + Quote(text));
    return false;
  }
  return true;
}

Result<void> Reader::Finish() {
  // Too few columns is already caught by Field, so this finds the surplus: five columns with four
  // read leaves col_ at 3, and 4 differs from 5.
  if (!err_ && col_ + 1 != rs_.Columns()) {
    err_ = Error::New("sqlcgen: the result has " + std::to_string(rs_.Columns()) + " columns, the record " +
                      std::to_string(col_ + 1));
  }
  if (err_) return Fail(*err_);
  return Ok();
}

}  // namespace detail
}  // namespace qv::sqlcgen
