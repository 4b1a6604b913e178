// The quick start page at /dashboard/quickstart.
#include "apikey/apikey.hpp"
#include "core/text.hpp"
#include "web/dashboard/rows.hpp"
#include "web/kit/page_helpers.hpp"
#include "web/dashboard/dashboard.hpp"
#include "httpapi/session.hpp"
#include "platform/json/json.hpp"
#include "pool/pool.hpp"
#include "site/catalog_revision.hpp"
#include "site/rendered_pages.hpp"
#include "views/dashboard/quickstart_page.hpp"
#include "platform/logger/logger.hpp"
#include "db/store.hpp"
#include "config/config.hpp"

namespace qv::web::dashboard {
namespace {

// The examples never carry a real key.
constexpr std::string_view kPlaceholderKey = "sk-qv-RAHASIA";
constexpr std::string_view kFallbackSlug = "contoh-model";

std::string TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// A JSON string literal for the example bodies.
std::string Quoted(std::string_view s) {
  std::string out;
  qv::json::AppendQuoted(out, s, false);
  return out;
}

// The quick start's model parts built last, per worker thread.
site::RenderedPages& quickstartParts() {
  static site::RenderedPages parts;
  return parts;
}

}  // namespace

bool hasQuickstartModel(std::span<const views::QuickstartModel> models, std::string_view slug) {
  for (const auto& m : models) {
    if (m.Slug == slug) return true;
  }
  return false;
}

void quickstartCommands(views::QuickstartPage& p, std::string_view appURL) {
  const std::string root = TrimTrailingSlashes(appURL);
  p.BaseURL = root + "/v1";
  const std::string key(kPlaceholderKey);
  const std::string model = Quoted(p.SelectedSlug);
  const std::string cont = " \\\n  ";
  p.CurlOpenAI = "curl -sS " + p.BaseURL + "/chat/completions" + cont + "-H \"Authorization: Bearer " + key + "\"" +
                 cont + "-H \"Content-Type: application/json\"" + cont + "-d '{\"model\":" + model +
                 ",\"messages\":[{\"role\":\"user\",\"content\":\"Halo!\"}]}'";
  p.CurlAnthropic = "curl -sS " + p.BaseURL + "/messages" + cont + "-H \"x-api-key: " + key + "\"" + cont +
                    "-H \"anthropic-version: 2023-06-01\"" + cont + "-H \"Content-Type: application/json\"" + cont +
                    "-d '{\"model\":" + model +
                    ",\"max_tokens\":256,\"messages\":[{\"role\":\"user\",\"content\":\"Halo!\"}]}'";
  p.CurlGoogle = "curl -sS \"" + root + "/v1beta/models/" + p.SelectedSlug + ":generateContent\"" + cont +
                 "-H \"x-goog-api-key: " + key + "\"" + cont + "-H \"Content-Type: application/json\"" + cont +
                 "-d '{\"contents\":[{\"parts\":[{\"text\":\"Halo!\"}]}]}'";
  p.CurlModels = "curl -sS " + p.BaseURL + "/models -H \"Authorization: Bearer " + key + "\"";
}

Task<void> Handlers::handleDashboardQuickstart(Request& req, ResponseWriter& w) {
  views::QuickstartPage p;
  p.Tail = co_await userTail(req);
  if (keys_) {
    const auto* o = OrgFrom(req);
    std::optional<std::string> orgID;
    if (o != nullptr) orgID = o->ID;
    auto n = co_await keys_->CountActive(orgID);
    p.HasKey = n && *n > 0;
  }
  const std::string wanted(TrimSpace(req.Query("model")));

  // The part a pick replaces grows with the servable models (a pill and a
  // table row each) and shows nothing of the user but whether a key
  // exists. Each worker keeps the ones it built last under the catalog's
  // revision and the other inputs, so a catalog of hundreds of models is
  // neither read nor written again until it changes.
  std::string key;
  if (pool_) {
    if (auto rev = co_await site::CatalogRevision(&store_->Pool()); rev) {
      key = "quickstart\n" + std::to_string(*rev) + (p.HasKey ? "\n1\n" : "\n0\n") + cfg_->AppURL + '\n' + wanted;
      if (const std::string* kept = quickstartParts().Find(key)) {
        p.ConfigHTML = *kept;
        render(req, w, [&](std::string& out) { views::DashboardQuickstart(views::Html(out), p); });
        co_return;
      }
    }
  }

  // The servable models with their icons and capabilities, read in one
  // query rather than two lookups per model.
  bool listed = false;
  if (pool_) {
    auto rows = co_await store_->Q().ListServableModels();
    if (rows) {
      listed = true;
      p.Models.reserve(rows->size());
      for (auto& r : *rows) {
        views::QuickstartModel m;
        m.Slug = std::move(r.Slug);
        m.DisplayName = std::move(r.DisplayName);
        m.Icon = derefOr(r.Icon, "");
        m.Capabilities = capabilityValues(r.Capabilities);
        p.Models.push_back(std::move(m));
      }
    } else {
      log_->Error("dashboard: daftar model gagal", {{"err", rows.error()}});
    }
  }

  if (!wanted.empty() && hasQuickstartModel(p.Models, wanted)) {
    p.SelectedSlug = wanted;
  } else if (!p.Models.empty()) {
    p.SelectedSlug = p.Models.front().Slug;
  } else {
    p.SelectedSlug = kFallbackSlug;
  }
  quickstartCommands(p, cfg_->AppURL);
  render(req, w, [&](std::string& out) {
    // What a failed read shows is never kept.
    if (!key.empty() && listed) {
      std::string config;
      views::QuickstartConfig(views::Html(config), p);
      p.ConfigHTML = quickstartParts().Keep(std::move(key), std::move(config));
    }
    views::DashboardQuickstart(views::Html(out), p);
  });
}

}  // namespace qv::web::dashboard
