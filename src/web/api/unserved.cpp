// The request log row of a call the pool could not serve: such a call
// writes no usage row, and without this its failure would be seen on no
// admin page.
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

}  // namespace

Task<void> Handlers::recordUnserved(const Request& req, const std::string& request_id, std::string_view model,
                                    const Error& err, int status, bool streamed) {
  // Only the pool's own failures: a refusal the caller must change is not
  // an upstream's fault, and a caller that left says nothing of anyone.
  if (!store_ || status < 500) co_return;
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
