// The short road of a call that holds credit: what it needs before its
// upstream call, decided in one admission script after one balance read.
// Whatever the admission cannot decide alone (a model missing from the
// catalog snapshot, a balance row not there yet, an own key that cannot
// be used, an Idempotency-Key bound before) goes the long way, step by
// step, which asks the same things and answers as before.
#include "admission/admission.hpp"
#include "billing/ledger.hpp"
#include "catalog/service/snapshot.hpp"
#include "web/api/api.hpp"
#include "web/api/relay.hpp"
#include "web/api/v1.hpp"

namespace qv::web::api {

std::string idempotencyKeyOf(const Request& req) {
  std::string_view key = req.Header("idempotency-key");
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  return std::string(key);
}

Task<admitted> Handlers::admit(Request& req, ResponseWriter& w, const admissionAsk& ask) {
  admitted out;
  out.key = idempotencyKeyOf(req);
  const pendingRate* pending = req.Find<pendingRate>();
  if (!admission_ || !rate_ || pending == nullptr || pending->Asked || !snapshot_) co_return out;
  // A key too long is refused the long way, after the rate limit.
  if (out.key.size() > kMaxIdempotencyKey) co_return out;
  const apikey::Principal& p = principalOf(req);
  const auto entry = snapshot_->Lookup(ask.model);
  if (!entry || !entry->Model.Active) co_return out;
  out.model = entry->Model;
  const sqlcgen::Model& model = *out.model;
  modelTerms terms{ratesOf(entry->HighestRates), entry->OutputLimit};

  admission::Ask a;
  a.Rate = rate_->Ask(pending->In);
  if (!out.key.empty()) a.Claim = ledger_->FreshClaimStep(billingOwner(p), p.UserID, out.key, req.request_id);
  // The balance is read just before the script, so the hold is checked
  // against it as the long way checks it.
  bool fee = false;
  bool unreadable = false;
  const auto hold = [&](const holdRange& range, bool short_of_credit) -> Task<bool> {
    const auto read_at = std::chrono::system_clock::now();
    auto reading = WithTimeout<std::optional<billing::BalanceResult>>(kBalanceReadTimeout, ledger_->ReadBalance(p.OrgID));
    auto read = co_await std::move(reading);
    if (!read) {
      unreadable = true;
      log_->Error("v1: baca saldo gagal", {{"request_id", req.request_id}, {"err", read.error()}});
      co_return false;
    }
    if (!*read) co_return false;
    const billing::BalanceResult& b = **read;
    a.NoCredit = short_of_credit ? b.Balance < range.least : b.Balance.Sign() <= 0;
    a.Hold = ledger_->HoldStep(
        b.Balance, range.most,
        billing::HoldInfo{req.request_id, p.UserID, p.OrgID.value_or(""), p.KeyID, model.ID, ask.streamed,
                          range.most.String()},
        b.Row.TotalConsumed, read_at, range.least);
    co_return true;
  };
  // A balance read that failed or ran out of time is answered here, once
  // the rate limit had its say: the long way would only fail as well.
  const auto unavailable = [&]() -> Task<void> {
    out.road = admitted::Road::Answered;
    if (co_await rateRefused(req, w, ask.proto)) co_return;
    setRequestID(req, w, req.request_id);
    writeRefusal(w, ask.proto, refusal::balanceUnreadable);
  };
  if (isBYOKKey(p)) {
    auto run = co_await resolveBYOK(p);
    if (!run) co_return out;
    out.run = std::move(*run);
    // An own key's call is priced at the model's own rates.
    terms.rates = billing::Rates{model.RateIn, model.RateOut, model.RatePerImage};
    fee = out.run->overQuota;
    const holdRange range = ask.hold(terms, fee ? std::optional(out.run->feePercent) : std::nullopt);
    if (fee && range.most.Sign() > 0) {
      const bool read = co_await hold(range, true);
      if (unreadable) {
        co_await unavailable();
        co_return out;
      }
      if (!read) co_return out;
    }
  } else if (p.BillingMode != sqlcgen::BillingMode::BYOK) {
    const holdRange range = ask.hold(terms, std::nullopt);
    const bool read = co_await hold(range, false);
    if (unreadable) {
      co_await unavailable();
      co_return out;
    }
    if (!read) co_return out;
  } else {
    (void)ask.hold(terms, std::nullopt);
  }
  const bool claiming = a.Claim.has_value();
  const bool no_credit = a.NoCredit;
  const bool holding = a.Hold.has_value();
  auto admitting = admission_->Admit(std::move(a));
  auto answer = co_await std::move(admitting);
  out.road = admitted::Road::Answered;
  const ratelimit::Decision open{
      .Allowed = true, .RetryAfterSeconds = 0, .Tier = 0, .Count = 0, .Limit = 0, .NewViolation = false};
  const ratelimit::Decision& decision = answer ? answer->Decision : open;
  auto ex = co_await boost::asio::this_coro::executor;
  if (rateDecided(req, w, ask.proto, decision, ex)) co_return out;
  setRequestID(req, w, req.request_id);

  const auto claim_failed = [&](const Error& err) {
    log_->Error("v1: klaim idempotency gagal", {{"request_id", req.request_id}, {"err", err}});
    writeRefusal(w, ask.proto, refusal::claimFailed);
  };
  const auto hold_failed = [&](const Error& err) {
    log_->Error(fee ? "v1: reserve fee BYOK gagal"
                    : ask.what == "gambar" ? "v1: reserve saldo gambar gagal" : "v1: reserve saldo gagal",
                {{"request_id", req.request_id}, {"err", err}});
    writeRefusal(w, ask.proto, refusal::holdFailed);
  };
  const auto refused = [&](bool empty) {
    out.claimed = claiming;
    writeRefusal(w, ask.proto, fee ? refusal::noFeeCredit : empty ? refusal::noCredit : refusal::shortOfCredit);
  };

  if (!answer) {
    // Redis did not answer: the rate limit let the call through (it fails
    // open), and the first step that needs Redis fails as it would alone.
    if (claiming) {
      claim_failed(answer.error());
    } else if (no_credit) {
      refused(true);
    } else if (holding) {
      hold_failed(answer.error());
    } else {
      out.road = admitted::Road::Admitted;
    }
    co_return out;
  }
  switch (answer->Result) {
    case admission::Outcome::Admitted:
      out.road = admitted::Road::Admitted;
      out.claimed = claiming;
      out.held = holding;
      out.granted = answer->Granted;
      break;
    case admission::Outcome::ClaimedBefore:
      out.road = admitted::Road::Long;
      break;
    case admission::Outcome::ClaimFailed:
      claim_failed(Error::New("admission: klaim gagal"));
      break;
    case admission::Outcome::NoCredit:
      refused(true);
      break;
    case admission::Outcome::HoldRefused:
      refused(false);
      break;
    case admission::Outcome::HoldFailed:
      out.claimed = claiming;
      hold_failed(Error::New("admission: hold gagal"));
      break;
    case admission::Outcome::RateLimited:
      break;  // answered by rateDecided
  }
  co_return out;
}

}  // namespace qv::web::api
