/*
 * Exercises organisation roles, invites, credit transfers and API keys against a database supplied
 * by the inherited auth fixture. A test makes users, drives the service through Run, and then
 * reads the outcome back with plain SQL, so it checks stored rows as well as return values. Setup
 * that the service would refuse or has no call for, such as joining with a chosen role or setting
 * a balance, is written straight to the tables. Errors are compared by sentinel through
 * SentinelOf. The racing tests spawn their operations on the executor they wait on, so they must
 * poll with timers and not block.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apikey/apikey.hpp"
#include "auth/auth.hpp"
#include "auth/fixture.hpp"
#include "org/org.hpp"
#include "platform/id/id.hpp"

namespace qv::org {
namespace {

using decimal::Decimal;

// Adds the key and organisation services to the auth fixture. Both use the same store, and the
// tests call keys_ directly to see what org_ did to a key.
class OrgDB : public auth::testing::AuthDB {
protected:
  void SetUp() override {
    // The base must be set up first, because the services below are built from its store_ and
    // rdb_.
    AuthDB::SetUp();
    // Built before org_, which receives it: a removal made through org_ is then checked with
    // Verify on this same instance.
    keys_ = apikey::Service::New(store_, rdb_, nullptr);
    org_ = Service::New(store_, nullptr, keys_);
  }

  // Runs every operation at once, each on its own coroutine (and so its own
  // pool connection), and gives their results in order.
  std::vector<Result<void>> AllAtOnce(std::vector<std::function<Task<Result<void>>()>> ops) {
    // Capturing by reference works because Run finishes this coroutine before AllAtOnce returns,
    // so ops outlives every use.
    auto all = [&]() -> Task<std::vector<Result<void>>> {
      auto ex = co_await boost::asio::this_coro::executor;
      std::vector<std::future<Result<void>>> futures;
      // Everything is spawned before the first wait, so the operations overlap; waiting inside
      // this loop would run them one after another. The futures keep the order of ops, whichever
      // finishes first.
      for (auto& op : ops) futures.push_back(boost::asio::co_spawn(ex, op(), boost::asio::use_future));
      std::vector<Result<void>> out;
      for (auto& f : futures) {
        // Polls without blocking and gives way on a timer. A plain get() here would hold the
        // thread this coroutine runs on, while the operations need the same executor to make
        // progress.
        while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          boost::asio::steady_timer t(ex, std::chrono::milliseconds(1));
          co_await t.async_wait(boost::asio::use_awaitable);
        }
        // The future is ready, so this does not wait; an exception thrown inside the operation
        // comes out here.
        out.push_back(f.get());
      }
      co_return out;
    };
    return Run(all());
  }

  // Filters on the type as well as the owner, since a user who created a team owns that
  // organisation too.
  std::string PersonalOrg(const sqlcgen::User& u) {
    return Scalar("SELECT id FROM organizations WHERE owner_id = '" + u.ID + "' AND type = 'PERSONAL'");
  }
  // Inserts the membership row directly, with no invite and no role check, so a test can also seat
  // a second OWNER.
  void Join(const std::string& org, const sqlcgen::User& u, const char* role) {
    db_->Exec("INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('" + id::New() + "', '" +
              org + "', '" + u.ID + "', '" + role + "')");
  }
  // The amount goes into the SQL unquoted and must be a numeric literal. This is an UPDATE: it
  // changes nothing for an organisation without a balance row, so a team needs an INSERT first.
  // The 7 in total_purchased is a marker that shows later whether a transfer touched that column.
  void SetBalance(const std::string& org, const char* amount) {
    db_->Exec(std::string("UPDATE user_credit_balances SET balance = ") + amount + ", total_purchased = 7 WHERE organization_id = '" + org + "'");
  }
  // Gives the balance as the database prints it, with six decimals, so tests compare with text
  // such as "10.000000".
  std::string Balance(const std::string& org) {
    return Scalar("SELECT balance FROM user_credit_balances WHERE organization_id = '" + org + "'");
  }

  std::shared_ptr<apikey::Service> keys_;
  std::shared_ptr<Service> org_;
};

// Returns nullptr for success and also for an error outside this list, so a caller that expects
// success must check the result itself as well.
const Sentinel* SentinelOf(const Result<void>& r) {
  if (r) return nullptr;
  for (const Sentinel* s : {&ErrNotFound, &ErrForbidden, &ErrLastOwner, &ErrAlreadyMember, &ErrNotMember,
                            &ErrInsufficientBalance, &ErrSelfInvite}) {
    if (r.error().Is(*s)) return s;
  }
  return nullptr;
}

// The cases share one organisation and run in order. The early ones leave the membership as it
// was; the last four build on each other: member becomes OWNER, owner drops to ADMIN, member
// removes owner, admin leaves. Moving a row among those changes what the later ones meet.
TEST_F(OrgDB, OwnerRules) {
  const auto owner = MakeUser("owner@x.io");
  const auto owner2 = MakeUser("owner2@x.io");
  const auto admin = MakeUser("admin@x.io");
  const auto member = MakeUser("member@x.io");
  const auto outsider = MakeUser("out@x.io");
  auto org = Run(org_->Create(owner.ID, "Tim Produk"));
  ASSERT_TRUE(org) << org.error().message();
  Join(org->ID, admin, "ADMIN");
  Join(org->ID, member, "MEMBER");

  struct Case {
    const char* name;
    std::function<Task<Result<void>>()> op;
    const Sentinel* want;  // nullptr: success
    // Looked at before want, which is then not compared at all.
    bool invalid = false;  // a ValidationError
  };
  const std::string o = org->ID;
  // Some rows fix which check comes first. A plain member inviting a bad address gets
  // ErrForbidden, so the role is judged before the address; an outsider renaming to blanks gets a
  // validation error, so the name is judged before membership. The self invite differs from the
  // admin's address only in letter case, and the role "owner" in lower case counts as unknown.
  const Case cases[] = {
      {"admin changes a role", [&] { return org_->SetMemberRole(o, admin.ID, member.ID, "ADMIN"); }, &ErrForbidden},
      {"only owner lowers self", [&] { return org_->SetMemberRole(o, owner.ID, owner.ID, "ADMIN"); }, &ErrLastOwner},
      {"only owner removes self", [&] { return org_->RemoveMember(o, owner.ID, owner.ID); }, &ErrLastOwner},
      {"owner to owner again", [&] { return org_->SetMemberRole(o, owner.ID, owner.ID, "OWNER"); }, nullptr},
      {"unknown role", [&] { return org_->SetMemberRole(o, owner.ID, member.ID, "owner"); }, nullptr, true},
      {"target not a member", [&] { return org_->SetMemberRole(o, owner.ID, outsider.ID, "ADMIN"); }, &ErrNotMember},
      {"admin removes a member", [&] { return org_->RemoveMember(o, admin.ID, member.ID); }, &ErrForbidden},
      {"outsider removes", [&] { return org_->RemoveMember(o, outsider.ID, member.ID); }, &ErrNotMember},
      {"member invites", [&] { return org_->Invite(o, member.ID, "bad address", "ADMIN", member.Email); }, &ErrForbidden},
      {"self invite", [&] { return org_->Invite(o, admin.ID, "ADMIN@x.io", "MEMBER", admin.Email); }, &ErrSelfInvite},
      {"invite a member", [&] { return org_->Invite(o, admin.ID, "member@x.io", "MEMBER", admin.Email); }, &ErrAlreadyMember},
      {"invite as owner", [&] { return org_->Invite(o, admin.ID, "new@x.io", "OWNER", admin.Email); }, nullptr, true},
      {"blank rename by outsider", [&] { return org_->Rename(o, outsider.ID, "   "); }, nullptr, true},
      {"member renames", [&] { return org_->Rename(o, member.ID, "Baru"); }, &ErrForbidden},
      {"owner promotes a second owner", [&] { return org_->SetMemberRole(o, owner.ID, member.ID, "OWNER"); }, nullptr},
      {"one of two owners lowers self", [&] { return org_->SetMemberRole(o, owner.ID, owner.ID, "ADMIN"); }, nullptr},
      {"member-turned-owner removes the other", [&] { return org_->RemoveMember(o, member.ID, owner.ID); }, nullptr},
      {"admin leaves", [&] { return org_->RemoveMember(o, admin.ID, admin.ID); }, nullptr},
  };
  (void)owner2;
  for (const auto& c : cases) {
    auto r = Run(c.op());
    if (c.invalid) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(AsValidationError(r.error()), nullptr) << c.name << ": " << r.error().message();
      continue;
    }
    EXPECT_EQ(SentinelOf(r), c.want) << c.name << ": " << (r ? "ok" : r.error().message());
    // A nullptr sentinel may also stand for an unlisted error, so success is asserted separately.
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    }
  }
  // One bare "OWNER" proves that a single membership row is left, the promoted member's; another
  // row would add a comma and its role.
  EXPECT_EQ(Scalar("SELECT string_agg(role::text, ',' ORDER BY role) FROM organization_members WHERE organization_id = '" +
                   o + "'"),
            "OWNER");
}

TEST_F(OrgDB, NamesAndSlugs) {
  const auto u = MakeUser("u@x.io");
  const std::string name120(120, 'a');
  std::string multibyte;
  // Each "é" takes two bytes in UTF-8, so this is 120 characters in 240 bytes. Its acceptance
  // below shows that the name limit counts characters.
  for (int i = 0; i < 120; ++i) multibyte += "é";
  auto bang = Run(org_->Create(u.ID, "!!!"));
  ASSERT_TRUE(bang);
  // A name with nothing usable for a slug falls back to "org".
  EXPECT_EQ(bang->Slug, "org");
  auto bang2 = Run(org_->Create(u.ID, "!!!"));
  ASSERT_TRUE(bang2);
  // The plain slug is taken by now, so a suffix is expected: "org-" is 4 characters and the suffix
  // 6, which makes 10.
  EXPECT_TRUE(bang2->Slug.starts_with("org-") && bang2->Slug.size() == 10) << bang2->Slug;
  auto a = Run(org_->Create(u.ID, name120));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Slug.size(), 60U);
  auto mb = Run(org_->Create(u.ID, multibyte));
  EXPECT_TRUE(mb) << mb.error().message();
  // 121 characters, one past the limit.
  auto too_long = Run(org_->Create(u.ID, name120 + "b"));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(AsValidationError(too_long.error())->Fields.at("name"), "Nama maksimal 120 karakter.");
  // Creating a team gives it no balance row, which is why the transfer tests insert one
  // themselves.
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_credit_balances WHERE organization_id = '" + a->ID + "'"), "0");
}

TEST_F(OrgDB, InvitesAreRenewedRevokedAndClaimed) {
  const auto owner = MakeUser("owner@x.io");
  const auto other_owner = MakeUser("other@x.io");
  auto org = Run(org_->Create(owner.ID, "Satu"));
  auto org2 = Run(org_->Create(other_owner.ID, "Dua"));
  ASSERT_TRUE(org && org2);
  ASSERT_TRUE(Run(org_->Invite(org->ID, owner.ID, " New@X.io ", "MEMBER", owner.Email)));
  // The address matches the first one once spaces and letter case are set aside, so one invite
  // remains and carries the newer role.
  ASSERT_TRUE(Run(org_->Invite(org->ID, owner.ID, "new@x.io", "ADMIN", owner.Email)));  // renews
  auto list = Run(org_->Invites(org->ID));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1U);
  EXPECT_EQ(list->front().role, Role::ADMIN);
  EXPECT_EQ(list->front().InviterEmail, "owner@x.io");

  // An invite of another organisation gives ErrForbidden, while an id that does not exist gives
  // ErrNotFound.
  EXPECT_EQ(SentinelOf(Run(org_->RevokeInvite(org2->ID, other_owner.ID, list->front().ID))), &ErrForbidden);
  EXPECT_EQ(SentinelOf(Run(org_->RevokeInvite(org->ID, owner.ID, "nope"))), &ErrNotFound);

  // The invited person already belongs to one of the two organisations.
  ASSERT_TRUE(Run(org_->Invite(org2->ID, other_owner.ID, "new@x.io", "MEMBER", other_owner.Email)));
  const auto invited = MakeUser("new@x.io");
  // Seated as ADMIN although the pending invite says MEMBER, to see which role survives the claim.
  Join(org2->ID, invited, "ADMIN");
  auto n = Run(org_->ClaimInvites(invited.ID, "NEW@x.io"));
  ASSERT_TRUE(n) << n.error().message();
  // Two invites are pending but only one brings a new membership, so the count is 1.
  EXPECT_EQ(*n, 1);
  // The invite that added nothing is used up as well.
  EXPECT_EQ(Scalar("SELECT count(*) FROM organization_invites"), "0");
  // Claiming must not lower the existing ADMIN to the invited MEMBER.
  EXPECT_EQ(Scalar("SELECT role FROM organization_members WHERE organization_id = '" + org2->ID + "' AND user_id = '" +
                   invited.ID + "'"),
            "ADMIN");
  // The role comes from the renewed invite, not from the MEMBER of the first.
  EXPECT_EQ(Scalar("SELECT role FROM organization_members WHERE organization_id = '" + org->ID + "' AND user_id = '" +
                   invited.ID + "'"),
            "ADMIN");
  auto mine = Run(org_->ListForUser(invited.ID));
  ASSERT_TRUE(mine);
  // The personal workspace, which is listed first, plus the two teams.
  ASSERT_EQ(mine->size(), 3U);
  EXPECT_EQ(mine->front().Org.Type, sqlcgen::OrganizationType::PERSONAL);
}

TEST_F(OrgDB, TransferChecksEverythingAndKeepsTotals) {
  const auto u = MakeUser("u@x.io");
  const auto v = MakeUser("v@x.io");
  const std::string a = PersonalOrg(u);
  const std::string vb = PersonalOrg(v);
  auto team = Run(org_->Create(u.ID, "Tim"));
  ASSERT_TRUE(team);
  SetBalance(a, "10");
  auto amount = [](const char* s) { return *Decimal::Parse(s); };
  auto r = Run(org_->TransferCredit(a, u.ID, a, amount("1")));
  ASSERT_FALSE(r);
  EXPECT_EQ(AsValidationError(r.error())->Fields.at("amount"), "Organisasi tujuan harus berbeda.");
  r = Run(org_->TransferCredit(a, u.ID, vb, amount("1")));
  EXPECT_EQ(SentinelOf(r), &ErrForbidden);  // not a member of the target
  r = Run(org_->TransferCredit(a, u.ID, team->ID, amount("1")));
  EXPECT_EQ(SentinelOf(r), &ErrNotFound);  // the team has no balance row yet
  db_->Exec("INSERT INTO user_credit_balances (id, user_id, organization_id) VALUES ('" + id::New() + "', '" + u.ID +
            "', '" + team->ID + "')");
  // Over the balance of 10 by the smallest step a six-decimal column can show.
  r = Run(org_->TransferCredit(a, u.ID, team->ID, amount("10.000001")));
  EXPECT_EQ(SentinelOf(r), &ErrInsufficientBalance);
  EXPECT_EQ(Balance(a), "10.000000");
  // Sending the whole balance is allowed and leaves exactly zero.
  ASSERT_TRUE(Run(org_->TransferCredit(a, u.ID, team->ID, amount("10"))));
  EXPECT_EQ(Balance(a), "0.000000");
  EXPECT_EQ(Balance(team->ID), "10.000000");
  // Still the marker from SetBalance: a transfer moves the balance and leaves the purchase total
  // alone.
  EXPECT_EQ(Scalar("SELECT total_purchased FROM user_credit_balances WHERE organization_id = '" + a + "'"), "7.000000");
  // The source holds 0 by now, so a balance comparison alone would let 0 through; the amount has
  // to be refused for itself.
  r = Run(org_->TransferCredit(a, u.ID, team->ID, amount("0")));
  EXPECT_NE(AsValidationError(r.error()), nullptr);
  // A plain member of the source may not send; a member of the target may receive.
  Join(team->ID, v, "MEMBER");
  EXPECT_EQ(SentinelOf(Run(org_->TransferCredit(team->ID, v.ID, vb, amount("1")))), &ErrForbidden);
}

TEST_F(OrgDB, ConcurrentTransfersNeitherCreateNorLoseCredit) {
  const auto u = MakeUser("u@x.io");
  const std::string a = PersonalOrg(u);
  auto team = Run(org_->Create(u.ID, "Tim"));
  ASSERT_TRUE(team);
  const std::string b = team->ID;
  db_->Exec("INSERT INTO user_credit_balances (id, user_id, organization_id) VALUES ('" + id::New() + "', '" + u.ID +
            "', '" + b + "')");
  SetBalance(a, "100");
  SetBalance(b, "100");
  // Many transfers both ways at once, on several pool connections; some
  // are refused for want of balance, none may deadlock or mis-count.
  constexpr int kEach = 40;
  auto all = [&]() -> Task<std::pair<int, int>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::future<Result<void>>> futures;
    for (int i = 0; i < kEach; ++i) {
      for (int dir = 0; dir < 2; ++dir) {
        // Each round sends one transfer either way, so opposite transfers want the same two
        // balance rows with source and target swapped, the pattern that deadlocks if rows are
        // locked in source-then-target order.
        const std::string from = dir == 0 ? a : b;
        const std::string to = dir == 0 ? b : a;
        // Of 40 rounds, 14 send 30.5 and 26 send 7.25, so 615.5 is asked for in each direction
        // against a starting balance of 100. Whether a transfer is refused depends on how the two
        // directions interleave.
        const Decimal amount = *Decimal::Parse(i % 3 == 0 ? "30.5" : "7.25");
        futures.push_back(boost::asio::co_spawn(ex, org_->TransferCredit(from, u.ID, to, amount), boost::asio::use_future));
      }
    }
    int ok = 0, short_of = 0;
    for (auto& f : futures) {
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        boost::asio::steady_timer t(ex, std::chrono::milliseconds(2));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      auto r = f.get();
      if (r) {
        ++ok;
      } else if (r.error().Is(ErrInsufficientBalance)) {
        ++short_of;
      } else {
        // Any other error, a reported deadlock included, fails the test here and also leaves the
        // sum below short of 80.
        ADD_FAILURE() << r.error().message();
      }
    }
    co_return std::pair{ok, short_of};
  };
  auto [ok, short_of] = Run(all());
  EXPECT_EQ(ok + short_of, 2 * kEach);
  // More than 40 of the 80 must succeed, so a run that refuses nearly everything does not pass.
  EXPECT_GT(ok, kEach);
  // Holds for any interleaving, since a transfer takes from one side what it gives to the other.
  EXPECT_EQ(Scalar("SELECT sum(balance) FROM user_credit_balances WHERE organization_id IN ('" + a + "', '" + b + "')"),
            "200.000000");
  // The total alone would miss an overdraft: -5 and 205 also add up to 200.
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_credit_balances WHERE balance < 0"), "0");
}

// A key acts for an organisation only while its maker belongs to it:
// removal and leaving revoke the member's keys there (and only there), and
// a key whose maker left by any other road is refused all the same.
TEST_F(OrgDB, KeysFollowMembership) {
  const auto owner = MakeUser("owner@x.io");
  const auto member = MakeUser("member@x.io");
  const auto leaver = MakeUser("leaver@x.io");
  auto org = Run(org_->Create(owner.ID, "Acme"));
  ASSERT_TRUE(org);
  Join(org->ID, member, "MEMBER");
  Join(org->ID, leaver, "ADMIN");
  // The workspace's own provider key, for the member's own-key API key.
  db_->Exec("INSERT INTO user_provider_keys (id, organization_id, label, api_key_ciphertext) VALUES ('pk-acme', '" +
            org->ID + "', 'L', 'x')");
  // Creates a key and returns its usable text, the form Verify takes. Only the type "BYOK" is
  // given the provider key inserted above; other keys pass no provider.
  auto make = [&](const sqlcgen::User& u, const std::string& in_org, const char* type = "") {
    std::optional<std::string> provider;
    if (std::string_view(type) == "BYOK") provider = "pk-acme";
    auto k = Run(keys_->Create(u.ID, in_org, "k", "", type, provider));
    EXPECT_TRUE(k) << k.error().message();
    return k->Key;
  };
  const std::string member_key = make(member, org->ID);
  const std::string member_byok = make(member, org->ID, "BYOK");
  // The control: same maker, but charged to the personal workspace, so it must outlive the
  // removal.
  const std::string member_own = make(member, PersonalOrg(member));
  const std::string leaver_key = make(leaver, org->ID);
  // Verified once, so the principals sit in the cache when membership ends.
  for (const auto& k : {member_key, member_byok, member_own, leaver_key}) ASSERT_TRUE(Run(keys_->Verify(k)));

  // Covers both ways out through one method: an owner removes someone else, then leaver passes its
  // own id as actor and target.
  ASSERT_TRUE(Run(org_->RemoveMember(org->ID, owner.ID, member.ID)));
  ASSERT_TRUE(Run(org_->RemoveMember(org->ID, leaver.ID, leaver.ID)));
  for (const auto& k : {member_key, member_byok, leaver_key}) {
    auto v = Run(keys_->Verify(k));
    ASSERT_FALSE(v) << "a key of a former member still answers";
    EXPECT_TRUE(v.error().Is(apikey::ErrKeyRevoked)) << v.error().message();
  }
  EXPECT_TRUE(Run(keys_->Verify(member_own))) << "the member's own workspace is not touched";

  // Membership gone without the service (a database edit): refused anyway.
  Join(org->ID, member, "MEMBER");
  // A fresh key, because the earlier ones are revoked. It is not verified before the row is
  // deleted.
  const std::string again = make(member, org->ID);
  db_->Exec("DELETE FROM organization_members WHERE user_id = '" + member.ID + "' AND organization_id = '" + org->ID + "'");
  auto v = Run(keys_->Verify(again));
  ASSERT_FALSE(v);
  // The deletion did not touch the key itself, so the refusal names the missing membership and not
  // a revocation.
  EXPECT_TRUE(v.error().Is(apikey::ErrOwnerNotMember)) << v.error().message();
}

// Owners and admins see and revoke every key charged to the organisation;
// members see none of the others' and keys of another organisation stay
// out of reach.
TEST_F(OrgDB, OwnersAndAdminsManageEveryKey) {
  const auto owner = MakeUser("owner@x.io");
  const auto admin = MakeUser("admin@x.io");
  const auto member = MakeUser("member@x.io");
  auto org = Run(org_->Create(owner.ID, "Acme"));
  ASSERT_TRUE(org);
  Join(org->ID, admin, "ADMIN");
  Join(org->ID, member, "MEMBER");
  auto key = Run(keys_->Create(member.ID, org->ID, "member key", "", "", std::nullopt));
  ASSERT_TRUE(key);
  // Same maker, other organisation: the list of size 1 below shows that keys are selected by the
  // organisation charged, not by who made them.
  auto elsewhere = Run(keys_->Create(member.ID, PersonalOrg(member), "own", "", "", std::nullopt));
  ASSERT_TRUE(elsewhere);

  for (const auto* viewer : {&owner, &admin}) {
    auto list = Run(org_->OrgKeys(org->ID, viewer->ID));
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().OwnerEmail, "member@x.io");
  }
  auto refused = Run(org_->OrgKeys(org->ID, member.ID));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrForbidden));

  // The member made this very key and is still refused: this call goes by role, not by maker.
  EXPECT_EQ(SentinelOf(Run(org_->RevokeOrgKey(org->ID, member.ID, key->Row.ID))), &ErrForbidden);
  // For a key charged elsewhere even an admin gets ErrNotFound.
  EXPECT_EQ(SentinelOf(Run(org_->RevokeOrgKey(org->ID, admin.ID, elsewhere->Row.ID))), &ErrNotFound);
  // Shows that the two refused attempts left the key working, and that the revocation below must
  // take hold on a key verified just before.
  ASSERT_TRUE(Run(keys_->Verify(key->Key)));
  ASSERT_TRUE(Run(org_->RevokeOrgKey(org->ID, admin.ID, key->Row.ID)));
  auto v = Run(keys_->Verify(key->Key));
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(apikey::ErrKeyRevoked));
  EXPECT_TRUE(Run(keys_->Verify(elsewhere->Key)));
}

// Two owners taking each other's role, or both leaving, at the same moment:
// one of them wins and the organisation keeps an owner, round after round.
TEST_F(OrgDB, RacingOwnersNeverLeaveNone) {
  const auto a = MakeUser("a@x.io");
  const auto b = MakeUser("b@x.io");
  // Every round has its own organisation, so nothing carries over. Even rounds race two demotions,
  // odd rounds two departures, ten of each.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto org = Run(org_->Create(a.ID, "Duo " + std::to_string(round)));
    ASSERT_TRUE(org);
    const std::string o = org->ID;
    Join(o, b, "OWNER");
    const bool demote = round % 2 == 0;
    // The operations capture the round's locals by reference, which holds because AllAtOnce
    // returns only after both have finished.
    auto results = AllAtOnce({
        [&] { return demote ? org_->SetMemberRole(o, a.ID, b.ID, "ADMIN") : org_->RemoveMember(o, a.ID, a.ID); },
        [&] { return demote ? org_->SetMemberRole(o, b.ID, a.ID, "ADMIN") : org_->RemoveMember(o, b.ID, b.ID); },
    });
    int ok = 0;
    for (const auto& r : results) {
      if (r) {
        ++ok;
      } else {
        // The loser's error depends on what the winner changed: an owner already demoted may no
        // longer set roles, and one left alone may not leave. The test accepts these refusals and
        // fixes only the number of winners.
        EXPECT_TRUE(r.error().Is(ErrLastOwner) || r.error().Is(ErrForbidden) || r.error().Is(ErrNotMember))
            << r.error().message();
      }
    }
    // Two successes would leave the organisation without an owner; none would mean that the rivals
    // blocked each other.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(Scalar("SELECT count(*) FROM organization_members WHERE role = 'OWNER' AND organization_id = '" + o + "'"),
              "1");
  }
}

}  // namespace
}  // namespace qv::org
