// Sign-in pages under /auth, the session answers (/api/me), and the identity
// service's webhook.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "db/sqlc/models.hpp"
#include "web/kit/activity.hpp"
#include "web/kit/page_kit.hpp"

namespace qv::auth {
class Service;
}

namespace qv::web::signin {

// The root of the identity service's webhook paths. Its sender signs what
// it posts and no page posts there, so the site's cross-site check leaves
// it alone.
inline constexpr std::string_view kIdentityWebhookRoot = "/api/webhooks";

// The services the family uses beside the page kit's.
struct Deps {
  PageDeps pages;
  auth::Service& auth;
  Ref<web::Activity> activity;
};

class Handlers : public PageKit {
public:
  explicit Handlers(Deps d);

  // Mounts the open routes: the sign-in pages and the identity service's
  // webhook.
  void Mount(Router& r);

  // Sign-in pages, the session answers and the identity service's webhook.
  Task<void> handleSignInPage(Request& req, ResponseWriter& w);
  Task<void> handleSignInSubmit(Request& req, ResponseWriter& w);
  Task<void> handleSignUpPage(Request& req, ResponseWriter& w);
  Task<void> handleSignOut(Request& req, ResponseWriter& w);
  Task<void> handleForgotPasswordPage(Request& req, ResponseWriter& w);
  Task<void> handleForgotPasswordSubmit(Request& req, ResponseWriter& w);
  Task<void> handleResetPasswordPage(Request& req, ResponseWriter& w);
  Task<void> handleResetPasswordSubmit(Request& req, ResponseWriter& w);
  Task<void> handleMe(Request& req, ResponseWriter& w);
  Task<void> handleClerkWebhook(Request& req, ResponseWriter& w);
  // /api/me, in the signed-in users' route group.
  void MountSignedIn(RouteGroup& user);

private:

  auth::Service& auth_;
  Ref<web::Activity> activity_;
};

}  // namespace qv::web::signin
