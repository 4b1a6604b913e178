/*
 * Converts between the dollar text of the console's forms and the credit decimals that are stored,
 * builds the icon and capability choices those forms offer, and prepares the audit values of
 * catalog changes. The snapshot functions turn database rows into JSON text. The after-callables
 * read a row through the queries object they are handed and pass it to a snapshot function.
 * auditHook ties this together as one callable: run during a change, it first works out the after
 * value and then writes the entry.
 */
#include "web/admincatalog/common.hpp"

#include "db/sqlc/queries.hpp"
#include "platform/crypto/mask.hpp"
#include "web/admincatalog/admincatalog.hpp"
#include "web/admincatalog/routes.hpp"
#include "wire/format.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "billing/money/money.hpp"
#include "core/text.hpp"
#include "web/kit/page_helpers.hpp"
#include "platform/embed/embed.hpp"

namespace qv::web::admincatalog {

namespace {
constexpr std::string_view kRateMessage = "Tarif harus berupa angka dolar, contoh 0.30.";
}

Result<decimal::Decimal> parseRateUSDText(std::string_view field, std::string_view text) {
  auto d = money::Parse(text);
  if (!d) return Fail(catalog::FieldError(field, kRateMessage));
  // The product is rounded, not the typed amount, so nine decimals of a dollar survive:
  // 0.123456789 becomes 123.456789 credits, and 0.30 becomes 300.
  return (*d * decimal::Decimal::FromInt(1000)).Round(6);
}

Result<std::optional<decimal::Decimal>> parseOptionalRateUSDText(std::string_view field, std::string_view text) {
  // Blank is settled before parsing, so a cleared field means "no rate" and is never confused with
  // a rate of zero.
  if (TrimSpace(text).empty()) return std::optional<decimal::Decimal>();
  auto d = parseRateUSDText(field, text);
  if (!d) return Fail(d.error());
  return std::optional<decimal::Decimal>(std::move(*d));
}

// The site writes decimals with a comma; the parser above takes either mark.
std::string rateUSDText(const decimal::Decimal& credits) {
  std::string s = money::RateInputValue(credits);
  // A text without a dot passes unchanged; otherwise the one decimal point is swapped, so 0.30 is
  // shown as 0,30.
  if (const auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  return s;
}

std::string optionalRateUSDText(const std::optional<decimal::Decimal>& credits) {
  return credits ? rateUSDText(*credits) : std::string();
}

std::vector<std::string> iconAssets() {
  constexpr std::string_view kFolder = "static/icons/";
  std::vector<std::string> names;
  for (const auto& f : embed::All()) {
    if (!f.path.starts_with(kFolder)) continue;
    const std::string_view name = f.path.substr(kFolder.size());
    // Takes only files lying directly in the folder: static/icons/sub/a.svg leaves "sub/a.svg",
    // whose slash rules it out.
    if (name.empty() || name.find('/') != std::string_view::npos) continue;
    // The lower-cased copy serves the suffix test alone; Logo.SVG is listed under its own
    // spelling.
    if (!ToLowerASCII(name).ends_with(".svg")) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each value carries its kind as a prefix, "lucide:" or "asset:", so a stored icon text tells by
// itself which of the two sets it belongs to.
std::vector<views::IconOption> iconOptions() {
  static constexpr std::string_view kLucide[] = {
      "bot",        "sparkles",    "zap",         "brain",         "image",          "video",
      "audio",      "search",      "code",        "database",      "globe",          "package",
      "layers",     "cloud",       "cpu",         "message-circle", "wand-sparkles", "scan-text",
      "layout-dashboard", "key-round", "rocket",  "wallet",        "receipt",        "chart-column",
      "shield",     "building",    "boxes",       "server",        "route",          "network",
      "credit-card", "clipboard-check", "webhook", "users",        "activity",       "settings",
      "scroll-text", "sun",        "moon",        "monitor",       "menu",           "x",
      "arrow-right", "filter",     "arrow-down-up", "circle-slash", "eye-off",       "check"};
  std::vector<views::IconOption> out;
  out.push_back({"", "Ikon bawaan", "lucide"});
  for (auto name : kLucide) {
    std::string v = "lucide:" + std::string(name);
    out.push_back({v, v, "lucide"});
  }
  for (auto& file : iconAssets()) {
    std::string v = "asset:" + file;
    out.push_back({v, v, "asset"});
  }
  return out;
}

// The list is built once, on first use, and lives until the program ends, so callers may keep the
// reference. A value added here also needs a line in capabilityLabel, or the forms show its raw
// name.
const std::vector<std::string>& capabilityOrder() {
  static const std::vector<std::string> v{"TEXT", "IMAGE", "IMAGE_GEN", "VIDEO", "AUDIO",
                                          "EMBEDDING", "RERANK", "TOOL", "JSON", "REASONING"};
  return v;
}

std::string capabilityLabel(std::string_view value) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"TEXT", "Teks"},          {"IMAGE", "Gambar (masukan)"}, {"IMAGE_GEN", "Generasi gambar"},
      {"VIDEO", "Video"},        {"AUDIO", "Audio"},            {"EMBEDDING", "Embedding"},
      {"RERANK", "Rerank"},      {"TOOL", "Tool/function calling"}, {"JSON", "JSON terstruktur"},
      {"REASONING", "Reasoning"}};
  for (const auto& [v, l] : kLabels) {
    if (v == value) return std::string(l);
  }
  return std::string(value);
}

std::vector<views::CapabilityOption> capabilityOptions(const std::vector<std::string>& chosen) {
  std::vector<views::CapabilityOption> out;
  for (const auto& v : capabilityOrder()) {
    // The fixed list drives the loop, so the order and repeats of chosen have no effect, and a
    // chosen value outside the list gets no option.
    out.push_back({v, capabilityLabel(v), std::find(chosen.begin(), chosen.end(), v) != chosen.end()});
  }
  return out;
}

// Rates are written as decimal text, not as JSON numbers, so no digits are lost to floating point.
// The result must stay a JSON object, because withDetailJSON parses it again to add a key.
std::string modelSnapshot(const sqlcgen::Model& m) {
  boost::json::object o;
  o["slug"] = m.Slug;
  o["displayName"] = m.DisplayName;
  o["vendor"] = m.Vendor;
  o["active"] = m.Active;
  o["rateIn"] = money::TrimZeros(m.RateIn.String());
  o["rateOut"] = money::TrimZeros(m.RateOut.String());
  o["ratePerImage"] = money::TrimZeros(m.RatePerImage.String());
  return boost::json::serialize(o);
}

std::string accountSnapshot(const sqlcgen::AiAccount& a) {
  boost::json::object o;
  o["name"] = a.Name;
  o["wireFormat"] = a.WireFormat;
  // An unset base URL and an empty one look the same in the entry; the icon is treated likewise.
  o["baseUrl"] = derefOr(a.BaseUrl, "");
  o["status"] = std::string(sqlcgen::ToString(a.Status));
  o["circuitState"] = std::string(sqlcgen::ToString(a.CircuitState));
  o["icon"] = derefOr(a.Icon, "");
  // Header values may be credentials: masked as keys are, so a change
  // still shows.
  boost::json::object headers;
  for (const auto& [name, value] : wire::StringRecordFrom(a.CustomHeaders)) {
    headers[name] = crypto::MaskSecret(value, 4);
  }
  o["customHeaders"] = std::move(headers);
  auto list = [](const std::vector<std::string>& items) {
    boost::json::array out;
    for (const auto& i : items) out.emplace_back(i);
    return out;
  };
  o["stripBodyKeys"] = list(wire::StringListFrom(a.StripBodyKeys));
  o["stripHeaders"] = list(wire::StringListFrom(a.StripHeaders));
  return boost::json::serialize(o);
}

// The texts and the after-callable are moved into the closure, but req is held by reference and
// the handlers by pointer, so the hook has to run while the request is still being handled. The
// closure itself must outlive the task it returns, since the coroutine reads its captures through
// it.
Handlers::AuditHook Handlers::auditHook(const Request& req, std::string action, std::string target_type,
                                        std::optional<std::string> before, AuditAfter after, std::string reason) {
  return [this, &req, action = std::move(action), target_type = std::move(target_type),
          before = std::move(before), after = std::move(after),
          reason = std::move(reason)](const sqlcgen::Queries& q, const std::string& id) -> Task<Result<void>> {
    std::optional<std::string> after_json;
    // Without an after-callable, as for a delete, the entry's after value stays unset. When the
    // callable fails, its error is returned and no entry is written.
    if (after) {
      auto a = co_await after(q, id);
      if (!a) co_return Fail(a.error());
      after_json = std::move(*a);
    }
    co_return co_await auditIn(q, req, action, target_type, id, before, std::move(after_json), reason);
  };
}

Handlers::AuditAfter Handlers::modelAfter() {
  return [](const sqlcgen::Queries& q, const std::string& id) -> Task<Result<std::optional<std::string>>> {
    auto m = co_await q.GetModelByID(id);
    if (!m) co_return Fail(m.error());
    co_return std::optional<std::string>(modelSnapshot(*m));
  };
}

Handlers::AuditAfter Handlers::accountAfter() {
  return [](const sqlcgen::Queries& q, const std::string& id) -> Task<Result<std::optional<std::string>>> {
    auto a = co_await q.GetAiAccountByID(id);
    if (!a) co_return Fail(a.error());
    co_return std::optional<std::string>(accountSnapshot(*a));
  };
}

Handlers::AuditAfter Handlers::mappingAfter() {
  return [](const sqlcgen::Queries& q, const std::string& id) -> Task<Result<std::optional<std::string>>> {
    auto m = co_await q.GetMappingByID(id);
    if (!m) co_return Fail(m.error());
    co_return std::optional<std::string>(mappingSnapshot(*m));
  };
}

// For changes whose outcome is known beforehand: nothing is read, and the text is copied on each
// call, so the callable can run more than once.
Handlers::AuditAfter Handlers::fixedAfter(std::string after_json) {
  return [after_json = std::move(after_json)](const sqlcgen::Queries&,
                                              const std::string&) -> Task<Result<std::optional<std::string>>> {
    co_return std::optional<std::string>(after_json);
  };
}

// Used where there is no page to show a message in, such as when the model list cannot be read.
void PlainError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text);
}

}  // namespace qv::web::admincatalog
