#include "site/probe_cache.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace qv::site {

namespace {

// How often a caller without any cached result looks whether the refresh
// it waits for has ended.
constexpr auto kWaitStep = std::chrono::milliseconds(5);

}  // namespace

Task<ProbeCache::Probes> ProbeCache::Get(Refresh refresh) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      if (value_ && now - at_ < period_) co_return *value_;
      if (refreshing_) {
        // Someone else refreshes: a stale result is good enough meanwhile.
        if (value_) co_return *value_;
      } else {
        refreshing_ = true;
        break;
      }
    }
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, kWaitStep);
    auto [ec] = co_await t.async_wait(use_nothrow);
    if (ec) {
      // The waiting request was cancelled: it gets what there is.
      std::lock_guard lock(mu_);
      co_return value_ ? *value_ : Probes{};
    }
  }

  // This caller refreshes. The flag is cleared however the refresh ends.
  struct Release {
    ProbeCache* c;
    bool keep = false;
    Probes fresh;
    ~Release() {
      std::lock_guard lock(c->mu_);
      c->refreshing_ = false;
      if (keep) {
        c->value_ = std::move(fresh);
        c->at_ = Clock::now();
      }
    }
  } release{this};

  Probes fresh = co_await refresh();
  // A cancelled caller's checks read "down" for reasons of its own; they
  // must not be shown to everyone else for the next seconds.
  const auto& st = co_await boost::asio::this_coro::cancellation_state;
  if (!IsCanceled(st)) {
    release.keep = true;
    release.fresh = fresh;
  }
  co_return fresh;
}

}  // namespace qv::site
