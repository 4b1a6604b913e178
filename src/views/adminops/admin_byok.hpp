// The overview of the users' own provider keys in the admin console.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

// One credential with its usage of the current month.
struct AdminByokRow {
  std::string ID{};
  std::string Label{};
  std::string ArchitectureLabel{};
  std::string ArchitectureIcon{};
  std::string OrgName{};
  bool Active = false;
  std::int64_t RequestCount = 0;
  std::int64_t QuotaLimit = 0;  // as recorded with the month's usage row
  std::string FeeCredits{};
  std::string FeeUSD{};
  std::string CreatedAt{};
};

struct AdminByokPage {
  views::Tail Tail{};
  std::vector<AdminByokRow> Rows{};
  std::string PeriodMonth{};
  std::string PeriodFee{};
  std::string PeriodFeeUSD{};
  std::int64_t PeriodReqs = 0;
  int QuotaLimit = 0;
  std::string FeePercent{};
  std::vector<StatView> Stats{};
  Pagination Pager{};
};

void AdminByok(Html h, const AdminByokPage& p);

}  // namespace qv::views
