// The admin upstream-account pages: the list, the new form, the account
// page, and the row actions (switch, key rotation, breaker reset, delete);
// then the two on-demand tools of those pages, the connection test and the
// source-model listing, which answer with a fragment in every case. The
// stored key is never shown or logged: pages get its masked form, audit
// records a fingerprint of the sealed text.
#include <unordered_map>

#include <boost/json.hpp>
#include <chrono>

#include "catalog/service/service.hpp"
#include "wire/format.hpp"
#include "core/text.hpp"
#include "web/admincatalog/accounts.hpp"
#include "web/admincatalog/common.hpp"
#include "web/admincatalog/routes.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"
#include "httpapi/query.hpp"
#include "web/admincatalog/admincatalog.hpp"
#include "httpapi/session.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/mask.hpp"
#include "views/admincatalog/admin_accounts.hpp"
#include "platform/logger/logger.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::web::admincatalog {

namespace {

// Gives a trimmed copy of a field, so a value of only spaces counts as empty in the checks below.
std::string FormText(const QueryValues& form, std::string_view name) {
  return std::string(TrimSpace(formValue(form, name)));
}

// The account of an action's path; when it cannot be read the action is
// answered not-found and nothing is given.
Task<std::optional<sqlcgen::AiAccount>> ActionAccount(Handlers& srv, const catalog::Service& cat, const Request& req,
                                                      ResponseWriter& w, const std::string& id) {
  // The response is already written when this gives nullopt, so a caller must return at once and
  // write nothing more.
  auto a = co_await cat.GetAccount(id);
  if (!a) {
    srv.redirectError(w, req, "/admin/accounts", codes::NotFound);
    co_return std::nullopt;
  }
  co_return std::move(*a);
}

}  // namespace

// ---- form reading ----

std::string statusFromForm(const QueryValues& form) {
  // Any other status named is carried to the validation, which refuses it,
  // rather than read as the checkbox.
  const std::string s = ToUpperASCII(FormText(form, "status"));
  // " disabled " becomes "DISABLED" and is returned as named. With no status, a filled "active"
  // gives ACTIVE; browsers leave an unticked checkbox out of the form, so its absence means
  // DISABLED.
  if (!s.empty()) return s;
  return formValue(form, "active").empty() ? "DISABLED" : "ACTIVE";
}

// Returns the values along with the errors, so a refused form can be drawn again with what was
// typed. The "api_key" field is deliberately absent from the values: callers read it from the form
// themselves, and a redrawn form does not carry it back.
std::pair<views::AccountFormValues, catalog::ValidationError> parseAccountForm(const QueryValues& form) {
  views::AccountFormValues v;
  catalog::ValidationError errs;
  v.ID = FormText(form, "id");
  v.Name = FormText(form, "name");
  v.WireFormat = FormText(form, "wire_format");
  v.BaseURL = FormText(form, "base_url");
  v.Icon = FormText(form, "icon");
  v.Status = ToUpperASCII(FormText(form, "status"));
  // The same rule as statusFromForm, which accountInput uses for the value that is saved. Change
  // both together, or the redrawn form shows another status than the one submitted.
  if (v.Status.empty()) v.Status = formValue(form, "active").empty() ? "DISABLED" : "ACTIVE";
  // These three stay untrimmed, so a redrawn form shows the text areas just as they were typed.
  v.Headers = formValue(form, "headers");
  v.StripBodyKeys = formValue(form, "strip_body_keys");
  v.StripHeaders = formValue(form, "strip_headers");
  if (v.Name.empty()) errs.Add("name", "Nama akun wajib diisi.");
  if (v.WireFormat.empty()) errs.Add("wire_format", "Arsitektur wajib dipilih.");
  // Only the error matters here; the parsed headers are dropped and accountInput parses the text
  // again.
  if (auto h = catalog::ParseCustomHeaders("headers", v.Headers); !h) {
    if (const auto* e = catalog::AsValidationError(h.error())) errs.Add("headers", e->Field("headers"));
  }
  return {std::move(v), std::move(errs)};
}

// Takes the map by value, so the caller's headers keep their real values and only the returned
// copy is masked. Names stay readable. The 4 must match the one in keepMaskedHeaders, which
// recognises an untouched value by computing the same mask again.
wire::HeaderMap maskedHeaders(wire::HeaderMap headers) {
  for (auto& [name, value] : headers) value = crypto::MaskSecret(value, 4);
  return headers;
}

// Undoes maskedHeaders for values the admin left alone. A submitted value equal to the mask of the
// stored header of the same name is replaced by the stored value; a different value is taken as a
// new one and kept. A header missing from the submitted map is not put back, so deleting one in
// the form works.
void keepMaskedHeaders(wire::HeaderMap& submitted, const wire::HeaderMap& stored) {
  for (auto& [name, value] : submitted) {
    if (const auto it = stored.find(name); it != stored.end() && value == crypto::MaskSecret(it->second, 4)) {
      value = it->second;
    }
  }
}

// Turns form text into the service's input. Call it only once parseAccountForm has reported no
// "headers" error, as both callers do, because this parse has no way to report a bad one. The key
// is a separate argument: creation passes the typed key, and an update passes an empty string.
catalog::AccountInput accountInput(const views::AccountFormValues& v, const QueryValues& form, std::string api_key) {
  catalog::AccountInput in;
  in.Name = v.Name;
  in.WireFormat = v.WireFormat;
  in.BaseURL = v.BaseURL;
  in.Icon = v.Icon;
  in.APIKey = std::move(api_key);
  in.Status = statusFromForm(form);
  in.CustomHeaders = wire::ParseHeaderJSON(v.Headers);
  in.StripBodyKeys = wire::ParseKeyLines(v.StripBodyKeys);
  in.StripHeaders = wire::ParseKeyLines(v.StripHeaders);
  return in;
}

// The reverse of accountInput, for showing a stored account. Header values are masked before they
// are formatted, so the text area holds masks, and a later save has to pass through
// keepMaskedHeaders to get the real values back.
views::AccountFormValues accountFormValues(const sqlcgen::AiAccount& a) {
  views::AccountFormValues v;
  v.ID = a.ID;
  v.Name = a.Name;
  v.WireFormat = a.WireFormat;
  v.BaseURL = derefOr(a.BaseUrl, "");
  v.Status = std::string(sqlcgen::ToString(a.Status));
  v.Icon = derefOr(a.Icon, "");
  v.Headers = wire::FormatHeaderJSON(maskedHeaders(wire::ParseHeaderJSON(a.CustomHeaders)));
  // Turns a stored JSON array into the lines of a text area. The error-code form of parse does not
  // throw on bad JSON; that, or JSON that is no array, gives an empty list. Elements that are not
  // strings are skipped: ["a", 1, "b"] keeps a and b.
  auto lines = [](const std::string& json) {
    std::vector<std::string> keys;
    boost::system::error_code ec;
    auto jv = boost::json::parse(json, ec);
    if (!ec && jv.is_array()) {
      for (const auto& e : jv.as_array()) {
        if (e.is_string()) keys.emplace_back(e.as_string());
      }
    }
    return wire::FormatKeyLines(keys);
  };
  v.StripBodyKeys = lines(a.StripBodyKeys);
  v.StripHeaders = lines(a.StripHeaders);
  return v;
}

std::vector<views::WireFormatOption> wireFormatOptions() {
  std::vector<views::WireFormatOption> out;
  for (const auto& o : wire::WireFormatOptions()) {
    // Filled by position, so the order must follow the fields of views::WireFormatOption. Two text
    // fields swapped there would still compile and show under the wrong heading.
    out.push_back({o.Name, o.Label, o.Description, o.DefaultBaseURL, o.KeyHint, o.RemoteModelExample, o.Icon});
  }
  return out;
}

// ---- pages ----

Task<std::vector<views::AccountRow>> Handlers::accountRows(const std::vector<sqlcgen::AiAccount>& accounts) {
  // Builds the list rows from three sources: the account records, one query for the call counts of
  // all accounts, and one mapping count per account. The count queries are optional extras, so a
  // failure of either leaves its figures at their defaults and the list is still shown.
  auto& cat = catalog_;
  const auto now = std::chrono::system_clock::now();
  // The calls the gateway recorded for each account in the last day; the
  // account rows' own counters are not kept up to date by anything.
  std::unordered_map<std::string, sqlcgen::AccountCallCountsRow> calls;
  // The clock may tick finer than milliseconds, and a conversion that loses precision has to be
  // asked for explicitly.
  const sqlcgen::Time since = std::chrono::time_point_cast<std::chrono::milliseconds>(now - std::chrono::hours(24));
  if (auto rows = co_await store_->Q().AccountCallCounts(since); rows) {
    for (auto& r : *rows) {
      // Calls recorded without an account belong to no row of this list.
      if (!r.AiAccountID) continue;
      // The id is copied out first because the next line moves the whole record, id included, into
      // the map.
      std::string id = *r.AiAccountID;
      calls.emplace(std::move(id), std::move(r));
    }
  } else {
    log_->Warn("admin akun: hitung panggilan gagal", {{"err", rows.error()}});
  }
  std::vector<views::AccountRow> out;
  for (const auto& a : accounts) {
    views::AccountRow r;
    r.ID = a.ID;
    r.Name = a.Name;
    r.Architecture = a.WireFormat;
    r.ArchitectureLabel = wire::WireFormatLabel(a.WireFormat);
    r.BaseURL = derefOr(a.BaseUrl, "");
    r.MaskedKey = crypto::MaskCiphertext(cat.Keys(), a.ApiKey);
    r.Status = std::string(sqlcgen::ToString(a.Status));
    r.CircuitState = std::string(sqlcgen::ToString(a.CircuitState));
    // A cooldown that has already passed is left out, so the row shows a time only while the
    // account is still held back.
    if (a.CooldownUntil && *a.CooldownUntil > now) r.CooldownUntil = formatClock(*a.CooldownUntil);
    r.LastError = derefOr(a.LastError, "");
    // An account with calls in the window takes its figures and last use from them. One without
    // falls back to the stored time of last use, and its counts stay at their defaults.
    if (const auto it = calls.find(a.ID); it != calls.end()) {
      r.RequestCount = it->second.Requests;
      r.FailureCount = it->second.Failures;
      r.LastUsedAt = formatClock(it->second.LastAt);
    } else if (a.LastUsedAt) {
      r.LastUsedAt = formatClock(*a.LastUsedAt);
    }
    if (auto c = co_await cat.AccountMappingCount(a.ID)) r.MappingCount = *c;
    out.push_back(std::move(r));
  }
  co_return out;
}

// Reads one page of accounts that match the search. Only a failure of this first query ends in an
// error page, since without it there is nothing to list; accountRows copes with its own failures.
// The pagination needs the total from the same result, so it is built after the query.
Task<void> Handlers::handleAdminAccounts(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  const auto [page, per] = pageParams(req);
  views::AccountsPage p;
  p.Search = searchText(req);
  auto list = co_await cat.ListAccounts(p.Search, page, per);
  if (!list) {
    log_->Error("admin: daftar akun gagal", {{"err", list.error()}});
    PlainError(w, 500, "gagal memuat daftar akun");
    co_return;
  }
  p.Tail = adminTail(req);
  p.Pagination = paginationFor(req, "/admin/accounts", orderByPages(page, per, list->Total), per, list->Total);
  p.Accounts = co_await accountRows(list->Rows);
  render(req, w, [&](std::string& out) { views::AdminAccounts(views::Html(out), p); });
}

Task<void> Handlers::handleAdminAccountNew(Request& req, ResponseWriter& w) {
  views::AccountFormPage p;
  p.Tail = adminTail(req);
  p.IsNew = true;
  // Starting choices of an empty form: the "openai" wire format and an active account.
  p.Account.WireFormat = "openai";
  p.Account.Status = "ACTIVE";
  p.WireFormats = wireFormatOptions();
  p.IconOptions = iconOptions();
  render(req, w, [&](std::string& out) { views::AdminAccountForm(views::Html(out), p); });
  co_return;
}

// Success redirects to the list, so reloading the page does not create a second account. Otherwise
// the same form is drawn again with the typed values and the errors.
Task<void> Handlers::handleAdminAccountCreate(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  const QueryValues form = ParseQuery(req.Body());
  auto [values, errs] = parseAccountForm(form);
  views::AccountFormPage p;
  p.Tail = adminTail(req);
  p.IsNew = true;
  p.WireFormats = wireFormatOptions();
  p.IconOptions = iconOptions();
  // 422 stands for input that was refused, by the form check or by the service; the branch for
  // other failures raises it to 500.
  int status = 422;
  if (!errs.HasErrors()) {
    auto created = co_await cat.CreateAccount(accountInput(values, form, formValue(form, "api_key")),
                                              auditHook(req, "account.create", "ai_account", std::nullopt,
                                                        accountAfter(), ""));
    if (created) {
      redirectNotice(w, req, "/admin/accounts", codes::admin::AccountCreated, false);
      co_return;
    }
    // The service's field errors replace the form's, which are empty at this point. Any other
    // error has no field to sit at and becomes the message at the page's tail, with the detail
    // handed to failureCode.
    if (const auto* v = catalog::AsValidationError(created.error())) {
      errs = *v;
    } else {
      p.Tail.Error = std::string(lookupMessage(
          adminErrors(), failureCode(created.error(), codes::Server, "admin: buat akun gagal", {{"err", created.error()}})));
      status = 500;
    }
  }
  p.Account = std::move(values);
  p.Errors.insert(errs.Fields.begin(), errs.Fields.end());
  w.WriteHeader(status);
  render(req, w, [&](std::string& out) { views::AdminAccountForm(views::Html(out), p); });
}

// The stored parts of the account page: masked key and routes.
Task<void> Handlers::fillAccountPage(views::AccountFormPage& p, const sqlcgen::AiAccount& a) {
  // Used by the detail page and by a refused update, whose form data holds neither of these parts.
  // When the routes cannot be read the page is still drawn, just without them.
  auto& cat = catalog_;
  p.MaskedKey = crypto::MaskCiphertext(cat.Keys(), a.ApiKey);
  if (auto routes = co_await cat.MappingsByAccount(a.ID)) {
    p.Mappings = mappingRowsForAccount(*routes, a.Name, derefOr(a.Icon, ""), a.WireFormat, sqlcgen::ToString(a.Status),
                                       sqlcgen::ToString(a.CircuitState));
  }
}

Task<void> Handlers::handleAdminAccountDetail(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  const std::string id(req.Param("id"));
  auto a = co_await cat.GetAccount(id);
  if (!a) {
    // A missing account sends the admin back to the list, while a failed read is logged and
    // answered with 500, so an outage does not look like a deleted account.
    if (db::IsNoRows(a.error())) {
      redirectError(w, req, "/admin/accounts", codes::NotFound);
    } else {
      log_->Error("admin: baca akun gagal", {{"err", a.error()}, {"id", id}});
      PlainError(w, 500, "gagal memuat akun");
    }
    co_return;
  }
  views::AccountFormPage p;
  p.Tail = adminTail(req);
  p.Account = accountFormValues(*a);
  p.WireFormats = wireFormatOptions();
  p.IconOptions = iconOptions();
  co_await fillAccountPage(p, *a);
  render(req, w, [&](std::string& out) { views::AdminAccountForm(views::Html(out), p); });
}

// Saves the form and redirects back to the account, or redraws the page with the errors. The
// result starts out as a headers failure and is overwritten only when the save is really tried, so
// both cases run through the same error handling below.
Task<void> Handlers::handleAdminAccountUpdate(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  const std::string id(req.Param("id"));
  const QueryValues form = ParseQuery(req.Body());
  auto [values, form_errs] = parseAccountForm(form);
  // Headers that do not read are refused before anything is saved: the
  // stored ones stay.
  Result<sqlcgen::AiAccount> saved = Fail(catalog::FieldError("headers", form_errs.Field("headers")));
  if (form_errs.Field("headers").empty()) {
    std::optional<std::string> before;
    catalog::AccountInput in = accountInput(values, form, "");
    // The stored account is needed for two things before the save: its state for the audit record,
    // and its real header values, since the form was filled with masks. Without keepMaskedHeaders,
    // saving an untouched form would store the masks as the headers.
    if (auto a = co_await cat.GetAccount(id)) {
      before = accountSnapshot(*a);
      keepMaskedHeaders(in.CustomHeaders, wire::ParseHeaderJSON(a->CustomHeaders));
    }
    // An update never changes the stored key; only the rotation does.
    saved = co_await cat.UpdateAccount(id, std::move(in),
                                       auditHook(req, "account.update", "ai_account", before, accountAfter(), ""));
  }
  if (saved) {
    redirectNotice(w, req, "/admin/accounts/" + id, codes::admin::AccountUpdated, false);
    co_return;
  }
  catalog::ValidationError errs;
  // Three outcomes: field errors are shown at their fields, a vanished account leads back to the
  // list, and any other failure is filed under "_", which is no form field, together with what the
  // form check had found.
  if (const auto* v = catalog::AsValidationError(saved.error())) {
    errs = *v;
  } else if (db::IsNoRows(saved.error())) {
    redirectError(w, req, "/admin/accounts", codes::NotFound);
    co_return;
  } else {
    errs = form_errs;
    errs.Add("_", lookupMessage(adminErrors(), failureCode(saved.error(), codes::Server, "admin: ubah akun gagal",
                                                           {{"err", saved.error()}, {"id", id}})));
  }
  views::AccountFormPage p;
  p.Tail = adminTail(req);
  // The id of the path decides, whatever the form's own "id" field says.
  values.ID = id;
  p.Account = std::move(values);
  p.Errors.insert(errs.Fields.begin(), errs.Fields.end());
  p.WireFormats = wireFormatOptions();
  p.IconOptions = iconOptions();
  // Read afresh because the submitted form has neither the masked key nor the routes. If this read
  // fails the form still appears, with the typed values and the errors.
  if (auto a = co_await cat.GetAccount(id)) co_await fillAccountPage(p, *a);
  w.WriteHeader(422);
  render(req, w, [&](std::string& out) { views::AdminAccountForm(views::Html(out), p); });
}

// Switches relative to the status just read: ACTIVE becomes DISABLED, and whatever else is stored
// becomes ACTIVE. The account read for that also gives the audit record its earlier state.
Task<void> Handlers::handleAdminAccountToggle(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  const std::string id(req.Param("id"));
  auto a = co_await ActionAccount(*this, cat, req, w, id);
  if (!a) co_return;
  const std::string next = a->Status == sqlcgen::AiAccountStatus::ACTIVE ? "DISABLED" : "ACTIVE";
  auto saved = co_await cat.SetAccountStatus(id, next,
                                             auditHook(req, "account.toggleActive", "ai_account", accountSnapshot(*a),
                                                       accountAfter(), "toggle status akun"));
  if (!saved) {
    redirectFailure(w, req, "/admin/accounts", saved.error(), codes::Server, "admin: toggle akun gagal",
                    {{"err", saved.error()}, {"id", id}});
    co_return;
  }
  redirectNotice(w, req, "/admin/accounts", codes::admin::AccountToggled, true);
}

Task<void> Handlers::handleAdminAccountRotate(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  const std::string id(req.Param("id"));
  const QueryValues form = ParseQuery(req.Body());
  std::optional<std::string> before;
  // Records the fingerprint of the old sealed key. A failed read does not stop here: the record
  // then has no earlier state, and the rotation's own result decides the answer.
  if (auto a = co_await cat.GetAccount(id)) {
    before = boost::json::serialize(boost::json::object{{"fingerprint", crypto::CredentialFingerprint(a->ApiKey, 8)}});
  }
  // Reads the account again through the queries it is handed, so the second fingerprint comes from
  // the stored row and not from the submitted key. Both sides use length 8, which keeps them
  // comparable.
  AuditAfter after = [](const sqlcgen::Queries& q, const std::string& aid) -> Task<Result<std::optional<std::string>>> {
    auto a = co_await q.GetAiAccountByID(aid);
    if (!a) co_return Fail(a.error());
    co_return std::optional<std::string>(
        boost::json::serialize(boost::json::object{{"fingerprint", crypto::CredentialFingerprint(a->ApiKey, 8)}}));
  };
  auto r = co_await cat.RotateAccountKey(id, formValue(form, "api_key"),
                                         auditHook(req, "account.rotateKey", "ai_account", before, after, ""));
  if (!r) {
    // A refused key returns to the account page, where it can be typed again; a missing account
    // goes to the list, as its page no longer exists.
    if (catalog::AsValidationError(r.error())) {
      redirectError(w, req, "/admin/accounts/" + id, codes::admin::RotateKey);
    } else if (db::IsNoRows(r.error())) {
      redirectError(w, req, "/admin/accounts", codes::NotFound);
    } else {
      redirectFailure(w, req, "/admin/accounts/" + id, r.error(), codes::Server, "admin: rotasi kunci gagal",
                      {{"err", r.error()}, {"id", id}});
    }
    co_return;
  }
  redirectNotice(w, req, "/admin/accounts/" + id, codes::admin::AccountRotated, false);
}

// Closes the account's breaker. The audit record's earlier state comes from the account just read,
// while the later one is a fixed text, CLOSED with 0 failures, since a reset has only that one
// outcome. Both use the same two field names so they can be compared.
Task<void> Handlers::handleAdminAccountCircuit(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  const std::string id(req.Param("id"));
  auto a = co_await ActionAccount(*this, cat, req, w, id);
  if (!a) co_return;
  const std::string before = boost::json::serialize(boost::json::object{
      {"circuitState", std::string(sqlcgen::ToString(a->CircuitState))}, {"failureCount", a->FailureCount}});
  const std::string after = boost::json::serialize(boost::json::object{{"circuitState", "CLOSED"}, {"failureCount", 0}});
  if (auto r = co_await cat.ResetAccountCircuit(
          id, auditHook(req, "account.resetCircuit", "ai_account", before, fixedAfter(after), ""));
      !r) {
    redirectFailure(w, req, "/admin/accounts", r.error(), codes::Server, "admin: reset breaker gagal",
                    {{"err", r.error()}, {"id", id}});
    co_return;
  }
  redirectNotice(w, req, "/admin/accounts", codes::admin::AccountCircuit, true);
}

Task<void> Handlers::handleAdminAccountDelete(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  const std::string id(req.Param("id"));
  auto a = co_await ActionAccount(*this, cat, req, w, id);
  if (!a) co_return;
  // The snapshot has to be taken from the account read beforehand, and no reader for a later state
  // is given, because after the delete there is no row to read.
  if (auto r = co_await cat.DeleteAccount(
          id, auditHook(req, "account.delete", "ai_account", accountSnapshot(*a), nullptr, ""));
      !r) {
    redirectFailure(w, req, "/admin/accounts", r.error(), codes::Server, "admin: hapus akun gagal",
                    {{"err", r.error()}, {"id", id}});
    co_return;
  }
  redirectNotice(w, req, "/admin/accounts", codes::admin::AccountDeleted, true);
}


// ---- connection test and source models ----

views::ConnectionTestView testResultView(bool ok, std::string title, std::string message, std::int64_t latency,
                                         std::optional<int> status) {
  views::ConnectionTestView v;
  v.OK = ok;
  v.Title = std::move(title);
  v.Message = std::move(message);
  v.LatencyMS = latency;
  if (status) v.Status = std::to_string(*status);
  return v;
}

// Adds to the common view what only a real probe has: what was sent and what was checked.
views::ConnectionTestView probeResultView(const catalog::ProbeResult& r) {
  views::ConnectionTestView v = testResultView(r.OK, r.Title, r.Message, r.LatencyMS, r.Status);
  v.Sent = r.Sent;
  v.Checked = r.Checked;
  return v;
}

// One lower-case text for the list's search, from id, display name and owner. For example "Abc-1",
// "Abc One" and "Acme" give "abc-1 abc one acme", so a lower-case search term can match any of the
// three.
std::string remoteModelSearchKey(const wire::RemoteModel& m) {
  return ToLowerASCII(TrimSpace(m.ID + " " + m.DisplayName + " " + m.OwnedBy));
}

// Link to the new-model form, prefilled from an upstream model and already mapped to this account.
// Unknown details are left out of the query: a context window of 0 or an empty owner adds no
// parameter, while 128000 adds context_window=128000. The raw id goes into the mapping, and only
// the slug is normalised.
std::string remoteModelCreateURL(std::string_view account_id, const wire::RemoteModel& m) {
  QueryValues q;
  if (m.ContextWindow > 0) q["context_window"] = {std::to_string(m.ContextWindow)};
  if (!m.DisplayName.empty()) q["display_name"] = {m.DisplayName};
  q["mapping_account_id"] = {std::string(account_id)};
  q["mapping_remote_model_id"] = {m.ID};
  if (m.MaxOutputTokens > 0) q["max_output_tokens"] = {std::to_string(m.MaxOutputTokens)};
  q["slug"] = {catalog::NormalizeSlug(m.ID)};
  if (!m.OwnedBy.empty()) q["vendor"] = {m.OwnedBy};
  return "/admin/models/new?" + EncodeQuery(q);
}

void Handlers::renderTestFragment(Request& req, ResponseWriter& w, const views::ConnectionTestView& v) {
  render(req, w, [&](std::string& out) { views::TestResultView(views::Html(out), v); });
}

void Handlers::renderSourceModelsFragment(Request& req, ResponseWriter& w, bool ok, std::string_view label,
                                          std::int64_t latency, std::string_view message, std::string_view scope,
                                          const std::vector<views::RemoteModelOption>& models) {
  render(req, w, [&](std::string& out) {
    views::SourceModelsResult(views::Html(out), ok, label, latency, message, scope, models);
  });
}

// Shared by the test with a model and the one without. An unreadable stored key gets its own
// explanation and no log line; other errors are logged in full, while the page shows only a
// general text.
void Handlers::renderTestFailure(Request& req, ResponseWriter& w, const Error& err, std::string_view id) {
  if (err.Is(catalog::ErrCredentialUnreadable)) {
    renderTestFragment(req, w, testResultView(false, "Kunci tidak bisa dibaca",
                                         "Ciphertext rusak atau versi kunci enkripsi tidak tersedia.", 0, std::nullopt));
    return;
  }
  log_->Error("admin: uji akun gagal", {{"err", err}, {"id", id}});
  renderTestFragment(req, w, testResultView(false, "Uji koneksi gagal",
                                       "Terjadi kesalahan internal saat menghubungi arsitektur.", 0, std::nullopt));
}

// Chooses a model and a kind of probe, runs it, records the result and answers with a fragment. A
// failure is also a fragment and not a redirect, because the answer is placed inside a page that
// is already open.
Task<void> Handlers::handleAdminAccountTest(Request& req, ResponseWriter& w) {
  auto& cat = catalog_;
  const std::string id(req.Param("id"));
  auto a = co_await cat.GetAccount(id);
  if (!a) {
    renderTestFragment(req, w, testResultView(false, "Akun tidak ditemukan.", "", 0, std::nullopt));
    co_return;
  }
  // The model asked for: the test box's own form posts it, a link may
  // carry it in the query; else one of the account's chat routes, which a
  // chat request tests, else an image route, which the model list tests.
  std::string remote(TrimSpace(formValue(ParseQuery(req.Body()), "remote_model_id")));
  if (remote.empty()) remote = std::string(TrimSpace(req.Query("remote_model_id")));
  catalog::ProbeKind kind = catalog::ProbeKind::Chat;
  std::optional<sqlcgen::ListMappingsByAccountRow> image_route;
  // With a model already named, the loop only looks for an image route of that name and goes
  // through all routes. With none named, it stops at the first chat route and remembers the first
  // image route on the way. For routes image A, chat B, chat C it picks B; for image A alone it
  // leaves the name empty and keeps A.
  if (auto routes = co_await cat.MappingsByAccount(id); routes) {
    for (const auto& m : *routes) {
      const bool image = catalog::IsImageRoute(m.ModelImagesOnly, m.RemoteModelID);
      if (!remote.empty()) {
        if (m.RemoteModelID == remote && image) kind = catalog::ProbeKind::Image;
        continue;
      }
      if (!image) {
        remote = m.RemoteModelID;
        break;
      }
      if (!image_route) image_route = m;
    }
  }
  // The remembered image route is used only when no chat route was found. The other branch covers
  // a named model that matched no image route of the account, which can only be judged by its
  // name, hence the false for the images-only flag.
  if (remote.empty() && image_route) {
    remote = image_route->RemoteModelID;
    kind = catalog::ProbeKind::Image;
  } else if (kind == catalog::ProbeKind::Chat && catalog::IsImageRoute(false, remote)) {
    kind = catalog::ProbeKind::Image;
  }
  // A probe needs a model, and a new account has no route to name one: an
  // empty model draws a refusal that reads like a bad key. The key is
  // tried on the upstream's model list instead, and a model name asked for.
  if (remote.empty()) {
    co_await testWithoutModel(req, w, id);
    co_return;
  }
  auto r = co_await cat.TestAccountConnection(id, remote, kind);
  if (!r) {
    renderTestFailure(req, w, r.error(), id);
    co_return;
  }
  // Recorded whenever the probe gave a result, even a negative one; an error before that is
  // answered above and leaves no record.
  co_await auditRecord(req, "account.testConnection", "ai_account", id, std::nullopt, catalog::ProbeAuditSnapshot(*r),
                       "uji koneksi manual");
  renderTestFragment(req, w, probeResultView(*r));
}

Task<void> Handlers::testWithoutModel(Request& req, ResponseWriter& w, const std::string& id) {
  // Tries the key by asking for the upstream's model list, and words the answer by three cases:
  // the list was read, the upstream answered with a refusal, or there was no usable answer.
  // Setting AskModelFor in all three lets the box ask for a model name for the next try.
  auto& cat = catalog_;
  auto list = co_await cat.SourceModels(id);
  if (!list) {
    renderTestFailure(req, w, list.error(), id);
    co_return;
  }
  views::ConnectionTestView v = testResultView(list->OK, list->Architecture + " · daftar model", "", list->LatencyMS,
                                               list->Status);
  v.AskModelFor = id;
  if (list->OK) {
    v.Message = "Akun ini belum punya rute, jadi kuncinya diuji lewat daftar model upstream: " +
                std::to_string(list->Models.size()) +
                " model terbaca. Isi nama model di bawah untuk menguji panggilan ke satu model.";
  } else if (list->Status) {
    v.Message = "Akun ini belum punya rute, jadi kuncinya diuji lewat daftar model upstream, dan upstream "
                "menolaknya: " + list->Message;
  } else {
    // No answer to judge the key by (no list offered, or none reached).
    v.Title = "Belum ada model untuk diuji";
    v.Message = "Akun ini belum punya rute dan daftar model upstream tidak bisa dipakai (" + list->Message +
                "). Isi nama model di bawah untuk mengujinya.";
  }
  // What was tried is recorded as a probe is.
  catalog::ProbeResult tried;
  tried.OK = list->OK;
  tried.Title = v.Title;
  tried.LatencyMS = list->LatencyMS;
  tried.Message = v.Message;
  tried.Status = list->Status;
  co_await auditRecord(req, "account.testConnection", "ai_account", id, std::nullopt,
                       catalog::ProbeAuditSnapshot(tried), "uji koneksi manual tanpa rute");
  renderTestFragment(req, w, v);
}

// The strings are taken by value because this is a coroutine: its own copies live on across each
// co_await, whatever happens to the caller's. Both source-model handlers end here and differ only
// in where the account and the scope come from.
Task<void> Handlers::renderSourceModels(Request& req, ResponseWriter& w, std::string account_id, std::string scope) {
  auto& cat = catalog_;
  static const std::vector<views::RemoteModelOption> kNone;
  const std::string internal = "Terjadi kesalahan internal saat menghubungi arsitektur.";
  // The account is read first only to tell a missing one from a failed read, each with its own
  // message. The record itself is not used further.
  if (auto a = co_await cat.GetAccount(account_id); !a) {
    if (db::IsNoRows(a.error())) {
      renderSourceModelsFragment(req, w, false, "", 0, "Akun tidak ditemukan.", "", kNone);
    } else {
      log_->Error("admin: models-request gagal", {{"err", a.error()}, {"id", account_id}});
      renderSourceModelsFragment(req, w, false, "", 0, internal, "", kNone);
    }
    co_return;
  }
  auto r = co_await cat.SourceModels(account_id);
  // An error here means no result at all. A refusal by the upstream arrives as a result with OK
  // false and is shown with its own message at the end.
  if (!r) {
    if (r.error().Is(catalog::ErrCredentialUnreadable)) {
      renderSourceModelsFragment(
          req, w, false, "", 0, "Kunci tidak bisa dibaca: ciphertext rusak atau versi kunci enkripsi tidak tersedia.",
          "", kNone);
    } else {
      log_->Error("admin: models-request gagal", {{"err", r.error()}, {"id", account_id}});
      renderSourceModelsFragment(req, w, false, "", 0, internal, "", kNone);
    }
    co_return;
  }
  // Each upstream model becomes one choice with everything the page needs: the form values, the
  // search text and the link to create it. Sizes of 0 count as unknown and leave their text unset.
  std::vector<views::RemoteModelOption> options;
  for (const auto& m : r->Models) {
    views::RemoteModelOption o;
    o.ID = m.ID;
    o.OwnedBy = m.OwnedBy;
    o.DisplayName = m.DisplayName;
    o.Slug = catalog::NormalizeSlug(m.ID);
    if (m.ContextWindow > 0) o.ContextWindow = std::to_string(m.ContextWindow);
    if (m.MaxOutputTokens > 0) o.MaxOutputTokens = std::to_string(m.MaxOutputTokens);
    o.Search = remoteModelSearchKey(m);
    o.CreateURL = remoteModelCreateURL(account_id, m);
    options.push_back(std::move(o));
  }
  // Records only the outcome and the number of models, not the list itself, and does so for a
  // failed listing too.
  const std::string after = boost::json::serialize(boost::json::object{{"ok", r->OK},
                                                                       {"architecture", r->Architecture},
                                                                       {"count", static_cast<std::int64_t>(options.size())},
                                                                       {"latencyMs", r->LatencyMS}});
  co_await auditRecord(req, "account.sourceModels", "ai_account", account_id, std::nullopt, after,
                       "tarik daftar model sumber");
  renderSourceModelsFragment(req, w, r->OK, r->Architecture, r->LatencyMS, r->Message, scope, options);
}

// The scope is fixed to "account" here, as the account page is the one asking; the shared route
// below takes it from the request.
Task<void> Handlers::handleAdminAccountSourceModels(Request& req, ResponseWriter& w) {
  co_await renderSourceModels(req, w, std::string(req.Param("id")), "account");
}

Task<void> Handlers::handleAdminSourceModels(Request& req, ResponseWriter& w) {
  // A value of the body wins over one of the query.
  const QueryValues body = ParseQuery(req.Body());
  // A field that is present in the body wins even when it is blank: a body with an empty
  // account_id and a query with account_id=7 gives an empty id, and the request is refused below.
  auto pick = [&](std::string_view name) {
    if (body.contains(name)) return FormText(body, name);
    return std::string(TrimSpace(req.Query(name)));
  };
  const std::string account_id = pick("account_id");
  if (account_id.empty()) {
    renderSourceModelsFragment(req, w, false, "", 0, "Pilih akun AI lebih dulu.", "", {});
    co_return;
  }
  std::string scope = pick("scope");
  // A request that names no scope is treated as coming from a form.
  if (scope.empty()) scope = "form";
  co_await renderSourceModels(req, w, account_id, scope);
}

// Registers the pages under /admin/accounts. The GET routes only read; everything that changes an
// account or calls an upstream is a POST. The handlers are bound to this object, so it has to
// outlive the router.
void Handlers::mountAdminAccounts(RouteGroup& admin) {
  auto accounts = std::make_shared<httpapi::Router>();
  accounts->Get("/", Bind(this, &Handlers::handleAdminAccounts));
  accounts->Post("/", Bind(this, &Handlers::handleAdminAccountCreate));
  accounts->Get("/new", Bind(this, &Handlers::handleAdminAccountNew));
  accounts->Get("/{id}", Bind(this, &Handlers::handleAdminAccountDetail));
  accounts->Post("/{id}", Bind(this, &Handlers::handleAdminAccountUpdate));
  accounts->Post("/{id}/toggle", Bind(this, &Handlers::handleAdminAccountToggle));
  accounts->Post("/{id}/rotate", Bind(this, &Handlers::handleAdminAccountRotate));
  accounts->Post("/{id}/circuit", Bind(this, &Handlers::handleAdminAccountCircuit));
  accounts->Post("/{id}/delete", Bind(this, &Handlers::handleAdminAccountDelete));
  accounts->Post("/{id}/test", Bind(this, &Handlers::handleAdminAccountTest));
  accounts->Post("/{id}/models", Bind(this, &Handlers::handleAdminAccountSourceModels));
  admin.Mount("/admin/accounts", std::move(accounts));
  // Outside the account group because its path has no id: the account is a field of the request,
  // as chosen in a form.
  admin.Post("/admin/source-models", Bind(this, &Handlers::handleAdminSourceModels));
}

}  // namespace qv::web::admincatalog
