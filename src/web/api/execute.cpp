// Chat execution: idempotency claim or replay, model check, credit hold
// (or the own-provider-key path), relay through the account pool, the
// whole answer in the caller's format, and settlement of the real usage.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "admission/admission.hpp"
#include "billing/ledger.hpp"
#include "billing/money/money.hpp"
#include "byok/byok.hpp"
#include "catalog/service/service.hpp"
#include "catalog/service/snapshot.hpp"
#include "db/store.hpp"
#include "gateway/answers.hpp"
#include "gateway/convert.hpp"
#include "gateway/relay.hpp"
#include "gateway/limits.hpp"
#include "billing/output.hpp"
#include "web/api/api.hpp"
#include "web/api/v1.hpp"
#include "web/kit/activity.hpp"
#include "web/api/relay.hpp"
#include "monitor/monitor.hpp"
#include "pool/pool.hpp"

namespace qv::web::api {
namespace {

// A commit that failed is tried again after each of these waits, then at
// the last of them, for as long as kCommitRetryFor from the failure: the
// call's answer is out, so its usage must not be lost to a database that
// restarted or failed over meanwhile. The commit is kept in Redis from
// its first failure on (from its first second, when it hangs), so past
// that time, or when this process stops first, the next process to start
// or the sweeper writes it.
constexpr std::chrono::milliseconds kCommitRetryWaits[] = {std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                           std::chrono::seconds(2),        std::chrono::seconds(4),
                                                           std::chrono::seconds(8),        std::chrono::seconds(15),
                                                           std::chrono::seconds(30)};
constexpr std::chrono::minutes kCommitRetryFor{5};
constexpr std::chrono::seconds kCommitTimeout{15};
// The wait between tries once the process stops.
constexpr std::chrono::milliseconds kDrainRetryWait{250};

// Waits d, or less once the ledger's process stops (it looks every
// kDrainRetryWait); false when the wait was cancelled.
Task<bool> RetryWait(boost::asio::steady_timer& timer, const billing::Ledger& ledger,
                     std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  const bool draining = ledger.Draining();
  for (;;) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return true;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(left, kDrainRetryWait));
    auto [ec] = co_await timer.async_wait(use_nothrow);
    if (ec) co_return false;
    if (!draining && ledger.Draining()) co_return true;
  }
}

// Tries a failed commit again until it is written or kCommitRetryFor has
// passed with its copy kept in Redis (no limit once the process stops:
// its shutdown has its own), then ends the call's hold as the first
// commit would have. The copy is kept again on every try: Redis may have
// lost it meanwhile (a restart from an older snapshot), and keeping it is
// idempotent. A request is written at most once, so a first commit whose
// answer was lost on the way back is not charged twice.
Task<void> RetryCommit(std::shared_ptr<billing::Ledger> ledger, std::shared_ptr<admission::Service> admission,
                       std::shared_ptr<logger::Logger> log, std::shared_ptr<const billing::CommitInput> held,
                       billing::HoldRelease release, std::shared_ptr<void> settling) {
  const billing::CommitInput& in = *held;
  const auto until = std::chrono::steady_clock::now() + kCommitRetryFor;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  bool kept = false;
  for (std::size_t tried = 0;; ++tried) {
    auto k = co_await ledger->Keep(in);
    kept = k.has_value();
    if (!k) log->Error("v1: simpan commit tertunda gagal", {{"request_id", in.RequestID}, {"err", k.error()}});
    const auto wait = ledger->Draining() ? kDrainRetryWait : kCommitRetryWaits[std::min(tried, std::size(kCommitRetryWaits) - 1)];
    // Given up only with the copy just kept: otherwise nothing else holds
    // the call's charge but this task.
    if (kept && !ledger->Draining() && std::chrono::steady_clock::now() + wait > until) break;
    if (!co_await RetryWait(timer, *ledger, wait)) co_return;
    auto r = co_await WithTimeout<billing::CommitResult>(kCommitTimeout, ledger->Commit(in, release));
    if (!r) continue;
    log->Info("v1: commit billing berhasil setelah diulang",
              {{"request_id", in.RequestID}, {"tries", static_cast<std::int64_t>(tried + 1)}});
    if (auto done = co_await ledger->Kept(in); !done) {
      // Left for the sweeper, which finds the row written and only drops it.
      log->Warn("v1: hapus commit tertunda gagal", {{"request_id", in.RequestID}, {"err", done.error()}});
    }
    // Written now or by the attempt whose answer was lost: either way the
    // request has its row, and its hold has nothing left to guard.
    if (admission && in.OrgID && !in.OrgID->empty()) {
      admission->Finish(ex, ledger->ReleaseStep(*in.OrgID, in.RequestID, *r), std::move(settling));
    }
    co_return;
  }
  log->Error("v1: commit billing tetap gagal, diserahkan ke sweeper", {{"request_id", in.RequestID}});
}

}  // namespace

std::int64_t sinceMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - t).count();
}

billing::Rates ratesOf(const catalog::RouteRates& r) {
  billing::Rates rates;
  rates.In = r.In;
  rates.Out = r.Out;
  rates.PerImage = r.PerImage;
  return rates;
}

billing::Rates ratesOf(const pool::Call& call) {
  return billing::UpstreamRates(ratesOf(call.Rates),
                                call.Wire != nullptr ? std::string_view(call.Wire->Name) : std::string_view());
}

std::string billingOwner(const apikey::Principal& p) { return std::string(billing::OwnerTag(p.UserID, p.OrgID)); }

bool isBYOKKey(const apikey::Principal& p) {
  return p.KeyType == sqlcgen::ApiKeyType::BYOK && p.ProviderKeyID && !p.ProviderKeyID->empty();
}

sqlcgen::BillingMode billingModeFor(const apikey::Principal& p, const pool::Call& call) {
  return call.BYOK ? sqlcgen::BillingMode::BYOK : p.BillingMode;
}

std::optional<std::string> providerKeyOf(const pool::Call& call) {
  if (call.BYOK && !call.BYOKKeyID.empty()) return call.BYOKKeyID;
  return std::nullopt;
}

std::optional<billing::BYOK> byokFromCall(const pool::Call& call) {
  if (!call.BYOK) return std::nullopt;
  return billing::BYOK{call.BYOKKeyID, call.BYOKPeriodMonth, call.BYOKQuotaLimit, call.BYOKFeePercent};
}

billing::CommitInput commitBase(const relayContext& rc, const pool::Call& call) {
  billing::CommitInput in;
  in.RequestID = rc.requestID;
  in.UserID = rc.principal->UserID;
  in.OrgID = rc.principal->OrgID;
  in.APIKeyID = rc.principal->KeyID.empty() ? std::nullopt : std::optional<std::string>(rc.principal->KeyID);
  in.ModelID = rc.model.ID;
  if (!call.BYOK && !call.AccountID.empty()) in.AiAccountID = call.AccountID;
  in.ProviderKeyID = providerKeyOf(call);
  in.BillingMode = billingModeFor(*rc.principal, call);
  in.FailoverAttempts = call.Attempts;
  in.DurationMs = sinceMillis(call.StartedAt);
  return in;
}

Task<void> Handlers::settle(std::shared_ptr<const billing::CommitInput> held, std::string_view failure_log,
                            monitor::LiveCall* live) {
  // Settlement has its own time limit and does not depend on the client's
  // connection: a client that left is still charged, and its hold released.
  // The commit and this task read the one input.
  const billing::CommitInput& settled = *held;
  auto ledger = ledger_;
  // Until the call is settled the process's shutdown waits for it.
  auto settling = ledger->Settling();
  const auto release = admission_ ? billing::HoldRelease::ByCaller : billing::HoldRelease::Now;
  auto first = billing::Ledger::CommitKeeping(ledger, held, release, kCommitTimeout);
  auto r = co_await std::move(first);
  auto ex = co_await boost::asio::this_coro::executor;
  if (!r) {
    log_->Error(failure_log, {{"err", r.error()}, {"request_id", settled.RequestID}});
    boost::asio::co_spawn(ex, RetryCommit(ledger, admission_, log_, held, release, settling),
                          boost::asio::detached);
  }
  // The call counts out now that it is settled or handed on (a task of the
  // live counters' own).
  if (live != nullptr) live->Done();
  if (!admission_) co_return;
  // The hold's release with the committed mark goes in a script of its
  // own: the answer does not wait. A request found written before has its
  // hold ended as well.
  if (r && settled.OrgID && !settled.OrgID->empty()) {
    admission_->Finish(ex, ledger->ReleaseStep(*settled.OrgID, settled.RequestID, *r), std::move(settling));
  }
}

Task<void> Handlers::finishPoolCall(const pool::Call& call, Result<void> end) {
  if (call.BYOK || !pool_) co_return;
  co_await pool_->Finish(call, std::move(end));
}

Task<void> Handlers::settleCall(std::shared_ptr<const billing::CommitInput> in, std::string_view failure_log,
                                pool::Call& call, Result<void> end) {
  // A pool that has nothing to record leaves the commit alone: no second
  // task to run beside it.
  if (!pool_ || !call.FinishRecords(end.has_value())) {
    co_await settle(std::move(in), failure_log, &call.Live);
    co_return;
  }
  // The commit and the pool's record of the outcome touch different
  // stores and neither reads what the other writes, so neither waits for
  // the other; each still logs its own failure.
  auto commit = settle(std::move(in), failure_log, &call.Live);
  auto finish = finishPoolCall(call, std::move(end));
  co_await BothOf(std::move(commit), std::move(finish));
}

Task<void> Handlers::failCall(const relayContext& rc, pool::Call& call, Error failure) {
  auto in = std::make_shared<billing::CommitInput>(commitBase(rc, call));
  in->Streamed = rc.cr->Stream;
  in->Outcome = sqlcgen::UsageOutcome::ERROR;
  in->UsageSource = sqlcgen::UsageSource::MINIMUM;
  in->CommitTrigger = sqlcgen::CommitTrigger::ON_ERROR;
  in->ErrorMessage = failure.message();
  in->NoCharge = true;
  co_await settleCall(std::move(in), "v1: commit kegagalan gagal", call, Fail(std::move(failure)));
}

void Handlers::noteOverrun(const std::optional<decimal::Decimal>& held, const billing::CommitInput& in) {
  if (!held) return;
  decimal::Decimal charge = in.UsageCost();
  if (in.BYOK && !in.BYOK->ProviderKeyID.empty()) {
    charge = billing::PlatformFee(charge, in.BYOK->FeePercent);
  } else if (in.NoCharge) {
    return;
  }
  if (charge <= *held) return;
  log_->Warn("v1: biaya panggilan melebihi kredit yang ditahan",
             {{"request_id", in.RequestID},
              {"held", held->String()},
              {"charged", charge.String()},
              {"tokens_in", in.TokensIn},
              {"tokens_out", in.TokensOut}});
}

void Handlers::writePoolError(ResponseWriter& w, const Error& err, gateway::Protocol proto, std::string_view model) {
  if (const auto* u = err.As<wire::UntranslatableError>()) {
    writeAPIError(w, proto, 400, "INVALID_REQUEST", u->Message);
    return;
  }
  if (const auto* up = err.As<wire::UpstreamError>(); up != nullptr && (up->Status == 400 || up->Status == 422)) {
    writeAPIError(w, proto, 400, "INVALID_REQUEST", "Permintaan ditolak upstream: " + up->Message);
    return;
  }
  if (err.Is(pool::ErrModelUnavailable)) {
    std::string msg = "Model `" + std::string(model) + "` sedang tidak tersedia. Coba lagi beberapa saat lagi.";
    if (const auto* un = err.As<pool::UnavailableError>()) {
      if (const auto* up = un->Upstream(); up != nullptr && !up->Message.empty()) {
        msg = "Model `" + std::string(model) + "` sedang tidak tersedia: " + up->Message;
      }
    }
    writeAPIError(w, proto, 503, "MODEL_UNAVAILABLE", msg);
    return;
  }
  log_->Error("v1: pemanggilan upstream gagal", {{"err", err}, {"model", model}});
  writeAPIError(w, proto, 502, "UPSTREAM_ERROR", "Upstream gagal dihubungi.");
}

Task<idempotencyClaim> Handlers::claimIdempotency(Request& req, ResponseWriter& w, gateway::Protocol proto) {
  idempotencyClaim out;
  out.requestID = req.request_id;
  out.key = idempotencyKeyOf(req);
  if (out.key.empty()) {
    out.proceed = true;
    co_return out;
  }
  // A key is kept a day per user: one of any length would let a caller
  // store as much as it likes.
  if (out.key.size() > kMaxIdempotencyKey) {
    writeAPIError(w, proto, 400, "INVALID_REQUEST",
                  "Idempotency-Key maksimal " + std::to_string(kMaxIdempotencyKey) + " karakter.");
    co_return out;
  }
  const apikey::Principal& p = principalOf(req);
  auto claim = co_await ledger_->ClaimIdempotency(billingOwner(p), p.UserID, out.key, req.request_id);
  if (!claim) {
    log_->Error("v1: klaim idempotency gagal", {{"request_id", req.request_id}, {"err", claim.error()}});
    writeRefusal(w, proto, refusal::claimFailed);
    co_return out;
  }
  if (claim->InFlight) {
    writeAPIError(w, proto, 409, "INVALID_REQUEST", "Permintaan dengan Idempotency-Key yang sama sedang diproses.");
    co_return out;
  }
  setRequestID(req, w, claim->RequestID);
  if (claim->Stored) {
    replayStored(req, w, claim->RequestID, *claim->Stored);
    co_return out;
  }
  out.requestID = claim->RequestID;
  out.proceed = true;
  co_return out;
}

void replayStored(const Request& req, ResponseWriter& w, std::string_view request_id,
                  const billing::StoredResponse& r) {
  if (!r.ContentType.empty()) w.Header().set(http::field::content_type, r.ContentType);
  setRequestID(req, w, request_id);
  w.WriteHeader(r.Status);
  w.Write(r.Body);
}

Task<std::optional<sqlcgen::Model>> Handlers::lookupModel(ResponseWriter& w, gateway::Protocol proto,
                                                        const std::string& name, std::string_view read_log) {
  if (snapshot_) {
    if (auto entry = snapshot_->Lookup(name)) {
      if (!entry->Model.Active) {
        writeAPIError(w, proto, 404, "MODEL_NOT_FOUND", "Model `" + name + "` sedang tidak aktif.");
        co_return std::nullopt;
      }
      co_return entry->Model;
    }
  }
  const auto not_found = [&] {
    writeAPIError(w, proto, 404, "MODEL_NOT_FOUND", "Model `" + name + "` tidak ditemukan.");
  };
  // A name with a NUL byte names no model (the catalog's text cannot hold
  // one), and the database would refuse to look it up.
  if (name.find('\0') != std::string::npos) {
    not_found();
    co_return std::nullopt;
  }
  auto m = co_await catalog_->GetModelBySlug(name);
  if (!m) {
    if (db::IsNoRows(m.error())) {
      not_found();
    } else {
      log_->Error(read_log, {{"err", m.error()}});
      writeStoreUnavailable(w, proto, "Katalog model tidak dapat dibaca saat ini. Coba lagi sebentar lagi.");
    }
    co_return std::nullopt;
  }
  if (!m->Active) {
    writeAPIError(w, proto, 404, "MODEL_NOT_FOUND", "Model `" + name + "` sedang tidak aktif.");
    co_return std::nullopt;
  }
  co_return std::move(*m);
}

Task<std::optional<modelTerms>> Handlers::termsOf(ResponseWriter& w, gateway::Protocol proto,
                                                  const sqlcgen::Model& model) {
  if (snapshot_) {
    if (auto entry = snapshot_->Lookup(model.Slug); entry && entry->Model.ID == model.ID) {
      co_return modelTerms{ratesOf(entry->HighestRates), entry->OutputLimit};
    }
  }
  // A model the snapshot does not hold yet: the catalog's own view of it,
  // its rates the highest any serving route bills.
  auto rows = co_await store_->Q().ListPublicCatalog(model.Slug);
  if (!rows) {
    log_->Error("v1: baca ketentuan model gagal", {{"model", model.Slug}, {"err", rows.error()}});
    writeStoreUnavailable(w, proto, "Katalog model tidak dapat dibaca saat ini. Coba lagi sebentar lagi.");
    co_return std::nullopt;
  }
  modelTerms t{billing::Rates{model.RateIn, model.RateOut, model.RatePerImage}, std::nullopt};
  for (const auto& r : *rows) {
    if (r.ID != model.ID) continue;
    t.rates = billing::Rates{std::max(r.RateIn, model.RateIn), std::max(r.RateOut, model.RateOut),
                             std::max(r.RatePerImage, model.RatePerImage)};
    if (r.MaxOutputTokens) t.outputLimit = *r.MaxOutputTokens;
  }
  co_return t;
}

// Holds the call's credit against the organisation's balance: the one the
// gate read beside the rate limit when it found the row, else read here.
Task<bool> Handlers::reservePlatform(const Request& req, ResponseWriter& w, gateway::Protocol proto,
                                     const apikey::Principal& p, const sqlcgen::Model& model, bool streamed,
                                     const std::string& request_id, const holdRange& range, std::string_view what,
                                     std::optional<decimal::Decimal>& granted) {
  const bool image = what == "gambar";
  decimal::Decimal balance;
  // Charges settled after the read are taken off the balance by the hold
  // (their consumed mark), as on the admission's road.
  decimal::Decimal consumed;
  auto read_at = std::chrono::system_clock::now();
  if (const auto* early = req.Find<balanceReadEarly>(); early != nullptr) {
    balance = early->Balance;
    consumed = early->Consumed;
    read_at = early->ReadAt;
  } else {
    auto bal = co_await WithTimeout<billing::BalanceResult>(kBalanceReadTimeout, ledger_->Balance(p.UserID, p.OrgID));
    if (!bal) {
      log_->Error(image ? "v1: baca saldo gambar gagal" : "v1: baca saldo gagal",
                  {{"request_id", req.request_id}, {"err", bal.error()}});
      writeRefusal(w, proto, refusal::balanceUnreadable);
      co_return false;
    }
    balance = bal->Balance;
    consumed = bal->Row.TotalConsumed;
  }
  if (balance.Sign() <= 0) {
    writeRefusal(w, proto, refusal::noCredit);
    co_return false;
  }
  billing::HoldInfo info{request_id, p.UserID, p.OrgID.value_or(""), p.KeyID, model.ID, streamed, range.most.String()};
  auto ok = co_await ledger_->ReserveUpTo(balance, range.most, range.least, std::move(info), consumed, read_at);
  if (!ok) {
    log_->Error(image ? "v1: reserve saldo gambar gagal" : "v1: reserve saldo gagal",
                {{"request_id", req.request_id}, {"err", ok.error()}});
    writeRefusal(w, proto, refusal::holdFailed);
    co_return false;
  }
  if (!*ok) {
    writeRefusal(w, proto, refusal::shortOfCredit);
    co_return false;
  }
  granted = **ok;
  co_return true;
}

Task<std::optional<heldLongWay>> Handlers::holdLongWay(const Request& req, ResponseWriter& w,
                                                       const admissionAsk& ask, const sqlcgen::Model& model,
                                                       const std::string& request_id) {
  const apikey::Principal& p = principalOf(req);
  auto terms = co_await termsOf(w, ask.proto, model);
  if (!terms) co_return std::nullopt;
  heldLongWay out;
  if (isBYOKKey(p)) {
    auto r = co_await resolveBYOK(p);
    if (!r) {
      writeBYOKError(w, ask.proto, r.error());
      co_return std::nullopt;
    }
    out.run = std::move(*r);
    // An own key's call is priced at the model's own rates.
    terms->rates = billing::Rates{model.RateIn, model.RateOut, model.RatePerImage};
    const bool fee = out.run->overQuota;
    const holdRange range = ask.hold(*terms, fee ? std::optional(out.run->feePercent) : std::nullopt);
    if (fee) {
      if (!co_await reserveBYOKFee(req, w, ask.proto, range, p, model, ask.streamed, request_id, out.granted)) {
        co_return std::nullopt;
      }
      out.held = true;
    }
  } else if (p.BillingMode != sqlcgen::BillingMode::BYOK) {
    const holdRange range = ask.hold(*terms, std::nullopt);
    if (!co_await reservePlatform(req, w, ask.proto, p, model, ask.streamed, request_id, range, ask.what,
                                  out.granted)) {
      co_return std::nullopt;
    }
    out.held = true;
  } else {
    (void)ask.hold(*terms, std::nullopt);
  }
  co_return out;
}

namespace {

// The output limit and the hold of one chat call, planned from what the
// caller asked once the model (and the own key) is known.
struct chatBudget {
  billing::OutputAsk ask;
  billing::OutputPlan plan;

  holdRange Plan(const modelTerms& t, const std::optional<decimal::Decimal>& fee) {
    ask.Rates = t.rates;
    ask.ModelLimit = t.outputLimit;
    ask.FeePercent = fee;
    plan = billing::PlanOutput(ask);
    return holdRange{plan.HoldMost, plan.HoldLeast};
  }
  // The upstream's limit: what the credit held covers, or the most the
  // plan allows where nothing was held for a range.
  std::int64_t Limit(const std::optional<decimal::Decimal>& granted) const {
    return granted ? billing::LimitCovered(ask, plan, *granted) : plan.Most;
  }
};

}  // namespace

Task<void> Handlers::executeChat(Request& req, ResponseWriter& w, chatRequest& cr) {
  if (!pool_ || !catalog_ || !ledger_) {
    if (co_await rateRefused(req, w, cr.Protocol)) co_return;
    setRequestID(req, w, req.request_id);
    writeAPIError(w, cr.Protocol, 503, "INTERNAL_ERROR", "Gateway belum siap menerima permintaan.");
    co_return;
  }
  // A limit the caller names must be one the gateway can hold credit for.
  auto caller_limit = gateway::callerOutputLimit(cr.Protocol, cr.Payload.Raw.Root());
  if (!caller_limit) {
    if (co_await rateRefused(req, w, cr.Protocol)) co_return;
    writeAPIError(w, cr.Protocol, 400, "INVALID_REQUEST", caller_limit.error().message());
    co_return;
  }
  chatBudget budget;
  budget.ask.PromptTokens = gateway::estimatePromptTokens(cr.Payload);
  budget.ask.CacheWrites = gateway::asksCacheWrites(cr.Payload);
  budget.ask.CallerLimit = *caller_limit;
  const admissionAsk ask{
      .proto = cr.Protocol,
      .model = cr.Model,
      .streamed = cr.Stream,
      .chat = true,
      .what = "chat",
      .hold = [&](const modelTerms& t, const std::optional<decimal::Decimal>& fee) { return budget.Plan(t, fee); },
  };
  admitted a = co_await admit(req, w, ask);
  std::string request_id = req.request_id;
  std::string key = a.key;
  bool buffered = false;
  switch (a.road) {
    case admitted::Road::Answered:
      if (!a.claimed) co_return;
      break;
    case admitted::Road::Admitted: {
      cr.Payload.MaxTokens = budget.Limit(a.granted);
      auto relay = relayChat(req, w, cr, *a.model, request_id, std::move(a.run), a.held, a.granted);
      buffered = co_await std::move(relay);
      if (!a.claimed) co_return;
      break;
    }
    case admitted::Road::Long: {
      if (co_await rateRefused(req, w, cr.Protocol)) co_return;
      setRequestID(req, w, req.request_id);
      idempotencyClaim claim = co_await claimIdempotency(req, w, cr.Protocol);
      if (!claim.proceed) co_return;
      request_id = claim.requestID;
      key = claim.key;
      auto model = co_await lookupModel(w, cr.Protocol, cr.Model, "v1: baca model gagal");
      if (model) {
        auto held = co_await holdLongWay(req, w, ask, *model, request_id);
        if (held) {
          cr.Payload.MaxTokens = budget.Limit(held->granted);
          auto relay = relayChat(req, w, cr, *model, request_id, std::move(held->run), held->held,
                                 held->granted);
          buffered = co_await std::move(relay);
        }
      }
      if (key.empty()) co_return;
      break;
    }
  }
  // Whole answers below 500 are kept for replay (which ends the in-flight
  // mark); anything else only ends the mark, so the key may be tried again.
  if (buffered && !cr.Stream && w.Status() < 500) {
    std::string content_type(w.Header()[http::field::content_type]);
    co_await ledger_->StoreResponse(billingOwner(principalOf(req)), request_id, w.Status(), std::move(content_type), w.Body());
  } else {
    co_await ledger_->ClearInflight(billingOwner(principalOf(req)), request_id);
  }
}

Task<bool> Handlers::relayChat(Request& req, ResponseWriter& w, const chatRequest& cr, const sqlcgen::Model& model,
                               const std::string& request_id, std::optional<byokRun> run, bool held,
                               std::optional<decimal::Decimal> granted) {
  const apikey::Principal& p = principalOf(req);
  const std::string org_id = p.OrgID.value_or("");
  // The call is made where it is awaited: no placeholder to assign over.
  auto relayed = run ? byokChat(*run, cr.Payload, model) : pool_->Chat(cr.Model, cr.Payload);
  Result<pool::Call> call = co_await std::move(relayed);
  if (!call) {
    if (held) {
      auto released = co_await ledger_->Release(org_id, request_id);
      (void)released;
    }
    writePoolError(w, call.error(), cr.Protocol, cr.Model);
    co_await recordUnserved(req, request_id, cr.Model, call.error(), w.Status(), cr.Stream);
    co_return false;
  }

  // A pool call comes counted in already (its Live guard goes with it); an
  // own-key call is counted in here and carries its guard the same way.
  if (monitor_ && !call->Live.Active()) {
    std::string label = call->BYOK ? "byok:" + call->BYOKKeyID : call->AccountID;
    auto tracking = monitor_->Track(model.Slug, std::move(label));
    call->Live = co_await std::move(tracking);
  }

  // A sampling hint the upstream has no knob for was left out: the answer
  // says which.
  if (std::string omitted = wire::OmittedHints(cr.Payload, *call->Wire); !omitted.empty()) {
    w.Header().set(wire::kOmittedHeader, omitted);
  }
  relayContext rc{&cr, &p, model, request_id, std::move(granted)};
  const bool no_charge = p.BillingMode == sqlcgen::BillingMode::BYOK;
  if (cr.Stream) {
    co_await streamChat(req, w, *call, no_charge, rc);
    co_return false;
  }
  co_await bufferChat(w, *call, no_charge, rc);
  co_return true;
}

Task<void> Handlers::bufferChat(ResponseWriter& w, pool::Call& call, bool no_charge, const relayContext& rc) {
  const gateway::Protocol proto = rc.cr->Protocol;
  auto body = co_await call.Response.ReadAll(kMaxUpstreamBody);
  if (!body) {
    // The read's own error goes along for the pool to tell a cancelled
    // read from a broken upstream; the row keeps the plain text.
    co_await failCall(rc, call, Error::Wrapped("gagal membaca respons upstream", body.error()));
    writeAPIError(w, proto, 502, "UPSTREAM_ERROR", "Respons upstream terpotong.");
    co_return;
  }
  auto parsed = call.Wire->ParseChat(*body);
  if (!parsed) {
    co_await failCall(rc, call, Error::New("respons upstream tidak dapat dibaca"));
    writeAPIError(w, proto, 502, "UPSTREAM_ERROR", "Respons upstream tidak sesuai format.");
    co_return;
  }
  // An answer that ends in tool calls says so in every protocol, whatever
  // word the upstream used.
  if (!parsed->ToolCalls.empty() && (parsed->FinishReason.empty() || parsed->FinishReason == "stop")) {
    parsed->FinishReason = "tool_calls";
  }
  const billing::BilledUsage u = billing::ResolveUsage(parsed->Usage, gateway::estimatePromptTokens(rc.cr->Payload),
                                                       billing::EstimateTokens(parsed->Text));
  auto in = std::make_shared<billing::CommitInput>(commitBase(rc, call));
  in->Streamed = false;
  in->Outcome = sqlcgen::UsageOutcome::SUCCESS;
  in->UsageSource = u.Source;
  in->CommitTrigger = sqlcgen::CommitTrigger::ON_FINISH;
  in->TokensIn = u.TokensIn;
  in->TokensOut = u.TokensOut;
  in->CacheReadTokens = u.CacheReadTokens;
  in->CacheWriteTokens = u.CacheWriteTokens;
  in->CacheWriteHourTokens = u.CacheWriteHourTokens;
  in->Rates = ratesOf(call);
  in->TtfbMs = call.TTFBMs;
  in->NoCharge = no_charge;
  in->BYOK = byokFromCall(call);
  noteOverrun(rc.held, *in);
  co_await settleCall(std::move(in), "v1: commit billing gagal", call, Ok());
  activity_->TouchAsync(rc.principal->UserID);

  const gateway::BilledTokens billed = gateway::Billed(u);
  std::string out;
  switch (proto) {
    case gateway::Protocol::Anthropic: out = gateway::anthropicResult(rc.cr->Model, billed, *parsed); break;
    case gateway::Protocol::Google: out = gateway::googleResult(rc.cr->Model, billed, *parsed); break;
    case gateway::Protocol::OpenAI:
      out = rc.cr->Legacy ? gateway::legacyResult(rc.cr->Model, billed, *parsed)
                          : gateway::openAIResult(rc.cr->Model, billed, *parsed);
      break;
  }
  writeAPIJSON(w, 200, out);
}

}  // namespace qv::web::api
