#include "httpapi/client_ip.hpp"

#include <string>
#include <vector>

#include "core/hostport.hpp"
#include "core/text.hpp"

namespace qv::httpapi {

std::optional<IPAddress> parseIP(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<IPAddress> peerIP(std::string_view remote_addr) { return parseIP(HostPart(TrimSpace(remote_addr))); }

namespace {

bool TrustedPeer(const Request& req, const TrustedProxies& trusted) {
  if (trusted.Empty()) return false;
  const auto peer = peerIP(req.remote_addr);
  return peer && trusted.Contains(*peer);
}

// The entries of every X-Forwarded-For field, in the order sent: several
// fields are one list, as if joined by commas.
std::vector<std::string_view> ForwardedFor(const Request& req) {
  std::vector<std::string_view> out;
  const auto [first, last] = req.Msg().equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    for (;;) {
      const auto comma = rest.find(',');
      out.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::optional<IPAddress> FromForwardedFor(const Request& req, const TrustedProxies& trusted) {
  const std::vector<std::string_view> hops = ForwardedFor(req);
  std::optional<IPAddress> nearest_trusted;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    // Entries are addresses, some proxies add the port.
    const auto a = peerIP(*it);
    if (!a) return nearest_trusted;
    if (!trusted.Contains(*a)) return a;
    nearest_trusted = a;
  }
  return nearest_trusted;
}

}  // namespace

std::optional<IPAddress> forwardedClientIP(const Request& req, const TrustedProxies& trusted) {
  if (!TrustedPeer(req, trusted)) return std::nullopt;
  if (auto a = FromForwardedFor(req, trusted)) return a;
  // The proxy sets X-Real-IP itself; with several, the last is the one it
  // added after whatever the client sent.
  std::optional<IPAddress> real;
  const auto [first, last] = req.Msg().equal_range("X-Real-IP");
  for (auto it = first; it != last; ++it) real = peerIP(it->value());
  return real;
}

void realIP(Request& req, const TrustedProxies& trusted) {
  if (!TrustedPeer(req, trusted)) return;
  req.Put(ProxiedPeer{true});
  if (auto a = forwardedClientIP(req, trusted)) req.remote_addr = a->to_string();
}

}  // namespace qv::httpapi
