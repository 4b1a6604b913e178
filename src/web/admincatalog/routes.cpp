// The route console: the list of every route, the new and edit forms,
// create, update, switch on or off, delete and the connection test; and the
// inline rate cells of routes and models. Pages answer form posts with a
// redirect carrying a notice or error code; a refused form comes back with
// status 422, the posted values and the messages under their fields.
#include <boost/json.hpp>

#include "billing/money/money.hpp"
#include "catalog/service/service.hpp"
#include "core/text.hpp"
#include "db/store.hpp"
#include "web/admincatalog/routes.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"
#include "httpapi/query.hpp"
#include "web/admincatalog/admincatalog.hpp"
#include "httpapi/session.hpp"
#include "views/admincatalog/admin_common.hpp"
#include "views/admincatalog/admin_routes_pages.hpp"
#include "platform/logger/logger.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a new/delete mismatch
// once it inlines their release into these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::web::admincatalog {
namespace {

// Answers the admin pages' requests for routes and for inline rates. Handlers read rows straight
// from store_ but make every change through catalog_, handing it an audit hook with the state
// before and after. A posted form runs through parseMappingForm, then mappingInput, then the
// catalog call; messages from the form or from the service lead back to renderMappingForm. An
// inline rate edit is saved first and the row is then read again, so the cell is drawn from what
// is stored.
constexpr std::string_view kList = "/admin/mappings";

// Used where no page or redirect is given, such as a failed read or an unknown rate component. The
// header must be set before WriteHeader sends the status, and the body comes last.
void plainText(ResponseWriter& w, int status, std::string_view text) {
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n");
}

// "in", "out" or "per_image" from the body's "field"; empty when it is
// none of them.
std::string inlineRateField(const Request& req) {
  // The check against three fixed names matters further on: rateOf treats any other name as the
  // per-image rate, so callers answer 400 on an empty result before they go on.
  const std::string f(TrimSpace(formValue(ParseQuery(req.Body()), "field")));
  if (f == "in" || f == "out" || f == "per_image") return f;
  return "";
}

// Shown beside the cell when the typed text is present but cannot be used as a rate;
// saveInlineRate returns it as the refusal.
constexpr std::string_view kInlineRateMessage = "Tarif harus angka dolar tidak negatif, contoh 0.30.";

// The body's "usd" as credits; nothing for a blank, unreadable or negative
// text.
std::optional<decimal::Decimal> inlineRateValue(const Request& req) {
  const std::string text(TrimSpace(formValue(ParseQuery(req.Body()), "usd")));
  if (text.empty()) return std::nullopt;
  // The parser's own message is dropped here, as the inline cell has one fixed message for every
  // unusable text.
  auto rate = parseRateUSDText("usd", text);
  if (!rate) return std::nullopt;
  return std::move(*rate);
}

// One rate of a model or route row, by its component name.
template <class Row>
const auto& rateOf(std::string_view component, const Row& r) {
  // The result refers into the row, so it must not outlive it. All three fields need the same
  // type, or the deduced return type fails to compile. Models and routes both fit because only the
  // field names have to match.
  if (component == "in") return r.RateIn;
  if (component == "out") return r.RateOut;
  return r.RatePerImage;
}

// A route may have no rate of its own, in which case the text is empty.
std::string mappingRateValue(std::string_view component, const sqlcgen::AiAccountModel& m) {
  return formatOptionalRate(rateOf(component, m));
}

std::string modelRateValue(std::string_view component, const sqlcgen::Model& m) {
  return rateUSDText(rateOf(component, m));
}

// The audit value of an inline rate edit: the component and the credits
// as plain decimal text (0.30 dollars give "300"); null where a route
// has no rate of its own.
std::string rateAudit(std::string_view component, const std::optional<decimal::Decimal>& rate) {
  // For the "in" rate at 0.30 dollars the result is {"rateField":"in","rate":"300"}.
  // saveInlineRate calls this twice, for the old and the new rate, so both sides of the audit
  // entry have the same shape.
  boost::json::object o;
  o["rateField"] = component;
  if (rate) {
    // The rate is written as a JSON string, which keeps its decimal digits exact instead of
    // passing them through a floating-point number.
    o["rate"] = money::TrimZeros(rate->String());
  } else {
    // The key stays in the object with null, so an entry shows that there was no rate rather than
    // leaving the question open.
    o["rate"] = nullptr;
  }
  return boost::json::serialize(o);
}

}  // namespace

// Paths inside each router are relative to its mount point: "/{id}/rate" is reached as
// "/admin/mappings/{id}/rate". All actions that change something are posts; the gets only show
// pages.
void Handlers::mountAdminRoutes(RouteGroup& admin) {
  auto mappings = std::make_shared<httpapi::Router>();
  mappings->Get("/", Bind(this, &Handlers::handleAdminMappings));
  mappings->Post("/", Bind(this, &Handlers::handleAdminMappingCreate));
  mappings->Get("/new", Bind(this, &Handlers::handleAdminMappingNew));
  mappings->Get("/{id}", Bind(this, &Handlers::handleAdminMappingEdit));
  mappings->Post("/{id}", Bind(this, &Handlers::handleAdminMappingUpdate));
  mappings->Post("/{id}/toggle", Bind(this, &Handlers::handleAdminMappingToggle));
  mappings->Post("/{id}/delete", Bind(this, &Handlers::handleAdminMappingDelete));
  mappings->Post("/{id}/test", Bind(this, &Handlers::handleAdminMappingTest));
  mappings->Post("/{id}/rate", Bind(this, &Handlers::handleAdminMappingRate));
  // This prefix must stay equal to kList, from which the redirects of the handlers are built.
  admin.Mount("/admin/mappings", std::move(mappings));
  auto market = std::make_shared<httpapi::Router>();
  market->Get("/", Bind(this, &Handlers::handleAdminMarket));
  market->Post("/fetch", Bind(this, &Handlers::handleAdminMarketFetch));
  market->Post("/select", Bind(this, &Handlers::handleAdminMarketSelect));
  market->Post("/markup", Bind(this, &Handlers::handleAdminMarketMarkup));
  market->Post("/apply", Bind(this, &Handlers::handleAdminMarketApply));
  market->Post("/apply-all", Bind(this, &Handlers::handleAdminMarketApplyAll));
  admin.Mount("/admin/market", std::move(market));
}

// Gives the choices for the model field of the route form. A failed query is returned to the
// caller, not logged here.
Task<Result<std::vector<views::SelectOption>>> Handlers::modelOptions(const Request& req) {
  (void)req;
  auto models = co_await store_->Q().ListModels();
  if (!models) co_return Fail(models.error());
  std::vector<views::SelectOption> out;
  out.reserve(models->size());
  for (auto& m : *models) {
    views::SelectOption o;
    // Inactive models stay in the list and are only marked, so a route can be prepared for them
    // and an existing route still finds its model. An inactive model named "Demo" with slug "demo"
    // reads "Demo (nonaktif) · demo".
    o.Label = m.DisplayName + (m.Active ? "" : " (nonaktif)") + " · " + m.Slug;
    // The option's Slug field carries the model's ID here; the real slug appears only in the
    // label.
    o.Slug = std::move(m.ID);
    out.push_back(std::move(o));
  }
  co_return out;
}

// Either list may fail on its own: it then stays empty and the form is still shown with the rest.
// Both the first showing of the form and its return after a refusal use this.
Task<void> Handlers::fillMappingOptions(const Request& req, views::MappingFormPage& p) {
  if (auto a = co_await accountOptions(req)) p.Accounts = std::move(*a);
  if (auto m = co_await modelOptions(req)) p.Models = std::move(*m);
}

Task<void> Handlers::handleAdminMappings(Request& req, ResponseWriter& w) {
  auto rows = co_await catalog_.AllMappings();
  if (!rows) {
    log_->Error("admin: daftar pemetaan gagal", {{"err", rows.error()}});
    plainText(w, 500, "gagal memuat pemetaan");
    co_return;
  }
  views::MappingsPage p;
  p.Tail = adminTail(req);
  p.Search = searchText(req);
  p.Mappings = mappingRowsAll(*rows);
  // The lambda holds p by reference, which works because p lives in this coroutine's frame while
  // render runs.
  render(req, w, [&](std::string& out) { views::AdminMappings(views::Html(out), p); });
}

Task<void> Handlers::handleAdminMappingNew(Request& req, ResponseWriter& w) {
  views::MappingFormPage p;
  p.Tail = adminTail(req);
  p.IsNew = true;
  // A new route starts switched on unless the admin clears the box.
  p.Mapping.Active = true;
  // The query can name an account and a model, so a link from elsewhere can open the form with
  // both already chosen.
  p.Mapping.AiAccountID = req.Query("account_id");
  p.Mapping.ModelID = req.Query("model_id");
  co_await fillMappingOptions(req, p);
  render(req, w, [&](std::string& out) { views::AdminMappingForm(views::Html(out), p); });
}

// The form page again with the posted values and their messages.
Task<void> Handlers::renderMappingForm(Request& req, ResponseWriter& w, bool is_new, views::MappingFormValues values,
                                     std::map<std::string, std::string> errors) {
  // The values and errors are taken by value because this is a coroutine: they must live in its
  // own frame across the wait for the option lists.
  views::MappingFormPage p;
  p.Tail = adminTail(req);
  p.IsNew = is_new;
  p.Mapping = std::move(values);
  p.Errors = std::move(errors);
  co_await fillMappingOptions(req, p);
  // The status has to be set before render writes the body.
  w.WriteHeader(422);
  render(req, w, [&](std::string& out) { views::AdminMappingForm(views::Html(out), p); });
}

namespace {

std::map<std::string, std::string> errorMap(const catalog::ValidationError& v) {
  // Keys are form field names, or "_" for a message about the whole form. Should Fields repeat a
  // key, the map keeps the first message.
  return {v.Fields.begin(), v.Fields.end()};
}

// The page's messages for a failed save: the service's field messages, or
// the failure's text under "_" (unless the form set one) for anything
// else, a fault logged as what.
std::map<std::string, std::string> saveErrors(const PageKit& kit, catalog::ValidationError form, const Error& err,
                                              std::string_view what, logger::Attrs attrs) {
  // A validation refusal is the user's to correct, so it returns before failureCode is reached and
  // replaces whatever form held.
  if (const auto* v = catalog::AsValidationError(err)) return errorMap(*v);
  // failureCode turns the error into a code, and adminErrors gives the text for that code, so the
  // raw error text does not reach the page.
  form.Add("_", lookupMessage(adminErrors(), kit.failureCode(err, codes::Server, what, attrs)));
  return errorMap(form);
}

}  // namespace

Task<void> Handlers::handleAdminMappingCreate(Request& req, ResponseWriter& w) {
  // The form is checked in two stages: its own messages stop the request before the catalog is
  // called, and the service may still refuse the input afterwards.
  auto [values, errs] = parseMappingForm(req);
  if (errs.HasErrors()) {
    co_await renderMappingForm(req, w, true, std::move(values), errorMap(errs));
    co_return;
  }
  // mappingInput only reads values, which must stay intact because a refused save shows them again
  // below.
  catalog::MappingInput in = mappingInput(values);
  // There is no state before a creation, hence the nullopt; mappingAfter supplies the other side
  // of the audit entry.
  auto created = co_await catalog_
                     .CreateMapping(adminID(req), std::move(in),
                                    auditHook(req, "mapping.create", "ai_account_model", std::nullopt, mappingAfter(),
                                              ""));
  if (!created) {
    auto shown = saveErrors(*this, std::move(errs), created.error(), "admin: buat pemetaan gagal",
                            {{"err", created.error()}});
    co_await renderMappingForm(req, w, true, std::move(values), std::move(shown));
    co_return;
  }
  // The redirect goes to the new route's own page, using the ID the catalog returned. Reloading
  // that page does not post the form again.
  redirectNotice(w, req, std::string(kList) + "/" + created->ID, codes::admin::MappingCreated, false);
}

Task<void> Handlers::handleAdminMappingEdit(Request& req, ResponseWriter& w) {
  const std::string id(req.Param("id"));
  auto m = co_await store_->Q().GetMappingByID(id);
  if (!m) {
    // A missing row is an ordinary outcome, answered with a notice on the list; any other read
    // failure is logged and answered with 500.
    if (db::IsNoRows(m.error())) {
      redirectError(w, req, kList, codes::NotFound);
    } else {
      log_->Error("admin: baca pemetaan gagal", {{"err", m.error()}, {"id", id}});
      plainText(w, 500, "gagal memuat pemetaan");
    }
    co_return;
  }
  views::MappingFormPage p;
  p.Tail = adminTail(req);
  p.IsNew = false;
  p.Mapping = mappingFormValues(*m);
  co_await fillMappingOptions(req, p);
  render(req, w, [&](std::string& out) { views::AdminMappingForm(views::Html(out), p); });
}

Task<void> Handlers::handleAdminMappingUpdate(Request& req, ResponseWriter& w) {
  const std::string id(req.Param("id"));
  // The form is read before the stored row, but its messages wait: a missing route is answered
  // first, whatever was posted.
  auto [values, errs] = parseMappingForm(req);
  auto stored = co_await store_->Q().GetMappingByID(id);
  if (!stored) {
    if (db::IsNoRows(stored.error())) {
      redirectError(w, req, kList, codes::NotFound);
    } else {
      log_->Error("admin: baca pemetaan gagal", {{"err", stored.error()}, {"id", id}});
      plainText(w, 500, "gagal memuat pemetaan");
    }
    co_return;
  }
  // A route's account and model never change, whatever the form posts.
  values.ID = id;
  // These assignments must come before both uses of values below, so that the form shown again and
  // the input to the catalog carry the stored ids.
  values.AiAccountID = stored->AiAccountID;
  values.ModelID = stored->ModelID;
  if (errs.HasErrors()) {
    co_await renderMappingForm(req, w, false, std::move(values), errorMap(errs));
    co_return;
  }
  catalog::MappingInput in = mappingInput(values);
  // The snapshot is built from the row read above, before the update runs, so the audit entry
  // holds the state as it was.
  auto updated = co_await catalog_
                     .UpdateMapping(id, adminID(req), std::move(in),
                                    auditHook(req, "mapping.update", "ai_account_model", mappingSnapshot(*stored),
                                              mappingAfter(), ""));
  if (!updated) {
    auto shown = saveErrors(*this, std::move(errs), updated.error(), "admin: ubah pemetaan gagal",
                            {{"err", updated.error()}, {"id", id}});
    co_await renderMappingForm(req, w, false, std::move(values), std::move(shown));
    co_return;
  }
  redirectNotice(w, req, std::string(kList) + "/" + id, codes::admin::MappingUpdated, false);
}

// The new state is the opposite of the stored one; the form posts no wanted state. The audit
// action is the same as for an edit, and only the reason text tells a switch apart.
Task<void> Handlers::handleAdminMappingToggle(Request& req, ResponseWriter& w) {
  const std::string id(req.Param("id"));
  auto stored = co_await store_->Q().GetMappingByID(id);
  if (!stored) {
    redirectError(w, req, kList, codes::NotFound);
    co_return;
  }
  auto saved = co_await catalog_
                   .SetMappingActive(id, !stored->Active, adminID(req),
                                     auditHook(req, "mapping.update", "ai_account_model", mappingSnapshot(*stored),
                                               mappingAfter(), "toggle status rute"));
  if (!saved) {
    redirectFailure(w, req, kList, saved.error(), codes::Server, "admin: toggle pemetaan gagal",
                    {{"err", saved.error()}, {"id", id}});
    co_return;
  }
  redirectBack(w, req, kList, codes::admin::MappingToggled);
}

Task<void> Handlers::handleAdminMappingDelete(Request& req, ResponseWriter& w) {
  const std::string id(req.Param("id"));
  auto stored = co_await store_->Q().GetMappingByID(id);
  if (!stored) {
    redirectError(w, req, kList, codes::NotFound);
    co_return;
  }
  // The route is read beforehand because its snapshot must be taken while the row still exists;
  // the audit entry has nothing on the after side.
  if (auto r = co_await catalog_
                   .DeleteMapping(id, auditHook(req, "mapping.delete", "ai_account_model", mappingSnapshot(*stored), nullptr,
                                                ""));
      !r) {
    redirectFailure(w, req, kList, r.error(), codes::Server, "admin: hapus pemetaan gagal",
                    {{"err", r.error()}, {"id", id}});
    co_return;
  }
  redirectNotice(w, req, kList, codes::admin::MappingDeleted, true);
}

Task<void> Handlers::handleAdminMappingTest(Request& req, ResponseWriter& w) {
  const std::string id(req.Param("id"));
  // A probe that ran and failed still counts as a result here, with OK false. The error branch is
  // for tests that could not be carried out, and it writes no audit entry.
  auto probe = co_await catalog_.TestMappingConnection(id);
  if (!probe) {
    views::ConnectionTestView v;
    // An unreadable key gets its own message, since the provider was not the cause, and is not
    // logged as an internal fault.
    if (probe.error().Is(catalog::ErrCredentialUnreadable)) {
      v = testResultView(false, "Kunci tidak bisa dibaca", "Ciphertext rusak atau versi kunci enkripsi tidak tersedia.",
                         0, std::nullopt);
    } else if (db::IsNoRows(probe.error())) {
      v = testResultView(false, "Pemetaan tidak ditemukan.", "", 0, std::nullopt);
    } else {
      log_->Error("admin: uji pemetaan gagal", {{"err", probe.error()}, {"id", id}});
      v = testResultView(false, "Uji koneksi gagal", "Terjadi kesalahan internal saat menghubungi provider.", 0,
                         std::nullopt);
    }
    renderTestFragment(req, w, v);
    co_return;
  }
  boost::json::object after{{"ok", probe->OK},
                            {"title", probe->Title},
                            {"latencyMs", probe->LatencyMS},
                            {"message", probe->Message}};
  // The status is left out of the entry when the probe has none.
  if (probe->Status) after["status"] = *probe->Status;
  co_await auditRecord(req, "account.testConnection", "ai_account_model", id, std::nullopt,
                       boost::json::serialize(after), "uji koneksi manual");
  renderTestFragment(req, w, probeResultView(*probe));
}

void Handlers::renderRateCell(ResponseWriter& w, Request& req, std::string_view kind, std::string_view id,
                            std::string_view component, std::string_view value, std::string_view refusal) {
  // The flag before the refusal is true for a route and false for a model; only a route's rate may
  // be absent.
  render(req, w, [&](std::string& out) {
    views::InlineRateCell(views::Html(out), kind, id, component, value, kind != "model", refusal);
  });
}

// Saves an inline rate edit of a model (or of a route) when the form
// carries a value: the catalog change with its audit row, or the failure
// logged. A missing row is answered by the caller's read-back.
Task<std::string> Handlers::saveInlineRate(Request& req, bool model, const std::string& id,
                                           const std::string& component) {
  // A blank text means no change and no refusal. A route's own rate therefore cannot be removed
  // through this cell; the full form does that.
  const std::string text(TrimSpace(formValue(ParseQuery(req.Body()), "usd")));
  if (text.empty()) co_return std::string();
  auto rate = inlineRateValue(req);
  // Blank was handled above, so nothing here means the text was unreadable or negative.
  if (!rate) co_return std::string(kInlineRateMessage);
  auto& catalog = catalog_;
  // The rate as it stands, for the entry's "before".
  std::optional<decimal::Decimal> prior;
  // Holds the failure of the read first and of the save later; the save is reached only while it
  // is empty.
  std::optional<Error> failed;
  if (model) {
    if (auto m = co_await store_->Q().GetModelByID(id)) {
      prior = rateOf(component, *m);
    } else {
      failed = std::move(m.error());
    }
  } else {
    if (auto m = co_await store_->Q().GetMappingByID(id)) {
      prior = rateOf(component, *m);
    } else {
      failed = std::move(m.error());
    }
  }
  if (failed) {
    // An empty refusal sends the caller on to its own read, which finds no row and answers 404.
    if (db::IsNoRows(*failed)) co_return std::string();
    log_->Error("admin: baca tarif gagal", {{"err", *failed}, {"id", id}});
    co_return std::string(lookupMessage(adminErrors(), codes::Server));
  }
  // Changing the "in" rate from 0.30 to 0.45 dollars records "300" before and "450" after. Both
  // texts are made before the save, from the row just read and the rate just parsed.
  auto hook = auditHook(req, model ? "model.update" : "mapping.update", model ? "model" : "ai_account_model",
                        rateAudit(component, prior), fixedAfter(rateAudit(component, *rate)),
                        "penyuntingan tarif inline");
  if (model) {
    if (auto r = co_await catalog.SetModelRate(id, component, *rate, adminID(req), hook); !r) {
      failed = std::move(r.error());
    }
  } else {
    if (auto r = co_await catalog.SetMappingRate(id, component, *rate, adminID(req), hook); !r) {
      failed = std::move(r.error());
    }
  }
  if (!failed) co_return std::string();
  if (db::IsNoRows(*failed)) co_return std::string();
  if (const auto* v = catalog::AsValidationError(*failed)) {
    // Only a message for "rate" fits beside the cell; a validation error without one falls through
    // to the general text for its code.
    if (auto m = v->Field("rate"); !m.empty()) co_return m;
  }
  const std::string_view code =
      failureCode(*failed, codes::Server, model ? "admin: ubah tarif model gagal" : "admin: ubah tarif pemetaan gagal",
                  {{"err", *failed}, {"id", id}});
  co_return std::string(lookupMessage(adminErrors(), code));
}

Task<void> Handlers::handleAdminModelRate(Request& req, ResponseWriter& w) {
  const std::string id(req.Param("id"));
  const std::string component = inlineRateField(req);
  if (component.empty()) {
    plainText(w, 400, "komponen tarif tidak dikenal");
    co_return;
  }
  // An empty refusal means the rate was saved, the text was blank or the row is missing; the read
  // that follows tells the last case apart.
  const std::string refusal = co_await saveInlineRate(req, true, id, component);
  auto model = co_await store_->Q().GetModelByID(id);
  if (!model) {
    plainText(w, 404, "model tidak ditemukan");
    co_return;
  }
  // A refused cell keeps what was typed, with the reason beside it.
  const std::string typed(TrimSpace(formValue(ParseQuery(req.Body()), "usd")));
  // Typing "abc" brings the cell back with "abc" and the refusal, while a saved edit shows the
  // rate as read back from the store.
  renderRateCell(w, req, "model", id, component, refusal.empty() ? modelRateValue(component, *model) : typed, refusal);
}

Task<void> Handlers::handleAdminMappingRate(Request& req, ResponseWriter& w) {
  const std::string id(req.Param("id"));
  const std::string component = inlineRateField(req);
  if (component.empty()) {
    plainText(w, 400, "komponen tarif tidak dikenal");
    co_return;
  }
  // The false selects the route branch, so id is taken as a route's ID and the rate is that
  // route's override.
  const std::string refusal = co_await saveInlineRate(req, false, id, component);
  auto m = co_await store_->Q().GetMappingByID(id);
  if (!m) {
    plainText(w, 404, "pemetaan tidak ditemukan");
    co_return;
  }
  const std::string typed(TrimSpace(formValue(ParseQuery(req.Body()), "usd")));
  // After a blank post on a route without its own rate, the cell comes back empty.
  renderRateCell(w, req, "mapping", id, component, refusal.empty() ? mappingRateValue(component, *m) : typed, refusal);
}

}  // namespace qv::web::admincatalog
