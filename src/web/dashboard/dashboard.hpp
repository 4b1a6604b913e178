// The signed-in user's dashboard: the overview with its live part and quick
// key card, usage, the quick start, API keys, the workspace's own provider
// keys, and organisations with the workspace switch.
#pragma once

#include <functional>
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

namespace qv::apikey {
class Service;
}
namespace qv::billing {
class Ledger;
}
namespace qv::byok {
class Service;
}
namespace qv::catalog {
class Service;
}
namespace qv::pool {
class Service;
}
namespace qv::auth {
class Service;
}
namespace qv::views {
struct KeysPage;
struct ByokPage;
struct DashboardData;
struct UsagePage;
struct QuickKeyCardData;
struct OrgsPage;
}

namespace qv::web::dashboard {

// What an organisation action writes to the audit log.
struct OrgAudit;
// Writes an organisation action's entry with the queries of the action's
// own transaction (its hook); the action runs as the user and passes the
// entry on to the service's hook.
using OrgEntry = std::function<Task<Result<void>>(const sqlcgen::Queries&, OrgAudit)>;
using OrgCall = std::function<Task<Result<void>>(const sqlcgen::User&, const OrgEntry&)>;

// The services the family uses beside the page kit's. The pointers are
// optional by design (see server::Services): a page leaves the section
// that needs one empty, an action answers the server error.
struct Deps {
  PageDeps pages;
  std::shared_ptr<apikey::Service> keys;
  std::shared_ptr<billing::Ledger> ledger;
  std::shared_ptr<byok::Service> byok;
  std::shared_ptr<catalog::Service> catalog;
  std::shared_ptr<pool::Service> pool;
  auth::Service& auth;
};

class Handlers : public PageKit {
public:
  explicit Handlers(Deps d);

  // Mounts the pages in the signed-in users' route group.
  void Mount(RouteGroup& user);

  // The organisations page, its actions and the workspace switch.
  Task<void> handleDashboardOrgs(Request& req, ResponseWriter& w);
  Task<void> handleDashboardOrgCreate(Request& req, ResponseWriter& w);
  Task<void> handleDashboardOrgRename(Request& req, ResponseWriter& w);
  Task<void> handleDashboardOrgInvite(Request& req, ResponseWriter& w);
  Task<void> handleDashboardOrgInviteRevoke(Request& req, ResponseWriter& w);
  Task<void> handleDashboardOrgMemberRole(Request& req, ResponseWriter& w);
  Task<void> handleDashboardOrgMemberRemove(Request& req, ResponseWriter& w);
  Task<void> handleDashboardOrgTransfer(Request& req, ResponseWriter& w);
  Task<void> handleOrgSwitch(Request& req, ResponseWriter& w);
  // The API keys page and its actions; the active workspace's own provider
  // keys page and its actions. keysPage and byokPage fill every field of
  // the page but the caller's form state.
  Task<views::KeysPage> keysPage(const Request& req, views::KeysPage base);
  Task<void> handleDashboardKeys(Request& req, ResponseWriter& w);
  Task<void> handleDashboardKeyCreate(Request& req, ResponseWriter& w);
  Task<void> handleDashboardKeyRevoke(Request& req, ResponseWriter& w);
  Task<void> handleDashboardKeyRename(Request& req, ResponseWriter& w);
  Task<void> handleDashboardKeyDelete(Request& req, ResponseWriter& w);
  std::optional<std::string> byokOrgID(const Request& req) const;
  Task<views::ByokPage> byokPage(const Request& req, views::ByokPage base);
  Task<void> handleDashboardByok(Request& req, ResponseWriter& w);
  Task<void> handleDashboardByokCreate(Request& req, ResponseWriter& w);
  Task<void> handleDashboardByokUpdate(Request& req, ResponseWriter& w);
  Task<void> handleDashboardByokRotate(Request& req, ResponseWriter& w);
  Task<void> handleDashboardByokToggle(Request& req, ResponseWriter& w);
  Task<void> handleDashboardByokDelete(Request& req, ResponseWriter& w);
  // The overview with its live part and quick key card, the usage page
  // with its live part, and the quick start page.
  Task<void> handleDashboard(Request& req, ResponseWriter& w);
  Task<void> handleDashboardSummaryLive(Request& req, ResponseWriter& w);
  Task<void> handleDashboardQuickKeyCreate(Request& req, ResponseWriter& w);
  Task<void> handleDashboardQuickKeyRevoke(Request& req, ResponseWriter& w);
  Task<void> handleDashboardUsage(Request& req, ResponseWriter& w);
  Task<void> handleDashboardUsageLive(Request& req, ResponseWriter& w);
  Task<void> handleDashboardQuickstart(Request& req, ResponseWriter& w);
  // The live parts poll often and show less: `live` skips what they leave
  // out (the top-up and quick key cards; the chart, models and history).
  Task<views::DashboardData> dashboardData(const Request& req, bool live = false);
  Task<views::UsagePage> usagePage(const Request& req, bool live = false);
  // The quick key card of the request's user; Error holds the server text
  // when the keys could not be listed.
  Task<views::QuickKeyCardData> quickKeyPage(const Request& req);
  views::QuickKeyCardData quickKeyError(views::QuickKeyCardData c, std::string_view code) const;
  // An action's answer: the card alone for htmx, else the whole overview.
  Task<void> renderQuickKey(ResponseWriter& w, Request& req, views::QuickKeyCardData card);

private:
  void orgRedirect(ResponseWriter& w, std::string_view key, std::string_view code);
  // An organisation form's action: `form` names the form whose fields a
  // refused input is shown under.
  Task<void> orgAction(Request& req, ResponseWriter& w, std::string_view action, std::string_view notice,
                       std::string_view form, const OrgCall& call);
  // Makes org_id the active workspace (the cookie) and remembers it as the
  // one the user's next sign-in starts in.
  Task<void> activateWorkspace(ResponseWriter& w, const std::string& user_id, const std::string& org_id);
  // The organisations page; p may bring field errors and typed values.
  Task<views::OrgsPage> orgsPage(const Request& req, views::OrgsPage p);
  std::shared_ptr<apikey::Service> keys_;
  std::shared_ptr<billing::Ledger> ledger_;
  std::shared_ptr<byok::Service> byok_;
  std::shared_ptr<catalog::Service> catalog_;
  std::shared_ptr<pool::Service> pool_;
  auth::Service& auth_;
};

}  // namespace qv::web::dashboard
