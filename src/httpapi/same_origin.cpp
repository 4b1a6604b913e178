#include "httpapi/same_origin.hpp"

#include <boost/url/parse.hpp>

#include <memory>

#include "core/text.hpp"
#include "httpapi/client_ip.hpp"
#include "httpapi/session.hpp"

namespace qv::httpapi {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether path is prefix itself or lies below it.
bool Under(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || prefix.ends_with('/') || path[prefix.size()] == '/';
}

// The origin the request names as its own: its Host under the scheme the
// client used, which is HTTPS only when a proxy of ours says so. A page
// served over HTTPS never posts from the plain-HTTP origin of its host.
std::optional<std::string> OwnOrigin(const Request& req) {
  const std::string_view host = TrimSpace(req.Header("Host"));
  if (host.empty()) return std::nullopt;
  const auto* proxied = req.Find<ProxiedPeer>();
  const bool https = proxied != nullptr && proxied->trusted &&
                     EqualFoldASCII(TrimSpace(req.Header("X-Forwarded-Proto")), "https");
  return OriginOf((https ? "https://" : "http://") + std::string(host) + "/");
}

void Refuse(const Request& req, ResponseWriter& w) {
  if (wantsJSON(req)) {
    w.Header().set(http::field::content_type, "application/json; charset=utf-8");
    w.WriteHeader(403);
    w.Write(R"({"error":{"message":"cross-site request refused","type":"invalid_request_error"}})");
    return;
  }
  w.Header().set(http::field::content_type, "text/html; charset=utf-8");
  w.Header().set(http::field::cache_control, "no-store");
  w.WriteHeader(403);
  w.Write(
      "<!doctype html><html lang=\"id\"><head><meta charset=\"utf-8\"><title>403 Ditolak</title></head><body>"
      "<h1>403 &mdash; permintaan ditolak</h1>"
      "<p>Permintaan ini tidak datang dari halaman situs ini sendiri, jadi tidak ada yang diubah. "
      "Buka kembali halamannya dari situs ini lalu kirim ulang.</p>"
      "<p><a href=\"/\">Kembali ke beranda</a></p></body></html>\n");
}

}  // namespace

std::optional<std::string> OriginOf(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(TrimSpace(url));
  if (!u || !u->has_authority() || u->encoded_host().empty() || u->has_userinfo()) return std::nullopt;
  // The parser takes "http://a.test:3000.evil.example" as port 3000 and a
  // path without its slash; no URL of ours looks like that.
  if (!u->encoded_path().empty() && !u->encoded_path().starts_with('/')) return std::nullopt;
  const std::string scheme = Lower(u->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string out = scheme + "://" + Lower(u->encoded_host());
  const std::string_view port = u->port();
  const bool default_port = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  if (!port.empty() && !default_port) out.append(":").append(port);
  return out;
}

bool FromOwnOrigin(const Request& req, std::string_view public_origin) {
  const std::string_view fetch_site = TrimSpace(req.Header("Sec-Fetch-Site"));
  const std::string_view origin = req.Header("Origin");
  const std::string_view referer = req.Header("Referer");
  if (!fetch_site.empty() && !EqualFoldASCII(fetch_site, "same-origin") && !EqualFoldASCII(fetch_site, "none")) {
    return false;
  }
  // Origin wins over Referer: a browser sends the one it trusts more.
  const std::string_view claimed = !origin.empty() ? origin : referer;
  if (claimed.empty()) return true;
  const auto from = OriginOf(claimed);
  if (!from) return false;
  if (!public_origin.empty() && *from == public_origin) return true;
  const auto own = OwnOrigin(req);
  return own && *from == *own;
}

Middleware RequireSameOrigin(std::string_view app_url, std::vector<std::string> exempt) {
  struct Policy {
    std::string public_origin;
    std::vector<std::string> exempt;
  };
  auto policy = std::make_shared<const Policy>(Policy{OriginOf(app_url).value_or(std::string()), std::move(exempt)});
  return [policy](Handler next) -> Handler {
    return [policy, next = std::move(next)](Request& req, ResponseWriter& w) -> Task<void> {
      bool checked = req.Verb() != Method::GET && req.Verb() != Method::HEAD;
      for (const auto& prefix : policy->exempt) {
        if (checked && Under(req.Path(), prefix)) checked = false;
      }
      if (checked && !FromOwnOrigin(req, policy->public_origin)) {
        Refuse(req, w);
        co_return;
      }
      co_await next(req, w);
    };
  };
}

}  // namespace qv::httpapi
