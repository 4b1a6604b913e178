// The HTTP path under load: a trivial route served through the server's
// whole middleware chain (request id, client address, request log line,
// security headers, fault recovery, router), beside a bare Beast
// hello-world server with the same worker layout, measured with wrk in
// alternating rounds of the same run.
//
//   bench_http [seconds per round] [workers] [rounds]
//
// Both servers run in this process, one at a time, on loopback. The
// server's request log goes to /dev/null through the logger serve uses
// for standard output (its writer thread). Figures: requests per second and p99 at
// 64 connections (wrk -t4 -c64), p50/p99 at one connection (wrk -t1 -c1),
// and requests per second with 1 and with N workers.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "httpapi/http_server.hpp"
#include "server/server.hpp"
#include "httpapi/workers.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using qv::Task;
using qv::use_nothrow;

namespace {

constexpr std::string_view kHello = "Hello, world!";

// ---- The reference: Beast's own awaitable server, nothing else. ----

Task<void> BareSession(tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    stream.expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await http::async_read(stream, buf, req, use_nothrow);
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::server, "Beast");
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(req.keep_alive());
    res.body() = kHello;
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, use_nothrow);
    if (wec || !res.keep_alive()) break;
  }
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

Task<void> BareAccept(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(use_nothrow);
    if (ec) co_return;
    sock.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor->get_executor(), BareSession(std::move(sock)), asio::detached);
  }
}

struct Bare {
  qv::httpapi::Workers workers;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;

  Bare(int n, std::uint16_t port) : workers(n) {
    for (int i = 0; i < n; ++i) {
      auto a = std::make_shared<tcp::acceptor>(workers.Context(i));
      const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
      a->open(ep.protocol());
      a->set_option(tcp::acceptor::reuse_address(true));
      const int one = 1;
      setsockopt(a->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      a->bind(ep);
      a->listen();
      asio::co_spawn(workers.Context(i), BareAccept(a), asio::detached);
      acceptors.push_back(a);
    }
  }
  ~Bare() {
    for (int i = 0; i < workers.Size(); ++i) {
      asio::post(workers.Context(i), [a = acceptors[static_cast<std::size_t>(i)]] { a->close(); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    workers.Stop();
  }
};

// ---- The server: the real middleware and router around one route. ----

// The serve logger (JSON lines through the per-descriptor writer thread),
// pointed at /dev/null.
std::shared_ptr<qv::logger::Logger> DevNullLogger() {
  static const int fd = ::open("/dev/null", O_WRONLY);
  return qv::logger::Logger::New(qv::logger::Level::Info, true, fd);
}

struct Ours {
  qv::httpapi::Workers workers;
  std::vector<std::shared_ptr<qv::httpapi::HttpServer>> servers;

  Ours(int n, std::uint16_t port) : workers(n) {
    qv::config::Config cfg;
    cfg.AppEnv = "production";
    cfg.EncryptionKeys = "v1:" + std::string(64, 'a');
    cfg.EncryptionActiveKey = "v1";
    auto config = std::make_shared<const qv::config::Config>(cfg);
    auto shared = std::make_shared<qv::server::SharedState>();
    auto log = DevNullLogger();
    for (int i = 0; i < n; ++i) {
      auto& io = workers.Context(i);
      auto server = qv::server::Server::New({config, log, nullptr, nullptr, io.get_executor(), shared});
      auto mux = std::make_shared<qv::httpapi::Router>();
      mux->Get("/hello", [](qv::httpapi::Request&, qv::httpapi::ResponseWriter& w) -> Task<void> {
        w.Header().set(http::field::content_type, "text/plain");
        w.Write(kHello);
        co_return;
      });
      auto h = std::make_shared<qv::httpapi::HttpServer>(io, server->Chain(mux), qv::httpapi::Limits{}, log);
      if (auto r = h->Listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); !r) {
        std::fprintf(stderr, "listen: %s\n", r.error().message().c_str());
        std::exit(1);
      }
      h->Start(nullptr);
      servers.push_back(h);
    }
  }
  ~Ours() {
    for (auto& s : servers) s->CloseAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    workers.Stop();
  }
};

// ---- wrk ----

struct Figures {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
};

double Micros(const std::string& v) {
  const double x = std::atof(v.c_str());
  if (v.ends_with("us")) return x;
  if (v.ends_with("ms")) return x * 1000;
  if (v.ends_with("s")) return x * 1e6;
  return x;
}

Figures Wrk(std::uint16_t port, const std::string& path, int threads, int conns, int seconds) {
  const std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                          std::to_string(seconds) + "s http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  Figures f;
  if (p == nullptr) return f;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    char a[64], b[64];
    if (std::sscanf(line, " 50%% %63s", a) == 1) f.p50_us = Micros(a);
    if (std::sscanf(line, " 99%% %63s", a) == 1) f.p99_us = Micros(a);
    if (std::sscanf(line, "Requests/sec: %63s", b) == 1) f.rps = std::atof(b);
  }
  pclose(p);
  return f;
}

std::uint16_t FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

Figures Median(std::vector<Figures> v) {
  auto pick = [&](auto field) {
    std::vector<double> xs;
    for (const auto& f : v) xs.push_back(f.*field);
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
  };
  return {pick(&Figures::rps), pick(&Figures::p50_us), pick(&Figures::p99_us)};
}

// Alternating rounds of the reference and the server, so a slow moment of
// the machine falls on both.
std::pair<Figures, Figures> Compare(int workers, int threads, int conns, int seconds, int rounds) {
  std::vector<Figures> bare, ours;
  for (int r = 0; r < rounds; ++r) {
    {
      const auto port = FreePort();
      Bare b(workers, port);
      bare.push_back(Wrk(port, "/", threads, conns, seconds));
    }
    {
      const auto port = FreePort();
      Ours o(workers, port);
      ours.push_back(Wrk(port, "/hello", threads, conns, seconds));
    }
  }
  return {Median(bare), Median(ours)};
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int n = argc > 2 ? std::atoi(argv[2]) : qv::httpapi::Workers::DefaultCount();
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  std::printf("HTTP path, %d s rounds, median of %d alternating rounds, %d workers\n\n", seconds, rounds, n);
  const auto [bare64, ours64] = Compare(n, 4, 64, seconds, rounds);
  std::printf("wrk -t4 -c64   bare Beast %10.0f req/s  p99 %7.0f us\n", bare64.rps, bare64.p99_us);
  std::printf("               server     %10.0f req/s  p99 %7.0f us   ratio %.2f (target >= 0.70)\n", ours64.rps,
              ours64.p99_us, ours64.rps / bare64.rps);

  const auto [bare1, ours1] = Compare(n, 1, 1, seconds, rounds);
  std::printf("wrk -t1 -c1    bare Beast %10.0f req/s  p50 %7.1f us  p99 %7.1f us\n", bare1.rps, bare1.p50_us,
              bare1.p99_us);
  std::printf("               server     %10.0f req/s  p50 %7.1f us  p99 %7.1f us   (target p50 < 100 us)\n",
              ours1.rps, ours1.p50_us, ours1.p99_us);

  const auto [bare_one, ours_one] = Compare(1, 4, 64, seconds, rounds);
  std::printf("\nscaling, wrk -t4 -c64\n");
  std::printf("  1 worker     bare Beast %10.0f req/s   server %10.0f req/s   ratio %.2f\n", bare_one.rps,
              ours_one.rps, ours_one.rps / bare_one.rps);
  std::printf("  %d workers    bare Beast %10.0f req/s   server %10.0f req/s   ratio %.2f\n", n, bare64.rps,
              ours64.rps, ours64.rps / bare64.rps);
  std::printf("  server speed-up from 1 to %d workers: %.2fx\n", n, ours64.rps / ours_one.rps);
  return 0;
}
