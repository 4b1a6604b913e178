// Cancellation reported as a value.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"

namespace qv {

// Awaits op with Asio's throw-on-cancel off, so that a caller whose task is
// cancelled mid-operation gets op's own answer (an ErrCanceled result, say)
// and never an exception; the caller's setting is back once op has ended.
template <class T>
Task<T> CancelAsResult(Task<T> op) {
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  T out = co_await std::move(op);
  co_await boost::asio::this_coro::throw_if_cancelled(throws);
  co_return out;
}

inline Task<void> CancelAsResult(Task<void> op) {
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await std::move(op);
  co_await boost::asio::this_coro::throw_if_cancelled(throws);
}

// Runs op to its end whatever becomes of the caller's task: its own task,
// with no cancellation slot, awaited by the caller. For a step whose effect
// on a server must come back to the caller, such as a count raised that
// only the caller will lower again. Combine with CancelAsResult when the
// caller may already be cancelled and throws on it.
template <class T>
Task<T> Uncancellable(Task<T> op) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(
      ex, std::move(op),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace qv
