#include "views/html.hpp"

#include "platform/json/json.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::views {

namespace {

// Replacement text for each byte that HTML escaping changes; empty otherwise.
constexpr std::array<std::string_view, 256> MakeEscapes() {
  std::array<std::string_view, 256> t{};
  t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  t['"'] = "&#34;";
  return t;
}
constexpr auto kEscapes = MakeEscapes();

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

}  // namespace

// Most pieces of a tag are a few bytes long; copying them inline beats a
// call into the library's memcpy.
inline void CopySmall(char* dst, const char* src, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
}

// A fixed buffer on the stack that a start tag is assembled in, so it
// reaches the page with one append. It only notes when it runs full.
class Stage {
public:
  void append(const char* p, std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - at_)) {
      full_ = true;
      return;
    }
    CopySmall(at_, p, n);
    at_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void push_back(char c) { append(&c, 1); }
  bool full() const noexcept { return full_; }
  std::string_view view() const noexcept { return {buf_, static_cast<std::size_t>(at_ - buf_)}; }

private:
  char buf_[1024];
  char* at_ = buf_;
  char* const end_ = buf_ + sizeof buf_;
  bool full_ = false;
};

template <class Sink>
void EscapeInto(Sink& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  auto escape = [&](const char* at) {
    out.append(run, static_cast<std::size_t>(at - run));
    out.append(kEscapes[static_cast<unsigned char>(*at)]);
    run = at + 1;
  };
#if defined(__SSE2__)
  // Sixteen bytes at a time: most text and nearly every class list holds
  // none of the five characters. " is 0x22; & and ' are 0x26 and 0x27
  // (equal to 0x27 once bit 0 is set); < and > are 0x3C and 0x3E (equal to
  // 0x3E once bit 1 is set, which no other byte is).
  const __m128i quot = _mm_set1_epi8(0x22);
  const __m128i amp_apos = _mm_set1_epi8(0x27);
  const __m128i lt_gt = _mm_set1_epi8(0x3E);
  const __m128i bit0 = _mm_set1_epi8(0x01);
  const __m128i bit1 = _mm_set1_epi8(0x02);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quot),
                                     _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, bit0), amp_apos),
                                                  _mm_cmpeq_epi8(_mm_or_si128(v, bit1), lt_gt)));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask == 0) {
      p += 16;
      continue;
    }
    while (mask != 0) {
      escape(p + __builtin_ctz(mask));
      mask &= mask - 1;
    }
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    if (!kEscapes[static_cast<unsigned char>(*p)].empty()) escape(p);
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

void AppendEscaped(std::string& out, std::string_view s) { EscapeInto(out, s); }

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

namespace {

template <class Sink>
void WriteAttr(Sink& out, const Attr::Parts& a) {
  if (a.kind == Attr::Kind::Flag) {
    if (a.on) {
      out.push_back(' ');
      out.append(a.name.view());
    }
    return;
  }
  out.push_back(' ');
  out.append(a.name.view());
  out.append("=\"", 2);
  switch (a.kind) {
    case Attr::Kind::Text:
      EscapeInto(out, a.name.url() ? SanitizeURL(a.text) : a.text);
      break;
    case Attr::Kind::Safe:
      EscapeInto(out, a.text);
      break;
    case Attr::Kind::Join:
    case Attr::Kind::Concat: {
      const bool join = a.kind == Attr::Kind::Join;
      if (a.name.url()) {
        // A link made of pieces is checked as a whole.
        std::string whole;
        bool first = true;
        for (const auto p : a.parts) {
          if (join && p.empty()) continue;
          if (join && !first) whole.push_back(' ');
          whole.append(p);
          first = false;
        }
        EscapeInto(out, SanitizeURL(whole));
        break;
      }
      bool first = true;
      for (const auto p : a.parts) {
        if (join && p.empty()) continue;
        if (join && !first) out.push_back(' ');
        EscapeInto(out, p);
        first = false;
      }
      break;
    }
    case Attr::Kind::Flag:
      break;
  }
  out.push_back('"');
}

template <class Sink>
void WriteStartTag(Sink& out, Name tag, Attrs attrs) {
  out.push_back('<');
  out.append(tag.view());
  for (const auto& a : attrs) WriteAttr(out, a.parts());
  out.push_back('>');
}

}  // namespace

void Attr::WriteTo(std::string& out) const { WriteAttr(out, parts()); }

void Html::num(std::int64_t n) const {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_->append(buf, r.ptr);
}

void Html::open(Name tag, Attrs attrs) const {
  Stage stage;
  WriteStartTag(stage, tag, attrs);
  if (!stage.full()) {
    out_->append(stage.view());
  } else {
    WriteStartTag(*out_, tag, attrs);
  }
}

void Html::el(Name tag, Attrs attrs, std::string_view s) const {
  // The usual leaf (a cell, a label, a span of text) reaches the page with
  // one append.
  Stage stage;
  WriteStartTag(stage, tag, attrs);
  EscapeInto(stage, s);
  stage.push_back('<');
  stage.push_back('/');
  stage.append(tag.view());
  stage.push_back('>');
  if (!stage.full()) {
    out_->append(stage.view());
    return;
  }
  open(tag, attrs);
  text(s);
  close(tag);
}

void Html::close(Name tag) const {
  char buf[40];
  const auto name = tag.view();
  if (name.size() + 3 > sizeof buf) {
    out_->append("</").append(name).push_back('>');
    return;
  }
  buf[0] = '<';
  buf[1] = '/';
  std::memcpy(buf + 2, name.data(), name.size());
  buf[name.size() + 2] = '>';
  out_->append(buf, name.size() + 3);
}

}  // namespace qv::views
