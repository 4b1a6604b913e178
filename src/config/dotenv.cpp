/*
 * Turns the text of a ".env" file into name/value pairs. ParseDotEnv takes one line at a time,
 * checks the name before the "=" and hands the rest to ParseValue, whose error it wraps with the
 * line number. The first bad line ends the parse and no pairs are returned. A repeated name stays
 * as separate pairs, so precedence is left to the caller.
 */
#include "config/dotenv.hpp"

namespace qv::config {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool ValidName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// After a closing quote only blanks or a comment may follow.
bool RestIsEmpty(std::string_view rest) {
  rest = TrimBlanks(rest);
  return rest.empty() || rest.front() == '#';
}

// The value after "=", or what is wrong with it.
Result<std::string> ParseValue(std::string_view v) {
  if (v.empty()) return std::string();
  // No escapes here: the next single quote closes the value, so 'a#b' # x gives a#b.
  if (v.front() == '\'') {
    const auto close = v.find('\'', 1);
    if (close == std::string_view::npos) return Fail("tanda kutip tidak ditutup");
    if (!RestIsEmpty(v.substr(close + 1))) return Fail("ada teks setelah tanda kutip penutup");
    return std::string(v.substr(1, close - 1));
  }
  if (v.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      const char c = v[i];
      if (c == '"') {
        if (!RestIsEmpty(v.substr(i + 1))) return Fail("ada teks setelah tanda kutip penutup");
        return out;
      }
      // A backslash that ends the text is kept as it is, which also keeps v[++i] below in range.
      if (c != '\\' || i + 1 == v.size()) {
        out.push_back(c);
        continue;
      }
      switch (const char e = v[++i]) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '"': case '\\': out.push_back(e); break;
        // An unknown escape keeps its backslash: "C:\dir" stays whole, while "C:\new" gains a line
        // feed.
        default: out.push_back('\\'); out.push_back(e); break;
      }
    }
    return Fail("tanda kutip tidak ditutup");
  }
  // Starting at 1 keeps v[i - 1] valid and means a leading "#" belongs to the value: a #b gives a,
  // but a#b and #b stay whole.
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '#' && IsBlank(v[i - 1])) {
      v = v.substr(0, i);
      break;
    }
  }
  return std::string(TrimBlanks(v));
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text) {
  // A UTF-8 byte order mark left in place would become part of the first name and fail ValidName.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::pair<std::string, std::string>> out;
  for (int number = 1; !text.empty(); ++number) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Lines are cut before quotes are looked at, so a quoted value cannot span lines.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Neither the line nor its value is shown: either may hold a secret.
    const auto refuse = [number](std::string_view why) {
      return Fail("baris " + std::to_string(number) + ": " + std::string(why));
    };

    line = TrimBlanks(line);
    if (line.empty() || line.front() == '#') continue;
    // The blank is required so that a name such as exported, or export itself, can still be
    // assigned.
    if (line.starts_with("export") && line.size() > 6 && IsBlank(line[6])) line = TrimBlanks(line.substr(6));
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return refuse("tidak ada \"=\" (tulis NAMA=nilai)");
    const std::string_view name = TrimBlanks(line.substr(0, eq));
    if (!ValidName(name)) return refuse("nama variabel tidak sah (huruf, angka dan _, tidak diawali angka)");
    auto value = ParseValue(TrimBlanks(line.substr(eq + 1)));
    if (!value) return refuse("nilai " + std::string(name) + ": " + value.error().message());
    out.emplace_back(std::string(name), std::move(*value));
  }
  return out;
}

}  // namespace qv::config
