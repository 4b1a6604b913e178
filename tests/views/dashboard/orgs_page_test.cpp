/*
 * Renders the dashboard's workspace page once per viewer role and counts the member actions,
 * invitation form and credit transfer in the HTML, then does the same for a page with no data.
 * PageAs supplies a matching data set for each role, so the expected differences come from the
 * role alone.
 */
#include <gtest/gtest.h>

#include "views/dashboard/orgs_page.hpp"
#include "views/render.hpp"

namespace qv::views {
namespace {

using test::Count;
using test::Render;

// Assign Active before Memberships, which copies it, and CanManage before Members, whose second
// row reads it. The sixth value of a membership marks the active workspace: true for "org1" and
// false for "own".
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
  // An ADMIN may invite and transfer but gets no controls on u2's row, although CanManage is true
  // for that role as well.
  for (const Case c : {Case{"MEMBER", 0, 0, false}, Case{"ADMIN", 0, 0, true}, Case{"OWNER", 1, 1, true}}) {
    const std::string html = Render([&](Html h) { DashboardOrgs(h, PageAs(c.role)); });
    EXPECT_EQ(Count(html, "/members/u2/role"), c.selects) << c.role;
    EXPECT_EQ(Count(html, "/members/u2/remove"), c.removes) << c.role;
    EXPECT_EQ(Count(html, "/members/me/"), 0) << c.role;
    EXPECT_EQ(html.find("Undang anggota") != std::string::npos, c.invites) << c.role;
    // An invitation gives the least access unless another role is chosen.
    EXPECT_EQ(html.find(R"(<option value="MEMBER" selected>MEMBER</option>)") != std::string::npos, c.invites)
        << c.role;
    EXPECT_EQ(html.find("Transfer credit") != std::string::npos, c.invites) << c.role;
    EXPECT_EQ(Count(html, "Jadikan aktif"), 1) << c.role;  // only the inactive workspace
    EXPECT_NE(html.find("—"), std::string::npos);          // the member without a name
  }
  // A default page has neither memberships nor an active workspace; both messages show, and the
  // form for a new organisation remains.
  OrgsPage none;
  const std::string empty = Render([&](Html h) { DashboardOrgs(h, none); });
  EXPECT_NE(empty.find("Belum ada workspace."), std::string::npos);
  EXPECT_NE(empty.find("Tidak ada workspace aktif."), std::string::npos);
  EXPECT_EQ(empty.find("Anggota —"), std::string::npos);
  EXPECT_NE(empty.find("Buat organisasi"), std::string::npos);
}

}  // namespace
}  // namespace qv::views
