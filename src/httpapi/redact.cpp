/*
 * Finds passwords in a connection string and either masks them or lists them. Text holding "://"
 * is read as a URL, with passwords in its user part or query; other text is read as key=value
 * pairs. Two finders return byte ranges in ascending order, and redactURL and passwordsIn both
 * build on them, so a change to a finder reaches both. The list from passwordsIn can go to
 * scrubSecrets to mask the same values elsewhere.
 */
#include "httpapi/redact.hpp"

#include <cctype>

namespace qv::httpapi {
namespace {

constexpr std::string_view kMask = "***";

bool IsPasswordKey(std::string_view k) { return k == "password" || k == "sslpassword"; }

// A half-open byte range: begin is the first byte of a value, end is one past its last.
struct Span {
  std::size_t begin, end;
};

// Values of password keys in a URL query ("a=1&password=x").
std::vector<Span> QueryPasswordSpans(std::string_view text, std::size_t query_start) {
  std::vector<Span> out;
  std::size_t i = query_start;
  while (i < text.size()) {
    std::size_t end = text.find_first_of("&#", i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(i, end - i);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && IsPasswordKey(pair.substr(0, eq)) && eq + 1 < pair.size()) {
      // Positions count from the start of text, so the pair's offset is added: in "a=1&password=x"
      // the pair starts at 4 with its "=" at 8, which gives the span 13 to 14.
      out.push_back({i + eq + 1, end});
    }
    if (end < text.size() && text[end] == '#') break;
    i = end + 1;
  }
  return out;
}

// Values of password keys in libpq's key=value form; quoted values may
// hold blanks and backslash escapes.
std::vector<Span> KeyValuePasswordSpans(std::string_view text) {
  std::vector<Span> out;
  std::size_t i = 0;
  auto blank = [&](std::size_t p) { return std::isspace(static_cast<unsigned char>(text[p])) != 0; };
  while (i < text.size()) {
    while (i < text.size() && blank(i)) ++i;
    const std::size_t key_begin = i;
    while (i < text.size() && text[i] != '=' && !blank(i)) ++i;
    const std::string_view key = text.substr(key_begin, i - key_begin);
    while (i < text.size() && blank(i)) ++i;
    if (i >= text.size() || text[i] != '=') {
      ++i;
      continue;
    }
    ++i;
    while (i < text.size() && blank(i)) ++i;
    std::size_t vbegin = i, vend = i;
    if (i < text.size() && text[i] == '\'') {
      ++i;
      // The span starts after the opening quote, so the quotes survive masking: password='a b'
      // becomes password='***'. A quote left open makes the value run to the end of the text.
      vbegin = i;
      while (i < text.size() && text[i] != '\'') i += (text[i] == '\\' && i + 1 < text.size()) ? 2 : 1;
      vend = std::min(i, text.size());
      if (i < text.size()) ++i;
    } else {
      while (i < text.size() && !blank(i)) i += (text[i] == '\\' && i + 1 < text.size()) ? 2 : 1;
      vend = std::min(i, text.size());
    }
    if (IsPasswordKey(key) && vend > vbegin) out.push_back({vbegin, vend});
  }
  return out;
}

// Copies the text between spans and writes one mask per span. Spans must be ascending and must not
// overlap, or the unsigned s.begin - at would wrap around.
std::string Replace(std::string_view text, const std::vector<Span>& spans) {
  std::string out;
  std::size_t at = 0;
  for (const auto& s : spans) {
    out.append(text.substr(at, s.begin - at));
    out.append(kMask);
    at = s.end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::string redactURL(std::string_view text) {
  const auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return Replace(text, KeyValuePasswordSpans(text));
  std::string out(text.substr(0, scheme + 3));
  std::size_t rest = scheme + 3;
  // The user part ends at the last "@", since a password may hold one.
  const auto at = text.rfind('@');
  if (at != std::string_view::npos && at > scheme) {
    std::string_view user = text.substr(scheme + 3, at - scheme - 3);
    if (const auto colon = user.find(':'); colon != std::string_view::npos) user = user.substr(0, colon);
    out.append(user);
    out.push_back(':');
    out.append(kMask);
    rest = at;
  }
  const std::string_view tail = text.substr(rest);
  const auto q = tail.find('?');
  if (q == std::string_view::npos) return out.append(tail);
  const std::string_view query = tail.substr(q + 1);
  out.append(tail.substr(0, q + 1));
  return out.append(Replace(query, QueryPasswordSpans(query, 0)));
}

// Splits the text as redactURL does but collects the values, so a change to the splitting belongs
// in both.
std::vector<std::string> passwordsIn(std::string_view text) {
  std::vector<std::string> out;
  auto add = [&](std::string_view s) {
    if (!s.empty()) out.emplace_back(s);
  };
  const auto scheme = text.find("://");
  if (scheme == std::string_view::npos) {
    for (const auto& s : KeyValuePasswordSpans(text)) add(text.substr(s.begin, s.end - s.begin));
    return out;
  }
  std::size_t rest = scheme + 3;
  const auto at = text.rfind('@');
  if (at != std::string_view::npos && at > scheme) {
    const std::string_view user = text.substr(scheme + 3, at - scheme - 3);
    if (const auto colon = user.find(':'); colon != std::string_view::npos) add(user.substr(colon + 1));
    rest = at;
  }
  const std::string_view tail = text.substr(rest);
  if (const auto q = tail.find('?'); q != std::string_view::npos) {
    const std::string_view query = tail.substr(q + 1);
    for (const auto& s : QueryPasswordSpans(query, 0)) add(query.substr(s.begin, s.end - s.begin));
  }
  return out;
}

std::string scrubSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // An empty string matches at every position, and the loop below would insert masks without
    // end.
    if (s.empty()) continue;
    // The search resumes after the mask just written, so a secret made of asterisks cannot match
    // its own replacement forever.
    for (auto p = text.find(s); p != std::string::npos; p = text.find(s, p + kMask.size())) {
      text.replace(p, s.size(), kMask);
    }
  }
  return text;
}

}  // namespace qv::httpapi
