// Routes ("mappings"): which account serves which model, with optional
// rates of their own, and the route rate history.
#include "catalog/service/internal.hpp"
#include "catalog/service/service.hpp"
#include "platform/id/id.hpp"
#include "platform/postgres/error.hpp"

namespace qv::catalog {
namespace {

constexpr std::string_view kPairTaken = "Akun ini sudah dipetakan ke model tersebut.";

// Two creates of one pair can both pass the pair check; the unique index
// stops the second, which gets the same message as a pair already routed.
Error pairRaceAsFieldError(Error err) {
  // 23505 is PostgreSQL's unique_violation. The constraint name is compared too, so that a clash
  // on some other unique index is not reported as a taken pair.
  if (auto* se = err.As<postgres::ServerError>();
      se && se->sqlstate == "23505" && se->constraint == "ai_account_models_account_model_key") {
    return FieldError("ai_account_id", kPairTaken);
  }
  return err;
}

// Equal when both are absent, or both present and numerically equal.
bool ratesEqual(const std::optional<decimal::Decimal>& a, const std::optional<decimal::Decimal>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Presence is the same on both sides here, so *b is read only when it holds a value. An absent
  // rate and a rate of 0 are different: the check above already returned false for them.
  return !a || *a == *b;
}

// The route columns that create and update both write.
template <class Params>
void fillRoute(Params& p, const MappingInput& in) {
  // The account and model ids are left out because only a create sets them. A route field added
  // here reaches both statements, provided both parameter structs have it.
  p.RemoteModelID = in.RemoteModelID;
  p.Active = in.Active;
  p.CustomHeaders = wire::EncodeStringRecord(in.CustomHeaders);
  p.RateIn = in.RateIn;
  p.RateOut = in.RateOut;
  p.RatePerImage = in.RatePerImage;
}

}  // namespace

namespace detail {

// Records all three rates as they stand on the given route, not just the one that changed, so each
// history row can be read alone. Callers pass the row returned by their write and that
// transaction's q, which ties the history to the values actually stored.
Task<Result<void>> insertMappingHistory(const sqlcgen::Queries& q, sqlcgen::RateChangeSource source,
                                        const sqlcgen::AiAccountModel& route, std::string_view admin_id) {
  sqlcgen::InsertMappingRateHistoryParams p;
  p.ID = id::New();
  p.MappingID = route.ID;
  p.AiAccountID = route.AiAccountID;
  p.ModelID = route.ModelID;
  p.RateIn = route.RateIn;
  p.RateOut = route.RateOut;
  p.RatePerImage = route.RatePerImage;
  p.Source = source;
  p.ChangedBy = TrimmedOrNull(admin_id);
  co_return co_await q.InsertMappingRateHistory(p);
}

// Makes two writes, the route and its first history row, so q should belong to an open
// transaction; otherwise a failed history insert would leave a route without history. The model
// comes from model_id and in.ModelID is not read. The CREATE history row is written even when the
// route has no rates of its own.
Task<Result<sqlcgen::AiAccountModel>> insertMappingTx(const sqlcgen::Queries& q, const MappingInput& in,
                                                      std::string_view model_id, std::string_view admin_id) {
  sqlcgen::CreateMappingParams p;
  p.ID = id::New();
  p.AiAccountID = in.AiAccountID;
  p.ModelID = std::string(model_id);
  fillRoute(p, in);
  auto row = co_await q.CreateMapping(p);
  if (!row) co_return Fail(row.error());
  if (auto h = co_await insertMappingHistory(q, sqlcgen::RateChangeSource::CREATE, *row, admin_id); !h) {
    co_return Fail(h.error());
  }
  co_return std::move(*row);
}

}  // namespace detail

// Changes the input as well as checking it: the remote model id is trimmed in place, so callers
// store the trimmed form. Problems are collected across the fields instead of stopping at the
// first, and nullopt means there were none.
std::optional<ValidationError> MappingInput::Validate() {
  RemoteModelID = std::string(TrimSpace(RemoteModelID));
  ValidationError v;
  if (const auto problem = TextProblem(RemoteModelID); !problem.empty()) v.Add("remote_model_id", problem);
  if (AiAccountID.empty()) v.Add("ai_account_id", "Akun AI wajib dipilih.");
  if (ModelID.empty()) v.Add("model_id", "Model wajib dipilih.");
  if (RemoteModelID.empty()) {
    v.Add("remote_model_id", "Remote model ID wajib diisi (ID model di sisi provider).");
  } else if (RemoteModelID.size() > 120) {
    v.Add("remote_model_id", "Remote model ID maksimal 120 karakter.");
  }
  if (const auto problem = HeaderProblem(CustomHeaders); !problem.empty()) v.Add("headers", problem);
  const std::pair<std::string_view, const std::optional<decimal::Decimal>*> rates[] = {
      {"rate_in", &RateIn}, {"rate_out", &RateOut}, {"rate_per_image", &RatePerImage}};
  for (const auto& [field, rate] : rates) {
    // An absent rate is valid; only a rate that is given gets checked.
    if (!*rate) continue;
    if (const auto problem = RateProblem(**rate); !problem.empty()) v.Add(field, problem);
  }
  if (!v.HasErrors()) return std::nullopt;
  return v;
}

Task<Result<sqlcgen::AiAccountModel>> Service::CreateMapping(std::string admin_id, MappingInput in,
                                                             TxHook hook) const {
  if (auto v = in.Validate()) co_return Fail(v->ToError());
  sqlcgen::GetMappingByAccountAndModelParams pair;
  pair.AiAccountID = in.AiAccountID;
  pair.ModelID = in.ModelID;
  // Ids that name nothing are refused here with a field message rather
  // than by the references at the insert.
  ValidationError missing;
  // Only "no rows" counts as a missing id; another database error ends the call at once. The
  // result is held in missing so that an unknown account and an unknown model are reported
  // together.
  if (auto a = co_await store_->Q().GetAiAccountByID(in.AiAccountID); !a) {
    if (!db::IsNoRows(a.error())) co_return Fail(a.error());
    missing.Add("ai_account_id", "Akun tidak ditemukan.");
  }
  if (auto m = co_await store_->Q().GetModelByID(in.ModelID); !m) {
    if (!db::IsNoRows(m.error())) co_return Fail(m.error());
    missing.Add("model_id", "Model tidak ditemukan.");
  }
  if (missing.HasErrors()) co_return Fail(missing.ToError());
  auto existing = co_await store_->Q().GetMappingByAccountAndModel(pair);
  // Finding a row is the failure here, and "no rows" is the way forward. Any other error must not
  // pass for a free pair.
  if (existing) co_return Fail(FieldError("ai_account_id", kPairTaken));
  if (!db::IsNoRows(existing.error())) co_return Fail(existing.error());

  sqlcgen::AiAccountModel created;
  // The lambda captures by reference and is awaited in this same statement, so in, hook and
  // created outlive it. The row leaves through created because the callback itself returns no
  // value.
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto row = co_await detail::insertMappingTx(q, in, in.ModelID, admin_id);
    if (!row) co_return Fail(row.error());
    created = std::move(*row);
    // The hook runs last, on the same q and with the new id, so it can add writes that belong with
    // the route; its error becomes the callback's error and fails the create.
    co_return co_await db::RunHook(hook, q, created.ID);
  });
  if (!tx) co_return Fail(pairRaceAsFieldError(tx.error()));
  co_await touch();
  co_return created;
}

// Replaces the route's editable columns as a whole: a rate or header missing from the input is
// cleared, not kept. The account and model ids must be filled in to pass validation, but they are
// not written, so an update cannot move a route to another pair.
Task<Result<sqlcgen::AiAccountModel>> Service::UpdateMapping(std::string mapping_id, std::string admin_id,
                                                             MappingInput in, TxHook hook) const {
  if (auto v = in.Validate()) co_return Fail(v->ToError());
  auto stored = co_await store_->Q().GetMappingByID(mapping_id);
  if (!stored) co_return Fail(stored.error());

  sqlcgen::AiAccountModel saved;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    sqlcgen::UpdateMappingParams p;
    p.ID = mapping_id;
    fillRoute(p, in);
    auto row = co_await q.UpdateMapping(p);
    if (!row) co_return Fail(row.error());
    saved = std::move(*row);
    // A history row is written only when a rate differs in value. Going from 2.50 to 2.5 writes
    // none, from 2.5 to absent writes one, and changing just the headers or the active flag writes
    // none.
    if (!ratesEqual(saved.RateIn, stored->RateIn) || !ratesEqual(saved.RateOut, stored->RateOut) ||
        !ratesEqual(saved.RatePerImage, stored->RatePerImage)) {
      if (auto h = co_await detail::insertMappingHistory(q, sqlcgen::RateChangeSource::UPDATE, saved, admin_id); !h) {
        co_return Fail(h.error());
      }
    }
    co_return co_await db::RunHook(hook, q, saved.ID);
  });
  if (!tx) co_return Fail(tx.error());
  co_await touch();
  co_return saved;
}

Task<Result<sqlcgen::AiAccountModel>> Service::SetMappingActive(std::string mapping_id, bool active,
                                                                std::string admin_id, TxHook hook) const {
  auto stored = co_await store_->Q().GetMappingByID(mapping_id);
  if (!stored) co_return Fail(stored.error());
  // UpdateMapping overwrites every editable column, so the stored values are copied in first and
  // only Active differs. A column added to fillRoute must be copied here too, or switching a route
  // on or off would reset it. With the rates unchanged, the switch adds no history row.
  MappingInput in;
  in.AiAccountID = stored->AiAccountID;
  in.ModelID = stored->ModelID;
  in.RemoteModelID = stored->RemoteModelID;
  in.Active = active;
  in.CustomHeaders = wire::StringRecordFrom(stored->CustomHeaders);
  in.RateIn = stored->RateIn;
  in.RateOut = stored->RateOut;
  in.RatePerImage = stored->RatePerImage;
  co_return co_await UpdateMapping(std::move(mapping_id), std::move(admin_id), std::move(in), std::move(hook));
}

Task<Result<sqlcgen::AiAccountModel>> Service::SetMappingRate(std::string mapping_id, std::string component,
                                                              decimal::Decimal rate, std::string admin_id,
                                                              TxHook hook) const {
  if (const auto problem = RateProblem(rate); !problem.empty()) co_return Fail(FieldError("rate", problem));
  sqlcgen::AiAccountModel saved;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    // The row is read inside the transaction because the update writes all three rates. With
    // stored rates of 3 in and 15 out, setting the output rate to 12 writes 3 and 12 and carries
    // the image rate over as it was.
    auto stored = co_await q.GetMappingByID(mapping_id);
    if (!stored) co_return Fail(stored.error());
    sqlcgen::UpdateMappingRateParams p;
    p.ID = mapping_id;
    p.RateIn = stored->RateIn;
    p.RateOut = stored->RateOut;
    p.RatePerImage = stored->RatePerImage;
    // A false result means the component was not accepted; returning here leaves the route and its
    // history unwritten.
    if (!detail::SetRateComponent(component, rate, p.RateIn, p.RateOut, p.RatePerImage)) {
      co_return Fail(FieldError("rate", detail::kRateComponent));
    }
    auto row = co_await q.UpdateMappingRate(p);
    if (!row) co_return Fail(row.error());
    saved = std::move(*row);
    // Unlike UpdateMapping, this does not compare old and new rates, so setting a rate to its
    // current value still adds an INLINE history row.
    if (auto h = co_await detail::insertMappingHistory(q, sqlcgen::RateChangeSource::INLINE, saved, admin_id); !h) {
      co_return Fail(h.error());
    }
    co_return co_await db::RunHook(hook, q, saved.ID);
  });
  if (!tx) co_return Fail(tx.error());
  co_await touch();
  co_return saved;
}

Task<Result<void>> Service::DeleteMapping(std::string mapping_id, TxHook hook) const {
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    if (auto r = co_await q.DeleteMapping(mapping_id); !r) co_return Fail(r.error());
    // The hook runs after the delete statement and receives only the id, so details of the route
    // it needs must be gathered before this call.
    co_return co_await db::RunHook(hook, q, mapping_id);
  });
  if (!tx) co_return Fail(tx.error());
  // Reached only after the transaction has succeeded, as in the other writing operations.
  co_await touch();
  co_return Ok();
}

}  // namespace qv::catalog
