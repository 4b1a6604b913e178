// The public site's handlers: the landing page "/", the public model
// catalog "/model/catalog" and its detail panel "/model/catalog/panel".
// None needs a signed-in user; none fails for a missing service.
#include "catalog/service/service.hpp"
#include "core/text.hpp"
#include "db/sqlc/models.hpp"
#include "web/publicsite/publicsite.hpp"
#include "site/catalog_rows.hpp"
#include "site/catalog_revision.hpp"
#include "site/catalog_view.hpp"
#include "site/landing.hpp"
#include "site/rendered_pages.hpp"
#include "views/public_shell.hpp"
#include "platform/logger/logger.hpp"
#include "db/store.hpp"
#include "config/config.hpp"

namespace qv::web::publicsite {

namespace {

constexpr std::string_view kSiteVersion = "0.1.0";

bool signedIn(const Request& req) { return req.Find<sqlcgen::User>() != nullptr; }

// What the public frame shows of a request and its probes: the signed-in
// state, the footer's year and the probes' names and states.
void appendFrameKey(std::string& key, bool signed_in, bool sign_up_open, const std::vector<views::Probe>& probes) {
  key += signed_in ? '1' : '0';
  key += sign_up_open ? '1' : '0';
  key += '\n';
  key += views::publicYear();
  for (const auto& p : probes) {
    key += '\n';
    key += p.Name;
    key += '\t';
    key += p.Status;
  }
}

// The pages built last, per worker thread.
site::RenderedPages& publicPages() {
  static site::RenderedPages pages;
  return pages;
}

}  // namespace

Handlers::Handlers(Deps d)
    : PageKit(std::move(d.pages)),
      probes_(std::move(d.probes)),
      catalog_(std::move(d.catalog)) {}

void Handlers::Mount(Router& r) {
  r.Get("/", Bind(this, &Handlers::handleLanding));
  r.Get("/model/catalog", Bind(this, &Handlers::handlePublicCatalog));
  r.Get("/model/catalog/panel", Bind(this, &Handlers::handlePublicCatalogPanel));
}


Task<std::vector<views::Probe>> Handlers::publicProbes(Request& req) {
  co_return co_await probeCache_.Get([this]() { return probes_(); });
}

Task<void> Handlers::handleLanding(Request& req, ResponseWriter& w) {
  site::LandingData d;
  d.Version = kSiteVersion;
  d.Probes = co_await publicProbes(req);
  d.SignedIn = signedIn(req);
  d.SignUpOpen = signUpOpen();
  d.BaseURL = cfg_->AppURL;

  // The landing page is fixed text around these few inputs and the
  // catalog's models; while they stay the same, as they do between two
  // probe refreshes and catalog changes, each worker sends the page it
  // rendered last instead of building the same 50 kB. The revision is read
  // before the rows, so a page is never kept under a newer one than it
  // shows; without a revision nothing is kept.
  std::string key;
  if (catalog_) {
    if (auto rev = co_await site::CatalogRevision(&store_->Pool()); rev) {
      key = "landing\n" + std::to_string(*rev) + '\n' + d.BaseURL + '\n';
      appendFrameKey(key, d.SignedIn, d.SignUpOpen, d.Probes);
      if (const std::string* kept = publicPages().Find(key)) {
        render(req, w, [&](std::string& out) { out += *kept; });
        co_return;
      }
    }
    if (auto listed = co_await catalog_->PublicCatalog(); listed) {
      d.Models = site::landingModelsFrom(*listed);
    } else {
      log_->Error("landing: daftar model gagal", {{"err", listed.error()}});
      key.clear();
    }
  }
  render(req, w, [&](std::string& out) {
    if (key.empty()) {
      site::Landing(views::Html(out), d);
      return;
    }
    std::string html;
    site::Landing(views::Html(html), d);
    out += publicPages().Keep(std::move(key), std::move(html));
  });
}

Task<void> Handlers::handlePublicCatalog(Request& req, ResponseWriter& w) {
  const bool signed_in = signedIn(req);
  auto probes = co_await publicProbes(req);
  // Without a query the page is the same for every visitor in the same
  // signed-in state while the catalog's revision and the probes hold, so
  // each worker keeps the one it built last under those. The revision is
  // read before the rows: a page is never kept under a revision newer than
  // what it shows. A query (an open panel) is built afresh each time.
  std::string key;
  if (catalog_ && req.RawQuery().empty()) {
    if (auto rev = co_await site::CatalogRevision(&store_->Pool()); rev) {
      key = "catalog\n" + std::to_string(*rev) + '\n';
      appendFrameKey(key, signed_in, signUpOpen(), probes);
      if (const std::string* kept = publicPages().Find(key)) {
        render(req, w, [&](std::string& out) { out += *kept; });
        co_return;
      }
    }
  }
  std::vector<sqlcgen::ListPublicCatalogRow> rows;
  bool listed_ok = false;
  if (catalog_) {
    auto listed = co_await catalog_->PublicCatalog();
    if (listed) {
      rows = std::move(*listed);
      listed_ok = true;
    } else {
      log_->Error("katalog publik: daftar model gagal", {{"err", listed.error()}});
    }
  }
  auto page = site::buildCatalogPage(rows, req.Query("model"));
  page.Version = kSiteVersion;
  page.Probes = std::move(probes);
  page.SignedIn = signed_in;
  page.SignUpOpen = signUpOpen();
  render(req, w, [&](std::string& out) {
    // The empty state of a failed read is never kept.
    if (key.empty() || !listed_ok) {
      site::ModelCatalog(views::Html(out), page);
      return;
    }
    std::string html;
    site::ModelCatalog(views::Html(html), page);
    out += publicPages().Keep(std::move(key), std::move(html));
  });
}

Task<void> Handlers::handlePublicCatalogPanel(Request& req, ResponseWriter& w) {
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

}  // namespace qv::web::publicsite
