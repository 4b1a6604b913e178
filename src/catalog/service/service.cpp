/*
 * Answers catalog reads straight from the database: a getter, list or count awaits one query on
 * store_->Q() and hands its result or error back, and only Stats combines several. The public
 * catalog reads pass their rows through reportUnreadable, which logs but drops nothing. Writing is
 * represented here by touch alone, which raises the Redis counter that SnapshotCache polls. The
 * methods only read the service's fields, so calls running at the same time share no changing
 * state in it.
 */
#include "catalog/service/service.hpp"

#include "catalog/service/internal.hpp"
#include "catalog/service/snapshot.hpp"

namespace qv::catalog {

// OrDefault puts a logger in place of a null one, so touch and the public catalog reads use log_
// without checking it.
Service::Service(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb, crypto::Keyring keys,
                 std::optional<httpx::Client> client, std::shared_ptr<logger::Logger> log)
    : store_(std::move(store)),
      rdb_(std::move(rdb)),
      keys_(std::move(keys)),
      client_(std::move(client)),
      log_(logger::OrDefault(std::move(log))) {}

std::shared_ptr<Service> New(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                             crypto::Keyring keys, std::optional<httpx::Client> client,
                             std::shared_ptr<logger::Logger> log) {
  return std::make_shared<Service>(std::move(store), std::move(rdb), std::move(keys), std::move(client),
                                   std::move(log));
}

// Without Redis this does nothing, and a failed Incr ends in a warning. Either way the snapshots
// then pick the change up through their periodic rebuild, so a caller must not take the return as
// proof that the version moved.
Task<void> Service::touch() const {
  if (!rdb_) co_return;
  const std::string key = VersionKey(*rdb_);
  auto r = co_await rdb_->Incr(key);
  if (!r) log_->Warn("catalog: gagal menaikkan versi cache", {{"err", r.error()}});
}

// The view's characters are copied into the coroutine frame so that they outlive the suspension in
// the query. The copy is made when the body runs, so the caller's text must stay alive until then.
// The other getters taking a string_view follow the same pattern.
Task<Result<sqlcgen::Model>> Service::GetModel(std::string_view id) const {
  const std::string key(id);
  co_return co_await store_->Q().GetModelByID(key);
}

Task<Result<sqlcgen::Model>> Service::GetModelBySlug(std::string_view slug) const {
  const std::string key(slug);
  co_return co_await store_->Q().GetModelBySlug(key);
}

Task<Result<std::vector<sqlcgen::Model>>> Service::AllModels() const { co_return co_await store_->Q().ListModels(); }

Task<Result<sqlcgen::AiAccount>> Service::GetAccount(std::string_view id) const {
  const std::string key(id);
  co_return co_await store_->Q().GetAiAccountByID(key);
}

Task<Result<sqlcgen::AiAccountModel>> Service::GetMapping(std::string_view id) const {
  const std::string key(id);
  co_return co_await store_->Q().GetMappingByID(key);
}

Task<Result<std::vector<sqlcgen::ListAllMappingsRow>>> Service::AllMappings() const {
  co_return co_await store_->Q().ListAllMappings();
}

Task<Result<std::vector<sqlcgen::ListMappingsByModelRow>>> Service::MappingsByModel(std::string_view model_id) const {
  const std::string key(model_id);
  co_return co_await store_->Q().ListMappingsByModel(key);
}

Task<Result<std::vector<sqlcgen::ListMappingsByAccountRow>>> Service::MappingsByAccount(
    std::string_view account_id) const {
  const std::string key(account_id);
  co_return co_await store_->Q().ListMappingsByAccount(key);
}

Task<Result<std::int64_t>> Service::MappingCount(std::string_view model_id) const {
  const std::string key(model_id);
  co_return co_await store_->Q().CountMappingsByModel(key);
}

Task<Result<std::int64_t>> Service::AccountMappingCount(std::string_view account_id) const {
  const std::string key(account_id);
  co_return co_await store_->Q().CountMappingsByAccount(key);
}

// The counts are separate queries awaited in turn, so a write between them may show in one and not
// in another. The struct is filled only after the last one succeeds, so no partly filled result is
// returned.
Task<Result<CatalogStats>> Service::Stats() const {
  const auto& q = store_->Q();
  CatalogStats s;
  auto models = co_await q.CountModels();
  if (!models) co_return Fail(models.error());
  auto active = co_await q.CountActiveModels();
  if (!active) co_return Fail(active.error());
  auto accounts = co_await q.CountAiAccounts();
  if (!accounts) co_return Fail(accounts.error());
  auto active_accounts = co_await q.CountActiveAiAccounts();
  if (!active_accounts) co_return Fail(active_accounts.error());
  s.Models = *models;
  s.ActiveModels = *active;
  s.Accounts = *accounts;
  s.ActiveAccounts = *active_accounts;
  co_return s;
}

namespace {

// Reports the rows whose stored details had a value the catalog cannot
// show: the row is listed without it.
std::vector<sqlcgen::ListPublicCatalogRow> reportUnreadable(std::vector<sqlcgen::ListPublicCatalogRow> rows,
                                                            logger::Logger& log) {
  for (const auto& r : rows) {
    if (r.DetailUnreadable) log.Warn("catalog: tanggal detail model di luar rentang", {{"model", r.Slug}});
  }
  // Returning the by-value parameter moves the vector out, with the rows warned about still in it.
  return rows;
}

}  // namespace

Task<Result<std::vector<sqlcgen::ListPublicCatalogRow>>> Service::PublicCatalog() const {
  const std::string all;
  auto rows = co_await store_->Q().ListPublicCatalog(all);
  if (!rows) co_return Fail(rows.error());
  co_return reportUnreadable(std::move(*rows), *log_);
}

// The slug comes by value, so the caller need not keep its text alive. Surrounding space is cut
// before the query: " abc " looks up "abc".
Task<Result<std::vector<sqlcgen::ListPublicCatalogRow>>> Service::PublicCatalogBySlug(std::string slug) const {
  const std::string trimmed(TrimSpace(slug));
  auto rows = co_await store_->Q().ListPublicCatalog(trimmed);
  if (!rows) co_return Fail(rows.error());
  co_return reportUnreadable(std::move(*rows), *log_);
}

}  // namespace qv::catalog
