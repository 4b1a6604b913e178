/*
 * Cuts the host out of an address text, returning a view into the caller's characters.
 */
#include "core/hostport.hpp"

namespace qv {

std::string_view HostPart(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == ':') return s.substr(1, close - 1);
    return s;
  }
  // First and last colon coincide only when there is exactly one.
  if (const auto colon = s.find(':'); colon != std::string_view::npos && s.rfind(':') == colon) {
    return s.substr(0, colon);
  }
  return s;
}

}  // namespace qv
