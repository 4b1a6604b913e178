// The four sign-in pages (sign in, sign up, forgot password, reset
// password): the brand panel beside a narrow form card, in the base
// document without the signed-in shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

// The identity service's browser script, one exact release, and the
// SHA-384 of exactly that release's file (the same bytes its npm package
// ships in dist/). The sign-up page's policy allows this release's folder.
inline constexpr std::string_view kClerkScriptDir = "https://cdn.jsdelivr.net/npm/@clerk/clerk-js@5.128.0/dist/";
inline constexpr std::string_view kClerkScript =
    "https://cdn.jsdelivr.net/npm/@clerk/clerk-js@5.128.0/dist/clerk.browser.js";
inline constexpr std::string_view kClerkScriptIntegrity =
    "sha384-LHRDhAkzuUtCC23BjnUfCyHTnckclkFVsJ+6INMm96oc9tB1RXrraLiG7QlTWgGa";

// What every sign-in page shows; each handler fills only its fields.
struct AuthPageData {
  std::string Next{};
  std::string Email{};
  std::string Token{};
  std::string Error{};
  std::string Notice{};
  bool DevBypass = false;
  std::string ClerkKey{};
  // How long a password reset link holds, for the text that explains it.
  int ResetMinutes = 30;
  // Models the catalog serves, named in the brand panel (up to three).
  std::vector<std::string> Models{};
};

std::vector<StatView> authFacts();

void SignInPage(Html h, const AuthPageData& d);
void SignUpPage(Html h, const AuthPageData& d);
void ForgotPasswordPage(Html h, const AuthPageData& d);
void ResetPasswordPage(Html h, const AuthPageData& d);

}  // namespace qv::views
