#include "platform/postgres/pool.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/cancel.hpp"
#include "platform/postgres/config.hpp"
#include "platform/postgres/conn.hpp"

namespace qv::postgres {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using detail::Conn;
using Clock = Conn::Clock;

constexpr auto kPingTimeout = std::chrono::seconds(5);

// Opening a session runs apart from the caller that asked for it; without
// a connect_timeout in the URL, one that takes longer than this is given up.
constexpr auto kOpenTimeout = std::chrono::seconds(10);

// How long the pool spends bringing a session its caller left behind (a
// statement cut short, a transaction left open) back to idle before it
// closes it instead.
constexpr auto kRecoverTimeout = std::chrono::seconds(5);

// A failed attempt to open the minimum number of sessions is tried again
// after this, doubling up to the health-check period.
constexpr auto kFirstRetry = std::chrono::milliseconds(250);

// A connection idle this long is checked for a close by the server before
// use (a restart, an idle timeout, an administrator). One used more
// recently was sound a moment ago, and the check costs a system call.
constexpr auto kCheckAfterIdle = std::chrono::seconds(1);

// Enum types whose ids each new session looks up before use.
constexpr std::string_view kEnumTypes[] = {"model_capability"};

Error ErrClosed() { return Error::New("closed pool"); }

// The per-session setup. With values in text format, an enum and an array
// of it ("{chat,image}") read and write as plain text, so there is nothing
// to register; the lookup stays so that a session on which it fails is
// never used. A type that does not exist yet (before the first migration)
// is skipped.
Task<Result<void>> Setup(Conn& c) {
  for (std::string_view name : kEnumTypes) {
    const Param arg[] = {std::string(name)};
    auto r = co_await c.ExecOnce("SELECT oid, typarray FROM pg_type WHERE typname = $1", arg);
    if (!r) co_return Fail(Wrap("baca oid enum " + std::string(name), r.error()));
  }
  co_return Ok();
}

Task<Result<std::unique_ptr<Conn>>> OpenAndSetUp(asio::any_io_executor ex, const detail::ConnConfig& cfg) {
  auto c = co_await Conn::Open(ex, cfg);
  if (!c) co_return Fail(c.error());
  if (auto ok = co_await Setup(**c); !ok) co_return Fail(ok.error());
  co_return std::move(*c);
}

class TxHandle final : public DBTX {
public:
  explicit TxHandle(Conn& c) : c_(c) {}
  Task<Result<ResultSet>> Query(std::string_view sql, std::span<const Param> params) override {
    return CancelAsResult(c_.Exec(sql, params));
  }

private:
  Conn& c_;
};

}  // namespace

// Sessions are opened by tasks of the pool's own, never inside the caller
// that needed one: a caller that gives up (its deadline, a client gone)
// leaves the opening to finish, and the session goes to the next waiter or
// to the idle ones. A session its caller left mid-statement or inside a
// transaction is cleaned up in the background and kept. So callers with
// short deadlines never make the server start and log in sessions that are
// thrown away.
struct Pool::Impl : std::enable_shared_from_this<Impl> {
  struct Settings {
    std::int32_t max = 0;
    std::int32_t min = 0;
    Duration lifetime{};
    Duration idle{};
    Duration health{};
  };

  // A task waiting for a connection. Under the pool's lock it is handed a
  // connection or an error, taken off the queue, and woken.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
    asio::experimental::concurrent_channel<void(error_code)> wake;
    bool handed = false;
    std::unique_ptr<Conn> conn;
    std::optional<Error> err;
  };

  // A connection taken from the pool; it goes back when the lease ends.
  class Lease {
  public:
    Lease(Impl* pool, std::unique_ptr<Conn> c) : pool_(pool), conn_(std::move(c)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->Release(std::move(conn_));
    }
    Conn& conn() { return *conn_; }

  private:
    Impl* pool_;
    std::unique_ptr<Conn> conn_;
  };

  Impl(asio::any_io_executor executor, detail::ConnConfig config, Settings settings)
      : ex(std::move(executor)), cfg(std::move(config)), s(settings), strand(asio::make_strand(ex)) {}

  bool Expired(const Conn& c, Clock::time_point now) const { return now - c.created() >= s.lifetime; }

  Task<Result<std::unique_ptr<Conn>>> Connect() {
    const Duration limit = cfg.connect_timeout > Duration::zero() ? Duration(cfg.connect_timeout) : Duration(kOpenTimeout);
    auto c = co_await WithTimeout(limit, OpenAndSetUp(ex, cfg));
    if (!c) co_return Fail(c.error().Is(ErrDeadlineExceeded) ? Wrap("connect", c.error()) : c.error());
    co_return std::move(*c);
  }

  Task<Result<Lease>> Acquire() {
    // A cancellation that came before this call has no wait to end.
    if (IsCanceled(co_await asio::this_coro::cancellation_state)) co_return Fail(Wrap("acquire connection", ErrCanceled));
    while (true) {
      std::unique_ptr<Conn> c;
      std::vector<std::unique_ptr<Conn>> expired;
      std::optional<Waiter> w;
      int opens = 0;
      {
        std::lock_guard lock(mu);
        if (closed) co_return Fail(ErrClosed());
        const auto now = Clock::now();
        // Most recently used first: the others age out sooner.
        while (!idle.empty() && !c) {
          auto x = std::move(idle.back());
          idle.pop_back();
          if (Expired(*x, now)) {
            expired.push_back(std::move(x));
            --total;
          } else {
            c = std::move(x);
          }
        }
        if (!c) {
          w.emplace(ex);
          waiters.push_back(&*w);
        }
        opens = PlanOpens();
      }
      expired.clear();
      StartOpens(opens);

      if (c) {
        if (Clock::now() - c->last_used() >= kCheckAfterIdle && c->PeerClosed()) {
          Release(std::move(c));
          continue;
        }
        co_return Lease(this, std::move(c));
      }

      (void)co_await w->wake.async_receive(use_nothrow);
      std::unique_ptr<Conn> got;
      std::optional<Error> err;
      bool handed;
      {
        std::lock_guard lock(mu);
        handed = w->handed;
        if (handed) {
          got = std::move(w->conn);
          err = std::move(w->err);
        } else {
          waiters.erase(std::find(waiters.begin(), waiters.end(), &*w));
        }
      }
      // A connection handed over just as the caller gave up goes on to the
      // next waiter.
      if (!handed || IsCanceled(co_await asio::this_coro::cancellation_state)) {
        if (got) Release(std::move(got));
        co_return Fail(Wrap("acquire connection", ErrCanceled));
      }
      if (err) co_return Fail(std::move(*err));
      co_return Lease(this, std::move(got));
    }
  }

  // How many sessions to open now, already counted as open: one for each
  // waiter that no opening is meant for yet, within the maximum, and as
  // many as the minimum lacks. Called with the lock held.
  int PlanOpens() {
    int n = 0;
    if (closed) return 0;
    while (total < s.max && opening < static_cast<std::int32_t>(waiters.size())) {
      ++total, ++opening, ++n;
    }
    while (total < s.min && !retry_pending) {
      ++total, ++opening, ++n;
    }
    return n;
  }

  void StartOpens(int n) {
    for (int i = 0; i < n; ++i) asio::co_spawn(ex, OpenOne(shared_from_this()), asio::detached);
  }

  static Task<void> OpenOne(std::shared_ptr<Impl> self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto c = co_await self->Connect();
    std::unique_ptr<Conn> drop;
    bool retry = false;
    int opens = 0;
    {
      std::lock_guard lock(self->mu);
      --self->opening;
      if (c) {
        self->retry_delay = kFirstRetry;
        drop = self->Hand(std::move(*c));
      } else {
        --self->total;
        if (!self->closed && !self->waiters.empty()) {
          // The caller first in line learns why; the others wait for
          // openings of their own (PlanOpens) or a connection coming back.
          Waiter* w = self->waiters.front();
          self->waiters.pop_front();
          w->handed = true;
          w->err = std::move(c.error());
          w->wake.try_send(error_code());
        } else if (!self->closed && self->total < self->s.min && !self->retry_pending) {
          self->retry_pending = true;
          retry = true;
        }
      }
      opens = self->PlanOpens();
    }
    drop.reset();
    self->StartOpens(opens);
    if (retry) co_await self->RetryTopUp();
  }

  // Waits before the minimum is topped up again after a failure, so that a
  // database that is down is not asked for a session without pause.
  Task<void> RetryTopUp() {
    Duration delay;
    {
      std::lock_guard lock(mu);
      delay = retry_delay;
      retry_delay = std::min<Duration>(retry_delay * 2, s.health);
    }
    asio::steady_timer timer(ex, delay);
    co_await timer.async_wait(use_nothrow);
    int opens;
    {
      std::lock_guard lock(mu);
      retry_pending = false;
      opens = PlanOpens();
    }
    StartOpens(opens);
  }

  // Gives a usable connection to the first waiter, or to the idle ones.
  // Called with the lock held; returns the connection when the pool is
  // closed, for the caller to close outside the lock.
  std::unique_ptr<Conn> Hand(std::unique_ptr<Conn> c) {
    if (closed) {
      --total;
      return c;
    }
    if (waiters.empty()) {
      idle.push_back(std::move(c));
      return nullptr;
    }
    Waiter* w = waiters.front();
    waiters.pop_front();
    w->handed = true;
    w->conn = std::move(c);
    w->wake.try_send(error_code());
    return nullptr;
  }

  // Puts a connection back: to the first waiter, or among the idle ones.
  // One left mid-statement or in a transaction is cleaned up first; one
  // that is unfit or too old is closed, and its place may go to a new one.
  void Release(std::unique_ptr<Conn> c) {
    const bool young = !Expired(*c, Clock::now());
    if (young && c->Reusable()) {
      std::unique_ptr<Conn> drop;
      {
        std::lock_guard lock(mu);
        drop = Hand(std::move(c));
      }
      return;
    }
    if (young && c->Recoverable() && !IsClosed()) {
      asio::co_spawn(ex, Recover(shared_from_this(), std::move(c)), asio::detached);
      return;
    }
    c.reset();
    int opens;
    {
      std::lock_guard lock(mu);
      --total;
      opens = PlanOpens();
    }
    StartOpens(opens);
  }

  static Task<void> Recover(std::shared_ptr<Impl> self, std::unique_ptr<Conn> c) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (auto ok = co_await WithTimeout(kRecoverTimeout, c->Recover()); !ok) c->Discard();
    self->Release(std::move(c));
  }

  Task<Result<void>> Ping() {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto lease = co_await Acquire();
    if (!lease) co_return Fail(lease.error());
    co_return co_await lease->conn().Ping();
  }

  bool IsClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  // Closes idle connections that are too old, or idle too long while above
  // the minimum, and pings the others, one at a time: the rest stay free
  // for callers meanwhile.
  Task<void> CheckIdle() {
    std::vector<std::unique_ptr<Conn>> close;
    const auto now = Clock::now();
    {
      std::lock_guard lock(mu);
      if (closed) co_return;
      // Least recently used first, so those are the ones that go.
      for (auto it = idle.begin(); it != idle.end();) {
        const bool old = Expired(**it, now);
        const bool unused = now - (*it)->last_used() >= s.idle && total > s.min;
        if (old || unused) {
          close.push_back(std::move(*it));
          it = idle.erase(it);
          --total;
        } else {
          ++it;
        }
      }
    }
    close.clear();
    std::vector<const Conn*> checked;
    while (true) {
      std::unique_ptr<Conn> c;
      {
        std::lock_guard lock(mu);
        if (closed) co_return;
        // The least recently used one not checked yet and idle since this
        // check began; one used meanwhile has just proved itself.
        for (auto it = idle.begin(); it != idle.end(); ++it) {
          if ((*it)->last_used() < now && std::find(checked.begin(), checked.end(), it->get()) == checked.end()) {
            c = std::move(*it);
            idle.erase(it);
            break;
          }
        }
      }
      if (!c) break;
      checked.push_back(c.get());
      if (auto ok = co_await WithTimeout(kPingTimeout, c->Ping()); !ok && !c->Recoverable()) c->Discard();
      Release(std::move(c));
    }
    int opens;
    {
      std::lock_guard lock(mu);
      opens = PlanOpens();
    }
    StartOpens(opens);
  }

  static Task<void> Maintain(std::shared_ptr<Impl> self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
      // Close signals this task on its strand, so it cannot come between
      // this check and the wait.
      if (self->IsClosed()) co_return;
      timer.expires_after(self->s.health);
      auto [ec] = co_await timer.async_wait(use_nothrow);
      if (ec || self->IsClosed()) co_return;
      co_await self->CheckIdle();
    }
  }

  void StartMaintenance() {
    int opens;
    {
      std::lock_guard lock(mu);
      opens = PlanOpens();
    }
    StartOpens(opens);
    asio::co_spawn(strand, Maintain(shared_from_this()), asio::bind_cancellation_slot(stop.slot(), asio::detached));
  }

  void Close() {
    std::vector<std::unique_ptr<Conn>> conns;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      conns.swap(idle);
      total -= static_cast<std::int32_t>(conns.size());
      for (Waiter* w : waiters) {
        w->handed = true;
        w->err = ErrClosed();
        w->wake.try_send(error_code());
      }
      waiters.clear();
    }
    conns.clear();
    asio::post(strand, [self = shared_from_this()] { self->stop.emit(asio::cancellation_type::terminal); });
  }

  // Holds the pool's state for the statement's duration, so a pool closed
  // and dropped meanwhile still takes the connection back (and closes it).
  // A cancelled caller gets the statement's own answer (ErrCanceled), never
  // an exception, as CancelAsResult gives it, without a frame of its own.
  static Task<Result<ResultSet>> Run(std::shared_ptr<Impl> self, std::string_view sql,
                                     std::span<const Param> params) {
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    Result<ResultSet> r;
    if (auto lease = co_await self->Acquire()) {
      r = co_await lease->conn().Exec(sql, params);
    } else {
      r = Fail(std::move(lease.error()));
    }
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return r;
  }

  const asio::any_io_executor ex;
  const detail::ConnConfig cfg;
  const Settings s;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal stop;  // ends the maintenance task; used on the strand only

  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // most recently used last
  std::deque<Waiter*> waiters;              // first come, first served
  std::int32_t total = 0;                   // open, being opened or being cleaned up
  std::int32_t opening = 0;                 // being opened
  bool retry_pending = false;               // a failed top-up waits to be tried again
  Duration retry_delay = kFirstRetry;
  bool closed = false;
};

Pool::Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() { Close(); }

void Pool::Close() { impl_->Close(); }

Task<Result<ResultSet>> Pool::Query(std::string_view sql, std::span<const Param> params) {
  return Impl::Run(impl_, sql, params);
}

Task<Result<void>> Pool::Tx(TxFunc fn) {
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::shared_ptr<Impl> self = impl_;  // as in Run
  auto lease = co_await self->Acquire();
  if (!lease) {
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return Fail(lease.error());
  }
  Conn& c = lease->conn();
  if (auto begin = co_await c.Exec("BEGIN", {}); !begin) {
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return Fail(begin.error());
  }

  TxHandle tx(c);
  Result<void> r = Ok();
  std::exception_ptr thrown;
  co_await asio::this_coro::throw_if_cancelled(throws);
  try {
    r = co_await fn(tx);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(false);

  const bool canceled = IsCanceled(co_await asio::this_coro::cancellation_state);
  if (thrown || !r || canceled) {
    if (canceled) {
      // Nothing more is awaited for a caller that has gone: the pool rolls
      // the transaction back in the background once the lease ends.
      if (r && !thrown) r = Fail(Wrap("transaction", ErrCanceled));
    } else if (c.InTransaction()) {
      // The rollback's own failure is not the caller's concern; the
      // session is closed then, which ends the transaction all the same.
      if (auto rb = co_await c.Exec("ROLLBACK", {}); !rb) c.Discard();
    }
  } else if (auto commit = co_await c.Exec("COMMIT", {}); !commit) {
    r = Fail(commit.error());
  } else if (commit->CommandTag() == "ROLLBACK") {
    r = Fail(ErrTxCommitRollback);
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (thrown) std::rethrow_exception(thrown);
  co_return r;
}

namespace {

Task<Result<std::shared_ptr<Pool>>> Open(std::string url, std::int32_t max_conns, std::int32_t min_conns,
                                         Duration lifetime, Duration idle_time, Duration health_period) {
  using namespace std::chrono_literals;
  auto cfg = detail::ParseConnString(url);
  if (!cfg) co_return Fail(Wrap("parse database url", cfg.error()));

  Pool::Impl::Settings s;
  const auto cpus = static_cast<std::int32_t>(std::thread::hardware_concurrency());
  s.max = max_conns > 0 ? max_conns : cfg->pool_max_conns.value_or(std::max(4, cpus));
  s.min = min_conns > 0 ? min_conns : 1;
  s.lifetime = lifetime > Duration::zero() ? lifetime : Duration(30min);
  s.idle = idle_time > Duration::zero() ? idle_time : Duration(5min);
  s.health = health_period > Duration::zero() ? health_period : Duration(1min);
  if (s.min > s.max) {
    co_return Fail(Wrap("buat pool", Error::New("minimum connections (" + std::to_string(s.min) +
                                                ") exceed the maximum (" + std::to_string(s.max) + ")")));
  }

  auto impl = std::make_shared<Pool::Impl>(co_await asio::this_coro::executor, std::move(*cfg), s);
  auto pool = std::make_shared<Pool>(impl);
  if (auto ping = co_await WithTimeout(kPingTimeout, impl->Ping()); !ping) {
    pool->Close();
    co_return Fail(Wrap("ping postgres", ping.error()));
  }
  impl->StartMaintenance();
  co_return pool;
}

}  // namespace

Task<Result<std::shared_ptr<Pool>>> NewWithOptions(std::string url, std::int32_t max_conns, std::int32_t min_conns,
                                                   Duration lifetime, Duration idle_time, Duration health_period) {
  return CancelAsResult(Open(std::move(url), max_conns, min_conns, lifetime, idle_time, health_period));
}

Task<Result<std::shared_ptr<Pool>>> New(std::string url, std::int32_t max_conns) {
  return NewWithOptions(std::move(url), max_conns, 0, {}, {}, {});
}

}  // namespace qv::postgres
