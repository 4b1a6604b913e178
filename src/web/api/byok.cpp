// Calls made with an organisation's own provider key: which key, period,
// free quota and platform fee apply, the fee hold beyond the quota, the
// relay, and the answers to a key that cannot be used.
#include <algorithm>
#include <chrono>
#include <ctime>

#include "billing/ledger.hpp"
#include "billing/money/money.hpp"
#include "byok/byok.hpp"
#include "catalog/service/service.hpp"
#include "constants/constants.hpp"
#include "core/text.hpp"
#include "db/store.hpp"
#include "web/api/api.hpp"
#include "web/api/v1.hpp"
#include "web/kit/settings.hpp"
#include "web/api/relay.hpp"
#include "pool/pool.hpp"

namespace qv::web::api {

// Fails with one of the byok errors, or with the failure of the usage read, and holdLongWay passes
// either to writeBYOKError. A run that comes back holds all that the fee decision and the relay
// need, so neither reads the settings or the month's count again.
Task<Result<byokRun>> Handlers::resolveBYOK(const apikey::Principal& p) {
  // An absent service gives the same error as a key with no credential, so the caller gets the 403
  // for both.
  if (!byok_ || !p.ProviderKeyID || p.ProviderKeyID->empty()) co_return Fail(byok::ErrKeyNotFound);
  if (!p.OrgID || p.OrgID->empty()) co_return Fail(byok::ErrKeyNotOwned);
  auto route = co_await byok_->Resolve(*p.ProviderKeyID, *p.OrgID);
  if (!route) co_return Fail(route.error());
  byokRun run;
  run.route = std::move(*route);
  // The month is taken once and carried in the run: the count read below and the request handed to
  // the pool name the same month even when the call crosses a month's end.
  run.periodMonth = byok::PeriodMonth();
  std::int64_t quota = co_await settings_->systemConfigInt64(constants::KeyBYOKQuotaPerMonth, 10000);
  // A setting of zero or less counts as 10000, so it cannot be used to turn the free quota off.
  if (quota <= 0) quota = 10000;
  // Clamped before narrowing: a setting of 5000000000 becomes 2147483647 instead of wrapping.
  run.quotaLimit = static_cast<std::int32_t>(std::min<std::int64_t>(quota, INT32_MAX));
  sqlcgen::GetByokUsageParams params{run.route.KeyID, run.periodMonth};
  auto usage = co_await store_->Q().GetByokUsage(params);
  std::int64_t count = 0;
  // No row means nothing was counted this month yet, so count stays 0. Any other read error fails
  // the call, since taking it for 0 would waive a fee that may be due.
  if (usage) {
    count = usage->RequestCount;
  } else if (!db::IsNoRows(usage.error())) {
    co_return Fail(usage.error());
  }
  run.feePercent = co_await settings_->byokFeePercent();
  // The count is of calls already recorded: with a quota of 10000, a count of 9999 leaves this
  // call free and a count of 10000 makes it pay the fee.
  run.overQuota = count >= run.quotaLimit;
  co_return run;
}

// True lets the call go on; false means the refusal is already written and the caller must write
// nothing more. holdLongWay asks for it only when the run is over its quota.
Task<bool> Handlers::reserveBYOKFee(const Request& req, ResponseWriter& w, gateway::Protocol proto,
                                    const holdRange& range, const apikey::Principal& p, const sqlcgen::Model& model,
                                    bool streamed, const std::string& request_id,
                                    std::optional<decimal::Decimal>& granted) {
  // A fee of nothing needs no hold. granted stays empty, and the chat's output limit then falls
  // back to the most its plan allows.
  if (range.most.Sign() <= 0) co_return true;
  // Taken before the read, so the time handed to the hold is never later than the balance it goes
  // with.
  const auto read_at = std::chrono::system_clock::now();
  auto bal = co_await WithTimeout<billing::BalanceResult>(kBalanceReadTimeout, ledger_->Balance(p.UserID, p.OrgID));
  if (!bal) {
    log_->Error("v1: baca saldo BYOK gagal", {{"request_id", req.request_id}, {"err", bal.error()}});
    writeRefusal(w, proto, refusal::balanceUnreadable);
    co_return false;
  }
  // Only a balance under the least is refused here. With a range of 2 to 10, a balance of 1 stops
  // and a balance of 6 goes on to the hold.
  if (bal->Balance < range.least) {
    writeRefusal(w, proto, refusal::noFeeCredit);
    co_return false;
  }
  // The info carries the most that is asked for, as the amount granted is not known until the hold
  // returns.
  billing::HoldInfo info{request_id, p.UserID, p.OrgID.value_or(""), p.KeyID, model.ID, streamed, range.most.String()};
  auto ok = co_await ledger_->ReserveUpTo(bal->Balance, range.most, range.least, std::move(info),
                                          bal->Row.TotalConsumed, read_at);
  if (!ok) {
    log_->Error("v1: reserve fee BYOK gagal", {{"request_id", req.request_id}, {"err", ok.error()}});
    writeRefusal(w, proto, refusal::holdFailed);
    co_return false;
  }
  // The outer result tells whether the hold could be asked at all; an empty value inside it is a
  // refusal for want of credit, answered like the balance check above.
  if (!*ok) {
    writeRefusal(w, proto, refusal::noFeeCredit);
    co_return false;
  }
  granted = **ok;
  co_return true;
}

namespace {

// Fills what chat and image calls share. The caller must still set Chat or Image, and Reasoning
// for a chat.
pool::BYOKRequest BYOKInput(const byokRun& run, const sqlcgen::Model& model) {
  pool::BYOKRequest in;
  in.ModelID = model.ID;
  in.ModelSlug = model.Slug;
  in.RemoteModelID = model.Slug;
  in.WireFormat = run.route.WireFormat;
  in.APIKey = run.route.APIKey;
  in.BaseURL = run.route.BaseURL;
  // These are the same model rates holdLongWay plans the fee hold with; change both together, or
  // the hold and the relay are priced apart.
  in.Rates = catalog::RouteRates{model.RateIn, model.RateOut, model.RatePerImage};
  in.KeyID = run.route.KeyID;
  in.PeriodMonth = run.periodMonth;
  in.QuotaLimit = run.quotaLimit;
  in.FeePercent = run.feePercent;
  return in;
}

}  // namespace

Task<Result<pool::Call>> Handlers::byokChat(const byokRun& run, const wire::ChatPayload& payload,
                                          const sqlcgen::Model& model) {
  pool::BYOKRequest in = BYOKInput(run, model);
  // Whether the model reasons decides how a thinking ask is written.
  auto detail = co_await catalog_->ModelDetail(model.ID);
  // The fee may be held by now. relayChat gets this error like any failed relay, releases the hold
  // and writes the answer.
  if (!detail) co_return Fail(Wrap("v1: baca detail model gagal", detail.error()));
  // A model without a detail counts as one that does not reason.
  in.Reasoning = *detail && std::ranges::find((*detail)->Capabilities, sqlcgen::ModelCapability::REASONING) !=
                                (*detail)->Capabilities.end();
  // Handed over by address: the payload stays the caller's and must outlive the call.
  in.Chat = &payload;
  co_return co_await pool_->ChatBYOK(std::move(in));
}

Task<Result<pool::Call>> Handlers::byokImage(const byokRun& run, const wire::ImagePayload& payload,
                                           const sqlcgen::Model& model) {
  pool::BYOKRequest in = BYOKInput(run, model);
  in.Image = &payload;
  co_return co_await pool_->ImageBYOK(std::move(in));
}

// The first three are states of the caller's key or organisation and are answered without a log
// line; the last two are failures on the server's side, so they are logged and may be tried again.
void Handlers::writeBYOKError(ResponseWriter& w, gateway::Protocol proto, const Error& err) {
  if (err.Is(byok::ErrKeyNotFound)) {
    writeAPIError(w, proto, 403, "INVALID_API_KEY", "Kredensial BYOK tidak ditemukan untuk kunci ini.");
  } else if (err.Is(byok::ErrKeyNotOwned)) {
    writeAPIError(w, proto, 403, "INVALID_API_KEY", "Kredensial BYOK bukan milik organisasi kunci ini.");
  } else if (err.Is(byok::ErrKeyInactive)) {
    writeAPIError(w, proto, 402, "QUOTA_EXCEEDED", "Kredensial BYOK sedang dinonaktifkan.");
  } else if (err.Is(byok::ErrKeyUnreadable)) {
    // The server's keyring cannot open it (its key version is not
    // configured): a fault of this server that its operator mends, so the
    // caller may try again.
    log_->Error("v1: kredensial BYOK tidak terbaca", {{"err", err}});
    writeAPIError(w, proto, 503, "INTERNAL_ERROR", "Kredensial BYOK tidak dapat dibuka saat ini. Coba lagi nanti.");
  } else {
    // The key's row or its month's count could not be read.
    log_->Error("v1: resolusi BYOK gagal", {{"err", err}});
    writeStoreUnavailable(w, proto, "Gagal memuat kredensial BYOK. Coba lagi sebentar lagi.");
  }
}

}  // namespace qv::web::api
