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

#include "platform/postgres/config.hpp"
#include "platform/postgres/conn.hpp"

namespace qv::postgres {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using detail::Conn;
using Clock = Conn::Clock;

constexpr auto kPingTimeout = std::chrono::seconds(5);

// A connection idle this long is checked for a close by the server before
// use (a restart, an idle timeout, an administrator). One used more
// recently was sound a moment ago, and the check costs a system call.
constexpr auto kCheckAfterIdle = std::chrono::seconds(1);

// Enum types whose ids each new session looks up before use.
constexpr std::string_view kEnumTypes[] = {"model_capability"};

bool IsCanceled(const asio::cancellation_state& st) { return st.cancelled() != asio::cancellation_type::none; }

Error ErrClosed() { return Error::New("closed pool"); }

// Asio's default is to throw when a cancelled coroutine awaits again; the
// pool reports cancellation as ErrCanceled results instead, and gives the
// caller's coroutine its own setting back on return.
template <class T>
Task<T> CancelAsResult(Task<T> op) {
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  T r = co_await std::move(op);
  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return r;
}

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

struct Pool::Impl : std::enable_shared_from_this<Impl> {
  struct Settings {
    std::int32_t max = 0;
    std::int32_t min = 0;
    Duration lifetime{};
    Duration idle{};
    Duration health{};
  };

  // A task waiting for a connection. It is handed either a connection or,
  // when one was closed, the right to open a new one (nullptr).
  using Channel = asio::experimental::concurrent_channel<void(error_code, Conn*)>;
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : ch(ex, 1) {}
    Channel ch;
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
    Result<std::unique_ptr<Conn>> c;
    if (cfg.connect_timeout > Duration::zero()) {
      c = co_await WithTimeout(cfg.connect_timeout, Conn::Open(ex, cfg));
    } else {
      c = co_await Conn::Open(ex, cfg);
    }
    if (!c) co_return Fail(c.error().Is(ErrDeadlineExceeded) ? Wrap("connect", c.error()) : c.error());
    if (auto ok = co_await Setup(**c); !ok) co_return Fail(ok.error());
    co_return std::move(*c);
  }

  Task<Result<Lease>> Acquire() {
    // A cancellation that came before this call has no wait to end.
    if (IsCanceled(co_await asio::this_coro::cancellation_state)) co_return Fail(Wrap("acquire connection", ErrCanceled));
    while (true) {
      std::unique_ptr<Conn> c;
      std::vector<std::unique_ptr<Conn>> expired;
      std::optional<Waiter> w;
      bool may_open = false;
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
        if (!c && total < s.max) {
          ++total;
          may_open = true;
        } else if (!c) {
          w.emplace(ex);
          waiters.push_back(&*w);
        }
      }
      expired.clear();

      if (c) {
        if (Clock::now() - c->last_used() >= kCheckAfterIdle && c->PeerClosed()) {
          Release(std::move(c));
          continue;
        }
        co_return Lease(this, std::move(c));
      }
      if (!may_open) {
        auto [ec, handed] = co_await w->ch.async_receive(use_nothrow);
        if (ec == asio::error::shut_down) co_return Fail(ErrClosed());
        if (ec) {
          bool queued;
          {
            std::lock_guard lock(mu);
            auto it = std::find(waiters.begin(), waiters.end(), &*w);
            queued = it != waiters.end();
            if (queued) waiters.erase(it);
          }
          // Handed something just as the wait was cancelled: give it back.
          if (!queued) {
            w->ch.try_receive([this](error_code e, Conn* got) {
              if (e) return;
              if (got != nullptr) {
                Release(std::unique_ptr<Conn>(got));
              } else {
                FreeSlot();
              }
            });
          }
          co_return Fail(Wrap("acquire connection", ErrCanceled));
        }
        std::unique_ptr<Conn> got(handed);
        if (IsCanceled(co_await asio::this_coro::cancellation_state)) {
          if (got) {
            Release(std::move(got));
          } else {
            FreeSlot();
          }
          co_return Fail(Wrap("acquire connection", ErrCanceled));
        }
        if (got) co_return Lease(this, std::move(got));
      }
      auto opened = co_await Connect();
      if (!opened) {
        FreeSlot();
        co_return Fail(opened.error());
      }
      co_return Lease(this, std::move(*opened));
    }
  }

  // Puts a connection back: to the first waiter, or among the idle ones;
  // one that is unfit or too old is closed instead.
  void Release(std::unique_ptr<Conn> c) {
    const bool keep = c->Reusable() && !Expired(*c, Clock::now());
    {
      std::lock_guard lock(mu);
      if (keep && !closed) {
        if (waiters.empty()) {
          idle.push_back(std::move(c));
        } else {
          Waiter* w = waiters.front();
          waiters.pop_front();
          w->ch.try_send(error_code(), c.release());
        }
        return;
      }
    }
    c.reset();
    FreeSlot();
  }

  // A connection was closed or could not be opened: its place goes to the
  // first waiter, who opens a new one.
  void FreeSlot() {
    std::lock_guard lock(mu);
    if (!closed && !waiters.empty()) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      w->ch.try_send(error_code(), nullptr);
      return;
    }
    --total;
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

  // Opens connections until the minimum is reached; a failure waits for
  // the next round.
  Task<void> TopUp() {
    while (true) {
      {
        std::lock_guard lock(mu);
        if (closed || total >= s.min) co_return;
        ++total;
      }
      auto c = co_await Connect();
      if (!c) {
        FreeSlot();
        co_return;
      }
      Release(std::move(*c));
    }
  }

  // Closes idle connections that are too old, or idle too long while above
  // the minimum, and pings the others.
  Task<void> CheckIdle() {
    std::vector<std::unique_ptr<Conn>> check;
    std::int32_t kept = 0;
    {
      std::lock_guard lock(mu);
      if (closed) co_return;
      check.swap(idle);
      kept = total;
    }
    const auto now = Clock::now();
    for (auto& c : check) {
      if (Expired(*c, now)) {
        c->Discard();
        --kept;
      }
    }
    // Least recently used first, so those are the ones that go.
    for (auto& c : check) {
      if (c->Reusable() && now - c->last_used() >= s.idle && kept > s.min) {
        c->Discard();
        --kept;
      }
    }
    for (auto& c : check) {
      if (c->Reusable()) {
        if (auto ok = co_await WithTimeout(kPingTimeout, c->Ping()); !ok) c->Discard();
      }
      Release(std::move(c));
    }
  }

  static Task<void> Maintain(std::shared_ptr<Impl> self) {
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
      co_await self->TopUp();
      // Close signals this task on its strand, so it cannot come between
      // this check and the wait; a signal that came earlier, while a
      // connection was being opened, would otherwise hold the io_context
      // open for a whole period.
      if (self->IsClosed()) co_return;
      timer.expires_after(self->s.health);
      auto [ec] = co_await timer.async_wait(use_nothrow);
      if (ec || self->IsClosed()) co_return;
      co_await self->CheckIdle();
    }
  }

  void StartMaintenance() {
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
      for (Waiter* w : waiters) w->ch.try_send(error_code(asio::error::shut_down), nullptr);
      waiters.clear();
    }
    conns.clear();
    asio::post(strand, [self = shared_from_this()] { self->stop.emit(asio::cancellation_type::terminal); });
  }

  // Holds the pool's state for the statement's duration, so a pool closed
  // and dropped meanwhile still takes the connection back (and closes it).
  static Task<Result<ResultSet>> Run(std::shared_ptr<Impl> self, std::string_view sql,
                                     std::span<const Param> params) {
    auto lease = co_await self->Acquire();
    if (!lease) co_return Fail(lease.error());
    co_return co_await lease->conn().Exec(sql, params);
  }

  const asio::any_io_executor ex;
  const detail::ConnConfig cfg;
  const Settings s;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal stop;  // ends the maintenance task; used on the strand only

  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // most recently used last
  std::deque<Waiter*> waiters;              // first come, first served
  std::int32_t total = 0;                   // open or being opened
  bool closed = false;
};

Pool::Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() { Close(); }

void Pool::Close() { impl_->Close(); }

Task<Result<ResultSet>> Pool::Query(std::string_view sql, std::span<const Param> params) {
  return CancelAsResult(Impl::Run(impl_, sql, params));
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
      // Nothing more is awaited for a caller that has gone: closing the
      // session ends its transaction on the server.
      c.Discard();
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
