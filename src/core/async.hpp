// The coroutine vocabulary of the I/O code.
//
// Every request, stream and job is an asio::awaitable. Cancellation travels
// with the coroutine (Asio's per-operation cancellation slot): when a
// deadline set with WithTimeout passes, or whoever started a task cancels
// it (the job runner stopping a job, the losing side of a race), the
// awaiting operation is cancelled with asio::error::operation_aborted,
// which the components map to ErrCanceled; tell it by identity
// (err.Is(ErrCanceled)), never by its text.
//
// The HTTP server cancels no handler. A handler whose client goes away
// learns of it when a write to the client fails (the streamed relay at its
// next flush) and settles its call itself; one that writes only at its end
// runs to that end. At shutdown, connections still open after the grace
// period are closed, which fails their writes the same way.
//
// Servers run one single-threaded io_context per worker thread. Where a
// context is shared by several threads (tests, tools), each task belongs on
// a strand of it (asio::make_strand); WithTimeout and Serially are safe on
// either kind of executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <tuple>
#include <type_traits>

#include "core/error.hpp"

namespace qv {

template <class T>
using Task = boost::asio::awaitable<T>;

// Completion token for awaiting without exceptions: yields a tuple whose
// first element is the error_code.
inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// The caller gave up: its task was cancelled.
inline const Sentinel ErrCanceled{"context canceled"};
// The caller's deadline passed.
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

// True once the coroutine's cancellation has fired:
//   if (IsCanceled(co_await asio::this_coro::cancellation_state)) ...
inline bool IsCanceled(const boost::asio::cancellation_state& st) noexcept {
  return st.cancelled() != boost::asio::cancellation_type::none;
}

// True when the executor never runs two of its handlers at once: a strand,
// or an io_context made for one thread (concurrency hint 1), as every
// worker's is. Asio's awaitable operators (||, &&) and any other pair of
// operations that cancel each other are only safe on such an executor.
bool RunsSerially(const boost::asio::any_io_executor& ex) noexcept;

// Awaits body on the caller's executor when that runs serially, otherwise
// on a fresh strand of it (body then runs its handlers one at a time, and
// the caller's cancellation reaches it through that strand).
template <class T>
Task<T> Serially(Task<T> body) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (RunsSerially(ex)) {
    co_return co_await std::move(body);
  }
  auto strand = boost::asio::make_strand(ex);
  co_return co_await boost::asio::co_spawn(strand, std::move(body), boost::asio::use_awaitable);
}

namespace detail {

// What a WithTimeout's timer shares with the operation it bounds: the
// timer's handler may run after the operation has ended (its expiry was
// already queued), so it holds this rather than the awaiting frame.
struct Deadline {
  boost::asio::cancellation_signal signal;
  bool fired = false;
  bool done = false;
};

// Ends a WithTimeout's hold on the caller's slot and on its timer however
// the operation ends (a value or an exception).
struct DeadlineScope {
  Deadline& deadline;
  boost::asio::steady_timer& timer;
  boost::asio::cancellation_slot caller;
  ~DeadlineScope() {
    deadline.done = true;
    if (caller.is_connected()) caller.clear();
    timer.cancel();
  }
};

}  // namespace detail

// Runs op, giving up after d: a late op is cancelled and, unless it
// succeeded all the same, the result is ErrDeadlineExceeded. op must honour
// Asio cancellation and end soon after it; the call returns only once op
// has ended. A cancellation of the caller reaches op as well (op's own
// answer is then returned, ErrCanceled).
//
// op runs as a task of its own whose cancellation slot a timer fires: no
// coroutine besides that task, and on a serial executor no strand.
template <class T>
Task<Result<T>> WithTimeout(std::chrono::steady_clock::duration d, Task<Result<T>> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  if (!RunsSerially(ex)) {
    // The timer's handler and op's end must not run at once.
    co_return co_await asio::co_spawn(asio::make_strand(ex), WithTimeout(d, std::move(op)), asio::use_awaitable);
  }
  auto deadline = std::make_shared<detail::Deadline>();
  asio::steady_timer timer(ex, d);
  timer.async_wait([deadline](const boost::system::error_code& ec) {
    if (ec || deadline->done) return;
    deadline->fired = true;
    deadline->signal.emit(asio::cancellation_type::all);
  });
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([d = deadline.get()](asio::cancellation_type type) { d->signal.emit(type); });
  }
  detail::DeadlineScope scope{*deadline, timer, caller};
  auto bound = asio::bind_cancellation_slot(deadline->signal.slot(), asio::use_awaitable);
  Result<T> r = co_await asio::co_spawn(ex, std::move(op), bound);
  // An op that succeeded as its deadline passed keeps its answer: what it
  // did (a commit written, say) is done.
  if (deadline->fired && !r) co_return Fail(ErrDeadlineExceeded);
  co_return r;
}

// Awaits a and b at the same time (through Serially); returns when both
// have ended, with their results in order.
inline Task<void> BothOf(Task<void> a, Task<void> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await Serially([](Task<void> x, Task<void> y) -> Task<void> { co_await (std::move(x) && std::move(y)); }(
      std::move(a), std::move(b)));
}
template <class A, class B>
Task<std::tuple<A, B>> BothOf(Task<A> a, Task<B> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_return co_await Serially([](Task<A> x, Task<B> y) -> Task<std::tuple<A, B>> {
    co_return co_await (std::move(x) && std::move(y));
  }(std::move(a), std::move(b)));
}

}  // namespace qv
