// The top-up card "Isi credit" and the transaction row as lists show it.
// Until a payment gateway is configured the card offers nothing to buy and
// says so; the overview places it beside its live panel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

struct TopupCardData {
  std::vector<OrgOption> Orgs{};
  std::string DefaultOrgID{};
  std::string Action{};    // "/dashboard/topup"
  std::string ReturnTo{};  // the page to come back to
  bool IDREnabled = false;
  bool USDEnabled = false;
  bool Compact = false;
};

// One payment transaction as displayed.
struct TransactionRow {
  std::string ID{};
  std::string PackageTitle{};
  std::string Currency{};
  std::string Amount{};
  std::string Status{};
  std::string CreatedAt{};
};

void TopupCard(Html h, const TopupCardData& d);

// Label and badge tone of a transaction status (exact match); other
// statuses give the status itself and the neutral tone.
std::string_view transactionStatusLabel(std::string_view status) noexcept;
std::string_view transactionTone(std::string_view status) noexcept;

}  // namespace qv::views
