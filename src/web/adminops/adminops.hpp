// The admin operations console: the overview, platform metrics and live
// monitor (each with its polled live part), users and their actions,
// organisations, own provider keys, runtime settings and the audit log.
#pragma once

#include <memory>
#include <string>

#include "core/async.hpp"
#include "core/error.hpp"
#include "db/sqlc/models.hpp"
#include "web/kit/page_kit.hpp"

namespace qv::apikey {
class Service;
}
namespace qv::auth {
class Service;
}
namespace qv::billing {
class Ledger;
}
namespace qv::catalog {
class Service;
}
namespace qv::monitor {
class Service;
}
namespace qv::pool {
class Service;
}
namespace qv::ratelimit {
class Service;
}
namespace qv::views {
struct AdminData;
struct AdminMetricsPage;
struct AdminMonitorPage;
struct AdminUserDetailPage;
struct AdminOrgDetail;
struct AdminConfigPage;
struct AdminAuditPage;
}

namespace qv::web::adminops {

// Days of the usage and sales charts.
inline constexpr int kSeriesDays = 14;

// The services the console uses beside the page kit's. The pointers are
// optional by design (see server::Services): a page leaves the section
// that needs one empty or unavailable, an action answers the server error.
struct Deps {
  PageDeps pages;
  std::shared_ptr<apikey::Service> keys;
  std::shared_ptr<billing::Ledger> ledger;
  std::shared_ptr<ratelimit::Service> rate;
  std::shared_ptr<catalog::Service> catalog;
  std::shared_ptr<monitor::Service> monitor;
  std::shared_ptr<pool::Service> pool;
  auth::Service& auth;
};

class Handlers : public PageKit {
public:
  explicit Handlers(Deps d);

  // Mounts the console's pages in the administrators' route group.
  void Mount(RouteGroup& admin);

  // The overview, platform metrics and live monitor, each with its polled
  // live part. The builders never fail: a failed read leaves its section
  // empty.
  Task<views::AdminData> adminBaseData(const Request& req);
  // cards_only: only what the live figure grid shows.
  Task<views::AdminData> adminOverviewData(const Request& req, views::AdminData base, bool cards_only = false);
  Task<void> handleAdmin(Request& req, ResponseWriter& w);
  Task<void> handleAdminSummaryLive(Request& req, ResponseWriter& w);
  Task<views::AdminMetricsPage> metricsPage(const Request& req, bool cards_only = false);
  Task<void> handleAdminMetrics(Request& req, ResponseWriter& w);
  Task<void> handleAdminMetricsLive(Request& req, ResponseWriter& w);
  Task<views::AdminMonitorPage> monitorPage(const Request& req);
  Task<void> handleAdminMonitor(Request& req, ResponseWriter& w);
  Task<void> handleAdminLive(Request& req, ResponseWriter& w);
  // Users and their actions, organisations, own provider keys, runtime
  // settings and the audit log.
  Task<void> handleAdminUsers(Request& req, ResponseWriter& w);
  Task<void> handleAdminUserDetail(Request& req, ResponseWriter& w);
  Task<void> handleAdminUserRole(Request& req, ResponseWriter& w);
  Task<void> handleAdminUserStatus(Request& req, ResponseWriter& w);
  Task<void> handleAdminUserRateLimit(Request& req, ResponseWriter& w);
  Task<void> handleAdminUserTierReset(Request& req, ResponseWriter& w);
  Task<void> handleAdminUserGrant(Request& req, ResponseWriter& w);
  Task<void> handleAdminUserKeyCreate(Request& req, ResponseWriter& w);
  Task<void> handleAdminUserKeyRevoke(Request& req, ResponseWriter& w);
  Task<void> handleAdminUserResetLink(Request& req, ResponseWriter& w);
  // The detail page's record; keeps the Error, Notice, NewKey and
  // FormKeyName the caller preset.
  Task<views::AdminUserDetailPage> userDetailPage(const Request& req, views::AdminUserDetailPage p);
  // The user by id.
  Task<Result<sqlcgen::User>> adminUser(const Request& req, std::string user_id);
  Task<void> handleAdminOrgs(Request& req, ResponseWriter& w);
  Task<Result<views::AdminOrgDetail>> adminOrgDetail(const Request& req, std::string org_id);
  Task<void> handleAdminByok(Request& req, ResponseWriter& w);
  Task<void> handleAdminConfig(Request& req, ResponseWriter& w);
  Task<void> handleAdminConfigSave(Request& req, ResponseWriter& w);
  Task<void> handleAdminConfigReset(Request& req, ResponseWriter& w);
  Task<views::AdminConfigPage> configPage(const Request& req);
  Task<void> handleAdminAudit(Request& req, ResponseWriter& w);
  Task<views::AdminAuditPage> auditPage(const Request& req);

private:
  // The admin page tail of this family: the error box shows only the text
  // of a known code, never text taken from the link.
  Tail opsTail(const Request& req) const;
  // Drops the cached verifications of the user's keys in every process,
  // after a change of the user that their keys must follow at once; a
  // failure is only logged, as the change itself stands.
  Task<void> forgetOwnerKeys(const std::string& user_id);

  void mountAdminMetrics(RouteGroup& admin);
  // The tables and charts of the metrics page, below its figure cards.
  Task<void> metricsTables(views::AdminMetricsPage& p, sqlcgen::Time since, int percent);
  void mountAdminOps(RouteGroup& admin);

  std::shared_ptr<apikey::Service> keys_;
  std::shared_ptr<billing::Ledger> ledger_;
  std::shared_ptr<ratelimit::Service> rate_;
  std::shared_ptr<catalog::Service> catalog_;
  std::shared_ptr<monitor::Service> monitor_;
  std::shared_ptr<pool::Service> pool_;
  auth::Service& auth_;
};

}  // namespace qv::web::adminops
