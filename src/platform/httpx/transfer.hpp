// One request from Send to the end of its body: its easy handle and the
// callbacks curl makes for it, the phase timers that bound connecting, the
// TLS handshake and the wait for the header block, and the parked handlers
// of its caller. Internal to the httpx package.
#pragma once

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "platform/httpx/client.hpp"
#include "platform/httpx/multi.hpp"
#include "platform/httpx/url.hpp"
#include "platform/httpx/waiter.hpp"

namespace qv::httpx::detail {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// A timeout of the transport, as callers test for it.
inline Error Timeout(std::string_view text) {
  return Error::Wrapped(std::string(text), Error(ErrDeadlineExceeded));
}

// A piece of a response's body. The piece that ends the body says so, so
// that a reader taking the whole body needs no further read to learn it.
struct Piece {
  std::string data;
  bool last = false;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
public:
  Transfer(std::shared_ptr<Multi> multi, Request req, std::shared_ptr<const Target> target);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  static Result<std::shared_ptr<Transfer>> Make(std::shared_ptr<Multi> multi, Request req);

  // "Post \"https://host/path\"": how error texts name the request. Made
  // only when something fails.
  std::string label() const;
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

  // On the multi handle's executor only.
  void Connected();
  // Curl no longer waits to write on the transfer's connection: the
  // request may be written in full, which starts the wait for the answer.
  void WriteSettled();
  Result<void> Setup();
  void Begin();
  void Detach();
  // Gives the easy handle up for another transfer, with the rest of curl's
  // state freed; null when it had none.
  CURL* ReleaseEasy();
  void Done(std::optional<Error> err);
  Error CurlError(CURLcode code) const;

private:
  struct Phase {
    Clock::time_point deadline;
    // Null while the request is still being written: that has no limit,
    // the deadline only says when to look again.
    const char* timeout = nullptr;
    // The wait for the answer to begin (ErrAnswerTimeout).
    bool answer = false;
  };

  static size_t OnHeader(char* data, size_t size, size_t n, void* userp);
  static size_t OnBody(char* data, size_t size, size_t n, void* userp);
  static int OnPrereq(void* userp, char* peer_ip, char*, int, int);
  static curl_socket_t OnOpenSocket(void* userp, curlsocktype purpose, curl_sockaddr* addr);

  template <class T>
  void BindCancel(Waiter<T>& w, std::uint64_t id);
  void Cancel(std::uint64_t id);
  bool HeaderLine(std::string_view line);
  void ServeRead();
  void Resume();
  // The request's address policy, for a connection curl opens or uses.
  bool Allowed(const asio::ip::address& a);
  bool Proxied() const { return !multi_->ProxyFor(url().https).empty(); }
  const URLInfo& url() const { return target_->info; }

  Phase CurrentPhase();
  // The deadline of the body's next piece, once the header block is in;
  // nothing while no limit applies (none set, or the reader holds the
  // transfer back).
  std::optional<Phase> BodyPhase() const;
  void Arm(Clock::time_point at);
  void CheckPhase();
  void StopPhase();
  // The header block is complete: the body's limits take over.
  void BodyBegins();

  std::shared_ptr<Multi> multi_;
  Request req_;
  std::shared_ptr<const Target> target_;
  std::atomic<std::uint64_t> next_op_{0};

  // On the multi handle's executor only from here on.
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};

  Clock::time_point start_;
  std::optional<Clock::time_point> connected_at_;  // TCP connection up
  std::optional<Clock::time_point> ready_at_;      // connection set up
  std::optional<Clock::time_point> sent_at_;   // request written
  // The last piece of the body taken (or the moment a held-back transfer
  // was let go again).
  std::optional<Clock::time_point> body_at_;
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
  Pending<Result<Piece>> read_;
};

template <class T>
void Transfer::BindCancel(Waiter<T>& w, std::uint64_t id) {
  auto slot = asio::get_associated_cancellation_slot(w.handler);
  if (!slot.is_connected()) return;
  slot.assign([self = weak_from_this(), ex = multi_->executor(), id](asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    asio::post(ex, [self, id] {
      if (auto t = self.lock()) t->Cancel(id);
    });
  });
}

template <class Handler>
void Transfer::InitiateSend(Handler&& h) {
  std::uint64_t id = ++next_op_;
  Waiter<Result<void>> w(std::forward<Handler>(h));
  // Bound before the multi handle has the waiter: it may complete it (and clear
  // the slot) on another thread right away.
  BindCancel(w, id);
  // Dispatched: a caller on the multi handle's own thread starts the
  // transfer at once instead of a loop turn later. The caller's code never
  // runs inside a curl callback (completions are posted), so this is never
  // re-entered from curl.
  asio::dispatch(multi_->executor(), [self = shared_from_this(), w = std::move(w), id]() mutable {
    self->send_.Set(std::move(w), id);
    self->multi_->Start(self);
  });
}

template <class Handler>
void Transfer::InitiateRead(Handler&& h) {
  std::uint64_t id = ++next_op_;
  Waiter<Result<Piece>> w(std::forward<Handler>(h));
  BindCancel(w, id);
  // Dispatched, as a send is: a piece already buffered is handed over
  // without a loop turn on the multi handle's side.
  asio::dispatch(multi_->executor(), [self = shared_from_this(), w = std::move(w), id]() mutable {
    if (self->read_.Active()) {
      Pending<Result<Piece>> other;
      other.Set(std::move(w), id);
      other.Complete(Fail(Wrap(self->label(), Error::New("httpx: concurrent Read on one response"))));
      return;
    }
    self->read_.Set(std::move(w), id);
    self->ServeRead();
  });
}

}  // namespace qv::httpx::detail
