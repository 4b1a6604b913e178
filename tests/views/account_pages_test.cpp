/*
 * Renders the account and workspace pages to strings from hand-filled data and searches the HTML
 * for text and markup that must or must not be there. The first test changes its data between
 * renders to show which field brings out which part. The second builds one workspace page per
 * viewer role through PageAs and compares the controls, then renders a page with no data at all.
 */
#include <gtest/gtest.h>

#include "views/auth_pages.hpp"
#include "views/orgs_page.hpp"
#include "views/render.hpp"

namespace qv::views {
namespace {

using test::Count;
using test::Render;

TEST(AuthPages, ShowOnlyWhatTheirDataAsksFor) {
  AuthPageData d;
  const std::string plain = Render([&](Html h) { SignInPage(h, d); });
  EXPECT_NE(plain.find("<title>Masuk · QUORVEL</title>"), std::string::npos);
  // With default data neither notice border may appear, so an empty message leaves no empty box
  // behind.
  EXPECT_EQ(Count(plain, "border-[var(--color-status-danger)]/40"), 0);
  EXPECT_EQ(Count(plain, "border-[var(--color-status-success)]/40"), 0);
  EXPECT_EQ(plain.find("DEV_AUTH_BYPASS aktif"), std::string::npos);
  EXPECT_NE(plain.find("75"), std::string::npos);  // the built-in rate, not the live one
  d.DevBypass = true;
  d.Error = "<b>salah</b>";
  // The lambda captures d by reference, so this render sees the two fields set just above. The
  // error text carries markup to show that it comes out escaped.
  const std::string dev = Render([&](Html h) { SignInPage(h, d); });
  EXPECT_NE(dev.find("DEV_AUTH_BYPASS aktif"), std::string::npos);
  EXPECT_NE(dev.find("&lt;b&gt;salah&lt;/b&gt;"), std::string::npos);

  const std::string signup = Render([&](Html h) { SignUpPage(h, AuthPageData{}); });
  EXPECT_EQ(signup.find("clerk-sign-up"), std::string::npos);
  // Without a key the sign-up page may add no script of its own; the sign-in page rendered above
  // serves as the baseline for the count.
  EXPECT_EQ(Count(signup, "<script"), Count(plain, "<script"));  // only the document's own
  AuthPageData keyed;
  keyed.ClerkKey = "pk_test_x";
  const std::string clerk = Render([&](Html h) { SignUpPage(h, keyed); });
  EXPECT_NE(clerk.find(R"(id="clerk-sign-up" data-clerk-publishable-key="pk_test_x")"), std::string::npos);

  AuthPageData sent;
  sent.Notice = "terkirim";
  const std::string forgot = Render([&](Html h) { ForgotPasswordPage(h, sent); });
  // Once a notice is set, the form gives way to the message and the link back to sign-in.
  EXPECT_EQ(forgot.find("<form"), std::string::npos);
  EXPECT_NE(forgot.find("terkirim"), std::string::npos);
  EXPECT_NE(forgot.find("Kembali ke halaman masuk"), std::string::npos);
}

// Builds the page as a member with the given role would see it. Order matters: Active is copied
// into Memberships, and CanManage is read by the second member's row, so both must be set first.
OrgsPage PageAs(const std::string& role) {
  OrgsPage p;
  p.Tail.Email = "me@x.io";
  p.RoleOptions = {"ADMIN", "MEMBER"};
  p.Active = {"org1", "Tim", "tim", "ORG", role, true, role == "OWNER"};
  p.Memberships = {{"own", "Saya", "saya", "PERSONAL", "OWNER", false, true}, p.Active};
  p.CanManage = role == "OWNER" || role == "ADMIN";
  p.IsOwner = role == "OWNER";
  p.Members = {{"me", "me@x.io", "", role, "2026-01-01 10:00", true, false, role == "OWNER"},
               {"u2", "b@x.io", "Budi", "MEMBER", "2026-01-02 10:00", false, p.CanManage, false}};
  p.TransferTargets = {{"own", "Saya", "saya", "PERSONAL", "OWNER"}};
  return p;
}

TEST(OrgsPage, ControlsFollowTheViewersRole) {
  struct Case {
    const char* role;
    int selects;  // role selects
    int removes;
    bool invites;
  };
  // ADMIN and OWNER both get CanManage, yet only OWNER is expected to have the role select and the
  // remove button for u2. The viewer's own row has no such actions for any of the three roles.
  for (const Case c : {Case{"MEMBER", 0, 0, false}, Case{"ADMIN", 0, 0, true}, Case{"OWNER", 1, 1, true}}) {
    const std::string html = Render([&](Html h) { DashboardOrgs(h, PageAs(c.role)); });
    EXPECT_EQ(Count(html, "/members/u2/role"), c.selects) << c.role;
    EXPECT_EQ(Count(html, "/members/u2/remove"), c.removes) << c.role;
    EXPECT_EQ(Count(html, "/members/me/"), 0) << c.role;
    EXPECT_EQ(html.find("Undang anggota") != std::string::npos, c.invites) << c.role;
    EXPECT_EQ(html.find("Transfer credit") != std::string::npos, c.invites) << c.role;
    EXPECT_EQ(Count(html, "Jadikan aktif"), 1) << c.role;  // only the inactive workspace
    EXPECT_NE(html.find("—"), std::string::npos);          // the member without a name
  }
  // With no active workspace the member section disappears, but creating an organisation must stay
  // possible.
  OrgsPage none;
  const std::string empty = Render([&](Html h) { DashboardOrgs(h, none); });
  EXPECT_NE(empty.find("Belum ada workspace."), std::string::npos);
  EXPECT_NE(empty.find("Tidak ada workspace aktif."), std::string::npos);
  EXPECT_EQ(empty.find("Anggota —"), std::string::npos);
  EXPECT_NE(empty.find("Buat organisasi"), std::string::npos);
}

}  // namespace
}  // namespace qv::views
