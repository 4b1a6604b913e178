// An organisation's members and balance as its pages show them: the
// members' own page and the admin's view of an organisation.
#pragma once

#include <string>

namespace qv::views {

struct OrgMemberRow {
  std::string UserID{};
  std::string Email{};
  std::string Name{};
  std::string Role{};
  std::string JoinedAt{};
  bool IsSelf = false;
  bool CanEdit = false;
  bool IsOwner = false;
};

struct OrgBalanceView {
  std::string Balance{};
  std::string BalanceUSD{};
  std::string TotalPurchased{};
  std::string TotalConsumed{};
};

}  // namespace qv::views
