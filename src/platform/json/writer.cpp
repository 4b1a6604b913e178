#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/json/scan.hpp"
#include "platform/json/utf8.hpp"

namespace qv::json {
namespace {

// The escape of each ASCII byte that needs one (length 0 for the others),
// padded to 8 bytes so that it is copied with one fixed-size move. <, > and
// & are listed; whether they are escaped is the caller's choice.
struct Escape {
  char text[8];
  std::uint8_t size;
};

constexpr std::array<Escape, 128> kEscapes = [] {
  std::array<Escape, 128> t{};
  constexpr char kHex[] = "0123456789abcdef";
  auto set = [&](int c, std::string_view e) {
    for (std::size_t i = 0; i < e.size(); ++i) t[c].text[i] = e[i];
    t[c].size = static_cast<std::uint8_t>(e.size());
  };
  for (int c = 0; c < 0x20; ++c) {
    const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    set(c, std::string_view(u, 6));
  }
  set('\b', "\\b");
  set('\t', "\\t");
  set('\n', "\\n");
  set('\f', "\\f");
  set('\r', "\\r");
  set('"', "\\\"");
  set('\\', "\\\\");
  set('<', "\\u003c");
  set('>', "\\u003e");
  set('&', "\\u0026");
  return t;
}();

// Input is written in slices of at most this many bytes, each into room
// for its worst case (every byte escaped to six), so long texts never
// reserve six times their size at once.
constexpr std::size_t kSlice = 16 * 1024;
// Past six bytes per byte of the slice: a block scanned past its end (at
// most 15 plain bytes), one 16-byte store or padded escape beyond what is
// kept, and the quotes.
constexpr std::size_t kSlack = 48;

// Whether s, at most 32 bytes, needs no escape, and its copy: keys and ids
// go through here on every call. The bytes are read straight from the text
// in at most two overlapping pieces (its first and its last 16, 8 or 4
// bytes), never past its end; a byte read twice is looked at or copied
// twice, which changes nothing. A copy into a padded buffer and a memcpy
// of unknown length cost more than the look itself.
#if defined(__SSE2__)
template <bool kHtml>
bool PlainShort(std::string_view s) {
  const char* const p = s.data();
  const std::size_t n = s.size();
  if (n >= 16) {
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    return (detail::SpecialMask<kHtml>(head) | detail::SpecialMask<kHtml>(tail)) == 0;
  }
  __m128i v;
  if (n >= 8) {
    v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)));
  } else if (n >= 4) {
    std::int32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    v = _mm_set_epi32(head, tail, head, tail);
  } else if (n > 0) {
    const auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(p[i])}; };
    v = _mm_set1_epi32(static_cast<std::int32_t>(byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16 | byte(0) << 24));
  } else {
    return true;
  }
  return detail::SpecialMask<kHtml>(v) == 0;
}

// Copies the first and the last sizeof(T) bytes of n (n < 2 * sizeof(T)):
// all n of them, the middle ones once or twice.
template <class T>
void CopyEnds(char* w, const char* p, std::size_t n) {
  T head, tail;
  std::memcpy(&head, p, sizeof head);
  std::memcpy(&tail, p + n - sizeof tail, sizeof tail);
  std::memcpy(w, &head, sizeof head);
  std::memcpy(w + n - sizeof tail, &tail, sizeof tail);
}

// Copies n bytes, at most 32, from p to w.
void CopyShort(char* w, const char* p, std::size_t n) {
  if (n >= 16) {
    CopyEnds<__m128i>(w, p, n);
  } else if (n >= 8) {
    CopyEnds<std::uint64_t>(w, p, n);
  } else if (n >= 4) {
    CopyEnds<std::uint32_t>(w, p, n);
  } else if (n > 0) {
    w[0] = p[0];
    w[n / 2] = p[n / 2];
    w[n - 1] = p[n - 1];
  }
}
#else
template <bool kHtml>
bool PlainShort(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return detail::IsSpecial<kHtml>(static_cast<unsigned char>(c)); });
}

void CopyShort(char* w, const char* p, std::size_t n) { std::memcpy(w, p, n); }
#endif

// Writes the quoted text of s, starting with the quote at out's end. The
// bytes are copied as they are scanned; a byte that needs a look ends the
// copy at its place.
// Writes lead (unless 0), the quoted text of s and trail (unless 0) at
// out's end: the separators a writer puts around a string go in the same
// step.
template <bool kHtml>
void AppendQuotedAs(std::string& out, std::string_view s, char lead, char trail) {
  // Keys and short values are mostly plain: one copy, no scanning set-up.
  if (s.size() <= 32 && PlainShort<kHtml>(s)) {
    const std::size_t start = out.size();
    out.resize_and_overwrite(start + s.size() + 4, [&](char* buf, std::size_t) {
      char* w = buf + start;
      if (lead != 0) *w++ = lead;
      *w++ = '"';
      CopyShort(w, s.data(), s.size());
      w += s.size();
      *w++ = '"';
      if (trail != 0) *w++ = trail;
      return static_cast<std::size_t>(w - buf);
    });
    return;
  }
  const char* p = s.data();
  const char* const end = p + s.size();
  bool open = true;
  do {
    const char* const slice_end = end - p > static_cast<std::ptrdiff_t>(kSlice) ? p + kSlice : end;
    const std::size_t start = out.size();
    const std::size_t room = static_cast<std::size_t>(slice_end - p) * 6 + kSlack;
    // The count handed to the callback may be the grown capacity rather
    // than the size asked for; the writing starts at the old end either way.
    out.resize_and_overwrite(start + room, [&](char* buf, std::size_t) {
      char* w = buf + start;
      if (open) {
        if (lead != 0) *w++ = lead;
        *w++ = '"';
      }
      open = false;
      while (p < slice_end) {
#if defined(__SSE2__)
        if (end - p >= 16) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
          const unsigned mask = detail::SpecialMask<kHtml>(v);
          if (mask == 0) {
            p += 16;
            w += 16;
            continue;
          }
          const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
          p += k;
          w += k;
        } else
#endif
        {
          while (p < end && !detail::IsSpecial<kHtml>(static_cast<unsigned char>(*p))) *w++ = *p++;
          if (p == end) break;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
          std::memcpy(w, kEscapes[c].text, 8);
          w += kEscapes[c].size;
          ++p;
          continue;
        }
        const std::size_t len = detail::SequenceLength(s, static_cast<std::size_t>(p - s.data()));
        if (len == 0) {
          std::memcpy(w, "\\ufffd", 6);
          w += 6;
          ++p;
        } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
                   (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
          // U+2028 and U+2029 end lines in JavaScript; they are escaped
          // always.
          std::memcpy(w, static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
          w += 6;
          p += 3;
        } else {
          std::memcpy(w, p, len);
          w += len;
          p += len;
        }
      }
      if (p == end) {
        *w++ = '"';
        if (trail != 0) *w++ = trail;
      }
      return static_cast<std::size_t>(w - buf);
    });
  } while (p < end);
}

void Quoted(std::string& out, std::string_view s, bool escape_html, char lead, char trail) {
  if (escape_html) {
    AppendQuotedAs<true>(out, s, lead, trail);
  } else {
    AppendQuotedAs<false>(out, s, lead, trail);
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) { Quoted(out, s, escape_html, 0, 0); }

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
  Quoted(out_, k, opts_.escape_html, need_comma_ ? ',' : 0, ':');
  need_comma_ = false;
}

void Writer::String(std::string_view s) {
  Quoted(out_, s, opts_.escape_html, need_comma_ ? ',' : 0, 0);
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
