// The four sign-in pages (sign in, sign up, forgot password, reset
// password): the brand panel beside a narrow form card, in the base
// document without the signed-in shell.
#pragma once

#include <string>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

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
};

std::vector<StatView> authFacts();

void SignInPage(Html h, const AuthPageData& d);
void SignUpPage(Html h, const AuthPageData& d);
void ForgotPasswordPage(Html h, const AuthPageData& d);
void ResetPasswordPage(Html h, const AuthPageData& d);

}  // namespace qv::views
