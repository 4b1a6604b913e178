// Reading the admin model form and turning stored models back into the
// texts the form shows. Plain functions without state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/service/inputs.hpp"
#include "catalog/service/validation.hpp"
#include "core/error.hpp"
#include "db/sqlc/models.hpp"
#include "web/kit/http.hpp"
#include "views/admincatalog/admin_models.hpp"

namespace qv::web::admincatalog {

// The model fields: slug (from the display name when blank), display
// name, vendor, description, active flag and the three dollar rates (blank
// is "0"), with a message under each rate that is not a dollar amount.
std::pair<views::ModelFormValues, catalog::ValidationError> parseModelInput(const QueryValues& form);
catalog::ModelInput modelInputFromForm(const views::ModelFormValues& v);
// The technical fields, each message under its own field.
std::pair<catalog::ModelDetailInput, catalog::ValidationError> parseDetailInput(const QueryValues& form);
// Blank is nothing; else a calendar date or an RFC 3339 timestamp, as
// midnight UTC of the date as written.
Result<std::optional<sqlcgen::Time>> parseDateField(std::string_view field, std::string_view text);
std::vector<sqlcgen::ModelCapability> parseCapabilities(const QueryValues& form);
// The new form's first route; nothing when the account id is blank.
std::optional<catalog::MappingInput> mappingFromModelForm(std::string_view account_id, std::string_view remote_id);

views::ModelFormValues modelFormValues(const sqlcgen::Model& m);
views::ModelDetailValues detailValues(const sqlcgen::ModelDetail& d);
views::ModelDetailValues detailInputValues(const catalog::ModelDetailInput& d);
// "2024-10-01" (UTC); empty when absent.
std::string formatDate(const std::optional<sqlcgen::Time>& t);

}  // namespace qv::web::admincatalog
