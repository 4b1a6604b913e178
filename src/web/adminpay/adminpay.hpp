// The admin payment pages: credit packages, transactions with bypass, the
// review queue, the webhook log and the payment gateway configurations.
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
#include "views/topup_card.hpp"
#include "web/kit/page_kit.hpp"

namespace qv::crypto {
class Keyring;
}
namespace qv::views {
struct AdminGatewaysPage;
struct PackageRow;
}

namespace qv::web::adminpay {

// The "server" error text of the payment pages.
std::string ServerText();

// The services the family uses beside the page kit's.
struct Deps {
  PageDeps pages;
  // Optional (see server::Services): without it a gateway's secrets cannot
  // be sealed, so its save answers the server error.
  std::shared_ptr<crypto::Keyring> keyring;
};

class Handlers : public PageKit {
public:
  explicit Handlers(Deps d);

  // Mounts the payment pages in the administrators' route group.
  void Mount(RouteGroup& admin);

  Task<views::PackageRow> packageRow(const sqlcgen::Package& p);
  // The package named by the path's id; nothing, with the redirect written,
  // when it cannot be read.
  Task<std::optional<sqlcgen::Package>> packageForAction(const Request& req, ResponseWriter& w);
  Task<void> handleAdminPackages(Request& req, ResponseWriter& w);
  Task<void> handleAdminPackageSave(Request& req, ResponseWriter& w);
  Task<void> handleAdminPackageToggle(Request& req, ResponseWriter& w);
  Task<void> handleAdminPackageDelete(Request& req, ResponseWriter& w);
  Task<void> handleAdminTransactions(Request& req, ResponseWriter& w);
  Task<void> handleAdminTransactionBypass(Request& req, ResponseWriter& w);
  Task<void> handleAdminWebhooks(Request& req, ResponseWriter& w);
  Task<void> handleAdminReview(Request& req, ResponseWriter& w);
  Task<void> handleAdminReviewResolve(Request& req, ResponseWriter& w);
  // One option per registered adapter, in registration order.
  std::vector<views::GatewayOption> adapterOptions() const;
  Task<void> handleAdminGateways(Request& req, ResponseWriter& w);
  Task<void> handleAdminGatewaySave(Request& req, ResponseWriter& w);
  // The refused save: the page with the posted form, its messages and 400.
  Task<void> handleAdminGatewaysError(ResponseWriter& w, Request& req, views::AdminGatewaysPage page);
  Task<void> handleAdminGatewayToggle(Request& req, ResponseWriter& w);
  Task<void> handleAdminGatewayActivate(Request& req, ResponseWriter& w);
  Task<void> handleAdminGatewayDelete(Request& req, ResponseWriter& w);

private:
  void mountAdminPayments(RouteGroup& admin);
  void mountAdminGateways(RouteGroup& admin);
  std::shared_ptr<crypto::Keyring> keyring_;
};

}  // namespace qv::web::adminpay
