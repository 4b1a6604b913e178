/*
 * Splits a request URL into a form fit for error texts and the parts that must stay hidden, then
 * uses both to clean free text. InspectURL runs once on the URL and collects its user-info, query
 * and fragment as secrets, longest first. ScrubURLs shortens each URL it finds in a message
 * through Redact, then replaces those secrets wherever they still occur, relying on that order.
 */
#include "platform/httpx/url.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace qv::httpx {

namespace {

// Where the authority starts: after "scheme://" when the text has a scheme.
std::size_t AuthorityStart(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return 0;
  // A "://" inside a path, query or fragment is no scheme separator.
  if (url.substr(0, p).find_first_of("/?#@") != std::string_view::npos) return 0;
  return p + 3;
}

// Cut as if every '@' before the first '/' ended user-info and every '?'
// or '#' began a query or fragment: a malformed URL then still shows too
// little, never too much.
std::string Redact(std::string_view url) {
  std::size_t start = AuthorityStart(url);
  std::size_t slash = url.find('/', start);
  std::string_view authority = url.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out(url.substr(0, start));
  auto cut = authority.find_first_of("?#");
  out.append(authority.substr(0, cut));
  if (cut == std::string_view::npos && slash != std::string_view::npos) {
    std::string_view path = url.substr(slash);
    out.append(path.substr(0, path.find_first_of("?#")));
  }
  return out;
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes behind the inserted text; a secret such as "red" would otherwise match
  // inside "[redacted]" forever.
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size())) {
    s.replace(p, what.size(), with);
  }
}

}  // namespace

URLInfo InspectURL(std::string_view url) {
  URLInfo info;
  std::size_t start = AuthorityStart(url);
  if (start > 0) info.scheme = std::string(url.substr(0, start - 3));
  info.https = EqualFoldASCII(info.scheme, "https");
  info.redacted = Redact(url);

  std::size_t slash = url.find('/', start);
  std::string_view authority = url.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    info.secrets.emplace_back(userinfo);
    // The password is also listed alone, since a message may quote it without the user name.
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      info.secrets.emplace_back(userinfo.substr(colon + 1));
    }
  }
  std::string_view rest = url.substr(start);
  // The fragment is cut off first, so a '?' inside it does not count as the start of a query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    info.secrets.emplace_back(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    info.secrets.emplace_back(query);
    while (!query.empty()) {
      std::string_view pair = query.substr(0, query.find('&'));
      // The last pair has no '&' after it: with "b=2" left, min(3, 4) removes just the 3
      // characters there are.
      query.remove_prefix(std::min(query.size(), pair.size() + 1));
      if (auto eq = pair.find('='); eq != std::string_view::npos) info.secrets.emplace_back(pair.substr(eq + 1));
    }
  }
  // Longest first, so a secret is never left half-replaced by a shorter
  // one inside it; empty ones match nothing.
  std::erase_if(info.secrets, [](const std::string& s) { return s.empty(); });
  std::sort(info.secrets.begin(), info.secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return info;
}

std::string ScrubURLs(std::string_view text, const URLInfo& url) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t p; (p = text.find("://", done)) != std::string_view::npos;) {
    // Walks back over the scheme, but not past done, so text already copied is not taken twice.
    std::size_t begin = p;
    while (begin > done && IsSchemeChar(text[begin - 1])) --begin;
    std::size_t end = text.find_first_of(" \t\r\n\"'<>", p);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(done, begin - done));
    out.append(Redact(text.substr(begin, end - begin)));
    done = end;
  }
  out.append(text.substr(done));
  for (const auto& s : url.secrets) ReplaceAll(out, s, "[redacted]");
  return out;
}

}  // namespace qv::httpx
