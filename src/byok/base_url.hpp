// Where a user's own provider key may send calls. The base URL of such a
// key comes from any signed-in user and the gateway calls it from inside
// the operator's network, so it must name a public web server: scheme http
// or https, a host, no user-info, and no address on a loopback, private,
// shared (carrier-grade NAT), link-local, multicast, unspecified, reserved,
// benchmarking, documentation or protocol-assignment network (IPv6:
// loopback, unique-local, site-local, link-local, multicast, documentation,
// discard, 6to4 and Teredo tunnels; an IPv4 address inside an IPv6 one is
// judged as IPv4). Operators who run their
// own model servers on such networks turn the address rule off with the
// services' allow-private option.
//
// The upstream accounts that administrators set up are trusted and never
// go through these checks.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"

namespace qv::byok {

// A base URL refused by the rules above; the wrap says why.
inline const Sentinel ErrBaseURLNotAllowed{"byok: base URL tidak diizinkan"};

// What the forms show under the base URL field for a refused base URL.
inline constexpr std::string_view kBaseURLMessage = "Base URL harus http(s) ke alamat publik.";

// False for the address kinds listed above.
bool IsPublicAddress(const boost::asio::ip::address& a);

// The parts of a base URL the checks need.
struct BaseURLTarget {
  std::string host;  // a name, or an address without brackets
  std::string port;  // "" when the URL gives none
  bool https = false;
  bool literal = false;  // host is an IP address
};

// The form rules alone: http or https, a host, no user-info. Errors wrap
// ErrBaseURLNotAllowed.
Result<BaseURLTarget> ParseBaseURL(std::string_view url);

// The form rules, and unless allow_private the address rule for every
// address the host resolves to (a literal address is judged as it is; a
// name that does not resolve is refused, since it cannot be judged).
// Errors wrap ErrBaseURLNotAllowed.
Task<Result<void>> CheckBaseURL(std::string url, bool allow_private);

}  // namespace qv::byok
