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
#include "views/public_shell.hpp"

namespace qv::httpapi {

namespace {

constexpr std::string_view kSiteVersion = "0.1.0";

bool signedIn(const Request& req) { return req.Find<sqlcgen::User>() != nullptr; }

// The landing page is fixed text around a few inputs: signed-in state,
// APP_URL, the footer's year and the probes' names and states (the only
// parts of them the frame shows). While these stay the same, as they do
// between two probe refreshes, each worker sends the page it rendered last
// instead of building the same 50 kB again.
struct RenderedLanding {
  std::string key;
  std::string html;
};

std::string landingKey(const site::LandingData& d) {
  std::string key = d.SignedIn ? "1" : "0";
  key += '\n';
  key += d.BaseURL;
  key += '\n';
  key += views::publicYear();
  for (const auto& p : d.Probes) {
    key += '\n';
    key += p.Name;
    key += '\t';
    key += p.Status;
  }
  return key;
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

  thread_local RenderedLanding last[2];
  auto& slot = last[d.SignedIn ? 1 : 0];
  auto key = landingKey(d);
  render(req, w, [&](std::string& out) {
    if (slot.key != key || slot.html.empty()) {
      std::string html;
      site::Landing(views::Html(html), d);
      slot = {std::move(key), std::move(html)};
    }
    out += slot.html;
  });
}

Task<void> Server::handlePublicCatalog(Request& req, ResponseWriter& w) {
  const bool signed_in = signedIn(req);
  auto probes = co_await publicProbes(req);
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
  page.Probes = std::move(probes);
  page.SignedIn = signed_in;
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
