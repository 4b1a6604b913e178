// API keys, the credentials of the gateway API.
//
// A key is "sk-qv-" and 32 random URL-safe characters. Only its SHA-256 and
// a display prefix ("sk-qv-" and 8 characters) are stored; the whole key is
// shown once, when it is made. Verify turns a bearer token into the
// Principal of the call and caches it in Redis for 45 seconds, and in the
// process's KeyCache when it has one (see cache.hpp); Touch stamps a key's
// last use at most once a minute. Every change of a key or its owner made
// through the service drops the cached principals at once, in Redis and in
// every process.
//
// Redis trouble never fails a call: the cache and the use stamp are then
// skipped.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/expiry_memo.hpp"
#include "db/store.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"

namespace qv::apikey {

class KeyCache;

// Fixed errors, compared by identity.
inline const Sentinel ErrUnknownKey{"apikey: kunci tidak dikenali"};
inline const Sentinel ErrKeyRevoked{"apikey: kunci sudah dicabut"};
inline const Sentinel ErrOwnerClosed{"apikey: akun pemilik ditutup"};
inline const Sentinel ErrOwnerDisabled{"apikey: pemilik kunci dinonaktifkan"};
inline const Sentinel ErrOwnerNotMember{"apikey: pemilik kunci bukan anggota organisasi"};
inline const Sentinel ErrKeyLimit{"apikey: batas kunci aktif tercapai"};
inline const Sentinel ErrKeyNotRevoked{"apikey: kunci belum dicabut"};

// How long a key check waits for the database: past it the check fails
// (a stalled database must not hold calls without end).
inline constexpr std::chrono::seconds kCheckTimeout{5};

// Unrevoked keys a user may hold over all workspaces.
inline constexpr std::int64_t kMaxActiveKeys = 20;
// Longest key name, in characters.
inline constexpr std::size_t kMaxNameChars = 60;

// The verified caller of an API call.
struct Principal {
  std::string KeyID;
  std::string UserID;
  std::optional<std::string> OrgID;
  sqlcgen::BillingMode BillingMode = sqlcgen::BillingMode::AUTO;
  sqlcgen::ApiKeyType KeyType = sqlcgen::ApiKeyType::PLATFORM;
  std::optional<std::string> ProviderKeyID;
  std::optional<std::int32_t> RateLimitOverride;
  std::string Name;

  bool operator==(const Principal&) const = default;
};

// Form fields and their messages; the error's text is "apikey: validasi gagal".
struct ValidationError {
  std::map<std::string, std::string> Fields;
};

// The ValidationError inside an error chain, or nullptr.
const ValidationError* AsValidationError(const Error& err);

// The trimmed name, or a ValidationError on "name".
Result<std::string> NormalizeName(std::string_view name);

// What users see of a stored key: its prefix and "…".
std::string Masked(std::string_view prefix);

// A principal as cached in Redis, with when it was read from the database
// (Unix milliseconds; 0 leaves it out), and back (verified_ms gets 0 when
// the text has none).
std::string EncodePrincipal(const Principal& p, std::int64_t verified_ms = 0);
std::optional<Principal> DecodePrincipal(std::string_view text, std::int64_t* verified_ms = nullptr);

// The channel on which changes of keys and owners reach every process's
// KeyCache, in the client's namespace.
std::string InvalidationChannel(const redis::Client& rdb);

// The cached principal of a key hash, and the invalidation counter read and
// written with it. They share one hash tag, so that each read and script
// of the cache touches one slot of a Redis Cluster.
std::string CacheKey(const redis::Client& rdb, std::string_view key_hash);
std::string EpochKey(const redis::Client& rdb);

struct CreatedKey {
  std::string Key;  // the whole key: shown once, never stored or logged
  sqlcgen::ApiKey Row;
};

// Runs inside the transaction of a key's change, with the key's row as the
// change left it (an administrator's audit entry): its failure takes the
// change back.
using TxHook = db::TxHook<sqlcgen::ApiKey>;

class Service {
public:
  // An absent logger is replaced by the process's default one. cache: the
  // process's verified keys, shared by its workers; without one every call
  // reads Redis.
  static std::shared_ptr<Service> New(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                                      std::shared_ptr<logger::Logger> log, std::shared_ptr<KeyCache> cache = nullptr);

  // An empty billing mode means "AUTO", an empty key type "PLATFORM".
  Task<Result<CreatedKey>> Create(std::string user_id, std::optional<std::string> org_id, std::string name,
                                  std::string billing_mode, std::string key_type,
                                  std::optional<std::string> provider_key_id, TxHook hook = {}) const;

  // The caller of a bearer token. A key that is revoked, or whose owner is
  // closed, disabled or no longer a member of the key's organisation, is
  // refused, tested in that order. ErrUnknownKey only when the database
  // says there is no such key; a database that fails or does not answer
  // within kCheckTimeout gives its own error (the key is not known to be
  // bad).
  Task<Result<Principal>> Verify(std::string token) const;

  // Stamps the key's last use, at most once a minute.
  Task<void> Touch(std::string key_id) const;

  // The change is made in the database, then the key's cached principals
  // are dropped everywhere. When Redis cannot be reached for that, the drop
  // is tried again in the background until it goes through, and
  // *everywhere (when given) is false: the change is not yet in force in
  // every process.
  Task<Result<sqlcgen::ApiKey>> Revoke(std::string key_id, std::string user_id, bool* everywhere = nullptr,
                                       TxHook hook = {}) const;
  Task<Result<sqlcgen::ApiKey>> Rename(std::string key_id, std::string user_id, std::string name) const;
  // Only a revoked key can be deleted.
  Task<Result<void>> Delete(std::string key_id, std::string user_id) const;

  // Drops every cached principal of the user's keys, here and in every
  // process. For writers that change the owner itself (disabled, enabled,
  // closed, its rate-limit override set): call it after the change is
  // committed. When Redis cannot be reached the error comes back and the
  // drop is tried again in the background until it goes through.
  Task<Result<void>> InvalidateOwner(std::string user_id) const;

  // The channel the invalidations travel on.
  std::string InvalidationChannel() const { return apikey::InvalidationChannel(*rdb_); }

  // The user's keys, revoked ones included, newest first.
  Task<Result<std::vector<sqlcgen::ApiKey>>> List(std::string user_id) const;
  // The organisation's unrevoked keys; 0 without an organisation.
  Task<Result<std::int64_t>> CountActive(std::optional<std::string> org_id) const;

private:
  Service(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb, std::shared_ptr<logger::Logger> log,
          std::shared_ptr<KeyCache> cache);

  Task<Result<sqlcgen::ApiKey>> OwnedKey(const std::string& key_id, const std::string& user_id) const;
  // Deletes the cached principals of the hashes and tells every process.
  Task<Result<void>> Forget(std::vector<std::string> key_hashes, std::string message) const;
  // Forget of one key; on failure it is retried in the background (the
  // key's own change stands). True when it went through at once.
  Task<bool> forgetKey(const std::string& key_hash) const;
  // Forget, tried again in the background until it goes through.
  void retryForget(const boost::asio::any_io_executor& ex, std::vector<std::string> key_hashes,
                   std::string message) const;
  // The principal of a row verified in the database, kept in Redis unless
  // an invalidation came since counter (the counter's value read before the
  // database was).
  Task<void> Remember(const std::string& cache_key, const Principal& p, const std::string& counter,
                      std::int64_t verified_ms) const;

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<KeyCache> cache_;
  std::string forgetScript_;
  std::string rememberScript_;

  // Until when this process knows the once-a-minute mark of a key to be
  // set in Redis, so that a call within that time asks Redis nothing.
  std::shared_ptr<ExpiryMemo> touched_ = std::make_shared<ExpiryMemo>();
};

}  // namespace qv::apikey
