#include "platform/redis/connection.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>
#include <vector>

#include "core/resolve.hpp"
#include "core/text.hpp"

namespace qv::redis {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code)>;

// An idle connection sends a PING every interval; one with commands waiting
// that has read nothing for two intervals is taken as dead, so callers
// without a deadline of their own are not left hanging on a lost peer.
constexpr auto kHealthInterval = std::chrono::seconds(5);
constexpr std::string_view kPing = "*1\r\n$4\r\nPING\r\n";
constexpr std::size_t kReadChunk = 64 * 1024;
// A batch buffer that grew past this for one large command is given back.
constexpr std::size_t kKeepBuffer = 1 << 20;

// A suspended operation: its handler and the executor it resumes on. It is
// always resumed through that executor, never inline on another thread.
class Resumer {
public:
  Resumer() = default;
  template <class H>
  Resumer(H&& h, const asio::any_io_executor& fallback)
      : ex_(asio::get_associated_executor(h, fallback)), h_(std::forward<H>(h)) {}

  Resumer(Resumer&&) noexcept = default;
  // Boost 1.81's any_completion_handler move assignment copies its source,
  // which wraps the handler in itself without end; move-construct instead.
  Resumer& operator=(Resumer&& other) noexcept {
    ex_ = std::move(other.ex_);
    Handler(std::move(other.h_)).swap(h_);
    return *this;
  }

  // Does nothing when there is no handler (or it was already posted). An
  // io_context's own executor is posted to as itself: through
  // any_io_executor the post would copy it twice more, type-erased.
  void Post(error_code ec) {
    if (!h_) return;
    if (const auto* io = ex_.target<asio::io_context::executor_type>()) {
      asio::post(*io, Call{std::move(h_), ec});
    } else if (const auto* tracked = ex_.target<asio::io_context::basic_executor_type<std::allocator<void>, 4>>()) {
      asio::post(*tracked, Call{std::move(h_), ec});
    } else {
      asio::post(ex_, Call{std::move(h_), ec});
    }
  }

private:
  // Move-only on purpose: any_completion_handler takes any callable, itself
  // included, so an accidental copy would compile and wrap it.
  struct Call {
    Handler h;
    error_code ec;
    Call(Handler handler, error_code e) : h(std::move(handler)), ec(e) {}
    Call(Call&&) = default;
    Call(const Call&) = delete;
    void operator()() { std::move(h)(ec); }
  };

  asio::any_io_executor ex_;
  Handler h_;
};

// A strand only orders handlers where the executor may run several at once;
// on a worker's single-threaded io_context it would cost a queue hop on
// every command, reply and socket event and order nothing.
asio::any_io_executor SerialExecutor(const asio::any_io_executor& ex) {
  if (RunsSerially(ex)) return ex;
  return asio::make_strand(ex);
}

Error Lost(const error_code& ec) { return Error::New("redis: connection lost: " + ec.message()); }

// A message pushed to a subscribed connection: ["message", channel, payload].
bool IsMessage(const Reply& r) {
  return r.IsArray() && r.elements.size() == 3 && r.elements[0].IsText() && r.elements[0].str == "message" &&
         r.elements[2].IsText();
}

struct Waiter {
  std::atomic<bool> done{false};
  // Replies still to read before the one that answers; touched by the
  // reading loop only.
  std::size_t replies = 1;
  Resumer handler;  // empty for the connection's own health-check PING
  Result<Reply> result;

  // The reply and a cancellation race; the first one wins.
  bool Claim() noexcept { return !done.exchange(true, std::memory_order_acq_rel); }

  void Complete(Result<Reply> r) {
    if (!Claim()) return;
    result = std::move(r);
    handler.Post({});
  }
};

// Cancelling stops only the wait: the command stays in the stream, and its
// reply is read and dropped, so the replies of later commands still match.
struct CancelWait {
  std::shared_ptr<Waiter> w;
  void operator()(asio::cancellation_type t) {
    if (t == asio::cancellation_type::none || !w->Claim()) return;
    w->handler.Post(asio::error::operation_aborted);
  }
};

class ConnectionImpl final : public Connection, public std::enable_shared_from_this<ConnectionImpl> {
public:
  ConnectionImpl(const asio::any_io_executor& ex, Endpoint ep, std::chrono::milliseconds dial_timeout,
                 std::shared_ptr<const Subscription> sub)
      : ex_(SerialExecutor(ex)),
        ep_(std::move(ep)),
        dial_timeout_(dial_timeout),
        sub_(std::move(sub)),
        socket_(ex_),
        read_buf_(new char[kReadChunk]) {
    if (ep_.tls) {
      tls_ctx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
      error_code ignored;
      tls_ctx_->set_default_verify_paths(ignored);
      tls_ctx_->set_verify_mode(ssl::verify_peer);
    }
  }

  static void Launch(const std::shared_ptr<ConnectionImpl>& c) { asio::co_spawn(c->ex_, Run(c), asio::detached); }

  Task<Result<Reply>> Exec(const Request& req) override { return Wait(req, true); }
  Task<Result<Reply>> ExecToEnd(const Request& req) override { return Wait(req, false); }
  std::size_t Outstanding() const noexcept override { return outstanding_.load(std::memory_order_relaxed); }
  void Close() override;

private:
  struct CancelWake {
    ConnectionImpl* c;
    void operator()(asio::cancellation_type t) {
      if (t == asio::cancellation_type::none) return;
      Resumer h;
      {
        std::lock_guard lk(c->mu_);
        h = std::move(c->wake_);
      }
      h.Post(asio::error::operation_aborted);
    }
  };

  // Queues req and waits for its reply; cancellable says whether the
  // caller's cancellation may end the wait.
  Task<Result<Reply>> Wait(const Request& req, bool cancellable);
  static Task<void> Run(std::shared_ptr<ConnectionImpl> self);
  Task<error_code> WaitForWork();
  Task<Result<void>> Dial();
  Task<Result<void>> DialSteps();
  template <class S>
  Task<Result<void>> Handshake(S& s);
  template <class S>
  Task<Error> Serve(S& s);
  template <class S>
  Task<Error> ReadLoop(S& s);
  template <class S>
  Task<Error> WriteLoop(S& s);
  Task<Error> Watchdog();
  template <class F>
  Result<void> Parse(std::string_view data, F&& on_reply);

  void Enqueue(const std::shared_ptr<Waiter>& w, std::string_view bytes);
  void Resolve(const std::shared_ptr<Waiter>& w, Result<Reply> r);
  void FailInflight(const Error& e);
  void FailPending(const Error& e);
  void CloseSocket();
  bool Closed();
  Error DialError(std::string_view what) const {
    return Error::New("redis: dial " + ep_.host + ":" + ep_.port + ": " + std::string(what));
  }

  // Runs the connection's handlers one at a time: the given executor when
  // it already does (a worker's own io_context), a strand of it otherwise.
  const asio::any_io_executor ex_;
  const Endpoint ep_;
  const std::chrono::milliseconds dial_timeout_;
  const std::shared_ptr<const Subscription> sub_;
  std::unique_ptr<ssl::context> tls_ctx_;

  // Used on ex_ only.
  tcp::socket socket_;
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
  std::unique_ptr<char[]> read_buf_;
  Parser parser_;
  std::string write_buf_;
  std::deque<std::shared_ptr<Waiter>> inflight_;  // written, in reply order
  bool read_progress_ = false;

  // Shared with the callers' threads.
  std::mutex mu_;
  std::string pending_bytes_;  // encoded commands not yet handed to the writer
  std::vector<std::shared_ptr<Waiter>> pending_;
  Resumer wake_;  // the task, while it waits for commands
  bool closed_ = false;
  std::atomic<std::size_t> outstanding_{0};
};

Task<Result<Reply>> ConnectionImpl::Wait(const Request& req, bool cancellable) {
  auto w = std::make_shared<Waiter>();
  w->replies = std::max<std::size_t>(1, req.commands());
  auto [ec] = co_await asio::async_initiate<decltype(use_nothrow), void(error_code)>(
      [this, &w, &req, cancellable](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        w->handler = Resumer(std::move(handler), ex_);
        if (cancellable && slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{w});
        Enqueue(w, req.bytes());
      },
      use_nothrow);
  if (ec) co_return Fail(Wrap("redis", Error(ErrCanceled)));
  co_return std::move(w->result);
}

void ConnectionImpl::Enqueue(const std::shared_ptr<Waiter>& w, std::string_view bytes) {
  Resumer wake;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      w->Complete(Fail(ErrClosed));
      return;
    }
    pending_bytes_.append(bytes);
    pending_.push_back(w);
    outstanding_.fetch_add(1, std::memory_order_relaxed);
    wake = std::move(wake_);
  }
  wake.Post({});
}

void ConnectionImpl::Resolve(const std::shared_ptr<Waiter>& w, Result<Reply> r) {
  outstanding_.fetch_sub(1, std::memory_order_relaxed);
  w->Complete(std::move(r));
}

void ConnectionImpl::FailInflight(const Error& e) {
  for (auto& w : inflight_) Resolve(w, Fail(e));
  inflight_.clear();
}

void ConnectionImpl::FailPending(const Error& e) {
  std::vector<std::shared_ptr<Waiter>> failed;
  {
    std::lock_guard lk(mu_);
    failed.swap(pending_);
    pending_bytes_.clear();
  }
  for (auto& w : failed) Resolve(w, Fail(e));
}

bool ConnectionImpl::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

void ConnectionImpl::CloseSocket() {
  error_code ignored;
  if (tls_) tls_->next_layer().close(ignored);
  socket_.close(ignored);
}

void ConnectionImpl::Close() {
  Resumer wake;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    wake = std::move(wake_);
  }
  wake.Post({});
  asio::post(ex_, [self = shared_from_this()] { self->CloseSocket(); });
}

Task<error_code> ConnectionImpl::WaitForWork() {
  auto [ec] = co_await asio::async_initiate<decltype(use_nothrow), void(error_code)>(
      [this](auto handler) {
        std::unique_lock lk(mu_);
        if (closed_ || !pending_.empty()) {
          lk.unlock();
          Resumer(std::move(handler), ex_).Post({});
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        wake_ = Resumer(std::move(handler), ex_);
        lk.unlock();
        if (slot.is_connected()) slot.template emplace<CancelWake>(CancelWake{this});
      },
      use_nothrow);
  co_return ec;
}

Task<void> ConnectionImpl::Run(std::shared_ptr<ConnectionImpl> self) {
  for (;;) {
    co_await self->WaitForWork();
    if (self->Closed()) break;
    if (auto d = co_await self->Dial(); !d) {
      self->CloseSocket();
      self->FailPending(self->Closed() ? Error(ErrClosed) : Error::Tagged(ErrNotSent, d.error().message(), d.error()));
      continue;
    }
    if (self->sub_ && self->sub_->on_subscribed) self->sub_->on_subscribed();
    // Not a conditional expression: GCC 12 miscompiles co_await inside one.
    auto serve = self->ep_.tls ? self->Serve(*self->tls_) : self->Serve(self->socket_);
    Error broken = co_await std::move(serve);
    self->CloseSocket();
    self->FailInflight(self->Closed() ? Error(ErrClosed) : broken);
  }
  self->FailInflight(ErrClosed);
  self->FailPending(ErrClosed);
}

Task<Result<void>> ConnectionImpl::Dial() {
  using namespace asio::experimental::awaitable_operators;
  parser_ = Parser{};
  write_buf_.clear();
  read_progress_ = false;
  // On ex_, where the awaitable operators are safe; the name lookup gives
  // up with the rest when the timer fires.
  asio::steady_timer timer(ex_, dial_timeout_);
  auto r = co_await (DialSteps() || timer.async_wait(use_nothrow));
  if (r.index() == 1) co_return Fail(DialError("i/o timeout"));
  co_return std::move(std::get<0>(r));
}

Task<Result<void>> ConnectionImpl::DialSteps() {
  auto endpoints = co_await ResolveHost(ep_.host, ep_.port);
  if (!endpoints) {
    if (endpoints.error().Is(ErrCanceled)) co_return Fail(endpoints.error());
    co_return Fail(DialError(endpoints.error().message()));
  }
  if (ep_.tls) tls_ = std::make_unique<ssl::stream<tcp::socket>>(ex_, *tls_ctx_);
  tcp::socket& sock = ep_.tls ? tls_->next_layer() : socket_;
  // Close() may have run while the name was resolved; it cannot run
  // between this check and the connect, both being on ex_.
  if (Closed()) co_return Fail(ErrClosed);
  auto [cec, peer] = co_await asio::async_connect(sock, *endpoints, use_nothrow);
  if (cec) co_return Fail(DialError(cec.message()));
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  if (!ep_.tls) co_return co_await Handshake(socket_);

  if (SSL_set_tlsext_host_name(tls_->native_handle(), ep_.host.c_str()) != 1) {
    co_return Fail(DialError("tls: cannot set server name"));
  }
  tls_->set_verify_callback(ssl::host_name_verification(ep_.host));
  auto [hec] = co_await tls_->async_handshake(ssl::stream_base::client, use_nothrow);
  if (hec) co_return Fail(DialError("tls handshake: " + hec.message()));
  co_return co_await Handshake(*tls_);
}

template <class F>
Result<void> ConnectionImpl::Parse(std::string_view data, F&& on_reply) {
  while (!data.empty()) {
    auto used = parser_.Feed(data);
    if (!used) return Fail(used.error());
    data.remove_prefix(*used);
    if (parser_.Ready()) {
      if (auto r = on_reply(parser_.Take()); !r) return r;
    }
  }
  return Ok();
}

template <class S>
Task<Result<void>> ConnectionImpl::Handshake(S& s) {
  Request req;
  std::vector<std::string_view> names;
  if (!ep_.password.empty()) {
    if (ep_.user.empty()) {
      req.Push({"AUTH", ep_.password});
    } else {
      req.Push({"AUTH", ep_.user, ep_.password});
    }
    names.push_back("AUTH");
  }
  if (ep_.db != 0) {
    req.Begin(2);
    req.Arg("SELECT");
    req.Arg(ep_.db);
    names.push_back("SELECT");
  }
  if (sub_) {
    req.Push({"SUBSCRIBE", sub_->channel});
    names.push_back("SUBSCRIBE");
  }
  if (names.empty()) co_return Ok();

  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req.bytes()), use_nothrow);
  if (wec) co_return Fail(Lost(wec));
  std::size_t answered = 0;
  while (answered < names.size()) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(read_buf_.get(), kReadChunk), use_nothrow);
    if (rec) co_return Fail(Lost(rec));
    auto parsed = Parse(std::string_view(read_buf_.get(), n), [&](Reply r) -> Result<void> {
      // A message may follow the subscription in the same read.
      if (sub_ && IsMessage(r)) {
        if (sub_->on_message) sub_->on_message(r.elements[2].str);
        return Ok();
      }
      if (answered == names.size()) return Fail("redis: protocol error: reply without a command");
      const std::string_view name = names[answered++];
      // The server's text never repeats the password.
      if (r.IsError()) return Fail("redis: " + std::string(name) + ": " + r.str);
      return Ok();
    });
    if (!parsed) co_return parsed;
  }
  co_return Ok();
}

template <class S>
Task<Error> ConnectionImpl::Serve(S& s) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (ReadLoop(s) || WriteLoop(s) || Watchdog());
  co_return std::visit([](Error& e) { return std::move(e); }, r);
}

template <class S>
Task<Error> ConnectionImpl::ReadLoop(S& s) {
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(read_buf_.get(), kReadChunk), use_nothrow);
    if (ec) co_return Lost(ec);
    read_progress_ = true;
    auto parsed = Parse(std::string_view(read_buf_.get(), n), [this](Reply r) -> Result<void> {
      if (sub_ && IsMessage(r)) {
        if (sub_->on_message) sub_->on_message(r.elements[2].str);
        return Ok();
      }
      if (inflight_.empty()) return Fail("redis: protocol error: reply without a command");
      if (--inflight_.front()->replies > 0) return Ok();
      auto w = std::move(inflight_.front());
      inflight_.pop_front();
      Resolve(w, std::move(r));
      return Ok();
    });
    if (!parsed) co_return parsed.error();
  }
}

template <class S>
Task<Error> ConnectionImpl::WriteLoop(S& s) {
  for (;;) {
    if (auto ec = co_await WaitForWork(); ec) co_return Lost(ec);
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Error(ErrClosed);
      write_buf_.swap(pending_bytes_);
      for (auto& w : pending_) inflight_.push_back(std::move(w));
      pending_.clear();
    }
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(write_buf_), use_nothrow);
    if (ec) co_return Lost(ec);
    write_buf_.clear();
    if (write_buf_.capacity() > kKeepBuffer) std::string().swap(write_buf_);
  }
}

Task<Error> ConnectionImpl::Watchdog() {
  asio::steady_timer timer(ex_);
  int silent = 0;
  for (;;) {
    timer.expires_after(kHealthInterval);
    if (auto [ec] = co_await timer.async_wait(use_nothrow); ec) co_return Lost(ec);
    bool busy = !inflight_.empty();
    if (!busy) {
      std::lock_guard lk(mu_);
      busy = !pending_.empty();
    }
    if (read_progress_) {
      read_progress_ = false;
      silent = 0;
    } else if (busy && ++silent >= 2) {
      co_return Error::New("redis: connection lost: the server stopped answering");
    }
    if (!busy) Enqueue(std::make_shared<Waiter>(), kPing);
  }
}

}  // namespace

std::shared_ptr<Connection> Connection::Start(const boost::asio::any_io_executor& ex, Endpoint ep,
                                              std::chrono::milliseconds dial_timeout,
                                              std::shared_ptr<const Subscription> sub) {
  auto c = std::make_shared<ConnectionImpl>(ex, std::move(ep), dial_timeout, std::move(sub));
  ConnectionImpl::Launch(c);
  return c;
}

Result<Endpoint> ParseURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Fail(u.error().message());
  Endpoint ep;
  const std::string scheme = ToLowerASCII(u->scheme());
  if (scheme == "rediss") {
    ep.tls = true;
  } else if (scheme != "redis") {
    return Fail("invalid URL scheme: " + Quote(u->scheme()));
  }
  ep.host = u->host_address();
  if (ep.host.empty()) ep.host = "localhost";
  ep.port = u->port().empty() ? "6379" : std::string(u->port());
  if (u->has_userinfo()) {
    ep.user = u->user();
    ep.password = u->password();
  }
  const std::string path = u->path();
  if (!path.empty() && path != "/") {
    const std::string_view db = std::string_view(path).substr(1);
    auto [p, ec] = std::from_chars(db.data(), db.data() + db.size(), ep.db);
    if (path.front() != '/' || db.empty() || ec != std::errc() || p != db.data() + db.size() || ep.db < 0) {
      return Fail("invalid database number");
    }
  }
  // The query is not echoed: it may carry a password.
  if (u->has_query()) return Fail("unsupported URL query");
  return ep;
}

}  // namespace qv::redis
