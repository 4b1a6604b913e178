// Read-only JSON lookups of the admin console: capability and icon
// choices, the icon of each wire format and of each model, and the
// technical details of one model by slug.
#include <boost/json.hpp>
#include <map>

#include "billing/money/money.hpp"
#include "catalog/service/service.hpp"
#include "wire/format.hpp"
#include "core/text.hpp"
#include "web/admincatalog/common.hpp"
#include "web/admincatalog/models.hpp"
#include "web/kit/page_helpers.hpp"
#include "web/admincatalog/admincatalog.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::web::admincatalog {

namespace {

boost::json::value ErrorObject(std::string_view text) { return boost::json::object{{"error", text}}; }

// Absent dates become JSON null; without this early return, formatDate's empty text would yield a
// bare "T00:00:00Z". A stored 2024-10-01 15:30 UTC comes out as "2024-10-01T00:00:00Z", since
// formatDate keeps the day alone.
boost::json::value DayStamp(const std::optional<sqlcgen::Time>& t) {
  if (!t) return nullptr;
  return boost::json::value(formatDate(t) + "T00:00:00Z");
}

}  // namespace

Task<void> Handlers::handleAdminModelCapabilities(Request& req, ResponseWriter& w) {
  (void)req;
  boost::json::array out;
  // An array rather than an object, so the choices reach the client in the order capabilityOrder
  // gives them.
  for (const auto& v : capabilityOrder()) out.push_back(boost::json::object{{"value", v}, {"label", capabilityLabel(v)}});
  writeJSON(w, 200, out);
  // Nothing is awaited here, so this co_return is what makes the function a coroutine and lets it
  // return a Task.
  co_return;
}

Task<void> Handlers::handleAdminModelIcons(Request& req, ResponseWriter& w) {
  (void)req;
  boost::json::array out;
  for (const auto& o : iconOptions()) {
    out.push_back(boost::json::object{{"value", o.Value}, {"label", o.Label}, {"kind", o.Kind}});
  }
  writeJSON(w, 200, out);
  co_return;
}

Task<void> Handlers::handleAdminWireFormatIcons(Request& req, ResponseWriter& w) {
  (void)req;
  // The sorted map puts the keys of the reply in name order; if a name came up twice, the later
  // icon would win.
  std::map<std::string, std::string> icons;
  for (const auto& o : wire::WireFormatOptions()) icons[o.Name] = o.Icon;
  boost::json::object out;
  for (const auto& [k, v] : icons) out[k] = v;
  writeJSON(w, 200, out);
  co_return;
}

// Maps every model's slug to its icon, with one detail lookup per model, awaited in turn. Failing
// to load the model list ends the request with a 500.
Task<void> Handlers::handleAdminModelIconsResolved(Request& req, ResponseWriter& w) {
  (void)req;
  auto& cat = catalog_;
  auto models = co_await cat.AllModels();
  if (!models) {
    writeJSON(w, 500, ErrorObject("gagal memuat model"));
    co_return;
  }
  std::map<std::string, std::string> icons;
  for (const auto& m : *models) {
    std::string icon;
    // A failed lookup, no detail row, no icon and a blank icon all leave the text empty, so one
    // model cannot fail the whole reply. Trimming serves the blank test alone: " x " is sent with
    // its spaces.
    if (auto d = co_await cat.ModelDetail(m.ID); d && *d && (*d)->Icon && !TrimSpace(*(*d)->Icon).empty()) {
      icon = *(*d)->Icon;
    }
    // Stored even when empty, so a client finds a key for each model and reads "" as no icon.
    icons[m.Slug] = std::move(icon);
  }
  boost::json::object out;
  for (const auto& [k, v] : icons) out[k] = v;
  writeJSON(w, 200, out);
}

Task<void> Handlers::handleAdminModelDetails(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  // An owned string, kept in the coroutine frame across the awaits below.
  const std::string slug(TrimSpace(req.Query("slug")));
  if (slug.empty()) {
    writeJSON(w, 400, ErrorObject("slug wajib"));
    co_return;
  }
  auto m = co_await cat.GetModelBySlug(slug);
  if (!m) {
    writeJSON(w, 404, ErrorObject("model tidak ditemukan"));
    co_return;
  }
  // Two layers: an empty outer result is a failed load (500), an empty inner one a model without
  // details (200).
  auto d = co_await cat.ModelDetail(m->ID);
  if (!d) {
    writeJSON(w, 500, ErrorObject("gagal memuat detail"));
    co_return;
  }
  if (!*d) {
    // This reply has a "detail" key set to null, while the full reply below is flat and has no
    // such key.
    writeJSON(w, 200, boost::json::object{{"detail", nullptr}, {"slug", m->Slug}});
    co_return;
  }
  const sqlcgen::ModelDetail& det = **d;
  auto opt_text = [](const std::optional<std::string>& s) -> boost::json::value {
    return s ? boost::json::value(*s) : boost::json::value(nullptr);
  };
  // Only an absent number becomes null; a stored 0 is sent as 0.
  auto opt_int = [](const std::optional<std::int32_t>& v) -> boost::json::value {
    return v ? boost::json::value(*v) : boost::json::value(nullptr);
  };
  boost::json::object out;
  out["slug"] = m->Slug;
  out["contextWindow"] = opt_int(det.ContextWindow);
  out["maxOutputTokens"] = opt_int(det.MaxOutputTokens);
  // Sent as text, not as a JSON number, so the decimal is not rounded by a client's floating
  // point.
  out["parameterCount"] = det.ParameterCount ? boost::json::value(money::TrimZeros(det.ParameterCount->String()))
                                             : boost::json::value(nullptr);
  out["license"] = opt_text(det.License);
  out["knowledgeCutoff"] = DayStamp(det.KnowledgeCutoff);
  out["releaseDate"] = DayStamp(det.ReleaseDate);
  out["documentationUrl"] = opt_text(det.DocumentationUrl);
  out["icon"] = opt_text(det.Icon);
  // Starts as an empty array, so a model without capabilities gives [] and not null.
  boost::json::array caps;
  for (auto c : det.Capabilities) caps.emplace_back(sqlcgen::ToString(c));
  out["capabilities"] = std::move(caps);
  writeJSON(w, 200, out);
}

}  // namespace qv::web::admincatalog
