// The organisations page of a signed-in user.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "views/html.hpp"
#include "views/org_rows.hpp"
#include "views/records.hpp"

namespace qv::views {

struct MembershipView {
  std::string ID{};
  std::string Name{};
  std::string Slug{};
  std::string Type{};
  std::string Role{};
  bool IsActive = false;
  bool IsOwner = false;
};

struct OrgInviteRow {
  std::string ID{};
  std::string Email{};
  std::string Role{};
  std::string InviterEmail{};
  std::string CreatedAt{};
};

struct OrgsPage {
  UserTail Tail{};
  MembershipView Active{};
  std::vector<MembershipView> Memberships{};
  std::vector<OrgMemberRow> Members{};
  std::vector<OrgInviteRow> Invites{};
  OrgBalanceView Balance{};
  std::vector<OrgOption> TransferTargets{};
  bool CanManage = false;
  bool IsOwner = false;
  std::vector<std::string> RoleOptions{};
  // A refused form's messages and typed values, each keyed by the form and
  // its field: "create.name", "invite.email", "transfer.amount".
  std::map<std::string, std::string> Errors{};
  std::map<std::string, std::string> Form{};
};

std::string_view membershipBorder(bool active) noexcept;

void DashboardOrgs(Html h, const OrgsPage& p);

}  // namespace qv::views
