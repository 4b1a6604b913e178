// The route table of the whole site. A page family registers its routes
// here, in the table of its guard; the sub-routers answer their prefix
// with and without a trailing "/".
#include "httpapi/server.hpp"

namespace qv::httpapi {

void Server::routes(httpapi::Router& r) {
  r.NotFound(bind(&Server::handleNotFound));

  // Open routes.
  r.Any("/static/*", staticHandler());
  r.Get("/api/system/health", bind(&Server::handleHealth));
  // Public site (/, /model/catalog, /model/catalog/panel), sign-in pages
  // under /auth, and the Clerk and payment webhooks.

  // The gateway API.
  mountV1(r);

  // Signed-in pages (/api/me, /dashboard..., /org/switch,
  // /api/system/dashboard/...), with sub-routers for /dashboard/keys and
  // /dashboard/byok.
  RouteGroup user = r.Group(requireUser());
  (void)user;

  // Admin pages (/admin..., /api/system/admin/...), with sub-routers for
  // /admin/models, /admin/accounts, /admin/mappings, /admin/gateways,
  // /admin/transactions, /admin/review, /admin/packages, /admin/market and
  // /admin/users.
  RouteGroup admin = r.Group(requireAdmin());
  (void)admin;
}

Handler Server::staticHandler() const {
  auto shared = shared_;
  return [shared](Request& req, ResponseWriter& w) -> Task<void> {
    w.Header().set(http::field::cache_control, "public, max-age=3600");
    shared->staticFiles.Serve(req, w, req.Param("*"));
    co_return;
  };
}

Task<void> Server::handleNotFound(Request& req, ResponseWriter& w) { return NotFoundAnswer(req, w); }

}  // namespace qv::httpapi
