#include "core/blocking.hpp"

#include <unordered_map>
#include <vector>

namespace qv::detail {
namespace {

namespace asio = boost::asio;

// The calls whose waiters belong to one execution context. Services are
// shut down before the context's scheduler, so a waiter dropped here can
// no longer be resumed into it, and one posted earlier is destroyed with
// the scheduler's queue.
class PendingCalls : public asio::execution_context::service {
public:
  using key_type = PendingCalls;
  static inline asio::execution_context::id id;

  explicit PendingCalls(asio::execution_context& ctx) : service(ctx) {}

  void Add(const std::shared_ptr<PendingCall>& c) {
    std::lock_guard lock(mu_);
    calls_[c.get()] = c;
  }

  void Remove(const PendingCall* c) {
    std::lock_guard lock(mu_);
    calls_.erase(c);
  }

private:
  void shutdown() override {
    std::vector<PendingCall::Waiter> dropped;
    {
      std::lock_guard lock(mu_);
      for (auto& [raw, weak] : calls_) {
        auto c = weak.lock();
        if (!c) continue;
        std::lock_guard call_lock(c->mu);
        if (c->waiter) {
          dropped.emplace_back(std::move(*c->waiter));
          c->waiter.reset();
        }
        c->waiter_ex = asio::any_io_executor();
        c->finished = true;
      }
      calls_.clear();
    }
    // The waiters' coroutines end here, as an abandoned operation's would.
    dropped.clear();
  }

  std::mutex mu_;
  std::unordered_map<const PendingCall*, std::weak_ptr<PendingCall>> calls_;
};

}  // namespace

void PendingCall::ResumeLocked(boost::system::error_code ec) {
  if (!waiter) return;
  PendingCall::Waiter h(std::move(*waiter));
  waiter.reset();
  // Posted, and the executor let go, with the lock held: the context cannot
  // shut down in between, and the call (which a helper thread may free
  // later) keeps nothing of it.
  const asio::any_io_executor ex = std::move(waiter_ex);
  waiter_ex = asio::any_io_executor();
  asio::post(ex, [h = std::move(h), ec]() mutable {
    asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec);
  });
}

void Track(asio::execution_context& ctx, const std::shared_ptr<PendingCall>& c) {
  asio::use_service<PendingCalls>(ctx).Add(c);
}

void Untrack(asio::execution_context& ctx, const PendingCall* c) { asio::use_service<PendingCalls>(ctx).Remove(c); }

void Finish(PendingCall& c) {
  std::lock_guard lock(c.mu);
  c.finished = true;
  c.ResumeLocked({});
}

}  // namespace qv::detail
