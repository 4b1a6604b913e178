#include "httpapi/http_server.hpp"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <malloc.h>

#include <array>
#include <cstdio>

#include "core/text.hpp"
#include "httpapi/gateway_roots.hpp"

namespace qv::httpapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

Error ListenError(const tcp::endpoint& ep, std::string_view op, const boost::system::error_code& ec) {
  return Error::New("listen tcp " + EndpointText(ep) + ": " + std::string(op) + ": " + ec.message());
}

// Errors of accept that pass: the process or the system is out of
// descriptors or memory for a moment, or the client gave up first.
bool TemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == ENETDOWN || ec.value() == ENOPROTOOPT || ec.value() == EHOSTDOWN || ec.value() == ENONET ||
         ec.value() == EHOSTUNREACH || ec.value() == EOPNOTSUPP || ec.value() == ENETUNREACH;
}

// What the server answers by itself when a request cannot reach a handler.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kBodyTooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n413 Request Entity Too Large";
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
    "Connection: close\r\n\r\n503 Service Unavailable";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Room in a connection's read buffer beyond the header limit: one read's
// worth, so a full header block can still be followed by the next read.
constexpr std::size_t kReadSlack = 64 * 1024;

// Connections refused for want of room that may wait at once for their
// client to take the 503; past this, refused connections close at once.
constexpr int kMaxRefusing = 64;
// What a refused connection is given: a second to send its request head
// (of at most this many bytes), a second to take the answer, a second to
// be drained.
constexpr auto kRefusalStep = std::chrono::seconds(1);
constexpr std::size_t kRefusedHeadLimit = 64 * 1024;

// A request body at least this large leaves freed memory behind in the
// allocator's arenas (large blocks stop being mapped on their own once one
// was freed); it is handed back to the system after such a request.
constexpr std::size_t kTrimAfterBody = 1U << 20;

// The canned answer for a request that failed to parse; empty when the
// connection should just close (timeout, client gone, message cut off).
std::string_view ParseFailureAnswer(const boost::system::error_code& ec) {
  namespace he = beast::http;
  if (ec.category() != he::make_error_code(he::error::end_of_stream).category()) return {};
  if (ec == he::error::header_limit) return kHeaderTooLarge;
  if (ec == he::error::body_limit) return kBodyTooLarge;
  if (ec == he::error::end_of_stream || ec == he::error::partial_message) return {};
  return kBadRequest;
}

// The request target of a complete header block: the second word of its
// request line.
std::string_view TargetOf(std::string_view head) {
  const auto line = head.substr(0, head.find("\r\n"));
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos) return {};
  const auto rest = line.substr(sp + 1);
  return rest.substr(0, rest.find(' '));
}

// A field line continued on the next one (obs-fold): a line of the block
// that starts with a space or a tab.
bool HasFoldedLine(std::string_view head) {
  for (auto at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    if (at + 2 < head.size() && (head[at + 2] == ' ' || head[at + 2] == '\t')) return true;
  }
  return false;
}

// Transfer codings other than one "chunked", one next to a
// Content-Length, or any in HTTP/1.0 (which has none) frame the body in a
// way a proxy in front may not share.
bool UnsupportedFraming(const beast::http::request_header<>& h) {
  const auto count = h.count(beast::http::field::transfer_encoding);
  if (count == 0) return false;
  if (h.version() < 11 || count > 1 || h.count(beast::http::field::content_length) != 0) return true;
  return !EqualFoldASCII(TrimSpace(h[beast::http::field::transfer_encoding]), "chunked");
}

// HTTP/1.1 names exactly one Host; HTTP/1.0 at most one. Two could be
// read differently by a proxy in front and by the handlers here.
bool BadHost(const beast::http::request_header<>& h) {
  const auto count = h.count(beast::http::field::host);
  return count > 1 || (count == 0 && h.version() >= 11);
}

std::size_t FieldCount(const beast::http::fields& f) {
  return static_cast<std::size_t>(std::distance(f.begin(), f.end()));
}

// Closes gently: stop sending, then read and drop what the client is still
// sending for a moment, so a reset does not destroy the answer before the
// client has read it.
Task<void> Linger(beast::tcp_stream& stream, std::chrono::seconds how_long = std::chrono::seconds(2)) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(how_long);
  std::array<char, 64 * 1024> sink;
  for (std::size_t drained = 0; drained < (64u << 20);) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), use_nothrow);
    if (rec) break;
    drained += n;
  }
}

// Hands the memory a large request body left behind back to the system
// once the request is gone (it is declared before the request, so it runs
// after the request's own destructor).
struct TrimAfterLargeBody {
  bool due = false;
  ~TrimAfterLargeBody() {
    if (due) malloc_trim(0);
  }
};

// A large body's share of the server's budget, taken before the body is
// read and given back once its request is gone.
struct BodyBudgetShare {
  std::uint64_t* in_use = nullptr;
  std::uint64_t bytes = 0;
  BodyBudgetShare() = default;
  BodyBudgetShare(const BodyBudgetShare&) = delete;
  BodyBudgetShare& operator=(const BodyBudgetShare&) = delete;
  void Take(std::uint64_t& pool, std::uint64_t n) {
    in_use = &pool;
    bytes = n;
    pool += n;
  }
  ~BodyBudgetShare() {
    if (in_use != nullptr) *in_use -= bytes;
  }
};

}  // namespace

Result<tcp::endpoint> ListenEndpoint(const std::string& host, int port) {
  const std::string text = host + ":" + std::to_string(port);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host.empty() ? std::string("0.0.0.0") : host, ec);
  if (!ec) return tcp::endpoint(addr, static_cast<unsigned short>(port));
  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Fail("listen tcp " + text + ": lookup " + host + ": " + (ec ? ec.message() : "no such host"));
  }
  return results.begin()->endpoint();
}

Result<void> CheckAddressFree(const tcp::endpoint& ep) {
  asio::io_context io;
  tcp::acceptor probe(io);
  boost::system::error_code ec;
  probe.open(ep.protocol(), ec);
  if (ec) return Fail(ListenError(ep, "socket", ec));
  probe.set_option(tcp::acceptor::reuse_address(true), ec);
  probe.bind(ep, ec);
  if (ec) return Fail(ListenError(ep, "bind", ec));
  return Ok();
}

struct HttpServer::Conn {
  enum class State { New, Idle, Active };
  beast::tcp_stream* stream = nullptr;
  State state = State::New;
  Clock::time_point since = Clock::now();
  std::list<Conn*>::iterator pos;
  bool evicted = false;  // closing to make room for a new connection
};

HttpServer::HttpServer(asio::io_context& io, Handler root, Limits limits, std::shared_ptr<logger::Logger> log)
    : io_(io), root_(std::move(root)), limits_(limits), log_(logger::OrDefault(std::move(log))), acceptor_(io) {}

HttpServer::~HttpServer() = default;

Result<void> HttpServer::Listen(const tcp::endpoint& ep) {
  boost::system::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (ec) return Fail(ListenError(ep, "socket", ec));
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  const int one = 1;
  if (::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    ec.assign(errno, boost::system::system_category());
    acceptor_.close();
    return Fail(ListenError(ep, "setsockopt", ec));
  }
  acceptor_.bind(ep, ec);
  if (ec) {
    acceptor_.close();
    return Fail(ListenError(ep, "bind", ec));
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return Fail(ListenError(ep, "listen", ec));
  }
  return Ok();
}

std::uint16_t HttpServer::Port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void HttpServer::Start(std::function<void(const Error&)> on_error) {
  asio::co_spawn(io_, [self = shared_from_this(), on_error = std::move(on_error)]() mutable {
    return self->AcceptLoop(std::move(on_error));
  }, asio::detached);
}

Task<void> HttpServer::AcceptLoop(std::function<void(const Error&)> on_error) {
  auto self = shared_from_this();
  auto delay = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(use_nothrow);
    if (shutting_down_ || !acceptor_.is_open()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (TemporaryAcceptError(ec)) {
        log_->Warn("http: accept gagal, dicoba lagi", {{"err", ec.message()}, {"tunda", delay}});
        asio::steady_timer t(io_, delay);
        co_await t.async_wait(use_nothrow);
        delay = std::min(delay * 2, std::chrono::milliseconds(1000));
        continue;
      }
      if (on_error) on_error(Error::New("accept tcp: " + ec.message()));
      co_return;
    }
    delay = std::chrono::milliseconds(5);
    if (static_cast<int>(conns_.size()) >= limits_.max_connections && !EvictIdle()) {
      // Full of connections that are all busy: say so at once rather than
      // leave the client waiting in the queue.
      // Each waits a second at most, and only so many at once: refusing must
      // not itself take the descriptors the cap keeps free.
      if (refusing_ >= kMaxRefusing) {
        boost::system::error_code cec;
        sock.close(cec);
        continue;
      }
      ++refusing_;
      asio::co_spawn(io_, [](std::shared_ptr<HttpServer> self, tcp::socket sock) -> Task<void> {
        beast::tcp_stream stream(std::move(sock));
        if (!co_await self->AnswerBusy(stream)) {
          stream.expires_after(kRefusalStep);
          co_await asio::async_write(stream, asio::buffer(kBusy), use_nothrow);
        }
        co_await Linger(stream, kRefusalStep);
        boost::system::error_code cec;
        stream.socket().close(cec);
        --self->refusing_;
      }(self, std::move(sock)), asio::detached);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(io_, Session(std::move(sock)), asio::detached);
  }
}

void HttpServer::SetBusyHandler(Handler h) { busy_ = std::move(h); }

Task<bool> HttpServer::AnswerBusy(beast::tcp_stream& stream) {
  if (!busy_) co_return false;
  // The request head, within its own small limits: enough to tell whose
  // shape the answer takes, nothing the cap would not let the server keep.
  stream.expires_after(kRefusalStep);
  std::string head;
  std::size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() >= kRefusedHeadLimit) co_return false;
    std::array<char, 16 * 1024> chunk;
    const std::size_t room = std::min(chunk.size(), kRefusedHeadLimit - head.size());
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk.data(), room), use_nothrow);
    if (ec) co_return false;
    head.append(chunk.data(), n);
  }
  const std::string_view block(head.data(), end + 4);
  if (!UnderGatewayRoot(TargetOf(block)) || HasFoldedLine(block)) co_return false;
  beast::http::request_parser<beast::http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kRefusedHeadLimit));
  boost::system::error_code ec;
  parser.put(asio::buffer(block.data(), block.size()), ec);
  if (ec || !parser.is_header_done() || BadHost(parser.get().base())) co_return false;
  std::string remote;
  if (const auto ep = stream.socket().remote_endpoint(ec); !ec) remote = EndpointText(ep);
  auto req = Request::From(parser.release(), remote);
  if (!req) co_return false;
  ResponseWriter w(stream, req->Msg().version(), req->Verb() == Method::HEAD);
  w.SetWriteTimeout(kRefusalStep);
  try {
    co_await busy_(*req, w);
  } catch (...) {
    co_return false;
  }
  stream.expires_after(kRefusalStep);
  co_await w.Finish(false);
  co_return true;
}

bool HttpServer::EvictIdle() {
  Conn* oldest = nullptr;
  for (Conn* c : conns_) {
    if (c->state == Conn::State::Idle && !c->evicted && (oldest == nullptr || c->since < oldest->since)) oldest = c;
  }
  if (oldest == nullptr) return false;
  // It closes on its own loop turn; the new one may run one over the cap
  // until then.
  oldest->evicted = true;
  oldest->stream->cancel();
  return true;
}

void HttpServer::BeginShutdown() {
  asio::post(io_, [self = shared_from_this()] {
    self->shutting_down_ = true;
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    self->CloseIdleNow();
  });
}

void HttpServer::CloseIdle() {
  asio::post(io_, [self = shared_from_this()] { self->CloseIdleNow(); });
}

void HttpServer::CloseIdleNow() {
  const auto now = Clock::now();
  for (Conn* c : conns_) {
    const bool quiet_new = c->state == Conn::State::New && now - c->since >= std::chrono::seconds(5);
    if (c->state == Conn::State::Idle || quiet_new) c->stream->cancel();
  }
}

void HttpServer::CloseAll() {
  asio::post(io_, [self = shared_from_this()] {
    self->shutting_down_ = true;
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    for (Conn* c : self->conns_) {
      c->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      c->stream->cancel();
    }
  });
}

Task<void> HttpServer::Session(tcp::socket sock) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(sock));
  Conn c;
  c.stream = &stream;
  c.pos = conns_.insert(conns_.end(), &c);
  open_.fetch_add(1, std::memory_order_acq_rel);
  if (shutting_down_) c.state = Conn::State::Idle;
  try {
    co_await Serve(c);
  } catch (...) {
    // A fault outside any handler (out of memory while parsing, say) ends
    // this connection only.
  }
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
  conns_.erase(c.pos);
  open_.fetch_sub(1, std::memory_order_acq_rel);
}

Task<void> HttpServer::Serve(Conn& c) {
  beast::tcp_stream& stream = *c.stream;
  std::string remote;
  {
    boost::system::error_code ec;
    const auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) remote = EndpointText(ep);
  }
  // Bounded: besides the header block, it holds chunk-size lines, chunk
  // extensions and trailers, which the body limit does not count.
  beast::flat_buffer buf(static_cast<std::size_t>(limits_.header_limit) + kReadSlack);
  bool first = true;
  for (;;) {
    // Wait for the first byte of the next request.
    c.since = Clock::now();
    if (!first) c.state = Conn::State::Idle;
    if (shutting_down_ && c.state != Conn::State::New) co_return;
    if (buf.size() == 0) {
      stream.expires_after(first ? limits_.header_timeout : limits_.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(16 * 1024), use_nothrow);
      if (ec) co_return;
      buf.commit(n);
    }
    c.state = Conn::State::Active;
    if (!first) stream.expires_after(limits_.header_timeout);

    // The whole header block first, so that its raw form can be judged
    // and the body's limit chosen by its target before anything is parsed.
    boost::system::error_code ec;
    std::size_t head_size = 0;
    // Where the search for the block's end resumes: a block sent in many
    // small pieces is scanned once, not once per piece.
    std::size_t scanned = 0;
    for (;;) {
      const std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
      if (const auto end = data.find("\r\n\r\n", scanned); end != std::string_view::npos) {
        head_size = end + 4;
        break;
      }
      scanned = data.size() < 3 ? 0 : data.size() - 3;
      if (buf.size() > limits_.header_limit) {
        ec = beast::http::error::header_limit;
        break;
      }
      auto [rec, n] = co_await stream.async_read_some(buf.prepare(16 * 1024), use_nothrow);
      if (rec) {
        ec = rec;
        break;
      }
      buf.commit(n);
    }
    const std::string_view block(static_cast<const char*>(buf.data().data()), head_size);
    if (!ec && HasFoldedLine(block)) ec = beast::http::error::bad_field;
    const bool gateway = UnderGatewayRoot(TargetOf(block));
    BodyBudgetShare budget;  // outlives the request below

    beast::http::request_parser<beast::http::string_body> parser;
    parser.header_limit(limits_.header_limit);
    parser.body_limit(gateway ? limits_.api_body_limit : limits_.body_limit);
    if (!ec) {
      const std::size_t used = parser.put(asio::buffer(buf.data().data(), head_size), ec);
      buf.consume(used);
      if (!ec && !parser.is_header_done()) ec = beast::http::error::bad_field;
      if (!ec && UnsupportedFraming(parser.get().base())) ec = beast::http::error::bad_transfer_encoding;
      if (!ec && BadHost(parser.get().base())) ec = beast::http::error::bad_field;
    }
    const std::size_t head_fields = ec ? 0 : FieldCount(parser.get().base());
    if (!ec && !parser.is_done()) {
      // Bodies over 1 MiB (only the gateway API takes them) share a budget,
      // so that a burst of them cannot take the process's memory; past it
      // they are turned away before they are read. A chunked one may grow
      // to its limit, so it counts as that large.
      const auto body_max = gateway ? limits_.api_body_limit : limits_.body_limit;
      const std::uint64_t size = parser.content_length().value_or(parser.chunked() ? body_max : 0);
      if (size > kTrimAfterBody && size <= body_max) {
        if (large_bodies_ + size > limits_.large_body_budget) {
          stream.expires_after(limits_.header_timeout);
          auto [wec, n] = co_await asio::async_write(stream, asio::buffer(kBusy), use_nothrow);
          if (!wec) co_await Linger(stream);
          co_return;
        }
        budget.Take(large_bodies_, size);
      }
      stream.expires_after(limits_.body_timeout);
      const auto expect = parser.get()[beast::http::field::expect];
      if (parser.get().version() >= 11 && EqualFoldASCII(expect, "100-continue")) {
        std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(kContinue), use_nothrow);
        if (ec) co_return;
      }
      // A body that came in with its header block (nearly every API call)
      // is parsed where it lies: the stream's read would take the same
      // bytes from the buffer, only a loop turn and a composed operation
      // later. What is missing is read as before.
      parser.eager(true);
      while (!ec && !parser.is_done() && buf.size() > 0) buf.consume(parser.put(buf.data(), ec));
      if (ec == beast::http::error::need_more) ec = {};
      if (!ec && !parser.is_done()) {
        std::tie(ec, std::ignore) = co_await beast::http::async_read(stream, buf, parser, use_nothrow);
      }
      // The parser adds a chunked body's trailer fields to the headers,
      // where they would pass for fields a proxy in front has checked
      // (a Cookie, an Origin, X-Forwarded-For). No handler reads trailers.
      if (!ec && FieldCount(parser.get().base()) != head_fields) ec = beast::http::error::bad_field;
    }
    if (ec == beast::http::error::body_limit && gateway) {
      // The gateway API answers an oversized body itself, in the caller's
      // own error shape: its handler gets the part that was read, which
      // does not decode. The rest is never read, so the connection closes.
      auto req = Request::From(parser.release(), remote);
      if (!req) co_return;
      ResponseWriter w(stream, req->Msg().version(), false);
      w.SetWriteTimeout(limits_.write_timeout);
      try {
        co_await root_(*req, w);
      } catch (...) {
        co_return;
      }
      stream.expires_after(limits_.header_timeout);
      co_await w.Finish(false);
      co_await Linger(stream);
      co_return;
    }
    if (ec) {
      const auto answer = ParseFailureAnswer(ec);
      if (!answer.empty()) {
        stream.expires_after(limits_.header_timeout);
        auto [wec, n] = co_await asio::async_write(stream, asio::buffer(answer), use_nothrow);
        // The client may still be sending the body it was refused.
        if (!wec && (ec == beast::http::error::body_limit || ec == beast::http::error::buffer_overflow)) {
          co_await Linger(stream);
        }
      }
      co_return;
    }
    stream.expires_never();

    TrimAfterLargeBody trim;
    trim.due = parser.get().body().capacity() >= kTrimAfterBody;
    auto req = Request::From(parser.release(), remote);
    if (!req) {
      co_await asio::async_write(stream, asio::buffer(kBadRequest), use_nothrow);
      co_return;
    }
    const bool head = req->Verb() == Method::HEAD;
    ResponseWriter w(stream, req->Msg().version(), head,
                     AcceptsGzip(req->Msg()[beast::http::field::accept_encoding]));
    w.SetWriteTimeout(limits_.write_timeout);
    bool aborted = false;
    try {
      co_await root_(*req, w);
    } catch (const AbortHandler&) {
      aborted = true;
    } catch (...) {
      // The handler chain recovers from faults itself; anything that gets
      // here still must not take the connection's answer with it.
      if (w.Sent()) {
        aborted = true;
      } else {
        w.Reset();
        w.WriteHeader(500);
      }
    }
    const auto log_refused = [&] {
      if (w.RefusedHeader().empty()) return;
      log_->Error("http: header jawaban berisi CR, LF atau NUL; dijawab 500",
                  {{"header", w.RefusedHeader()}, {"method", req->MethodText()}, {"path", req->Path()},
                   {"request_id", req->request_id}});
    };
    if (aborted) {
      log_refused();
      co_return;
    }
    const bool keep_alive = req->KeepAlive() && !shutting_down_;
    auto done = co_await w.Finish(keep_alive);
    log_refused();
    if (!done || !keep_alive || w.MustClose()) co_return;
    first = false;
  }
}

}  // namespace qv::httpapi
