// Workspace actions write entries into the admin audit log, so one user
// may take only so many of them in a window: past it the action itself is
// refused with a message, and neither the change nor an entry is written.
#include <gtest/gtest.h>

#include "server/dashboard_client.hpp"

namespace qv::web::dashboard {
using namespace ::qv::server::testing;
namespace {

class OrgActionLimit : public Dashboard {
protected:
  std::string Name(const std::string& org) { return Scalar("SELECT name FROM organizations WHERE id = $1", {org}); }
  std::string Entries(const User& u) {
    return Scalar("SELECT count(*) FROM admin_audit_logs WHERE admin_id = $1", {u.row.ID});
  }
};

TEST_F(OrgActionLimit, PastTheLimitTheActionIsRefusedAndNothingIsWritten) {
  const User me = Provision("me@x.io");
  const User other = Provision("other@x.io");
  const std::string path = "/dashboard/orgs/" + me.org + "/rename";
  for (int i = 1; i <= 20; ++i) {
    const auto a = Post(me, path, "name=Team+" + std::to_string(i));
    ASSERT_EQ(a.location, "/dashboard/orgs?notice=renamed") << "rename " << i;
  }
  EXPECT_EQ(Entries(me), "20");

  struct Case {
    std::string name, path, body;
  };
  const std::vector<Case> cases{
      {"rename", path, "name=Team+21"},
      {"invite", "/dashboard/orgs/" + me.org + "/invite", "email=x%40y.io&role=MEMBER"},
      {"create", "/dashboard/orgs", "name=Another"},
  };
  for (const auto& c : cases) {
    const auto a = Post(me, c.path, c.body);
    EXPECT_EQ(a.status, 303) << c.name;
    EXPECT_EQ(a.location, "/dashboard/orgs?err=too-many") << c.name;
  }
  EXPECT_EQ(Name(me.org), "Team 20");
  EXPECT_EQ(Entries(me), "20");
  EXPECT_EQ(Scalar("SELECT count(*) FROM organization_invites WHERE organization_id = $1", {me.org}), "0");

  // The page says why.
  const auto page = Get(me, "/dashboard/orgs?err=too-many");
  EXPECT_TRUE(page.has("Terlalu banyak aksi dalam waktu singkat")) << page.body;

  // The count is the user's own.
  const auto theirs = Post(other, "/dashboard/orgs/" + other.org + "/rename", "name=Theirs");
  EXPECT_EQ(theirs.location, "/dashboard/orgs?notice=renamed");
  EXPECT_EQ(Name(other.org), "Theirs");
}

}  // namespace
}  // namespace qv::web::dashboard
