#include "core/resolve.hpp"

#include <boost/asio/thread_pool.hpp>

#include "core/blocking.hpp"

namespace qv {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;

// Lookups are rare (a connection being opened) but may each take seconds
// when a name server is slow; a few threads keep one slow name from
// queueing every other lookup behind it.
constexpr int kLookupThreads = 4;

asio::thread_pool& LookupThreads() {
  // Never destroyed: a lookup may still be running when the process exits.
  static auto* pool = new asio::thread_pool(kLookupThreads);
  return *pool;
}

struct Found {
  error_code ec;
  Endpoints endpoints;
};

}  // namespace

Task<Result<Endpoints>> ResolveHost(std::string host, std::string port) {
  // Named before it is awaited: g++ 12 destroys a temporary inside a
  // co_await expression twice.
  std::function<Found()> lookup = [host, port] {
    tcp::resolver resolver(LookupThreads().get_executor());
    Found f;
    auto results = resolver.resolve(host, port, f.ec);
    if (!f.ec) {
      for (const auto& entry : results) f.endpoints.push_back(entry.endpoint());
    }
    return f;
  };
  auto found = co_await RunBlocking<Found>(LookupThreads(), std::move(lookup));
  if (!found) co_return Fail(found.error());
  if (found->ec) co_return Fail("lookup " + host + ": " + found->ec.message());
  co_return std::move(found->endpoints);
}

}  // namespace qv
