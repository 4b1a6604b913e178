// Cross-site request refusal for routes a browser authenticates with the
// session cookie. SameSite=Lax still lets a page on another port of the
// same host, or any top-level form, post with the cookie; and a sign-in or
// sign-out posted from elsewhere needs no cookie at all. So every request
// that may change something (any method but GET and HEAD) must show that
// it comes from this site's own pages:
//  - Sec-Fetch-Site, when sent, is "same-origin" or "none";
//  - Origin, when sent, else the Referer's origin, is the request's own
//    origin (its scheme and Host) or the site's public one (APP_URL).
// A request that carries none of the three is no browser's, and the
// session (or its absence) alone judges it. Paths authenticated by other
// means (API keys, signed webhooks) are left alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpapi/router.hpp"

namespace qv::httpapi {

// "scheme://host[:port]" of an absolute http(s) URL, letters in lower
// case and the scheme's default port left out; nothing for anything else
// ("null", a relative reference, another scheme).
std::optional<std::string> OriginOf(std::string_view url);

// Whether a request may act on this site by the rule above. public_origin
// is the site's public origin as OriginOf gives it (empty: none).
bool FromOwnOrigin(const Request& req, std::string_view public_origin);

// The middleware: refuses with 403 and a short page (JSON for a JSON
// caller) before the handler runs. exempt holds path prefixes ("/v1"
// covers "/v1" and "/v1/..." but not "/v1beta") whose routes authenticate
// otherwise.
Middleware RequireSameOrigin(std::string_view app_url, std::vector<std::string> exempt);

}  // namespace qv::httpapi
