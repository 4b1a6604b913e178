// What the catalog console's pages share of the route console: the route
// rows of the model, account and all-routes pages, the route form reader,
// and a route's audit snapshot. (The dollar-rate parsers are in
// common.hpp; the option lists of the route form are the Handlers'.)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/service/inputs.hpp"
#include "web/admincatalog/common.hpp"
#include "catalog/service/validation.hpp"
#include "db/sqlc/queries.hpp"
#include "web/kit/http.hpp"
#include "platform/decimal/decimal.hpp"
#include "views/admincatalog/admin_routes_pages.hpp"

namespace qv::web::admincatalog {

// ---- route rows ----

// "07 Mar 14:05" in the server's zone; empty when absent.
std::string formatTimePtr(const std::optional<sqlcgen::Time>& t);
// The dollar text of an optional credit rate; empty when absent.
std::string formatOptionalRate(const std::optional<decimal::Decimal>& rate);

// A model's routes, for its page.
std::vector<views::MappingRow> mappingRows(const std::vector<sqlcgen::ListMappingsByModelRow>& rows,
                                           std::string_view model_slug, std::string_view model_name);
// An account's routes, for its page; the account's own values are given.
std::vector<views::MappingRow> mappingRowsForAccount(const std::vector<sqlcgen::ListMappingsByAccountRow>& rows,
                                                     std::string_view account_name, std::string_view account_icon,
                                                     std::string_view account_wire_format,
                                                     std::string_view account_status,
                                                     std::string_view account_circuit_state);
// Every route, for the all-routes page.
std::vector<views::MappingRow> mappingRowsAll(const std::vector<sqlcgen::ListAllMappingsRow>& rows);
// One stored route with its account's and model's values given.
views::MappingRow mappingRowFromModel(const sqlcgen::AiAccountModel& m, std::string_view account_name,
                                      std::string_view account_icon, std::string_view account_wire_format,
                                      std::string_view model_slug, std::string_view model_name,
                                      std::string_view model_icon);

// ---- route form ----

// The route form's body fields (ids and rates trimmed, headers as sent,
// active when sent non-empty) and the messages of the three rate overrides.
std::pair<views::MappingFormValues, catalog::ValidationError> parseMappingForm(const Request& req);
// A stored route as form values.
views::MappingFormValues mappingFormValues(const sqlcgen::AiAccountModel& m);
// Form values as the catalog's route input (rates already checked).
catalog::MappingInput mappingInput(const views::MappingFormValues& v);
// The audit object of a route: accountId, modelId, remoteModelId, active
// and the three overrides as dollar texts, as JSON text.
std::string mappingSnapshot(const sqlcgen::AiAccountModel& m);

}  // namespace qv::web::admincatalog
