// A fake upstream provider for tests: a plain HTTP/1.1 server on a random
// loopback port, run on a thread of its own, that answers each request as
// the test scripts it (status, headers, body, a delay before the answer, or
// no answer at all) and records every request it received.
//
//   qv::fakes::FakeUpstream up;
//   up.Enqueue({.status = 401, .body = "bad key"});   // the next request
//   up.SetDefault({.status = 200, .body = "{}"});     // every later one
//   ... point the code under test at up.URL() ...
//   EXPECT_EQ(up.Requests().at(0).target, "/v1/chat/completions");
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::fakes {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as the fake received it.
struct FakeRequest {
  std::string method;
  std::string target;  // path and query, as sent
  Fields headers;      // in arrival order
  std::string body;

  // The first value of a header (name compared without regard to case);
  // empty when absent.
  std::string Header(std::string_view name) const;
};

// How to answer one request.
struct FakeReply {
  int status = 200;
  std::string body{};
  Fields headers{};  // Content-Length is set by the fake
  // Waited before the answer is written.
  std::chrono::milliseconds delay{0};
  // Read the request, then hold the connection open without answering
  // until the client gives up (or the fake is destroyed).
  bool hang = false;
  // A streamed answer: when set, these pieces are sent in place of body as
  // a chunked body, each after chunk_delay.
  std::vector<std::string> chunks{};
  std::chrono::milliseconds chunk_delay{0};
  // After the pieces, hold the body open until the client gives up.
  bool hold_open = false;
};

class FakeUpstream {
public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // Listens on 127.0.0.1 at a free port and serves until destroyed.
  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string URL() const;
  unsigned short Port() const;

  // Answers queued replies first, one per request, then the handler when
  // set, else the default reply (200 with "{}" until changed).
  void Enqueue(FakeReply r);
  void SetDefault(FakeReply r);
  void SetHandler(Handler h);

  // Every request received so far, in order.
  std::vector<FakeRequest> Requests() const;
  std::size_t RequestCount() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::fakes
