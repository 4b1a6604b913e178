// The HTTP server on real sockets: connections that survive a failing
// handler, events that leave one by one, the time limits, and a shutdown
// that lets a running stream finish.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "httpapi/helpers.hpp"
#include "httpapi/http_server.hpp"
#include "server/server.hpp"
#include "httpapi/workers.hpp"

namespace qv::server {
using namespace ::qv::httpapi;
using namespace ::qv::httpapi::testing;
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking client with a read limit, so a missing answer fails the test
// instead of hanging it.
class Client {
public:
  explicit Client(std::uint16_t port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(std::string_view raw) { asio::write(sock_, asio::buffer(raw)); }
  http::response<http::string_body> Get(std::string target, http::verb verb = http::verb::get,
                                        std::string_view accept_encoding = {}) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "test");
    if (!accept_encoding.empty()) req.set(http::field::accept_encoding, accept_encoding);
    http::write(sock_, req);
    return Read(verb == http::verb::head);
  }
  http::response<http::string_body> Read(bool head = false) {
    http::response_parser<http::string_body> p;
    p.skip(head);
    http::read(sock_, buf_, p);
    return p.release();
  }
  // Raw bytes until the text appears (or the connection ends).
  std::string ReadUntil(std::string_view text) {
    std::string got(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    while (got.find(text) == std::string::npos) {
      char chunk[4096];
      boost::system::error_code ec;
      const auto n = sock_.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      got.append(chunk, n);
    }
    return got;
  }
  // True when the server closed the connection (read ends without data).
  bool Closed() {
    char c;
    boost::system::error_code ec;
    sock_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

private:
  asio::io_context io_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
};

// One worker serving a handler on a free port of 127.0.0.1.
struct Running {
  Workers workers{1};
  std::shared_ptr<HttpServer> http;

  Running(Handler root, Limits limits = {}, std::shared_ptr<logger::Logger> log = httpapi::testing::QuietLogger(),
          Handler busy = nullptr) {
    http = std::make_shared<HttpServer>(workers.Context(0), std::move(root), limits, std::move(log));
    if (busy) http->SetBusyHandler(std::move(busy));
    auto r = http->Listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(r) << r.error().message();
    http->Start(nullptr);
  }
  ~Running() {
    http->CloseAll();
    for (int i = 0; i < 200 && http->Open() > 0; ++i) std::this_thread::sleep_for(5ms);
    workers.Stop();
  }
  std::uint16_t Port() const { return http->Port(); }
};

Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

// The server's real middleware around test routes.
struct WithServer {
  boost::asio::io_context unused;
  httpapi::testing::LogLines logs;
  std::shared_ptr<Server> server = Server::New(Deps{std::make_shared<const config::Config>(httpapi::testing::TestConfig()),
                                                    logs.Logger(), nullptr, nullptr, unused.get_executor(), nullptr});
};

TEST(HttpServer, AFaultAnswers500AndTheConnectionGoesOn) {
  auto r = std::make_shared<Router>();
  r->Get("/boom", [](Request&, ResponseWriter& w) -> Task<void> {
    w.Write("partial");
    throw std::runtime_error("handler fault");
    co_return;
  });
  r->Get("/ok", [](Request&, ResponseWriter& w) -> Task<void> {
    w.Write("still serving");
    co_return;
  });
  WithServer s;
  Running srv(s.server->Chain(r));
  Client c(srv.Port());
  auto first = c.Get("/boom");
  EXPECT_EQ(first.result_int(), 500);
  EXPECT_EQ(first.body(), "");
  EXPECT_TRUE(first.keep_alive());
  EXPECT_FALSE(first["X-Request-Id"].empty());
  auto second = c.Get("/ok");
  EXPECT_EQ(second.result_int(), 200);
  EXPECT_EQ(second.body(), "still serving");
  EXPECT_EQ(second["X-Content-Type-Options"], "nosniff");
}

TEST(HttpServer, EachFlushedEventLeavesAtOnce) {
  std::atomic<bool> first_seen{false};
  auto r = std::make_shared<Router>();
  r->Get("/events", [&first_seen](Request&, ResponseWriter& w) -> Task<void> {
    w.Header().set(http::field::content_type, "text/event-stream");
    w.Write("data: one\n\n");
    co_await w.Flush();
    // The second event waits until the client has the first one, which it
    // only can if the flush really sent it.
    for (int i = 0; i < 5000 && !first_seen; ++i) co_await Sleep(1ms);
    w.Write("data: two\n\n");
    co_await w.Flush();
  });
  WithServer s;
  Running srv(s.server->Chain(r));
  Client c(srv.Port());
  c.Send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string head = c.ReadUntil("data: one\n\n");
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("data: two"), std::string::npos);
  first_seen = true;
  const std::string rest = c.ReadUntil("0\r\n\r\n");
  EXPECT_NE(rest.find("data: two\n\n"), std::string::npos) << rest;
  EXPECT_TRUE(rest.ends_with("\r\n0\r\n\r\n")) << rest;
  // The request log saw the whole stream.
  EXPECT_EQ(s.logs.Matching("path=/events status=200 bytes=22 ").size(), 1u);
}

TEST(HttpServer, ShutdownLetsARunningStreamFinish) {
  auto r = std::make_shared<Router>();
  r->Get("/stream", [](Request&, ResponseWriter& w) -> Task<void> {
    for (int i = 0; i < 5; ++i) {
      w.Write("data: " + std::to_string(i) + "\n\n");
      if (!co_await w.Flush()) co_return;
      co_await Sleep(60ms);
    }
  });
  r->Get("/ok", [](Request&, ResponseWriter& w) -> Task<void> {
    w.Write("ok");
    co_return;
  });
  WithServer s;
  Running srv(s.server->Chain(r));
  Client idle(srv.Port());
  EXPECT_EQ(idle.Get("/ok").result_int(), 200);
  Client streaming(srv.Port());
  streaming.Send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
  streaming.ReadUntil("data: 0\n\n");

  srv.http->BeginShutdown();
  // The idle keep-alive connection is closed at once; the stream runs on.
  EXPECT_TRUE(idle.Closed());
  const std::string rest = streaming.ReadUntil("0\r\n\r\n");
  EXPECT_NE(rest.find("data: 4\n\n"), std::string::npos) << rest;
  EXPECT_TRUE(streaming.Closed());
  for (int i = 0; i < 200 && srv.http->Open() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(srv.http->Open(), 0);
  // No new connections are taken.
  EXPECT_THROW(Client(srv.Port()).Get("/ok"), boost::system::system_error);
}

Handler Plain(std::shared_ptr<Router> r) {
  return [r](Request& req, ResponseWriter& w) { return r->Serve(req, w); };
}

TEST(HttpServer, HeadAnswersAnnounceTheLengthWithoutTheBody) {
  auto r = std::make_shared<Router>();
  r->Any("/file", [](Request&, ResponseWriter& w) -> Task<void> {
    w.Header().set(http::field::content_type, "text/plain");
    w.Write("twelve bytes");
    co_return;
  });
  r->Get("/page", [](Request&, ResponseWriter& w) -> Task<void> {
    w.Write("page");
    co_return;
  });
  Running srv(Plain(r));
  Client c(srv.Port());
  auto head = c.Get("/file", http::verb::head);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[http::field::content_length], "12");
  // The connection is still in step: the next answer reads cleanly.
  auto get = c.Get("/file");
  EXPECT_EQ(get.body(), "twelve bytes");
  auto refused = c.Get("/page", http::verb::head);
  EXPECT_EQ(refused.result_int(), 405);
  EXPECT_EQ(refused[http::field::allow], "GET");
}

TEST(HttpServer, LimitsOnHeadersBodiesAndIdleTime) {
  auto r = std::make_shared<Router>();
  r->Post("/echo", [](Request& req, ResponseWriter& w) -> Task<void> {
    w.Write(req.Body());
    co_return;
  });
  r->Post("/v1/echo", [](Request& req, ResponseWriter& w) -> Task<void> {
    w.Write(req.Body());
    co_return;
  });
  Limits limits;
  limits.header_timeout = 300ms;
  limits.idle_timeout = 500ms;
  limits.body_limit = 1024;
  limits.api_body_limit = 4096;
  Running srv(Plain(r), limits);

  {
    // A body within the limit, sent after "100 Continue".
    Client c(srv.Port());
    c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_NE(c.ReadUntil("\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
    c.Send("hello");
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "hello");
    // Kept alive, then closed after the idle limit.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.Closed());
    const auto idle = std::chrono::steady_clock::now() - start;
    EXPECT_GE(idle, 400ms);
    EXPECT_LT(idle, 3s);
  }
  {
    Client c(srv.Port());
    c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2048\r\n\r\n");
    const auto res = c.ReadUntil("Too Large");
    EXPECT_TRUE(res.starts_with("HTTP/1.1 413 ")) << res;
  }
  {
    // The gateway API takes larger bodies than the site's pages.
    Client c(srv.Port());
    c.Send("POST /v1/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'x'));
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body().size(), 2048u);
  }
  {
    // Under the gateway API the handler answers an oversized body itself,
    // seeing only what was read; then the connection closes.
    Client c(srv.Port());
    c.Send("POST /v1/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 8192\r\n\r\n");
    c.Send(std::string(100, 'x'));
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_LT(res.body().size(), 8192u);
    EXPECT_TRUE(c.Closed());
  }
  {
    // A header block that never ends is cut off at the header limit.
    Client c(srv.Port());
    c.Send("GET /echo HTTP/1.1\r\nHost: t\r\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.Closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  {
    Client c(srv.Port());
    c.Send("GET /a b c HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(c.ReadUntil("Bad Request").starts_with("HTTP/1.1 400 "));
  }
}

TEST(HttpServer, HeadersThatWouldBreakTheirLineAreRefused) {
  auto r = std::make_shared<Router>();
  // Whatever the caller sent lands in a header, as a careless redirect
  // would put it.
  r->Get("/go", [](Request& req, ResponseWriter& w) -> Task<void> {
    w.Header().set(http::field::location, req.Query("next"));
    w.WriteHeader(303);
    co_return;
  });
  r->Get("/named", [](Request& req, ResponseWriter& w) -> Task<void> {
    w.Header().set(req.Query("name"), "1");
    w.Write("body");
    co_return;
  });
  r->Get("/stream", [](Request& req, ResponseWriter& w) -> Task<void> {
    w.Header().set("X-Tag", req.Query("tag"));
    w.Write("data: one\n\n");
    if (co_await w.Flush()) w.Write("data: two\n\n");
  });
  httpapi::testing::LogLines logs;
  Running srv(Plain(r), {}, logs.Logger());
  Client c(srv.Port());
  const struct {
    const char* target;
    int status;
  } cases[] = {
      {"/go?next=/a%0d%0aSet-Cookie:%20qvpwn=1", 500},
      {"/go?next=/a%0aSet-Cookie:%20qvpwn=1", 500},
      {"/go?next=/a%0dSet-Cookie:%20qvpwn=1", 500},
      {"/go?next=/a%00b", 500},
      {"/named?name=X-A%0d%0aSet-Cookie", 500},
      {"/stream?tag=a%0d%0aSet-Cookie:%20qvpwn=1", 500},
      {"/go?next=/dashboard", 303},
      {"/stream?tag=ok", 200},
  };
  for (const auto& k : cases) {
    // One connection throughout: a refused answer leaves it in step.
    auto res = c.Get(k.target);
    EXPECT_EQ(res.result_int(), k.status) << k.target;
    EXPECT_EQ(res.count(http::field::set_cookie), 0u) << k.target;
    if (k.status == 500) {
      EXPECT_EQ(res.body(), "") << k.target;
    }
  }
  EXPECT_EQ(logs.Matching("CR, LF atau NUL").size(), 6u);
  EXPECT_EQ(logs.Matching("header=Location").size(), 4u);
}

Handler Echo() {
  auto r = std::make_shared<Router>();
  r->Post("/echo", [](Request& req, ResponseWriter& w) -> Task<void> {
    w.Write(req.Body());
    co_return;
  });
  return Plain(r);
}

TEST(HttpServer, OversizedBodiesAreRefusedBeforeTheRestIsRead) {
  Limits limits;
  limits.body_limit = 1024;
  Running srv(Echo(), limits);
  {
    // The declared length alone decides: no body byte was sent.
    Client c(srv.Port());
    c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n");
    EXPECT_TRUE(c.ReadUntil("Too Large").starts_with("HTTP/1.1 413 "));
    EXPECT_TRUE(c.Closed());
  }
  {
    // A chunked body is refused once it grows past the limit, while the
    // client has more to send.
    Client c(srv.Port());
    c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 3; ++i) c.Send("200\r\n" + std::string(512, 'x') + "\r\n");
    EXPECT_TRUE(c.ReadUntil("Too Large").starts_with("HTTP/1.1 413 "));
  }
  {
    // Within the limit, chunked or not, the body arrives whole.
    Client c(srv.Port());
    c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + std::string(512, 'y') +
           "\r\n0\r\n\r\n");
    EXPECT_EQ(c.Read().body(), std::string(512, 'y'));
    c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'z'));
    EXPECT_EQ(c.Read().body(), std::string(1024, 'z'));
  }
}

TEST(HttpServer, ChunkLinesAndTrailersAreBoundedLikeHeaders) {
  Limits limits;
  limits.header_limit = 4096;
  Running srv(Echo(), limits);
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"a chunk extension without end", "1;" + std::string(200 * 1024, 'e')},
      {"a chunk size without end", std::string(200 * 1024, '0')},
      {"a trailer without end", "2\r\nok\r\n0\r\nX-T: " + std::string(200 * 1024, 't')},
  };
  for (const auto& k : cases) {
    Client c(srv.Port());
    c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + k.body);
    const auto got = c.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << k.name << ": " << got;
  }
}

TEST(HttpServer, AHeaderBlockInTinyPiecesIsFoundAcrossThem) {
  Running srv(Echo());
  Client c(srv.Port());
  const std::string req = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok";
  for (const char ch : req) {
    c.Send(std::string_view(&ch, 1));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(c.Read().body(), "ok");
}

// A socket with a small receive buffer, so the server's writes to it stall
// as soon as it stops reading.
tcp::socket SmallWindow(asio::io_context& io, std::uint16_t port) {
  tcp::socket sock(io);
  sock.open(tcp::v4());
  const int small = 4096;
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval tv{5, 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return sock;
}

// The write limit bounds a write that makes no progress, not the whole
// answer. Neither half reads the clock: the slow reader's pauses are
// counted past the limit while the answer is still coming, and the stuck
// reader is judged by the connection's state, waited for with a wide bound.
TEST(HttpServer, AClientThatStopsReadingLosesItsConnection) {
  // Larger than every read the slow reader below makes while it pauses.
  const std::string big(32 << 20, 'b');
  std::atomic<int> served{0};
  auto r = std::make_shared<Router>();
  r->Get("/big", [&big, &served](Request&, ResponseWriter& w) -> Task<void> {
    ++served;
    w.Write(big);
    co_return;
  });
  r->Get("/stream", [&big](Request&, ResponseWriter& w) -> Task<void> {
    for (std::size_t sent = 0; sent < big.size(); sent += 2 << 20) {
      w.Write(std::string_view(big).substr(0, 2 << 20));
      if (!co_await w.Flush()) co_return;
    }
  });
  {
    // A reader that takes its answer slowly but steadily gets all of it.
    // Its pauses are a thousandth of the limit: the kernel lets a stalled
    // write go on only once half its send buffer (up to a few MiB) has
    // drained, which must take well under the limit, and a busy machine's
    // scheduling never makes one pause look like a stall. It pauses until
    // they add up to more than the limit, and the answer must still be
    // coming then.
    Limits patient;
    patient.write_timeout = 3s;
    constexpr auto kPause = 3ms;
    const long pauses = patient.write_timeout / kPause + 100;
    Running srv(Plain(r), patient);
    for (const char* target : {"/big", "/stream"}) {
      asio::io_context io;
      auto sock = SmallWindow(io, srv.Port());
      asio::write(sock, asio::buffer(std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
      std::size_t got = 0, got_after_pauses = 0;
      long paused = 0;
      std::vector<char> chunk(64 * 1024);
      for (;;) {
        boost::system::error_code ec;
        const auto n = sock.read_some(asio::buffer(chunk), ec);
        if (ec) break;
        got += n;
        if (paused < pauses) {
          std::this_thread::sleep_for(kPause);
          if (++paused == pauses) got_after_pauses = got;
        }
      }
      EXPECT_EQ(paused, pauses) << target;
      EXPECT_LT(got_after_pauses, big.size()) << target << ": the answer ended before the pauses passed the limit";
      EXPECT_GT(got, big.size()) << target;
    }
  }
  {
    // One that pipelines requests and never reads their answers is cut off
    // during the first: the others are never served.
    Limits strict;
    strict.write_timeout = 200ms;
    Running srv(Plain(r), strict);
    asio::io_context io;
    auto stuck = SmallWindow(io, srv.Port());
    std::string reqs;
    for (int i = 0; i < 4; ++i) reqs += "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
    served = 0;
    asio::write(stuck, asio::buffer(reqs));
    for (int i = 0; i < 12000 && served == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(served.load(), 1);
    for (int i = 0; i < 12000 && srv.http->Open() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(srv.http->Open(), 0);
    std::size_t got = 0;
    std::vector<char> chunk(64 * 1024);
    for (boost::system::error_code ec; !ec;) got += stuck.read_some(asio::buffer(chunk), ec);
    EXPECT_LT(got, big.size());
    EXPECT_EQ(served.load(), 1);
  }
}

TEST(HttpServer, LargeBodiesShareABudget) {
  auto r = std::make_shared<Router>();
  r->Post("/v1/echo", [](Request& req, ResponseWriter& w) -> Task<void> {
    w.Write(std::to_string(req.Body().size()));
    co_return;
  });
  Limits limits;
  limits.large_body_budget = 5 << 20;
  Running srv(Plain(r), limits);
  const std::string two_mib(2 << 20, 'x');
  auto post = [](std::size_t n) {
    return "POST /v1/echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
  };
  // Two large bodies on their way hold 4 MiB of the 5.
  Client a(srv.Port()), b(srv.Port());
  a.Send(post(two_mib.size()) + "x");
  b.Send(post(two_mib.size()) + "x");
  std::this_thread::sleep_for(100ms);
  {
    Client c(srv.Port());
    c.Send(post(two_mib.size()));
    EXPECT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 503 "));
    EXPECT_TRUE(c.Closed());
    // Small bodies are not counted.
    Client d(srv.Port());
    d.Send(post(1000) + std::string(1000, 'y'));
    EXPECT_EQ(d.Read().body(), "1000");
  }
  // Once one is read and answered, its share is free again.
  a.Send(two_mib.substr(1));
  EXPECT_EQ(a.Read().body(), std::to_string(two_mib.size()));
  Client e(srv.Port());
  e.Send(post(two_mib.size()) + two_mib);
  EXPECT_EQ(e.Read().body(), std::to_string(two_mib.size()));
}

TEST(HttpServer, ABodyMustArriveWithinItsTimeLimit) {
  Limits limits;
  limits.body_timeout = 600ms;
  Running srv(Echo(), limits);
  Client c(srv.Port());
  c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n");
  // One byte every 100 ms keeps the connection busy but never finishes
  // the body in time.
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    try {
      c.Send("x");
    } catch (const boost::system::system_error&) {
      closed = true;
    }
    std::this_thread::sleep_for(100ms);
  }
  closed = closed || c.Closed();
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpServer, FramingAProxyCouldReadOtherwiseIsRefused) {
  Running srv(Echo());
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\nhello", 400},
      {"coding before chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"chunked and a length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"folded line", "POST /echo HTTP/1.1\r\nHost: t\r\nX-Note: a\r\n b\r\nContent-Length: 2\r\n\r\nok", 400},
      {"folded with a tab", "POST /echo HTTP/1.1\r\nHost: t\r\nX-Note: a\r\n\tb\r\nContent-Length: 2\r\n\r\nok", 400},
      {"plain chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200},
      {"a trailer field", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nCookie: s=x\r\n\r\n",
       400},
      {"a folded trailer", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-A: a\r\n b\r\n\r\n",
       400},
      {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 400},
      {"two hosts", "POST /echo HTTP/1.1\r\nHost: t\r\nHost: evil.example\r\nContent-Length: 2\r\n\r\nok", 400},
      {"no host in HTTP/1.1", "POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nok", 400},
      {"no host in HTTP/1.0", "POST /echo HTTP/1.0\r\nContent-Length: 2\r\n\r\nok", 200},
  };
  for (const auto& k : cases) {
    Client c(srv.Port());
    c.Send(k.request);
    const auto got = c.ReadUntil("\r\n\r\n");
    EXPECT_EQ(got.substr(0, 9 + 4), (got.starts_with("HTTP/1.0") ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(k.status) + " ")
        << k.name << ": " << got;
  }
}

TEST(HttpServer, ConnectionsPastTheCapTakeAnIdleOnesPlaceOrAreTurnedAway) {
  auto r = std::make_shared<Router>();
  r->Get("/ok", [](Request&, ResponseWriter& w) -> Task<void> {
    w.Write("ok");
    co_return;
  });
  Limits limits;
  limits.max_connections = 2;
  Running srv(Plain(r), limits);
  // Two connections in the middle of their header blocks fill the server.
  Client a(srv.Port());
  a.Send("GET /ok HTTP/1.1\r\n");
  Client b(srv.Port());
  b.Send("GET /ok HTTP/1.1\r\n");
  for (int i = 0; i < 200 && srv.http->Open() < 2; ++i) std::this_thread::sleep_for(5ms);
  {
    Client c(srv.Port());
    EXPECT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 503 "));
    EXPECT_TRUE(c.Closed());
  }
  // Once one of them is only waiting for its next request, a newcomer
  // takes its place.
  a.Send("Host: t\r\n\r\n");
  EXPECT_EQ(a.Read().body(), "ok");
  Client d(srv.Port());
  EXPECT_EQ(d.Get("/ok").body(), "ok");
  EXPECT_TRUE(a.Closed());
  EXPECT_LE(srv.http->Open(), 2);
}

// A gateway API call the cap turns away is answered in its caller's own
// error shape, decided as the API decides it; anything else stays plain.
TEST(HttpServer, GatewayCallsPastTheCapAreRefusedInTheCallersShape) {
  struct Case {
    const char* name;
    std::string request;
    std::string content_type;
    std::string body_part;
  };
  const Case cases[] = {
      {"OpenAI", "POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k\r\n"
                 "Content-Length: 2\r\n\r\n{}",
       "application/json", R"("type":"api_error")"},
      {"Anthropic by its path", "POST /v1/messages HTTP/1.1\r\nHost: t\r\nx-api-key: k\r\nContent-Length: 2\r\n\r\n{}",
       "application/json", R"("type":"overloaded_error")"},
      {"Anthropic by its header on a shared path", "GET /v1/models HTTP/1.1\r\nHost: t\r\nanthropic-version: 2023-06-01\r\n\r\n",
       "application/json", R"("type":"overloaded_error")"},
      {"Google", "POST /v1beta/models/m:generateContent HTTP/1.1\r\nHost: t\r\nx-goog-api-key: k\r\n"
                 "Content-Length: 2\r\n\r\n{}",
       "application/json", R"("status":"UNAVAILABLE")"},
      {"a page", "GET /dashboard HTTP/1.1\r\nHost: t\r\n\r\n", "text/plain", "503 Service Unavailable"},
  };
  auto r = std::make_shared<Router>();
  Limits limits;
  limits.max_connections = 1;
  Running srv(Plain(r), limits, httpapi::testing::QuietLogger(), Server::Busy());
  // One connection in the middle of its header block fills the server.
  Client busy(srv.Port());
  busy.Send("GET / HTTP/1.1\r\n");
  for (int i = 0; i < 200 && srv.http->Open() < 1; ++i) std::this_thread::sleep_for(5ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client refused(srv.Port());
    refused.Send(c.request);
    const auto got = refused.Read();
    EXPECT_EQ(got.result_int(), 503);
    EXPECT_EQ(got[http::field::retry_after], "1");
    EXPECT_TRUE(std::string(got[http::field::content_type]).starts_with(c.content_type)) << got;
    EXPECT_NE(got.body().find(c.body_part), std::string::npos) << got.body();
    EXPECT_TRUE(refused.Closed());
  }
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(HttpServer, TurningConnectionsAwayHoldsFewDescriptors) {
  auto r = std::make_shared<Router>();
  Limits limits;
  limits.max_connections = 1;
  Running srv(Plain(r), limits);
  Client busy(srv.Port());
  busy.Send("GET / HTTP/1.1\r\n");
  for (int i = 0; i < 200 && srv.http->Open() < 1; ++i) std::this_thread::sleep_for(5ms);
  const int before = OpenDescriptors();
  // A flood of clients that neither read nor close: the server's side of
  // most of them closes at once instead of waiting for each.
  asio::io_context io;
  std::vector<tcp::socket> flood;
  for (int i = 0; i < 200; ++i) {
    flood.emplace_back(io).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.Port()));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(OpenDescriptors() - before, 200 + 100);
  // Every one of them was turned away: a 503 or the end at once.
  for (auto& sock : flood) {
    std::string got;
    boost::system::error_code ec;
    asio::read(sock, asio::dynamic_buffer(got), ec);
    EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 503 ")) << got;
  }
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  auto r = std::make_shared<Router>();
  r->Get("/{n}", [](Request& req, ResponseWriter& w) -> Task<void> {
    w.Write(std::string(req.Param("n")));
    co_return;
  });
  Running srv(Plain(r));
  Client c(srv.Port());
  c.Send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\nGET /2 HTTP/1.1\r\nHost: t\r\n\r\nGET /3 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "1");
  EXPECT_EQ(c.Read().body(), "2");
  EXPECT_EQ(c.Read().body(), "3");
}

// A body that comes with its header block is taken from what was read with
// it; it must end where its framing says, whether or not all of it came,
// and leave the next request's bytes for the next request.
TEST(HttpServer, BodiesEndWhereTheirFramingSaysHoweverTheyArrive) {
  Running srv(Echo());
  const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  const struct {
    const char* name;
    std::vector<std::string> pieces;  // sent one after the other, apart
    std::vector<std::string> bodies;  // the answers, in order
  } cases[] = {
      {"whole, then a pipelined request",
       {post + "Content-Length: 5\r\n\r\nhello" + post + "Content-Length: 3\r\n\r\nabc"},
       {"hello", "abc"}},
      {"half with the header block", {post + "Content-Length: 10\r\n\r\nhello", "world"}, {"helloworld"}},
      {"the rest with the next request",
       {post + "Content-Length: 10\r\n\r\nhello", "world" + post + "Content-Length: 2\r\n\r\nok"},
       {"helloworld", "ok"}},
      {"chunked whole, then a pipelined request",
       {post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + post + "Content-Length: 2\r\n\r\nok"},
       {"hello", "ok"}},
      {"chunked, cut inside a chunk", {post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", "lo\r\n0\r\n\r\n"}, {"hello"}},
      {"chunked, cut inside the last chunk's line", {post + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r", "\n\r\n"}, {"ok"}},
  };
  for (const auto& k : cases) {
    Client c(srv.Port());
    for (const auto& piece : k.pieces) {
      c.Send(piece);
      std::this_thread::sleep_for(20ms);
    }
    for (const auto& body : k.bodies) EXPECT_EQ(c.Read().body(), body) << k.name;
  }
}

// The server writes an answer's header block itself; what it writes must
// be what Beast's serializer writes for the same message (the status line,
// every field in its order and case, the blank line, then the body).
TEST(HttpServer, AnswersAreWrittenAsBeastWouldWriteThem) {
  auto r = std::make_shared<Router>();
  r->Get("/text", [](Request&, ResponseWriter& w) -> Task<void> {
    w.Header().set(http::field::content_type, "text/plain");
    w.Header().set("X-Own-Case", "kept as given");
    w.Write("some text");
    co_return;
  });
  r->Get("/refused", [](Request&, ResponseWriter& w) -> Task<void> {
    w.Header().set(http::field::retry_after, "3");
    w.WriteHeader(429);
    w.Write(R"({"error":"slow down"})");
    co_return;
  });
  r->Get("/empty", [](Request&, ResponseWriter& w) -> Task<void> {
    w.WriteHeader(204);
    co_return;
  });
  r->Get("/streamed", [](Request&, ResponseWriter& w) -> Task<void> {
    w.Header().set(http::field::content_type, "text/event-stream");
    w.Write("data: 1\n\n");
    co_await w.Flush();
  });
  Running srv(Plain(r));
  struct Case {
    const char* request;
    int status;
  };
  const Case cases[] = {
      {"GET /text HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200},
      {"GET /refused HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 429},
      {"GET /empty HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 204},
      {"GET /text HTTP/1.0\r\nHost: t\r\n\r\n", 200},
      {"GET /streamed HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    Client client(srv.Port());
    client.Send(c.request);
    // Connection: close, so the answer ends with the connection.
    const std::string raw = client.ReadUntil("\x01never");
    const auto end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.request << raw;
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    boost::system::error_code ec;
    parser.put(asio::buffer(raw.data(), end + 4), ec);
    ASSERT_FALSE(ec) << c.request << ec.message();
    auto& msg = parser.get();
    EXPECT_EQ(msg.result_int(), c.status) << c.request;
    // Beast's own header block for the message just read.
    http::response<http::empty_body> same{msg.base()};
    http::response_serializer<http::empty_body> sr(same);
    std::string expected;
    sr.split(true);
    while (!sr.is_header_done()) {
      sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        for (const auto b : beast::buffers_range_ref(buffers)) expected.append(static_cast<const char*>(b.data()), b.size());
        sr.consume(beast::buffer_bytes(buffers));
      });
    }
    EXPECT_EQ(raw.substr(0, end + 4), expected) << c.request;
  }
}

TEST(ResponseGzip, AcceptEncodingWeights) {
  const struct {
    const char* header;
    bool gzip, br;
  } cases[] = {
      {"gzip", true, false},
      {"gzip, deflate, br, zstd", true, true},
      {"GZip ; Q=0.5", true, false},
      {"x-gzip", true, false},
      {"*", true, true},
      {"", false, false},
      {"deflate, br", false, true},
      {"identity", false, false},
      {"gzip;q=0", false, false},
      {"br;q=1.0, gzip;q=0.000", false, true},
      {"*;q=0", false, false},
      {"gzip;q=0, *", false, true},  // named outright beats the wildcard
      {"*;q=0.1, gzip;q=0.001", true, true},
      {"BR;q=0, gzip", true, false},
      {"brotli, x-br", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << c.header;
    EXPECT_EQ(AcceptsCoding(c.header, "br"), c.br) << c.header;
  }
}

using testing::Gunzip;

TEST(ResponseGzip, LargeHtmlAndJsonAnswersAreCompressedForClientsThatAcceptIt) {
  std::string page = "<!doctype html><title>t</title>";
  while (page.size() < 20000) page += "<tr><td class=\"pr-3 text-sm\">row " + std::to_string(page.size()) + "</td></tr>";
  const std::string json = "{\"data\":[" + std::string(3000, ' ') + "]}";
  auto r = std::make_shared<Router>();
  auto answer = [](std::string type, std::string body, std::string extra = {}) {
    return [=](Request&, ResponseWriter& w) -> Task<void> {
      w.Header().set(http::field::content_type, type);
      if (extra == "coded") w.Header().set(http::field::content_encoding, "br");
      if (extra == "vary") w.Header().set(http::field::vary, "Cookie");
      w.Write(body);
      co_return;
    };
  };
  r->Any("/page", answer("text/html; charset=utf-8", page));
  r->Get("/json", answer("application/json", json));
  r->Get("/small", answer("text/html; charset=utf-8", "<p>short</p>"));
  r->Get("/png", answer("image/png", std::string(5000, 'x')));
  r->Get("/coded", answer("text/html", page, "coded"));
  r->Get("/vary", answer("text/html", page, "vary"));
  r->Get("/missing", [&page](Request&, ResponseWriter& w) -> Task<void> {
    w.Header().set(http::field::content_type, "text/html; charset=utf-8");
    w.WriteHeader(404);
    w.Write(page);
    co_return;
  });
  r->Get("/count/{n}", [&page](Request& req, ResponseWriter& w) -> Task<void> {
    w.Header().set(http::field::content_type, "text/html");
    w.Write(page.substr(0, 10000) + std::string(req.Param("n")) + page.substr(10000));
    co_return;
  });
  Running srv(Plain(r));
  Client c(srv.Port());

  const struct {
    const char* path;
    const char* accept;
    bool coded;
    const char* vary;
    const std::string& body;
  } cases[] = {
      {"/page", "gzip, deflate, br", true, "Accept-Encoding", page},
      {"/page", "", false, "Accept-Encoding", page},
      {"/page", "gzip;q=0, br", false, "Accept-Encoding", page},
      {"/json", "gzip", false, "", json},
      {"/missing", "gzip", true, "Accept-Encoding", page},
      {"/vary", "gzip", true, "Cookie, Accept-Encoding", page},
      {"/small", "gzip", false, "", "<p>short</p>"},
  };
  for (const auto& k : cases) {
    auto res = c.Get(k.path, http::verb::get, k.accept);
    SCOPED_TRACE(std::string(k.path) + " " + k.accept);
    EXPECT_EQ(res[http::field::vary], k.vary);
    if (k.coded) {
      EXPECT_EQ(res[http::field::content_encoding], "gzip");
      EXPECT_LT(res.body().size(), k.body.size() / 3);
      EXPECT_EQ(Gunzip(res.body()), k.body);
    } else {
      EXPECT_EQ(res[http::field::content_encoding], "");
      EXPECT_EQ(res.body(), k.body);
    }
  }
  // Other types and answers already coded by their handler pass as written.
  auto png = c.Get("/png", http::verb::get, "gzip");
  EXPECT_EQ(png[http::field::content_encoding], "");
  EXPECT_EQ(png.body().size(), 5000u);
  auto coded = c.Get("/coded", http::verb::get, "gzip");
  EXPECT_EQ(coded[http::field::content_encoding], "br");
  EXPECT_EQ(coded.body(), page);
  // Pages of the same size that differ in one place each arrive as
  // written, however often a page was sent before.
  for (int i = 0; i < 3; ++i) {
    for (const std::string n : {"1000", "2000", "1000"}) {
      auto res = c.Get("/count/" + n, http::verb::get, "gzip");
      EXPECT_EQ(res[http::field::content_encoding], "gzip");
      EXPECT_EQ(Gunzip(res.body()), page.substr(0, 10000) + n + page.substr(10000)) << n;
    }
  }
  // HEAD announces the length GET would send.
  auto head = c.Get("/page", http::verb::head, "gzip");
  auto get = c.Get("/page", http::verb::get, "gzip");
  EXPECT_EQ(head[http::field::content_encoding], "gzip");
  EXPECT_EQ(head[http::field::content_length], std::to_string(get.body().size()));
}

}  // namespace
}  // namespace qv::server
