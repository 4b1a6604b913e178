// Which address the system sees as the caller's: the TCP peer, unless the
// peer is a proxy on a loopback, private or link-local address, whose
// X-Forwarded-For (leftmost valid entry) or X-Real-IP then names the
// client. Forwarded headers from any other peer are ignored, so a client
// on the open internet cannot choose its own address.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>

#include "httpapi/request.hpp"

namespace qv::httpapi {

using IPAddress = boost::asio::ip::address;

// Trimmed text as an address; nothing for empty or unparsable text.
std::optional<IPAddress> parseIP(std::string_view text);

// The address part of a remote address ("1.2.3.4:80", "[::1]:80", or a
// bare address).
std::optional<IPAddress> peerIP(std::string_view remote_addr);

// Loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), link-local
// unicast (169.254/16, fe80::/10) or link-local multicast (224.0.0/24,
// ff02::/16). IPv4 addresses written as IPv6 (::ffff:a.b.c.d) count as
// their IPv4 form.
bool trustedPeer(const IPAddress& addr);

// The forwarded client address of a request from a trusted peer; nothing
// otherwise.
std::optional<IPAddress> forwardedClientIP(const Request& req);

// Put into the request by realIP: whether its TCP peer passed trustedPeer,
// for steps that read other forwarded headers after the address was
// replaced.
struct ProxiedPeer {
  bool trusted = false;
};

// Replaces the request's remote address with the forwarded one, when there
// is one, and records a trusted peer as ProxiedPeer.
void realIP(Request& req);

}  // namespace qv::httpapi
