#include <gtest/gtest.h>

#include <regex>

#include "views/signin/auth_pages.hpp"
#include "views/render.hpp"

namespace qv::views {
namespace {

using test::Count;
using test::Render;

TEST(AuthPages, ShowOnlyWhatTheirDataAsksFor) {
  AuthPageData d;
  const std::string plain = Render([&](Html h) { SignInPage(h, d); });
  EXPECT_NE(plain.find("<title>Masuk · QUORVEL</title>"), std::string::npos);
  EXPECT_EQ(Count(plain, "border-[var(--color-status-danger)]/40"), 0);
  EXPECT_EQ(Count(plain, "border-[var(--color-status-success)]/40"), 0);
  EXPECT_EQ(plain.find("DEV_AUTH_BYPASS aktif"), std::string::npos);
  EXPECT_NE(plain.find("75"), std::string::npos);  // the built-in rate, not the live one
  d.DevBypass = true;
  d.Error = "<b>salah</b>";
  const std::string dev = Render([&](Html h) { SignInPage(h, d); });
  EXPECT_NE(dev.find("DEV_AUTH_BYPASS aktif"), std::string::npos);
  EXPECT_NE(dev.find("&lt;b&gt;salah&lt;/b&gt;"), std::string::npos);

  const std::string signup = Render([&](Html h) { SignUpPage(h, AuthPageData{}); });
  EXPECT_EQ(signup.find("clerk-sign-up"), std::string::npos);
  EXPECT_EQ(Count(signup, "<script"), Count(plain, "<script"));  // only the document's own
  AuthPageData keyed;
  keyed.ClerkKey = "pk_test_x";
  const std::string clerk = Render([&](Html h) { SignUpPage(h, keyed); });
  EXPECT_NE(clerk.find(R"(id="clerk-sign-up" data-clerk-publishable-key="pk_test_x")"), std::string::npos);

  AuthPageData sent;
  sent.Notice = "terkirim";
  const std::string forgot = Render([&](Html h) { ForgotPasswordPage(h, sent); });
  EXPECT_EQ(forgot.find("<form"), std::string::npos);
  EXPECT_NE(forgot.find("terkirim"), std::string::npos);
  EXPECT_NE(forgot.find("Kembali ke halaman masuk"), std::string::npos);
}

// No mail leaves the system: only a development set-up offers the form that
// makes a link on the page; elsewhere the page names who issues one.
TEST(AuthPages, ForgotPasswordNeverClaimsAMailWasSent) {
  struct Case {
    bool dev;
    bool form;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    AuthPageData d;
    d.DevBypass = c.dev;
    d.ResetMinutes = 45;
    const std::string page = Render([&](Html h) { ForgotPasswordPage(h, d); });
    EXPECT_EQ(page.find(R"(action="/auth/forgot-password")") != std::string::npos, c.form) << "dev=" << c.dev;
    EXPECT_EQ(page.find("kotak masuk kamu"), std::string::npos) << "dev=" << c.dev;
    if (!c.dev) {
      EXPECT_NE(page.find("administrator"), std::string::npos);
      EXPECT_NE(page.find("berlaku 45 menit"), std::string::npos);
    }
    const std::string signup = Render([&](Html h) { SignUpPage(h, d); });
    EXPECT_EQ(signup.find("CLERK_PUBLISHABLE_KEY") != std::string::npos, c.dev) << "dev=" << c.dev;
  }
}

// A script from another host runs with the page's rights: each one names
// an exact release and carries the hash the browser checks it against.
TEST(AuthPages, ScriptsFromOtherHostsArePinnedAndChecked) {
  AuthPageData keyed;
  keyed.ClerkKey = "pk_test_x";
  const std::string page = Render([&](Html h) { SignUpPage(h, keyed); });
  const std::regex tag(R"(<script[^>]*\bsrc="https?://[^"]*"[^>]*>)");
  int scripts = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), tag); it != std::sregex_iterator(); ++it) {
    const std::string t = it->str();
    ++scripts;
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(src="[^"]*@[0-9]+\.[0-9]+\.[0-9]+/)"))) << t;
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(integrity="sha384-[A-Za-z0-9+/]{64}")"))) << t;
    EXPECT_NE(t.find(R"(crossorigin="anonymous")"), std::string::npos) << t;
  }
  EXPECT_EQ(scripts, 1);
}

}  // namespace
}  // namespace qv::views
