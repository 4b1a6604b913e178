#include "core/resolve.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>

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

using Answer = asio::experimental::concurrent_channel<void(error_code, Endpoints)>;

}  // namespace

Task<Result<Endpoints>> ResolveHost(std::string host, std::string port) {
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  if (IsCanceled(co_await asio::this_coro::cancellation_state)) {
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return Fail(ErrCanceled);
  }
  // Shared with the lookup thread, which may outlive this wait. With room
  // for one answer, sending never blocks, whether or not anyone receives.
  auto answer = std::make_shared<Answer>(co_await asio::this_coro::executor, 1);
  asio::post(LookupThreads(), [answer, host, port] {
    tcp::resolver resolver(LookupThreads().get_executor());
    error_code ec;
    auto found = resolver.resolve(host, port, ec);
    Endpoints out;
    if (!ec) {
      for (const auto& entry : found) out.push_back(entry.endpoint());
    }
    answer->try_send(ec, std::move(out));
  });
  auto [ec, endpoints] = co_await answer->async_receive(use_nothrow);
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled) {
    co_return Fail(ErrCanceled);
  }
  if (ec) co_return Fail("lookup " + host + ": " + ec.message());
  co_return endpoints;
}

}  // namespace qv
