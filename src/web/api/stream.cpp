// The streamed relay: reads the upstream's server-sent events, writes them
// in the caller's format as they come, and settles the call at the end.
#include "billing/ledger.hpp"
#include "gateway/convert.hpp"
#include "gateway/relay.hpp"
#include "web/api/api.hpp"
#include "web/api/v1.hpp"
#include "web/kit/activity.hpp"
#include "web/api/relay.hpp"
#include "pool/pool.hpp"

namespace qv::web::api {

namespace {

constexpr std::string_view kStreamFailed = "Upstream terputus sebelum stream selesai.";

}  // namespace

Task<void> Handlers::streamChat(Request& req, ResponseWriter& w, pool::Call& call, bool no_charge,
                              const relayContext& rc) {
  (void)req;
  const chatRequest& cr = *rc.cr;
  w.Header().set(http::field::content_type, "text/event-stream; charset=utf-8");
  w.Header().set(http::field::cache_control, "no-cache, no-transform");
  w.Header().set(http::field::connection, "keep-alive");
  w.Header().set("X-Accel-Buffering", "no");
  w.WriteHeader(200);

  gateway::StreamRelay relay(*call.Wire, cr.Protocol, cr.Model, cr.IncludeUsage, cr.Legacy,
                             gateway::estimatePromptTokens(cr.Payload));
  std::string out;
  // Sends what the relay wrote; false when the client has gone.
  auto send = [&]() -> Task<bool> {
    if (out.empty()) co_return true;
    w.Write(out);
    out.clear();
    auto r = co_await w.Flush();
    co_return r.has_value();
  };

  std::string failure;        // the upstream's
  std::string client_failure;  // the client left
  for (bool more = true; more;) {
    auto piece = co_await call.Response.Read();
    if (!piece) {
      if (piece.error().message().find("context canceled") == std::string::npos) failure = piece.error().message();
      break;
    }
    const bool was_open = relay.Opened();
    more = relay.Feed(*piece, out);
    if (!relay.Failure().empty()) failure = relay.Failure();
    if (!co_await send()) {
      client_failure = was_open ? "klien terputus" : "klien terputus saat membuka stream";
      break;
    }
  }
  // Let go of the upstream at once: it stops sending for a client that
  // left, and a finished or failed body has nothing more to give.
  call.Response = httpx::Response();

  billing::CommitInput in = commitBase(rc, call);
  in.Streamed = true;
  in.Rates = ratesOf(call.Rates);
  in.NoCharge = no_charge;
  const billing::BilledUsage u = relay.Usage();
  // What the upstream delivered, as the row records and charges it.
  const auto delivered = [&] {
    in.TokensIn = u.TokensIn;
    in.TokensOut = u.TokensOut;
    in.CacheReadTokens = u.CacheReadTokens;
    in.CacheWriteTokens = u.CacheWriteTokens;
    in.UsageSource = u.Source;
    in.BYOK = byokFromCall(call);
    noteOverrun(rc.held, in);
  };
  if (client_failure.empty() && !failure.empty()) {
    in.Outcome = sqlcgen::UsageOutcome::ERROR;
    in.CommitTrigger = sqlcgen::CommitTrigger::ON_ERROR;
    in.ErrorMessage = failure;
    if (relay.Opened()) {
      // The upstream bills what it delivered before it broke off, and the
      // caller has it: charged as delivered, like any other answer (an
      // own-key call by its key's quota and fee).
      delivered();
    } else {
      // Nothing reached the caller: nothing is charged.
      in.UsageSource = sqlcgen::UsageSource::MINIMUM;
      in.NoCharge = true;
    }
    co_await settleCall(std::move(in), "v1: commit stream gagal", call, false, failure);
    relay.Fail(out, kStreamFailed);
    co_await send();
    co_return;
  }

  delivered();
  if (!client_failure.empty()) {
    // The client left: what the upstream delivered until then is charged.
    in.Outcome = sqlcgen::UsageOutcome::ABORTED;
    in.CommitTrigger = sqlcgen::CommitTrigger::ABORT;
    in.ErrorMessage = client_failure;
    co_await settleCall(std::move(in), "v1: commit stream gagal", call, true, "");
    co_return;
  }
  in.Outcome = sqlcgen::UsageOutcome::SUCCESS;
  in.CommitTrigger = sqlcgen::CommitTrigger::ON_FINISH;
  in.TtfbMs = call.TTFBMs;
  co_await settleCall(std::move(in), "v1: commit stream gagal", call, true, "");
  activity_->TouchAsync(rc.principal->UserID);
  relay.Finish(out, u);
  co_await send();
}

}  // namespace qv::web::api
