// The Content-Security-Policy of the site's HTML answers. Scripts come from
// this site alone (no inline script, no eval), and so do styles, frames of
// nothing, plugins none; the pages are never framed. The sign-up page adds
// what the identity service's form needs, while that form is configured.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::server {

// Every page's policy.
std::string_view PagePolicy() noexcept;

// The sign-up page's policy for a publishable key: the pinned release of
// the identity service's script, its frontend API (the host the key
// names), its bot check and images, and inline styles, which its form sets
// at run time. An empty key gives PagePolicy (the page then loads no
// script of the service).
std::string SignUpPolicy(std::string_view publishable_key);

// The frontend API host a publishable key ("pk_test_" or "pk_live_" and
// the base64 of "<host>$") names; nothing for any other text.
std::optional<std::string> ClerkFrontendHost(std::string_view publishable_key);

}  // namespace qv::server
