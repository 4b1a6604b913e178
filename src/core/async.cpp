#include "core/async.hpp"

#include <boost/asio/io_context.hpp>

namespace qv {

bool RunsSerially(const boost::asio::any_io_executor& ex) noexcept {
  namespace asio = boost::asio;
  if (ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
      ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr) {
    return true;
  }
  // An io_context's executor, with or without outstanding work tracked.
  asio::io_context* ctx = nullptr;
  if (const auto* e = ex.target<asio::io_context::executor_type>()) {
    ctx = &e->context();
  } else if (const auto* t = ex.target<asio::io_context::basic_executor_type<std::allocator<void>, 4>>()) {
    ctx = &t->context();
  }
  if (ctx == nullptr) return false;
  // The scheduler keeps the hint it was made with; 1 promises one thread.
  return asio::use_service<asio::detail::io_context_impl>(*ctx).concurrency_hint() == 1;
}

}  // namespace qv
