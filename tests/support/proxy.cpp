/*
 * Pairs each accepted loopback connection with a new one to the target and copies bytes with two
 * coroutines, one per direction. The coroutines run on the one thread started by the constructor,
 * while tests call the public methods from their own threads, so mu guards the counter, the
 * records and keep. A connection's number is its index in sent and sent_total, so both entries are
 * added before its pumps start.
 */
#include "support/proxy.hpp"

#include <boost/asio.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Proxy::State : std::enable_shared_from_this<State> {
  asio::io_context io{1};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::endpoint target;
  std::thread thread;

  mutable std::mutex mu;
  int accepted = 0;
  // Connection numbers start at 0, so -1 matches none and stalls them all.
  int keep = -2;  // -2: nothing stalled
  std::vector<std::string> sent;  // per connection: the client's bytes, for markers
  std::vector<std::size_t> sent_total;  // per connection: how many bytes the client sent

  bool Stalled(int conn) const {
    std::lock_guard lock(mu);
    return keep != -2 && conn != keep;
  }

  asio::awaitable<void> Pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, int conn,
                             bool from_client) {
    char buf[16384];
    asio::steady_timer pause(io);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // Recorded before the stall check, so held bytes count as sent. The lock must end with this
      // block, since Stalled takes the same mutex.
      if (from_client) {
        std::lock_guard lock(mu);
        auto& seen = sent[static_cast<std::size_t>(conn)];
        seen.append(buf, n);
        sent_total[static_cast<std::size_t>(conn)] += n;
        // Keeps the last 65536 bytes: 66000 held means the first 464 go. A marker split across two
        // reads is still found.
        if (seen.size() > (1 << 16)) seen.erase(0, seen.size() - (1 << 16));
      }
      // Waits on a timer because sleeping would block the other connections on this thread.
      while (Stalled(conn)) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto client = std::make_shared<tcp::socket>(io);
      auto [ec] = co_await acceptor.async_accept(*client, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto server = std::make_shared<tcp::socket>(io);
      auto [cec] = co_await server->async_connect(target, asio::as_tuple(asio::use_awaitable));
      // The client socket is closed as its pointer goes away, and no number is used up.
      if (cec) continue;
      int conn;
      {
        std::lock_guard lock(mu);
        conn = accepted++;
        sent.emplace_back();
        sent_total.push_back(0);
      }
      asio::co_spawn(io, Pump(client, server, conn, true), asio::detached);
      asio::co_spawn(io, Pump(server, client, conn, false), asio::detached);
    }
  }
};

Proxy::Proxy(std::string target_host, std::uint16_t target_port) : st_(std::make_shared<State>()) {
  st_->target = tcp::endpoint(asio::ip::make_address(target_host), target_port);
  // Spawned before the thread starts, otherwise run() would find no work and return at once.
  asio::co_spawn(st_->io, st_->Accept(), asio::detached);
  st_->thread = std::thread([st = st_] { st->io.run(); });
}

Proxy::~Proxy() {
  st_->io.stop();
  st_->thread.join();
}

std::uint16_t Proxy::port() const { return st_->acceptor.local_endpoint().port(); }

int Proxy::ConnectionThatSent(std::string_view marker) const {
  std::lock_guard lock(st_->mu);
  // Newest first, so after a reconnect that repeats the marker the later connection wins.
  for (int i = static_cast<int>(st_->sent.size()) - 1; i >= 0; --i) {
    if (st_->sent[static_cast<std::size_t>(i)].find(marker) != std::string::npos) return i;
  }
  return -1;
}

std::size_t Proxy::BytesSentBy(int conn) const {
  std::lock_guard lock(st_->mu);
  if (conn < 0 || static_cast<std::size_t>(conn) >= st_->sent_total.size()) return 0;
  return st_->sent_total[static_cast<std::size_t>(conn)];
}

void Proxy::StallAllBut(int keep) {
  std::lock_guard lock(st_->mu);
  st_->keep = keep;
}

}  // namespace qv::testing
