#include "views/html.hpp"

#include "platform/json/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// How the builder writes: while one call (a start tag, an element holding
// text, an end tag, a run of text) runs, the page's string is lengthened to
// its whole capacity and the bytes are stored through a plain pointer; the
// call ends by cutting the length back to what was written. Before each
// piece (a tag name, an attribute, a value) the room it can take at most is
// checked once, and the string doubles when that is short. Escaping makes a
// value at most five times longer (' is &#39;), so that is what a value
// counts for; a value longer than kOneGo is escaped in pieces, so it never
// asks for five times its size at once.

namespace qv::views {

namespace {

// Values longer than this are escaped in pieces.
constexpr std::size_t kOneGo = 64 * 1024;
// The escaper stores sixteen bytes at a time and character references eight
// at a time; it may write this far past its last byte (what is there is
// overwritten by what follows or cut off at the end).
constexpr std::size_t kSlack = 16;
// Escaping makes a value at most this many times longer.
constexpr std::size_t kGrowth = 5;

// Copies n bytes, writing nothing past them. Most pieces of a tag are a few
// bytes long; copying them inline beats a call into the library's memcpy.
inline void Copy(char* d, const char* s, std::size_t n) noexcept {
  if (n <= 16) {
    if (n >= 8) {
      std::uint64_t a, b;
      std::memcpy(&a, s, 8);
      std::memcpy(&b, s + n - 8, 8);
      std::memcpy(d, &a, 8);
      std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, s, 4);
      std::memcpy(&b, s + n - 4, 4);
      std::memcpy(d, &a, 4);
      std::memcpy(d + n - 4, &b, 4);
    } else if (n != 0) {
      const char a = s[0], b = s[n >> 1], c = s[n - 1];
      d[0] = a;
      d[n >> 1] = b;
      d[n - 1] = c;
    }
  } else if (n <= 32) {
    char a[16], b[16];
    std::memcpy(a, s, 16);
    std::memcpy(b, s + n - 16, 16);
    std::memcpy(d, a, 16);
    std::memcpy(d + n - 16, b, 16);
  } else {
    std::memcpy(d, s, n);
  }
}

// What each byte becomes in text and attribute values: the character
// reference, padded to eight bytes so it is stored with one move, and its
// length; a length of 0 for bytes written as they are.
struct Entity {
  char text[8];
  std::uint8_t size;
};
constexpr std::array<Entity, 256> MakeEntities() {
  std::array<Entity, 256> t{};
  t['&'] = {"&amp;", 5};
  t['\''] = {"&#39;", 5};
  t['<'] = {"&lt;", 4};
  t['>'] = {"&gt;", 4};
  t['"'] = {"&#34;", 5};
  return t;
}
constexpr auto kEntities = MakeEntities();

// One byte at a time, for short values that hold an escaped character (and
// for targets without SSE2).
char* EscapeBytes(char* d, const char* p, std::size_t n) noexcept {
  for (const char* const end = p + n; p != end; ++p) {
    const Entity& e = kEntities[static_cast<unsigned char>(*p)];
    if (e.size == 0) {
      *d++ = *p;
    } else {
      std::memcpy(d, e.text, 8);
      d += e.size;
    }
  }
  return d;
}

#if defined(__SSE2__)
// One bit for each of the sixteen bytes that is one of the five escaped
// characters. " is 0x22; & and ' are 0x26 and 0x27 (equal to 0x27 once bit 0
// is set); < and > are 0x3C and 0x3E (equal to 0x3E once bit 1 is set,
// which no other byte is).
inline unsigned Hits(__m128i v) noexcept {
  const __m128i quot = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x22));
  const __m128i amp_apos = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x01)), _mm_set1_epi8(0x27));
  const __m128i lt_gt = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(quot, _mm_or_si128(amp_apos, lt_gt))));
}

// Copies n bytes (1 to 15) and returns true when none of them is escaped;
// writes nothing otherwise. The bytes are read with two overlapping loads
// and checked as one vector, so nothing before or after them is touched.
inline bool CopyIfPlain(char* d, const char* s, std::size_t n) noexcept {
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    if (Hits(_mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a))) != 0) return false;
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
    return true;
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    if (Hits(_mm_set_epi32(0, 0, static_cast<int>(b), static_cast<int>(a))) != 0) return false;
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
    return true;
  }
  const auto a = static_cast<unsigned char>(s[0]), b = static_cast<unsigned char>(s[n >> 1]),
             c = static_cast<unsigned char>(s[n - 1]);
  // The zero bytes above them are none of the five.
  if (Hits(_mm_cvtsi32_si128(static_cast<int>(a | (b << 8) | (c << 16)))) != 0) return false;
  d[0] = static_cast<char>(a);
  d[n >> 1] = static_cast<char>(b);
  d[n - 1] = static_cast<char>(c);
  return true;
}
#endif

#if defined(__SSE2__)
// A value of 1 to 15 bytes whose sixteen bytes from p lie within one page
// (as they nearly always do): loaded, checked and stored whole, so the
// usual short value takes one straight path whatever its length. The bytes
// read past the value are never used (they are masked out and overwritten
// or cut off), and a read that stays inside a mapped page cannot fault; the
// sanitisers, which check objects rather than pages, are told so.
inline bool ShortInPage(const char* p) noexcept {
  return (reinterpret_cast<std::uintptr_t>(p) & 4095) <= 4096 - 16;
}
[[gnu::no_sanitize("address", "thread")]] inline char* EscapeShort(char* d, const char* p, std::size_t n) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
  const unsigned hits = Hits(v) & ((1U << n) - 1);
  if (hits == 0) [[likely]]
    return d + n;
  // The bytes before the first hit are stored already.
  const auto k = static_cast<std::size_t>(__builtin_ctz(hits));
  return EscapeBytes(d + k, p + k, n - k);
}
#endif

// The general case of EscapeTo below.
[[gnu::noinline]] char* EscapeSlow(char* d, const char* p, std::size_t n) noexcept {
#if defined(__SSE2__)
  // Bytes just before p that were copied unchanged: a last piece shorter
  // than sixteen bytes is loaded together with them and stored over their
  // copy with the same values.
  std::size_t plain = 0;
  for (;;) {
    // Long clean runs (class lists, prose) go 64 bytes per step.
    while (n >= 64) {
      const auto* q = reinterpret_cast<const __m128i*>(p);
      const __m128i a = _mm_loadu_si128(q), b = _mm_loadu_si128(q + 1), c = _mm_loadu_si128(q + 2),
                    e = _mm_loadu_si128(q + 3);
      if ((Hits(a) | Hits(b) | Hits(c) | Hits(e)) != 0) break;
      auto* o = reinterpret_cast<__m128i*>(d);
      _mm_storeu_si128(o, a);
      _mm_storeu_si128(o + 1, b);
      _mm_storeu_si128(o + 2, c);
      _mm_storeu_si128(o + 3, e);
      p += 64;
      d += 64;
      n -= 64;
      plain += 64;
    }
    if (n >= 32) {
      const auto* q = reinterpret_cast<const __m128i*>(p);
      const __m128i a = _mm_loadu_si128(q), b = _mm_loadu_si128(q + 1);
      if ((Hits(a) | Hits(b)) == 0) {
        auto* o = reinterpret_cast<__m128i*>(d);
        _mm_storeu_si128(o, a);
        _mm_storeu_si128(o + 1, b);
        p += 32;
        d += 32;
        n -= 32;
        plain += 32;
      }
    }
    unsigned hits;
    if (n >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
      hits = Hits(v);
      if (hits == 0) {
        p += 16;
        d += 16;
        n -= 16;
        plain += 16;
        continue;
      }
    } else if (n == 0) {
      return d;
    } else if (plain + n >= 16) {
      const std::size_t back = 16 - n;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - back));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d - back), v);
      hits = Hits(v) >> back;
      if (hits == 0) return d + n;
    } else {
      if (CopyIfPlain(d, p, n)) return d + n;
      return EscapeBytes(d, p, n);
    }
    // The bytes before the first hit are stored already.
    const auto k = static_cast<std::size_t>(__builtin_ctz(hits));
    p += k;
    d += k;
    n -= k;
    const Entity& e = kEntities[static_cast<unsigned char>(*p)];
    std::memcpy(d, e.text, 8);
    d += e.size;
    ++p;
    --n;
    plain = 0;
  }
#else
  return EscapeBytes(d, p, n);
#endif
}

// Writes p[0, n) at d with & ' < > " as character references and returns
// the end. Needs room for kGrowth * n + kSlack bytes at d.
//
// Written into each caller, for the values that make up most of a page: a
// short one in one load, and one of 16 to 128 bytes sixteen bytes a step
// with a last load that ends at its last byte, every piece stored as it is
// checked. When a piece holds an escaped character, the general path
// starts over at d and writes over what was stored.
[[gnu::always_inline]] inline char* EscapeTo(char* d, const char* p, std::size_t n) noexcept {
#if defined(__SSE2__)
  if (n - 1 < 15) {
    if (ShortInPage(p)) [[likely]]
      return EscapeShort(d, p, n);
  } else if (n - 16 <= 112) {
    unsigned hits = 0;
    std::size_t i = 0;
    do {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), v);
      hits |= Hits(v);
      i += 16;
    } while (i + 16 < n);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), v);
    if ((hits | Hits(v)) == 0) [[likely]]
      return d + n;
  }
#endif
  return EscapeSlow(d, p, n);
}

bool AllowedScheme(std::string_view scheme) noexcept {
  static constexpr std::string_view kAllowed[] = {"http", "https", "mailto", "tel", "ftp", "ftps"};
  for (const auto a : kAllowed) {
    if (a.size() != scheme.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < a.size() && same; ++i) {
      char c = scheme[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == a[i];
    }
    if (same) return true;
  }
  return false;
}

// Calls f with each piece of a Cx or Cat value in order, the blanks between
// the parts of a Cx included; `data` is false for a blank.
template <class F>
void EachPiece(const Attr::Parts& a, F&& f) {
  const bool join = a.kind == Attr::Kind::Join;
  bool first = true;
  for (const auto p : a.parts) {
    if (join && p.empty()) continue;
    if (join && !first) f(std::string_view(" ", 1), false);
    f(p, true);
    first = false;
  }
}

// Whether the link that the pieces make together passes SanitizeURL, found
// without putting them together: the scheme is all that is looked at.
bool JoinedURLPasses(const Attr::Parts& a) noexcept {
  char scheme[8];
  std::size_t n = 0;
  bool longer = false;
  bool decided = false;
  bool passes = true;  // no colon at all
  EachPiece(a, [&](std::string_view p, bool) {
    for (const char c : p) {
      if (decided) return;
      if (c == ':') {
        decided = true;
        passes = !longer && AllowedScheme({scheme, n});
      } else if (c == '/') {
        decided = true;
      } else if (n < sizeof scheme) {
        scheme[n++] = c;
      } else {
        longer = true;
      }
    }
  });
  return passes;
}

// Where the next byte goes and where the room ends. While a call writes,
// the string's size is its whole room, so the room ends at data() + size().
// The end is carried along rather than read from the string each time: the
// bytes stored through the cursor may alias the string's own fields, so a
// read from the string could not be kept in a register across them. Two
// pointers still pass and return in two registers.
struct Room {
  char* at;
  char* end;
};

constexpr auto kKeepAll = [](char*, std::size_t n) noexcept { return n; };

inline Room Open(std::string& s) noexcept {
  const std::size_t used = s.size();
  s.resize_and_overwrite(s.capacity(), kKeepAll);
  return {s.data() + used, s.data() + s.size()};
}

inline void Close(std::string& s, const char* at) noexcept {
  s.resize_and_overwrite(static_cast<std::size_t>(at - s.data()), kKeepAll);
}

// Gives `need` + kSlack bytes of room at `at`; the string at least doubles.
// Should the allocation fail, the string is left holding what was written
// before the exception leaves the call, so no guard is needed around the
// writing code.
[[gnu::noinline]] Room Grow(std::string& s, char* at, std::size_t need) {
  const std::size_t used = static_cast<std::size_t>(at - s.data());
  Close(s, at);  // only the written bytes move to the larger block
  s.resize_and_overwrite(std::max(used + need + kSlack, s.capacity()), kKeepAll);
  return {s.data() + used, s.data() + s.size()};
}

inline void Need(std::string& s, Room& r, std::size_t n) {
  if (static_cast<std::size_t>(r.end - r.at) < n + kSlack) [[unlikely]]
    r = Grow(s, r.at, n);
}

inline char* Put(char* d, char c) noexcept {
  *d = c;
  return d + 1;
}
inline char* Put(char* d, char a, char b) noexcept {
  d[0] = a;
  d[1] = b;
  return d + 2;
}
inline char* Put(char* d, std::string_view v) noexcept {
  Copy(d, v.data(), v.size());
  return d + v.size();
}

// A tag or attribute name. Names are literals of a few bytes; one whose
// sixteen bytes from its start stay in one page is copied with one load and
// one store. The bytes stored past the name fall in the room's slack and are
// overwritten by what follows; the bytes read past it are never used (see
// ShortInPage).
[[gnu::no_sanitize("address", "thread")]] inline char* PutName(char* d, std::string_view v) noexcept {
#if defined(__SSE2__)
  if (v.size() <= 16 && ShortInPage(v.data())) [[likely]] {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data())));
    return d + v.size();
  }
#endif
  return Put(d, v);
}

// A value known to hold nothing to escape, copied sixteen bytes a step with
// a last step that ends at its last byte.
inline char* PutPlain(char* d, std::string_view v) noexcept {
  const std::size_t n = v.size();
  if (n < 16) return Put(d, v);
  const char* p = v.data();
#if defined(__SSE2__)
  for (std::size_t i = 0; i + 16 < n; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
#else
  std::memcpy(d, p, n);
#endif
  return d + n;
}

// Escapes a value too long to ask room for at once, in pieces.
[[gnu::noinline]] Room EscapeLong(std::string& s, Room r, std::string_view v) {
  constexpr std::size_t kPiece = 4096;
  for (std::size_t i = 0; i < v.size(); i += kPiece) {
    const std::size_t n = std::min(kPiece, v.size() - i);
    Need(s, r, n * kGrowth);
    r.at = EscapeTo(r.at, v.data() + i, n);
  }
  return r;
}

// Escapes v; `extra` more bytes of room are asked for along with it, for
// what the caller writes right after.
[[gnu::always_inline]] inline void Escape(std::string& s, Room& r, std::string_view v, std::size_t extra) {
  if (v.size() <= kOneGo) [[likely]] {
    Need(s, r, v.size() * kGrowth + extra);
    r.at = EscapeTo(r.at, v.data(), v.size());
    return;
  }
  r = EscapeLong(s, r, v);
  Need(s, r, extra);
}

// A Cx or Cat value, its quotes not included.
[[gnu::noinline]] Room WritePieces(std::string& s, Room r, const Attr::Parts& a) {
  // A link made of pieces is checked as a whole.
  if (a.url && !JoinedURLPasses(a)) {
    Escape(s, r, kInvalidURL, 0);
    return r;
  }
  EachPiece(a, [&](std::string_view p, bool data) {
    if (data) {
      Escape(s, r, p, 0);
    } else {
      Need(s, r, p.size());
      r.at = Put(r.at, p);
    }
  });
  return r;
}

// ` name="value"`, or ` name` for a flag that is on; one more byte of room
// is left for the caller. The room goes in and out by value, so the cursor
// stays in registers when this is not inlined.
[[gnu::noinline]] Room WriteOtherAttr(std::string& s, Room r, const Attr::Parts& a) {
  const auto name = a.name.view();
  switch (a.kind) {
    case Attr::Kind::Flag:
      if (a.on) {
        Need(s, r, name.size() + 2);
        r.at = PutName(Put(r.at, ' '), name);
      }
      return r;
    case Attr::Kind::Text:
    case Attr::Kind::Safe:
    case Attr::Kind::Plain: {
      const auto value = a.kind == Attr::Kind::Text && a.url ? SanitizeURL(a.text) : a.text;
      Need(s, r, name.size() + 3);
      r.at = Put(PutName(Put(r.at, ' '), name), '=', '"');
      Escape(s, r, value, 2);
      break;
    }
    case Attr::Kind::Join:
    case Attr::Kind::Concat:
      Need(s, r, name.size() + 3);
      r.at = Put(PutName(Put(r.at, ' '), name), '=', '"');
      r = WritePieces(s, r, a);
      Need(s, r, 2);
      break;
  }
  r.at = Put(r.at, '"');
  return r;
}

// ` name="value"` of a Cx or Cat value. Unless the parts are very long
// together or make a link that fails the check, room for all of it is asked
// for once and every part is escaped straight after the one before.
[[gnu::noinline]] Room WriteJoined(std::string& s, Room r, const Attr::Parts& a) {
  std::size_t total = 0;
  for (const auto p : a.parts) total += p.size();
  if (total > kOneGo || (a.url && !JoinedURLPasses(a))) [[unlikely]]
    return WriteOtherAttr(s, r, a);
  const auto name = a.name.view();
  // A blank between two parts takes one byte, fewer than kGrowth.
  Need(s, r, name.size() + 3 + total * kGrowth + a.parts.size() + 2);
  char* d = Put(PutName(Put(r.at, ' '), name), '=', '"');
  EachPiece(a, [&d](std::string_view p, bool data) { d = data ? EscapeTo(d, p.data(), p.size()) : Put(d, p); });
  r.at = Put(d, '"');
  return r;
}

// The usual attribute, a text value that is not a link, in one step: room
// for all of it is asked for once.
[[gnu::always_inline]] inline Room WriteAttr(std::string& s, Room r, const Attr::Parts& a) {
  if (a.kind == Attr::Kind::Text && !a.url && a.text.size() <= kOneGo) [[likely]] {
    const auto name = a.name.view();
    Need(s, r, name.size() + 3 + a.text.size() * kGrowth + 2);
    r.at = Put(PutName(Put(r.at, ' '), name), '=', '"');
    r.at = Put(EscapeTo(r.at, a.text.data(), a.text.size()), '"');
    return r;
  }
  if (a.kind == Attr::Kind::Plain) {
    const auto name = a.name.view();
    Need(s, r, name.size() + 3 + a.text.size() + 2);
    r.at = Put(PutName(Put(r.at, ' '), name), '=', '"');
    r.at = Put(PutPlain(r.at, a.text), '"');
    return r;
  }
  if (a.kind == Attr::Kind::Join || a.kind == Attr::Kind::Concat) return WriteJoined(s, r, a);
  return WriteOtherAttr(s, r, a);
}

// `<tag attrs>`; one more byte of room is left for the caller.
[[gnu::always_inline]] inline void WriteStartTag(std::string& s, Room& r, Name tag, Attrs attrs) {
  const auto name = tag.view();
  Need(s, r, name.size() + 2);
  r.at = PutName(Put(r.at, '<'), name);
  for (const auto& a : attrs) r = WriteAttr(s, r, a.parts());
  r.at = Put(r.at, '>');
}

inline void WriteEndTag(std::string& s, Room& r, Name tag) {
  const auto name = tag.view();
  Need(s, r, name.size() + 3);
  r.at = Put(PutName(Put(r.at, '<', '/'), name), '>');
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) {
  Room r = Open(out);
  Escape(out, r, s, 0);
  Close(out, r.at);
}

std::string_view SanitizeURL(std::string_view url) noexcept {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return url;
  const auto scheme = url.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return url;
  return AllowedScheme(scheme) ? url : kInvalidURL;
}

SafeURL u(std::string_view url) { return SafeURL::Trusted(std::string(SanitizeURL(url))); }

void AppendJSString(std::string& out, std::string_view s) { json::AppendQuoted(out, s, /*escape_html=*/true); }

std::string jsQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSString(out, s);
  return out;
}

void Attr::WriteTo(std::string& out) const {
  Close(out, WriteOtherAttr(out, Open(out), parts()).at);
}

void Html::num(std::int64_t n) const {
  Room r = Open(*out_);
  Need(*out_, r, 20);  // a sign and 19 digits
  r.at = std::to_chars(r.at, r.at + 20, n).ptr;
  Close(*out_, r.at);
}

void Html::open(Name tag, Attrs attrs) const {
  Room r = Open(*out_);
  WriteStartTag(*out_, r, tag, attrs);
  Close(*out_, r.at);
}

void Html::el(Name tag, Attrs attrs, std::string_view s) const {
  // The usual leaf (a cell, a label, a span of text) in one pass.
  Room r = Open(*out_);
  WriteStartTag(*out_, r, tag, attrs);
  Escape(*out_, r, s, 0);
  WriteEndTag(*out_, r, tag);
  Close(*out_, r.at);
}

Tag::Tag(Name tag, Attrs attrs) : name_(tag) {
  Room r = Open(start_);
  WriteStartTag(start_, r, tag, attrs);
  Close(start_, r.at);
  start_.shrink_to_fit();
}

void Html::open(const Tag& tag) const {
  const auto start = tag.start();
  Room r = Open(*out_);
  Need(*out_, r, start.size());
  r.at = PutPlain(r.at, start);
  Close(*out_, r.at);
}

void Html::el(const Tag& tag, std::string_view s) const {
  const auto start = tag.start();
  const auto name = tag.name().view();
  Room r = Open(*out_);
  if (s.size() <= kOneGo) [[likely]] {
    // Room for the start tag, the escaped text and the end tag at once.
    Need(*out_, r, start.size() + s.size() * kGrowth + name.size() + 3);
    r.at = EscapeTo(PutPlain(r.at, start), s.data(), s.size());
  } else {
    Need(*out_, r, start.size());
    r.at = PutPlain(r.at, start);
    Escape(*out_, r, s, name.size() + 3);
  }
  r.at = Put(PutName(Put(r.at, '<', '/'), name), '>');
  Close(*out_, r.at);
}

void Html::close(Name tag) const {
  Room r = Open(*out_);
  WriteEndTag(*out_, r, tag);
  Close(*out_, r.at);
}

}  // namespace qv::views
