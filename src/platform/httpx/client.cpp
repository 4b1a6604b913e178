#include "platform/httpx/client.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "core/text.hpp"
#include "platform/httpx/url.hpp"

namespace qv::httpx {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// While the reader is behind, a transfer stops taking data once this much
// is buffered; curl then stops reading the socket and TCP flow control
// holds the sender back.
constexpr std::size_t kBodyBufferLimit = 64 * 1024;

// libcurl keeps one connection cache for all hosts and cannot bound idle
// connections per host. The cache has room for 200 idle connections to
// each of 64 hosts, more upstream hosts than a deployment calls, so it
// never evicts below the per-host figure; idle connections still expire
// after Transport::idle_connection_timeout.
constexpr long kConnectionCacheSize = 200 * 64;

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::string EnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Field values may hold any byte but control characters (tab excepted):
// a CR or LF would let a value add header lines of its own.
bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The optional white space around a field value: spaces and tabs only.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Header fields the client derives from the URL and body itself.
bool IsFramingHeader(std::string_view name) {
  for (std::string_view h : {"Host", "Content-Length", "Transfer-Encoding", "Trailer"}) {
    if (EqualFoldASCII(name, h)) return true;
  }
  return false;
}

// "Post", "Get": how error texts name the method.
std::string MethodOp(std::string_view method) {
  if (method.empty()) return {};
  std::string op(method.substr(0, 1));
  op += ToLowerASCII(method.substr(1));
  return op;
}

Error Timeout(std::string_view text) {
  return Error::Wrapped(std::string(text), Error(ErrDeadlineExceeded));
}

// A caller's completion handler on its way to the strand, with the work
// guard that keeps the caller's executor from running out of work while
// the answer is pending.
template <class T>
struct Waiter {
  template <class Handler>
    requires(!std::is_same_v<std::decay_t<Handler>, Waiter>)
  explicit Waiter(Handler&& h)
      : work(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
        handler(std::forward<Handler>(h)) {}

  asio::any_io_executor work;
  // Takes over the caller's cancellation slot; cancellation is bound to
  // this handler's own slot.
  asio::any_completion_handler<void(T)> handler;
};

// A parked Waiter. It is completed through the caller's executor, never
// inline on the strand.
template <class T>
class Pending {
public:
  bool Active() const { return waiter_.has_value(); }
  std::uint64_t id() const { return id_; }

  void Set(Waiter<T> w, std::uint64_t id) {
    // Emplaced, never assigned: move assignment of any_completion_handler
    // recurses endlessly in Boost 1.81.
    waiter_.emplace(std::move(w));
    id_ = id;
  }

  void Complete(T value) {
    Waiter<T> w(std::move(*waiter_));
    waiter_.reset();
    asio::post(w.work, [h = std::move(w.handler), v = std::move(value)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(v));
    });
  }

private:
  std::optional<Waiter<T>> waiter_;
  std::uint64_t id_ = 0;
};

}  // namespace

namespace detail {

class Transfer;

// One curl multi handle, its sockets and its timer. Everything here runs on
// the strand: a multi handle and its easy handles must never be used from
// two threads at once.
class Multi : public std::enable_shared_from_this<Multi> {
public:
  using Strand = asio::strand<asio::any_io_executor>;

  Multi(asio::any_io_executor ex, const Transport& transport, std::chrono::milliseconds limit);
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  const Strand& strand() const { return strand_; }
  const Transport& transport() const { return transport_; }
  std::chrono::milliseconds limit() const { return limit_; }
  const std::string& ProxyFor(bool https) const { return https ? https_proxy_ : http_proxy_; }
  const std::string& no_proxy() const { return no_proxy_; }

  // Adds a prepared transfer to the multi handle.
  void Start(const std::shared_ptr<Transfer>& t);
  // Takes a transfer out of the multi handle for good: on completion, on
  // error, on cancellation and when its response is dropped. Never called
  // from inside a curl callback.
  void Finish(Transfer& t, std::optional<Error> err);

  // A socket for the transfer's connection; curl closes it through
  // OnCloseSocket, whichever transfer uses the connection by then.
  curl_socket_t OpenSocket(const curl_sockaddr& addr, std::weak_ptr<Transfer> owner);
  static int OnCloseSocket(void* clientp, curl_socket_t fd);

private:
  struct Socket {
    explicit Socket(const Strand& s) : fd(s) {}
    asio::posix::stream_descriptor fd;
    // Opened by OnOpenSocket and closed by OnCloseSocket; the others
    // (the resolver's wake-up pipe) belong to curl and are only watched.
    bool owned = false;
    bool open = true;
    // Told once when its TCP connection is up, which starts the TLS phase.
    std::weak_ptr<Transfer> owner;
    bool connected = false;
    int want = 0;
    bool reading = false;
    bool writing = false;
  };
  using SocketMap = std::unordered_map<curl_socket_t, std::shared_ptr<Socket>>;

  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
  static int OnTimer(CURLM* multi, long timeout_ms, void* userp);

  void Watch(const std::shared_ptr<Socket>& s, curl_socket_t fd);
  void WatchOne(const std::shared_ptr<Socket>& s, curl_socket_t fd, bool Socket::*busy, int bit,
                asio::posix::descriptor_base::wait_type wait, int select);
  void Forget(SocketMap::iterator it);
  static void NoteConnected(Socket& s, curl_socket_t fd);
  void Act(curl_socket_t fd, int events);
  void Drain();

  Strand strand_;
  Transport transport_;
  std::chrono::milliseconds limit_;
  std::string http_proxy_;
  std::string https_proxy_;
  std::string no_proxy_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  SocketMap sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  bool closing_ = false;
};

// One request from Send to the end of its body.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
  Transfer(std::shared_ptr<Multi> multi, Request req, URLInfo url, std::string label);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  static Result<std::shared_ptr<Transfer>> Make(std::shared_ptr<Multi> multi, Request req);

  const std::string& label() const { return label_; }
  CURL* easy() const { return easy_; }

  template <class Handler>
  void InitiateSend(Handler&& h);
  template <class Handler>
  void InitiateRead(Handler&& h);
  // Stops the transfer if it is still running (response dropped or body
  // cut short).
  void Close();

  // Read by Send once the header block is complete.
  int status() const { return status_; }
  Headers TakeHeaders() { return Headers(std::move(fields_)); }

  // Strand only.
  void Connected();
  Result<void> Setup();
  void Begin();
  void Detach();
  void Done(std::optional<Error> err);
  Error CurlError(CURLcode code) const;

private:
  struct Phase {
    Clock::time_point deadline;
    // Null while the request is still being written: that has no limit,
    // the deadline only says when to look again.
    const char* timeout = nullptr;
  };

  static size_t OnHeader(char* data, size_t size, size_t n, void* userp);
  static size_t OnBody(char* data, size_t size, size_t n, void* userp);
  static int OnPrereq(void* userp, char* peer_ip, char*, int, int);
  static curl_socket_t OnOpenSocket(void* userp, curlsocktype purpose, curl_sockaddr* addr);
  static int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);

  template <class T>
  void BindCancel(Waiter<T>& w, std::uint64_t id);
  void Cancel(std::uint64_t id);
  bool HeaderLine(std::string_view line);
  void ServeRead();
  void Resume();
  // The request's address policy, for a connection curl opens or uses.
  bool Allowed(const asio::ip::address& a);
  bool Proxied() const { return !multi_->ProxyFor(url_.https).empty(); }

  Phase CurrentPhase();
  void Arm(Clock::time_point at);
  void CheckPhase();
  void StopPhase();

  std::shared_ptr<Multi> multi_;
  Request req_;
  URLInfo url_;
  // "Post \"https://host/path\"": how error texts name the request.
  std::string label_;
  std::atomic<std::uint64_t> next_op_{0};

  // Strand only from here on.
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};

  Clock::time_point start_;
  std::optional<Clock::time_point> connected_at_;  // TCP connection up
  std::optional<Clock::time_point> ready_at_;      // connection set up
  std::optional<Clock::time_point> sent_at_;   // request written
  asio::steady_timer phase_timer_;
  std::uint64_t phase_gen_ = 0;
  bool phase_armed_ = false;
  Clock::time_point phase_at_;

  bool block_open_ = false;
  bool headers_done_ = false;
  int status_ = 0;
  std::vector<Header> fields_;

  std::string buf_;
  bool paused_ = false;
  bool done_ = false;
  // The address policy refused a connection.
  bool refused_ = false;
  std::optional<Error> error_;

  Pending<Result<void>> send_;
  Pending<Result<std::string>> read_;
};

// ---- Multi ----

Multi::Multi(asio::any_io_executor ex, const Transport& transport, std::chrono::milliseconds limit)
    : strand_(asio::make_strand(std::move(ex))),
      transport_(transport),
      limit_(limit),
      http_proxy_(EnvAny("HTTP_PROXY", "http_proxy")),
      https_proxy_(EnvAny("HTTPS_PROXY", "https_proxy")),
      no_proxy_(EnvAny("NO_PROXY", "no_proxy")),
      timer_(strand_) {
  GlobalInit();
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kConnectionCacheSize);
}

Multi::~Multi() {
  // Transfers hold the multi alive, so none is left; cleanup closes the
  // cached connections through OnCloseSocket.
  closing_ = true;
  curl_multi_cleanup(multi_);
  for (auto& [fd, s] : sockets_) {
    s->open = false;
    error_code ec;
    if (s->owned) {
      s->fd.close(ec);
    } else {
      s->fd.release();
    }
  }
}

int Multi::OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* m = static_cast<Multi*>(userp);
  auto it = m->sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it != m->sockets_.end()) {
      it->second->want = 0;
      if (!it->second->owned) m->Forget(it);
    }
    return 0;
  }
  if (it == m->sockets_.end()) {
    auto s = std::make_shared<Socket>(m->strand_);
    error_code ec;
    s->fd.assign(fd, ec);
    // Failing the callback would fail every transfer of the multi handle;
    // an unwatched resolver pipe only runs into the connect timeout.
    if (ec) return 0;
    it = m->sockets_.emplace(fd, std::move(s)).first;
  }
  it->second->want = what;
  NoteConnected(*it->second, fd);
  m->Watch(it->second, fd);
  return 0;
}

int Multi::OnTimer(CURLM*, long timeout_ms, void* userp) {
  auto* m = static_cast<Multi*>(userp);
  if (m->closing_) return 0;
  if (timeout_ms < 0) {
    m->timer_.cancel();
    return 0;
  }
  // Never act from inside the callback: curl asks to be called back, even
  // for a zero timeout.
  m->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  m->timer_.async_wait([self = m->weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto m = self.lock()) m->Act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

curl_socket_t Multi::OpenSocket(const curl_sockaddr& addr, std::weak_ptr<Transfer> owner) {
  int fd = ::socket(addr.family, addr.socktype | SOCK_CLOEXEC, addr.protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // The number may still name a watched descriptor curl closed on its own.
  if (auto it = sockets_.find(fd); it != sockets_.end()) Forget(it);
  auto s = std::make_shared<Socket>(strand_);
  s->owned = true;
  s->owner = std::move(owner);
  error_code ec;
  s->fd.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  sockets_.emplace(fd, std::move(s));
  return fd;
}

// A connecting socket has a peer once connect() has finished; curl does not
// say when that is, so it is looked at whenever curl changes its interest
// in the socket and when the socket turns writable.
void Multi::NoteConnected(Socket& s, curl_socket_t fd) {
  if (!s.owned || s.connected) return;
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
  s.connected = true;
  if (auto t = s.owner.lock()) t->Connected();
  s.owner.reset();
}

int Multi::OnCloseSocket(void* clientp, curl_socket_t fd) {
  auto* m = static_cast<Multi*>(clientp);
  auto it = m->sockets_.find(fd);
  if (it != m->sockets_.end() && !it->second->owned) {
    m->Forget(it);
    it = m->sockets_.end();
  }
  if (it == m->sockets_.end()) return ::close(fd);
  it->second->open = false;
  error_code ec;
  it->second->fd.close(ec);
  m->sockets_.erase(it);
  return ec ? -1 : 0;
}

void Multi::Forget(SocketMap::iterator it) {
  it->second->open = false;
  it->second->fd.release();
  sockets_.erase(it);
}

void Multi::Watch(const std::shared_ptr<Socket>& s, curl_socket_t fd) {
  using W = asio::posix::descriptor_base;
  WatchOne(s, fd, &Socket::reading, CURL_POLL_IN, W::wait_read, CURL_CSELECT_IN);
  WatchOne(s, fd, &Socket::writing, CURL_POLL_OUT, W::wait_write, CURL_CSELECT_OUT);
}

// A wait in one direction. Asio re-arms the descriptor for every wait, so a
// socket that is already ready completes at once, as curl expects.
void Multi::WatchOne(const std::shared_ptr<Socket>& s, curl_socket_t fd, bool Socket::*busy, int bit,
                     asio::posix::descriptor_base::wait_type wait, int select) {
  if (closing_ || !s->open || (s->want & bit) == 0 || (*s).*busy) return;
  (*s).*busy = true;
  s->fd.async_wait(wait, [self = weak_from_this(), s, fd, busy, bit, select](const error_code& ec) {
    (*s).*busy = false;
    auto m = self.lock();
    if (!m || !s->open) return;
    if ((s->want & bit) != 0 && ec != asio::error::operation_aborted) {
      if (select == CURL_CSELECT_OUT) NoteConnected(*s, fd);
      m->Act(fd, ec ? CURL_CSELECT_ERR : select);
    }
    m->Watch(s, fd);
  });
}

void Multi::Act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  Drain();
}

void Multi::Drain() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    auto t = it->second;
    Finish(*t, code == CURLE_OK ? std::nullopt : std::optional<Error>(t->CurlError(code)));
  }
}

void Multi::Start(const std::shared_ptr<Transfer>& t) {
  if (auto r = t->Setup(); !r) {
    t->Detach();
    t->Done(std::move(r.error()));
    return;
  }
  active_.emplace(t->easy(), t);
  t->Begin();
  if (CURLMcode rc = curl_multi_add_handle(multi_, t->easy()); rc != CURLM_OK) {
    Finish(*t, Wrap(t->label(), Error::New(curl_multi_strerror(rc))));
  }
}

void Multi::Finish(Transfer& t, std::optional<Error> err) {
  CURL* easy = t.easy();
  if (easy == nullptr) return;
  // Keeps the transfer alive until it has been told.
  auto keep = active_.extract(easy);
  curl_multi_remove_handle(multi_, easy);
  t.Detach();
  t.Done(std::move(err));
}

// ---- Transfer ----

Transfer::Transfer(std::shared_ptr<Multi> multi, Request req, URLInfo url, std::string label)
    : multi_(std::move(multi)),
      req_(std::move(req)),
      url_(std::move(url)),
      label_(std::move(label)),
      phase_timer_(multi_->strand()) {}

Transfer::~Transfer() { Detach(); }

Result<std::shared_ptr<Transfer>> Transfer::Make(std::shared_ptr<Multi> multi, Request req) {
  URLInfo url = InspectURL(req.url);
  if (!IsToken(req.method)) {
    return Fail(Wrap(Quote(url.redacted), Error::New("httpx: invalid method " + Quote(req.method))));
  }
  std::string label = MethodOp(req.method) + " " + Quote(url.redacted);
  if (!EqualFoldASCII(url.scheme, "http") && !EqualFoldASCII(url.scheme, "https")) {
    return Fail(Wrap(label, Error::New("httpx: unsupported protocol scheme " + Quote(url.scheme))));
  }
  for (const auto& h : req.headers) {
    if (!IsToken(h.name)) {
      return Fail(Wrap(label, Error::New("httpx: invalid header field name " + Quote(h.name))));
    }
    // The value itself may be a credential: never shown.
    if (!IsFieldValue(h.value)) {
      return Fail(Wrap(label, Error::New("httpx: invalid header field value for " + Quote(h.name))));
    }
  }
  // A HEAD request carries no body (and its answer none to wait for).
  if (req.method == "HEAD") req.body.clear();
  return std::make_shared<Transfer>(std::move(multi), std::move(req), std::move(url), std::move(label));
}

void Transfer::Detach() {
  if (easy_ != nullptr) {
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  if (header_list_ != nullptr) {
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
  }
}

Result<void> Transfer::Setup() {
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return Fail(Wrap(label(), Error::New("httpx: out of memory")));
  const Transport& tr = multi_->transport();
  auto ms = [](auto d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, opt, value);
  };
  set(CURLOPT_PRIVATE, this);
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, req_.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);

  const std::string& m = req_.method;
  if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (!req_.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
    set(CURLOPT_POSTFIELDS, req_.body.data());
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Exactly the caller's fields: curl's own Accept and form Content-Type
  // are suppressed unless the caller set them.
  std::string line;
  for (const auto& h : req_.headers) {
    if (IsFramingHeader(h.name)) continue;
    line.assign(h.name);
    // "Name:" would delete the field in curl; "Name;" sends it empty.
    line.append(h.value.empty() ? ";" : ": ");
    line.append(h.value);
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  if (!req_.headers.Has("Accept")) header_list_ = curl_slist_append(header_list_, "Accept:");
  if (!req_.headers.Has("Content-Type")) header_list_ = curl_slist_append(header_list_, "Content-Type:");
  set(CURLOPT_HTTPHEADER, header_list_);

  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
  set(CURLOPT_PREREQDATA, this);
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  set(CURLOPT_XFERINFODATA, this);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, this);
  set(CURLOPT_CLOSESOCKETFUNCTION, &Multi::OnCloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, multi_.get());

  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Connect and TLS handshake are timed separately by the phase timer;
  // curl's own limit only backs it up.
  set(CURLOPT_CONNECTTIMEOUT_MS, ms(tr.connect_timeout + tr.tls_handshake_timeout));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(tr.keep_alive.count()));
  set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(tr.keep_alive.count()));
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(tr.idle_connection_timeout.count()));
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, ms(tr.expect_continue_timeout));
  if (multi_->limit().count() > 0) set(CURLOPT_TIMEOUT_MS, ms(multi_->limit()));

  // An explicit (possibly empty) proxy keeps curl from reading the
  // environment with rules of its own.
  set(CURLOPT_PROXY, multi_->ProxyFor(url_.https).c_str());
  set(CURLOPT_NOPROXY, multi_->no_proxy().c_str());
  if (req_.allow_address && Proxied()) set(CURLOPT_HTTPPROXYTUNNEL, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  if (!tr.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(tr.ca_pem.data()), tr.ca_pem.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (rc != CURLE_OK) return Fail(CurlError(rc));
  return Ok();
}

Error Transfer::CurlError(CURLcode code) const {
  if (refused_) return Wrap(label(), Error(ErrAddressNotAllowed));
  std::string_view text = errbuf_[0] != '\0' ? std::string_view(errbuf_) : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string msg = ScrubURLs(text, url_);
  Error cause = code == CURLE_OPERATION_TIMEDOUT ? Timeout(msg) : Error::New(msg);
  return Wrap(label(), cause);
}

template <class T>
void Transfer::BindCancel(Waiter<T>& w, std::uint64_t id) {
  auto slot = asio::get_associated_cancellation_slot(w.handler);
  if (!slot.is_connected()) return;
  slot.assign([self = weak_from_this(), strand = multi_->strand(), id](asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    asio::post(strand, [self, id] {
      if (auto t = self.lock()) t->Cancel(id);
    });
  });
}

template <class Handler>
void Transfer::InitiateSend(Handler&& h) {
  std::uint64_t id = ++next_op_;
  Waiter<Result<void>> w(std::forward<Handler>(h));
  // Bound before the strand has the waiter: it may complete it (and clear
  // the slot) on another thread right away.
  BindCancel(w, id);
  asio::post(multi_->strand(), [self = shared_from_this(), w = std::move(w), id]() mutable {
    self->send_.Set(std::move(w), id);
    self->multi_->Start(self);
  });
}

template <class Handler>
void Transfer::InitiateRead(Handler&& h) {
  std::uint64_t id = ++next_op_;
  Waiter<Result<std::string>> w(std::forward<Handler>(h));
  BindCancel(w, id);
  asio::post(multi_->strand(), [self = shared_from_this(), w = std::move(w), id]() mutable {
    if (self->read_.Active()) {
      Pending<Result<std::string>> other;
      other.Set(std::move(w), id);
      other.Complete(Fail(Wrap(self->label(), Error::New("httpx: concurrent Read on one response"))));
      return;
    }
    self->read_.Set(std::move(w), id);
    self->ServeRead();
  });
}

void Transfer::Close() {
  asio::post(multi_->strand(), [self = shared_from_this()] {
    self->multi_->Finish(*self, Wrap(self->label(), Error::New("httpx: response body closed")));
  });
}

void Transfer::Cancel(std::uint64_t id) {
  if ((send_.Active() && send_.id() == id) || (read_.Active() && read_.id() == id)) {
    multi_->Finish(*this, Wrap(label(), Error(ErrCanceled)));
  }
}

void Transfer::Done(std::optional<Error> err) {
  StopPhase();
  done_ = true;
  if (err && !error_) error_ = std::move(err);
  if (send_.Active()) {
    if (error_) {
      send_.Complete(Fail(*error_));
    } else if (headers_done_) {
      send_.Complete(Ok());
    } else {
      send_.Complete(Fail(Wrap(label(), Error::New("httpx: no response header block"))));
    }
  }
  ServeRead();
}

void Transfer::ServeRead() {
  if (!read_.Active()) return;
  if (!buf_.empty()) {
    read_.Complete(std::exchange(buf_, std::string()));
    Resume();
  } else if (error_) {
    read_.Complete(Fail(*error_));
  } else if (done_) {
    read_.Complete(std::string());
  }
}

void Transfer::Resume() {
  if (!paused_ || easy_ == nullptr) return;
  paused_ = false;
  // May deliver the held-back data through OnBody before returning.
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

size_t Transfer::OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (t->buf_.size() >= kBodyBufferLimit) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buf_.append(data, len);
  t->ServeRead();
  return len;
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  return t->HeaderLine(std::string_view(data, len)) ? len : 0;
}

bool Transfer::HeaderLine(std::string_view line) {
  // Trailers of a chunked body are not part of the response's headers.
  if (headers_done_) return true;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!block_open_) {
    // The status line opens each block; interim (1xx) blocks are dropped.
    block_open_ = true;
    fields_.clear();
    return true;
  }
  if (line.empty()) {
    block_open_ = false;
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return true;
    status_ = static_cast<int>(code);
    headers_done_ = true;
    StopPhase();
    if (send_.Active()) send_.Complete(Ok());
    return true;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous field.
    if (fields_.empty()) return true;
    fields_.back().value.push_back(' ');
    fields_.back().value.append(TrimOWS(line));
    return true;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  fields_.push_back(Header{std::string(line.substr(0, colon)), std::string(TrimOWS(line.substr(colon + 1)))});
  return true;
}

curl_socket_t Transfer::OnOpenSocket(void* userp, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(userp);
  // With a proxy in between, this socket goes to the proxy; the peer is
  // judged once the tunnel is up (OnPrereq).
  if (t->req_.allow_address && !t->Proxied()) {
    std::optional<asio::ip::address> a;
    if (addr->family == AF_INET && addr->addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      a = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (addr->family == AF_INET6 && addr->addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      a = asio::ip::address_v6(bytes, in6->sin6_scope_id);
    }
    if (!a || !t->Allowed(*a)) return CURL_SOCKET_BAD;
  }
  return t->multi_->OpenSocket(*addr, t->weak_from_this());
}

bool Transfer::Allowed(const asio::ip::address& a) {
  if (req_.allow_address(a)) return true;
  refused_ = true;
  return false;
}

void Transfer::Connected() {
  if (connected_at_ || ready_at_) return;
  connected_at_ = Clock::now();
  Arm(CurrentPhase().deadline);
}

int Transfer::OnPrereq(void* userp, char* peer_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->req_.allow_address) {
    // The connection about to carry the request, new or reused. A tunnel
    // through the proxy (CONNECT answered) is the proxy's to judge.
    long tunnel = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    if (!(t->Proxied() && tunnel / 100 == 2)) {
      boost::system::error_code ec;
      auto a = asio::ip::make_address(peer_ip != nullptr ? peer_ip : "", ec);
      if (ec || !t->Allowed(a)) return CURL_PREREQFUNC_ABORT;
    }
  }
  auto now = Clock::now();
  t->ready_at_ = now;
  t->sent_at_.reset();
  if (t->req_.body.empty()) t->sent_at_ = now;
  t->Arm(t->CurrentPhase().deadline);
  return CURL_PREREQFUNC_OK;
}

int Transfer::OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->ready_at_ && !t->sent_at_ && static_cast<std::size_t>(ulnow) >= t->req_.body.size()) {
    t->sent_at_ = Clock::now();
    t->Arm(t->CurrentPhase().deadline);
  }
  return 0;
}

void Transfer::Begin() {
  start_ = Clock::now();
  Arm(CurrentPhase().deadline);
}

// Where the transfer stands before its header block: connecting, in the
// TLS handshake (or a proxy's CONNECT), writing the request, or waiting
// for the answer.
Transfer::Phase Transfer::CurrentPhase() {
  const Transport& tr = multi_->transport();
  auto now = Clock::now();
  if (!ready_at_) {
    if (!connected_at_) return {start_ + tr.connect_timeout, "httpx: connect timeout"};
    return {*connected_at_ + tr.tls_handshake_timeout,
            url_.https ? "httpx: TLS handshake timeout" : "httpx: connect timeout"};
  }
  if (!sent_at_) {
    curl_off_t uploaded = 0;
    curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    if (static_cast<std::size_t>(uploaded) < req_.body.size()) return {now + tr.response_header_timeout, nullptr};
    sent_at_ = now;
  }
  return {*sent_at_ + tr.response_header_timeout, "httpx: timeout awaiting response headers"};
}

// Keeps the phase timer at the earliest deadline asked for; a later one is
// picked up when the timer fires and the phase is looked at again.
void Transfer::Arm(Clock::time_point at) {
  if (headers_done_ || done_) return;
  if (phase_armed_ && phase_at_ <= at) return;
  phase_armed_ = true;
  phase_at_ = at;
  std::uint64_t gen = ++phase_gen_;
  phase_timer_.expires_at(at);
  phase_timer_.async_wait([self = weak_from_this(), gen](const error_code&) {
    auto t = self.lock();
    if (!t || gen != t->phase_gen_) return;
    t->phase_armed_ = false;
    t->CheckPhase();
  });
}

void Transfer::CheckPhase() {
  if (headers_done_ || easy_ == nullptr) return;
  Phase p = CurrentPhase();
  if (p.timeout != nullptr && Clock::now() >= p.deadline) {
    multi_->Finish(*this, Wrap(label(), Timeout(p.timeout)));
    return;
  }
  Arm(p.deadline);
}

void Transfer::StopPhase() {
  ++phase_gen_;
  phase_armed_ = false;
  phase_timer_.cancel();
}

}  // namespace detail

// ---- public surface ----

namespace {

template <class T, class Init>
auto Initiate(Init init) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(std::move(init), asio::use_awaitable);
}

// The coroutines below hold what they use by value, not through `this`: a
// call may outlive the Client or Response object it was made on.
Task<Result<Response>> SendOn(std::shared_ptr<detail::Multi> multi, Request req) {
  auto made = detail::Transfer::Make(std::move(multi), std::move(req));
  if (!made) co_return Fail(std::move(made.error()));
  std::shared_ptr<detail::Transfer> t = std::move(*made);
  // Asio throws at a co_await when the caller's cancellation has already
  // fired; that becomes ErrCanceled here.
  std::optional<Result<void>> r;
  // The operation is a named local: g++ 12 destroys a lambda temporary
  // inside a co_await expression twice.
  auto op = Initiate<void>([t](auto h) { t->InitiateSend(std::move(h)); });
  try {
    r = co_await std::move(op);
  } catch (const boost::system::system_error&) {
    r = Fail(Wrap(t->label(), Error(ErrCanceled)));
  }
  if (!*r) co_return Fail(std::move(r->error()));
  Response resp(t);
  resp.status = t->status();
  resp.headers = t->TakeHeaders();
  co_return resp;
}

Task<Result<std::string>> ReadFrom(std::shared_ptr<detail::Transfer> t) {
  if (!t) co_return Fail(Error::New("httpx: read of a closed response"));
  auto op = Initiate<std::string>([t](auto h) { t->InitiateRead(std::move(h)); });
  try {
    co_return co_await std::move(op);
  } catch (const boost::system::system_error&) {
  }
  co_return Fail(Wrap(t->label(), Error(ErrCanceled)));
}

}  // namespace

Task<Result<Response>> Client::Send(Request req) const { return SendOn(multi_, std::move(req)); }

Response::Response(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    Close();
    status = other.status;
    headers = std::move(other.headers);
    t_ = std::move(other.t_);
  }
  return *this;
}

Response::~Response() { Close(); }

void Response::Close() {
  if (t_) t_->Close();
  t_.reset();
}

Task<Result<std::string>> Response::Read() { return ReadFrom(t_); }

Task<Result<std::string>> Response::ReadAll(std::size_t limit) {
  std::string out;
  for (;;) {
    auto chunk = co_await Read();
    if (!chunk) co_return Fail(std::move(chunk.error()));
    if (chunk->empty()) break;
    if (chunk->size() > limit - out.size()) {
      out.append(*chunk, 0, limit - out.size());
      Close();
      break;
    }
    out.append(*chunk);
  }
  co_return out;
}

Transport NewTransport() { return Transport{}; }

Client New(asio::any_io_executor ex) { return New(std::move(ex), NewTransport()); }

Client NewWithTimeout(asio::any_io_executor ex, std::chrono::milliseconds limit) {
  return New(std::move(ex), NewTransport(), limit);
}

Client New(asio::any_io_executor ex, const Transport& transport, std::chrono::milliseconds limit) {
  return Client(std::make_shared<detail::Multi>(std::move(ex), transport, limit));
}

}  // namespace qv::httpx
