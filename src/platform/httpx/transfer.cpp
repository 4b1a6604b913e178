#include "platform/httpx/transfer.hpp"

#include <utility>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstring>

#include "core/text.hpp"
#include "platform/httpx/fields.hpp"
#include "platform/httpx/trust.hpp"

namespace qv::httpx::detail {
namespace {

// While the reader is behind, a transfer stops taking data once this much
// is buffered; curl then stops reading the socket and TCP flow control
// holds the sender back.
constexpr std::size_t kBodyBufferLimit = 64 * 1024;
constexpr std::size_t kHeaderFields = 16;

}  // namespace

Transfer::Transfer(std::shared_ptr<Multi> multi, Request req, std::shared_ptr<const Target> target)
    : multi_(std::move(multi)), req_(std::move(req)), target_(std::move(target)), phase_timer_(multi_->executor()) {}

std::string Transfer::label() const { return MethodOp(req_.method) + " " + Quote(url().redacted); }

Transfer::~Transfer() { Detach(); }

Result<std::shared_ptr<Transfer>> Transfer::Make(std::shared_ptr<Multi> multi, Request req) {
  std::shared_ptr<const Target> target = multi->TargetFor(req.url);
  const URLInfo& url = target->info;
  if (!IsToken(req.method)) {
    return Fail(Wrap(Quote(url.redacted), Error::New("httpx: invalid method " + Quote(req.method))));
  }
  auto label = [&] { return MethodOp(req.method) + " " + Quote(url.redacted); };
  if (!EqualFoldASCII(url.scheme, "http") && !EqualFoldASCII(url.scheme, "https")) {
    return Fail(Wrap(label(), Error::New("httpx: unsupported protocol scheme " + Quote(url.scheme))));
  }
  for (const auto& h : req.headers) {
    if (!IsToken(h.name)) {
      return Fail(Wrap(label(), Error::New("httpx: invalid header field name " + Quote(h.name))));
    }
    // The value itself may be a credential: never shown.
    if (!IsFieldValue(h.value)) {
      return Fail(Wrap(label(), Error::New("httpx: invalid header field value for " + Quote(h.name))));
    }
  }
  // A HEAD request carries no body (and its answer none to wait for).
  if (req.method == "HEAD") req.body.clear();
  return std::make_shared<Transfer>(std::move(multi), std::move(req), std::move(target));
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

CURL* Transfer::ReleaseEasy() {
  // Not reset: the next transfer keeps the client's own settings and sets
  // every option of its own (see Setup).
  CURL* easy = std::exchange(easy_, nullptr);
  Detach();
  return easy;
}

Result<void> Transfer::Setup() {
  bool fresh = false;
  easy_ = multi_->NewEasy(fresh);
  if (easy_ == nullptr) return Fail(Wrap(label(), Error::New("httpx: out of memory")));

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, opt, value);
  };
  if (fresh) {
    // The same for every transfer of this client: set once per handle.
    const Transport& tr = multi_->transport();
    auto ms = [](auto d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    set(CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
    set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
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
    // environment with rules of its own; which one is set per transfer.
    set(CURLOPT_NOPROXY, multi_->no_proxy().c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // The trusted certificates were read when the client was made; curl
    // reads no file of its own (see trust.hpp).
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &UseTrust);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(multi_->trust()));
    // Removing a transfer whose host name is still being looked up would
    // otherwise wait for the resolver thread: seconds on a loop thread when
    // a call is cancelled early.
    set(CURLOPT_QUICK_EXIT, 1L);
  }

  // Everything below is this transfer's own, set on every use of the
  // handle: nothing of the handle's previous transfer may remain.
  set(CURLOPT_PRIVATE, this);
  set(CURLOPT_ERRORBUFFER, errbuf_);
  // A parsed URL spares curl its own parse, and curl takes it over any URL
  // text left on the handle; a URL given as text clears the parsed one a
  // previous transfer left, which would otherwise win.
  if (target_->parsed != nullptr) {
    set(CURLOPT_CURLU, target_->parsed);
  } else {
    set(CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
    set(CURLOPT_URL, req_.url.c_str());
  }
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PREREQDATA, this);
  set(CURLOPT_OPENSOCKETDATA, this);

  // Each branch names the method in full: HTTPGET and POST clear a HEAD
  // left by the previous transfer, and the custom method is always set.
  const std::string& m = req_.method;
  if (m == "HEAD") {
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_NOBODY, 1L);
    set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  } else if (!req_.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
    set(CURLOPT_POSTFIELDS, req_.body.data());
    set(CURLOPT_CUSTOMREQUEST, m != "POST" ? m.c_str() : static_cast<const char*>(nullptr));
  } else {
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_CUSTOMREQUEST, m != "GET" ? m.c_str() : static_cast<const char*>(nullptr));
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

  set(CURLOPT_PROXY, multi_->ProxyFor(url().https).c_str());
  set(CURLOPT_HTTPPROXYTUNNEL, req_.allow_address && Proxied() ? 1L : 0L);
  if (rc != CURLE_OK) return Fail(CurlError(rc));
  return Ok();
}

Error Transfer::CurlError(CURLcode code) const {
  if (refused_) return Wrap(label(), Error(ErrAddressNotAllowed));
  std::string_view text = errbuf_[0] != '\0' ? std::string_view(errbuf_) : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string msg = ScrubURLs(text, url());
  Error cause = code == CURLE_OPERATION_TIMEDOUT ? Timeout(msg) : Error::New(msg);
  return Wrap(label(), cause);
}

void Transfer::Close() {
  // Dispatched: dropping a response on the multi handle's own thread (the
  // usual case, after its body was read) costs no loop turn.
  asio::dispatch(multi_->executor(), [self = shared_from_this()] {
    // A transfer that ended already (the usual case) needs no error.
    if (self->easy() == nullptr) return;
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
    // A transfer that ended without fault has nothing more to give.
    const bool last = done_ && !error_;
    read_.Complete(Piece{std::exchange(buf_, std::string()), last});
    Resume();
  } else if (error_) {
    read_.Complete(Fail(*error_));
  } else if (done_) {
    read_.Complete(Piece{std::string(), true});
  }
}

void Transfer::Resume() {
  if (!paused_ || easy_ == nullptr) return;
  paused_ = false;
  // The upstream's silence is counted again from now: until now the
  // reader held it back.
  body_at_ = Clock::now();
  if (auto p = BodyPhase()) Arm(p->deadline);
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
  t->body_at_ = Clock::now();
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
    // Room for a provider's usual header block at once, not grown field by
    // field.
    fields_.reserve(kHeaderFields);
    return true;
  }
  if (line.empty()) {
    block_open_ = false;
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return true;
    status_ = static_cast<int>(code);
    headers_done_ = true;
    BodyBegins();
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

}  // namespace qv::httpx::detail
