/*
 * Builds error bodies in the caller's wire format and sorts request paths by plain string
 * matching. APIErrorBody picks the layout by protocol and takes the type or status word from that
 * protocol's own table, so one HTTP status can read differently to each caller. Nothing here keeps
 * state between calls.
 */
#include "gateway/errors.hpp"

#include <array>

#include "platform/json/json.hpp"

namespace qv::gateway {
namespace {

std::string_view OpenAIType(int status) {
  switch (status) {
    case 400:
    case 401:
    case 404: return "invalid_request_error";
    case 402: return "insufficient_quota";
    case 429: return "rate_limit_error";
    default: return "api_error";
  }
}

// 503 has a word of its own here, while OpenAIType leaves it to the default.
std::string_view AnthropicType(int status) {
  switch (status) {
    case 400:
    case 402: return "invalid_request_error";
    case 401: return "authentication_error";
    case 404: return "not_found_error";
    case 429: return "rate_limit_error";
    case 503: return "overloaded_error";
    default: return "api_error";
  }
}

std::string_view GoogleStatus(int status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 402: return "FAILED_PRECONDITION";
    case 404: return "NOT_FOUND";
    case 429: return "RESOURCE_EXHAUSTED";
    case 503: return "UNAVAILABLE";
    default: return "INTERNAL";
  }
}

// Matched as prefixes: "/files" also covers "/files/abc", and "/messages/batches" is spelt out so
// that "/messages" itself is not caught.
constexpr std::array<std::string_view, 15> kV1Reserved = {
    "/responses",   "/embeddings", "/rerank",     "/moderations", "/images/edits",
    "/images/variations", "/videos", "/audio/",   "/files",       "/batches",
    "/fine_tuning", "/assistants", "/threads",    "/vector_stores", "/messages/batches"};

// Matched as endings, so ":predict" does not cover ":predictLongRunning" and each needs its own
// entry.
constexpr std::array<std::string_view, 5> kGoogleReservedMethods = {
    ":predict", ":predictLongRunning", ":embedContent", ":batchEmbedContents", ":generateImages"};

}  // namespace

std::string APIErrorBody(Protocol p, int status, std::string_view code, std::string_view message) {
  std::string out;
  out.reserve(160 + message.size());
  json::Writer w(out, {.escape_html = false});
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  // Each case writes its members already in byte order and closes the inner object itself; the
  // outer one is closed after the switch.
  switch (p) {
    case Protocol::Google:
      w.Key("code");
      w.Int(status);
      w.Key("details");
      w.BeginArray();
      w.BeginObject();
      w.Key("@type");
      w.String("type.googleapis.com/google.rpc.ErrorInfo");
      w.Key("reason");
      w.String(code);
      w.EndObject();
      w.EndArray();
      w.Key("message");
      w.String(message);
      w.Key("status");
      w.String(GoogleStatus(status));
      w.EndObject();
      break;
    case Protocol::Anthropic:
      w.Key("message");
      w.String(message);
      w.Key("type");
      w.String(AnthropicType(status));
      // The inner object ends here because the second "type" belongs to the outer one.
      w.EndObject();
      w.Key("type");
      w.String("error");
      break;
    case Protocol::OpenAI:
      w.Key("code");
      w.String(code);
      w.Key("message");
      w.String(message);
      w.Key("param");
      w.Null();
      w.Key("type");
      w.String(OpenAIType(status));
      w.EndObject();
      break;
  }
  w.EndObject();
  out.push_back('\n');
  return out;
}

bool v1ReservedPath(std::string_view path) {
  for (auto prefix : kV1Reserved) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

bool googleReservedPath(std::string_view path) {
  for (auto m : kGoogleReservedMethods) {
    if (path.ends_with(m)) return true;
  }
  return path.find("/cachedContents") != std::string_view::npos ||
         path.find("/tunedModels") != std::string_view::npos;
}

std::string_view googleMethod(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1beta/models/";
  if (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  // The last colon counts: "/v1beta/models/a:b:generateContent" gives ":generateContent". The
  // result is a view into path and must not outlive its text.
  auto colon = path.rfind(':');
  if (colon == std::string_view::npos) return {};
  return path.substr(colon);
}

}  // namespace qv::gateway
