/*
 * Turns form-encoded text into name/value pairs and back. ParseQuery splits first and decodes each
 * half with Unescape; EncodeQuery sorts the pairs and escapes both halves. A round trip keeps the
 * decoded pairs but may change the text, as names are sorted and empty pieces vanish.
 */
#include "views/query.hpp"

#include <algorithm>

namespace qv::views {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must exist: "%4" fails, while "%41" passes and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<QueryParams> ParseQuery(std::string_view query) {
  QueryParams out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Tested before decoding, so an escaped "%3B" is still accepted as data.
    if (pair.find(';') != std::string_view::npos) return std::nullopt;
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Only the first "=" splits: "a=b=c" gives the value "b=c", and a bare "a" an empty value.
    auto name = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    // Where char is signed, a byte such as 0xE2 would be negative and index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

std::string EncodeQuery(QueryParams params) {
  // The stable sort keeps repeated names in order: "b=2&a=1&b=1" becomes "a=1&b=2&b=1".
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    AppendQueryEscaped(out, name);
    out.push_back('=');
    AppendQueryEscaped(out, value);
  }
  return out;
}

}  // namespace qv::views
