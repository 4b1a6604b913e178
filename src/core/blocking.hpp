// Blocking calls (a name lookup, a cancel request to a server) run on a
// helper thread while the loop thread waits for their value without
// blocking.
//
// A cancellation of the waiting coroutine (WithTimeout) ends the wait at
// once; the call then finishes on its own and its value is dropped. The
// value comes back through the waiter's executor. When the waiter's
// execution context shuts down first, its wait is dropped with it, so a
// helper thread never touches a context that is gone.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async.hpp"
#include "core/error.hpp"

namespace qv {

namespace detail {

// One blocking call under way, shared by its waiter and the helper thread.
struct PendingCall {
  using Waiter = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  std::mutex mu;
  bool finished = false;
  // The waiting coroutine, until the call finishes, the wait is cancelled
  // or the waiter's context shuts down.
  std::optional<Waiter> waiter;
  boost::asio::any_io_executor waiter_ex;

  // Resumes the waiter (if it still waits) through its executor with ec.
  // Called with mu held.
  void ResumeLocked(boost::system::error_code ec);
};

// Keeps c known to ctx until Untrack, so that a shutdown of ctx drops its
// waiter.
void Track(boost::asio::execution_context& ctx, const std::shared_ptr<PendingCall>& c);
void Untrack(boost::asio::execution_context& ctx, const PendingCall* c);

// The helper thread's end of a call.
void Finish(PendingCall& c);

}  // namespace detail

// fn() on one of pool's threads; ErrCanceled when the wait was cancelled.
template <class T>
Task<Result<T>> RunBlocking(boost::asio::thread_pool& pool, std::function<T()> fn) {
  namespace asio = boost::asio;
  struct Call : detail::PendingCall {
    std::optional<T> value;
  };
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  auto& ctx = asio::query(ex, asio::execution::context);
  auto call = std::make_shared<Call>();
  detail::Track(ctx, call);
  asio::post(pool, [call, fn = std::move(fn)] {
    T v = fn();
    {
      std::lock_guard lock(call->mu);
      call->value.emplace(std::move(v));
    }
    detail::Finish(*call);
  });
  auto wait = asio::async_initiate<decltype(use_nothrow), void(boost::system::error_code)>(
      [call, ex](auto handler) {
        std::lock_guard lock(call->mu);
        call->waiter_ex = asio::get_associated_executor(handler, ex);
        call->waiter.emplace(std::move(handler));
        if (call->finished) {
          call->ResumeLocked({});
          return;
        }
        // The wrapper's own slot, which it connects to the caller's.
        auto slot = asio::get_associated_cancellation_slot(*call->waiter);
        if (slot.is_connected()) {
          slot.assign([call](asio::cancellation_type t) {
            if (t == asio::cancellation_type::none) return;
            std::lock_guard lock(call->mu);
            call->ResumeLocked(asio::error::operation_aborted);
          });
        }
      },
      use_nothrow);
  auto [ec] = co_await std::move(wait);
  detail::Untrack(ctx, call.get());
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (ec) co_return Fail(ErrCanceled);
  std::lock_guard lock(call->mu);
  co_return std::move(*call->value);
}

}  // namespace qv
