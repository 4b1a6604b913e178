// What the API does not serve: paths it knows of but does not offer
// (responses, embeddings, batches, ...) and paths it does not know, each
// answered 404 in the caller's own error shape with what is served, never
// a 5xx that clients retry; and the request log row of a call the pool
// could not serve: such a call writes no usage row, and without this its
// failure would be seen on no admin page.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "apikey/apikey.hpp"
#include "core/text.hpp"
#include "db/store.hpp"
#include "platform/id/id.hpp"
#include "platform/logger/logger.hpp"
#include "pool/pool.hpp"
#include "web/api/api.hpp"
#include "web/api/v1.hpp"

namespace qv::web::api {
namespace {

namespace asio = boost::asio;

constexpr auto kLogWriteTimeout = std::chrono::seconds(5);
constexpr std::size_t kMessageBytes = 500;

// A free coroutine, so its frame owns what it writes.
Task<void> writeRequestLog(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log,
                           sqlcgen::InsertApiRequestLogParams row) {
  std::string request_id = row.RequestID;
  auto wrote = co_await WithTimeout<void>(kLogWriteTimeout, [](std::shared_ptr<db::Store> s,
                                                                sqlcgen::InsertApiRequestLogParams p) -> Task<Result<void>> {
    co_return co_await s->Q().InsertApiRequestLog(p);
  }(store, std::move(row)));
  if (!wrote && log) log->Warn("v1: log permintaan gagal ditulis", {{"err", wrote.error()}, {"request_id", request_id}});
}

// The endpoints served to a caller of each protocol.
std::string_view Served(gateway::Protocol proto) {
  switch (proto) {
    case gateway::Protocol::OpenAI:
      return "POST /v1/chat/completions, POST /v1/completions, POST /v1/images/generations, GET /v1/models, "
             "GET /v1/usage";
    case gateway::Protocol::Anthropic: return "POST /v1/messages, POST /v1/messages/count_tokens, GET /v1/models";
    case gateway::Protocol::Google:
      return "POST /v1beta/models/{model}:generateContent, :streamGenerateContent, :countTokens, GET /v1beta/models";
  }
  return {};
}

void WriteUnserved(const Request& req, ResponseWriter& w, bool known) {
  const gateway::Protocol proto = protocolFor(req);
  std::string what = std::string(req.MethodText()) + " " + req.Path();
  std::string message = known ? "Endpoint `" + what + "` tidak dilayani gateway ini."
                              : "Path `" + what + "` tidak dikenal.";
  message.append(" Yang dilayani: ").append(Served(proto)).append(".");
  writeAPIError(w, proto, 404, "NOT_FOUND", message);
}

}  // namespace

Task<void> Handlers::handleV1Reserved(Request& req, ResponseWriter& w) {
  std::string_view path = req.Path();
  if (path.starts_with("/v1")) path.remove_prefix(3);
  WriteUnserved(req, w, gateway::v1ReservedPath(path));
  co_return;
}

Task<void> Handlers::handleV1BetaReserved(Request& req, ResponseWriter& w) {
  WriteUnserved(req, w, gateway::googleReservedPath(req.Path()));
  co_return;
}

Task<void> Handlers::recordUnserved(const Request& req, const std::string& request_id, std::string_view model,
                                    const Error& err, int status, bool streamed) {
  // Only the pool's own failures: a refusal the caller must change is not
  // an upstream's fault, and a caller that left says nothing of anyone.
  if (status < 500) co_return;
  if (IsCanceled(co_await asio::this_coro::cancellation_state)) co_return;
  const apikey::Principal& p = principalOf(req);
  const bool unavailable = err.Is(pool::ErrModelUnavailable);
  sqlcgen::InsertApiRequestLogParams row;
  row.ID = id::New();
  row.RequestID = request_id;
  if (!p.UserID.empty()) row.UserID = p.UserID;
  if (!p.KeyID.empty()) row.ApiKeyID = p.KeyID;
  row.ModelSlug = std::string(model);
  row.OrganizationID = p.OrgID;
  if (const auto* u = err.As<pool::UnavailableError>(); u != nullptr && !u->AccountID.empty()) {
    row.AiAccountID = u->AccountID;
  }
  row.Status = status;
  row.ErrorCode = unavailable ? "MODEL_UNAVAILABLE" : "UPSTREAM_ERROR";
  const std::string message = err.message();
  row.Message = std::string(CutUTF8(message, kMessageBytes));
  row.Streamed = streamed;
  // The answer never waits for the row.
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, writeRequestLog(store_, log_, std::move(row)), asio::detached);
}

}  // namespace qv::web::api
