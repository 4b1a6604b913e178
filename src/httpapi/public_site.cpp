// The public site's handlers: the landing page "/", the public model
// catalog "/model/catalog" and its detail panel "/model/catalog/panel".
// None needs a signed-in user; none fails for a missing service.
#include <chrono>
#include <optional>
#include <span>

#include "catalog/service/service.hpp"
#include "catalog/service/snapshot.hpp"
#include "core/text.hpp"
#include "db/sqlc/models.hpp"
#include "httpapi/server.hpp"
#include "site/catalog_rows.hpp"
#include "site/catalog_view.hpp"
#include "site/landing.hpp"
#include "views/public_shell.hpp"

namespace qv::httpapi {

namespace {

constexpr std::string_view kSiteVersion = "0.1.0";

bool signedIn(const Request& req) { return req.Find<sqlcgen::User>() != nullptr; }

// A page a worker rendered, with what it was rendered from. The landing
// page is fixed text around a few inputs (signed-in state, APP_URL, the
// footer's year, the probes' names and states: the only parts of them the
// frame shows); the catalog page without a selected model adds the catalog
// version that every change through the catalog service increases. While
// these stay the same, as they do between two probe refreshes, the worker
// sends the page it has instead of building the same 50 kB, or the same
// few hundred kB and a query over every model, again.
struct RenderedPage {
  std::string key;
  std::string html;
  std::chrono::steady_clock::time_point at{};
};

// Rows written beside the catalog service (the seed command) do not move
// the version; a catalog page is built anew at least this often.
constexpr auto kCatalogPageMaxAge = std::chrono::seconds(60);

std::string frameKey(bool signedIn, std::span<const views::Probe> probes) {
  std::string key = signedIn ? "1" : "0";
  key += '\n';
  key += views::publicYear();
  for (const auto& p : probes) {
    key += '\n';
    key += p.Name;
    key += '\t';
    key += p.Status;
  }
  return key;
}

// out gets the slot's page when its key is key (and it is younger than
// maxAge), else the page build writes, which the slot then keeps.
template <class Build>
void sendRendered(RenderedPage& slot, std::string key, std::chrono::steady_clock::duration maxAge, std::string& out,
                  Build&& build) {
  const auto now = std::chrono::steady_clock::now();
  if (slot.key != key || slot.html.empty() || now - slot.at > maxAge) {
    std::string html;
    build(html);
    slot = {std::move(key), std::move(html), now};
  }
  out += slot.html;
}

}  // namespace

Task<std::vector<views::Probe>> Server::publicProbes(Request& req) {
  co_return co_await probeCache_.Get([this, &req]() { return collectProbes(req); });
}

Task<void> Server::handleLanding(Request& req, ResponseWriter& w) {
  site::LandingData d;
  d.Version = kSiteVersion;
  d.Probes = co_await publicProbes(req);
  d.SignedIn = signedIn(req);
  d.BaseURL = cfg_->AppURL;

  thread_local RenderedPage last[2];
  auto key = frameKey(d.SignedIn, d.Probes) + "\n" + d.BaseURL;
  render(req, w, [&](std::string& out) {
    sendRendered(last[d.SignedIn ? 1 : 0], std::move(key), std::chrono::steady_clock::duration::max(), out,
                 [&](std::string& html) { site::Landing(views::Html(html), d); });
  });
}

Task<void> Server::handlePublicCatalog(Request& req, ResponseWriter& w) {
  const auto model = req.Query("model");
  const bool signed_in = signedIn(req);
  auto probes = co_await publicProbes(req);

  // The version is read before the catalog, so a kept page never claims a
  // version newer than the rows it shows.
  std::optional<std::string> key;
  if (catalog_ && rdb_ && TrimSpace(model).empty()) {
    const auto versionKey = catalog::VersionKey(*rdb_);
    if (auto v = co_await rdb_->GetInt(versionKey); v) {
      key = frameKey(signed_in, probes) + "\n" + versionKey + "=" + std::to_string(v->value_or(0));
    }
  }
  thread_local RenderedPage last[2];
  auto& slot = last[signed_in ? 1 : 0];
  if (key && slot.key == *key && !slot.html.empty() &&
      std::chrono::steady_clock::now() - slot.at <= kCatalogPageMaxAge) {
    render(req, w, [&](std::string& out) { out += slot.html; });
    co_return;
  }

  std::vector<sqlcgen::ListPublicCatalogRow> rows;
  if (catalog_) {
    auto listed = co_await catalog_->PublicCatalog();
    if (listed) {
      rows = std::move(*listed);
    } else {
      // A page built without its rows is not kept.
      key.reset();
      log_->Error("katalog publik: daftar model gagal", {{"err", listed.error()}});
    }
  }
  auto page = site::buildCatalogPage(rows, model);
  page.Version = kSiteVersion;
  page.Probes = std::move(probes);
  page.SignedIn = signed_in;
  auto build = [&](std::string& html) { site::ModelCatalog(views::Html(html), page); };
  render(req, w, [&](std::string& out) {
    if (key) {
      sendRendered(slot, std::move(*key), kCatalogPageMaxAge, out, build);
    } else {
      build(out);
    }
  });
}

Task<void> Server::handlePublicCatalogPanel(Request& req, ResponseWriter& w) {
  const std::string slug(TrimSpace(req.Query("model")));
  auto empty = [&] {
    w.Header().set(http::field::content_type, "text/html; charset=utf-8");
    w.WriteHeader(200);
  };
  if (slug.empty() || !catalog_) {
    empty();
    co_return;
  }
  auto rows = co_await catalog_->PublicCatalogBySlug(slug);
  if (!rows) {
    log_->Error("katalog publik: panel detail gagal", {{"err", rows.error()}, {"slug", slug}});
    w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
    w.WriteHeader(500);
    w.Write("internal render error\n");
    co_return;
  }
  if (rows->empty()) {
    empty();
    co_return;
  }
  auto row = site::catalogRowView(rows->front());
  row.Href = site::catalogPageHref(row.Slug);
  render(req, w, [&](std::string& out) { site::CatalogPanelFragment(views::Html(out), row, site::catalogPageHref("")); });
}

}  // namespace qv::httpapi
