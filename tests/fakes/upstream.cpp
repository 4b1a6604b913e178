/*
 * Runs a small scripted HTTP server on one background thread. Accept() starts a Serve() coroutine
 * per connection; Serve() reads a request, asks Next() for the reply and writes it, whole or
 * through Stream(), until the connection ends. Test threads and the server thread share the queue,
 * the fallback, the handler and the record of requests, which are therefore touched under one
 * mutex. The destructor stops the loop and joins the thread before that state goes away.
 */
#include "fakes/upstream.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace qv::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
// Makes an awaited operation return its error code in a tuple instead of throwing, so a client
// that hangs up just ends the coroutine.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::string FakeRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return "";
}

struct FakeUpstream::Impl {
  asio::io_context io{1};
  // Port 0 lets the system choose a free port, and the socket listens from construction on, so
  // URL() is valid at once.
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;

  mutable std::mutex mu;
  std::deque<FakeReply> queue;
  FakeReply fallback{200, "{}", {}, std::chrono::milliseconds{0}, false};
  Handler handler;
  std::vector<FakeRequest> received;

  // The request is recorded before a reply is chosen, so it shows in Requests() even when the
  // reply hangs. The handler is copied and called with the lock released: it may itself call
  // Enqueue() or Requests(), which take the same mutex and would deadlock.
  FakeReply Next(const FakeRequest& req) {
    std::unique_lock lock(mu);
    received.push_back(req);
    if (!queue.empty()) {
      FakeReply r = std::move(queue.front());
      queue.pop_front();
      return r;
    }
    if (handler) {
      Handler h = handler;
      lock.unlock();
      return h(req);
    }
    return fallback;
  }

  asio::awaitable<void> Serve(tcp::socket sock) {
    // Lives as long as the connection, because one read may take in bytes of the next request too.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 64 << 20 is 67108864 bytes; a larger body fails the read and ends the connection.
      parser.body_limit(64u << 20);
      auto [ec, n] = co_await http::async_read(sock, buf, parser, nothrow);
      if (ec) co_return;
      auto msg = parser.release();
      FakeRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();

      FakeReply reply = Next(req);
      asio::steady_timer timer(sock.get_executor());
      if (reply.hang) {
        // Until the client closes: a read then fails.
        char byte;
        co_await sock.async_read_some(asio::buffer(&byte, 1), nothrow);
        co_return;
      }
      if (reply.delay.count() > 0) {
        timer.expires_after(reply.delay);
        co_await timer.async_wait(nothrow);
      }
      if (!reply.chunks.empty()) {
        if (!co_await Stream(sock, timer, reply)) co_return;
        continue;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), msg.version()};
      for (const auto& [name, value] : reply.headers) res.insert(name, value);
      res.body() = std::move(reply.body);
      res.keep_alive(msg.keep_alive());
      // Sets Content-Length from the body, so it has to follow the assignment to body().
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(sock, res, nothrow);
      if (wec || !res.keep_alive()) co_return;
    }
  }

  // Writes a chunked answer piece by piece; false when the connection is
  // done with (an error, or a body held open until the client left).
  static asio::awaitable<bool> Stream(tcp::socket& sock, asio::steady_timer& timer, const FakeReply& reply) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "Transfer-Encoding: chunked\r\n\r\n";
    auto [hec, hn] = co_await asio::async_write(sock, asio::buffer(head), nothrow);
    if (hec) co_return false;
    for (const auto& piece : reply.chunks) {
      if (reply.chunk_delay.count() > 0) {
        timer.expires_after(reply.chunk_delay);
        co_await timer.async_wait(nothrow);
      }
      // A zero size would end a chunked body, so an empty piece sends nothing and serves as a
      // further pause of chunk_delay.
      if (piece.empty()) continue;
      char size[32];
      // Chunk sizes are hexadecimal: a piece of 26 bytes is announced as 1a.
      std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
      std::string frame = size + piece + "\r\n";
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(frame), nothrow);
      if (ec) co_return false;
    }
    if (reply.hold_open) {
      char byte;
      co_await sock.async_read_some(asio::buffer(&byte, 1), nothrow);
      co_return false;
    }
    // The zero chunk completes the body, after which Serve() may read another request on this
    // connection.
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(std::string_view("0\r\n\r\n")), nothrow);
    co_return !ec;
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(nothrow);
      if (ec) co_return;
      asio::co_spawn(io, Serve(std::move(sock)), asio::detached);
    }
  }
};

FakeUpstream::FakeUpstream() : impl_(std::make_unique<Impl>()) {
  // Queued before the thread starts, as run() returns at once when it finds no work.
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeUpstream::~FakeUpstream() {
  // Pending waits are abandoned by stop(), so a hanging reply does not keep join() from returning.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeUpstream::URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

unsigned short FakeUpstream::Port() const { return impl_->acceptor.local_endpoint().port(); }

void FakeUpstream::Enqueue(FakeReply r) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(r));
}

void FakeUpstream::SetDefault(FakeReply r) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(r);
}

void FakeUpstream::SetHandler(Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(h);
}

std::vector<FakeRequest> FakeUpstream::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::size_t FakeUpstream::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received.size();
}

}  // namespace qv::fakes
