/*
 * Start wires a connection's callbacks and a detached ping loop to one shared State, which the
 * Subscriber owns and the others reach through weak pointers. Dropping the Subscriber closes the
 * connection, and the loop ends at its next check.
 */
#include "platform/redis/subscriber.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/async.hpp"
#include "platform/redis/connection.hpp"
#include "platform/redis/resp.hpp"

namespace qv::redis {

namespace asio = boost::asio;

struct Subscriber::State {
  Handlers handlers;
  std::shared_ptr<Connection> conn;
  std::atomic<bool> closed{false};
  // Send time of the latest answered ping, as steady-clock ticks.
  std::atomic<Clock::rep> vouched{Clock::time_point{}.time_since_epoch().count()};
};

namespace {

// Pings for as long as the subscriber lives; each answer moves Vouched()
// to the time its ping was sent. A ping the server does not answer holds
// the loop, so Vouched() stays behind until the connection recovers.
Task<void> Ping(std::weak_ptr<Subscriber::State> weak, std::chrono::milliseconds every) {
  Request ping;
  ping.Push({"PING"});
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::shared_ptr<Connection> conn;
    {
      auto st = weak.lock();
      if (!st || st->closed.load()) co_return;
      conn = st->conn;
    }
    // Taken before the ping goes out, since the answer says nothing of later messages: sent at
    // 1000 ms and answered at 1040, it vouches for 1000.
    const auto sent = Subscriber::Clock::now();
    auto r = co_await conn->Exec(ping);
    auto st = weak.lock();
    if (!st || st->closed.load()) co_return;
    if (r && !r->IsError()) {
      auto prev = st->vouched.load();
      const auto now = sent.time_since_epoch().count();
      // A failed exchange reloads prev, so the loop ends once the value is stored or a later one
      // is already there; the time never moves back.
      while (prev < now && !st->vouched.compare_exchange_weak(prev, now)) {
      }
    }
    // Releases the state before the wait, so a sleeping loop doesn't keep it alive.
    st.reset();
    // Counted from the answer: with a 40 ms round trip and a 200 ms interval, pings start about
    // 240 ms apart.
    timer.expires_after(every);
    if (auto [ec] = co_await timer.async_wait(use_nothrow); ec) co_return;
  }
}

}  // namespace

Result<std::shared_ptr<Subscriber>> Subscriber::Start(const asio::any_io_executor& ex, std::string_view url,
                                                      std::string channel, Handlers handlers,
                                                      std::chrono::milliseconds ping_every) {
  auto ep = ParseURL(url);
  if (!ep) return Fail(Wrap("parse redis url", ep.error()));
  auto st = std::make_shared<State>();
  st->handlers = std::move(handlers);
  // The state owns the connection that is handed these callbacks, so capturing a shared pointer
  // could form a cycle.
  std::weak_ptr<State> weak = st;
  auto sub = std::make_shared<Subscription>();
  sub->channel = std::move(channel);
  sub->on_message = [weak](std::string_view m) {
    if (auto s = weak.lock(); s && !s->closed.load() && s->handlers.message) s->handlers.message(m);
  };
  sub->on_subscribed = [weak] {
    if (auto s = weak.lock(); s && !s->closed.load() && s->handlers.subscribed) s->handlers.subscribed();
  };
  // Must be set before Ping is spawned, which uses conn without a null check.
  st->conn = Connection::Start(ex, std::move(*ep), std::chrono::seconds(5), std::move(sub));
  asio::co_spawn(ex, Ping(weak, ping_every), asio::detached);
  return std::shared_ptr<Subscriber>(new Subscriber(std::move(st)));
}

Subscriber::~Subscriber() { Close(); }

Subscriber::Clock::time_point Subscriber::Vouched() const noexcept {
  return Clock::time_point(Clock::duration(state_->vouched.load()));
}

void Subscriber::Close() {
  // The first call wins, so the destructor can follow an explicit Close. The flag is set before
  // the connection closes, so callbacks it triggers are dropped.
  if (state_->closed.exchange(true)) return;
  state_->conn->Close();
}

}  // namespace qv::redis
