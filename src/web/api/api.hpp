// The gateway API under /v1 and /v1beta: its routes, its gate (key, rate
// limit), the chat, image and information handlers, and the executors that
// hold credit, relay through the account pool or an organisation's own
// provider key, and settle.
//
// The worker hands in the services the API uses; any of them may be
// absent (an empty pointer), and the handlers answer in the caller's error
// shape when one they need is missing.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/ref.hpp"
#include "db/sqlc/models.hpp"
#include "gateway/errors.hpp"
#include "httpapi/request.hpp"
#include "httpapi/response.hpp"
#include "httpapi/router.hpp"
#include "platform/decimal/decimal.hpp"

namespace qv::apikey {
class Service;
struct Principal;
}
namespace qv::billing {
class Ledger;
struct CommitInput;
}
namespace qv::byok {
class Service;
}
namespace qv::catalog {
class Service;
class SnapshotCache;
}
namespace qv::db {
class Store;
}
namespace qv::logger {
class Logger;
}
namespace qv::monitor {
class Service;
}
namespace qv::pool {
class Service;
struct Call;
}
namespace qv::ratelimit {
class Service;
struct Decision;
}
namespace qv::admission {
class Service;
}
namespace qv::monitor {
class LiveCall;
}
namespace qv::web {
class Settings;
class Activity;
}
namespace qv::wire {
struct ChatPayload;
struct ImagePayload;
struct ImageResult;
}

namespace qv::web::api {

// The API is written against the HTTP kit.
using namespace qv::httpapi;

struct chatRequest;
struct relayContext;
struct idempotencyClaim;
struct byokRun;
struct admissionAsk;
struct admitted;
struct modelTerms;
struct holdRange;
struct heldLongWay;

// The services the gateway API uses.
// The Refs it cannot work without; the pointers are optional by design
// (server::Services says why each may be absent and what the API does
// then).
struct Deps {
  std::shared_ptr<logger::Logger> log;
  Ref<db::Store> store;
  std::shared_ptr<apikey::Service> keys;
  std::shared_ptr<ratelimit::Service> rate;
  // Runs the rate limit, key claim, hold and account choice of a call in one
  // script, and its end in another; without it they are asked one by one.
  std::shared_ptr<admission::Service> admission;
  std::shared_ptr<billing::Ledger> ledger;
  std::shared_ptr<pool::Service> pool;
  std::shared_ptr<catalog::Service> catalog;
  std::shared_ptr<catalog::SnapshotCache> snapshot;
  std::shared_ptr<monitor::Service> monitor;
  std::shared_ptr<byok::Service> byok;
  Ref<Settings> settings;
  Ref<Activity> activity;
};

class Handlers {
public:
  explicit Handlers(Deps d);

  // Mounts /v1 and /v1beta on r, each behind the gate.
  void Mount(Router& r);

  Handler v1Auth(Handler next);
  Task<void> handleV1Reserved(Request& req, ResponseWriter& w);
  Task<void> handleV1BetaReserved(Request& req, ResponseWriter& w);
  Task<void> handleV1Models(Request& req, ResponseWriter& w);
  Task<void> handleV1Model(Request& req, ResponseWriter& w);
  Task<void> handleV1CountTokens(Request& req, ResponseWriter& w);
  Task<void> handleV1BetaCountTokens(Request& req, ResponseWriter& w);
  Task<void> handleV1Usage(Request& req, ResponseWriter& w);
  Task<void> handleV1ChatCompletions(Request& req, ResponseWriter& w);
  Task<void> handleV1Completions(Request& req, ResponseWriter& w);
  Task<void> handleV1Messages(Request& req, ResponseWriter& w);
  Task<void> handleV1BetaGenerate(Request& req, ResponseWriter& w);
  Task<void> handleV1ImagesGenerations(Request& req, ResponseWriter& w);

private:
  // The rate-limit question the gate left pending, asked now when nothing
  // asked it yet: true when it refused the call (the 429 is written).
  Task<bool> rateRefused(Request& req, ResponseWriter& w, gateway::Protocol proto);
  // Marks the pending question answered by d; writes the 429 when d refuses
  // (true), else stamps the key's use.
  bool rateDecided(Request& req, ResponseWriter& w, gateway::Protocol proto, const ratelimit::Decision& d,
                   const boost::asio::any_io_executor& ex);
  // The admission of a call that holds credit (admit.cpp).
  Task<admitted> admit(Request& req, ResponseWriter& w, const admissionAsk& ask);
  // cr is the caller's, which awaits this.
  Task<void> executeChat(Request& req, ResponseWriter& w, chatRequest& cr);
  Task<idempotencyClaim> claimIdempotency(Request& req, ResponseWriter& w, gateway::Protocol proto);
  // The relay, answer and settlement of a chat call whose credit is held
  // (granted: the amount, when it holds any); true when the answer was
  // written whole.
  Task<bool> relayChat(Request& req, ResponseWriter& w, const chatRequest& cr, const sqlcgen::Model& model,
                       const std::string& request_id, std::optional<byokRun> run, bool held,
                       std::optional<decimal::Decimal> granted);
  Task<std::optional<sqlcgen::Model>> lookupModel(ResponseWriter& w, gateway::Protocol proto, const std::string& name,
                                                  std::string_view read_log);
  // The rates and output limit a call on the model is held by; nothing
  // when they cannot be read (the 503 is written).
  Task<std::optional<modelTerms>> termsOf(ResponseWriter& w, gateway::Protocol proto, const sqlcgen::Model& model);
  // The long way's own key, plan and hold of a call on the model; nothing
  // when the call is refused or failed (the answer is written).
  Task<std::optional<heldLongWay>> holdLongWay(const Request& req, ResponseWriter& w, const admissionAsk& ask,
                                               const sqlcgen::Model& model, const std::string& request_id);
  // Whether a token count may be given for the model; false when the answer
  // (its 404, or a failure) is written.
  Task<bool> countedModel(ResponseWriter& w, gateway::Protocol proto, const std::string& model);
  Task<bool> reservePlatform(const Request& req, ResponseWriter& w, gateway::Protocol proto,
                             const apikey::Principal& p, const sqlcgen::Model& model, bool streamed,
                             const std::string& request_id, const holdRange& range, std::string_view what,
                             std::optional<decimal::Decimal>& granted);
  Task<void> bufferChat(ResponseWriter& w, pool::Call& call, bool no_charge, const relayContext& rc);
  Task<void> streamChat(Request& req, ResponseWriter& w, pool::Call& call, bool no_charge, const relayContext& rc);
  // Settles a relayed call that failed before anything reached the caller:
  // nothing is charged, and the row keeps the failure's text.
  Task<void> failCall(const relayContext& rc, pool::Call& call, Error failure);
  // Logs a charge above the credit the call held (the upstream wrote past
  // the limit it was given): it is charged in full all the same.
  void noteOverrun(const std::optional<decimal::Decimal>& held, const billing::CommitInput& in);
  // The commit, and with the admission the script that ends the call (its
  // hold's release); then the call's live count-out (when given). The
  // input is shared with the commit and any retry: it is built once.
  Task<void> settle(std::shared_ptr<const billing::CommitInput> in, std::string_view failure_log,
                    monitor::LiveCall* live = nullptr);
  // The pool's record of how the upstream call ended (pool::Service::Finish).
  Task<void> finishPoolCall(const pool::Call& call, Result<void> end);
  // settle and finishPoolCall at the same time; returns when both ended.
  Task<void> settleCall(std::shared_ptr<const billing::CommitInput> in, std::string_view failure_log,
                        pool::Call& call, Result<void> end);
  void writePoolError(ResponseWriter& w, const Error& err, gateway::Protocol proto, std::string_view model);
  // Logs a call the pool failed to serve (answered with status) for the
  // admin pages, on the side: never for a refusal below 500.
  Task<void> recordUnserved(const Request& req, const std::string& request_id, std::string_view model,
                            const Error& err, int status, bool streamed);
  Task<Result<byokRun>> resolveBYOK(const apikey::Principal& p);
  Task<bool> reserveBYOKFee(const Request& req, ResponseWriter& w, gateway::Protocol proto, const holdRange& range,
                            const apikey::Principal& p, const sqlcgen::Model& model, bool streamed,
                            const std::string& request_id, std::optional<decimal::Decimal>& granted);
  Task<Result<pool::Call>> byokChat(const byokRun& run, const wire::ChatPayload& payload,
                                    const sqlcgen::Model& model);
  Task<Result<pool::Call>> byokImage(const byokRun& run, const wire::ImagePayload& payload,
                                     const sqlcgen::Model& model);
  void writeBYOKError(ResponseWriter& w, gateway::Protocol proto, const Error& err);
  // pre: what the admission placed (the call goes straight to its relay);
  // null on the long way.
  Task<void> executeImage(Request& req, ResponseWriter& w, const wire::ImagePayload& payload,
                          const std::string& request_id, const admissionAsk& ask, admitted* pre);
  Task<std::optional<wire::ImageResult>> collectImage(ResponseWriter& w, pool::Call& call);
  void writeImagePoolError(ResponseWriter& w, std::string_view model, const Error& err);

  std::shared_ptr<logger::Logger> log_;
  Ref<db::Store> store_;
  std::shared_ptr<apikey::Service> keys_;
  std::shared_ptr<ratelimit::Service> rate_;
  std::shared_ptr<admission::Service> admission_;
  std::shared_ptr<billing::Ledger> ledger_;
  std::shared_ptr<pool::Service> pool_;
  std::shared_ptr<catalog::Service> catalog_;
  std::shared_ptr<catalog::SnapshotCache> snapshot_;
  std::shared_ptr<monitor::Service> monitor_;
  std::shared_ptr<byok::Service> byok_;
  Ref<Settings> settings_;
  Ref<Activity> activity_;
};

// The answer to a gateway API call that the server has no room for (its
// connection cap is reached): 503 in the caller's error shape. It uses no
// service and waits on nothing, since the server is full when it runs.
Task<void> handleBusy(Request& req, ResponseWriter& w);

}  // namespace qv::web::api
