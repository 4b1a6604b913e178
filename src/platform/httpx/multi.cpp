#include "platform/httpx/multi.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/text.hpp"
#include "platform/httpx/transfer.hpp"
#include "platform/httpx/trust.hpp"

namespace qv::httpx::detail {
namespace {

using boost::system::error_code;

// libcurl keeps one connection cache for all hosts and cannot bound idle
// connections per host. The cache has room for 200 idle connections to
// each of 64 hosts, more upstream hosts than a deployment calls, so it
// never evicts below the per-host figure; idle connections still expire
// after Transport::idle_connection_timeout.
constexpr long kConnectionCacheSize = 200 * 64;
// Easy handles kept for new transfers: enough for a burst of calls,
// a few hundred kilobytes at most.
constexpr std::size_t kSpareEasy = 64;
// URLs kept parsed: far more than the upstream endpoints a worker calls.
// Once full the lot is dropped and filled again (transfers under way hold
// their own).
constexpr std::size_t kKeptTargets = 256;

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// An io_context told it is run by one thread gets no strand: a strand over
// it orders nothing more and costs a queue hop on every socket event, timer
// and call. Asio has no public accessor for the hint; its scheduler is the
// io_context's implementation service.
asio::any_io_executor Serialised(asio::any_io_executor ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    asio::io_context& ctx = asio::query(*io, asio::execution::context);
    if (asio::use_service<asio::detail::scheduler>(ctx).concurrency_hint() == 1) return ex;
  }
  return asio::make_strand(std::move(ex));
}

std::string EnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

Multi::Multi(asio::any_io_executor ex, const Transport& transport, std::chrono::milliseconds limit)
    : exec_(Serialised(std::move(ex))),
      transport_(transport),
      limit_(limit),
      http_proxy_(EnvAny("HTTP_PROXY", "http_proxy")),
      https_proxy_(EnvAny("HTTPS_PROXY", "https_proxy")),
      no_proxy_(EnvAny("NO_PROXY", "no_proxy")),
      trust_(transport.ca_pem.empty() ? SystemTrust() : TrustFromPEM(transport.ca_pem)),
      timer_(exec_) {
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
  for (CURL* easy : spare_) curl_easy_cleanup(easy);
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

int Multi::OnSocket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
  auto* m = static_cast<Multi*>(userp);
  // A transfer that no longer needs to write has handed curl its whole
  // request (or waits for a 100 Continue, which it finds out itself).
  if (what != CURL_POLL_REMOVE && (what & CURL_POLL_OUT) == 0) {
    if (auto t = m->active_.find(easy); t != m->active_.end()) t->second->WriteSettled();
  }
  auto it = m->sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it != m->sockets_.end()) {
      it->second->want = 0;
      if (!it->second->owned) m->Forget(it);
    }
    return 0;
  }
  if (it == m->sockets_.end()) {
    auto s = std::make_shared<Socket>(m->exec_);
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
  if (timeout_ms == 0) {
    m->timer_.cancel();
    // A transfer being added is acted on by Start itself, right after.
    if (m->starting_) {
      m->act_now_ = true;
    } else {
      m->PostTimeout();
    }
    return 0;
  }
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
  auto s = std::make_shared<Socket>(exec_);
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

void Multi::PostTimeout() {
  if (timeout_posted_) return;
  timeout_posted_ = true;
  asio::post(exec_, [self = weak_from_this()] {
    auto m = self.lock();
    if (!m) return;
    m->timeout_posted_ = false;
    if (!m->closing_) m->Act(CURL_SOCKET_TIMEOUT, 0);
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
  starting_ = true;
  CURLMcode rc = curl_multi_add_handle(multi_, t->easy());
  starting_ = false;
  if (rc != CURLM_OK) {
    act_now_ = false;
    Finish(*t, Wrap(t->label(), Error::New(curl_multi_strerror(rc))));
    return;
  }
  // Start is never called from inside a curl callback, so the new transfer
  // is driven from here rather than from a posted zero timeout.
  if (std::exchange(act_now_, false)) Act(CURL_SOCKET_TIMEOUT, 0);
}

void Multi::Finish(Transfer& t, std::optional<Error> err) {
  CURL* easy = t.easy();
  if (easy == nullptr) return;
  // Keeps the transfer alive until it has been told.
  auto keep = active_.extract(easy);
  curl_multi_remove_handle(multi_, easy);
  // Only a transfer that ran to its end leaves its handle as a new one
  // needs it; one stopped midway (paused, cancelled, failed) is let go.
  if (!err && spare_.size() < kSpareEasy) {
    spare_.push_back(t.ReleaseEasy());
  } else {
    t.Detach();
  }
  t.Done(std::move(err));
}

std::shared_ptr<const Target> Multi::TargetFor(const std::string& url) {
  {
    std::lock_guard lock(targets_mu_);
    if (auto it = targets_.find(url); it != targets_.end()) return it->second;
  }
  auto t = std::make_shared<Target>();
  t->info = InspectURL(url);
  const bool http = t->info.https || EqualFoldASCII(t->info.scheme, "http");
  if (!t->info.secrets.empty() || !http) return t;
  // The flags curl itself parses a URL's text with; a URL it cannot parse
  // goes to it as text, so that it reports the fault as it always does.
  CURLU* u = curl_url();
  if (u == nullptr) return t;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    curl_url_cleanup(u);
    return t;
  }
  t->parsed = u;
  std::lock_guard lock(targets_mu_);
  if (targets_.size() >= kKeptTargets) targets_.clear();
  targets_.emplace(url, t);
  return t;
}

CURL* Multi::NewEasy(bool& fresh) {
  fresh = spare_.empty();
  if (fresh) return curl_easy_init();
  CURL* easy = spare_.back();
  spare_.pop_back();
  return easy;
}
}  // namespace qv::httpx::detail
