#include "views/html.hpp"

#include "platform/json/json.hpp"

#include <array>
#include <charconv>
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

void AppendEscaped(std::string& out, std::string_view s) {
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

// "<pre" + name + "post" as one append; names are short literals.
void AppendAround(std::string& out, std::string_view pre, std::string_view name, std::string_view post) {
  char buf[64];
  const std::size_t n = pre.size() + name.size() + post.size();
  if (n > sizeof buf) {
    out.append(pre).append(name).append(post);
    return;
  }
  std::memcpy(buf, pre.data(), pre.size());
  std::memcpy(buf + pre.size(), name.data(), name.size());
  std::memcpy(buf + pre.size() + name.size(), post.data(), post.size());
  out.append(buf, n);
}

}  // namespace

void Attr::WriteTo(std::string& out) const {
  if (kind_ == Kind::Flag) {
    if (on_) {
      out.push_back(' ');
      out.append(name_.view());
    }
    return;
  }
  AppendAround(out, " ", name_.view(), "=\"");
  switch (kind_) {
    case Kind::Text:
      AppendEscaped(out, name_.url() ? SanitizeURL(text_) : text_);
      break;
    case Kind::Safe:
      AppendEscaped(out, text_);
      break;
    case Kind::Join:
    case Kind::Concat: {
      const bool join = kind_ == Kind::Join;
      std::string whole;  // only for links, which are checked as a whole
      std::string& dst = name_.url() ? whole : out;
      bool first = true;
      for (const auto p : parts_) {
        if (join && p.empty()) continue;
        if (join && !first) dst.push_back(' ');
        if (name_.url()) {
          dst.append(p);
        } else {
          AppendEscaped(dst, p);
        }
        first = false;
      }
      if (name_.url()) AppendEscaped(out, SanitizeURL(whole));
      break;
    }
    case Kind::Flag:
      break;
  }
  out.push_back('"');
}

void Html::num(std::int64_t n) const {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_->append(buf, r.ptr);
}

void Html::open(Name tag, Attrs attrs) const {
  if (attrs.size() == 0) {
    AppendAround(*out_, "<", tag.view(), ">");
    return;
  }
  AppendAround(*out_, "<", tag.view(), "");
  for (const auto& a : attrs) a.WriteTo(*out_);
  out_->push_back('>');
}

void Html::close(Name tag) const { AppendAround(*out_, "</", tag.view(), ">"); }

}  // namespace qv::views
