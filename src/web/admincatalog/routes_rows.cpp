// Route rows, the route form reader and route snapshots.
#include <boost/json.hpp>

#include "billing/money/money.hpp"
#include "core/text.hpp"
#include "platform/crypto/mask.hpp"
#include "web/admincatalog/routes.hpp"
#include "wire/format.hpp"

#include "web/kit/page_helpers.hpp"
#include "httpapi/query.hpp"
#include "httpapi/session.hpp"

namespace qv::web::admincatalog {
namespace {

// Turns stored routes into the shapes the admin pages need, and posted forms into catalog input.
// Every list row starts in routePart, and each builder then adds the account and model values,
// from the query's row or from its caller. For the form, parseMappingForm gathers texts and
// messages, and mappingInput converts the texts afterwards; it reports no errors itself, so the
// messages must be checked in between. mappingSnapshot writes the audit form, with its own rules
// for rates and header values.
std::string notBlank(const std::optional<std::string>& s) { return derefOr(s, ""); }

// Accepts any row type that has these route fields under the same names. Account, model and status
// fields are left at their defaults for the caller to fill.
template <class Row>
views::MappingRow routePart(const Row& r) {
  views::MappingRow m;
  m.ID = r.ID;
  m.AccountID = r.AiAccountID;
  m.ModelID = r.ModelID;
  m.RemoteModelID = r.RemoteModelID;
  m.Active = r.Active;
  m.RateIn = formatOptionalRate(r.RateIn);
  m.RateOut = formatOptionalRate(r.RateOut);
  m.RatePerImage = formatOptionalRate(r.RatePerImage);
  return m;
}

}  // namespace

std::string formatTimePtr(const std::optional<sqlcgen::Time>& t) {
  if (!t) return "";
  return formatClock(*t);
}

std::string formatOptionalRate(const std::optional<decimal::Decimal>& rate) { return optionalRateUSDText(rate); }

// All rows belong to one model, so its slug and name come from the caller, while the icon is still
// taken from each row.
std::vector<views::MappingRow> mappingRows(const std::vector<sqlcgen::ListMappingsByModelRow>& rows,
                                           std::string_view model_slug, std::string_view model_name) {
  std::vector<views::MappingRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto m = routePart(r);
    m.AccountName = r.AccountName;
    m.AccountIcon = notBlank(r.AccountIcon);
    m.Architecture = r.WireFormat;
    m.ArchitectureLabel = wire::WireFormatLabel(r.WireFormat);
    m.AccountStatus = std::string(sqlcgen::ToString(r.AccountStatus));
    m.CircuitState = std::string(sqlcgen::ToString(r.CircuitState));
    // Stays empty when the account has no cooldown time.
    m.CooldownUntil = formatTimePtr(r.CooldownUntil);
    m.ModelSlug = std::string(model_slug);
    m.ModelName = std::string(model_name);
    m.ModelIcon = notBlank(r.ModelIcon);
    out.push_back(std::move(m));
  }
  return out;
}

// The counterpart of mappingRows: the account is fixed and the model varies by row. CooldownUntil
// is not set, so it stays empty in these rows.
std::vector<views::MappingRow> mappingRowsForAccount(const std::vector<sqlcgen::ListMappingsByAccountRow>& rows,
                                                     std::string_view account_name, std::string_view account_icon,
                                                     std::string_view account_wire_format,
                                                     std::string_view account_status,
                                                     std::string_view account_circuit_state) {
  // Looked up once, before the loop, as the wire format is the same for every row.
  const std::string& label = wire::WireFormatLabel(account_wire_format);
  std::vector<views::MappingRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto m = routePart(r);
    m.AccountName = std::string(account_name);
    m.AccountIcon = std::string(account_icon);
    m.Architecture = std::string(account_wire_format);
    m.ArchitectureLabel = label;
    m.AccountStatus = std::string(account_status);
    m.CircuitState = std::string(account_circuit_state);
    m.ModelSlug = r.ModelSlug;
    m.ModelName = r.ModelDisplayName;
    m.ModelIcon = notBlank(r.ModelIcon);
    out.push_back(std::move(m));
  }
  return out;
}

// Neither side is fixed here, so each row brings both its account's and its model's values.
std::vector<views::MappingRow> mappingRowsAll(const std::vector<sqlcgen::ListAllMappingsRow>& rows) {
  std::vector<views::MappingRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto m = routePart(r);
    m.AccountName = r.AccountName;
    m.AccountIcon = notBlank(r.AccountIcon);
    m.Architecture = r.WireFormat;
    m.ArchitectureLabel = wire::WireFormatLabel(r.WireFormat);
    m.AccountStatus = std::string(sqlcgen::ToString(r.AccountStatus));
    m.CircuitState = std::string(sqlcgen::ToString(r.CircuitState));
    m.CooldownUntil = formatTimePtr(r.CooldownUntil);
    m.ModelSlug = r.ModelSlug;
    m.ModelName = r.ModelDisplayName;
    m.ModelIcon = notBlank(r.ModelIcon);
    out.push_back(std::move(m));
  }
  return out;
}

// Status, circuit state and cooldown are not among the arguments and stay at their defaults, so a
// page using this row must not read them as the account's state.
views::MappingRow mappingRowFromModel(const sqlcgen::AiAccountModel& r, std::string_view account_name,
                                      std::string_view account_icon, std::string_view account_wire_format,
                                      std::string_view model_slug, std::string_view model_name,
                                      std::string_view model_icon) {
  auto m = routePart(r);
  m.AccountName = std::string(account_name);
  m.AccountIcon = std::string(account_icon);
  m.Architecture = std::string(account_wire_format);
  m.ArchitectureLabel = wire::WireFormatLabel(account_wire_format);
  m.ModelSlug = std::string(model_slug);
  m.ModelName = std::string(model_name);
  m.ModelIcon = std::string(model_icon);
  return m;
}

std::pair<views::MappingFormValues, catalog::ValidationError> parseMappingForm(const Request& req) {
  const QueryValues form = ParseQuery(req.Body());
  auto trimmed = [&](std::string_view name) { return std::string(TrimSpace(formValue(form, name))); };
  views::MappingFormValues v;
  v.ID = trimmed("id");
  v.AiAccountID = trimmed("ai_account_id");
  v.ModelID = trimmed("model_id");
  v.RemoteModelID = trimmed("remote_model_id");
  // Browsers leave an unticked checkbox out of the post, so a missing field means off. Any
  // non-empty text means on, even "0".
  v.Active = !formValue(form, "active").empty();
  // Kept untrimmed so that a refused form shows the headers just as they were typed.
  v.Headers = formValue(form, "headers");
  v.RateIn = trimmed("rate_in");
  v.RateOut = trimmed("rate_out");
  v.RatePerImage = trimmed("rate_per_image");
  catalog::ValidationError errs;
  // Only the check counts here; the parsed headers are dropped, and mappingInput parses the text
  // again.
  if (auto h = catalog::ParseCustomHeaders("headers", v.Headers); !h) {
    if (const auto* e = catalog::AsValidationError(h.error())) errs.Add("headers", e->Field("headers"));
  }
  // The pairs refer to the strings inside the form values, so those must not be moved before the
  // loop ends. All three rates are checked in one pass, and each wrong one gets its message.
  for (const auto& [field, text] : {std::pair<std::string_view, const std::string&>{"rate_in", v.RateIn},
                                    {"rate_out", v.RateOut},
                                    {"rate_per_image", v.RatePerImage}}) {
    if (auto rate = parseOptionalRateUSDText(field, text); !rate) {
      // Inside this block v is the validation error and hides the form values of the same name.
      if (const auto* v = catalog::AsValidationError(rate.error())) {
        for (const auto& [k, msg] : v->Fields) errs.Add(k, msg);
      }
    }
  }
  return {std::move(v), std::move(errs)};
}

// Gives the edit form the same texts a post would bring: the stored headers become JSON text, and
// an absent rate becomes an empty field.
views::MappingFormValues mappingFormValues(const sqlcgen::AiAccountModel& m) {
  views::MappingFormValues v;
  v.ID = m.ID;
  v.AiAccountID = m.AiAccountID;
  v.ModelID = m.ModelID;
  v.RemoteModelID = m.RemoteModelID;
  v.Active = m.Active;
  v.Headers = wire::FormatHeaderJSON(wire::StringRecordFrom(m.CustomHeaders));
  v.RateIn = formatOptionalRate(m.RateIn);
  v.RateOut = formatOptionalRate(m.RateOut);
  v.RatePerImage = formatOptionalRate(m.RatePerImage);
  return v;
}

// Called only after parseMappingForm reported no messages. The ID is not copied; an update passes
// it to the catalog separately.
catalog::MappingInput mappingInput(const views::MappingFormValues& v) {
  catalog::MappingInput in;
  in.AiAccountID = v.AiAccountID;
  in.ModelID = v.ModelID;
  in.RemoteModelID = v.RemoteModelID;
  in.Active = v.Active;
  in.CustomHeaders = wire::ParseHeaderJSON(v.Headers);
  // The parser returns either an error or an optional rate, and value_or turns an error into "no
  // rate". An unchecked bad text would thus remove the override without a message.
  in.RateIn = parseOptionalRateUSDText("rate_in", v.RateIn).value_or(std::nullopt);
  in.RateOut = parseOptionalRateUSDText("rate_out", v.RateOut).value_or(std::nullopt);
  in.RatePerImage = parseOptionalRateUSDText("rate_per_image", v.RatePerImage).value_or(std::nullopt);
  return in;
}

// Serves as the "before" side when a route is edited, switched or deleted.
std::string mappingSnapshot(const sqlcgen::AiAccountModel& m) {
  boost::json::object o;
  o["accountId"] = m.AiAccountID;
  o["modelId"] = m.ModelID;
  o["remoteModelId"] = m.RemoteModelID;
  o["active"] = m.Active;
  // The record keeps the decimal point, as stored records always have;
  // only the page writes the comma.
  const auto stored = [](const std::optional<decimal::Decimal>& r) {
    // Dollars are written here, whereas rateAudit writes credits, so entries of the two kinds
    // cannot be compared digit by digit. An absent rate is an empty string here and null there.
    return r ? money::RateInputValue(*r) : std::string();
  };
  o["rateIn"] = stored(m.RateIn);
  o["rateOut"] = stored(m.RateOut);
  o["ratePerImage"] = stored(m.RatePerImage);
  boost::json::object headers;
  for (const auto& [name, value] : wire::StringRecordFrom(m.CustomHeaders)) {
    // Custom header values can carry credentials, so the entry gets them masked; the names stay
    // readable.
    headers[name] = crypto::MaskSecret(value, 4);
  }
  o["customHeaders"] = std::move(headers);
  return boost::json::serialize(o);
}

}  // namespace qv::web::admincatalog
