// Cancellation reported as a value.
#pragma once

#include <boost/asio/this_coro.hpp>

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

}  // namespace qv
