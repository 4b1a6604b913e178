// The phase timers of a transfer: connecting, the TLS handshake (or a
// proxy's CONNECT exchange), the wait for the response's header block, the
// wait for the body's first piece and the silences within the body each
// have a limit of their own; writing the request has none.
#include "platform/httpx/transfer.hpp"

#include <algorithm>

namespace qv::httpx::detail {
namespace {

// While the request is being written the phase timer looks again this
// often at most. Curl says when it stops writing on a connection (see
// Multi::OnSocket), but not for one stream of several on a shared HTTP/2
// connection: this bounds how late the answer's wait can start then.
constexpr Clock::duration kWriteLook = std::chrono::milliseconds(250);

}  // namespace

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

void Transfer::WriteSettled() {
  if (!ready_at_ || sent_at_ || headers_done_ || done_) return;
  Arm(CurrentPhase().deadline);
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
            url().https ? "httpx: TLS handshake timeout" : "httpx: connect timeout"};
  }
  if (!sent_at_) {
    curl_off_t uploaded = 0;
    curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    if (static_cast<std::size_t>(uploaded) < req_.body.size()) {
      return {now + std::min<Clock::duration>(tr.response_header_timeout, kWriteLook), nullptr};
    }
    sent_at_ = now;
  }
  return {*sent_at_ + tr.response_header_timeout, "httpx: timeout awaiting response headers", true};
}

std::optional<Transfer::Phase> Transfer::BodyPhase() const {
  const Transport& tr = multi_->transport();
  if (paused_) return std::nullopt;
  if (!body_at_) {
    if (tr.first_body_timeout.count() <= 0 || !sent_at_) return std::nullopt;
    return Phase{*sent_at_ + tr.first_body_timeout, "httpx: batas waktu menunggu badan respons", true};
  }
  if (tr.body_idle_timeout.count() <= 0) return std::nullopt;
  return Phase{*body_at_ + tr.body_idle_timeout, "httpx: badan respons diam melewati batas waktu"};
}

// Keeps the phase timer at the earliest deadline asked for; a later one is
// picked up when the timer fires and the phase is looked at again (so a
// body that keeps coming costs no timer work per piece).
void Transfer::Arm(Clock::time_point at) {
  if (done_) return;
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
  if (done_ || easy_ == nullptr) return;
  const std::optional<Phase> p = headers_done_ ? BodyPhase() : std::optional<Phase>(CurrentPhase());
  if (!p) return;
  if (p->timeout != nullptr && Clock::now() >= p->deadline) {
    Error e = Timeout(p->timeout);
    if (p->answer) e = Error::Tagged(ErrAnswerTimeout, std::string(p->timeout), Error(ErrDeadlineExceeded));
    multi_->Finish(*this, Wrap(label(), std::move(e)));
    return;
  }
  Arm(p->deadline);
}

void Transfer::BodyBegins() {
  // The timer stays as it is: when it fires before the body's own deadline
  // it is only set again (CheckPhase looks at the body's phase from now
  // on), which is cheaper than cancelling it on every call.
  // An answer that came before the request was written in full (an early
  // refusal) waits for its body from now.
  if (!sent_at_) sent_at_ = Clock::now();
  if (auto p = BodyPhase()) Arm(p->deadline);
}

void Transfer::StopPhase() {
  ++phase_gen_;
  phase_armed_ = false;
  phase_timer_.cancel();
}

}  // namespace qv::httpx::detail
