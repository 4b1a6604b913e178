// The roots the gateway API answers under. Requests below them carry an
// API key, not the session cookie: the server reads them with the API's
// body limit, and the site's cross-site check leaves them alone.
#pragma once

#include <array>
#include <string_view>

namespace qv::httpapi {

// The OpenAI- and Anthropic-shaped routes.
inline constexpr std::string_view kAPIRoot = "/v1";
// The Google-shaped routes.
inline constexpr std::string_view kGoogleAPIRoot = "/v1beta";
inline constexpr std::array<std::string_view, 2> kGatewayRoots{kAPIRoot, kGoogleAPIRoot};

}  // namespace qv::httpapi
