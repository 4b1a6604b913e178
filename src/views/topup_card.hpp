// The top-up card "Isi credit", the records every page that lists payment
// transactions is built from, and the labels and badge tones of
// transaction statuses, payment categories and activation sources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

// One gateway configuration offered as a choice.
struct GatewayOption {
  std::string Provider{};  // adapter name, the option's value
  std::string DisplayName{};
  std::string Category{};  // DOMESTIC, INTERNATIONAL or MANUAL
  std::string Currency{};  // "IDR", "USD" or "BOTH" (top-up card only)
};

// One preset amount of the top-up card.
struct TopupNominal {
  std::int64_t Raw = 0;
  std::string Display{};      // "100.000"
  std::string Label{};        // "100.000 IDR" or "10,00 USD"
  std::string Credit{};       // "≈ 5.555,56 credit"
  std::string CreditShort{};  // "≈ 5.555"
};

struct TopupCardData {
  std::vector<OrgOption> Orgs{};
  std::string DefaultOrgID{};
  std::string Action{};    // "/dashboard/topup"
  std::string ReturnTo{};  // the page to come back to
  bool IDREnabled = false;
  bool USDEnabled = false;
  std::vector<TopupNominal> IDRNominals{};
  std::vector<TopupNominal> USDNominals{};
  std::vector<GatewayOption> Gateways{};
  bool Compact = false;
  std::int64_t IDRMin = 0, IDRMax = 0;
  std::int64_t USDMin = 0, USDMax = 0;
  std::int64_t IDRDefault = 0, USDDefault = 0;
  std::int64_t IdrPerUsd = 0;
};

// One payment transaction as a table shows it.
struct TransactionRow {
  std::string ID{};
  std::string PackageTitle{};
  std::string UserEmail{};  // admin layout only
  std::string Workspace{};  // the workspace the payment credits, when the list spans several
  std::string Currency{};
  std::string Amount{};
  std::string Status{};
  std::string Category{};
  std::string SuccessSource{};
  std::string Resolution{};
  std::string CheckoutURL{};
  bool HasCheckout = false;
  std::string ProviderRef{};
  std::string CreatedAt{};
  std::string DueAt{};
  std::string ActivatedAt{};
  std::string BypassReason{};
  bool LateArrival = false;
  bool HoldsSlot = false;
  bool CanBypass = false;
  bool CanReview = false;
};

void TopupCard(Html h, const TopupCardData& d);
// The card's settings as its script reads them (data-config).
std::string topupConfigJSON(const TopupCardData& d);

// Label and badge tone of a transaction status (exact match); other
// statuses give the status itself and the neutral tone.
std::string_view transactionStatusLabel(std::string_view status) noexcept;
std::string_view transactionTone(std::string_view status) noexcept;
// "IDR", "USD" or the manual transfer text; others as they are.
std::string_view gatewayCategoryLabel(std::string_view category) noexcept;
// "via gateway" / "via admin"; others as they are.
std::string_view successSourceLabel(std::string_view source) noexcept;

// The transaction list of every page that shows transactions; the admin
// flag adds the buyer column and drops the invoice link.
void TransactionTable(Html h, const std::vector<TransactionRow>& rows, bool admin);

}  // namespace qv::views
