// The admin catalog console: models (with details, capabilities, icons and
// rate history), upstream accounts (with connection tests, key rotation,
// circuit reset and source-model discovery), routes with rates editable in
// place, and market prices.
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
#include "db/store.hpp"
#include "web/kit/page_kit.hpp"

namespace qv::catalog {
class Service;
}
namespace qv::market {
class Service;
}
namespace qv::views {
struct SelectOption;
struct ModelFormPage;
struct AccountRow;
struct AccountFormPage;
struct ConnectionTestView;
struct RemoteModelOption;
struct MappingFormPage;
struct MappingFormValues;
struct AdminMarketPage;
}

namespace qv::web::admincatalog {

// The services the family uses beside the page kit's.
struct Deps {
  PageDeps pages;
  catalog::Service& catalog;
  market::Service& market;
};

class Handlers : public PageKit {
public:
  explicit Handlers(Deps d);

  // Mounts the console's pages in the administrators' route group.
  void Mount(RouteGroup& admin);

  // A catalog change's hook (catalog::TxHook) that writes the change's
  // audit entry inside the change's own transaction. after, when given,
  // reads the row's state there. An entry that could not be written fails
  // the change with ErrAuditNotWritten. req must outlive the change.
  using AuditAfter =
      std::function<Task<Result<std::optional<std::string>>>(const sqlcgen::Queries&, const std::string&)>;
  using AuditHook = db::TxHook<std::string>;
  AuditHook auditHook(const Request& req, std::string action, std::string target_type,
                      std::optional<std::string> before, AuditAfter after, std::string reason);
  static AuditAfter modelAfter();
  static AuditAfter accountAfter();
  static AuditAfter mappingAfter();
  // An "after" known before the change.
  static AuditAfter fixedAfter(std::string after_json);

  // Models and upstream accounts.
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
  // every case, failed tests included; a fragment that cannot be rendered
  // is answered as any page is (see PageKit::render).
  void renderTestFragment(Request& req, ResponseWriter& w, const views::ConnectionTestView& v);
  // The box of a test that could not be made: an unreadable key, or a
  // fault (logged).
  void renderTestFailure(Request& req, ResponseWriter& w, const Error& err, std::string_view id);
  void renderSourceModelsFragment(Request& req, ResponseWriter& w, bool ok, std::string_view label,
                                  std::int64_t latency, std::string_view message, std::string_view scope,
                                  const std::vector<views::RemoteModelOption>& models);
  // The connection test of an account with no model to probe: the key is
  // tried on the upstream's model list, and a model name asked for.
  Task<void> testWithoutModel(Request& req, ResponseWriter& w, const std::string& id);
  Task<void> renderSourceModels(Request& req, ResponseWriter& w, std::string account_id, std::string scope);
  Task<void> handleAdminAccountTest(Request& req, ResponseWriter& w);
  Task<void> handleAdminAccountSourceModels(Request& req, ResponseWriter& w);
  Task<void> handleAdminSourceModels(Request& req, ResponseWriter& w);
  // The route console, inline rate cells and market prices.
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
                      std::string_view component, std::string_view value, std::string_view refusal = {});
  // Mounted by the model pages' sub-router at /admin/models/{id}/rate.
  Task<void> handleAdminModelRate(Request& req, ResponseWriter& w);
  Task<void> handleAdminMappingRate(Request& req, ResponseWriter& w);
  // The refusal to show in the cell, or empty when saved (or nothing sent).
  Task<std::string> saveInlineRate(Request& req, bool model, const std::string& id, const std::string& component);
  Task<std::string> marketBaseURL();
  Task<std::string> marketMarkupText();
  Task<decimal::Decimal> marketMarkup();
  // The markup an apply form asks for (its `markup`, else the stored global
  // one); nothing when that text does not read or lies outside 0..1000.
  Task<std::optional<decimal::Decimal>> marketMarkupFromForm(const Request& req);
  Task<views::AdminMarketPage> marketPage(const Request& req);
  Task<void> handleAdminMarket(Request& req, ResponseWriter& w);
  Task<void> handleAdminMarketFetch(Request& req, ResponseWriter& w);
  Task<void> handleAdminMarketSelect(Request& req, ResponseWriter& w);
  Task<void> handleAdminMarketMarkup(Request& req, ResponseWriter& w);
  Task<void> handleAdminMarketApply(Request& req, ResponseWriter& w);
  Task<void> handleAdminMarketApplyAll(Request& req, ResponseWriter& w);

private:
  void mountAdminModels(RouteGroup& admin);
  void mountAdminAccounts(RouteGroup& admin);
  void mountAdminRoutes(RouteGroup& admin);
  catalog::Service& catalog_;
  market::Service& market_;
};

}  // namespace qv::web::admincatalog
