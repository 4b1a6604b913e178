// The runtime settings editor: one form per editable setting, saving or
// clearing its stored row, and the reset button. Every change drops the
// key's cached value, so this process reads the new value at once and the
// other processes within their cache's lifetime.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <map>

#include "constants/constants.hpp"
#include "core/text.hpp"
#include "db/store.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"
#include "httpapi/query.hpp"
#include "web/adminops/adminops.hpp"
#include "views/adminops/admin_config.hpp"
#include "httpapi/session.hpp"
#include "web/kit/atoi.hpp"
#include "web/kit/settings_registry.hpp"
#include "platform/logger/logger.hpp"

namespace qv::web::adminops {
namespace {

// Lays the stored rows over the list of editable settings to build the page, and changes one
// setting per POST. Save and reset run the same course: check the key against that list, change
// the row and write the audit entry in one transaction, drop the cached value, then redirect back
// to the page. A refused value leaves this course early and renders the page at once from the
// POST, so that the typed text survives.
constexpr std::string_view kConfigPath = "/admin/config";

// Wraps the value in an object, so 20 is logged as {"value":"20"}. The serializer escapes quotes,
// and prettyJSON in the audit viewer prints objects with sorted keys but passes other text through
// unparsed.
std::string ValueSnapshot(std::string_view value) {
  boost::json::object o;
  o["value"] = value;
  return boost::json::serialize(o);
}

// A key without a built-in default gives the empty string, the same result as a default that is
// itself empty.
std::string BuiltInDefault(std::string_view key) {
  const auto d = constants::SystemConfigDefault(key);
  return d ? std::string(*d) : std::string();
}

std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

// Walks the editable settings, not the stored rows: a setting without a row still appears with its
// default, and a stored key outside the list is left out.
Task<views::AdminConfigPage> Handlers::configPage(const Request& req) {
  views::AdminConfigPage p;
  {
    Tail t = opsTail(req);
    p.Header = std::move(t.Header);
    p.Error = std::move(t.Error);
    p.Notice = std::move(t.Notice);
  }
  // The text opsTail found wins; the settings' own codes are looked up only when it left the box
  // empty.
  if (p.Error.empty()) {
    if (const auto code = req.Query("err"); !code.empty()) p.Error = std::string(lookupMessage(configErrors(), code));
  }
  if (p.Notice.empty()) {
    if (const auto code = req.Query("notice"); !code.empty()) {
      p.Notice = std::string(lookupMessage(configNotices(), code));
    }
  }
  p.Defaults = views::adminConfigDefaults();
  std::map<std::string, sqlcgen::SystemConfig, std::less<>> stored;
  if (auto rows = co_await store_->Q().ListSystemConfigs(); rows) {
    // std::move is only a cast here. The map's pair copies the key first and moves the row second,
    // so r.Key is still intact when it is read.
    for (auto& r : *rows) stored.emplace(r.Key, std::move(r));
  } else {
    log_->Error("admin config: baca DB gagal", {{"err", rows.error()}});
    // Replaces any message from the link. The map stays empty after a failed read, so the rows
    // below all show defaults and this text is the only sign of it.
    p.Error = std::string(lookupMessage(configErrors(), codes::Server));
  }
  for (const auto& spec : configSpecs()) {
    views::ConfigRow r;
    r.Key = spec.Key;
    r.Label = views::configLabel(spec.Key);
    r.ValueType = spec.ValueType;
    r.Unit = spec.Unit;
    r.Description = spec.Description;
    r.Choices = configChoices(spec.Key);
    if (const auto it = stored.find(spec.Key); it != stored.end()) {
      // A row written by a save shows "system_configs (admin)". It is exempt from the override
      // mark below only if its source is the seed's and its value is still the default.
      r.Value = it->second.Value;
      r.Source = it->second.Source.empty() ? std::string("system_configs")
                                           : "system_configs (" + it->second.Source + ")";
      r.UpdatedAt = formatClock(it->second.UpdatedAt);
      // The seed stores every default; such a row has changed nothing.
      r.Overridden = !(it->second.Source == constants::SeededSettingSource && it->second.Value == BuiltInDefault(spec.Key));
    } else {
      r.Value = BuiltInDefault(spec.Key);
      r.Source = "default bawaan";
    }
    p.Rows.push_back(std::move(r));
  }
  co_return p;
}

Task<void> Handlers::handleAdminConfig(Request& req, ResponseWriter& w) {
  auto p = co_await configPage(req);
  render(req, w, [&](std::string& out) { views::AdminConfig(views::Html(out), p); });
}

// A reset deletes the stored row, so it is a POST: a link that any page
// can make the browser follow changes nothing.
Task<void> Handlers::handleAdminConfigReset(Request& req, ResponseWriter& w) {
  const QueryValues form = ParseQuery(req.Body());
  const std::string key(TrimSpace(formValue(form, "key")));
  // Only keys on the editable list may pass, so a forged or outdated form cannot delete another
  // row of the table.
  if (!configSpecByKey(key)) {
    redirectError(w, req, kConfigPath, codes::admin::ConfigKey);
    co_return;
  }
  const std::string def = BuiltInDefault(key);
  const std::string before = co_await systemConfig(key, def);
  // The deletion and its audit entry share one transaction: if either fails, the error is returned
  // from the callback and the setting is not reset without a trace.
  auto done = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    if (auto r = co_await q.DeleteSystemConfig(key); !r) co_return Fail(r.error());
    co_return co_await auditIn(q, req, "config.reset", "config", key, ValueSnapshot(before),
                               ValueSnapshot(def + " (default)"), "");
  });
  if (!done) {
    redirectFailure(w, req, kConfigPath, done.error(), codes::Server, "admin config: reset gagal",
                    {{"err", done.error()}, {"key", key}});
    co_return;
  }
  // Runs after the transaction has succeeded. Dropped earlier, the cache could be filled again
  // with the old value by a read that came in between.
  co_await invalidateSystemConfig(key);
  redirectNotice(w, req, kConfigPath, codes::admin::ConfigReset, false);
}

// An empty value, also one of blanks only since it is trimmed, means clearing the row and going
// back to the default. It therefore skips both the range check and the partner check.
Task<void> Handlers::handleAdminConfigSave(Request& req, ResponseWriter& w) {
  const QueryValues form = ParseQuery(req.Body());
  const std::string key(TrimSpace(formValue(form, "key")));
  const std::string value(TrimSpace(formValue(form, "value")));
  const auto spec = configSpecByKey(key);
  if (!spec) {
    redirectError(w, req, kConfigPath, codes::admin::ConfigKey);
    co_return;
  }
  // A refusal names the key and its range, and the form keeps what was
  // typed.
  auto refuse = [&](std::string message) -> Task<void> {
    auto p = co_await configPage(req);
    p.Error = std::move(message);
    p.Notice.clear();
    // The page was built from the stored values, so the typed one is put back into its own row.
    for (auto& r : p.Rows) {
      if (r.Key == key) r.Value = value;
    }
    w.WriteHeader(422);
    render(req, w, [&](std::string& out) { views::AdminConfig(views::Html(out), p); });
  };
  if (!value.empty() && !validConfigValue(key, value)) {
    co_await refuse("Nilai " + key + " tidak sah: harus " + configRangeText(key) + ".");
    co_return;
  }
  // A minimum above its maximum would be corrected away by the reader.
  if (const auto partner = configBoundPartner(key); partner && !value.empty()) {
    // partner->first is the other key of the pair, and partner->second is true when this key is
    // the lower bound. With a maximum of 50 in force, a minimum of 60 is refused and 50 passes,
    // since equal bounds are allowed.
    const auto mine = parseDecimalInt(value);
    const std::int64_t other = co_await systemConfigInt64(
        partner->first, parseDecimalInt(BuiltInDefault(partner->first)).value_or(0));
    if (mine && (partner->second ? *mine > other : *mine < other)) {
      co_await refuse("Nilai " + key + " tidak sah: harus " + (partner->second ? "tidak lebih dari " : "tidak kurang dari ") +
                      partner->first + " (" + std::to_string(other) + ").");
      co_return;
    }
  }
  const std::string def = BuiltInDefault(key);
  const std::string before = co_await systemConfig(key, def);
  // For the audit entry only: clearing a setting whose default is 20 logs "20 (default)", which
  // tells it apart from saving 20 by hand.
  const std::string after = value.empty() ? def + " (default)" : value;
  auto done = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    if (!value.empty()) {
      sqlcgen::UpsertSystemConfigParams up;
      up.Key = key;
      up.Value = value;
      up.ValueType = spec->ValueType;
      up.Source = "admin";
      up.Unit = NullIfEmpty(spec->Unit);
      up.Description = NullIfEmpty(spec->Description);
      if (auto r = co_await q.UpsertSystemConfig(up); !r) co_return Fail(r.error());
    } else if (auto r = co_await q.DeleteSystemConfig(key); !r) {
      co_return Fail(r.error());
    }
    co_return co_await auditIn(q, req, "config.update", "config", key, ValueSnapshot(before), ValueSnapshot(after), "");
  });
  if (!done) {
    redirectFailure(w, req, kConfigPath, done.error(), codes::Server, "admin config: simpan gagal",
                    {{"err", done.error()}, {"key", key}});
    co_return;
  }
  co_await invalidateSystemConfig(key);
  redirectNotice(w, req, kConfigPath, codes::admin::ConfigSaved, false);
}

}  // namespace qv::web::adminops
