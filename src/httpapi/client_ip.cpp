#include "httpapi/client_ip.hpp"

#include <string>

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

std::optional<IPAddress> peerIP(std::string_view remote_addr) {
  std::string_view s = TrimSpace(remote_addr);
  std::string_view host = s;
  // host:port, with brackets around an IPv6 host; anything else is taken
  // whole.
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == ':') host = s.substr(1, close - 1);
  } else if (const auto colon = s.find(':'); colon != std::string_view::npos && s.rfind(':') == colon) {
    host = s.substr(0, colon);
  }
  return parseIP(host);
}

namespace {

bool TrustedV4(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 127                                      // loopback
         || b[0] == 10                                    // private
         || (b[0] == 172 && (b[1] & 0xF0) == 16)          // private
         || (b[0] == 192 && b[1] == 168)                  // private
         || (b[0] == 169 && b[1] == 254)                  // link-local unicast
         || (b[0] == 224 && b[1] == 0 && b[2] == 0);      // link-local multicast
}

}  // namespace

bool trustedPeer(const IPAddress& addr) {
  if (addr.is_v4()) return TrustedV4(addr.to_v4());
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return TrustedV4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  return v6.is_loopback()                          // ::1
         || (b[0] & 0xFE) == 0xFC                  // fc00::/7
         || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)  // fe80::/10
         || (b[0] == 0xFF && b[1] == 0x02);          // ff02::/16
}

std::optional<IPAddress> forwardedClientIP(const Request& req) {
  auto peer = peerIP(req.remote_addr);
  if (!peer || !trustedPeer(*peer)) return std::nullopt;
  std::string_view xff = req.Header("X-Forwarded-For");
  while (!xff.empty()) {
    const auto comma = xff.find(',');
    if (auto a = parseIP(xff.substr(0, comma))) return a;
    if (comma == std::string_view::npos) break;
    xff = xff.substr(comma + 1);
  }
  return parseIP(req.Header("X-Real-IP"));
}

void realIP(Request& req) {
  // Only a trusted peer is recorded: an untrusted one (no record) costs
  // nothing on the request road.
  if (const auto peer = peerIP(req.remote_addr); peer && trustedPeer(*peer)) req.Put(ProxiedPeer{true});
  if (auto a = forwardedClientIP(req)) req.remote_addr = a->to_string();
}

}  // namespace qv::httpapi
