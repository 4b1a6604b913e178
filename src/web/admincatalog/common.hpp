// The pieces the admin catalog handlers share: dollar rates as typed in
// the console, the icon and capability choices of the forms, and the
// audit snapshots of models and accounts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/service/probe.hpp"
#include "catalog/service/validation.hpp"
#include "core/error.hpp"
#include "web/kit/http.hpp"
#include "db/sqlc/models.hpp"
#include "platform/decimal/decimal.hpp"
#include "views/admincatalog/admin_common.hpp"

namespace qv::web::admincatalog {

// Dollars typed into a form ("0.30", "0,30", "1_000") as credits: times
// 1000, rounded to six places. Anything else is a ValidationError under
// `field` with the dollar message.
Result<decimal::Decimal> parseRateUSDText(std::string_view field, std::string_view text);
// Blank (after trimming) gives nothing and no error.
Result<std::optional<decimal::Decimal>> parseOptionalRateUSDText(std::string_view field, std::string_view text);
// A credit rate as the dollar text of form inputs ("0.30").
std::string rateUSDText(const decimal::Decimal& credits);
// "" for none.
std::string optionalRateUSDText(const std::optional<decimal::Decimal>& credits);

// The sorted SVG file names of the built-in icon folder.
std::vector<std::string> iconAssets();
// The default icon, the built-in outline icons, then the icon files.
std::vector<views::IconOption> iconOptions();

// The ten capability values in their fixed order.
const std::vector<std::string>& capabilityOrder();
// The label of a capability; an unknown value is its own label.
std::string capabilityLabel(std::string_view value);
// The ten options, each ticked when chosen holds it.
std::vector<views::CapabilityOption> capabilityOptions(const std::vector<std::string>& chosen);

// Audit values as JSON text.
std::string modelSnapshot(const sqlcgen::Model& m);
std::string accountSnapshot(const sqlcgen::AiAccount& a);

// The result box's record; status as decimal text when one arrived.
views::ConnectionTestView testResultView(bool ok, std::string title, std::string message, std::int64_t latency,
                                         std::optional<int> status);
// The result box of a finished probe: its outcome, what was sent and what a
// second look found.
views::ConnectionTestView probeResultView(const catalog::ProbeResult& r);

// The status with the text as a plain-text body.
void PlainError(ResponseWriter& w, int status, std::string_view text);

}  // namespace qv::web::admincatalog
