// The signed-in user's credit pages: the credit page with its live panel,
// the transaction history with the shared transaction table, and the
// invoice of one transaction.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"
#include "views/topup_card.hpp"

namespace qv::views {

// One package on sale as the credit page shows it.
struct PackageOption {
  std::string ID{};
  std::string Title{};
  std::string Description{};
  std::string CreditAmount{};
  std::string PriceIDR{};
  std::string PriceUSD{};
  std::string DiscountIDR{};
  std::string DiscountUSD{};
  std::string Remaining{};  // buyer slots left; empty without a cap
  bool CapFull = false;
  std::string ValidityDays{};
  bool AllowOversell = false;
};

struct CreditPage {
  UserTail Tail{};
  int RefreshSeconds = 0;
  std::string Balance{};       // "12.345,67 credit"
  std::string BalanceUSD{};    // "≈ $12,35"
  std::string TotalPurchased{};
  std::string TotalConsumed{};
  std::vector<PackageOption> Packages{};
  std::vector<GatewayOption> Gateways{};
  std::vector<TransactionRow> Pending{};
  std::map<std::string, std::string, std::less<>> Errors{};
  std::string FormPackage{};
  std::string FormCurrency{};
  std::string FormProvider{};
  std::string FormOrgID{};
  TopupCardData Topup{};
};

// One change of the workspace's balance: a purchase, a grant or one side
// of a transfer.
struct BalanceChangeRow {
  std::string Kind{};       // "PURCHASE", "GRANT", "TRANSFER_IN", "TRANSFER_OUT", "FORFEIT"
  std::string KindLabel{};
  std::string Detail{};     // the package, or the other workspace
  std::string Amount{};     // signed, in credit: "+5.000", "-1.500"
  std::string AmountUSD{};  // signed: "+$5,00"
  bool Negative = false;
  std::string CreatedAt{};
};

// How the active workspace's balance came to be: each line with its credit
// and dollar text, and the balance they add up to.
struct BalanceLine {
  std::string Label{};
  std::string Credit{};
  std::string USD{};
};

struct TransactionsPage {
  UserTail Tail{};
  std::vector<TransactionRow> Rows{};
  Pagination Pager{};
  std::string OrgName{};
  std::vector<BalanceLine> Summary{};  // the last line is the balance
  std::vector<BalanceChangeRow> Changes{};
  std::int64_t ChangesTotal = 0;
};

struct InvoicePage {
  UserTail Tail{};
  std::string IssuerName{};
  std::string IssuerAddress{};
  std::string IssuerEmail{};
  std::string IssuerTaxID{};
  std::string IssuerPhone{};
  std::string BillToName{};
  std::string BillToEmail{};
  std::string BillToAddress{};
  std::string BillToTaxID{};
  std::string BillToPhone{};
  std::string InvoiceNumber{};
  std::string BackHref{};
  std::string Title{};
  std::string TransactionID{};
  std::string Currency{};
  std::string Status{};
  std::string Category{};
  std::string CreditAmount{};
  std::string Amount{};
  std::string Discount{};
  bool HasDiscount = false;
  std::string Total{};
  std::string CreatedAt{};
  std::string DueAt{};
  std::string ActivatedAt{};
  std::string SuccessSource{};
  std::string ProviderName{};
  std::string ProviderRef{};
  bool HasProviderRef = false;
  bool HasCheckout = false;
  std::string CheckoutURL{};
  bool IsPaid = false;
  std::string Notice{};
  // An unpaid purchase through the manual gateway: how to pay it, from the
  // gateway's configuration (any of the four may be empty).
  bool HasManual = false;
  std::string ManualBank{};
  std::string ManualAccount{};
  std::string ManualHolder{};
  std::string ManualReference{};  // what to quote; empty: the transaction id
};

void DashboardCredit(Html h, const CreditPage& p);
// The balance cards and the unpaid transactions, also served alone.
void CreditLive(Html h, const CreditPage& p);

void DashboardTransactions(Html h, const TransactionsPage& p);
void DashboardInvoice(Html h, const InvoicePage& p);

}  // namespace qv::views
