// Small text helpers shared by every package: quoting for messages, UTF-8
// safe cutting, trimming and case folding of ASCII.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

// A double-quoted form with backslash escapes, as messages show a value:
// printable UTF-8 stays as it is; quotes, backslashes, control characters
// and invalid bytes are escaped (\n, \t, \x00, \u00ad ...).
std::string Quote(std::string_view s);

// At most max_bytes of s, never ending inside a UTF-8 character.
std::string_view CutUTF8(std::string_view s, std::size_t max_bytes);

// ASCII whitespace trimming (space, \t, \n, \v, \f, \r) and, for TrimSpace,
// also the Unicode spaces that Go's strings.TrimSpace removes.
std::string_view TrimSpace(std::string_view s);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

bool IsValidUTF8(std::string_view s);

// A hash for unordered containers keyed by std::string that are searched
// with a string_view, without building a string for the lookup:
//   std::unordered_map<std::string, V, StringHash, std::equal_to<>>
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace qv
