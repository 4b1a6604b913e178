// Request ids for requests that bring none: a prefix fixed at process start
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

// Whether a caller's own X-Request-Id may be taken as the request's id: 1
// to 128 letters, digits and "-_.:/+=@". It goes into every log line, the
// answer's header and the usage records, so nothing longer or stranger is
// carried; such a request gets a new id instead.
bool UsableRequestID(std::string_view id) noexcept;

}  // namespace qv::httpapi
