// Helpers shared by the pool's own sources; not for callers.
#pragma once

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>

#include "core/async.hpp"

namespace qv::pool::detail {

// The longest error text a circuit record keeps, in bytes; the account
// row keeps at most kMirrorErrorChars characters of it.
inline constexpr std::size_t kErrorTextBytes = 500;
inline constexpr std::size_t kMirrorErrorChars = 255;

// True once the calling task has been cancelled (its client went away or
// its deadline passed).
inline Task<bool> Cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Runs body with Asio's throw-on-cancel off, so that a caller that goes
// away mid-call gets the pool's own answer (an error value) and never an
// exception; the caller's setting is back when body has ended.
template <class T>
Task<T> Quietly(Task<T> body) {
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  T out = co_await std::move(body);
  co_await boost::asio::this_coro::throw_if_cancelled(throws);
  co_return out;
}

inline Task<void> Quietly(Task<void> body) {
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await std::move(body);
  co_await boost::asio::this_coro::throw_if_cancelled(throws);
}

}  // namespace qv::pool::detail
