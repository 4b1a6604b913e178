// The administrators' payment gateway configurations at /admin/gateways:
// the list with each category's active gateway, the create-or-edit form and
// its save, the on/off toggle, activation within a category and delete.
//
// Secrets are write-only here: a posted secret is sealed with the keyring
// before it is stored, a blank one keeps what is stored, and neither the
// page, the audit log nor the logs ever see a plain or sealed secret (the
// audit snapshot only says whether one is present). Every change drops the
// payment service's configuration cache, which the server and the job
// runner share through Redis, so checkout and webhooks see it at once.
#include <boost/json.hpp>

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "db/store.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"
#include "httpapi/query.hpp"
#include "web/adminpay/adminpay.hpp"
#include "httpapi/session.hpp"
#include "payment/payment.hpp"
#include "platform/crypto/keyring.hpp"
#include "platform/id/id.hpp"
#include "platform/json/json.hpp"
#include "views/adminpay/admin_gateways.hpp"
#include "platform/logger/logger.hpp"

namespace qv::web::adminpay {
namespace {

constexpr std::string_view kGatewaysBase = "/admin/gateways";
constexpr std::string_view kTarget = "payment_gateway_config";
constexpr std::string_view kCategories[] = {"DOMESTIC", "INTERNATIONAL", "MANUAL"};

using GatewayErrors = std::map<std::string, std::string, std::less<>>;

std::string categoryLabel(std::string_view category) {
  if (category == "DOMESTIC") return "Domestik (IDR)";
  if (category == "INTERNATIONAL") return "Internasional (USD)";
  if (category == "MANUAL") return "Manual";
  return std::string(category);
}

bool HasText(const std::optional<std::string>& s) { return s && !s->empty(); }

// What the audit log keeps of a row: never a secret, only whether one is
// stored.
std::string gatewaySnapshot(const sqlcgen::PaymentGatewayConfig& g) {
  boost::json::object o;
  o["category"] = sqlcgen::ToString(g.Category);
  o["provider"] = g.Provider;
  o["display_name"] = g.DisplayName;
  o["active"] = g.IsActive;
  o["enabled"] = g.Enabled;
  o["has_secret"] = HasText(g.SecretEncrypted);
  o["has_webhook"] = HasText(g.WebhookSecretEncrypted);
  return boost::json::serialize(o);
}

// The request's form values: the URL query, and for a POST the body, whose
// values replace the query's of the same name.
// The audit entry of a change, written in the change's own transaction.
payment::ConfigStore::ChangeHook changeEntry(PageKit& kit, const Request& req, std::string action) {
  return [&kit, &req, action = std::move(action)](const sqlcgen::Queries& q,
                                                  const payment::ConfigStore::Change& c) -> Task<Result<void>> {
    co_return co_await kit.auditIn(q, req, action, std::string(kTarget), c.After.ID, gatewaySnapshot(c.Before),
                                   gatewaySnapshot(c.After), "");
  };
}

QueryValues FormValues(const Request& req) {
  QueryValues form = ParseQuery(req.RawQuery());
  if (req.Verb() == Method::POST) {
    for (auto& [name, values] : ParseQuery(req.Body())) form[name] = std::move(values);
  }
  return form;
}

views::GatewayFormValues gatewayFormFromRequest(const Request& req, views::GatewayFormValues base) {
  const QueryValues form = FormValues(req);
  auto trimmed = [&](std::string_view name) { return std::string(TrimSpace(formValue(form, name))); };
  base.ID = trimmed("id");
  base.DisplayName = trimmed("display_name");
  if (auto c = trimmed("category"); !c.empty()) base.Category = std::move(c);
  if (auto p = trimmed("provider"); !p.empty()) base.Provider = std::move(p);
  base.Secret = formValue(form, "secret");
  base.WebhookSecret = formValue(form, "webhook_secret");
  base.Config = formValue(form, "config");
  base.Enabled = !formValue(form, "enabled").empty();
  base.Bank = trimmed("bank");
  base.AccountNumber = trimmed("account_number");
  base.AccountHolder = trimmed("account_holder");
  base.Reference = trimmed("reference");
  return base;
}

// The manual adapter's instruction fields and the settings keys they are
// kept under.
std::array<std::pair<std::string_view, std::string views::GatewayFormValues::*>, 4> instructionFields() {
  return {{{"bank", &views::GatewayFormValues::Bank},
           {"account_number", &views::GatewayFormValues::AccountNumber},
           {"account_holder", &views::GatewayFormValues::AccountHolder},
           {"reference", &views::GatewayFormValues::Reference}}};
}

// The settings text with a manual configuration's instruction fields
// written in: a filled field sets its key, a blank one removes it. Other
// adapters' settings are kept as typed. config is a valid object (or
// null) text.
std::string withInstructions(const views::GatewayFormValues& f, std::string config) {
  if (f.Provider != "manual") return config;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(config, ec);
  if (ec) return config;
  if (!v.is_object()) {
    const auto fields = instructionFields();
    if (std::all_of(fields.begin(), fields.end(), [&](const auto& fd) { return (f.*(fd.second)).empty(); })) {
      return config;
    }
    v = boost::json::object{};
  }
  auto& o = v.as_object();
  for (const auto& [key, field] : instructionFields()) {
    if ((f.*field).empty()) {
      o.erase(key);
    } else {
      o[key] = f.*field;
    }
  }
  return boost::json::serialize(v);
}

bool ValidCategory(std::string_view c) {
  for (auto k : kCategories) {
    if (c == k) return true;
  }
  return false;
}

// A settings text the store can read back: blank, a JSON object, or null
// (which the store reads as no settings).
bool ValidConfig(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return true;
  auto doc = json::Document::Parse(t);
  return doc && (doc->Root().IsObject() || doc->Root().IsNull());
}

std::pair<views::GatewayFormValues, GatewayErrors> parseGatewayForm(const Request& req,
                                                                     const payment::Registry& registry) {
  views::GatewayFormValues f = gatewayFormFromRequest(req, {});
  GatewayErrors errs;
  if (!ValidCategory(f.Category)) errs["category"] = "Kategori tidak dikenal.";
  if (!registry.Get(f.Provider)) errs["provider"] = "Adapter tidak terdaftar.";
  if (f.DisplayName.empty()) errs["display_name"] = "Nama tampilan wajib diisi.";
  if (!ValidConfig(f.Config)) errs["config"] = "Config harus objek JSON yang valid.";
  return {std::move(f), std::move(errs)};
}

views::GatewayRow RowOf(const payment::Config& c) {
  return {.ID = c.ID,
          .Category = std::string(sqlcgen::ToString(c.Category)),
          .Provider = c.Provider,
          .DisplayName = c.DisplayName,
          .Active = c.Active,
          .Enabled = c.Enabled,
          .HasSecret = !c.Secret.empty(),
          .HasWebhook = !c.WebhookSecret.empty()};
}

// The three category cards; the last active row of a category names it.
std::vector<views::CategoryGroup> CategoryCards(const std::vector<views::GatewayRow>& rows) {
  std::map<std::string, std::string, std::less<>> active;
  for (const auto& r : rows) {
    if (r.Active) active[r.Category] = r.DisplayName + " (" + r.Provider + ")";
  }
  std::vector<views::CategoryGroup> out;
  for (auto c : kCategories) {
    const auto it = active.find(c);
    out.push_back({.Category = std::string(c),
                   .Label = categoryLabel(c),
                   .Active = it == active.end() ? std::string() : it->second});
  }
  return out;
}

// The edit form of a stored configuration: what the query names, and the
// stored row's values where it is silent (never its secrets), so that a
// form opened to rename a configuration keeps its settings and its state.
void FillFromRow(views::GatewayFormValues& f, const QueryValues& query, const sqlcgen::PaymentGatewayConfig& row) {
  auto silent = [&](std::string_view name) { return TrimSpace(formValue(query, name)).empty(); };
  if (silent("category")) f.Category = std::string(sqlcgen::ToString(row.Category));
  if (silent("provider")) f.Provider = row.Provider;
  if (silent("display_name")) f.DisplayName = row.DisplayName;
  if (silent("config")) f.Config = row.Config;
  if (!query.contains("enabled")) f.Enabled = row.Enabled;
  boost::system::error_code ec;
  const boost::json::value stored = boost::json::parse(row.Config, ec);
  if (ec || !stored.is_object()) return;
  for (const auto& [key, field] : instructionFields()) {
    const auto* v = stored.as_object().if_contains(key);
    if (silent(key) && v != nullptr && v->is_string()) f.*field = std::string(v->as_string());
  }
}

}  // namespace

std::vector<views::GatewayOption> Handlers::adapterOptions() const {
  std::vector<views::GatewayOption> out;
  const auto& reg = payment_->Registry();
  for (const auto& name : reg.Names()) {
    if (auto p = reg.Get(name)) out.push_back({.Provider = name, .DisplayName = p->Name()});
  }
  return out;
}

Task<void> Handlers::handleAdminGateways(Request& req, ResponseWriter& w) {
  views::AdminGatewaysPage page;
  page.Tail = adminTail(req);
  auto show = [&] { render(req, w, [&](std::string& out) { views::AdminGateways(views::Html(out), page); }); };
  auto list = co_await payment_->Configs().List();
  if (!list) {
    log_->Error("admin gateway: daftar gagal", {{"err", list.error()}});
    page.Tail.Error = ServerText();
  } else {
    for (const auto& c : *list) page.Gateways.push_back(RowOf(c));
  }
  page.Categories = CategoryCards(page.Gateways);
  page.Adapters = adapterOptions();
  // A query may name a configuration to edit; the secrets never come from
  // it. A new configuration's box starts ticked.
  views::GatewayFormValues base{.Config = "{}", .Enabled = true};
  page.Form = gatewayFormFromRequest(req, base);
  page.Form.Secret.clear();
  page.Form.WebhookSecret.clear();
  page.Form.Enabled = true;
  if (TrimSpace(page.Form.Config).empty()) page.Form.Config = "{}";
  if (!page.Form.ID.empty()) {
    if (auto row = co_await store_->Q().GetGatewayConfigByID(page.Form.ID)) {
      FillFromRow(page.Form, ParseQuery(req.RawQuery()), *row);
    }
  }
  show();
}

Task<void> Handlers::handleAdminGatewaysError(ResponseWriter& w, Request& req, views::AdminGatewaysPage page) {
  if (auto list = co_await payment_->Configs().List()) {
    for (const auto& c : *list) page.Gateways.push_back(RowOf(c));
  }
  page.Adapters = adapterOptions();
  // The secrets typed into the refused form are dropped, never echoed.
  page.Form.Secret.clear();
  page.Form.WebhookSecret.clear();
  w.WriteHeader(400);
  render(req, w, [&](std::string& out) { views::AdminGateways(views::Html(out), page); });
}

Task<void> Handlers::handleAdminGatewaySave(Request& req, ResponseWriter& w) {
  if (!keyring_) {
    redirectError(w, req, kGatewaysBase, codes::Server);
    co_return;
  }
  auto parsed = parseGatewayForm(req, payment_->Registry());
  views::GatewayFormValues form = std::move(parsed.first);
  GatewayErrors errs = std::move(parsed.second);
  auto refuse = [&]() -> Task<void> {
    views::AdminGatewaysPage page;
    page.Tail = adminTail(req);
    page.Errors = std::move(errs);
    page.Form = std::move(form);
    co_await handleAdminGatewaysError(w, req, std::move(page));
  };
  if (!errs.empty()) {
    co_await refuse();
    co_return;
  }
  sqlcgen::PaymentCategory category{};
  (void)sqlcgen::FromString(form.Category, category);

  // A readable message before the unique index would refuse the pair.
  const sqlcgen::GetGatewayConfigByCategoryProviderParams pair{.Category = category, .Provider = form.Provider};
  if (auto taken = co_await store_->Q().GetGatewayConfigByCategoryProvider(pair); taken && taken->ID != form.ID) {
    errs["provider"] = "Gateway " + form.Provider + " untuk kategori " + categoryLabel(form.Category) +
                       " sudah ada (" + taken->DisplayName + "). Ubah gateway itu atau pilih provider lain.";
    co_await refuse();
    co_return;
  }

  const std::string_view configText = TrimSpace(form.Config);
  const std::string config = withInstructions(form, configText.empty() ? std::string("{}") : std::string(configText));

  // A blank secret keeps the stored one; a given one is stored sealed.
  std::optional<std::string> secret, webhookSecret;
  for (auto [plain, sealed] : {std::pair{&form.Secret, &secret}, std::pair{&form.WebhookSecret, &webhookSecret}}) {
    const std::string_view text = TrimSpace(*plain);
    if (text.empty()) continue;
    auto enc = keyring_->Encrypt(text);
    if (!enc) {
      redirectError(w, req, kGatewaysBase, codes::Server);
      co_return;
    }
    *sealed = std::move(*enc);
  }

  // The configuration store makes each change in one locked step (a
  // category never ends with two active configurations) and drops the
  // cache after it.
  if (!form.ID.empty()) {
    // The adapter stays as it is; a row switched off or moved to another
    // category stops being active where it was; a blank secret keeps the
    // stored one.
    const sqlcgen::UpdateGatewayConfigParams up{.ID = form.ID,
                                                .DisplayName = form.DisplayName,
                                                .Config = config,
                                                .SecretEncrypted = secret,
                                                .WebhookSecretEncrypted = webhookSecret,
                                                .Enabled = form.Enabled,
                                                .Category = category};
    auto changed = co_await payment_->Configs().Update(up, changeEntry(*this, req, "payment.gateway.update"));
    if (!changed) {
      redirectFailure(w, req, kGatewaysBase, changed.error(), codes::admin::GatewayConfig, "admin gateway: perbarui gagal",
                      {{"err", changed.error()}}, {{payment::ErrNotFound, codes::NotFound}});
      co_return;
    }
  } else {
    // The first usable configuration of a category becomes its active one.
    const sqlcgen::CreateGatewayConfigParams cp{.ID = id::New(),
                                                .Category = category,
                                                .Provider = form.Provider,
                                                .DisplayName = form.DisplayName,
                                                .IsActive = false,
                                                .Enabled = form.Enabled,
                                                .Config = config,
                                                .SecretEncrypted = secret,
                                                .WebhookSecretEncrypted = webhookSecret};
    const payment::ConfigStore::RowHook entry = [&](const sqlcgen::Queries& q,
                                                    const sqlcgen::PaymentGatewayConfig& row) -> Task<Result<void>> {
      co_return co_await auditIn(q, req, "payment.gateway.create", std::string(kTarget), row.ID, std::nullopt,
                                 gatewaySnapshot(row), "");
    };
    auto row = co_await payment_->Configs().Create(cp, entry);
    if (!row) {
      redirectFailure(w, req, kGatewaysBase, row.error(), codes::admin::GatewayConfig, "admin gateway: simpan gagal",
                      {{"err", row.error()}});
      co_return;
    }
  }
  redirectNotice(w, req, kGatewaysBase, codes::admin::GatewaySaved, false);
}

Task<void> Handlers::handleAdminGatewayToggle(Request& req, ResponseWriter& w) {
  auto changed = co_await payment_->Configs().Toggle(std::string(chiURLParam(req, "id")),
                                                     changeEntry(*this, req, "payment.gateway.toggle"));
  if (!changed) {
    redirectFailure(w, req, kGatewaysBase, changed.error(), codes::Server, "admin gateway: toggle gagal",
                    {{"err", changed.error()}}, {{payment::ErrNotFound, codes::NotFound}});
    co_return;
  }
  redirectNotice(w, req, kGatewaysBase, codes::admin::GatewayToggled, false);
}

Task<void> Handlers::handleAdminGatewayActivate(Request& req, ResponseWriter& w) {
  // The category's other configurations stop being active in the same
  // locked step: parallel activations leave exactly one active.
  auto changed = co_await payment_->Configs().Activate(std::string(chiURLParam(req, "id")),
                                                       changeEntry(*this, req, "payment.gateway.activate"));
  if (!changed) {
    redirectFailure(w, req, kGatewaysBase, changed.error(), codes::Server, "admin gateway: aktifkan gagal",
                    {{"err", changed.error()}},
                    {{payment::ErrNotFound, codes::NotFound}, {payment::ErrGatewayDisabled, codes::admin::GatewayConfig}});
    co_return;
  }
  redirectNotice(w, req, kGatewaysBase, codes::admin::GatewayActivated, false);
}

Task<void> Handlers::handleAdminGatewayDelete(Request& req, ResponseWriter& w) {
  // A configuration with open purchases stays: their deliveries are
  // verified and settled through it alone.
  const std::string id(chiURLParam(req, "id"));
  const payment::ConfigStore::RowHook entry = [&](const sqlcgen::Queries& q,
                                                  const sqlcgen::PaymentGatewayConfig& row) -> Task<Result<void>> {
    co_return co_await auditIn(q, req, "payment.gateway.delete", std::string(kTarget), id, gatewaySnapshot(row),
                               std::nullopt, "");
  };
  auto before = co_await payment_->Configs().Delete(id, entry);
  if (!before) {
    redirectFailure(w, req, kGatewaysBase, before.error(), codes::Server, "admin gateway: hapus gagal",
                    {{"err", before.error()}},
                    {{payment::ErrNotFound, codes::NotFound}, {payment::ErrGatewayInUse, codes::admin::GatewayInUse}});
    co_return;
  }
  redirectNotice(w, req, kGatewaysBase, codes::admin::GatewayDeleted, false);
}

void Handlers::mountAdminGateways(RouteGroup& admin) {
  auto gateways = std::make_shared<httpapi::Router>();
  gateways->Get("/", Bind(this, &Handlers::handleAdminGateways));
  gateways->Post("/", Bind(this, &Handlers::handleAdminGatewaySave));
  gateways->Post("/{id}/toggle", Bind(this, &Handlers::handleAdminGatewayToggle));
  gateways->Post("/{id}/activate", Bind(this, &Handlers::handleAdminGatewayActivate));
  gateways->Post("/{id}/delete", Bind(this, &Handlers::handleAdminGatewayDelete));
  admin.Mount("/admin/gateways", std::move(gateways));
}

std::string ServerText() { return std::string(lookupMessage(paymentAdminErrors(), codes::Server)); }

}  // namespace qv::web::adminpay
