// Connection tests and source-model listings: what they hand back, and the
// pure helpers around them. The sending side is in conntest.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "wire/format.hpp"

namespace qv::catalog {

// The stored key of an account cannot be unsealed. The operations wrap it
// together with the keyring's error; callers test it by identity.
inline const Sentinel ErrCredentialUnreadable{"catalog: kredensial akun tidak dapat didekripsi"};

// The whole exchange with the upstream (connect, send, answer headers and
// body) must finish within this.
inline constexpr std::chrono::milliseconds kProbeTimeout{10'000};
// What is read of an answer: a 2xx probe answer is read and thrown away up
// to kProbeDrainLimit; a non-2xx answer gives at most kSnippetLimit bytes
// of snippet; a model list is read up to kModelListLimit.
inline constexpr std::size_t kProbeDrainLimit = 65'536;
inline constexpr std::size_t kSnippetLimit = 400;
inline constexpr std::size_t kModelListLimit = 2'097'152;

// How a route is tested: a chat model by the smallest chat request, an
// image model through the upstream's model list (a real image costs the
// account money; the list shows the key works and names the model).
enum class ProbeKind { Chat, Image };

// A route serves images when its model generates images and no text, or,
// for a model without details, when its upstream name is an image model's.
bool IsImageRoute(bool model_images_only, std::string_view remote_model_id);

// The outcome of one connection test. Upstream and network failures are
// outcomes (OK false with a message), not errors.
struct ProbeResult {
  bool OK = false;
  std::string Title;    // "<format label> · <remote model id>"
  std::string Message;  // Indonesian; the key never appears in it
  std::int64_t LatencyMS = 0;  // to the answer's head or the failure; 0 when nothing was sent
  std::optional<int> Status;   // present only when an answer arrived
  // What was sent ("POST <url> · model <id>"), the URL without its query;
  // empty when nothing was.
  std::string Sent;
  // What a second look found when the first answer leaves the cause open
  // (a 404 to a chat request: whether the model list at the same base URL
  // answers and names the model); empty otherwise.
  std::string Checked;

  bool operator==(const ProbeResult&) const = default;
};

// The outcome of one source-model listing.
struct SourceModelList {
  bool OK = false;
  std::string Architecture;  // the wire format's label
  std::vector<wire::RemoteModel> Models;
  std::int64_t LatencyMS = 0;
  std::optional<int> Status;
  std::string Message;
};

// What one probe is sent to.
struct ProbeTarget {
  std::string WireFormat;
  std::optional<std::string> BaseURL;
  std::string Ciphertext;  // the account's sealed key
  std::string RemoteModelID;
  wire::HeaderMap Headers;
  std::vector<std::string> StripBodyKeys;
  std::vector<std::string> StripHeaders;
};

// The audit record's "after" value of a test, as JSON text: "ok", "title",
// "latencyMs", "message" and, only with a status, "status".
std::string ProbeAuditSnapshot(const ProbeResult& r);

// The route's stored headers with the account's written over them (an
// account header wins over a route header of exactly the same name).
// Unreadable JSON counts as no headers.
wire::HeaderMap MergeRouteHeaders(std::string_view route_json, std::string_view account_json);

// The Indonesian description of an upstream answer's status; for a status
// outside 200..299 the trimmed snippet follows.
std::string DescribeStatus(int status, std::string_view snippet);

// The Indonesian description of a failure to reach the upstream.
std::string DescribeFailure(const Error& err);

// An upstream may echo the key it was sent in many forms: whole, escaped
// inside a JSON string (\u0041, \/), URL-encoded (%41, + for a space), or
// cut short in a truncated message. Every stretch of text that spells at
// least kKeyEchoRun consecutive characters of the key (the whole key when
// it is shorter), each character in any of those forms, becomes
// "[redacted]".
inline constexpr std::size_t kKeyEchoRun = 12;
std::string RedactKeyEchoes(std::string_view text, std::string_view key);

// text with every echo of the plain key (RedactKeyEchoes), key-shaped
// tokens and the query of every URL in it replaced, ready to be shown,
// stored or logged.
std::string RedactProbeText(std::string_view text, std::string_view plain_key);

// A header name in its canonical form ("content-type" -> "Content-Type");
// a name with characters outside a token comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace qv::catalog
