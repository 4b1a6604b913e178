// The route table of the whole site. A page family registers its routes
// here, in the table of its guard; the sub-routers answer their prefix
// with and without a trailing "/".
#include "server/server.hpp"
#include "web/api/api.hpp"

namespace qv::httpapi {

void Server::routes(httpapi::Router& r) {
  r.NotFound(bind(&Server::handleNotFound));

  // Open routes.
  r.Any("/static/*", staticHandler());
  r.Get("/api/system/health", bind(&Server::handleHealth));
  // Public site.
  r.Get("/", bind(&Server::handleLanding));
  r.Get("/model/catalog", bind(&Server::handlePublicCatalog));
  r.Get("/model/catalog/panel", bind(&Server::handlePublicCatalogPanel));
  // Sign-in pages under /auth, and the Clerk and payment webhooks.
  r.Get("/auth/sign-in", bind(&Server::handleSignInPage));
  r.Post("/auth/sign-in", bind(&Server::handleSignInSubmit));
  r.Get("/auth/sign-up", bind(&Server::handleSignUpPage));
  r.Post("/auth/sign-out", bind(&Server::handleSignOut));
  r.Get("/auth/forgot-password", bind(&Server::handleForgotPasswordPage));
  r.Post("/auth/forgot-password", bind(&Server::handleForgotPasswordSubmit));
  r.Get("/auth/reset-password", bind(&Server::handleResetPasswordPage));
  r.Post("/auth/reset-password", bind(&Server::handleResetPasswordSubmit));
  r.Post("/api/webhooks/clerk", bind(&Server::handleClerkWebhook));
  r.Post("/api/system/webhook/{provider}", bind(&Server::handlePaymentWebhook));

  // The gateway API.
  api_->Mount(r);

  // Signed-in pages (/api/me, /dashboard..., /org/switch,
  // /api/system/dashboard/...), with sub-routers for /dashboard/keys and
  // /dashboard/byok.
  RouteGroup user = r.Group(requireUser());
  mountCredit(user);
  user.Get("/api/me", bind(&Server::handleMe));
  user.Get("/dashboard/orgs", bind(&Server::handleDashboardOrgs));
  user.Post("/dashboard/orgs", bind(&Server::handleDashboardOrgCreate));
  user.Post("/dashboard/orgs/{id}/rename", bind(&Server::handleDashboardOrgRename));
  user.Post("/dashboard/orgs/{id}/invite", bind(&Server::handleDashboardOrgInvite));
  user.Post("/dashboard/orgs/{id}/invites/{inviteID}/revoke", bind(&Server::handleDashboardOrgInviteRevoke));
  user.Post("/dashboard/orgs/{id}/members/{userID}/role", bind(&Server::handleDashboardOrgMemberRole));
  user.Post("/dashboard/orgs/{id}/members/{userID}/remove", bind(&Server::handleDashboardOrgMemberRemove));
  user.Post("/dashboard/orgs/{id}/transfer", bind(&Server::handleDashboardOrgTransfer));
  user.Post("/org/switch", bind(&Server::handleOrgSwitch));
  // API keys and own provider keys, each a sub-router.
  auto keys = std::make_shared<httpapi::Router>();
  keys->Get("/", bind(&Server::handleDashboardKeys));
  keys->Post("/", bind(&Server::handleDashboardKeyCreate));
  keys->Post("/{id}/revoke", bind(&Server::handleDashboardKeyRevoke));
  keys->Post("/{id}/rename", bind(&Server::handleDashboardKeyRename));
  keys->Post("/{id}/delete", bind(&Server::handleDashboardKeyDelete));
  user.Mount("/dashboard/keys", std::move(keys));
  auto byok = std::make_shared<httpapi::Router>();
  byok->Get("/", bind(&Server::handleDashboardByok));
  byok->Post("/", bind(&Server::handleDashboardByokCreate));
  byok->Post("/{id}", bind(&Server::handleDashboardByokUpdate));
  byok->Post("/{id}/rotate", bind(&Server::handleDashboardByokRotate));
  byok->Post("/{id}/toggle", bind(&Server::handleDashboardByokToggle));
  byok->Post("/{id}/delete", bind(&Server::handleDashboardByokDelete));
  user.Mount("/dashboard/byok", std::move(byok));
  user.Get("/dashboard", bind(&Server::handleDashboard));
  user.Get("/dashboard/usage", bind(&Server::handleDashboardUsage));
  user.Get("/dashboard/quickstart", bind(&Server::handleDashboardQuickstart));
  user.Get("/api/system/dashboard/summary", bind(&Server::handleDashboardSummaryLive));
  user.Get("/api/system/dashboard/overview", bind(&Server::handleDashboardSummaryLive));
  user.Get("/api/system/dashboard/usage", bind(&Server::handleDashboardUsageLive));
  user.Post("/api/system/dashboard/key", bind(&Server::handleDashboardQuickKeyCreate));
  user.Post("/api/system/dashboard/key/{id}/revoke", bind(&Server::handleDashboardQuickKeyRevoke));

  // Admin pages (/admin..., /api/system/admin/...), with sub-routers for
  // /admin/models, /admin/accounts, /admin/mappings, /admin/gateways,
  // /admin/transactions, /admin/review, /admin/packages, /admin/market and
  // /admin/users.
  RouteGroup admin = r.Group(requireAdmin());
  mountAdminMetrics(admin);
  mountAdminPayments(admin);
  mountAdminGateways(admin);
  mountAdminOps(admin);
  mountAdminModels(admin);
  mountAdminAccounts(admin);
  mountAdminRoutes(admin);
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
