/*
 * Reads payment gateway configurations and changes them in the database, with the whole list
 * cached under one Redis key. Reads go through records(), which tries the cache before the
 * database, and resolve() then parses the settings and opens the secrets, so plaintext secrets do
 * not enter the cache. Create, Delete and the changes built on change() run in a transaction that
 * takes LockGatewayConfigs first and the caller's hook last. The cache is dropped only after the
 * commit, because a reader could otherwise refill it with the old rows.
 */
#include "payment/config.hpp"

#include <cmath>
#include <limits>

#include "payment/errors.hpp"
#include "platform/crypto/keyring.hpp"

namespace qv::payment {

namespace {

// Settings that are not an object, such as the empty document, give an empty value, so the typed
// getters below answer with their defaults instead of failing.
json::Value settingValue(const Config& c, std::string_view key) {
  auto root = c.Settings.Root();
  if (!root.IsObject()) return {};
  return root.Find(key);
}

// The stored settings text as an object document; JSON null and an empty
// text give an empty document.
Result<json::Document> decodeSettings(std::string_view provider, std::string_view text) {
  if (text.empty()) return json::Document{};
  auto doc = json::Document::Parse(text, json::Numbers::Float, json::Utf8::Repair);
  if (!doc) {
    return Fail(Error::Wrapped("payment: config gateway " + std::string(provider) +
                                   " bukan JSON objek: " + doc.error().message(),
                               doc.error()));
  }
  if (doc->Root().IsNull()) return json::Document{};
  if (!doc->Root().IsObject()) {
    return Fail("payment: config gateway " + std::string(provider) + " bukan JSON objek: bukan objek");
  }
  return std::move(*doc);
}

}  // namespace

// A value of another type counts as absent: a stored 5 gives "", not "5".
std::string Config::Setting(std::string_view key) const {
  auto v = settingValue(*this, key);
  if (!v.IsString()) return "";
  return std::string(v.GetString());
}

// The fallback also replaces a stored empty string and a value that is not a string, since Setting
// gives "" for both.
std::string Config::SettingOr(std::string_view key, std::string_view fallback) const {
  auto s = Setting(key);
  return s.empty() ? std::string(fallback) : s;
}

// Only a JSON true counts; the string "true" and the number 1 give false.
bool Config::SettingBool(std::string_view key) const {
  auto v = settingValue(*this, key);
  return v.IsBool() && v.GetBool();
}

// Fractions are cut toward zero, so 12.9 gives 12 and -12.9 gives -12. The string "12" is no
// number and gives the fallback.
std::int64_t Config::SettingInt(std::string_view key, std::int64_t fallback) const {
  auto v = settingValue(*this, key);
  if (!v.IsNumber()) return fallback;
  auto d = v.GetDouble();
  // NaN has to be stopped here: it would pass both comparisons below and reach the cast.
  if (!d || !std::isfinite(*d)) return fallback;
  double t = std::trunc(*d);
  // Casting a double outside the int64 range is undefined behaviour. The range ends near 9.223e18,
  // so a bound of 9.2e18 stays inside it; 9.2e18 itself already gives the fallback.
  if (t >= 9.2e18 || t <= -9.2e18) return fallback;
  return static_cast<std::int64_t>(t);
}

// The cached form of one row: every column but the timestamps, the
// secrets still sealed.
struct ConfigStore::record {
  std::string id;
  sqlcgen::PaymentCategory category{};
  std::string provider;
  std::string display_name;
  bool is_active = false;
  bool enabled = false;
  // Raw JSON text, parsed only in resolve, so one row with broken settings does not spoil the
  // reading of the others.
  std::string config;
  std::optional<std::string> secret_encrypted;
  std::optional<std::string> webhook_secret_encrypted;
};

namespace {

std::string encodeRecords(const std::vector<ConfigStore::record>& rs);

}  // namespace

ConfigStore::ConfigStore(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                         std::shared_ptr<const crypto::Keyring> keyring, std::shared_ptr<logger::Logger> log)
    : store_(std::move(store)),
      rdb_(std::move(rdb)),
      keyring_(std::move(keyring)),
      log_(logger::OrDefault(std::move(log))) {}

// Empty without Redis; records and Invalidate test rdb_ before they use the key.
std::string ConfigStore::cacheKey() const { return rdb_ ? rdb_->Key("payment", "configs") : ""; }

namespace {

// Writes the list in the form decodeRecords reads, so a field added to the record has to be added
// in both. A writer error gives "", which records takes as nothing to cache.
std::string encodeRecords(const std::vector<ConfigStore::record>& rs) {
  std::string out;
  json::Writer w(out, json::WriteOptions{.escape_html = false});
  w.BeginArray();
  for (const auto& r : rs) {
    w.BeginObject();
    w.Key("id");
    w.String(r.id);
    w.Key("category");
    w.String(sqlcgen::ToString(r.category));
    w.Key("provider");
    w.String(r.provider);
    w.Key("display_name");
    w.String(r.display_name);
    w.Key("is_active");
    w.Bool(r.is_active);
    w.Key("enabled");
    w.Bool(r.enabled);
    w.Key("config");
    // The stored object as it came from the database; kept raw.
    if (r.config.empty()) {
      // A key needs a value for the JSON to stay valid. The row comes back from the cache with
      // "{}" instead of an empty text, and a lookup finds no setting in either.
      w.RawValue("{}");
    } else {
      w.RawValue(r.config);
    }
    // An absent secret leaves its key out, so decoding gives back an unset value and not an empty
    // string.
    if (r.secret_encrypted) {
      w.Key("secret_encrypted");
      w.String(*r.secret_encrypted);
    }
    if (r.webhook_secret_encrypted) {
      w.Key("webhook_secret_encrypted");
      w.String(*r.webhook_secret_encrypted);
    }
    w.EndObject();
  }
  w.EndArray();
  if (w.error()) return "";
  return out;
}

// One entry without a proper id, category or provider rejects the whole list. The caller then
// reads the database instead of working with a list that lacks a gateway.
std::optional<std::vector<ConfigStore::record>> decodeRecords(std::string_view text) {
  auto doc = json::Document::Parse(text);
  if (!doc || !doc->Root().IsArray()) return std::nullopt;
  std::vector<ConfigStore::record> out;
  for (auto v : doc->Root().Elements()) {
    if (!v.IsObject()) return std::nullopt;
    ConfigStore::record r;
    auto id = v.Find("id");
    auto cat = v.Find("category");
    auto prov = v.Find("provider");
    if (!id.IsString() || !cat.IsString() || !prov.IsString()) return std::nullopt;
    r.id = id.GetString();
    if (!sqlcgen::FromString(cat.GetString(), r.category)) return std::nullopt;
    r.provider = prov.GetString();
    r.display_name = v.Find("display_name").GetString();
    r.is_active = v.Find("is_active").GetBool();
    r.enabled = v.Find("enabled").GetBool();
    // Takes the object's raw text, so resolve parses a cached row the same way as one from the
    // database.
    if (auto c = v.Find("config"); c) r.config = std::string(c.Raw());
    if (auto s = v.Find("secret_encrypted"); s.IsString()) r.secret_encrypted = std::string(s.GetString());
    if (auto s = v.Find("webhook_secret_encrypted"); s.IsString()) {
      r.webhook_secret_encrypted = std::string(s.GetString());
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// A failed cache read counts as a miss and the database answers. An empty table is cached too: it
// is stored as "[]", which is not an empty text and decodes to an empty list.
Task<Result<std::vector<ConfigStore::record>>> ConfigStore::records() const {
  const std::string key = cacheKey();
  if (rdb_) {
    auto cached = co_await rdb_->GetString(key);
    if (cached && *cached && !(*cached)->empty()) {
      if (auto rs = decodeRecords(**cached)) co_return std::move(*rs);
      // The entry could not be decoded. The outcome of the delete does not matter here, as the
      // rows are read from the database either way.
      std::vector<std::string> keys{key};
      (void)co_await rdb_->Del(keys);
    }
  }
  auto rows = co_await store_->Q().ListGatewayConfigs();
  if (!rows) co_return Fail(Error::Wrapped("payment: baca konfigurasi gateway: " + rows.error().message(), rows.error()));
  std::vector<record> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    out.push_back(record{row.ID, row.Category, row.Provider, row.DisplayName, row.IsActive, row.Enabled,
                         row.Config, row.SecretEncrypted, row.WebhookSecretEncrypted});
  }
  if (rdb_) {
    auto text = encodeRecords(out);
    if (!text.empty()) {
      // The rows are already in hand, so a failed cache write is logged and does not fail the
      // read.
      if (auto set = co_await rdb_->SetString(key, text, kConfigCacheTTL); !set) {
        log_->Warn("payment: simpan cache konfigurasi gagal", {{"err", set.error()}});
      }
    }
  }
  co_return out;
}

// An absent or empty secret opens as "" before the keyring is looked at, so a gateway without
// secrets works without an encryption key.
Result<std::string> ConfigStore::decrypt(const std::optional<std::string>& sealed) const {
  if (!sealed || sealed->empty()) return std::string();
  if (!keyring_) return Fail(wrapf(ErrGatewayNotConfigured, "kunci enkripsi tidak tersedia"));
  auto plain = keyring_->Decrypt(*sealed);
  if (!plain) {
    // The tag lets ByProvider tell a secret that will not open from a missing keyring, which fails
    // with plain ErrGatewayNotConfigured.
    return Fail(Error::Tagged(ErrGatewaySecretUnreadable,
                              std::string(ErrGatewayNotConfigured.text()) +
                                  ": rahasia gateway tidak bisa dibuka: " + plain.error().message(),
                              Error(ErrGatewayNotConfigured)));
  }
  return std::move(*plain);
}

// All or nothing: unreadable settings or either secret failing to open fails the whole
// configuration, so a caller never gets one with a secret silently missing.
Result<Config> ConfigStore::resolve(const record& r) const {
  Config c;
  c.ID = r.id;
  c.Category = r.category;
  c.Provider = r.provider;
  c.DisplayName = r.display_name;
  c.Active = r.is_active;
  c.Enabled = r.enabled;
  auto settings = decodeSettings(r.provider, r.config);
  if (!settings) return Fail(settings.error());
  c.Settings = std::move(*settings);
  auto secret = decrypt(r.secret_encrypted);
  if (!secret) return Fail(secret.error());
  auto hook = decrypt(r.webhook_secret_encrypted);
  if (!hook) return Fail(hook.error());
  c.Secret = std::move(*secret);
  c.WebhookSecret = std::move(*hook);
  return c;
}

// Every row is listed. One that cannot be resolved appears with empty secrets, so it stays
// visible; only a failure to read the rows fails the call.
Task<Result<std::vector<Config>>> ConfigStore::List() const {
  auto rs = co_await records();
  if (!rs) co_return Fail(rs.error());
  std::vector<Config> out;
  out.reserve(rs->size());
  for (const auto& r : *rs) {
    auto c = resolve(r);
    if (c) {
      out.push_back(std::move(*c));
      continue;
    }
    log_->Warn("payment: konfigurasi dilewati", {{"provider", r.provider}, {"err", c.error()}});
    Config bare;
    bare.ID = r.id;
    bare.Category = r.category;
    bare.Provider = r.provider;
    bare.DisplayName = r.display_name;
    bare.Active = r.is_active;
    bare.Enabled = r.enabled;
    // Settings that parse are kept, so a row whose secret alone failed still shows them.
    if (auto s = decodeSettings(r.provider, r.config)) bare.Settings = std::move(*s);
    out.push_back(std::move(bare));
  }
  co_return out;
}

// Returns the provider's rows whether or not they are enabled or active; the caller has to look at
// those flags. Rows that cannot be resolved are left out and logged.
Task<Result<ConfigStore::ProviderConfigs>> ConfigStore::ByProvider(std::string provider) const {
  auto rs = co_await records();
  if (!rs) co_return Fail(rs.error());
  ProviderConfigs out;
  for (const auto& r : *rs) {
    if (r.provider != provider) continue;
    auto c = resolve(r);
    if (!c) {
      log_->Warn("payment: konfigurasi webhook dilewati", {{"provider", r.provider}, {"err", c.error()}});
      // Only the first unreadable secret of an enabled row is reported. Broken settings, a missing
      // keyring or a disabled row leave just the log line.
      if (r.enabled && c.error().Is(ErrGatewaySecretUnreadable) && !out.Unreadable) out.Unreadable = c.error();
      continue;
    }
    out.Usable.push_back(std::move(*c));
  }
  // With only unreadable rows the call succeeds with an empty Usable, so callers must check
  // Unreadable as well. One good and one unreadable enabled row fill both.
  if (out.Usable.empty() && !out.Unreadable) co_return Fail(wrapf(ErrUnknownProvider, provider));
  co_return out;
}

// A failed delete is only logged, since the change is already committed; readers may then get the
// old list until kConfigCacheTTL runs out.
Task<void> ConfigStore::Invalidate() const {
  if (!rdb_) co_return;
  std::vector<std::string> keys{cacheKey()};
  if (auto del = co_await rdb_->Del(keys); !del) {
    log_->Warn("payment: invalidasi cache gagal", {{"err", del.error()}});
  }
}

namespace {

using Change = ConfigStore::Change;

// Has to run inside the change's transaction. The lock comes before the read, so the row is not
// one that a concurrent change is about to replace.
Task<Result<sqlcgen::PaymentGatewayConfig>> lockedRow(const sqlcgen::Queries& q, const std::string& id) {
  if (auto locked = co_await q.LockGatewayConfigs(); !locked) co_return Fail(locked.error());
  auto row = co_await q.GetGatewayConfigByID(id);
  if (!row) {
    if (db::IsNoRows(row.error())) co_return Fail(wrapf(ErrNotFound, "gateway " + id));
    co_return Fail(row.error());
  }
  co_return std::move(*row);
}

}  // namespace

// The first enabled configuration of a category becomes its active one; a second enabled one is
// stored inactive until Activate picks it.
Task<Result<sqlcgen::PaymentGatewayConfig>> ConfigStore::Create(sqlcgen::CreateGatewayConfigParams p,
                                                                RowHook hook) const {
  sqlcgen::PaymentGatewayConfig out;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    if (auto locked = co_await q.LockGatewayConfigs(); !locked) co_return Fail(locked.error());
    // The caller's value is overridden, so a new row cannot claim the active place by itself.
    p.IsActive = false;
    if (p.Enabled) {
      auto current = co_await q.GetActiveGatewayConfigByCategory(p.Category);
      // No rows is the expected answer for a category without an active gateway; any other error
      // ends the transaction.
      if (!current && !db::IsNoRows(current.error())) co_return Fail(current.error());
      if (!current) {
        // An active row that is switched off gives way to the new one.
        if (auto r = co_await q.DeactivateGatewayConfigsByCategory(p.Category); !r) co_return Fail(r.error());
        p.IsActive = true;
      }
    }
    auto row = co_await q.CreateGatewayConfig(p);
    if (!row) co_return Fail(row.error());
    out = std::move(*row);
    co_return co_await db::RunHook(hook, q, out);
  });
  if (!tx) co_return Fail(tx.error());
  co_await Invalidate();
  co_return out;
}

// The shared frame of Update, Toggle and Activate. The step gets the locked row, does its own
// writes and returns the resulting row; a failure in the step or the hook rolls everything back.
Task<Result<Change>> ConfigStore::change(std::string id, Step step, ChangeHook hook) const {
  Change out;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto before = co_await lockedRow(q, id);
    if (!before) co_return Fail(before.error());
    auto after = co_await step(q, *before);
    if (!after) co_return Fail(after.error());
    // A configuration switched off is no category's active one.
    if (!after->Enabled && after->IsActive) {
      const sqlcgen::SetGatewayConfigActiveParams off{after->ID, false};
      if (auto r = co_await q.SetGatewayConfigActive(off); !r) co_return Fail(r.error());
    }
    out = Change{std::move(*before), std::move(*after)};
    co_return co_await db::RunHook(hook, q, out);
  });
  if (!tx) co_return Fail(tx.error());
  co_await Invalidate();
  co_return out;
}

Task<Result<Change>> ConfigStore::Update(sqlcgen::UpdateGatewayConfigParams p, ChangeHook hook) const {
  const std::string id = p.ID;
  co_return co_await change(
      id, [&p](const sqlcgen::Queries& q,
               const sqlcgen::PaymentGatewayConfig& row) -> Task<Result<sqlcgen::PaymentGatewayConfig>> {
        // A secret left out of the update keeps its stored sealed value, so an edit of other
        // fields need not send the secrets again.
        if (!p.SecretEncrypted) p.SecretEncrypted = row.SecretEncrypted;
        if (!p.WebhookSecretEncrypted) p.WebhookSecretEncrypted = row.WebhookSecretEncrypted;
        auto after = co_await q.UpdateGatewayConfig(p);
        // The active place needs a decision only when an enabled row moves to another category. If
        // that category already has an active row, the updated row is returned as it is.
        if (!after || after->Category == row.Category || !after->Enabled) co_return after;
        auto current = co_await q.GetActiveGatewayConfigByCategory(after->Category);
        if (current) co_return after;
        if (!db::IsNoRows(current.error())) co_return Fail(current.error());
        // An active row of the new category that is switched off gives way.
        if (auto r = co_await q.DeactivateGatewayConfigsByCategory(after->Category); !r) co_return Fail(r.error());
        const sqlcgen::SetGatewayConfigActiveParams on{after->ID, true};
        co_return co_await q.SetGatewayConfigActive(on);
      },
      std::move(hook));
}

// Deleting the active configuration does not make another one active; that takes a separate
// Activate.
Task<Result<sqlcgen::PaymentGatewayConfig>> ConfigStore::Delete(std::string id, RowHook hook) const {
  sqlcgen::PaymentGatewayConfig out;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    if (auto locked = co_await q.LockGatewayConfigs(); !locked) co_return Fail(locked.error());
    // The row lock waits for any purchase being written through the
    // configuration, so the count below sees it.
    auto row = co_await q.LockGatewayConfigByID(id);
    if (!row) {
      if (db::IsNoRows(row.error())) co_return Fail(wrapf(ErrNotFound, "gateway " + id));
      co_return Fail(row.error());
    }
    auto open = co_await q.CountOpenTransactionsByGatewayConfig(id);
    if (!open) co_return Fail(open.error());
    // Open transactions still refer to the configuration, so with three of them the call fails
    // with ErrGatewayInUse and "3 transaksi".
    if (*open > 0) co_return Fail(wrapf(ErrGatewayInUse, std::to_string(*open) + " transaksi"));
    if (auto d = co_await q.DeleteGatewayConfig(id); !d) co_return Fail(d.error());
    // The row was read before the delete, so the hook and the caller still get what was removed.
    out = std::move(*row);
    co_return co_await db::RunHook(hook, q, out);
  });
  if (!tx) co_return Fail(tx.error());
  co_await Invalidate();
  co_return out;
}

// The id is copied into change and not moved, because the step reads it by reference later. When
// the toggle switches the row off, change also clears its active flag.
Task<Result<Change>> ConfigStore::Toggle(std::string id, ChangeHook hook) const {
  co_return co_await change(
      id, [&id](const sqlcgen::Queries& q, const sqlcgen::PaymentGatewayConfig&) { return q.ToggleGatewayConfig(id); },
      std::move(hook));
}

Task<Result<Change>> ConfigStore::Activate(std::string id, ChangeHook hook) const {
  co_return co_await change(
      id, [](const sqlcgen::Queries& q,
             const sqlcgen::PaymentGatewayConfig& row) -> Task<Result<sqlcgen::PaymentGatewayConfig>> {
        // A disabled row is refused before any write, so the category's current active gateway
        // stays in place.
        if (!row.Enabled) co_return Fail(wrapf(ErrGatewayDisabled, row.Provider));
        // The others are cleared first so that the category ends with this row as its active one.
        // Both writes share the transaction: if the second fails, the former active row is
        // restored.
        if (auto r = co_await q.DeactivateGatewayConfigsByCategory(row.Category); !r) co_return Fail(r.error());
        const sqlcgen::SetGatewayConfigActiveParams on{row.ID, true};
        co_return co_await q.SetGatewayConfigActive(on);
      },
      std::move(hook));
}

}  // namespace qv::payment
