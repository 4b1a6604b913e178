// The route table of the whole site. A page family registers its routes
// here, in the table of its guard; the sub-routers answer their prefix
// with and without a trailing "/".
#include "config/config.hpp"
#include "httpapi/gateway_roots.hpp"
#include "httpapi/same_origin.hpp"
#include "server/server.hpp"
#include "server/error_pages.hpp"
#include "web/adminops/adminops.hpp"
#include "web/api/api.hpp"
#include "web/dashboard/dashboard.hpp"
#include "web/publicsite/publicsite.hpp"
#include "web/credit/credit.hpp"
#include "web/signin/signin.hpp"
#include "web/admincatalog/admincatalog.hpp"
#include "web/adminpay/adminpay.hpp"

namespace qv::server {

using namespace ::qv::httpapi;

void Server::routes(httpapi::Router& r) {
  r.NotFound(httpapi::Bind(this, &Server::handleNotFound));
  // The router's bare 405 (its Allow headers set, no body) becomes a page
  // for a browser, with the same status and headers.
  r.Use([](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, ResponseWriter& w) -> Task<void> {
      co_await next(req, w);
      if (w.Status() == 405 && !w.Sent() && w.Bytes() == 0 && WantsPage(req)) WriteErrorPage(w, 405);
    };
  });
  // Whatever a browser posts here with the session cookie must come from
  // the site's own pages; sign-in and sign-out too, which need no cookie
  // to be forged. The gateway API authenticates by key and the webhooks
  // by their signature, so no page can act through them.
  r.Use(RequireSameOrigin(cfg_->AppURL, {std::string(kAPIRoot), std::string(kGoogleAPIRoot),
                                         std::string(web::signin::kIdentityWebhookRoot),
                                         std::string(web::credit::kPaymentWebhookRoot)}));

  // Open routes.
  r.Any("/static/*", staticHandler());
  // Browsers ask for an icon here whatever a page links.
  r.Get("/favicon.ico", staticHandler("brand.svg"));
  r.Get("/api/system/health", httpapi::Bind(this, &Server::handleHealth));
  // The page families and the gateway API stand on the database: a
  // Server made without one has only the routes above.
  if (!services_) return;
  // Public site.
  publicsite_->Mount(r);
  // Sign-in pages under /auth, and the Clerk webhook.
  signin_->Mount(r);
  // The payment gateways' webhook.
  credit_->MountOpen(r);

  // The gateway API.
  api_->Mount(r);

  // Signed-in pages (/api/me, /dashboard..., /org/switch,
  // /api/system/dashboard/...), with sub-routers for /dashboard/keys and
  // /dashboard/byok.
  RouteGroup user = r.Group(requireUser());
  credit_->Mount(user);
  signin_->MountSignedIn(user);
  dashboard_->Mount(user);

  // Admin pages (/admin..., /api/system/admin/...), with sub-routers for
  // /admin/models, /admin/accounts, /admin/mappings, /admin/gateways,
  // /admin/transactions, /admin/review, /admin/packages, /admin/market and
  // /admin/users. The catalog console is there with the catalog (so the
  // keyring).
  RouteGroup admin = r.Group(requireAdmin());
  adminops_->Mount(admin);
  adminpay_->Mount(admin);
  if (admincatalog_) admincatalog_->Mount(admin);
}

Handler Server::staticHandler(std::string file) const {
  auto shared = shared_;
  return [shared, file = std::move(file)](Request& req, ResponseWriter& w) -> Task<void> {
    w.Header().set(http::field::cache_control, "public, max-age=3600");
    shared->staticFiles.Serve(req, w, file.empty() ? req.Param("*") : std::string_view(file));
    co_return;
  };
}

// A browser asking for a page gets a page with a way back; the API, the
// system routes and the static files keep the plain answer their callers
// read.
Task<void> Server::handleNotFound(Request& req, ResponseWriter& w) {
  if (!WantsPage(req)) {
    co_await NotFoundAnswer(req, w);
    co_return;
  }
  WriteErrorPage(w, 404);
}

}  // namespace qv::server
