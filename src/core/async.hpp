// The coroutine vocabulary of the I/O code.
//
// Every request, stream and job is an asio::awaitable. Cancellation travels
// with the coroutine (Asio's per-operation cancellation slot): when a client
// goes away or a deadline passes, the awaiting operation is cancelled with
// asio::error::operation_aborted, which the components map to ErrCanceled.
// Deadlines are set by the caller with WithTimeout.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "core/error.hpp"

namespace qv {

template <class T>
using Task = boost::asio::awaitable<T>;

// Completion token for awaiting without exceptions: yields a tuple whose
// first element is the error_code.
inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// The caller gave up (client disconnect, shutdown).
inline const Sentinel ErrCanceled{"context canceled"};
// The caller's deadline passed.
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

// Runs op, giving up after d: a late op is cancelled and the result is
// ErrDeadlineExceeded. op must honour Asio cancellation.
template <class T>
Task<Result<T>> WithTimeout(std::chrono::steady_clock::duration d, Task<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(use_nothrow));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Fail(ErrDeadlineExceeded);
}

}  // namespace qv
