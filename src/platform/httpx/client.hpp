// The outbound HTTP client: every call to upstream AI providers and payment
// services goes through it.
//
// One Client owns one libcurl multi handle driven by Asio on its executor
// (behind a private strand unless that executor's io_context is run by one
// thread), so it keeps a shared pool of connections (HTTP/1.1 keep-alive and
// HTTP/2 multiplexing) and can be used from any thread or executor at once.
// Copies share the same pool.
//
// Redirects are never followed: a 3xx answer is the response. Error texts
// name the method and the URL without user-info, query or fragment, since
// one provider takes its API key in the query.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"

namespace qv::httpx {

// A request's address policy refused the address a connection would go to
// (or went to).
inline const Sentinel ErrAddressNotAllowed{"httpx: destination address not allowed"};
// The answer did not begin in time: its header block, or the first piece
// of its body, did not come within the transport's limit. Also
// ErrDeadlineExceeded, as every timeout is.
inline const Sentinel ErrAnswerTimeout{"httpx: jawaban tidak dimulai dalam batas waktu"};

struct Header {
  std::string name;
  std::string value;
};

// Header fields in the order they were added; names may repeat and are
// matched without regard to ASCII case.
class Headers {
public:
  Headers() = default;
  Headers(std::initializer_list<Header> fields) : fields_(fields) {}
  explicit Headers(std::vector<Header> fields) : fields_(std::move(fields)) {}

  void Add(std::string name, std::string value);
  // The first value of the field, or an empty text when there is none.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

private:
  std::vector<Header> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url{};
  // Host, Content-Length, Transfer-Encoding and Trailer are set by the
  // client from the URL and the body; values given here are not sent.
  Headers headers{};
  std::string body{};
  // When set, every address the request may be sent to is judged by it:
  // each address the host name resolved to, before a connection to it is
  // opened, and the peer of the connection actually used (a new or a
  // reused one) before the request is written. A refusal ends the request
  // with ErrAddressNotAllowed. Through an outbound proxy the proxy resolves
  // and connects, so its own address is not judged and the request is
  // tunnelled (CONNECT) to keep the proxy out of the judged connection.
  std::function<bool(const boost::asio::ip::address&)> allow_address{};
};

namespace detail {
class Multi;
class Transfer;
}  // namespace detail

// A response whose header block has arrived. The body streams behind it:
// the transfer is paused while the reader is behind, so at most a small
// buffer is held per response. Destroying an unfinished response aborts its
// transfer (the connection is closed, not reused).
class Response {
public:
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

  int status = 0;
  Headers headers;

  // An empty response (what Asio needs to carry a Result<Response>).
  Response() = default;
  // Made by Client::Send.
  explicit Response(std::shared_ptr<detail::Transfer> t);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  // The next piece of the body: everything that arrived since the last
  // call, waiting for data when none is buffered. An empty text means the
  // body is complete. Only one Read may be outstanding at a time.
  Task<Result<std::string>> Read();

  // The rest of the body. With a limit, at most that many bytes are
  // returned and the remainder is not downloaded: the transfer stops and
  // later reads fail.
  Task<Result<std::string>> ReadAll(std::size_t limit = kNoLimit);

private:
  void Close();

  std::shared_ptr<detail::Transfer> t_;
};

// Connection settings shared by every client.
struct Transport {
  // DNS lookup and TCP connect (to the server or the proxy).
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::seconds keep_alive{30};
  // From the TCP connection to the end of the TLS handshake (including a
  // proxy's CONNECT exchange).
  std::chrono::milliseconds tls_handshake_timeout{10'000};
  // How long a request that sent "Expect: 100-continue" waits before
  // sending its body anyway.
  std::chrono::milliseconds expect_continue_timeout{1'000};
  // From the end of sending the request to the end of the response's
  // header block.
  std::chrono::milliseconds response_header_timeout{10'000};
  // From the end of sending the request to the first piece of the body
  // (or its end, when it has none); zero: no limit. A provider that sends
  // its header block at once and then thinks (a stream's first event) is
  // held to this, not to the header limit.
  std::chrono::milliseconds first_body_timeout{0};
  // Once the body has begun, the longest the upstream may send nothing;
  // zero: no limit. Time the transfer spends held back by a reader that is
  // behind does not count: it is not the upstream that is silent.
  std::chrono::milliseconds body_idle_timeout{0};
  // Idle connections older than this are not reused.
  std::chrono::seconds idle_connection_timeout{90};
  // When set, the PEM certificates trusted instead of the system's CA
  // bundle (tests trust their own certificate this way).
  std::string ca_pem;
};

// The settings of every upstream connection.
Transport NewTransport();

class Client {
public:
  // Sends the request and waits for the response's header block; the body
  // is then read from the Response. Cancellation through Asio (and so
  // WithTimeout) aborts the transfer at any point: while waiting here or
  // while reading the body. Errors carry ErrCanceled for the caller's
  // cancellation and ErrDeadlineExceeded for every timeout.
  Task<Result<Response>> Send(Request req) const;

  // Made by New.
  explicit Client(std::shared_ptr<detail::Multi> multi) : multi_(std::move(multi)) {}

private:
  std::shared_ptr<detail::Multi> multi_;
};

// The upstream client: NewTransport's settings, no overall limit (callers
// bound each call themselves, so streams may last long).
//
// Proxies come from the environment when the client is made: HTTPS_PROXY
// for https URLs, HTTP_PROXY for http URLs, NO_PROXY for exceptions (a
// comma-separated list of host names, which also cover their subdomains,
// IP addresses or CIDR ranges, or "*"). Each variable is read in upper case
// first and in lower case when the upper-case one is unset or empty.
Client New(boost::asio::any_io_executor ex);

// The same client with an overall limit on each call, from its start to the
// end of the body (payment services, price sources).
Client NewWithTimeout(boost::asio::any_io_executor ex, std::chrono::milliseconds limit);

// A client with explicit settings; a zero limit means none.
Client New(boost::asio::any_io_executor ex, const Transport& transport,
           std::chrono::milliseconds limit = std::chrono::milliseconds{0});

}  // namespace qv::httpx
