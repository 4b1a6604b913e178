// Host name lookups that a deadline can cut short.
//
// The system's resolver (getaddrinfo) blocks until it has an answer, and
// Asio's asynchronous lookup cannot be abandoned: a cancelled lookup still
// completes only once getaddrinfo returns, so a slow name server holds up
// whatever waits for it, deadlines included. Here the lookup runs on a
// small shared thread pool and the caller only waits for its answer: a
// cancellation (WithTimeout) ends the wait at once, and a lookup nobody
// waits for any more finishes on its own and is dropped.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"

namespace qv {

// The addresses of host (a name or a literal address) with port, in the
// resolver's order. Errors read "lookup <host>: <reason>"; a cancelled wait
// gives ErrCanceled.
Task<Result<std::vector<boost::asio::ip::tcp::endpoint>>> ResolveHost(std::string host, std::string port);

}  // namespace qv
