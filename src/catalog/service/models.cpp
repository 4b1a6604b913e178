// Models, their details and their rates.
#include "catalog/service/internal.hpp"
#include "catalog/service/service.hpp"
#include "db/usage_days.hpp"
#include "platform/id/id.hpp"
#include "platform/postgres/dbtx.hpp"
#include "platform/postgres/error.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a new/delete mismatch
// once it inlines their release into these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::catalog {
namespace {

constexpr std::string_view kSlugTaken = "Slug sudah dipakai model lain.";
constexpr std::string_view kAccountNotFound = "Akun tidak ditemukan.";
// The largest parameter count its column (numeric(18, 3)) holds.
constexpr decimal::Decimal kMaxParameterCount = decimal::Decimal::New(999'999'999'999'999'999, 3);
// The ranges a model's details can really take: a window or output limit
// of at least one token, and dates of this era (a year 0 typo must not
// reach the catalog).
constexpr std::int32_t kMaxTokens = 100'000'000;
// Both bounds are themselves accepted, because ModelDetailInput::Validate refuses a date only when
// it lies strictly before the first or strictly after the last.
const sqlcgen::Time kFirstDay{std::chrono::sys_days{std::chrono::year{1900} / 1 / 1}};
const sqlcgen::Time kLastDay{std::chrono::sys_days{std::chrono::year{2100} / 12 / 31}};

// The rates are copied from the row passed in, so callers hand over the row returned by their
// write, not the input. It runs on the caller's Queries, which keeps the history row in the same
// transaction as the rate change.
Task<Result<void>> insertModelHistory(const sqlcgen::Queries& q, sqlcgen::RateChangeSource source,
                                      const sqlcgen::Model& m, std::string_view admin_id) {
  sqlcgen::InsertModelRateHistoryParams p;
  p.ID = id::New();
  p.ModelID = m.ID;
  p.RateIn = m.RateIn;
  p.RateOut = m.RateOut;
  p.RatePerImage = m.RatePerImage;
  p.Source = source;
  p.ChangedBy = detail::TrimmedOrNull(admin_id);
  co_return co_await q.InsertModelRateHistory(p);
}

// Writes the model's details row, inside the caller's transaction or on
// the pool. An existing row is overwritten in every column and keeps its id.
Task<Result<void>> upsertModelDetailTx(const sqlcgen::Queries& q, std::string_view model_id,
                                       const ModelDetailInput& d) {
  // An absent optional or blank text in d clears what was stored, so callers must pass the
  // complete set of details, not just the changed ones.
  sqlcgen::UpsertModelDetailParams p;
  // The fresh id matters only when a row is inserted.
  p.ID = id::New();
  p.ModelID = std::string(model_id);
  p.ContextWindow = d.ContextWindow;
  p.MaxOutputTokens = d.MaxOutputTokens;
  p.ParameterCount = d.ParameterCount;
  p.License = detail::TrimmedOrNull(d.License);
  p.KnowledgeCutoff = d.KnowledgeCutoff;
  p.ReleaseDate = d.ReleaseDate;
  p.DocumentationUrl = detail::TrimmedOrNull(d.DocumentationURL);
  p.Icon = detail::TrimmedOrNull(d.Icon);
  p.Capabilities = d.Capabilities;
  auto r = co_await q.UpsertModelDetail(p);
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

// The model columns that create and update both write.
template <class Params>
void fillModel(Params& p, const ModelInput& in) {
  // A template, because create and update have separate parameter types with the same field names.
  // It leaves ID to the caller and expects input that has been through Validate, which trims the
  // slug, display name and vendor.
  p.Slug = in.Slug;
  p.DisplayName = in.DisplayName;
  // ModelInput::Validate does not trim the description, so that happens here; text made of blanks
  // alone is stored as NULL.
  p.Description = detail::TrimmedOrNull(in.Description);
  p.Vendor = in.Vendor;
  p.Active = in.Active;
  p.RateIn = in.RateIn;
  p.RateOut = in.RateOut;
  p.RatePerImage = in.RatePerImage;
}

// Fails with the slug message when another model holds the slug.
Task<Result<void>> ensureSlugFree(const sqlcgen::Queries& q, std::string_view slug) {
  // The lookup's failure is the good case here: no rows means the slug is free, while a different
  // error is passed on. The query does not exclude the model being edited, so an update must call
  // this only when its slug changes.
  auto found = co_await q.GetModelBySlug(slug);
  if (found) co_return Fail(FieldError("slug", kSlugTaken));
  if (!db::IsNoRows(found.error())) co_return Fail(found.error());
  co_return Ok();
}

// Two saves of one new slug can both pass ensureSlugFree; the unique index
// stops the second, which gets the same message as a slug already taken.
Error slugRaceAsFieldError(Error err) {
  // Both the unique-violation state and the index name must match. A unique violation on another
  // constraint keeps its own error instead of being blamed on the slug.
  if (auto* se = err.As<postgres::ServerError>();
      se && se->sqlstate == "23505" && se->constraint == "models_slug_key") {
    return FieldError("slug", kSlugTaken);
  }
  return err;
}

}  // namespace

// Checks do not stop at the first problem, so one submission can report several fields together.
// The trimming comes first, so a name of blanks counts as empty; the description is measured as
// given, surrounding blanks included.
std::optional<ValidationError> ModelInput::Validate() {
  Slug = std::string(TrimSpace(Slug));
  DisplayName = std::string(TrimSpace(DisplayName));
  Vendor = std::string(TrimSpace(Vendor));
  ValidationError v;
  // The first pair spells out its type, and the shorter pairs after it take their type from that
  // one.
  for (const auto& [field, text] : {std::pair<std::string_view, const std::string*>{"display_name", &DisplayName},
                                    {"vendor", &Vendor}, {"description", &Description}}) {
    if (const auto problem = TextProblem(*text); !problem.empty()) v.Add(field, problem);
  }
  if (Slug.empty()) {
    v.Add("slug", "Slug wajib diisi.");
  } else if (!ValidSlug(Slug)) {
    v.Add("slug", "Slug hanya boleh huruf kecil, angka, titik, garis bawah, dan tanda hubung.");
  }
  if (DisplayName.empty()) {
    v.Add("display_name", "Nama tampilan wajib diisi.");
  } else if (DisplayName.size() > 120) {
    v.Add("display_name", "Nama tampilan maksimal 120 karakter.");
  }
  if (Vendor.size() > 80) v.Add("vendor", "Vendor maksimal 80 karakter.");
  if (Description.size() > 2000) v.Add("description", "Deskripsi maksimal 2000 karakter.");
  const std::pair<std::string_view, const decimal::Decimal*> rates[] = {
      {"rate_in", &RateIn}, {"rate_out", &RateOut}, {"rate_per_image", &RatePerImage}};
  for (const auto& [field, rate] : rates) {
    if (const auto problem = RateProblem(*rate); !problem.empty()) v.Add(field, problem);
  }
  if (!v.HasErrors()) return std::nullopt;
  return v;
}

// The optional numbers and dates are checked only when present. The text fields may be empty, and
// an empty one is later stored as NULL by upsertModelDetailTx.
std::optional<ValidationError> ModelDetailInput::Validate() {
  License = std::string(TrimSpace(License));
  DocumentationURL = std::string(TrimSpace(DocumentationURL));
  Icon = std::string(TrimSpace(Icon));
  ValidationError v;
  const std::pair<std::string_view, const std::optional<std::int32_t>*> counts[] = {
      {"context_window", &ContextWindow}, {"max_output_tokens", &MaxOutputTokens}};
  for (const auto& [field, n] : counts) {
    // *n is the optional and **n its number, so an absent count passes. 0 is refused, while 1 and
    // 100,000,000 are both accepted.
    if (*n && (**n < 1 || **n > kMaxTokens)) v.Add(field, "Harus bilangan bulat 1\u2013100.000.000 token.");
  }
  const std::pair<std::string_view, const std::optional<sqlcgen::Time>*> dates[] = {
      {"knowledge_cutoff", &KnowledgeCutoff}, {"release_date", &ReleaseDate}};
  for (const auto& [field, t] : dates) {
    if (*t && (**t < kFirstDay || **t > kLastDay)) v.Add(field, "Tanggal harus antara 1900-01-01 dan 2100-12-31.");
  }
  // Rounded to the column's three decimals before comparing, since a value just under the limit
  // can round past it: 999999999999999.9994 becomes the maximum and passes, while
  // 999999999999999.9996 becomes 1000000000000000 and is refused.
  if (ParameterCount && ParameterCount->Round(3) > kMaxParameterCount) {
    v.Add("parameter_count", "Jumlah parameter tidak valid.");
  }
  for (const auto& [field, text] : {std::pair<std::string_view, const std::string*>{"license", &License},
                                    {"documentation_url", &DocumentationURL}, {"icon", &Icon}}) {
    if (const auto problem = TextProblem(*text); !problem.empty()) v.Add(field, problem);
  }
  if (License.size() > 80) v.Add("license", "Lisensi maksimal 80 karakter.");
  if (DocumentationURL.size() > 255) v.Add("documentation_url", "URL dokumentasi maksimal 255 karakter.");
  if (Icon.size() > 120) v.Add("icon", "Ikon maksimal 120 karakter.");
  if (!v.HasErrors()) return std::nullopt;
  return v;
}

Task<Result<Page<sqlcgen::Model>>> Service::ListModels(std::string search, std::int64_t page,
                                                       std::int64_t per_page) const {
  // Pages count from 1: page 3 with 20 rows per page gives limit 20 and offset 40.
  const auto w = detail::Window(page, per_page);
  sqlcgen::SearchModelsParams p;
  p.Search = std::string(TrimSpace(search));
  p.Offset = w.Offset;
  p.Limit = w.Limit;
  auto rows = co_await store_->Q().SearchModels(p);
  if (!rows) co_return Fail(rows.error());
  // Counts with the same trimmed search text as the listing, so the total belongs to the same
  // filter. The two are separate statements, so a model added between them may be counted without
  // being listed.
  auto total = co_await store_->Q().CountSearchModels(p.Search);
  if (!total) co_return Fail(total.error());
  Page<sqlcgen::Model> out;
  out.Rows = std::move(*rows);
  out.Total = *total;
  co_return out;
}

// Input checks and the account lookup run before the transaction opens. Inside it the order is
// fixed by the created id: the model row comes first, then its history, details and route, which
// refer to it, and the hook last.
Task<Result<sqlcgen::Model>> Service::CreateModelBundle(std::string admin_id, ModelBundle bundle, TxHook hook) const {
  if (auto v = bundle.Model.Validate()) co_return Fail(v->ToError());
  if (bundle.Detail) {
    if (auto v = bundle.Detail->Validate()) co_return Fail(v->ToError());
  }
  // Bound after Validate has run, so the slug used below, also as the default remote model id, is
  // the trimmed one.
  ModelInput& in = bundle.Model;
  if (bundle.Mapping) {
    MappingInput& m = *bundle.Mapping;
    // The model has no id yet. insertMappingTx is given created.ID instead and does not read this
    // field, so an id sent by the caller has no effect.
    m.ModelID.clear();
    if (TrimSpace(m.AiAccountID).empty()) co_return Fail(FieldError("mapping_account_id", "Akun wajib dipilih."));
    m.RemoteModelID = std::string(TrimSpace(m.RemoteModelID));
    // A blank remote model id takes the model's slug: slug "model-a" gives remote id "model-a".
    // The length check follows this default, so it covers a slug taken over as well.
    if (m.RemoteModelID.empty()) m.RemoteModelID = in.Slug;
    if (m.RemoteModelID.size() > 120) {
      co_return Fail(FieldError("mapping_remote_model_id", "Remote model ID maksimal 120 karakter."));
    }
    // Looked up only to confirm that the account exists, so that a wrong choice is reported on its
    // form field before anything is written.
    auto account = co_await store_->Q().GetAiAccountByID(m.AiAccountID);
    if (!account) {
      if (db::IsNoRows(account.error())) co_return Fail(FieldError("mapping_account_id", kAccountNotFound));
      co_return Fail(account.error());
    }
  }

  // Declared outside the transaction body, which fills it by reference, so the row is still there
  // to return once the transaction is done.
  sqlcgen::Model created;
  // The body captures the locals by reference. That holds because Tx is awaited in this same
  // expression, which keeps the closure and the locals alive while the body is suspended.
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    if (auto free = co_await ensureSlugFree(q, in.Slug); !free) co_return Fail(free.error());
    sqlcgen::CreateModelParams p;
    p.ID = id::New();
    fillModel(p, in);
    auto row = co_await q.CreateModel(p);
    if (!row) co_return Fail(row.error());
    created = std::move(*row);
    if (auto h = co_await insertModelHistory(q, sqlcgen::RateChangeSource::CREATE, created, admin_id); !h) {
      co_return Fail(h.error());
    }
    if (bundle.Detail) {
      if (auto d = co_await upsertModelDetailTx(q, created.ID, *bundle.Detail); !d) co_return Fail(d.error());
    }
    if (bundle.Mapping) {
      auto route = co_await detail::insertMappingTx(q, *bundle.Mapping, created.ID, admin_id);
      if (!route) co_return Fail(route.error());
    }
    // The hook runs last and on the transaction's own Queries, so it sees the rows written above,
    // and its error becomes the body's result.
    co_return co_await db::RunHook(hook, q, created.ID);
  });
  if (!tx) co_return Fail(slugRaceAsFieldError(tx.error()));
  // Reached only when the transaction succeeded; a failed save returns before it.
  co_await touch();
  co_return created;
}

// Without details the stored details row is left alone; with them it is replaced as a whole. The
// details are validated before the transaction, so a bad field there also stops the change to the
// model.
Task<Result<sqlcgen::Model>> Service::UpdateModel(std::string model_id, ModelInput in,
                                                  std::optional<ModelDetailInput> details,
                                                  std::string admin_id, TxHook hook) const {
  if (auto v = in.Validate()) co_return Fail(v->ToError());
  if (details) {
    if (auto v = details->Validate()) co_return Fail(v->ToError());
  }
  sqlcgen::Model saved;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    // Locked, so the rate history compares against the rates this edit
    // replaces.
    auto stored = co_await q.LockModelByID(model_id);
    if (!stored) co_return Fail(stored.error());
    // ensureSlugFree would find this very model under an unchanged slug and report it as taken, so
    // the check is made only for a new slug.
    if (in.Slug != stored->Slug) {
      if (auto free = co_await ensureSlugFree(q, in.Slug); !free) co_return Fail(free.error());
    }
    sqlcgen::UpdateModelParams p;
    p.ID = model_id;
    fillModel(p, in);
    auto row = co_await q.UpdateModel(p);
    if (!row) co_return Fail(row.error());
    saved = std::move(*row);
    // Compares the row as saved, not the input, with the locked one, so both sides are values the
    // table holds. A changed name with rates still at 5, 15 and 0 adds no history row; a change of
    // 15 to 12 adds one.
    if (saved.RateIn != stored->RateIn || saved.RateOut != stored->RateOut ||
        saved.RatePerImage != stored->RatePerImage) {
      if (auto h = co_await insertModelHistory(q, sqlcgen::RateChangeSource::UPDATE, saved, admin_id); !h) {
        co_return Fail(h.error());
      }
    }
    if (details) {
      if (auto d = co_await upsertModelDetailTx(q, saved.ID, *details); !d) co_return Fail(d.error());
    }
    co_return co_await db::RunHook(hook, q, saved.ID);
  });
  // The race can surface here although ensureSlugFree passed, since another save may have taken
  // the slug in between.
  if (!tx) co_return Fail(slugRaceAsFieldError(tx.error()));
  co_await touch();
  co_return saved;
}

Task<Result<sqlcgen::Model>> Service::SetModelActive(std::string model_id, bool active, TxHook hook) const {
  // The switch alone is written: the rates read a moment before could be
  // stale by the time a whole row was written back.
  sqlcgen::Model saved;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    // No rate changes here, so no history row is written.
    const sqlcgen::SetModelActiveParams p{.ID = model_id, .Active = active};
    auto row = co_await q.SetModelActive(p);
    if (!row) co_return Fail(row.error());
    saved = std::move(*row);
    co_return co_await db::RunHook(hook, q, saved.ID);
  });
  if (!tx) co_return Fail(tx.error());
  co_await touch();
  co_return saved;
}

Task<Result<void>> Service::DeleteModel(std::string model_id, TxHook hook) const {
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    if (auto r = co_await q.DeleteModel(model_id); !r) co_return Fail(r.error());
    // The hook runs after the delete within the same transaction, so it gets the id and can no
    // longer read the model through q.
    co_return co_await db::RunHook(hook, q, model_id);
  });
  if (!tx) {
    // Usage rows keep their model for the ledger: the reference refuses.
    if (auto* se = tx.error().As<postgres::ServerError>(); se && se->sqlstate == "23503") {
      // Foreign-key violations are recognised on the transaction's error, not at the delete
      // itself, so one raised elsewhere in the body ends here too. The original error is kept as
      // the cause behind the tag.
      co_return Fail(Error::Tagged(ErrModelInUse, "catalog: model masih dipakai", tx.error()));
    }
    co_return Fail(tx.error());
  }
  co_await touch();
  co_return Ok();
}

Task<Result<sqlcgen::Model>> Service::SetModelRate(std::string model_id, std::string component,
                                                   decimal::Decimal rate, std::string admin_id, TxHook hook) const {
  if (const auto problem = RateProblem(rate); !problem.empty()) co_return Fail(FieldError("rate", problem));
  sqlcgen::Model saved;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    // Locked: the other two rates are written back as read.
    auto stored = co_await q.LockModelByID(model_id);
    if (!stored) co_return Fail(stored.error());
    sqlcgen::UpdateModelRateParams p;
    p.ID = model_id;
    p.RateIn = stored->RateIn;
    p.RateOut = stored->RateOut;
    p.RatePerImage = stored->RatePerImage;
    // Replaces one of the three rates just copied from the locked row: with 5, 15 and 0 stored,
    // "out" and 12 write back 5, 12 and 0. An unknown component name fails here, before the
    // update.
    if (!detail::SetRateComponent(component, rate, p.RateIn, p.RateOut, p.RatePerImage)) {
      co_return Fail(FieldError("rate", detail::kRateComponent));
    }
    auto row = co_await q.UpdateModelRate(p);
    if (!row) co_return Fail(row.error());
    saved = std::move(*row);
    // Unlike UpdateModel, this does not compare old and new rates, so setting a rate to its
    // present value still adds a history row.
    if (auto h = co_await insertModelHistory(q, sqlcgen::RateChangeSource::INLINE, saved, admin_id); !h) {
      co_return Fail(h.error());
    }
    co_return co_await db::RunHook(hook, q, saved.ID);
  });
  if (!tx) co_return Fail(tx.error());
  co_await touch();
  co_return saved;
}

Task<Result<sqlcgen::Model>> Service::ApplyMarketRate(std::string model_id, decimal::Decimal in,
                                                      decimal::Decimal out, decimal::Decimal per_image,
                                                      std::string admin_id, TxHook hook) const {
  if (const auto problem = detail::RatesProblem({in, out, per_image}); !problem.empty()) {
    co_return Fail(FieldError("rate", problem));
  }
  sqlcgen::Model saved;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    // No lock or prior read is needed, because the three rates are all replaced and none depends
    // on a stored value.
    sqlcgen::UpdateModelRateParams p;
    p.ID = model_id;
    p.RateIn = in;
    p.RateOut = out;
    p.RatePerImage = per_image;
    auto row = co_await q.UpdateModelRate(p);
    if (!row) co_return Fail(row.error());
    saved = std::move(*row);
    if (auto h = co_await insertModelHistory(q, sqlcgen::RateChangeSource::MARKET, saved, admin_id); !h) {
      co_return Fail(h.error());
    }
    co_return co_await db::RunHook(hook, q, model_id);
  });
  if (!tx) co_return Fail(tx.error());
  co_await touch();
  co_return saved;
}

Task<Result<std::vector<RateChange>>> Service::ApplyMarketRates(std::vector<ModelRateTarget> targets,
                                                                std::string admin_id, RatesHook hook) const {
  std::vector<RateChange> changes;
  // An empty request succeeds without opening a transaction or calling the hook.
  if (targets.empty()) co_return changes;
  // Sorting lets the targets be paired by position with the locked rows below, and brings equal
  // ids together for the duplicate check: b, a, b becomes a, b, b.
  std::ranges::sort(targets, {}, &ModelRateTarget::ModelID);
  if (std::ranges::adjacent_find(targets, {}, &ModelRateTarget::ModelID) != targets.end()) {
    co_return Fail(Error::New("catalog: model yang sama diterapkan dua kali"));
  }
  // The lists in update run in parallel: entry i of each belongs to the same model, in sorted
  // order. An entry must therefore be added to all four together. The rates travel as text.
  sqlcgen::UpdateModelRatesParams update;
  for (const auto& t : targets) {
    if (const auto problem = detail::RatesProblem(t.Rates); !problem.empty()) {
      co_return Fail(FieldError("rate", problem));
    }
    update.Ids.push_back(t.ModelID);
    update.RatesIn.push_back(t.Rates.In.String());
    update.RatesOut.push_back(t.Rates.Out.String());
    update.RatesPerImage.push_back(t.Rates.PerImage.String());
  }
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    // Starts the list afresh, so running the body again could not append to entries left by an
    // earlier run.
    changes.clear();
    auto before = co_await q.LockModelRates(update.Ids);
    if (!before) co_return Fail(before.error());
    // Both lists are in id order; a model missing from the first was
    // deleted meanwhile, and the whole change fails.
    if (before->size() != targets.size()) co_return Fail(postgres::ErrNoRows);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const auto& b = (*before)[i];
      // Equal counts do not prove equal order. This check keeps one model's old rates from being
      // recorded against another model's new ones.
      if (b.ID != targets[i].ModelID) co_return Fail(postgres::ErrNoRows);
      // Before comes from the locked row and After from the request; the new rates are not read
      // back after the update.
      changes.push_back(RateChange{b.ID, ModelRates{b.RateIn, b.RateOut, b.RatePerImage}, targets[i].Rates});
    }
    if (auto n = co_await q.UpdateModelRates(update); !n) co_return Fail(n.error());
    sqlcgen::InsertModelRateHistoriesParams h;
    h.Ids.reserve(targets.size());
    // Makes one new history id per model, so h.Ids and h.ModelIds have the same length.
    for (std::size_t i = 0; i < targets.size(); ++i) h.Ids.push_back(id::New());
    h.ModelIds = update.Ids;
    h.Source = sqlcgen::RateChangeSource::MARKET;
    h.ChangedBy = detail::TrimmedOrNull(admin_id);
    if (auto r = co_await q.InsertModelRateHistories(h); !r) co_return Fail(r.error());
    // The hook gets the whole list of changes in one call, with the old and new rates of each
    // model.
    co_return co_await db::RunHook(hook, q, changes);
  });
  if (!tx) co_return Fail(tx.error());
  co_await touch();
  co_return changes;
}

Task<Result<std::vector<sqlcgen::ModelRateHistory>>> Service::ModelRateHistory(std::string model_id,
                                                                               std::int64_t limit) const {
  sqlcgen::ListModelRateHistoryParams p;
  p.ModelID = std::move(model_id);
  // A limit below 1 means the default, so 0 and -5 both give 20 rows at most.
  p.Limit = limit < 1 ? 20 : safeconv::Int32(limit);
  co_return co_await store_->Q().ListModelRateHistory(p);
}

Task<Result<std::optional<sqlcgen::ModelDetail>>> Service::ModelDetail(std::string model_id) const {
  auto row = co_await store_->Q().GetModelDetail(model_id);
  if (!row) {
    // A model without details is a normal result: success with an empty optional, which callers
    // can tell apart from a failed read. An unknown model id looks the same here.
    if (db::IsNoRows(row.error())) co_return std::optional<sqlcgen::ModelDetail>{};
    co_return Fail(row.error());
  }
  co_return std::optional<sqlcgen::ModelDetail>(std::move(*row));
}

Task<Result<void>> Service::SaveModelDetail(std::string model_id, ModelDetailInput d, TxHook hook) const {
  if (auto v = d.Validate()) co_return Fail(v->ToError());
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    // Read only to make sure the model exists, so an unknown id fails with the lookup's error
    // before the details are written.
    auto stored = co_await q.GetModelByID(model_id);
    if (!stored) co_return Fail(stored.error());
    if (auto r = co_await upsertModelDetailTx(q, model_id, d); !r) co_return Fail(r.error());
    co_return co_await db::RunHook(hook, q, model_id);
  });
  if (!tx) co_return Fail(tx.error());
  co_await touch();
  co_return Ok();
}

Task<Result<std::map<std::string, std::int64_t>>> Service::ModelTokenTotals(std::vector<std::string> ids) const {
  std::map<std::string, std::int64_t> out;
  // Returns before the roll-up, so an empty request costs no database work.
  if (ids.empty()) co_return out;
  // A failure costs only speed: the totals below stay exact.
  if (auto r = co_await db::RollUpUsageDays(*store_); !r) {
    log_->Warn("catalog: rekap token harian gagal", {{"err", r.error()}});
  }
  auto rows = co_await store_->Q().ModelTokenTotalsByIDs(ids);
  if (!rows) co_return Fail(rows.error());
  // The loop variable is not const because the id is moved out of the row. A model for which the
  // query returned no row has no entry in the map.
  for (auto& r : *rows) out[std::move(r.ModelID)] = r.Tokens;
  co_return out;
}

}  // namespace qv::catalog
