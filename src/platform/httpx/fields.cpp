/*
 * Checks and shapes a request's text: Transfer::Make turns away a method or field name that fails
 * IsToken and a value that fails IsFieldValue, and Transfer::Setup skips the caller's framing
 * fields.
 */
#include "platform/httpx/fields.hpp"

#include <array>

#include "core/text.hpp"

namespace qv::httpx::detail {

namespace {

// Every method and field name of every call is checked: one look per byte.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  // Unsigned, so byte 0xE9 looks up entry 233 rather than a negative index.
  for (unsigned char c : s) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}

bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    // Bytes from 0x80 up pass, so UTF-8 text is accepted.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsFramingHeader(std::string_view name) {
  for (std::string_view h : {"Host", "Content-Length", "Transfer-Encoding", "Trailer"}) {
    if (EqualFoldASCII(name, h)) return true;
  }
  return false;
}

std::string MethodOp(std::string_view method) {
  if (method.empty()) return {};
  // The first byte keeps its case: "POST" gives "Post", "get" stays "get".
  std::string op(method.substr(0, 1));
  op += ToLowerASCII(method.substr(1));
  return op;
}

}  // namespace qv::httpx::detail
