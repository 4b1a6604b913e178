#include "cron/lock.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <climits>
#include <exception>

#include "core/text.hpp"
#include "platform/id/id.hpp"
#include "platform/redis/client.hpp"

namespace qv::cron {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The release has no caller deadline to honour (it runs after a stop, too),
// and a key it fails to delete expires by itself, so it is not waited for
// without end.
constexpr auto kReleaseLimit = 10s;

class RedisStore final : public LockStore {
public:
  explicit RedisStore(std::shared_ptr<redis::Client> c) : c_(std::move(c)) {}

  Task<qv::Result<bool>> CompareAndDelete(std::string key, std::string value) override {
    return c_->CompareAndDelete(key, value);
  }
  Task<qv::Result<bool>> CompareAndExpire(std::string key, std::string value, Duration ttl) override {
    return c_->CompareAndExpire(key, value, ttl);
  }
  std::string Key(std::string_view a, std::string_view b, std::string_view c) const override {
    return c_->Key(a, b, c);
  }
  Task<qv::Result<bool>> SetStringNX(std::string key, std::string value, Duration ttl) override {
    return c_->SetStringNX(key, value, ttl);
  }

private:
  std::shared_ptr<redis::Client> c_;
};

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  // The token is stored as the leader of every run record (120 characters).
  return std::string(CutUTF8(buf, 64));
}

bool IsCancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The work with what escapes it caught: a cancellation that surfaces as an
// exception (a cancelled task awaiting again) is a cancelled run, anything
// else a panic.
Task<qv::Result<void>> Guarded(Locker::Work work, std::string job) {
  std::exception_ptr thrown;
  try {
    co_return co_await work();
  } catch (...) {
    thrown = std::current_exception();
  }
  if (IsCancellation(thrown)) co_return Fail(ErrCanceled);
  co_return Fail("cron: job " + job + " panik: " + PanicText(thrown));
}

// Renews the key every third of the time to live until the run ends (this
// task is cancelled) or the key is no longer ours, which ends the task and
// with it the run. A cancellation that comes while a renewal's answer is
// already on its way is not lost: the next await throws, which ends the
// task just the same.
Task<void> Heartbeat(std::shared_ptr<LockStore> store, std::string key, std::string token, Duration ttl) {
  const auto period = std::max<Duration>(ttl / 3, 1ms);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(use_nothrow);
    if (ec) co_return;
    auto renewed = co_await store->CompareAndExpire(key, token, ttl);
    if (!renewed || !*renewed) co_return;
  }
}

Task<Locker::Outcome> Run(std::shared_ptr<LockStore> store, Duration ttl, std::string token, std::string job,
                          Locker::Work work) {
  const std::string key = store->Key("job", "lock", job);
  auto set = co_await store->SetStringNX(key, token, ttl);
  if (!set) {
    co_return Locker::Outcome{false, Fail(Error::Wrapped("cron: ambil lock " + job + ": " + set.error().message(),
                                                         set.error()))};
  }
  if (!*set) co_return Locker::Outcome{false, Ok()};

  const auto ex = co_await asio::this_coro::executor;
  qv::Result<void> result = Fail(ErrCanceled);
  // Tasks spawned below start without the caller's cancellation, so a
  // caller cancelled while the key was being taken does not start the work.
  if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
    // The work and the heartbeat run side by side; whichever ends first
    // cancels the other, and both have returned when the group completes.
    auto [order, work_thrown, work_result, beat_thrown] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, Guarded(std::move(work), job), asio::deferred),
            asio::co_spawn(ex, Heartbeat(store, key, token, ttl), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)beat_thrown;
    result = std::move(work_result);
    if (work_thrown) result = Fail("cron: job " + job + " panik: " + PanicText(work_thrown));
  }

  // A fresh task with no cancellation slot: the release must happen even
  // when the run was cancelled by a stop.
  auto release = co_await asio::co_spawn(
      ex, WithTimeout(kReleaseLimit, store->CompareAndDelete(key, token)),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (!release && result) {
    result = Fail(Error::Wrapped("cron: lepas lock " + job + ": " + release.error().message(), release.error()));
  }
  co_return Locker::Outcome{true, std::move(result)};
}

}  // namespace

std::string PanicText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "pengecualian tak dikenal";
  }
}

std::shared_ptr<LockStore> RedisLockStore(std::shared_ptr<redis::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<RedisStore>(std::move(client));
}

Locker::Locker(std::shared_ptr<LockStore> store, Duration ttl, std::string id)
    : store_(std::move(store)), ttl_(ttl), id_(std::move(id)) {}

Task<Locker::Outcome> Locker::Do(std::string job, Work work) const {
  // Cancellation is reported as results here, and the caller's own setting
  // is given back on return.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  Outcome out = co_await Run(store_, ttl_, id_, std::move(job), std::move(work));
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return out;
}

std::string Locker::key(std::string_view job) const { return store_->Key("job", "lock", job); }

qv::Result<std::shared_ptr<Locker>> NewLocker(std::shared_ptr<LockStore> store, Duration ttl) {
  if (!store) return Fail("cron: store lock nil");
  if (ttl <= Duration::zero()) ttl = 60s;
  if (ttl < 3ms) ttl = 3ms;
  std::string token = HostName() + ":" + std::to_string(getpid()) + ":" + id::New();
  return std::make_shared<Locker>(std::move(store), ttl, std::move(token));
}

}  // namespace qv::cron
