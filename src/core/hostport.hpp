// The host of a peer address as sockets and proxies write it.
#pragma once

#include <string_view>

namespace qv {

// The host of a "host:port" or "[host]:port" text; a text without a port,
// or a bare IPv6 address (several colons, no brackets), whole.
std::string_view HostPart(std::string_view host_port);

}  // namespace qv
