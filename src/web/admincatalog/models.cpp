// The admin model pages: the list, the new-model form with its optional
// first route, the model page with its form, technical details, added
// routes and rate history, and the row actions (switch, delete). Every
// change goes through the catalog service and leaves one audit record.
#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>

#include "billing/money/money.hpp"
#include "catalog/service/service.hpp"
#include "wire/format.hpp"
#include "core/text.hpp"
#include "web/admincatalog/common.hpp"
#include "web/admincatalog/models.hpp"
#include "web/admincatalog/routes.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"
#include "httpapi/query.hpp"
#include "web/admincatalog/admincatalog.hpp"
#include "httpapi/session.hpp"
#include "views/admincatalog/admin_models.hpp"
#include "platform/logger/logger.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::web::admincatalog {

namespace {

std::string Trimmed(const QueryValues& form, std::string_view name) {
  return std::string(TrimSpace(formValue(form, name)));
}

// For checkboxes: a browser leaves an unticked box out of the form, so a non-empty value means
// ticked. The text itself is not looked at, and "0" or "off" would count as ticked too.
bool Present(const QueryValues& form, std::string_view name) {
  const auto it = form.find(name);
  return it != form.end() && !it->second.empty() && !it->second.front().empty();
}

// Adds every message of from under a key that has none yet.
void Merge(catalog::ValidationError& into, const catalog::ValidationError& from) {
  for (const auto& [k, v] : from.Fields) into.Add(k, v);
}

// An error of another kind adds nothing, so this suits the results of field parsers, which report
// their failures as validation errors.
void AddError(catalog::ValidationError& into, const Error& err) {
  if (const auto* v = catalog::AsValidationError(err)) Merge(into, *v);
}

std::string DecimalDigits(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : std::string(); }

// An empty text is refused, which lets the callers convert a passed text without a further check.
// The parameter is unsigned char because std::isdigit is undefined for negative values.
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

Handlers::Handlers(Deps d)
    : PageKit(std::move(d.pages)),
      catalog_(d.catalog),
      market_(d.market) {}

void Handlers::Mount(RouteGroup& admin) {
  mountAdminModels(admin);
  mountAdminAccounts(admin);
  mountAdminRoutes(admin);
}


// ---- form reading ----

std::pair<views::ModelFormValues, catalog::ValidationError> parseModelInput(const QueryValues& form) {
  views::ModelFormValues v;
  catalog::ValidationError errs;
  v.Slug = Trimmed(form, "slug");
  v.DisplayName = Trimmed(form, "display_name");
  v.Vendor = Trimmed(form, "vendor");
  v.Description = Trimmed(form, "description");
  v.Active = Present(form, "active");
  v.RateIn = Trimmed(form, "rate_in");
  v.RateOut = Trimmed(form, "rate_out");
  v.RatePerImage = Trimmed(form, "rate_per_image");
  // The slug is derived only when it was left blank and there is a display name to derive it from;
  // a typed slug is kept as it is. With both blank it stays empty, and no error is added here.
  if (v.Slug.empty() && !v.DisplayName.empty()) v.Slug = catalog::NormalizeSlug(v.DisplayName);
  // Blank rates are turned into "0" in the values themselves, so the check below accepts them and
  // a form shown again displays the zero.
  for (auto* r : {&v.RateIn, &v.RateOut, &v.RatePerImage}) {
    if (r->empty()) *r = "0";
  }
  const std::pair<std::string_view, const std::string*> rates[] = {
      {"rate_in", &v.RateIn}, {"rate_out", &v.RateOut}, {"rate_per_image", &v.RatePerImage}};
  // Parsed only to collect the messages; modelInputFromForm parses the texts again for the
  // numbers. The loop does not stop at the first failure, so all bad rates are reported together.
  for (const auto& [name, text] : rates) {
    if (auto r = parseRateUSDText(name, *text); !r) AddError(errs, r.error());
  }
  return {std::move(v), std::move(errs)};
}

catalog::ModelInput modelInputFromForm(const views::ModelFormValues& v) {
  catalog::ModelInput in;
  in.Slug = v.Slug;
  in.DisplayName = v.DisplayName;
  in.Description = v.Description;
  in.Vendor = v.Vendor;
  in.Active = v.Active;
  // The zero is a fallback for a text that does not read. The handlers below come here only once
  // parseModelInput has reported no errors, so a mistyped rate is not stored as zero.
  in.RateIn = parseRateUSDText("rate_in", v.RateIn).value_or(decimal::Decimal());
  in.RateOut = parseRateUSDText("rate_out", v.RateOut).value_or(decimal::Decimal());
  in.RatePerImage = parseRateUSDText("rate_per_image", v.RatePerImage).value_or(decimal::Decimal());
  return in;
}

// A calendar date (2024-10-01) or an RFC 3339 timestamp, as midnight UTC
// of the date as written.
Result<std::optional<sqlcgen::Time>> parseDateField(std::string_view field, std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return std::optional<sqlcgen::Time>();
  auto fail = [&] { return Fail(catalog::FieldError(field, "Format tanggal tidak dikenal (pakai 2024-10-01).")); };
  // The length is tested first, and the rest is skipped when it fails, so no index or substring
  // goes past the end. The digit tests also ensure that the conversions below cannot throw.
  if (t.size() < 10 || t[4] != '-' || t[7] != '-' || !Digits(t.substr(0, 4)) || !Digits(t.substr(5, 2)) ||
      !Digits(t.substr(8, 2))) {
    return fail();
  }
  if (t.size() > 10) {
    // HH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
    std::string_view rest = t.substr(10);
    // The shortest time part is a T, eight characters of clock time and a Z: ten characters in
    // all, hence the bound.
    if (rest.size() < 10 || (rest[0] != 'T' && rest[0] != 't') || !Digits(rest.substr(1, 2)) || rest[3] != ':' ||
        !Digits(rest.substr(4, 2)) || rest[6] != ':' || !Digits(rest.substr(7, 2))) {
      return fail();
    }
    // Drops the T and the clock time, nine characters, leaving the fraction and the zone:
    // "T10:20:30.5+07:00" becomes ".5+07:00".
    rest = rest.substr(9);
    if (!rest.empty() && rest[0] == '.') {
      std::size_t i = 1;
      while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])) != 0) ++i;
      // The index has not moved, so no digit follows the dot.
      if (i == 1) return fail();
      rest = rest.substr(i);
    }
    const bool zulu = rest == "Z" || rest == "z";
    const bool offset = rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && Digits(rest.substr(1, 2)) &&
                        rest[3] == ':' && Digits(rest.substr(4, 2));
    // The zone must be present and well formed, but it is not applied: 2024-10-01T23:30:00-05:00
    // gives 1 October, although it is already 2 October in UTC.
    if (!zulu && !offset) return fail();
    // Positions count from the start of the whole text: the T is at 10, so the hours begin at 11,
    // the minutes at 14 and the seconds at 17.
    const int hh = std::stoi(std::string(t.substr(11, 2))), mm = std::stoi(std::string(t.substr(14, 2))),
              ss = std::stoi(std::string(t.substr(17, 2)));
    // A second of 60 is let through because RFC 3339 allows it for leap seconds. The time is
    // checked and then dropped; only the date goes into the result.
    if (hh > 23 || mm > 59 || ss > 60) return fail();
  }
  const std::chrono::year_month_day ymd{std::chrono::year(std::stoi(std::string(t.substr(0, 4)))),
                                        std::chrono::month(static_cast<unsigned>(std::stoi(std::string(t.substr(5, 2))))),
                                        std::chrono::day(static_cast<unsigned>(std::stoi(std::string(t.substr(8, 2)))))};
  // Catches dates that have the right form but do not exist, such as 2023-02-29 or month 13.
  if (!ymd.ok()) return fail();
  return std::optional<sqlcgen::Time>(sqlcgen::Time(std::chrono::sys_days(ymd)));
}

std::string formatDate(const std::optional<sqlcgen::Time>& t) {
  if (!t) return "";
  // Rounds down, so times before 1970 stay on their own day. Truncating towards zero would turn
  // noon of 1969-12-31 into 1970-01-01.
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(*t)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// Every `capabilities` value of the body, trimmed and upper-cased, when it
// is a known capability, in the order sent.
std::vector<sqlcgen::ModelCapability> parseCapabilities(const QueryValues& form) {
  std::vector<sqlcgen::ModelCapability> out;
  const auto it = form.find("capabilities");
  if (it == form.end()) return out;
  for (const auto& raw : it->second) {
    sqlcgen::ModelCapability c{};
    // A value that is not known is dropped without an error, and one sent twice is kept twice.
    // Case and outer blanks do not matter: " image_gen " is read as IMAGE_GEN.
    if (sqlcgen::FromString(ToUpperASCII(TrimSpace(raw)), c)) out.push_back(c);
  }
  return out;
}

std::pair<catalog::ModelDetailInput, catalog::ValidationError> parseDetailInput(const QueryValues& form) {
  catalog::ModelDetailInput d;
  catalog::ValidationError errs;
  // Each field is parsed by itself. A failure adds its message and leaves that field unset, and
  // the reading goes on, so one submission reports all the bad fields. Ranges are not judged here;
  // handleAdminModelDetailSave calls Validate for that.
  if (auto r = catalog::ParseInt32("context_window", formValue(form, "context_window"))) {
    d.ContextWindow = *r;
  } else {
    AddError(errs, r.error());
  }
  if (auto r = catalog::ParseInt32("max_output_tokens", formValue(form, "max_output_tokens"))) {
    d.MaxOutputTokens = *r;
  } else {
    AddError(errs, r.error());
  }
  if (auto r = catalog::ParseParameterCount("parameter_count", formValue(form, "parameter_count"))) {
    d.ParameterCount = *r;
  } else {
    AddError(errs, r.error());
  }
  if (auto r = parseDateField("release_date", formValue(form, "release_date"))) {
    d.ReleaseDate = *r;
  } else {
    AddError(errs, r.error());
  }
  if (auto r = parseDateField("knowledge_cutoff", formValue(form, "knowledge_cutoff"))) {
    d.KnowledgeCutoff = *r;
  } else {
    AddError(errs, r.error());
  }
  d.License = Trimmed(form, "license");
  d.DocumentationURL = Trimmed(form, "documentation_url");
  d.Icon = Trimmed(form, "icon");
  d.Capabilities = parseCapabilities(form);
  return {std::move(d), std::move(errs)};
}

std::optional<catalog::MappingInput> mappingFromModelForm(std::string_view account_id, std::string_view remote_id) {
  // The account decides whether a first route is wanted. Without one the remote id is ignored;
  // with one, an empty remote id is passed on as it is.
  if (TrimSpace(account_id).empty()) return std::nullopt;
  catalog::MappingInput m;
  m.AiAccountID = std::string(TrimSpace(account_id));
  m.RemoteModelID = std::string(TrimSpace(remote_id));
  m.Active = true;
  return m;
}

views::ModelFormValues modelFormValues(const sqlcgen::Model& m) {
  views::ModelFormValues v;
  v.ID = m.ID;
  v.Slug = m.Slug;
  v.DisplayName = m.DisplayName;
  v.Vendor = m.Vendor;
  // A description of blanks alone is shown as empty, while any other keeps its own spacing.
  if (m.Description && !TrimSpace(*m.Description).empty()) v.Description = *m.Description;
  v.Active = m.Active;
  // Written with a decimal comma, which the rate parser accepts, so the form can be posted back as
  // it stands.
  v.RateIn = rateUSDText(m.RateIn);
  v.RateOut = rateUSDText(m.RateOut);
  v.RatePerImage = rateUSDText(m.RatePerImage);
  return v;
}

// Used for stored details, by way of detailValues, and for submitted ones that are shown again, so
// both appear in the same form. Capabilities are not part of the result; the handlers turn them
// into tick boxes themselves.
views::ModelDetailValues detailInputValues(const catalog::ModelDetailInput& d) {
  views::ModelDetailValues v;
  v.ContextWindow = DecimalDigits(d.ContextWindow);
  v.MaxOutputTokens = DecimalDigits(d.MaxOutputTokens);
  v.ParameterCount = catalog::FormatParameterInput(d.ParameterCount);
  v.License = TrimSpace(d.License).empty() ? std::string() : d.License;
  v.DocumentationURL = TrimSpace(d.DocumentationURL).empty() ? std::string() : d.DocumentationURL;
  v.Icon = TrimSpace(d.Icon).empty() ? std::string() : d.Icon;
  v.KnowledgeCutoff = formatDate(d.KnowledgeCutoff);
  v.ReleaseDate = formatDate(d.ReleaseDate);
  return v;
}

// Brings a stored row into the type that a submitted form has, so display and audit each need only
// one routine for both. Missing texts become "".
catalog::ModelDetailInput detailInput(const sqlcgen::ModelDetail& d) {
  catalog::ModelDetailInput in;
  in.ContextWindow = d.ContextWindow;
  in.MaxOutputTokens = d.MaxOutputTokens;
  in.ParameterCount = d.ParameterCount;
  in.License = d.License.value_or("");
  in.KnowledgeCutoff = d.KnowledgeCutoff;
  in.ReleaseDate = d.ReleaseDate;
  in.DocumentationURL = d.DocumentationUrl.value_or("");
  in.Icon = d.Icon.value_or("");
  in.Capabilities = d.Capabilities;
  return in;
}

views::ModelDetailValues detailValues(const sqlcgen::ModelDetail& d) { return detailInputValues(detailInput(d)); }


namespace {

std::string DetailAudit(const catalog::ModelDetailInput& d) {
  boost::json::object o;
  auto opt_int = [](const std::optional<std::int32_t>& v) -> boost::json::value {
    // Unset numbers and dates are written as null instead of being left out, so entries from
    // before and after a change have the same keys.
    return v ? boost::json::value(*v) : boost::json::value(nullptr);
  };
  auto opt_time = [](const std::optional<sqlcgen::Time>& t) -> boost::json::value {
    // The time part can be a fixed text because parseDateField always yields midnight UTC. A date
    // of 1 October 2024 is recorded as 2024-10-01T00:00:00Z.
    return t ? boost::json::value(formatDate(t) + "T00:00:00Z") : boost::json::value(nullptr);
  };
  o["ContextWindow"] = opt_int(d.ContextWindow);
  o["MaxOutputTokens"] = opt_int(d.MaxOutputTokens);
  o["ParameterCount"] = d.ParameterCount ? boost::json::value(money::TrimZeros(d.ParameterCount->String()))
                                         : boost::json::value(nullptr);
  o["License"] = d.License;
  o["KnowledgeCutoff"] = opt_time(d.KnowledgeCutoff);
  o["ReleaseDate"] = opt_time(d.ReleaseDate);
  o["DocumentationURL"] = d.DocumentationURL;
  o["Icon"] = d.Icon;
  boost::json::array caps;
  for (auto c : d.Capabilities) caps.emplace_back(sqlcgen::ToString(c));
  o["Capabilities"] = std::move(caps);
  return boost::json::serialize(o);
}

// A model snapshot with its details under "detail".
std::string withDetailJSON(const std::string& model_json, const std::string& detail_json) {
  // Both calls throw on text that is not a JSON object. That holds here because the model text
  // comes from modelSnapshot, directly or through this function.
  auto o = boost::json::parse(model_json).as_object();
  o["detail"] = boost::json::parse(detail_json);
  return boost::json::serialize(o);
}

std::string withDetail(const std::string& model_json, const sqlcgen::ModelDetail& d) {
  return withDetailJSON(model_json, DetailAudit(detailInput(d)));
}

std::vector<std::string> CapabilityNames(const std::vector<sqlcgen::ModelCapability>& caps) {
  return capabilityValues(caps);
}

// The route's three dollar overrides; blank means the model's rate.
void ReadOverrides(const views::MappingFormValues& draft, catalog::MappingInput& in, catalog::ValidationError& errs) {
  // Ties each field name to the text to read and the slot to fill. The slots point into the
  // caller's input, so a good value lands there directly, while a bad one leaves its slot
  // untouched and adds an error under the field's name.
  const std::tuple<std::string_view, const std::string*, std::optional<decimal::Decimal>*> overrides[] = {
      {"rate_in", &draft.RateIn, &in.RateIn},
      {"rate_out", &draft.RateOut, &in.RateOut},
      {"rate_per_image", &draft.RatePerImage, &in.RatePerImage}};
  for (const auto& [name, text, slot] : overrides) {
    if (auto r = parseOptionalRateUSDText(name, *text)) {
      *slot = std::move(*r);
    } else {
      AddError(errs, r.error());
    }
  }
}

// The model of an action's path; when it cannot be read the action is
// answered not-found and nothing is given.
Task<std::optional<sqlcgen::Model>> ActionModel(Handlers& srv, const catalog::Service& cat, const Request& req,
                                                ResponseWriter& w, const std::string& id) {
  // When nothing is returned the response has already been written, so the caller must return at
  // once without answering again.
  auto m = co_await cat.GetModel(id);
  if (!m) {
    srv.redirectError(w, req, "/admin/models", codes::NotFound);
    co_return std::nullopt;
  }
  co_return std::move(*m);
}

}  // namespace

// ---- option lists ----

Task<Result<std::vector<views::SelectOption>>> Handlers::accountOptions(const Request& req) {
  (void)req;
  auto opts = co_await catalog_.AccountOptions();
  if (!opts) co_return Fail(opts.error());
  std::vector<views::SelectOption> out;
  for (auto& o : *opts) {
    views::SelectOption s;
    s.Slug = o.ID;
    s.Label = o.Name;
    // Accounts that are not active stay in the list and are only marked, so a route can still be
    // set up on one of them.
    if (o.Status != "ACTIVE") s.Label += " (nonaktif)";
    s.WireFormat = o.WireFormat;
    s.HideSlug = true;
    out.push_back(std::move(s));
  }
  co_return out;
}

Task<std::vector<views::SelectOption>> Handlers::accountChoices(const Request& req) {
  auto r = co_await accountOptions(req);
  // A failed read becomes an empty list, so the forms still open, only without accounts to choose
  // from.
  co_return r ? std::move(*r) : std::vector<views::SelectOption>{};
}

// ---- pages ----

Task<void> Handlers::handleAdminModels(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  const auto [page, per] = pageParams(req);
  views::ModelsPage p;
  p.Search = searchText(req);
  auto list = co_await cat.ListModels(p.Search, page, per);
  // The list is the one read this page cannot do without. When a later read fails, only the cells
  // it would have filled are affected.
  if (!list) {
    log_->Error("admin: daftar model gagal", {{"err", list.error()}});
    PlainError(w, 500, "gagal memuat daftar model");
    co_return;
  }
  p.Tail = adminTail(req);
  p.Pagination = paginationFor(req, "/admin/models", orderByPages(page, per, list->Total), per, list->Total);
  // Collected so that one call brings the token totals of the whole page. The route count and the
  // details are still read model by model: a page of 20 models makes 40 such reads.
  std::vector<std::string> ids;
  for (const auto& m : list->Rows) ids.push_back(m.ID);
  std::map<std::string, std::int64_t> totals;
  if (auto t = co_await cat.ModelTokenTotals(ids)) {
    totals = std::move(*t);
  } else {
    log_->Error("admin: total token model gagal", {{"err", t.error()}});
  }
  for (const auto& m : list->Rows) {
    views::ModelRow r;
    r.ID = m.ID;
    r.Slug = m.Slug;
    r.DisplayName = m.DisplayName;
    r.Vendor = m.Vendor;
    r.Active = m.Active;
    r.RateIn = rateUSDText(m.RateIn);
    r.RateOut = rateUSDText(m.RateOut);
    r.RatePerImage = rateUSDText(m.RatePerImage);
    if (auto c = co_await cat.MappingCount(m.ID)) r.MappingCount = *c;
    // There are two things to test: whether the read worked, and whether the model has stored
    // details at all.
    if (auto d = co_await cat.ModelDetail(m.ID); d && *d) {
      r.Icon = derefOr((*d)->Icon, "");
      r.Capabilities = CapabilityNames((*d)->Capabilities);
    }
    if (auto it = totals.find(m.ID); it != totals.end()) r.TotalTokens = it->second;
    p.Models.push_back(std::move(r));
  }
  render(req, w, [&](std::string& out) { views::AdminModels(views::Html(out), p); });
}

Task<void> Handlers::handleAdminModelNew(Request& req, ResponseWriter& w) {
  views::ModelFormPage p;
  p.Tail = adminTail(req);
  p.IsNew = true;
  p.Model.Active = true;
  p.Model.RateIn = p.Model.RateOut = p.Model.RatePerImage = "0";
  // The query may prefill the form, so a link can open it with the names, the limits and a first
  // route already entered. Nothing is checked until the form is posted.
  p.Model.Slug = std::string(TrimSpace(req.Query("slug")));
  p.Model.DisplayName = std::string(TrimSpace(req.Query("display_name")));
  p.Model.Vendor = std::string(TrimSpace(req.Query("vendor")));
  p.Detail.ContextWindow = std::string(TrimSpace(req.Query("context_window")));
  p.Detail.MaxOutputTokens = std::string(TrimSpace(req.Query("max_output_tokens")));
  p.MappingAccountID = std::string(TrimSpace(req.Query("mapping_account_id")));
  p.MappingRemoteModelID = std::string(TrimSpace(req.Query("mapping_remote_model_id")));
  p.Capabilities = capabilityOptions({});
  p.IconOptions = iconOptions();
  p.Accounts = co_await accountChoices(req);
  render(req, w, [&](std::string& out) { views::AdminModelForm(views::Html(out), p); });
}

Task<void> Handlers::handleAdminModelCreate(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  const QueryValues form = ParseQuery(req.Body());
  auto [values, errs] = parseModelInput(form);
  auto [detail, detail_errs] = parseDetailInput(form);
  // Both halves of the form are parsed before anything is decided, so mistakes in the model and in
  // its details are shown together.
  Merge(errs, detail_errs);
  views::ModelFormPage p;
  p.IsNew = true;
  p.Tail = adminTail(req);
  p.Model = values;
  p.Detail = detailInputValues(detail);
  p.Capabilities = capabilityOptions(capabilityValues(detail.Capabilities));
  p.IconOptions = iconOptions();
  p.MappingAccountID = Trimmed(form, "mapping_account_id");
  p.MappingRemoteModelID = Trimmed(form, "mapping_remote_model_id");
  // Holds for every refusal that comes with field messages. Only a failure of another kind changes
  // it to 500 below.
  int status = 422;
  if (!errs.HasErrors()) {
    catalog::ModelBundle bundle;
    bundle.Model = modelInputFromForm(values);
    bundle.Detail = detail;
    bundle.Mapping = mappingFromModelForm(p.MappingAccountID, p.MappingRemoteModelID);
    // Taken out now, because the bundle has been moved into the service by the time the hook runs.
    const std::string route_account = bundle.Mapping ? bundle.Mapping->AiAccountID : std::string();
    auto model_entry = auditHook(req, "model.create", "model", std::nullopt, modelAfter(), "");
    // The first route made with the model is a change of its own: it gets
    // its own entry, in the same transaction.
    auto hook = [&](const sqlcgen::Queries& q, const std::string& model_id) -> Task<Result<void>> {
      if (auto r = co_await model_entry(q, model_id); !r) co_return r;
      // No account was chosen, so no route was made and the model's own entry is the only one.
      if (route_account.empty()) co_return Ok();
      // The hook is told only the id of the new model, so the route is found again by its account
      // and model, which gives both its id and its state for the entry.
      sqlcgen::GetMappingByAccountAndModelParams pair;
      pair.AiAccountID = route_account;
      pair.ModelID = model_id;
      auto route = co_await q.GetMappingByAccountAndModel(pair);
      if (!route) co_return Fail(route.error());
      co_return co_await auditIn(q, req, "mapping.create", "ai_account_model", route->ID, std::nullopt,
                                 mappingSnapshot(*route), "rute pertama model baru");
    };
    auto created = co_await cat.CreateModelBundle(adminID(req), std::move(bundle), hook);
    if (created) {
      redirectNotice(w, req, "/admin/models/" + created->ID, codes::admin::ModelCreated, false);
      co_return;
    }
    if (const auto* v = catalog::AsValidationError(created.error())) {
      // The form's own check left errs empty on this path, so replacing it loses no message.
      errs = *v;
    } else {
      p.Tail.Error = std::string(lookupMessage(
          adminErrors(),
          failureCode(created.error(), codes::Server, "admin: buat model gagal", {{"err", created.error()}})));
      status = 500;
    }
  }
  p.Errors.insert(errs.Fields.begin(), errs.Fields.end());
  // Read only when the form is shown again; a successful creation has redirected before this
  // point.
  p.Accounts = co_await accountChoices(req);
  w.WriteHeader(status);
  render(req, w, [&](std::string& out) { views::AdminModelForm(views::Html(out), p); });
}

// The model page of id as stored; parts that cannot be read stay empty.
Task<views::ModelFormPage> Handlers::modelDetailPageData(const Request& req, const std::string& id,
                                                       const sqlcgen::Model* known) {
  auto& cat = catalog_;
  views::ModelFormPage p;
  p.Tail = adminTail(req);
  p.IconOptions = iconOptions();
  p.RouteDraft.Active = true;
  p.Capabilities = capabilityOptions({});
  // No co_await inside ?: (g++ 12 miscompiles it).
  Result<sqlcgen::Model> m = Fail("unread");
  // A caller that has already read the model passes it in, which saves a second read.
  if (known) {
    m = *known;
  } else {
    m = co_await cat.GetModel(id);
  }
  // Without the model the page holds just the general parts: the tail, the icons and unticked
  // capabilities. Everything below belongs to a particular model.
  if (!m) co_return p;
  p.Model = modelFormValues(*m);
  // A model without stored details keeps the empty values and the unticked capabilities set above.
  if (auto d = co_await cat.ModelDetail(id); d && *d) {
    p.Detail = detailValues(**d);
    p.Capabilities = capabilityOptions(capabilityValues((*d)->Capabilities));
  }
  if (auto c = co_await cat.MappingCount(id)) p.MappingCount = *c;
  if (auto routes = co_await cat.MappingsByModel(id)) {
    p.Mappings = mappingRows(*routes, m->Slug, m->DisplayName);
  } else {
    log_->Error("admin: rute model gagal", {{"err", routes.error()}});
  }
  if (auto h = co_await cat.ModelRateHistory(id, 20)) {
    for (const auto& e : *h) {
      views::RateRow r;
      r.At = formatDateTime(e.EffectiveAt);
      // The history is only looked at and never posted back, so it uses the display format and not
      // the one made for inputs.
      r.RateIn = money::FormatRateAsUSD(e.RateIn);
      r.RateOut = money::FormatRateAsUSD(e.RateOut);
      r.RatePerImage = money::FormatRateAsUSD(e.RatePerImage);
      r.Source = std::string(sqlcgen::ToString(e.Source));
      // A change with no recorded user is credited to the system.
      r.ChangedBy = derefOr(e.ChangedBy, "sistem");
      p.RateHistory.push_back(std::move(r));
    }
  }
  p.Accounts = co_await accountChoices(req);
  co_return p;
}

Task<void> Handlers::handleAdminModelDetail(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  const std::string id(req.Param("id"));
  auto m = co_await cat.GetModel(id);
  if (!m) {
    // A model that does not exist leads back to the list. Any other failure is logged and answered
    // with a 500, so a database problem is not mistaken for a deleted model.
    if (db::IsNoRows(m.error())) {
      redirectError(w, req, "/admin/models", codes::NotFound);
    } else {
      log_->Error("admin: baca model gagal", {{"err", m.error()}, {"id", id}});
      PlainError(w, 500, "gagal memuat model");
    }
    co_return;
  }
  const views::ModelFormPage p = co_await modelDetailPageData(req, id, &*m);
  render(req, w, [&](std::string& out) { views::AdminModelForm(views::Html(out), p); });
}

Task<void> Handlers::handleAdminModelUpdate(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  const std::string id(req.Param("id"));
  const QueryValues form = ParseQuery(req.Body());
  auto [values, errs] = parseModelInput(form);
  auto [detail, detail_errs] = parseDetailInput(form);
  Merge(errs, detail_errs);
  if (!errs.HasErrors()) {
    // Stays unset when the model cannot be read. That does not stop the update, because
    // UpdateModel reports a missing model itself and the branch below answers it.
    std::optional<std::string> before;
    if (auto m = co_await cat.GetModel(id)) {
      before = modelSnapshot(*m);
      // The details are added here because the after value has them too, so the two sides of the
      // entry can be compared key by key.
      if (auto d = co_await cat.ModelDetail(id); d && *d) before = withDetail(*before, **d);
    }
    const std::string detail_json = DetailAudit(detail);
    // The model is read back through the hook's queries, while the details are those that were
    // submitted, serialized above. The captures are references, which holds because UpdateModel is
    // awaited before they go out of scope.
    AuditAfter after = [&](const sqlcgen::Queries& q, const std::string& mid) -> Task<Result<std::optional<std::string>>> {
      auto m = co_await q.GetModelByID(mid);
      if (!m) co_return Fail(m.error());
      co_return std::optional<std::string>(withDetailJSON(modelSnapshot(*m), detail_json));
    };
    auto updated = co_await cat.UpdateModel(id, modelInputFromForm(values), detail, adminID(req),
                                            auditHook(req, "model.update", "model", before, after, ""));
    if (updated) {
      redirectNotice(w, req, "/admin/models/" + id, codes::admin::ModelUpdated, false);
      co_return;
    }
    // Failures part three ways: field errors return to the form, a missing model leads to the
    // list, and anything else returns to the form with a general message.
    if (const auto* v = catalog::AsValidationError(updated.error())) {
      errs = *v;
    } else if (db::IsNoRows(updated.error())) {
      redirectError(w, req, "/admin/models", codes::NotFound);
      co_return;
    } else {
      // The key is not the name of a form field, so the message cannot be taken for a complaint
      // about one input.
      errs.Add("_", lookupMessage(adminErrors(), failureCode(updated.error(), codes::Server, "admin: ubah model gagal",
                                                             {{"err", updated.error()}, {"id", id}})));
    }
  }
  // Shown again with what was entered, still posting to this model.
  views::ModelFormPage p = co_await modelDetailPageData(req, id);
  // The id has to be set by hand, since parseModelInput does not fill it. The page was built from
  // the stored model first, and the entered values now replace that part.
  values.ID = id;
  p.Model = values;
  p.Detail = detailInputValues(detail);
  p.Capabilities = capabilityOptions(capabilityValues(detail.Capabilities));
  p.Errors.insert(errs.Fields.begin(), errs.Fields.end());
  w.WriteHeader(422);
  render(req, w, [&](std::string& out) { views::AdminModelForm(views::Html(out), p); });
}

Task<void> Handlers::handleAdminModelDetailSave(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  const std::string id(req.Param("id"));
  const QueryValues form = ParseQuery(req.Body());
  auto [detail, errs] = parseDetailInput(form);
  // The service's range checks answer like the form's own.
  if (!errs.HasErrors()) {
    // Validation runs on a copy, so the values shown again and the audit text are made from what
    // was entered.
    catalog::ModelDetailInput checked = detail;
    if (auto v = checked.Validate()) errs = *v;
  }
  if (errs.HasErrors()) {
    views::ModelFormPage p;
    p.Tail = adminTail(req);
    p.Errors.insert(errs.Fields.begin(), errs.Fields.end());
    p.Detail = detailInputValues(detail);
    p.Capabilities = capabilityOptions(capabilityValues(detail.Capabilities));
    p.IconOptions = iconOptions();
    if (auto m = co_await cat.GetModel(id)) {
      p.Model = modelFormValues(*m);
      if (auto c = co_await cat.MappingCount(id)) p.MappingCount = *c;
    } else {
      // The model could not be read, so the id is taken from the path to keep the form tied to it.
      p.Model.ID = id;
    }
    w.WriteHeader(422);
    render(req, w, [&](std::string& out) { views::AdminModelForm(views::Html(out), p); });
    co_return;
  }
  // Serialized here because detail is moved into the service call further down.
  const std::string audit = DetailAudit(detail);
  std::optional<std::string> before;
  // On the first save there are no stored details, so the entry has no before value.
  if (auto d = co_await cat.ModelDetail(id); d && *d) before = DetailAudit(detailInput(**d));
  AuditAfter after = [&](const sqlcgen::Queries&, const std::string&) -> Task<Result<std::optional<std::string>>> {
    co_return std::optional<std::string>(audit);
  };
  if (auto r = co_await cat.SaveModelDetail(
          id, std::move(detail), auditHook(req, "model.upsertDetail", "model", before, after, ""));
      !r) {
    // When the model is gone its own page cannot be shown, so this case leads to the list while
    // other failures return to the model.
    if (db::IsNoRows(r.error())) {
      redirectError(w, req, "/admin/models", codes::NotFound);
    } else {
      redirectFailure(w, req, "/admin/models/" + id, r.error(), codes::Server, "admin: simpan detail model gagal",
                      {{"err", r.error()}, {"id", id}});
    }
    co_return;
  }
  redirectNotice(w, req, "/admin/models/" + id, codes::admin::ModelDetail, false);
}

Task<void> Handlers::handleAdminModelAddRoute(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  const std::string id(req.Param("id"));
  // Read first because two things depend on it: the slug that stands in for a blank remote id, and
  // the page shown again when the route is refused.
  auto m = co_await cat.GetModel(id);
  if (!m) {
    if (db::IsNoRows(m.error())) {
      redirectError(w, req, "/admin/models", codes::NotFound);
    } else {
      log_->Error("admin: baca model gagal", {{"err", m.error()}, {"id", id}});
      redirectError(w, req, "/admin/models", codes::Server);
    }
    co_return;
  }
  const QueryValues form = ParseQuery(req.Body());
  views::MappingFormValues draft;
  draft.AiAccountID = Trimmed(form, "ai_account_id");
  // The model comes from the path and not from the form, so the route is added to the model whose
  // page was posted.
  draft.ModelID = id;
  draft.RemoteModelID = Trimmed(form, "remote_model_id");
  if (draft.RemoteModelID.empty()) draft.RemoteModelID = m->Slug;
  draft.Active = Present(form, "active");
  // Kept exactly as typed, without trimming, so that a refused form returns the header text
  // unchanged.
  draft.Headers = formValue(form, "headers");
  draft.RateIn = Trimmed(form, "rate_in");
  draft.RateOut = Trimmed(form, "rate_out");
  draft.RatePerImage = Trimmed(form, "rate_per_image");

  catalog::ValidationError errs;
  catalog::MappingInput in;
  in.AiAccountID = draft.AiAccountID;
  in.ModelID = id;
  in.RemoteModelID = draft.RemoteModelID;
  in.Active = draft.Active;
  // A header error does not end the reading: the rates are still parsed, and the messages of both
  // are shown together.
  if (auto h = catalog::ParseCustomHeaders("headers", draft.Headers)) {
    in.CustomHeaders = std::move(*h);
  } else {
    AddError(errs, h.error());
  }
  ReadOverrides(draft, in, errs);
  if (!errs.HasErrors()) {
    // The after value is read by mappingAfter once the route exists, so the entry shows the route
    // as stored and not as typed.
    auto created = co_await cat.CreateMapping(
        adminID(req), in,
        auditHook(req, "mapping.create", "ai_account_model", std::nullopt, mappingAfter(), "rute dari halaman model"));
    if (created) {
      redirectNotice(w, req, "/admin/models/" + id, codes::admin::MappingCreated, false);
      co_return;
    }
    // Field errors fall through to the form below with the draft kept; other failures leave by a
    // redirect.
    if (const auto* v = catalog::AsValidationError(created.error())) {
      errs = *v;
    } else {
      redirectFailure(w, req, "/admin/models/" + id, created.error(), codes::Server,
                      "admin: tambah rute dari halaman model gagal", {{"err", created.error()}, {"id", id}});
      co_return;
    }
  }
  views::ModelFormPage p = co_await modelDetailPageData(req, id, &*m);
  // Kept apart from the page's general errors because both forms use names such as rate_in, and a
  // message for the route must not appear beside the model's own rate.
  p.RouteErrors.insert(errs.Fields.begin(), errs.Fields.end());
  p.RouteDraft = std::move(draft);
  w.WriteHeader(422);
  render(req, w, [&](std::string& out) { views::AdminModelForm(views::Html(out), p); });
}

Task<void> Handlers::handleAdminModelToggle(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  const std::string id(req.Param("id"));
  auto m = co_await ActionModel(*this, cat, req, w, id);
  if (!m) co_return;
  boost::json::object before, after;
  before["active"] = m->Active;
  // The new state is the opposite of the one just read, as the request names no state itself.
  // Sending the action twice therefore brings the model back to where it was.
  after["active"] = !m->Active;
  auto r = co_await cat.SetModelActive(id, !m->Active,
                                       auditHook(req, "model.toggleActive", "model", boost::json::serialize(before),
                                                 fixedAfter(boost::json::serialize(after)), ""));
  if (!r) {
    redirectFailure(w, req, "/admin/models", r.error(), codes::Server, "admin: toggle model gagal",
                    {{"err", r.error()}, {"id", id}});
    co_return;
  }
  redirectNotice(w, req, "/admin/models", codes::admin::ModelToggled, true);
}

Task<void> Handlers::handleAdminModelDelete(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  const std::string id(req.Param("id"));
  auto m = co_await ActionModel(*this, cat, req, w, id);
  if (!m) co_return;
  // The snapshot is taken from the row read above, while it still exists. With nullptr in place of
  // an after-callable the entry gets no after value, as there is nothing left to read.
  if (auto r = co_await cat.DeleteModel(id, auditHook(req, "model.delete", "model", modelSnapshot(*m), nullptr, ""));
      !r) {
    // A model that is still in use is refused with a message of its own; other failures get the
    // general one.
    redirectFailure(w, req, "/admin/models", r.error(), codes::Server, "admin: hapus model gagal",
                    {{"err", r.error()}, {"id", id}}, {{catalog::ErrModelInUse, codes::admin::ModelInUse}});
    co_return;
  }
  redirectNotice(w, req, "/admin/models", codes::admin::ModelDeleted, true);
}

void Handlers::mountAdminModels(RouteGroup& admin) {
  auto models = std::make_shared<httpapi::Router>();
  models->Get("/", Bind(this, &Handlers::handleAdminModels));
  models->Post("/", Bind(this, &Handlers::handleAdminModelCreate));
  // Registered ahead of "/{id}", whose pattern the path "/new" fits as well.
  models->Get("/new", Bind(this, &Handlers::handleAdminModelNew));
  models->Get("/{id}", Bind(this, &Handlers::handleAdminModelDetail));
  // Changes, deletion included, are sent by POST, because HTML forms offer only GET and POST.
  models->Post("/{id}", Bind(this, &Handlers::handleAdminModelUpdate));
  models->Post("/{id}/detail", Bind(this, &Handlers::handleAdminModelDetailSave));
  models->Post("/{id}/routes", Bind(this, &Handlers::handleAdminModelAddRoute));
  models->Post("/{id}/toggle", Bind(this, &Handlers::handleAdminModelToggle));
  models->Post("/{id}/delete", Bind(this, &Handlers::handleAdminModelDelete));
  models->Post("/{id}/rate", Bind(this, &Handlers::handleAdminModelRate));
  admin.Mount("/admin/models", std::move(models));
  // These paths do not lie under /admin/models, so they go on the admin group directly and not on
  // the router mounted above.
  admin.Get("/admin/api/capabilities", Bind(this, &Handlers::handleAdminModelCapabilities));
  admin.Get("/admin/api/icons", Bind(this, &Handlers::handleAdminModelIcons));
  admin.Get("/admin/api/wire-format-icons", Bind(this, &Handlers::handleAdminWireFormatIcons));
  admin.Get("/admin/api/model-icons", Bind(this, &Handlers::handleAdminModelIconsResolved));
  admin.Get("/admin/api/model-details", Bind(this, &Handlers::handleAdminModelDetails));
}

}  // namespace qv::web::admincatalog
