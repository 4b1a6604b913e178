// The catalog service: the only writer of the model catalog (models with
// their details and rates, upstream accounts with their sealed keys, and
// the routes that say which account serves which model), the connection
// tests and source-model listings against accounts, and the public catalog.
//
// Every successful change increases the Redis counter <ns>:catalog:version
// once; the in-process snapshots (snapshot.hpp) of every process watch it
// and rebuild. A failed change does not touch it, and nothing of a failed
// change stays in the database: multi-statement changes run in one
// transaction, history rows included.
//
// Errors of queries and of the keyring come back unchanged; field problems
// as a ValidationError (AsValidationError); a missing row as the no-rows
// error (db::IsNoRows). The service keeps no mutable state and is shared by
// every task of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/service/inputs.hpp"
#include "catalog/service/probe.hpp"
#include "catalog/service/public_catalog.hpp"
#include "catalog/service/validation.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "db/sqlc/queries.hpp"
#include "db/store.hpp"
#include "platform/crypto/keyring.hpp"
#include "platform/httpx/client.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"

namespace qv::catalog {

struct CatalogStats {
  std::int64_t Models = 0;
  std::int64_t ActiveModels = 0;
  std::int64_t Accounts = 0;
  std::int64_t ActiveAccounts = 0;
};

// A model that usage rows or other records name: it cannot be deleted,
// only deactivated.
inline const Sentinel ErrModelInUse{"catalog: model masih dipakai"};

// Runs inside a change's transaction, after the change and before the
// commit, with the transaction's queries and the id of the row changed;
// its failure rolls the change back and comes back unchanged. The consoles
// write the change's audit entry here, so no change stands without it.
using TxHook = db::TxHook<std::string>;

template <class Row>
struct Page {
  std::vector<Row> Rows;
  std::int64_t Total = 0;  // all matches, not only this page
};

class Service {
public:
  // rdb may be null (no version counter then). Without an HTTP client each
  // connection test makes an upstream client of its own; a null logger
  // means the process default.
  Service(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb, crypto::Keyring keys,
          std::optional<httpx::Client> client, std::shared_ptr<logger::Logger> log);

  // The keyring that seals account keys (the pool opens them with it, the
  // console masks them with it).
  const crypto::Keyring& Keys() const noexcept { return keys_; }

  // ---- reads ----
  Task<Result<sqlcgen::Model>> GetModel(std::string_view id) const;
  Task<Result<sqlcgen::Model>> GetModelBySlug(std::string_view slug) const;
  Task<Result<std::vector<sqlcgen::Model>>> AllModels() const;
  Task<Result<sqlcgen::AiAccount>> GetAccount(std::string_view id) const;
  Task<Result<sqlcgen::AiAccountModel>> GetMapping(std::string_view id) const;
  Task<Result<std::vector<sqlcgen::ListAllMappingsRow>>> AllMappings() const;
  Task<Result<std::vector<sqlcgen::ListMappingsByModelRow>>> MappingsByModel(std::string_view model_id) const;
  Task<Result<std::vector<sqlcgen::ListMappingsByAccountRow>>> MappingsByAccount(std::string_view account_id) const;
  Task<Result<std::int64_t>> MappingCount(std::string_view model_id) const;
  Task<Result<std::int64_t>> AccountMappingCount(std::string_view account_id) const;
  // All models, active models, all accounts, ACTIVE accounts; the first
  // failing count ends it.
  Task<Result<CatalogStats>> Stats() const;

  // ---- models ----
  // The search text is trimmed; page counts from 1. A page past the end
  // is empty with the true total.
  Task<Result<Page<sqlcgen::Model>>> ListModels(std::string search, std::int64_t page, std::int64_t per_page) const;
  Task<Result<sqlcgen::Model>> CreateModelBundle(std::string admin_id, ModelBundle bundle, TxHook hook = {}) const;
  Task<Result<sqlcgen::Model>> UpdateModel(std::string id, ModelInput in, std::optional<ModelDetailInput> detail,
                                           std::string admin_id, TxHook hook = {}) const;
  // Validated like an update; no history row.
  Task<Result<sqlcgen::Model>> SetModelActive(std::string id, bool active, TxHook hook = {}) const;
  // A model that usage rows or other records name cannot be deleted:
  // ErrModelInUse.
  Task<Result<void>> DeleteModel(std::string id, TxHook hook = {}) const;
  // component: "in", "out" or "per_image".
  Task<Result<sqlcgen::Model>> SetModelRate(std::string id, std::string component, decimal::Decimal rate,
                                            std::string admin_id, TxHook hook = {}) const;
  Task<Result<sqlcgen::Model>> ApplyMarketRate(std::string id, decimal::Decimal in, decimal::Decimal out,
                                               decimal::Decimal per_image, std::string admin_id,
                                               TxHook hook = {}) const;
  // Several models' market rates in one transaction, each with its history
  // row of source MARKET: all are written or none. A model that does not
  // exist is the no-rows error. Gives each model's rates before and after,
  // in model id order.
  // hook runs last in the transaction with the changes.
  using RatesHook = db::TxHook<std::vector<RateChange>>;
  Task<Result<std::vector<RateChange>>> ApplyMarketRates(std::vector<ModelRateTarget> targets, std::string admin_id,
                                                         RatesHook hook = {}) const;
  // Newest first; a limit below 1 means 20.
  Task<Result<std::vector<sqlcgen::ModelRateHistory>>> ModelRateHistory(std::string id, std::int64_t limit) const;
  // Nothing (and no error) when the model has no details.
  Task<Result<std::optional<sqlcgen::ModelDetail>>> ModelDetail(std::string id) const;
  // One transaction: nothing is written when any part fails.
  Task<Result<void>> SaveModelDetail(std::string id, ModelDetailInput detail, TxHook hook = {}) const;
  // Model id to input plus output tokens over all usage; models without
  // usage have no entry.
  Task<Result<std::map<std::string, std::int64_t>>> ModelTokenTotals(std::vector<std::string> ids) const;

  // ---- upstream accounts ----
  Task<Result<sqlcgen::AiAccount>> CreateAccount(AccountInput in, TxHook hook = {}) const;
  // Never changes the stored key or the circuit columns.
  Task<Result<sqlcgen::AiAccount>> UpdateAccount(std::string id, AccountInput in, TxHook hook = {}) const;
  Task<Result<sqlcgen::AiAccount>> SetAccountStatus(std::string id, std::string status, TxHook hook = {}) const;
  // The no-rows error when no account has the id.
  Task<Result<void>> RotateAccountKey(std::string id, std::string key, TxHook hook = {}) const;
  // Closes the circuit in the row and drops the Redis circuit record and
  // probe marker, so the next call may use the account.
  Task<Result<void>> ResetAccountCircuit(std::string id, TxHook hook = {}) const;
  Task<Result<void>> DeleteAccount(std::string id, TxHook hook = {}) const;
  Task<Result<std::vector<AccountOption>>> AccountOptions() const;
  Task<Result<Page<sqlcgen::AiAccount>>> ListAccounts(std::string search, std::int64_t page,
                                                      std::int64_t per_page) const;

  // ---- routes ----
  Task<Result<sqlcgen::AiAccountModel>> CreateMapping(std::string admin_id, MappingInput in, TxHook hook = {}) const;
  // A route's account and model never change.
  Task<Result<sqlcgen::AiAccountModel>> UpdateMapping(std::string id, std::string admin_id, MappingInput in,
                                                     TxHook hook = {}) const;
  Task<Result<sqlcgen::AiAccountModel>> SetMappingActive(std::string id, bool active, std::string admin_id,
                                                        TxHook hook = {}) const;
  Task<Result<sqlcgen::AiAccountModel>> SetMappingRate(std::string id, std::string component, decimal::Decimal rate,
                                                       std::string admin_id, TxHook hook = {}) const;
  Task<Result<void>> DeleteMapping(std::string id, TxHook hook = {}) const;

  // ---- connection tests (nothing is stored) ----
  // kind says how the model is tried (IsImageRoute); the mapping test reads
  // it from the route's model.
  Task<Result<ProbeResult>> TestAccountConnection(std::string account_id, std::string remote_model_id,
                                                  ProbeKind kind = ProbeKind::Chat) const;
  Task<Result<ProbeResult>> TestMappingConnection(std::string mapping_id) const;
  Task<Result<SourceModelList>> SourceModels(std::string account_id) const;

  // ---- public catalog ----
  Task<Result<std::vector<sqlcgen::ListPublicCatalogRow>>> PublicCatalog() const;
  // The row of the trimmed slug (none or one); blank gives every row.
  Task<Result<std::vector<sqlcgen::ListPublicCatalogRow>>> PublicCatalogBySlug(std::string slug) const;

private:
  // Increases the catalog version; a failure is logged, never returned.
  Task<void> touch() const;
  Task<Result<ProbeResult>> probe(const wire::WireFormat& wf, ProbeTarget target, ProbeKind kind) const;
  httpx::Client upstream(const boost::asio::any_io_executor& ex) const;

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<redis::Client> rdb_;
  crypto::Keyring keys_;
  std::optional<httpx::Client> client_;
  std::shared_ptr<logger::Logger> log_;
};

// The service over the given store, Redis client (may be null), keyring,
// HTTP client (may be absent) and logger (may be null).
std::shared_ptr<Service> New(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                             crypto::Keyring keys, std::optional<httpx::Client> client = std::nullopt,
                             std::shared_ptr<logger::Logger> log = nullptr);

}  // namespace qv::catalog
