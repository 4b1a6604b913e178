// The public site's handlers: the landing page "/", the public model
// catalog "/model/catalog" and its detail panel "/model/catalog/panel".
// None needs a signed-in user; none fails for a missing service.
#include "catalog/service/service.hpp"
#include "core/text.hpp"
#include "db/sqlc/models.hpp"
#include "httpapi/server.hpp"
#include "site/catalog_rows.hpp"
#include "site/catalog_view.hpp"
#include "site/landing.hpp"

namespace qv::httpapi {

namespace {

constexpr std::string_view kSiteVersion = "0.1.0";

bool signedIn(const Request& req) { return req.Find<sqlcgen::User>() != nullptr; }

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
  render(req, w, [&](std::string& out) { site::Landing(views::Html(out), d); });
}

Task<void> Server::handlePublicCatalog(Request& req, ResponseWriter& w) {
  std::vector<sqlcgen::ListPublicCatalogRow> rows;
  if (catalog_) {
    auto listed = co_await catalog_->PublicCatalog();
    if (listed) {
      rows = std::move(*listed);
    } else {
      log_->Error("katalog publik: daftar model gagal", {{"err", listed.error()}});
    }
  }
  auto page = site::buildCatalogPage(rows, req.Query("model"));
  page.Version = kSiteVersion;
  page.Probes = co_await publicProbes(req);
  page.SignedIn = signedIn(req);
  render(req, w, [&](std::string& out) { site::ModelCatalog(views::Html(out), page); });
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
