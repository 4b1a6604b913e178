// The user administration pages of the admin console: the user list and
// one user's detail page with the forms of the user actions. Also the
// opening every operations page shares (development sign-in banner and
// error alert).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "views/adminops/admin_metrics_tables.hpp"
#include "views/html.hpp"
#include "views/key_row.hpp"
#include "views/records.hpp"
#include "views/topup_card.hpp"

namespace qv::views {

// One user as the list and the head of the detail page show them.
struct AdminUserRow {
  std::string ID{};
  std::string Email{};
  std::string Name{};  // "—" when none
  std::string Role{};
  std::string RoleLabel{};
  std::string Override{};  // "1.200 req/menit" or "default (75 req/menit)"
  std::string Status{};    // "ACTIVE", "DISABLED" or "CLOSED"
  std::string StatusLabel{};
  std::string CreatedAt{};
  std::string LastActivityAt{};
};

struct AdminUsersPage {
  AdminHeader Header{};
  std::string Error{};
  std::string Query{};
  std::vector<AdminUserRow> Rows{};
  Pagination Pager{};
  std::vector<StatView> Stats{};
  std::int64_t Total = 0;
  std::int64_t Shown = 0;
};

struct AdminUserDetailPage {
  AdminHeader Header{};
  std::string Error{};
  std::string Notice{};
  AdminUserRow User{};
  std::string OrgID{};
  std::string OrgName{};
  std::string OrgSlug{};
  bool HasOrg = false;
  std::string Balance{};
  std::string BalanceUSD{};
  std::string TotalPurchased{};
  std::string TotalConsumed{};
  std::string Tier{};
  std::string CooldownUntil{};
  std::int64_t Requests = 0;
  std::int64_t TokensIn = 0;
  std::int64_t TokensOut = 0;
  std::string CreditsUsed{};
  std::string CreditsUsedUSD{};
  std::int64_t ViolationCount = 0;
  std::vector<ViolationRow> Violations{};
  std::vector<KeyRow> Keys{};
  std::string NewKey{};  // the whole key, only in the answer that created it
  std::string ResetLink{};  // a password reset link, only in the answer that made it
  int ResetMinutes = 0;
  std::vector<TransactionRow> Transactions{};  // the last 10, newest first
  std::string FormLimit{};
  std::string FormGrant{};
  std::string FormKeyName{};
  std::string FormRole{};
  std::string FormReason{};
  std::vector<std::string> RoleOptions{};
};

// The hidden `action` of the status form: "disable" for exactly "ACTIVE",
// else "enable".
std::string_view statusAction(std::string_view status) noexcept;

// The development sign-in banner (when on) and the error alert (when set)
// that open every operations page.
void AdminPageTop(Html h, const AdminHeader& header, std::string_view errText);

void AdminUsers(Html h, const AdminUsersPage& p);
void AdminUserDetail(Html h, const AdminUserDetailPage& p);

}  // namespace qv::views
