// The application object of `quorvel serve`.
//
// One Server per worker: it holds the worker's database pool share, Redis
// client and services, and every HTTP handler of the system is one of its
// methods. What the workers share (start time, request ids, the static
// files, the settings cache's generation) lives in SharedState.
//
// A service that this process runs without is an empty pointer. Handlers
// reach services through need(), which answers 503 for a missing one
// instead of touching an empty pointer.
//
// Adding a service: declare its field below (a forward declaration is
// enough here), build it in New at its place in the wiring order, and
// include its header in server.cpp. Adding routes: register them in
// routes.cpp, in the table of their guard.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/async.hpp"
#include "core/duration.hpp"
#include "core/expiry_memo.hpp"
#include "db/store.hpp"
#include "server/page_records.hpp"
#include "httpapi/request.hpp"
#include "httpapi/request_id.hpp"
#include "httpapi/response.hpp"
#include "httpapi/need.hpp"
#include "httpapi/router.hpp"
#include "db/sqlc/models.hpp"
#include "gateway/errors.hpp"
#include "httpapi/static_files.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/crypto/keyring.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"
#include "site/probe_cache.hpp"
#include "views/records.hpp"
#include "views/admin_payments_packages.hpp"
#include "views/credit_pages.hpp"
#include "views/dashboard_overview.hpp"
#include "views/usage_page.hpp"

// Services of later subsystems; each is an empty pointer until it is built.
namespace qv::audit {
class Writer;
}
namespace qv::auth {
class Service;
}
namespace qv::catalog {
class Service;
class SnapshotCache;
struct ChatPayload;
struct ImagePayload;
struct ImageResult;
}
namespace qv::apikey {
class Service;
class KeyCache;
struct Principal;
}
namespace qv::admission {
class Service;
}
namespace qv::pool {
class Service;
struct Call;
}
namespace qv::ratelimit {
class Service;
}
namespace qv::cron {
class Scheduler;
}
namespace qv::billing {
class Ledger;
struct CommitInput;
struct ChargeQueue;
}
namespace qv::payment {
class Service;
}
namespace qv::monitor {
class Service;
}
namespace qv::org {
class Service;
}
namespace qv::byok {
class Service;
}
namespace qv::market {
class Service;
}
namespace qv::web {
class Settings;
class Activity;
}
namespace qv::web::api {
class Handlers;
}

// The dashboard's key pages.
namespace qv::views {
struct KeysPage;
struct ByokPage;
struct ModelFormPage;
struct AccountRow;
struct AccountFormPage;
struct ConnectionTestView;
struct RemoteModelOption;
}
// The admin overview, metrics and live monitor pages.
namespace qv::views {
struct AdminData;
struct AdminMetricsPage;
struct AdminMonitorPage;
}

// The admin operations pages.
namespace qv::views {
struct AdminUserDetailPage;
struct AdminOrgDetail;
struct AdminConfigPage;
struct AdminAuditPage;
}

// The route console's form page and the market price page.
namespace qv::views {
struct MappingFormPage;
struct MappingFormValues;
struct AdminMarketPage;
}

// The admin payment gateways page.
namespace qv::views {
struct AdminGatewaysPage;
}

namespace qv::httpapi {

struct TopupConfig;

// What every worker's Server shares. Fixed at start, except the settings
// generation, which a settings change bumps so every worker drops its
// copies.
struct SharedState {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  RequestIDs requestIDs;
  StaticFiles staticFiles = StaticFiles::Embedded();
  std::atomic<std::uint64_t> settingsGeneration{0};

  // The process's catalog snapshot, made by the first worker that asks;
  // StartBackground loads it and keeps it current.
  std::shared_ptr<catalog::SnapshotCache> Snapshot(const std::shared_ptr<db::Store>& store,
                                                   const std::shared_ptr<redis::Client>& rdb,
                                                   const std::shared_ptr<logger::Logger>& log);
  // The queue of charged commits every worker's ledger shares, so that an
  // organisation's calls are written together whichever worker served them.
  std::shared_ptr<billing::ChargeQueue> Charges();
  // The process's verified API keys, which every worker's key service
  // shares; its subscription runs on the executor of the first worker that
  // asks. Empty when the subscription cannot be made (every call then
  // reads Redis).
  std::shared_ptr<apikey::KeyCache> Keys(const config::Config& cfg, const redis::Client& rdb,
                                         const boost::asio::any_io_executor& ex,
                                         const std::shared_ptr<logger::Logger>& log);

private:
  std::mutex snapshotMu_;  // guards snapshot_, charges_ and keys_
  std::shared_ptr<catalog::SnapshotCache> snapshot_;
  std::shared_ptr<billing::ChargeQueue> charges_;
  std::shared_ptr<apikey::KeyCache> keys_;
  bool keysTried_ = false;
};

struct Deps {
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<logger::Logger> log;  // empty: the process default
  std::shared_ptr<db::Store> store;     // always given by serve
  std::shared_ptr<redis::Client> rdb;   // always given by serve
  // The worker's executor: its outbound HTTP clients and detached tasks
  // run there.
  boost::asio::any_io_executor executor;
  std::shared_ptr<SharedState> shared;  // empty: a state of its own
};

// What an organisation action writes to the audit log.
struct OrgAudit;

// One health check.
struct checkResult {
  std::string status;  // "ok" or "down"
  std::string detail;
  double durationMs = 0;
};

class Server : public std::enable_shared_from_this<Server> {
public:
  // Builds the services in their order; a service whose prerequisite fails
  // is logged and left absent, never an error.
  static std::shared_ptr<Server> New(Deps d);
  ~Server();

  // The one handler of the HTTP server: the global middleware around the
  // route table. Chain puts the same middleware around another router.
  Handler Router();
  Handler Chain(std::shared_ptr<httpapi::Router> mux);

  // The in-process scheduled jobs; returns at once, they stop with stop.
  void StartBackground(std::stop_token stop);

  // The worker's runtime settings and activity stamps (web/kit), reached
  // through the Server by the handlers that still live here.
  web::Settings& settings() const noexcept { return *settings_; }
  Task<void> touchActivity(std::string user_id);
  void touchActivityAsync(std::string user_id);
  Task<std::pair<Duration, Duration>> paymentWindows();
  Task<std::string> systemConfig(std::string_view key, std::string_view def);
  Task<int> systemConfigInt(std::string_view key, int def);
  Task<std::int64_t> systemConfigInt64(std::string_view key, std::int64_t def);
  Task<std::vector<std::int64_t>> systemConfigIntList(std::string_view key, std::string_view def);
  Task<int> rateLimitPerMinute();
  Task<int> dashboardRefreshSeconds();
  Task<decimal::Decimal> byokFeePercent();
  Task<void> invalidateSystemConfig(std::string_view key);

  // Health.
  Task<std::map<std::string, checkResult>> runChecks();
  Task<void> handleHealth(Request& req, ResponseWriter& w);
  Task<std::vector<Probe>> collectProbes(Request& req);
  // The probes of the public pages' frame, shared through a short cache.
  Task<std::vector<views::Probe>> publicProbes(Request& req);

  // The public site: the landing page and the public model catalog.
  Task<void> handleLanding(Request& req, ResponseWriter& w);
  Task<void> handlePublicCatalog(Request& req, ResponseWriter& w);
  Task<void> handlePublicCatalogPanel(Request& req, ResponseWriter& w);

  // Static files under /static/.
  Handler staticHandler() const;
  Task<void> handleNotFound(Request& req, ResponseWriter& w);

  // Writes one HTML page: page(out) appends the document to out, and may
  // return a Result<void>. A page that fails (throws, or returns an error)
  // is logged and answered 500 "internal render error"; nothing of it is
  // sent.
  template <class Page>
  void render(Request& req, ResponseWriter& w, Page&& page) {
    renderPage(req, w, [&page](std::string& out) -> Result<void> {
      if constexpr (std::is_void_v<std::invoke_result_t<Page&, std::string&>>) {
        page(out);
        return Ok();
      } else {
        return page(out);
      }
    });
  }
  void renderPage(Request& req, ResponseWriter& w, const std::function<Result<void>(std::string&)>& page);

  // Page-handler kit.
  Tail adminTail(const Request& req) const;
  std::string adminID(const Request& req) const;
  Task<void> auditRecord(const Request& req, std::string action, std::string target_type, std::string target_id,
                         std::optional<std::string> before_json, std::optional<std::string> after_json,
                         std::string reason);
  void redirectNotice(ResponseWriter& w, const Request& req, std::string_view path, std::string_view code,
                      bool keep_list_query);
  void redirectError(ResponseWriter& w, const Request& req, std::string_view path, std::string_view code);
  void redirectBack(ResponseWriter& w, const Request& req, std::string_view fallback, std::string_view code);

  // Sign-in pages, the session answers and the identity service's webhook.
  Task<void> handleSignInPage(Request& req, ResponseWriter& w);
  Task<void> handleSignInSubmit(Request& req, ResponseWriter& w);
  Task<void> handleSignUpPage(Request& req, ResponseWriter& w);
  Task<void> handleSignOut(Request& req, ResponseWriter& w);
  Task<void> handleForgotPasswordPage(Request& req, ResponseWriter& w);
  Task<void> handleForgotPasswordSubmit(Request& req, ResponseWriter& w);
  Task<void> handleResetPasswordPage(Request& req, ResponseWriter& w);
  Task<void> handleResetPasswordSubmit(Request& req, ResponseWriter& w);
  Task<void> handleMe(Request& req, ResponseWriter& w);
  Task<void> handleClerkWebhook(Request& req, ResponseWriter& w);

  // Organisations page, its actions and the workspace switch.
  Task<void> handleDashboardOrgs(Request& req, ResponseWriter& w);
  Task<void> handleDashboardOrgCreate(Request& req, ResponseWriter& w);
  Task<void> handleDashboardOrgRename(Request& req, ResponseWriter& w);
  Task<void> handleDashboardOrgInvite(Request& req, ResponseWriter& w);
  Task<void> handleDashboardOrgInviteRevoke(Request& req, ResponseWriter& w);
  Task<void> handleDashboardOrgMemberRole(Request& req, ResponseWriter& w);
  Task<void> handleDashboardOrgMemberRemove(Request& req, ResponseWriter& w);
  Task<void> handleDashboardOrgTransfer(Request& req, ResponseWriter& w);
  Task<void> handleOrgSwitch(Request& req, ResponseWriter& w);

  // API keys page and its actions; the active workspace's own provider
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
  // The user dashboard: the overview with its live part and quick key card,
  // the usage page with its live part, and the quick start page.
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

  // The tail of every signed-in user page; the user's workspaces with the
  // active one's id; the organisation a user action applies to (the form's
  // organization_id when the user belongs to it, else the active one).
  Task<views::UserTail> userTail(const Request& req);
  Task<std::pair<std::vector<views::OrgOption>, std::string>> orgOptions(const Request& req, std::string user_id);
  Task<std::optional<std::string>> orgIDForUser(const Request& req, std::string user_id);

  // The guards of the signed-in and the administrator route groups.
  Middleware requireUser();
  Middleware requireAdmin();

  const std::shared_ptr<auth::Service>& authService() const noexcept { return auth_; }
  const std::shared_ptr<org::Service>& orgService() const noexcept { return org_; }

  // Admin operations: overview, platform metrics and live monitor, each
  // with its polled live part. The builders never fail: a failed read
  // leaves its section empty.
  Task<views::AdminData> adminBaseData(const Request& req);
  Task<views::AdminData> adminOverviewData(const Request& req, views::AdminData base);
  Task<void> handleAdmin(Request& req, ResponseWriter& w);
  Task<void> handleAdminSummaryLive(Request& req, ResponseWriter& w);
  Task<views::AdminMetricsPage> metricsPage(const Request& req);
  Task<void> handleAdminMetrics(Request& req, ResponseWriter& w);
  Task<void> handleAdminMetricsLive(Request& req, ResponseWriter& w);
  Task<views::AdminMonitorPage> monitorPage(const Request& req);
  Task<void> handleAdminMonitor(Request& req, ResponseWriter& w);
  Task<void> handleAdminLive(Request& req, ResponseWriter& w);
  // Payment gateways' webhook endpoint.
  Task<void> handlePaymentWebhook(Request& req, ResponseWriter& w);

  // Credit pages: the credit page and its live panel, package checkout and
  // top-up, the transaction history and the invoice (credit_*.cpp).
  void mountCredit(RouteGroup& user);
  Task<TopupConfig> topupConfig();
  // The gateway configurations that are both active and enabled, in the
  // store's order (Currency left empty); a failed listing is logged with
  // the message and gives none.
  Task<std::vector<views::GatewayOption>> usableGateways(std::string_view log_message);
  Task<views::TopupCardData> topupCardData(std::vector<views::OrgOption> orgs, std::string default_org, bool compact,
                                           std::string return_to);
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
  // Payment administration: credit packages, transactions with bypass, the
  // review queue and the webhook log (admin_payments_*.cpp).
  void mountAdminPayments(RouteGroup& admin);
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
  // Admin operations: users and their actions, organisations, own provider
  // keys, runtime settings and the audit log (admin_users.cpp and beside it).
  void mountAdminOps(RouteGroup& admin);
  Task<void> handleAdminUsers(Request& req, ResponseWriter& w);
  Task<void> handleAdminUserDetail(Request& req, ResponseWriter& w);
  Task<void> handleAdminUserRole(Request& req, ResponseWriter& w);
  Task<void> handleAdminUserStatus(Request& req, ResponseWriter& w);
  Task<void> handleAdminUserRateLimit(Request& req, ResponseWriter& w);
  Task<void> handleAdminUserTierReset(Request& req, ResponseWriter& w);
  Task<void> handleAdminUserGrant(Request& req, ResponseWriter& w);
  Task<void> handleAdminUserKeyCreate(Request& req, ResponseWriter& w);
  Task<void> handleAdminUserKeyRevoke(Request& req, ResponseWriter& w);
  // The detail page's record; keeps the Error, Notice, NewKey and
  // FormKeyName the caller preset.
  Task<views::AdminUserDetailPage> userDetailPage(const Request& req, views::AdminUserDetailPage p);
  // The user by id; fails without a database store.
  Task<Result<sqlcgen::User>> adminUser(const Request& req, std::string user_id);
  Task<void> handleAdminOrgs(Request& req, ResponseWriter& w);
  Task<Result<views::AdminOrgDetail>> adminOrgDetail(const Request& req, std::string org_id);
  Task<void> handleAdminByok(Request& req, ResponseWriter& w);
  Task<void> handleAdminConfig(Request& req, ResponseWriter& w);
  Task<void> handleAdminConfigSave(Request& req, ResponseWriter& w);
  Task<views::AdminConfigPage> configPage(const Request& req);
  Task<void> handleAdminAudit(Request& req, ResponseWriter& w);
  Task<views::AdminAuditPage> auditPage(const Request& req);
  // Admin catalog console: models and upstream accounts.
  Task<Result<std::vector<views::SelectOption>>> accountOptions(const Request& req);
  Task<std::vector<views::SelectOption>> accountChoices(const Request& req);
  // known: the model row when the caller has read it already.
  Task<views::ModelFormPage> modelDetailPageData(const Request& req, const std::string& id,
                                                 const sqlcgen::Model* known = nullptr);
  Task<void> handleAdminModels(Request& req, ResponseWriter& w);
  Task<void> handleAdminModelNew(Request& req, ResponseWriter& w);
  Task<void> handleAdminModelCreate(Request& req, ResponseWriter& w);
  Task<void> handleAdminModelDetail(Request& req, ResponseWriter& w);
  Task<void> handleAdminModelUpdate(Request& req, ResponseWriter& w);
  Task<void> handleAdminModelDetailSave(Request& req, ResponseWriter& w);
  Task<void> handleAdminModelAddRoute(Request& req, ResponseWriter& w);
  Task<void> handleAdminModelToggle(Request& req, ResponseWriter& w);
  Task<void> handleAdminModelDelete(Request& req, ResponseWriter& w);
  Task<void> handleAdminModelCapabilities(Request& req, ResponseWriter& w);
  Task<void> handleAdminModelIcons(Request& req, ResponseWriter& w);
  Task<void> handleAdminWireFormatIcons(Request& req, ResponseWriter& w);
  Task<void> handleAdminModelIconsResolved(Request& req, ResponseWriter& w);
  Task<void> handleAdminModelDetails(Request& req, ResponseWriter& w);
  Task<std::vector<views::AccountRow>> accountRows(const std::vector<sqlcgen::AiAccount>& accounts);
  Task<void> fillAccountPage(views::AccountFormPage& p, const sqlcgen::AiAccount& a);
  Task<void> handleAdminAccounts(Request& req, ResponseWriter& w);
  Task<void> handleAdminAccountNew(Request& req, ResponseWriter& w);
  Task<void> handleAdminAccountCreate(Request& req, ResponseWriter& w);
  Task<void> handleAdminAccountDetail(Request& req, ResponseWriter& w);
  Task<void> handleAdminAccountUpdate(Request& req, ResponseWriter& w);
  Task<void> handleAdminAccountToggle(Request& req, ResponseWriter& w);
  Task<void> handleAdminAccountRotate(Request& req, ResponseWriter& w);
  Task<void> handleAdminAccountCircuit(Request& req, ResponseWriter& w);
  Task<void> handleAdminAccountDelete(Request& req, ResponseWriter& w);
  // Connection tests and source-model listings answer with a fragment in
  // every case, failures included.
  void renderTestFragment(ResponseWriter& w, const views::ConnectionTestView& v);
  void renderSourceModelsFragment(ResponseWriter& w, bool ok, std::string_view label, std::int64_t latency,
                                  std::string_view message, std::string_view scope,
                                  const std::vector<views::RemoteModelOption>& models);
  Task<void> renderSourceModels(Request& req, ResponseWriter& w, std::string account_id, std::string scope);
  Task<void> handleAdminAccountTest(Request& req, ResponseWriter& w);
  Task<void> handleAdminAccountSourceModels(Request& req, ResponseWriter& w);
  Task<void> handleAdminSourceModels(Request& req, ResponseWriter& w);

  // Admin catalog: route console, inline rate cells and market prices.
  Task<Result<std::vector<views::SelectOption>>> modelOptions(const Request& req);
  Task<void> fillMappingOptions(const Request& req, views::MappingFormPage& p);
  Task<void> renderMappingForm(Request& req, ResponseWriter& w, bool is_new, views::MappingFormValues values,
                               std::map<std::string, std::string> errors);
  Task<void> handleAdminMappings(Request& req, ResponseWriter& w);
  Task<void> handleAdminMappingNew(Request& req, ResponseWriter& w);
  Task<void> handleAdminMappingCreate(Request& req, ResponseWriter& w);
  Task<void> handleAdminMappingEdit(Request& req, ResponseWriter& w);
  Task<void> handleAdminMappingUpdate(Request& req, ResponseWriter& w);
  Task<void> handleAdminMappingToggle(Request& req, ResponseWriter& w);
  Task<void> handleAdminMappingDelete(Request& req, ResponseWriter& w);
  Task<void> handleAdminMappingTest(Request& req, ResponseWriter& w);
  void renderRateCell(ResponseWriter& w, Request& req, std::string_view kind, std::string_view id,
                      std::string_view component, std::string_view value);
  // Mounted by the model pages' sub-router at /admin/models/{id}/rate.
  Task<void> handleAdminModelRate(Request& req, ResponseWriter& w);
  Task<void> handleAdminMappingRate(Request& req, ResponseWriter& w);
  Task<void> saveInlineRate(Request& req, bool model, const std::string& id, const std::string& component);
  Task<std::string> marketBaseURL();
  Task<std::string> marketMarkupText();
  Task<decimal::Decimal> marketMarkup();
  Task<decimal::Decimal> marketMarkupFromForm(const Request& req);
  Task<void> saveSystemConfig(std::string key, std::string value);
  Task<views::AdminMarketPage> marketPage(const Request& req);
  bool marketMissing(const Request& req, ResponseWriter& w);
  Task<void> handleAdminMarket(Request& req, ResponseWriter& w);
  Task<void> handleAdminMarketFetch(Request& req, ResponseWriter& w);
  Task<void> handleAdminMarketSelect(Request& req, ResponseWriter& w);
  Task<void> handleAdminMarketMarkup(Request& req, ResponseWriter& w);
  Task<void> handleAdminMarketApply(Request& req, ResponseWriter& w);
  Task<void> handleAdminMarketApplyAll(Request& req, ResponseWriter& w);

  // Admin payment gateway configurations (admin_gateways.cpp).
  void mountAdminGateways(RouteGroup& admin);
  // One option per registered adapter, in registration order; none without
  // the payment service.
  std::vector<views::GatewayOption> adapterOptions() const;
  // Drops the payment service's configuration cache after a change.
  Task<void> reloadGatewayCache();
  // The configuration named by the path's id; nothing, with the redirect
  // written, without the payment service or when it cannot be read.
  Task<std::optional<sqlcgen::PaymentGatewayConfig>> gatewayForAction(const Request& req, ResponseWriter& w);
  Task<void> handleAdminGateways(Request& req, ResponseWriter& w);
  Task<void> handleAdminGatewaySave(Request& req, ResponseWriter& w);
  // The refused save: the page with the posted form, its messages and 400.
  Task<void> handleAdminGatewaysError(ResponseWriter& w, Request& req, views::AdminGatewaysPage page);
  Task<void> handleAdminGatewayToggle(Request& req, ResponseWriter& w);
  Task<void> handleAdminGatewayActivate(Request& req, ResponseWriter& w);
  Task<void> handleAdminGatewayDelete(Request& req, ResponseWriter& w);

  const config::Config& cfg() const noexcept { return *cfg_; }
  const std::shared_ptr<SharedState>& shared() const noexcept { return shared_; }

private:
  Server() = default;
  void mountAdminMetrics(RouteGroup& admin);

  void routes(httpapi::Router& r);
  Task<void> serveHTTP(const httpapi::Router& mux, Request& req, ResponseWriter& w);
  bool answerFault(Request& req, ResponseWriter& w, int status);
  // Puts the signed-in user and the active organisation into the request.
  Task<void> loadSession(Request& req, ResponseWriter& w);
  // 401 in JSON, or a redirect to sign-in that comes back here.
  void unauthorized(Request& req, ResponseWriter& w);
  void orgRedirect(ResponseWriter& w, std::string_view key, std::string_view code);
  Task<void> orgAction(Request& req, ResponseWriter& w, std::string_view action, std::string_view notice,
                       const std::function<Task<Result<OrgAudit>>(const sqlcgen::User&)>& call);
  void mountAdminModels(RouteGroup& admin);
  void mountAdminAccounts(RouteGroup& admin);
  void mountAdminRoutes(RouteGroup& admin);
  bool devBypassOn() const;

  template <class M>
  Handler bind(M method) {
    return [this, method](Request& req, ResponseWriter& w) { return (this->*method)(req, w); };
  }

  // Fields in wiring order.
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<db::Store> store_;
  postgres::Pool* db_ = nullptr;  // the store's pool, for the health check
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<auth::Service> auth_;
  std::shared_ptr<catalog::Service> catalog_;
  std::shared_ptr<audit::Writer> audit_;
  std::shared_ptr<apikey::Service> keys_;
  std::shared_ptr<pool::Service> pool_;
  std::shared_ptr<ratelimit::Service> rate_;
  std::shared_ptr<admission::Service> admission_;
  std::shared_ptr<billing::Ledger> ledger_;
  std::shared_ptr<crypto::Keyring> keyring_;
  std::shared_ptr<payment::Service> payment_;
  std::shared_ptr<monitor::Service> monitor_;
  std::shared_ptr<org::Service> org_;
  std::shared_ptr<byok::Service> byok_;
  std::shared_ptr<catalog::SnapshotCache> snapshot_;
  std::shared_ptr<market::Service> market_;
  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<web::Settings> settings_;
  std::shared_ptr<web::Activity> activity_;
  std::unique_ptr<web::api::Handlers> api_;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<SharedState> shared_;

  // The in-process jobs of StartBackground, on this worker.
  Task<void> runBackground(std::stop_token stop);
  std::shared_ptr<cron::Scheduler> jobs_;
  std::optional<std::stop_callback<std::function<void()>>> jobsStop_;
  std::optional<std::stop_callback<std::function<void()>>> snapshotStop_;

  // This worker's copy of the public pages' health probes.
  site::ProbeCache probeCache_;
};

}  // namespace qv::httpapi
