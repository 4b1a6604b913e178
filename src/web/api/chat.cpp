// The chat routes of the gateway API: each reads its protocol's body into
// one chatRequest and hands it to the chat executor.
#include <boost/beast/core/string.hpp>

#include "core/text.hpp"
#include "gateway/convert.hpp"
#include "web/api/api.hpp"
#include "web/api/v1.hpp"

namespace qv::web::api {
namespace {

// A body without stream_options, or with one that is not an object, counts as not asking for
// usage.
bool IncludeUsage(json::Value root) {
  json::Value so = root.Find("stream_options");
  return so.IsObject() && gateway::asBool(so.Find("include_usage"));
}

// Every value of a header field, joined as one list ("a,b"), as a field
// sent on several lines means.
std::string JoinedHeader(const Request& req, std::string_view name) {
  std::string out;
  // An absent field gives an empty string, and a field sent once comes out without a comma.
  for (auto [it, end] = req.Msg().equal_range(name); it != end; ++it) {
    if (!out.empty()) out.push_back(',');
    out.append(it->value());
  }
  return out;
}

}  // namespace

// A body that cannot be used is answered here; a good one goes to executeChat, which settles the
// pending rate limit itself, so it is not asked on that path.
Task<void> Handlers::handleV1ChatCompletions(Request& req, ResponseWriter& w) {
  constexpr auto proto = gateway::Protocol::OpenAI;
  auto body = gateway::decodeJSONObject(req.Body());
  if (!body) {
    // The gate may have left the rate limit unasked. Asking it before each early refusal makes bad
    // requests count too, and a caller over the limit gets the 429 instead of the 400.
    if (co_await rateRefused(req, w, proto)) co_return;
    writeAPIError(w, proto, 400, "INVALID_REQUEST", body.error().message());
    co_return;
  }
  // Read now because the body is moved into the payload below.
  const bool include_usage = IncludeUsage(body->Root());
  std::string model = gateway::asString(body->Root().Find("model"));
  auto payload = gateway::payloadFromOpenAI(model, std::move(*body));
  if (!payload) {
    if (co_await rateRefused(req, w, proto)) co_return;
    writeAPIError(w, proto, 400, "INVALID_REQUEST", payload.error().message());
    co_return;
  }
  chatRequest cr{proto, std::move(model), std::move(*payload), false, include_usage, false};
  // Read from cr, as the local payload has been moved from. executeChat and relayChat choose
  // between streaming and a whole answer by cr.Stream, so it must agree with the payload.
  cr.Stream = cr.Payload.Stream;
  // cr lives in this coroutine's frame and is passed by reference, so the call must be awaited
  // here and not detached.
  co_await executeChat(req, w, cr);
}

Task<void> Handlers::handleV1Completions(Request& req, ResponseWriter& w) {
  constexpr auto proto = gateway::Protocol::OpenAI;
  auto decoded = gateway::decodeJSONObject(req.Body());
  if (!decoded) {
    if (co_await rateRefused(req, w, proto)) co_return;
    writeAPIError(w, proto, 400, "INVALID_REQUEST", decoded.error().message());
    co_return;
  }
  // The legacy body is rewritten into a messages body first, and all that follows, stream_options
  // and model included, is read from the rewritten one.
  auto body = gateway::legacyWithMessages(std::move(*decoded));
  if (!body) {
    if (co_await rateRefused(req, w, proto)) co_return;
    writeAPIError(w, proto, 400, "INVALID_REQUEST", "body JSON tidak valid: " + body.error().message());
    co_return;
  }
  const bool include_usage = IncludeUsage(body->Root());
  std::string model = gateway::asString(body->Root().Find("model"));
  auto payload = gateway::payloadFromOpenAI(model, std::move(*body), true);
  if (!payload) {
    if (co_await rateRefused(req, w, proto)) co_return;
    writeAPIError(w, proto, 400, "INVALID_REQUEST", payload.error().message());
    co_return;
  }
  // The last flag marks the call as legacy, which makes bufferChat build its answer with
  // legacyResult.
  chatRequest cr{proto, std::move(model), std::move(*payload), false, include_usage, true};
  cr.Stream = cr.Payload.Stream;
  co_await executeChat(req, w, cr);
}

Task<void> Handlers::handleV1Messages(Request& req, ResponseWriter& w) {
  constexpr auto proto = gateway::Protocol::Anthropic;
  auto body = gateway::decodeJSONObject(req.Body());
  if (!body) {
    if (co_await rateRefused(req, w, proto)) co_return;
    writeAPIError(w, proto, 400, "INVALID_REQUEST", body.error().message());
    co_return;
  }
  std::string model = gateway::asString(body->Root().Find("model"));
  auto payload = gateway::payloadFromAnthropic(model, std::move(*body));
  if (!payload) {
    if (co_await rateRefused(req, w, proto)) co_return;
    writeAPIError(w, proto, 400, "INVALID_REQUEST", payload.error().message());
    co_return;
  }
  // The protocol version and betas the caller chose go to an Anthropic
  // upstream as sent: betas switch on members and behaviour of the body.
  payload->AnthropicVersion = req.Header("anthropic-version");
  payload->AnthropicBeta = JoinedHeader(req, "anthropic-beta");
  // Usage in the stream is an option of the OpenAI body, so this route leaves the flag off.
  chatRequest cr{proto, std::move(model), std::move(*payload), false, false, false};
  cr.Stream = cr.Payload.Stream;
  co_await executeChat(req, w, cr);
}

// Here the model and the choice to stream come from the URL, not the body. Token counts and
// unknown methods are handed to their own handlers before the body is decoded.
Task<void> Handlers::handleV1BetaGenerate(Request& req, ResponseWriter& w) {
  constexpr auto proto = gateway::Protocol::Google;
  const std::string& path = req.Path();
  const std::string_view method = gateway::googleMethod(path);
  if (method == ":countTokens") {
    co_await handleV1BetaCountTokens(req, w);
    co_return;
  }
  if (method != ":generateContent" && method != ":streamGenerateContent") {
    co_await handleV1BetaReserved(req, w);
    co_return;
  }
  std::string_view name = path;
  if (name.starts_with("/v1beta/models/")) name.remove_prefix(std::string_view("/v1beta/models/").size());
  // "/v1beta/models/abc:generateContent" has become "abc:generateContent" and is cut to "abc"
  // here. name is a view into the request's path, valid until model copies it below.
  name = name.substr(0, name.find(':'));
  name = TrimSpace(name);
  // Reached when nothing but blanks stands before the colon.
  if (name.empty()) {
    if (co_await rateRefused(req, w, proto)) co_return;
    writeAPIError(w, proto, 400, "INVALID_REQUEST", "Nama model tidak boleh kosong.");
    co_return;
  }
  auto body = gateway::decodeJSONObject(req.Body());
  if (!body) {
    if (co_await rateRefused(req, w, proto)) co_return;
    writeAPIError(w, proto, 400, "INVALID_REQUEST", body.error().message());
    co_return;
  }
  // Either sign is enough: ":generateContent" with alt=sse streams as well, and the case of "sse"
  // does not matter.
  const bool stream = path.find(":streamGenerateContent") != std::string::npos ||
                      boost::beast::iequals(req.Query("alt"), "sse");
  std::string model(name);
  auto payload = gateway::payloadFromGoogle(model, std::move(*body));
  if (!payload) {
    if (co_await rateRefused(req, w, proto)) co_return;
    writeAPIError(w, proto, 400, "INVALID_REQUEST", payload.error().message());
    co_return;
  }
  // The payload was built without the URL's choice, so it is set here to match the flag given to
  // cr.
  payload->Stream = stream;
  chatRequest cr{proto, std::move(model), std::move(*payload), stream, false, false};
  co_await executeChat(req, w, cr);
}

}  // namespace qv::web::api
