// One worker's HTTP/1.1 server: a listening socket of its own (SO_REUSEPORT,
// so every worker accepts on the same port and the kernel spreads new
// connections over them) and the connections it accepted, each served by
// one coroutine on the worker's io_context from its first request to its
// close.
//
// Time limits: the request's header block must arrive within
// header_timeout (from the connection's start, or from the first byte of a
// later request), and its body within body_timeout after that; a
// kept-alive connection may wait idle_timeout for its next request.
// Running the handler has no limit, so streams may run long; but each
// write of the answer must make progress within write_timeout, or the
// connection closes. Bodies over their path's limit are refused with 413 (a
// declared length at once, a chunked body when it grows past it), before
// the rest is read. Bodies over 1 MiB share large_body_budget; one that
// would pass it is answered 503 before it is read. Header blocks with folded lines and transfer codings
// other than a single "chunked" are refused with 400: a proxy in front
// could read them as a different request.
//
// Each server keeps at most max_connections open: past that, a new
// connection first takes the place of an idle kept-alive one, else it is
// answered 503 and closed (a gateway API request by the busy handler, in
// its caller's shape, once its head has been read). A request's header
// block and any chunk
// lines and trailers of its body share a read buffer of header_limit plus
// 64 KiB; a chunked body with trailer fields is refused with 400.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "httpapi/router.hpp"
#include "platform/logger/logger.hpp"

namespace qv::httpapi {

struct Limits {
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds idle_timeout{120'000};
  // The longest a write of the answer may make no progress: a client that
  // stops reading loses its connection rather than holding it for ever.
  std::chrono::milliseconds write_timeout{60'000};
  // The largest request body read for pages, forms, sign-in and webhooks;
  // larger ones are answered 413.
  std::uint64_t body_limit = 1ULL << 20;
  // The same for the gateway API (/v1, /v1beta), whose requests carry
  // whole conversations and images.
  std::uint64_t api_body_limit = 32ULL << 20;
  // The bytes that bodies over 1 MiB may take at once, together, on this
  // server; a request that would pass it is answered 503 unread.
  std::uint64_t large_body_budget = 128ULL << 20;
  // The largest request header block; larger ones are answered 431.
  std::uint32_t header_limit = 1U << 20;
  // Open connections of this server at most.
  int max_connections = 10'000;
};

// Thrown by a handler to drop its connection without any further answer
// (for instance when a stream must end abruptly). Fault recovery passes it
// on instead of answering 500.
struct AbortHandler {};

// The address to listen on: HOST as an IP address or a name (resolved once,
// at start, the first address wins); errors read as the listen error.
Result<boost::asio::ip::tcp::endpoint> ListenEndpoint(const std::string& host, int port);

// Fails with the listen error ("listen tcp 0.0.0.0:3000: bind: Address
// already in use") when the address is taken, by anyone: the check binds
// without SO_REUSEPORT, which a port held by another instance refuses.
Result<void> CheckAddressFree(const boost::asio::ip::tcp::endpoint& ep);

class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
  HttpServer(boost::asio::io_context& io, Handler root, Limits limits, std::shared_ptr<logger::Logger> log);
  ~HttpServer();

  // Opens, binds (with SO_REUSEPORT) and listens. Call on the worker's
  // thread, or before its io_context runs.
  Result<void> Listen(const boost::asio::ip::tcp::endpoint& ep);
  // The bound port (useful after listening on port 0).
  std::uint16_t Port() const;

  // The answer to a gateway API request (/v1, /v1beta) on a connection
  // refused for want of room: the request's head is read (within a second
  // and 64 KiB), then the handler writes the answer; it must not wait on
  // anything. Without one, and for every other request, the refusal is a
  // plain 503. Call before Start.
  void SetBusyHandler(Handler h);

  // Starts accepting. A fatal accept error is handed to on_error once and
  // ends accepting.
  void Start(std::function<void(const Error&)> on_error);

  // From any thread: stop accepting, close idle connections, and close the
  // others once their current answer is complete.
  void BeginShutdown();
  // From any thread: close the connections that are idle now (repeated
  // while a shutdown waits; a connection that has sent nothing for 5
  // seconds counts as idle).
  void CloseIdle();
  // From any thread: close every connection at once.
  void CloseAll();
  // Connections currently open; readable from any thread.
  int Open() const noexcept { return open_.load(std::memory_order_acquire); }

private:
  struct Conn;

  Task<void> AcceptLoop(std::function<void(const Error&)> on_error);
  Task<void> Session(boost::asio::ip::tcp::socket sock);
  Task<void> Serve(Conn& c);
  // The busy handler's answer to a refused connection's request; false
  // when it gave none (no handler, not a gateway API request, a head that
  // did not come or does not parse).
  Task<bool> AnswerBusy(boost::beast::tcp_stream& stream);
  void CloseIdleNow();
  // Makes room for one more connection: closes the longest-idle kept-alive
  // one; false when none is idle.
  bool EvictIdle();

  boost::asio::io_context& io_;
  Handler root_;
  Handler busy_;
  Limits limits_;
  std::shared_ptr<logger::Logger> log_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::list<Conn*> conns_;  // touched on the worker's thread only
  bool shutting_down_ = false;
  int refusing_ = 0;
  std::uint64_t large_bodies_ = 0;  // held by bodies over 1 MiB in flight  // connections being answered 503 for want of room
  std::atomic<int> open_{0};
};

}  // namespace qv::httpapi
