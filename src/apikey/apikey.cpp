/*
 * Issues, checks and retires API keys whose text is stored only as a hash, with a short prefix for
 * display. A check goes from the optional process cache to Redis to the database, and each slower
 * source fills the faster ones with the principal it found. Changes to a key go to the database
 * first and then drop the cached entries, because cached principals are answered without looking
 * at revocation or the owner's state again. A counter in Redis and an epoch in the process cache
 * are read before the data they guard, so that a check overtaken by an invalidation can be told
 * apart. A drop that fails is repeated in the background for some minutes.
 */
#include "apikey/apikey.hpp"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include "apikey/cache.hpp"
#include "core/text.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/id/id.hpp"
#include "platform/postgres/error.hpp"

namespace qv::apikey {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kKeyPrefix = "sk-qv-";
constexpr std::size_t kSecretChars = 32;
// Characters of the secret kept readable in the stored prefix: with the 6 of kKeyPrefix, 14
// characters of a 38-character key.
constexpr std::size_t kShownChars = 8;
// Upper bound on how long a changed key or owner can still pass from an entry whose invalidation
// was lost; a longer life widens that window.
constexpr auto kPrincipalTTL = 45s;
constexpr auto kTouchTTL = 60s;
constexpr auto kTouchRecheck = 1s;

// Characters as people count them: UTF-8 code points.
std::size_t CodePoints(std::string_view s) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" (0xC3 0xA9) counts
  // once. A combining mark is a code point of its own and counts separately.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The message for the form travels in the payload under its field's name; the error's own text
// stays general. AsValidationError gets the payload back.
Error NameError(std::string message) {
  return Error::WithPayload(ValidationError{.Fields = {{"name", std::move(message)}}}, "apikey: validasi gagal");
}

Error ProviderKeyError() {
  return Error::WithPayload(
      ValidationError{.Fields = {{"user_provider_key_id", "Kredensial tidak valid untuk workspace ini."}}},
      "apikey: validasi gagal");
}

Result<std::string> NewSecret() {
  // 32 * 3 / 4 + 1 = 25 random bytes. Base64 makes 4 characters of 3 bytes, so 24 bytes already
  // give the 32 characters, and the extra one keeps any padding beyond the cut.
  unsigned char raw[kSecretChars * 3 / 4 + 1];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    return Fail(Wrap("apikey: gagal membuat rahasia", Error::New("crypto/rand: sumber acak gagal")));
  }
  const std::string text = crypto::EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  if (text.size() < kSecretChars) return Fail("apikey: rahasia terlalu pendek");
  // The 32 characters kept carry 6 bits each, 192 random bits in all.
  return text.substr(0, kSecretChars);
}

// Turns an empty string into none, so the row holds no value instead of an empty id, and Create's
// test for a missing provider key catches both.
std::optional<std::string> NonEmpty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

}  // namespace

const ValidationError* AsValidationError(const Error& err) { return err.As<ValidationError>(); }

// Trims before it measures, so a name of spaces alone is refused as empty and outer spaces do not
// count towards the limit. Create and Rename both store the trimmed text returned here.
Result<std::string> NormalizeName(std::string_view name) {
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return Fail(NameError("Nama kunci wajib diisi."));
  if (CodePoints(trimmed) > kMaxNameChars) {
    return Fail(NameError("Nama maksimal " + std::to_string(kMaxNameChars) + " karakter."));
  }
  return std::string(trimmed);
}

std::string Masked(std::string_view prefix) {
  if (prefix.empty()) return std::string(kKeyPrefix) + "…";
  return std::string(prefix) + "…";
}

// Optional fields are left out when unset, which DecodePrincipal reads back as unset. The field
// names and the enum texts must match the ones it looks for, or entries already in Redis stop
// decoding and are read from the database again.
std::string EncodePrincipal(const Principal& p, std::int64_t verified_ms) {
  json::object o;
  o["key_id"] = p.KeyID;
  o["user_id"] = p.UserID;
  if (p.OrgID) o["org_id"] = *p.OrgID;
  o["billing_mode"] = sqlcgen::ToString(p.BillingMode);
  o["key_type"] = sqlcgen::ToString(p.KeyType);
  if (p.ProviderKeyID) o["provider_key_id"] = *p.ProviderKeyID;
  if (p.RateLimitOverride) o["rate_limit_override"] = *p.RateLimitOverride;
  o["name"] = p.Name;
  if (verified_ms > 0) o["verified_at"] = verified_ms;
  return json::serialize(o);
}

// Gives none for text that is not a JSON object, an unknown enum value, a field of the wrong type
// or a limit out of range; Verify then falls through to the database. Missing ids come back as
// empty strings, which is why Verify also tests KeyID. verified_ms is written only on success and
// is 0 when the entry has no time.
std::optional<Principal> DecodePrincipal(std::string_view text, std::int64_t* verified_ms) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  // Cleared by str when a field is present but not a string. It is tested once after all fields
  // are read, so one bad field rejects the whole entry instead of passing as absent.
  bool ok = true;
  const auto str = [&](std::string_view key) -> std::optional<std::string> {
    const json::value* m = o.if_contains(key);
    if (m == nullptr || m->is_null()) return std::nullopt;
    if (!m->is_string()) {
      ok = false;
      return std::nullopt;
    }
    return std::string(m->get_string());
  };
  Principal p;
  p.KeyID = str("key_id").value_or("");
  p.UserID = str("user_id").value_or("");
  p.OrgID = str("org_id");
  p.ProviderKeyID = str("provider_key_id");
  p.Name = str("name").value_or("");
  if (!sqlcgen::FromString(str("billing_mode").value_or(""), p.BillingMode)) return std::nullopt;
  if (!sqlcgen::FromString(str("key_type").value_or(""), p.KeyType)) return std::nullopt;
  if (const json::value* m = o.if_contains("rate_limit_override"); m != nullptr && !m->is_null()) {
    // The range is checked before the narrowing cast: 2147483648 rejects the entry, where a cast
    // alone would make it a negative limit. A number with a fraction is rejected too.
    if (m->is_int64() && m->get_int64() >= INT32_MIN && m->get_int64() <= INT32_MAX) {
      p.RateLimitOverride = static_cast<std::int32_t>(m->get_int64());
    } else if (m->is_uint64() && m->get_uint64() <= INT32_MAX) {
      p.RateLimitOverride = static_cast<std::int32_t>(m->get_uint64());
    } else {
      return std::nullopt;
    }
  }
  if (!ok) return std::nullopt;
  if (verified_ms != nullptr) {
    const json::value* v = o.if_contains("verified_at");
    *verified_ms = v != nullptr && v->is_int64() ? v->get_int64() : 0;
  }
  return p;
}

Service::Service(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                 std::shared_ptr<logger::Logger> log, std::shared_ptr<KeyCache> cache)
    : store_(std::move(store)),
      rdb_(std::move(rdb)),
      log_(logger::OrDefault(std::move(log))),
      cache_(std::move(cache)),
      // Both are built in; without them the cache entries are deleted and
      // written plainly.
      forgetScript_(redis::LuaScript("apikey_forget.lua").value_or("")),
      rememberScript_(redis::LuaScript("apikey_remember.lua").value_or("")) {}

std::shared_ptr<Service> Service::New(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                                      std::shared_ptr<logger::Logger> log, std::shared_ptr<KeyCache> cache) {
  return std::shared_ptr<Service>(new Service(std::move(store), std::move(rdb), std::move(log), std::move(cache)));
}

std::string InvalidationChannel(const redis::Client& rdb) { return rdb.Key("apikey", "invalidate"); }

// The braces are a Redis Cluster hash tag. Entries and the counter share the tag and so one slot,
// which the joint MGET and the scripts over several keys need.
std::string CacheKey(const redis::Client& rdb, std::string_view key_hash) { return rdb.Key("{apikey}", key_hash); }

std::string EpochKey(const redis::Client& rdb) { return rdb.Key("{apikey}", "epoch"); }

Task<Result<CreatedKey>> Service::Create(std::string user_id, std::optional<std::string> org_id, std::string name,
                                         std::string billing_mode, std::string key_type,
                                         std::optional<std::string> provider_key_id, TxHook hook) const {
  auto normalized = NormalizeName(name);
  if (!normalized) co_return Fail(normalized.error());

  // An empty mode or type takes the default; an unknown one is refused before anything is counted
  // or written.
  sqlcgen::CreateApiKeyParams p;
  if (!sqlcgen::FromString(billing_mode.empty() ? "AUTO" : billing_mode, p.BillingMode)) {
    co_return Fail(Wrap("apikey: simpan kunci", Error::New("mode tagihan tidak dikenal: " + Quote(billing_mode))));
  }
  if (!sqlcgen::FromString(key_type.empty() ? "PLATFORM" : key_type, p.KeyType)) {
    co_return Fail(Wrap("apikey: simpan kunci", Error::New("jenis kunci tidak dikenal: " + Quote(key_type))));
  }

  // Read without a lock: two creations at the same moment may both pass.
  auto active = co_await store_->Q().CountActiveApiKeysByUser(user_id);
  if (!active) co_return Fail(Wrap("apikey: hitung kunci aktif", active.error()));
  if (*active >= kMaxActiveKeys) co_return Fail(ErrKeyLimit);

  auto secret = NewSecret();
  if (!secret) co_return Fail(secret.error());
  std::string key = std::string(kKeyPrefix) + *secret;

  // The row gets the hash and the 14-character prefix. The full key leaves only in the CreatedKey
  // returned at the end, so it cannot be shown again later.
  p.ID = id::New();
  p.UserID = user_id;
  p.OrganizationID = NonEmpty(std::move(org_id));
  p.Name = std::move(*normalized);
  p.KeyHash = crypto::HashAPIKey(key);
  p.Prefix = std::string(kKeyPrefix) + secret->substr(0, kShownChars);
  p.UserProviderKeyID = NonEmpty(std::move(provider_key_id));
  // A key billed through an own provider key is worth nothing without it:
  // the gateway would have no credential to relay with.
  const bool own_key = p.KeyType == sqlcgen::ApiKeyType::BYOK || p.BillingMode == sqlcgen::BillingMode::BYOK;
  if (own_key && !p.UserProviderKeyID) co_return Fail(ProviderKeyError());
  // Starts as a failure so that a transaction that ends before its body runs is not taken for a
  // stored key.
  Result<sqlcgen::ApiKey> row = Fail("apikey: kunci belum disimpan");
  Result<void> hooked = Ok();
  if (hook) {
    // The insert and the hook share one transaction: an error from the hook is returned from the
    // body, so the key is not kept without what the hook writes.
    hooked = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
      row = co_await q.CreateApiKey(p);
      if (!row) co_return Fail(row.error());
      co_return co_await hook(q, *row);
    });
  } else {
    row = co_await store_->Q().CreateApiKey(p);
  }
  // The row's error is looked at before the transaction's, since its SQLSTATE tells a bad provider
  // key from other failures. 23503 is a foreign key violation and 23514 a check violation.
  if (!row) {
    // The provider key was deleted since the form checked it (its delete
    // holds the row while it counts the keys bound to it).
    if (const auto* se = row.error().As<postgres::ServerError>();
        se && (se->sqlstate == "23503" || se->sqlstate == "23514") && p.UserProviderKeyID) {
      co_return Fail(ProviderKeyError());
    }
    co_return Fail(Wrap("apikey: simpan kunci", row.error()));
  }
  // Here the insert itself worked but the hook or the commit did not, so the key made above must
  // not be handed out.
  if (!hooked) co_return Fail(hooked.error());
  co_return CreatedKey{std::move(key), std::move(*row)};
}

// Tries the process cache, then Redis, then the database. A failed Redis read is not an error, it
// only sends the check on to the database.
Task<Result<Principal>> Service::Verify(std::string token) const {
  const std::string_view t = TrimSpace(token);
  if (t.size() <= 5 || !t.starts_with(kKeyPrefix)) co_return Fail(ErrUnknownKey);
  // Hashes the trimmed token with its prefix, the same text Create hashed; the two must stay alike
  // or no stored key is found.
  const std::string hash = crypto::HashAPIKey(t);
  const auto now = KeyCache::Clock::now();
  if (cache_) {
    if (auto p = cache_->Find(hash, now)) co_return std::move(*p);
  }
  // Taken before Redis or the database is read and handed to Put with the result, so Put is told
  // which epoch the data was read under and not the one current when it arrives.
  const std::uint64_t epoch = cache_ ? cache_->Epoch() : 0;
  const std::string cache = CacheKey(*rdb_, hash);

  // The entry and the invalidation counter in one read; with a process
  // cache also the entry's remaining life, which the copy kept here must
  // not outlive.
  const std::vector<std::string> read_keys{cache, EpochKey(*rdb_)};
  Result<std::vector<std::optional<std::string>>> read = Fail("");
  Result<Duration> life = Fail("");
  if (cache_) {
    auto values = rdb_->MGet(read_keys);
    auto ttl = rdb_->PTTL(cache);
    std::tie(read, life) = co_await BothOf(std::move(values), std::move(ttl));
  } else {
    read = co_await rdb_->MGet(read_keys);
  }
  std::string counter;
  if (read && read->size() == 2) {
    if (const auto& v = (*read)[0]) {
      std::int64_t verified_ms = 0;
      auto p = DecodePrincipal(*v, &verified_ms);
      // An entry verified before an invalidation this process knows of (one
      // that Redis lost, coming back with an older snapshot) is read again
      // from the database.
      const bool trusted = !cache_ || cache_->Trusts(hash, p ? p->UserID : "",
                                                     std::chrono::system_clock::time_point(
                                                         std::chrono::milliseconds(verified_ms)),
                                                     now);
      if (p && !p->KeyID.empty() && trusted) {
        // The copy here gets the life left in Redis, not a fresh 45 s: an entry with 10 s left is
        // kept for 10 s. One whose life is unknown or over still answers this call but is not
        // copied.
        if (cache_ && life && *life > Duration::zero()) cache_->Put(hash, *p, now + *life, epoch);
        co_return std::move(*p);
      }
    }
    // Kept for Remember as it stood before the database was read. A counter not yet set is passed
    // on as an empty string.
    counter = (*read)[1].value_or("");
  }

  // Taken before the query starts. An invalidation that lands while the query runs is then later
  // than this time, and the entry counts as verified before it.
  const auto verified = std::chrono::system_clock::now();
  auto reading = WithTimeout<sqlcgen::GetApiKeyByHashRow>(kCheckTimeout, store_->Q().GetApiKeyByHash(hash));
  auto row = co_await std::move(reading);
  if (!row) {
    if (db::IsNoRows(row.error())) co_return Fail(ErrUnknownKey);
    co_return Fail(Wrap("apikey: baca kunci", row.error()));
  }
  // The first state that applies names the refusal, so a revoked key of a closed owner reports the
  // revocation. These tests run only on a database read, so a change to any of them has to be
  // followed by Forget for the cached principals to go. Refusals are not cached.
  if (row->RevokedAt) co_return Fail(ErrKeyRevoked);
  if (row->OwnerClosedAt) co_return Fail(ErrOwnerClosed);
  if (row->OwnerDisabledAt) co_return Fail(ErrOwnerDisabled);
  if (!row->OwnerIsMember) co_return Fail(ErrOwnerNotMember);

  Principal p{
      .KeyID = row->ID,
      .UserID = row->UserID,
      .OrgID = row->OrganizationID,
      .BillingMode = row->BillingMode,
      .KeyType = row->KeyType,
      .ProviderKeyID = row->UserProviderKeyID,
      .RateLimitOverride = row->OwnerRateLimitOverride,
      .Name = row->Name,
  };
  // Unread counter: nothing is cached, so no read older than an
  // invalidation can be.
  if (read) {
    co_await Remember(cache, p, counter,
                      std::chrono::duration_cast<std::chrono::milliseconds>(verified.time_since_epoch()).count());
  }
  // The 45 s count from the start of the call, not from the end of the query, so a slow read
  // shortens the copy's life.
  if (cache_) cache_->Put(hash, p, now + kPrincipalTTL, epoch);
  co_return p;
}

// Both results are dropped on purpose: a write that fails only costs the next check another
// database read. The script gets the entry, its life in milliseconds (45000) and the counter read
// earlier, next to the counter's key.
Task<void> Service::Remember(const std::string& cache_key, const Principal& p, const std::string& counter,
                             std::int64_t verified_ms) const {
  if (rememberScript_.empty()) {
    (void)co_await rdb_->SetString(cache_key, EncodePrincipal(p, verified_ms), kPrincipalTTL);
    co_return;
  }
  const std::vector<std::string> keys{cache_key, EpochKey(*rdb_)};
  const std::vector<std::string> args{EncodePrincipal(p, verified_ms),
                                      std::to_string(std::chrono::milliseconds(kPrincipalTTL).count()), counter};
  (void)co_await rdb_->EvalInt(rememberScript_, keys, args);
}

// Limits last-used writes to about one a minute per key across processes: the local mark saves the
// Redis call, and SET NX picks the one process that writes to the database. When Redis fails
// nothing is marked or written, and the next call tries again.
Task<void> Service::Touch(std::string key_id) const {
  // Read before the Redis call, so the local mark ends no later than the Redis mark it stands for.
  const auto now = std::chrono::steady_clock::now();
  if (touched_->Fresh(key_id, now)) co_return;
  auto fresh = co_await rdb_->SetStringNX(rdb_->Key("apikey", "touch", key_id), "1", kTouchTTL);
  if (fresh) {
    // A mark this process set lives the whole minute; one set elsewhere
    // ends at a time not known here, so it is asked about again soon.
    const auto until = now + (*fresh ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(kTouchTTL)
                                     : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kTouchRecheck));
    touched_->Mark(key_id, until, now);
  }
  if (!fresh || !*fresh) co_return;
  // A failed write is only logged. The marks stay, so the next attempt comes once they have run
  // out.
  if (auto r = co_await store_->Q().TouchApiKeyLastUsed(key_id); !r) {
    log_->Warn("apikey: touch last_used gagal", {{"key_id", key_id}, {"err", r.error()}});
  }
}

// Checks the owner for Revoke, Rename and Delete. Another user's key is answered as ErrUnknownKey,
// like a token that matches nothing; a failed lookup passes its error on unchanged.
Task<Result<sqlcgen::ApiKey>> Service::OwnedKey(const std::string& key_id, const std::string& user_id) const {
  auto row = co_await store_->Q().GetApiKeyByID(key_id);
  if (!row) co_return Fail(row.error());
  if (row->UserID != user_id) co_return Fail(ErrUnknownKey);
  co_return std::move(*row);
}

// Drops the entries and tells the other processes through the message, in one script. Without the
// script only the entries are deleted, and no message or counter change follows.
Task<Result<void>> Service::Forget(std::vector<std::string> key_hashes, std::string message) const {
  std::vector<std::string> keys;
  keys.reserve(key_hashes.size() + 1);
  for (const auto& h : key_hashes) keys.push_back(CacheKey(*rdb_, h));
  if (forgetScript_.empty()) co_return co_await rdb_->Del(keys);
  // The counter's key goes last, after the entries. retryForget builds the same order for the same
  // script, so the two must change together.
  keys.push_back(EpochKey(*rdb_));
  const std::vector<std::string> args{InvalidationChannel(), std::move(message)};
  auto r = co_await rdb_->EvalInt(forgetScript_, keys, args);
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

// Returns false when the drop was left to the background. That is no error for the callers, whose
// database change already stands.
Task<bool> Service::forgetKey(const std::string& key_hash) const {
  std::vector<std::string> one{key_hash};
  // Passes a copy of the list, which leaves it whole for the retry below.
  if (auto r = co_await Forget(one, KeyCache::KeyMessage(key_hash)); !r) {
    log_->Warn("apikey: hapus cache kunci gagal, diulang", {{"err", r.error()}});
    auto ex = co_await boost::asio::this_coro::executor;
    retryForget(ex, std::move(one), KeyCache::KeyMessage(key_hash));
    co_return false;
  }
  co_return true;
}

namespace {

// The waits between the tries of a forget that failed; the last repeats.
constexpr std::chrono::milliseconds kForgetRetryWaits[] = {std::chrono::milliseconds(100),
                                                           std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                                           std::chrono::seconds(1)};
// How long a forget is tried: far past the life of any principal cached
// before the change, after which there is nothing left to forget.
constexpr auto kForgetRetryFor = std::chrono::minutes(10);

// A free coroutine, so its frame owns what it uses.
Task<void> RetryForget(std::shared_ptr<redis::Client> rdb, std::string script, std::vector<std::string> keys,
                       std::vector<std::string> args, std::shared_ptr<logger::Logger> log) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + kForgetRetryFor;
  for (std::size_t tried = 0; std::chrono::steady_clock::now() < until; ++tried) {
    // The index stops at the last entry: the waits are 100, 250 and 500 ms, then 1 s before every
    // further try.
    timer.expires_after(kForgetRetryWaits[std::min(tried, std::size(kForgetRetryWaits) - 1)]);
    auto [ec] = co_await timer.async_wait(use_nothrow);
    if (ec) co_return;
    Result<void> r = Ok();
    if (script.empty()) {
      r = co_await rdb->Del(keys);
    } else if (auto done = co_await rdb->EvalInt(script, keys, args); !done) {
      r = Fail(done.error());
    }
    if (r) {
      // The count covers the tries made here, without the failed one that led to them.
      log->Info("apikey: hapus cache berhasil setelah diulang", {{"tries", static_cast<std::int64_t>(tried + 1)}});
      co_return;
    }
  }
  log->Error("apikey: hapus cache tetap gagal", {});
}

}  // namespace

// Builds every key and argument before the task starts, so the task holds its own copies and does
// not need this Service to outlive it.
void Service::retryForget(const boost::asio::any_io_executor& ex, std::vector<std::string> key_hashes,
                          std::string message) const {
  std::vector<std::string> keys;
  keys.reserve(key_hashes.size() + 1);
  for (const auto& h : key_hashes) keys.push_back(CacheKey(*rdb_, h));
  std::vector<std::string> args;
  if (!forgetScript_.empty()) {
    keys.push_back(EpochKey(*rdb_));
    args = {InvalidationChannel(), std::move(message)};
  }
  boost::asio::co_spawn(ex, RetryForget(rdb_, forgetScript_, std::move(keys), std::move(args), log_),
                        boost::asio::detached);
}

// Drops the entries of all the user's keys with one owner message, for changes to the owner and
// not to a single key. With no keys listed Forget still runs, so the message still goes out when
// the script is there.
Task<Result<void>> Service::InvalidateOwner(std::string user_id) const {
  auto rows = co_await store_->Q().ListApiKeysByUser(user_id);
  if (!rows) co_return Fail(Wrap("apikey: baca kunci pemilik", rows.error()));
  std::vector<std::string> hashes;
  hashes.reserve(rows->size());
  for (const auto& r : *rows) hashes.push_back(r.KeyHash);
  auto forgot = co_await Forget(hashes, KeyCache::OwnerMessage(user_id));
  // Unlike forgetKey, this reports the failure although the retry is already under way, so an
  // error here can still be followed by a successful drop.
  if (!forgot) {
    auto ex = co_await boost::asio::this_coro::executor;
    retryForget(ex, std::move(hashes), KeyCache::OwnerMessage(user_id));
    co_return Fail(Wrap("apikey: hapus cache pemilik", forgot.error()));
  }
  co_return Ok();
}

// everywhere tells whether the cached entry was dropped at once (true) or is still being retried
// (false). It may be null, and it is left untouched when the revocation itself fails.
Task<Result<sqlcgen::ApiKey>> Service::Revoke(std::string key_id, std::string user_id, bool* everywhere,
                                              TxHook hook) const {
  auto owned = co_await OwnedKey(key_id, user_id);
  if (!owned) co_return Fail(owned.error());
  Result<sqlcgen::ApiKey> row = Fail("apikey: kunci belum dicabut");
  if (hook) {
    auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
      row = co_await q.RevokeApiKey(key_id);
      if (!row) co_return Fail(row.error());
      co_return co_await hook(q, *row);
    });
    // Checked before the row: the update may have given a row although the hook or the commit
    // failed afterwards.
    if (!tx) co_return Fail(tx.error());
  } else {
    row = co_await store_->Q().RevokeApiKey(key_id);
  }
  if (!row) co_return Fail(row.error());
  // Only after the commit: dropped earlier, the entry could be filled again by a check that still
  // reads the key as valid.
  const bool forgot = co_await forgetKey(owned->KeyHash);
  if (everywhere != nullptr) *everywhere = forgot;
  co_return std::move(*row);
}

Task<Result<sqlcgen::ApiKey>> Service::Rename(std::string key_id, std::string user_id, std::string name) const {
  auto normalized = NormalizeName(name);
  if (!normalized) co_return Fail(normalized.error());
  auto owned = co_await OwnedKey(key_id, user_id);
  if (!owned) co_return Fail(owned.error());
  const sqlcgen::RenameApiKeyParams p{.ID = key_id, .Name = std::move(*normalized)};
  auto row = co_await store_->Q().RenameApiKey(p);
  if (!row) co_return Fail(row.error());
  // The name is part of the cached principal, so a rename has to drop the entry as well. The
  // result is not needed, since a failed drop is retried on its own.
  co_await forgetKey(owned->KeyHash);
  co_return std::move(*row);
}

// Only a revoked key can be deleted, so an active one has to go through Revoke first.
Task<Result<void>> Service::Delete(std::string key_id, std::string user_id) const {
  auto owned = co_await OwnedKey(key_id, user_id);
  if (!owned) co_return Fail(owned.error());
  if (!owned->RevokedAt) co_return Fail(ErrKeyNotRevoked);
  if (auto r = co_await store_->Q().DeleteApiKey(key_id); !r) co_return Fail(r.error());
  // Uses the hash read before the delete, as the row can no longer supply it.
  co_await forgetKey(owned->KeyHash);
  co_return Ok();
}

Task<Result<std::vector<sqlcgen::ApiKey>>> Service::List(std::string user_id) const {
  co_return co_await store_->Q().ListApiKeysByUser(user_id);
}

// org_id goes to the query as given; unlike in Create, an empty string is not turned into none.
Task<Result<std::int64_t>> Service::CountActive(std::optional<std::string> org_id) const {
  co_return co_await store_->Q().CountActiveApiKeysByOrg(org_id);
}

}  // namespace qv::apikey
