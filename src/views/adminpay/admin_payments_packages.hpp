// The administrators' page of credit packages: figure cards, the paged
// package table with prices, buyer caps and actions, and the create-or-edit
// form.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

struct PackageStat {
  std::string Label{};
  std::string Value{};
  std::string Hint{};
};

// The form's values as texts.
struct AdminPackageForm {
  std::string ID{};
  std::string Title{};
  std::string Description{};
  bool Active = false;
  bool AllowOversell = false;
  std::string PriceIDR{};
  std::string PriceUSD{};
  std::string DiscountIDR{};
  std::string DiscountUSD{};
  std::string CreditAmount{};
  std::string ValidityDays{};
  std::string SaleStart{};
  std::string MaxUniqueBuyers{};
};

struct PackageRow {
  std::string ID{};
  std::string Title{};
  bool Active = false;
  std::string DiscountIDR{};  // "0.00" when none
  std::string DiscountUSD{};
  std::string PriceIDRLabel{};
  std::string PriceUSDLabel{};
  std::string DiscountIDRLabel{};
  std::string DiscountUSDLabel{};
  std::string CreditAmount{};
  std::string ValidityDays{};
  std::string SaleStart{};
  std::string MaxUniqueBuyers{};
  bool AllowOversell = false;
  std::int32_t UniqueBuyerCount = 0;
  std::int32_t ReservedSlots = 0;
  std::string Remaining{};
  bool CapFull = false;
  std::int64_t Transactions = 0;
};

struct AdminPackagesPage {
  views::Tail Tail{};
  std::vector<PackageRow> Rows{};
  Pagination Pager{};
  std::vector<PackageStat> Stats{};
  std::map<std::string, std::string, std::less<>> Errors{};
  AdminPackageForm Form{};
};

void AdminPackages(Html h, const AdminPackagesPage& p);

}  // namespace qv::views
