// Reading the admin account form, and the texts of source-model listings.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/service/inputs.hpp"
#include "catalog/service/validation.hpp"
#include "wire/format.hpp"
#include "db/sqlc/models.hpp"
#include "web/kit/http.hpp"
#include "views/admincatalog/admin_accounts.hpp"

namespace qv::web::admincatalog {

// The status sent to the service: `status` when it is ACTIVE or DISABLED,
// else ACTIVE exactly when `active` is not empty.
std::string statusFromForm(const QueryValues& form);
// The entered values (status as typed, or from `active` when blank) with
// the messages of a blank name or wire format.
std::pair<views::AccountFormValues, catalog::ValidationError> parseAccountForm(const QueryValues& form);
catalog::AccountInput accountInput(const views::AccountFormValues& v, const QueryValues& form, std::string api_key);
// Header values may be credentials: the page shows them masked as keys
// are (MaskSecret, last four kept), and a value sent back still masked
// keeps the stored one.
views::AccountFormValues accountFormValues(const sqlcgen::AiAccount& a);
wire::HeaderMap maskedHeaders(wire::HeaderMap headers);
void keepMaskedHeaders(wire::HeaderMap& submitted, const wire::HeaderMap& stored);
std::vector<views::WireFormatOption> wireFormatOptions();

// "<id> <display name> <owner>", trimmed and lower-cased.
std::string remoteModelSearchKey(const wire::RemoteModel& m);
// The new-model form prefilled from one listed model.
std::string remoteModelCreateURL(std::string_view account_id, const wire::RemoteModel& m);

}  // namespace qv::web::admincatalog
