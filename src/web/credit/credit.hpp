// The credit pages: the credit page and its live panel, package checkout and
// top-up, the transaction history and the invoice; and the payment gateways'
// webhook that settles what the pages started.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "db/sqlc/models.hpp"
#include "web/kit/page_kit.hpp"

namespace qv::billing {
class Ledger;
}
namespace qv::views {
struct CreditPage;
struct TransactionsPage;
}

namespace qv::web::credit {

// The root of the payment gateways' webhook paths. Their senders sign what
// they post and no page posts there, so the site's cross-site check leaves
// them alone.
inline constexpr std::string_view kPaymentWebhookRoot = "/api/system/webhook";

// The services the family uses beside the page kit's.
struct Deps {
  PageDeps pages;
  // Optional (see server::Services): without it the pages show no balance.
  std::shared_ptr<billing::Ledger> ledger;
};

class Handlers : public PageKit {
public:
  explicit Handlers(Deps d);

  // Mounts the pages in the signed-in users' route group.
  void Mount(RouteGroup& user);
  // Mounts the payment gateways' webhook among the open routes.
  void MountOpen(Router& r);

  Task<views::CreditPage> creditPage(const Request& req, views::CreditPage page);
  Task<bool> canViewTransaction(const Request& req, std::string_view user_id, const sqlcgen::Transaction& t);
  void creditPageError(ResponseWriter& w, const Request& req, std::string_view code);
  void redirectTopupError(ResponseWriter& w, std::string_view return_path, std::string_view code);
  Task<void> handleDashboardCredit(Request& req, ResponseWriter& w);
  Task<void> handleDashboardCreditLive(Request& req, ResponseWriter& w);
  Task<void> handleDashboardCreditCheckout(Request& req, ResponseWriter& w);
  Task<void> handleDashboardTopup(Request& req, ResponseWriter& w);
  Task<void> handleDashboardTransactions(Request& req, ResponseWriter& w);
  Task<void> handleDashboardInvoice(Request& req, ResponseWriter& w);
  // Payment gateways' webhook endpoint.
  Task<void> handlePaymentWebhook(Request& req, ResponseWriter& w);

private:
  // The transactions page's account of the active workspace's balance.
  Task<void> balanceChanges(const Request& req, const std::string& user_id, views::TransactionsPage& p);

  std::shared_ptr<billing::Ledger> ledger_;
};

}  // namespace qv::web::credit
