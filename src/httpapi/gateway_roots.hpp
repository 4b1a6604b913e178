// The roots the gateway API answers under. Requests below them carry an
// API key, not the session cookie: the server reads them with the API's
// body limit, loads no session for them, and the site's cross-site check
// leaves them alone.
#pragma once

#include <array>
#include <string_view>

namespace qv::httpapi {

// The OpenAI- and Anthropic-shaped routes.
inline constexpr std::string_view kAPIRoot = "/v1";
// The Google-shaped routes.
inline constexpr std::string_view kGoogleAPIRoot = "/v1beta";
inline constexpr std::array<std::string_view, 2> kGatewayRoots{kAPIRoot, kGoogleAPIRoot};

// A request target (path, with or without its query) at or below one of
// the gateway roots; "/v1x" is not.
constexpr bool UnderGatewayRoot(std::string_view target) noexcept {
  for (std::string_view root : kGatewayRoots) {
    if (!target.starts_with(root)) continue;
    const std::string_view rest = target.substr(root.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '?') return true;
  }
  return false;
}

}  // namespace qv::httpapi
