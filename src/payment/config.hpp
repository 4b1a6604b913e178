// Payment gateway configurations: one row of payment_gateway_configs as the
// adapters and pages read it, and the store that lists the rows through a
// Redis cache.
//
// The cache holds the rows with their secrets still sealed (ciphertexts
// only) for 300 seconds; every List and ByProvider opens the secrets again,
// so no plain secret stays in memory between calls or reaches Redis. Plain
// secrets of a Config must never be logged or shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "db/store.hpp"
#include "platform/json/json.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"

namespace qv::crypto {
class Keyring;
}

namespace qv::payment {

// One gateway configuration with its settings decoded and its secrets
// opened.
struct Config {
  std::string ID;
  sqlcgen::PaymentCategory Category{};
  std::string Provider;
  std::string DisplayName;
  bool Active = false;
  bool Enabled = false;
  // The settings object; an empty document when the stored object is
  // empty or null.
  json::Document Settings;
  std::string Secret;         // the gateway API key; "" when none
  std::string WebhookSecret;  // the webhook signing secret; "" when none

  // A JSON string as stored (not trimmed); "" for an absent key or any
  // other kind of value.
  std::string Setting(std::string_view key) const;
  // Setting(key) when not empty, else fallback.
  std::string SettingOr(std::string_view key, std::string_view fallback) const;
  // True only for the JSON boolean true.
  bool SettingBool(std::string_view key) const;
  // A JSON number with its fraction dropped; anything else the fallback.
  std::int64_t SettingInt(std::string_view key, std::int64_t fallback) const;
};

// How long the rows stay in Redis.
inline constexpr std::chrono::seconds kConfigCacheTTL{300};

class ConfigStore {
public:
  // rdb and keyring may be absent; a null logger is the process default.
  ConfigStore(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
              std::shared_ptr<const crypto::Keyring> keyring, std::shared_ptr<logger::Logger> log);

  // Every row, ordered by category (DOMESTIC, INTERNATIONAL, MANUAL) then
  // provider. A row whose settings or secrets cannot be resolved is listed
  // with its flags and whatever settings decode, without secrets.
  Task<Result<std::vector<Config>>> List() const;
  // The resolvable rows of the provider (exact name), and the error of the
  // first enabled row whose secret the keyring cannot open; neither gives
  // ErrUnknownProvider.
  struct ProviderConfigs {
    std::vector<Config> Usable;
    std::optional<Error> Unreadable;
  };
  Task<Result<ProviderConfigs>> ByProvider(std::string provider) const;
  // Drops the cache entry; every admin change of a row calls it.
  Task<void> Invalidate() const;

  // Changes of the rows. Each runs in one database transaction that first
  // locks the table against every other writer, so that each change sees
  // the one before it and a category never ends with two active
  // configurations (a unique index holds that too); each drops the cache
  // after it commits.
  // Before is the row as read under the lock; After is the row as the
  // change's own statement returned it. A configuration left switched off
  // is then made inactive in the same transaction, which After does not
  // show (the audit log records the statement's row).
  struct Change {
    sqlcgen::PaymentGatewayConfig Before;
    sqlcgen::PaymentGatewayConfig After;
  };
  // Run inside a change's transaction, last (an administrator's audit
  // entry): their failure takes the change back. RowHook gets the row
  // created or deleted.
  using RowHook = db::TxHook<sqlcgen::PaymentGatewayConfig>;
  using ChangeHook = db::TxHook<Change>;
  // A new configuration. Its active flag is decided here: it becomes its
  // category's active one when it is enabled and no enabled configuration
  // of the category is active.
  Task<Result<sqlcgen::PaymentGatewayConfig>> Create(sqlcgen::CreateGatewayConfigParams p, RowHook hook = {}) const;
  // Name, settings, secrets, the enabled flag and the category; a secret
  // not given keeps the stored one, and switching a configuration off also
  // ends its being active. A configuration moved to another category
  // becomes that category's active one when it is enabled and the category
  // has none, as a new one would. ErrNotFound for an unknown id.
  Task<Result<Change>> Update(sqlcgen::UpdateGatewayConfigParams p, ChangeHook hook = {}) const;
  // Flips the enabled flag (off also ends its being active).
  Task<Result<Change>> Toggle(std::string id, ChangeHook hook = {}) const;
  // Makes the configuration its category's only active one;
  // ErrGatewayDisabled when it is switched off.
  Task<Result<Change>> Activate(std::string id, ChangeHook hook = {}) const;
  // Deletes a configuration that no open purchase (pending, being checked
  // or held for review) was made through: those are settled only by
  // deliveries this configuration verifies. ErrGatewayInUse, naming how
  // many, otherwise; ErrNotFound for an unknown id. The row as it was.
  Task<Result<sqlcgen::PaymentGatewayConfig>> Delete(std::string id, RowHook hook = {}) const;

  // The cache entry's key (tests).
  std::string cacheKey() const;

  // The cached form of one row (secrets sealed).
  struct record;

private:
  // The step of one change: the row as locked and read before it, to the
  // row as the step's statement leaves it.
  using Step = std::function<Task<Result<sqlcgen::PaymentGatewayConfig>>(const sqlcgen::Queries&,
                                                                         const sqlcgen::PaymentGatewayConfig&)>;
  // Runs step on the row under the table lock, in one database
  // transaction, then drops the cache.
  Task<Result<Change>> change(std::string id, Step step, ChangeHook hook) const;
  Task<Result<std::vector<record>>> records() const;
  Result<Config> resolve(const record& r) const;
  Result<std::string> decrypt(const std::optional<std::string>& sealed) const;

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<const crypto::Keyring> keyring_;
  std::shared_ptr<logger::Logger> log_;
};

}  // namespace qv::payment
