/*
 * Builds the Content-Security-Policy values: one fixed text for ordinary pages, and a wider one
 * for sign-up assembled from the publishable key. The key's host goes into the header text itself,
 * so ClerkFrontendHost checks each character before SignUpPolicy appends it.
 */
#include "server/page_policy.hpp"

#include "core/text.hpp"
#include "platform/crypto/base64.hpp"
#include "views/signin/auth_pages.hpp"

namespace qv::server {
namespace {

// Chart.js and Alpine set styles through the style object, which the
// policy leaves alone; no page writes a style attribute or element.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; object-src 'none'; "
    "base-uri 'none'; frame-ancestors 'none'";

bool HostChar(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

std::string_view PagePolicy() noexcept { return kPagePolicy; }

std::optional<std::string> ClerkFrontendHost(std::string_view key) {
  key = TrimSpace(key);
  std::string_view encoded;
  for (const std::string_view prefix : {"pk_test_", "pk_live_"}) {
    if (key.starts_with(prefix)) encoded = key.substr(prefix.size());
  }
  if (encoded.empty()) return std::nullopt;
  // Padded base64 is tried first, then the raw form. For example "YS5iJA==" decodes to "a.b$",
  // which names the host "a.b"; without the closing "$" the key is refused.
  auto decoded = crypto::DecodeBase64(encoded);
  if (!decoded) decoded = crypto::DecodeBase64Raw(encoded);
  if (!decoded || !decoded->ends_with('$')) return std::nullopt;
  std::string host = decoded->substr(0, decoded->size() - 1);
  // A name that could carry anything else into the policy is not used.
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return std::nullopt;
  for (const char c : host) {
    if (!HostChar(c)) return std::nullopt;
  }
  return host;
}

std::string SignUpPolicy(std::string_view publishable_key) {
  if (TrimSpace(publishable_key).empty()) return std::string(kPagePolicy);
  std::string api;
  // The leading space lets the host follow another source directly. A key that is set but names no
  // usable host leaves this empty, so the host drops out of script-src and connect-src while the
  // other sign-up allowances stay.
  if (auto host = ClerkFrontendHost(publishable_key)) api = " https://" + *host;
  constexpr std::string_view kBotCheck = " https://challenges.cloudflare.com";
  std::string p;
  p.append("default-src 'self'; script-src 'self' ").append(views::kClerkScriptDir).append(api).append(kBotCheck);
  p.append("; style-src 'self' 'unsafe-inline'; img-src 'self' data: https://img.clerk.com; connect-src 'self'");
  p.append(api).append("; frame-src").append(kBotCheck).append("; worker-src 'self' blob:");
  p.append("; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  return p;
}

}  // namespace qv::server
