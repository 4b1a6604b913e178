// Which address the system sees as the caller's. Sign-in limits, webhook
// limits, audit entries and logs all read this one address.
//
// It is the TCP peer, unless the peer is one of the operator's proxies
// (TRUSTED_PROXIES, empty by default). Only then are X-Forwarded-For and
// X-Real-IP read: the client is the rightmost X-Forwarded-For entry that is
// not itself a trusted proxy (every proxy appends the address it received
// from, so entries to the right of the last untrusted one were written by
// our own proxies and entries to its left by the client, who may write
// anything). Forwarded headers from any other peer are ignored, so a
// client cannot choose its own address.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>

#include "core/ip_ranges.hpp"
#include "httpapi/request.hpp"

namespace qv::httpapi {

using IPAddress = boost::asio::ip::address;
// The operator's proxies, parsed from TRUSTED_PROXIES.
using TrustedProxies = IPRanges;

// Trimmed text as an address; nothing for empty or unparsable text.
std::optional<IPAddress> parseIP(std::string_view text);

// The address part of a remote address ("1.2.3.4:80", "[::1]:80", or a
// bare address).
std::optional<IPAddress> peerIP(std::string_view remote_addr);

// The client address the forwarded headers give for a request whose peer
// is a trusted proxy; nothing when the peer is not trusted or the headers
// name no usable address. Walking X-Forwarded-For from the right, trusted
// entries are passed over; the first other address is the client. An entry
// that is not an address ends the walk at the trusted hop to its right,
// and a list of trusted entries only gives its leftmost. Without an
// address from X-Forwarded-For, X-Real-IP (the last one sent) names the
// client.
std::optional<IPAddress> forwardedClientIP(const Request& req, const TrustedProxies& trusted);

// Put into the request by realIP when its TCP peer is a trusted proxy, for
// steps that read other forwarded headers (X-Forwarded-Proto) after the
// address was replaced.
struct ProxiedPeer {
  bool trusted = false;
};

// Replaces the request's remote address with the forwarded one, when there
// is one, and records a trusted peer as ProxiedPeer.
void realIP(Request& req, const TrustedProxies& trusted);

}  // namespace qv::httpapi
