// The callers' completion handlers, parked while a transfer's strand works
// for them. Internal to the httpx package.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace qv::httpx::detail {

namespace asio = boost::asio;


// A caller's completion handler on its way to the multi handle, with the work
// guard that keeps the caller's executor from running out of work while
// the answer is pending.
template <class T>
struct Waiter {
  template <class Handler>
    requires(!std::is_same_v<std::decay_t<Handler>, Waiter>)
  explicit Waiter(Handler&& h)
      : work(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
        handler(std::forward<Handler>(h)) {}

  asio::any_io_executor work;
  // Takes over the caller's cancellation slot; cancellation is bound to
  // this handler's own slot.
  asio::any_completion_handler<void(T)> handler;
};

// A parked Waiter. It is completed through the caller's executor, never
// inline on the multi handle's executor.
template <class T>
class Pending {
public:
  bool Active() const { return waiter_.has_value(); }
  std::uint64_t id() const { return id_; }

  void Set(Waiter<T> w, std::uint64_t id) {
    // Emplaced, never assigned: move assignment of any_completion_handler
    // recurses endlessly in Boost 1.81.
    waiter_.emplace(std::move(w));
    id_ = id;
  }

  void Complete(T value) {
    Waiter<T> w(std::move(*waiter_));
    waiter_.reset();
    asio::post(w.work, [h = std::move(w.handler), v = std::move(value)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(v));
    });
  }

private:
  std::optional<Waiter<T>> waiter_;
  std::uint64_t id_ = 0;
};

}  // namespace qv::httpx::detail
