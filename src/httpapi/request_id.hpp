// The server's own request ids, one for every request: a prefix fixed at process start
// (host name, "/", ten random letters and digits), "-", and a process-wide
// sequence number of at least six digits: "web-1/Ab3dE9kQ2z-000042".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::httpapi {

class RequestIDs {
public:
  // The prefix from this machine's host name and a secure random part.
  RequestIDs();
  explicit RequestIDs(std::string prefix) : prefix_(std::move(prefix)) {}

  // The next id; safe from any thread. The first is "<prefix>-000001".
  std::string Next();
  const std::string& Prefix() const noexcept { return prefix_; }

private:
  std::string prefix_;
  std::atomic<std::uint64_t> seq_{0};
};

// Whether a caller's own X-Request-Id may be echoed: 1 to 128 letters,
// digits and "-_.:/+=@". It goes into the answer's header and the request's
// log line (never into anything the server stores, which is keyed by the
// server's own id), so nothing longer or stranger is carried; such a
// request's answer carries the server's id instead.
bool UsableRequestID(std::string_view id) noexcept;

}  // namespace qv::httpapi
