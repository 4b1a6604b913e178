// The signed-in user's overview at /dashboard: figure cards over the last 30
// days, the costliest models, the newest transactions and requests (the
// live part, also served alone for polling), the top-up card and the quick
// key card.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"
#include "views/dashboard/quick_key_card.hpp"
#include "views/records.hpp"
#include "views/topup_card.hpp"
#include "views/usage_tables.hpp"

namespace qv::views {

struct DashboardData {
  std::string Email{};
  std::string Name{};
  std::string Role{};
  std::string OrgName{};
  std::string OrgSlug{};
  std::string ActiveOrgID{};
  std::vector<OrgOption> Orgs{};
  bool DevBypass = false;
  std::string Error{};
  std::string Notice{};
  std::string WindowLabel{};
  int RefreshSeconds = 0;
  std::vector<StatView> Stats{};
  std::vector<UsageRow> Recent{};
  std::vector<UsageModelRow> Models{};
  std::vector<TransactionRow> Transactions{};
  TopupCardData Topup{};
  QuickKeyCardData QuickKey{};
};

// The whole page.
void DashboardIndex(Html h, const DashboardData& d);
// The live part alone: figure cards, model table, transactions, activity.
void DashboardLive(Html h, const DashboardData& d);

// What the dashboard pages share: the development sign-in warning, and the
// window and refresh line of a page with a live part ("jendela 30 hari
// terakhir · refresh 60s · <stamp>").
void DevBypassBanner(Html h, std::string_view email);
void WindowStamp(Html h, std::string_view windowLabel, int refreshSeconds, std::string_view refreshText);

}  // namespace qv::views
