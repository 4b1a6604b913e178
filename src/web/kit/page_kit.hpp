// What every page family's handlers share on their worker: the page
// writer, the page tails, redirects with notice codes, audit records, the
// runtime settings, the signed-in user's workspaces and the top-up card.
// A family's Handlers derive from PageKit and hand it the services below.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/ref.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/logger/logger.hpp"
#include "views/records.hpp"
#include "views/topup_card.hpp"
#include "web/kit/http.hpp"
#include "web/kit/page_records.hpp"
#include "web/kit/settings.hpp"

namespace qv::audit {
class Writer;
class UserLimit;
}
namespace qv::config {
struct Config;
}
namespace qv::db {
class Store;
}
namespace qv::org {
class Service;
}
namespace qv::sqlcgen {
class Queries;
}
namespace qv::payment {
class Service;
}

namespace qv::web {

struct TopupConfig;

// An action's audit entry could not be written, so the action was rolled
// back with it. The audit writer has logged the cause.
inline const Sentinel ErrAuditNotWritten{"jejak audit tidak tersimpan"};

// A refusal an action's error may carry, and the page code that names it.
struct Refusal {
  const Sentinel& tag;
  std::string_view code;
};

// The services the page kit itself uses.
struct PageDeps {
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<logger::Logger> log;
  Ref<db::Store> store;
  Ref<audit::Writer> audit;
  // How many audited actions a user may take in a window; optional (see
  // server::Services): without it users' actions are not counted.
  std::shared_ptr<audit::UserLimit> userActions;
  Ref<org::Service> org;
  Ref<payment::Service> payment;
  Ref<Settings> settings;
};

class PageKit {
public:
  const config::Config& cfg() const noexcept { return *cfg_; }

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

  bool devBypassOn() const;
  // Whether visitors can make their own account: the identity service's
  // sign-up form is configured.
  bool signUpOpen() const;
  Tail adminTail(const Request& req) const;
  // An admin page's error line: the console's notice while Redis does not
  // answer (the guard marks the request), then the page's own error.
  static std::string adminError(const Request& req, std::string_view error);
  std::string adminID(const Request& req) const;
  // The list search "q" as the database can take it: NUL and bytes that
  // are not UTF-8 become U+FFFD (the text column would refuse them and
  // the page answer 500).
  static std::string searchText(const Request& req);
  Task<void> auditRecord(const Request& req, std::string action, std::string target_type, std::string target_id,
                         std::optional<std::string> before_json, std::optional<std::string> after_json,
                         std::string reason);
  // Counts one audited action of a signed-in user; false when the user is
  // past the limit and the action must be refused (its entry would flood
  // the audit log, and an action never stands without its entry).
  Task<bool> userActionAdmitted(std::string_view user_id) const;
  // Writes the audit entry of an action with q, the queries of the action's
  // own transaction: the caller fails the transaction on an error (which
  // carries ErrAuditNotWritten), so the action never stands without its
  // entry.
  Task<Result<void>> auditIn(const sqlcgen::Queries& q, const Request& req, std::string action,
                             std::string target_type, std::string target_id, std::optional<std::string> before_json,
                             std::optional<std::string> after_json, std::string reason);
  // The page code for an action that failed with err: "audit" when its
  // audit entry could not be written, the code of the first refusal err
  // carries, else fallback, with err logged as a fault (what and attrs, at
  // level).
  std::string_view failureCode(const Error& err, std::string_view fallback, std::string_view what,
                               logger::Attrs attrs, std::initializer_list<Refusal> refusals = {},
                               logger::Level level = logger::Level::Error) const;
  // The same code as the error of a redirect to path.
  void redirectFailure(ResponseWriter& w, const Request& req, std::string_view path, const Error& err,
                       std::string_view fallback, std::string_view what, logger::Attrs attrs,
                       std::initializer_list<Refusal> refusals = {}, logger::Level level = logger::Level::Error);
  void redirectNotice(ResponseWriter& w, const Request& req, std::string_view path, std::string_view code,
                      bool keep_list_query);
  void redirectError(ResponseWriter& w, const Request& req, std::string_view path, std::string_view code);
  void redirectBack(ResponseWriter& w, const Request& req, std::string_view fallback, std::string_view code);

  // The tail of every signed-in user page; the user's workspaces with the
  // active one's id; the organisation a user action applies to (the form's
  // organization_id when the user belongs to it, else the active one).
  Task<views::UserTail> userTail(const Request& req);
  Task<std::pair<std::vector<views::OrgOption>, std::string>> orgOptions(const Request& req, std::string user_id);
  Task<std::optional<std::string>> orgIDForUser(const Request& req, std::string user_id);
  // The name of workspace id: from orgs when it is there, else read; "lain"
  // when it cannot be read.
  Task<std::string> workspaceName(const std::vector<views::OrgOption>& orgs, const std::string& id);

  // The top-up card of the dashboard and the credit page.
  Task<TopupConfig> topupConfig();
  // The gateway configurations that are both active and enabled, in the
  // store's order (Currency left empty); a failed listing is logged with
  // the message and gives none.
  Task<std::vector<views::GatewayOption>> usableGateways(std::string_view log_message);
  Task<views::TopupCardData> topupCardData(std::vector<views::OrgOption> orgs, std::string default_org, bool compact,
                                           std::string return_to);
  // The slugs of up to three models the public catalog shows as ready, for
  // the brand panels; none when they cannot be read.
  Task<std::vector<std::string>> brandModels();

  // Runtime settings (see Settings).
  Task<std::string> systemConfig(std::string_view key, std::string_view def) {
    return settings_->systemConfig(key, def);
  }
  Task<int> systemConfigInt(std::string_view key, int def) { return settings_->systemConfigInt(key, def); }
  Task<std::int64_t> systemConfigInt64(std::string_view key, std::int64_t def) {
    return settings_->systemConfigInt64(key, def);
  }
  Task<std::vector<std::int64_t>> systemConfigIntList(std::string_view key, std::string_view def) {
    return settings_->systemConfigIntList(key, def);
  }
  Task<int> rateLimitPerMinute() { return settings_->rateLimitPerMinute(); }
  Task<int> dashboardRefreshSeconds() { return settings_->dashboardRefreshSeconds(); }
  Task<decimal::Decimal> byokFeePercent() { return settings_->byokFeePercent(); }
  Task<void> invalidateSystemConfig(std::string_view key) { return settings_->invalidateSystemConfig(key); }

protected:
  explicit PageKit(PageDeps d);

  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<logger::Logger> log_;
  Ref<db::Store> store_;
  Ref<audit::Writer> audit_;
  std::shared_ptr<audit::UserLimit> userActions_;
  Ref<org::Service> org_;
  Ref<payment::Service> payment_;
  Ref<Settings> settings_;
};

}  // namespace qv::web
