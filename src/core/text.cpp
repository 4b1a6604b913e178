/*
 * Quotes, cuts, trims, folds and validates text held as bytes. DecodeRune is the shared base of
 * the UTF-8 work: its callers advance by the length it returns and treat 0 as a byte that starts
 * no valid character. The ASCII folding functions go byte by byte and leave everything outside the
 * ASCII letters alone. CutUTF8 and TrimSpace return views into their input, which must outlive the
 * result.
 */
#include "core/text.hpp"

#include <cstdint>

namespace qv {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the byte
// there does not start a valid sequence.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t n;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only encode values below 0x80 in two bytes, and leads above F4 would pass
  // 0x10FFFF, so both fall through to 0. min is the smallest value that needs n bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the loop below relies on its bytes
  // being there.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 80, which decodes to 0 where at least 0x800 is required,
  // as well as surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return n;
}

// Decides what Quote may show as it is. Characters that are invisible or change text direction are
// refused, so that they appear as escapes in a message.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
  if (r == 0xAD) return false;               // soft hyphen
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask ignores the plane and the lowest bit, so it catches the last two code points of each
  // plane, 0x1FFFE as well as 0xFFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  // Highest digit first, padded with zeros to the fixed width: 0xAD with 4 digits gives "00ad".
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    const std::size_t n = DecodeRune(s, i, r);
    // Just one byte is escaped and skipped, so decoding resumes right after it: C2 followed by 'A'
    // comes out as \xc2A.
    if (n == 0) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    // Both characters also count as printable, so this test has to come first.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < 0x80) {
            out.append("\\x");
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            AppendHex(out, r, 4);
          } else {
            out.append("\\U");
            AppendHex(out, r, 8);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string_view CutUTF8(std::string_view s, std::size_t max_bytes) {
  // Besides the shortcut, this ensures that s[max_bytes], read below, exists.
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that
  // straddles the cut, then keep it only if it ends before the cut.
  std::size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  char32_t r;
  const std::size_t n = DecodeRune(s, start, r);
  // With "aé" (61 C3 A9) and a limit of 2, start steps back to 1 and the character would end at 3,
  // so the cut moves to 1 and leaves "a". Where no valid character starts, the cut stays at
  // max_bytes.
  if (n != 0 && start + n > end) end = start;
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    char32_t r;
    const std::size_t n = DecodeRune(s, b, r);
    // An invalid byte is not a space and ends the trimming.
    if (n == 0 || !IsUnicodeSpace(r)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t r;
    const std::size_t n = DecodeRune(s, start, r);
    // The decoded space must end exactly at e. A space followed by a stray continuation byte does
    // not, so both are kept.
    if (n == 0 || start + n != e || !IsUnicodeSpace(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Plain range arithmetic, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding never changes the length, so texts of different sizes cannot match. Non-ASCII
  // characters must agree byte for byte.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Empty text is valid.
bool IsValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    const std::size_t n = DecodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace qv
