// Byte scanning shared by the parser and the writer (not part of the
// package's interface). Both spend their time walking string text looking
// for the few bytes that need attention, sixteen bytes at a time where the
// machine allows it.
#pragma once

#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::json::detail {

#if defined(__SSE2__)
// One bit per byte of the 16 at p that FindSpecial would stop at.
template <bool kHtml>
inline unsigned SpecialMask(__m128i v) noexcept {
  // A signed comparison: bytes from 0x80 up count as below the space too,
  // which is what is wanted.
  __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  if constexpr (kHtml) {
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// True for a byte FindSpecial stops at.
template <bool kHtml>
inline bool IsSpecial(unsigned char c) noexcept {
  if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return true;
  if constexpr (kHtml) return c == '<' || c == '>' || c == '&';
  return false;
}

// The first byte in [p, end) that a string cannot hold as it stands: a
// quote, a backslash, a control character or any byte of a multi-byte
// UTF-8 sequence; with kHtml also <, > and &. Returns end when there is
// none.
template <bool kHtml>
inline const char* FindSpecial(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (const unsigned mask = SpecialMask<kHtml>(v); mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && !IsSpecial<kHtml>(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace qv::json::detail
