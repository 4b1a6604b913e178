// A workspace action commits with its audit entry or not at all: when the
// log refuses the entry, the change is taken back (a transfer's hold on
// the balance with it) and the user is told why.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "server/dashboard_client.hpp"

namespace qv::web::dashboard {
using namespace ::qv::server::testing;
namespace {

class OrgActionAudit : public Dashboard {
protected:
  // Postgres renders the number as text, so callers compare exact strings, scale included: 3500
  // reads back as "3500.000000".
  std::string Balance(const std::string& org) {
    return Scalar("SELECT balance::text FROM user_credit_balances WHERE organization_id = $1", {org});
  }
  // The organisation's open holds, once a released one has had its moment
  // to go (the release runs on its own after the answer).
  std::vector<std::string> Holds(const std::string& org) {
    std::vector<std::string> mine;
    // At most 40 rounds with a 50 ms pause, about two seconds. A hold that is never released is
    // then returned to the caller, which fails its own check, and the test does not hang.
    for (int i = 0; i < 40; ++i) {
      const std::vector<std::string> keys{rdb_->Tagged(org, "billing", "open")};
      auto all = Run(rdb_->Eval("return redis.call('HKEYS', KEYS[1])", keys, {}));
      EXPECT_TRUE(all) << all.error().message();
      // Cleared on every round so that only the latest read is returned, not holds gathered over
      // several rounds. A failed read also leaves the list empty and ends the loop, but the check
      // above has by then failed the test.
      mine.clear();
      if (all && all->IsArray()) {
        // HKEYS gives the field names of the hash only, so each element is one hold. A missing key
        // replies with an empty array, which counts as no holds.
        for (const auto& f : all->elements) mine.push_back(f.str);
      }
      if (mine.empty()) break;
      // The pause is a timer awaited in a coroutine, not a sleeping thread, so other work on the
      // same executor, such as the release being waited for, can go on.
      Run([]() -> Task<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(use_nothrow);
      }());
    }
    return mine;
  }
};

// Rows for each action to work on are made first, while the log still takes entries. Then a
// constraint makes the database itself refuse the entry, and each action is posted and its state
// read back against the value from before.
TEST_F(OrgActionAudit, AnActionWhoseEntryIsRefusedChangesNothing) {
  const User me = Provision("me@x.io");
  const User peer = Provision("peer@x.io");
  ASSERT_EQ(Post(me, "/dashboard/orgs", "name=Team").location, "/dashboard/orgs?notice=created");
  const std::string team = Scalar("SELECT id FROM organizations WHERE name = 'Team'");
  ASSERT_FALSE(team.empty());
  // The role and remove cases need a second member. The role case later expects to find this row
  // still at MEMBER.
  Sql("INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('m-peer', $1, $2, 'MEMBER')",
      {team, peer.row.ID});
  ASSERT_EQ(Post(me, "/dashboard/orgs/" + team + "/invite", "email=kept%40x.io&role=MEMBER").location,
            "/dashboard/orgs?notice=invited");
  const std::string invite = Scalar("SELECT id FROM organization_invites WHERE email = 'kept@x.io'");
  // Both sides of the transfer need a balance row: the transfer case joins its figures with ||,
  // and in SQL one NULL makes the whole text NULL. A row that is already there is left as it is.
  for (const std::string& org : {me.org, team}) {
    Sql("INSERT INTO user_credit_balances (id, user_id, organization_id) VALUES ($1, $2, $3) "
        "ON CONFLICT (organization_id) DO NOTHING",
        {"bal-" + org, me.row.ID, org});
  }
  // Enough for the transfer of 1500 below, so that the refused entry is what stops it and not a
  // short balance.
  Sql("UPDATE user_credit_balances SET balance = 5000 WHERE organization_id = $1", {me.org});
  // Read before the first refused action, as these texts become the expected state of the transfer
  // case.
  const std::string mine = Balance(me.org), theirs = Balance(team);

  // NOT VALID skips the rows already in the table. Without it the ALTER would fail on the org
  // entries written by the setup above. New rows are checked all the same, so each later org entry
  // is refused.
  Sql("ALTER TABLE admin_audit_logs ADD CONSTRAINT refuse_org CHECK (action NOT LIKE 'org.%') NOT VALID");
  const std::string at = "/dashboard/orgs/" + team;
  // One refused action: state_sql runs with params after the post, and want is what it gave
  // before. For "create" and "invite" that is a count of 0, for the revoke and the removal the row
  // must still be there, so 1.
  struct Case {
    std::string name, path, body;
    std::string state_sql;
    std::vector<postgres::Param> params;
    std::string want;
  } cases[] = {
      {"create", "/dashboard/orgs", "name=Refused", "SELECT count(*) FROM organizations WHERE name = 'Refused'", {},
       "0"},
      {"rename", at + "/rename", "name=Renamed", "SELECT name FROM organizations WHERE id = $1", {team}, "Team"},
      {"invite", at + "/invite", "email=new%40x.io&role=MEMBER",
       "SELECT count(*) FROM organization_invites WHERE email = 'new@x.io'", {}, "0"},
      {"invite revoke", at + "/invites/" + invite + "/revoke", "",
       "SELECT count(*) FROM organization_invites WHERE id = $1", {invite}, "1"},
      {"member role", at + "/members/" + peer.row.ID + "/role", "role=ADMIN",
       "SELECT role::text FROM organization_members WHERE organization_id = $1 AND user_id = $2",
       {team, peer.row.ID}, "MEMBER"},
      {"member remove", at + "/members/" + peer.row.ID + "/remove", "",
       "SELECT count(*) FROM organization_members WHERE organization_id = $1 AND user_id = $2", {team, peer.row.ID},
       "1"},
      {"transfer", "/dashboard/orgs/" + me.org + "/transfer", "to_org_id=" + team + "&amount_credit=1.500",
       "SELECT (SELECT balance::text FROM user_credit_balances WHERE organization_id = $1) || ' ' || "
       "(SELECT balance::text FROM user_credit_balances WHERE organization_id = $2) || ' ' || "
       "(SELECT count(*) FROM credit_movements WHERE organization_id IN ($1, $2))",
       {me.org, team}, mine + " " + theirs + " 0"},
  };
  // The cases run in order on the same team, peer and invite, so a change that slipped through in
  // one could also upset a later one.
  for (const auto& c : cases) {
    const auto a = Post(me, c.path, c.body);
    EXPECT_EQ(a.status, 303) << c.name;
    EXPECT_EQ(a.location, "/dashboard/orgs?err=audit") << c.name;
    EXPECT_EQ(Scalar(c.state_sql, c.params), c.want) << c.name;
  }
  // The hold sits in Redis, outside the database transaction, so a rollback alone does not remove
  // it. That is why it is checked apart from the balances.
  EXPECT_TRUE(Holds(me.org).empty()) << "the refused transfer's hold is released";
  EXPECT_TRUE(Get(me, "/dashboard/orgs?err=audit").has("Aksi dibatalkan: jejak auditnya tidak dapat ditulis."));
  // The constraint has to go before the transfer is tried again, or that one would be refused as
  // well.
  Sql("ALTER TABLE admin_audit_logs DROP CONSTRAINT refuse_org");

  // Once the log takes entries again, the same transfer commits with its
  // entry.
  EXPECT_EQ(Post(me, "/dashboard/orgs/" + me.org + "/transfer", "to_org_id=" + team + "&amount_credit=1.500").location,
            "/dashboard/orgs?notice=transferred");
  // "1.500" is typed with a grouping dot and means 1500, not one and a half: 5000 - 1500 = 3500.
  EXPECT_EQ(Balance(me.org), "3500.000000");
  EXPECT_EQ(Scalar("SELECT target_id || ' ' || before::text FROM admin_audit_logs WHERE action = 'org.transfer'"),
            me.org + R"( {"credit": "1500", "to_org_id": ")" + team + R"("})");
}

// A refused form comes back on the page with its message under the field
// it names and what was typed still in the form, as the key form does;
// nothing changes.
TEST_F(OrgActionAudit, RefusedFormsKeepWhatWasTypedAndNameTheField) {
  const User me = Provision("typed@x.io");
  ASSERT_EQ(Post(me, "/dashboard/orgs", "name=Team").location, "/dashboard/orgs?notice=created");
  const std::string team = Scalar("SELECT id FROM organizations WHERE name = 'Team'");
  // One character over the limit of 120 that the message names.
  const std::string longName(121, 'n');
  // Here kept is a piece of the page's HTML that shows the typed value is still in the field; when
  // empty it is not checked. The blank name is sent as "+", which a form decodes to one space.
  const struct {
    std::string name, path, body, message, kept;
  } cases[] = {
      {"blank name", "/dashboard/orgs", "name=+", "Nama organisasi wajib diisi.", ""},
      {"long name", "/dashboard/orgs", "name=" + longName, "Nama maksimal 120 karakter.",
       "name=\"name\" value=\"" + longName + "\""},
      {"bad e-mail", "/dashboard/orgs/" + team + "/invite", "email=not-an-address&role=ADMIN", "Email tidak valid.",
       "value=\"not-an-address\""},
      {"amount not a number", "/dashboard/orgs/" + team + "/transfer", "to_org_id=" + me.org + "&amount_credit=lima",
       "Isi jumlah credit lebih dari nol, contoh 1.500.", "value=\"lima\""},
  };
  for (const auto& c : cases) {
    const auto a = Post(me, c.path, c.body);
    // The page is rendered as the answer to the post itself. The accepted and audit-refused
    // actions answer 303 instead, and a redirect to a bare code would lose what was typed.
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_TRUE(a.has(c.message)) << c.name;
    EXPECT_TRUE(a.has("Periksa isian yang ditandai.")) << c.name;
    // The general text must not stand in for the message that belongs to the field.
    EXPECT_FALSE(a.has("Input tidak valid.")) << c.name;
    if (!c.kept.empty()) EXPECT_TRUE(a.has(c.kept)) << c.name;
  }
  // The invite form keeps the role chosen too.
  EXPECT_TRUE(Post(me, "/dashboard/orgs/" + team + "/invite", "email=x&role=ADMIN").has("value=\"ADMIN\" selected"));
  // Two are the workspace the user was provisioned with and "Team"; the refused names added none.
  EXPECT_EQ(Scalar("SELECT count(*) FROM organizations WHERE owner_id = $1", {me.row.ID}), "2");
  EXPECT_EQ(Scalar("SELECT count(*) FROM organization_invites WHERE organization_id = $1", {team}), "0");
}

}  // namespace
}  // namespace qv::web::dashboard
