#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/json/utf8.hpp"

namespace qv::json {
namespace {

// 0: written as is; 1: needs an escape in every mode; 2: escaped only when
// HTML characters are escaped.
constexpr std::array<std::uint8_t, 128> kAsciiClass = [] {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 2;
  t['>'] = 2;
  t['&'] = 2;
  return t;
}();

// True when all 8 bytes at p are written as they are in every mode and
// none is an HTML character: printable ASCII other than quote, backslash,
// <, > and &.
inline bool PlainWord(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  std::uint64_t hits = ((v - kOnes * 0x20) & ~v) | v;
  for (const char c : {'"', '\\', '<', '>', '&'}) {
    const std::uint64_t x = v ^ (kOnes * static_cast<unsigned char>(c));
    hits |= (x - kOnes) & ~x;
  }
  return (hits & kHigh) == 0;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size() && PlainWord(s.data() + i)) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const std::uint8_t cls = kAsciiClass[c];
      if (cls == 0 || (cls == 2 && !escape_html)) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      run = ++i;
      continue;
    }
    const std::size_t len = detail::SequenceLength(s, i);
    if (len == 0) {
      out.append(s.data() + run, i - run);
      out.append("\\ufffd");
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; they are escaped always.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + run, i - run);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      run = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::optional<std::string> FormatFloat(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  const double a = std::fabs(v);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto r =
      std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exponent) {
    const std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

void Writer::Separate() {
  if (need_comma_) out_.push_back(',');
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::Key(std::string_view k) {
  Separate();
  AppendQuoted(out_, k, opts_.escape_html);
  out_.push_back(':');
  need_comma_ = false;
}

void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s, opts_.escape_html);
  need_comma_ = true;
}

void Writer::Int(std::int64_t v) {
  Separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::Double(double v) {
  Separate();
  if (auto s = FormatFloat(v)) {
    out_.append(*s);
  } else {
    // Keep the output well formed; the caller checks error().
    out_.append("null");
    if (!error_) {
      error_ = Error::New(std::string("json: unsupported value: ") +
                          (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    }
  }
  need_comma_ = true;
}

void Writer::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
  need_comma_ = true;
}

void Writer::Null() {
  Separate();
  out_.append("null");
  need_comma_ = true;
}

void Writer::RawValue(std::string_view json) {
  Separate();
  out_.append(json);
  need_comma_ = true;
}

void Writer::WriteMember(std::string_view key, Value v) {
  Key(key);
  Write(v);
}

void Writer::Write(Value v) {
  switch (v.kind()) {
    case Kind::Absent:
    case Kind::Null: Null(); return;
    case Kind::Bool: Bool(v.GetBool()); return;
    case Kind::Number: RawValue(v.NumberText()); return;
    case Kind::String: String(v.GetString()); return;
    case Kind::Array:
      BeginArray();
      for (Value e : v.Elements()) Write(e);
      EndArray();
      return;
    case Kind::Object:
      BeginObject();
      if (opts_.sort_keys && v.size() > 1) {
        std::vector<Member> members;
        members.reserve(v.size());
        for (auto m : v.Members()) members.push_back(m);
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
        for (const auto& m : members) WriteMember(m.key, m.value);
      } else {
        for (auto m : v.Members()) WriteMember(m.key, m.value);
      }
      EndObject();
      return;
  }
}

std::string Encode(Value v, WriteOptions opts) {
  std::string out;
  out.reserve(v.Raw().size());
  Writer w(out, opts);
  w.Write(v);
  return out;
}

}  // namespace qv::json
