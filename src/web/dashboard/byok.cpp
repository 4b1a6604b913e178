// The page of the active workspace's own provider keys and its actions:
// add (answered with the page when its form is refused), edit, replace the
// secret, switch on or off and delete (each answered with a redirect to
// the page). Every action works on the active workspace only; a key of
// another workspace is answered as a missing one. Only the workspace's
// OWNERs and ADMINs act (a MEMBER is refused and changes nothing); each
// action commits with its audit entry, the secret masked, or not at all.
#include <boost/json.hpp>

#include "byok/byok.hpp"
#include "wire/format.hpp"
#include "constants/constants.hpp"
#include "core/text.hpp"
#include "web/kit/messages.hpp"
#include "httpapi/query.hpp"
#include "web/dashboard/dashboard.hpp"
#include "httpapi/session.hpp"
#include "views/dashboard/byok_page.hpp"
#include "platform/logger/logger.hpp"
#include "db/store.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a new/delete mismatch
// once it inlines their release into these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::web::dashboard {
namespace {

std::string ByokText(const MessageTable& t, std::string_view code) { return std::string(lookupMessage(t, code)); }

void byokRedirect(ResponseWriter& w, std::string_view key, std::string_view code) {
  w.Header().set(http::field::location, "/dashboard/byok?" + std::string(key) + "=" + std::string(code));
  w.WriteHeader(303);
}

// The form of the add and edit actions.
struct ByokForm {
  std::string label, wire_format, base_url, api_key;
  bool active = false;
};

ByokForm ReadForm(const Request& req) {
  const QueryValues form = ParseQuery(req.Body());
  ByokForm f;
  f.label = std::string(TrimSpace(formValue(form, "label")));
  f.wire_format = std::string(TrimSpace(formValue(form, "wire_format")));
  f.base_url = std::string(TrimSpace(formValue(form, "base_url")));
  f.api_key = formValue(form, "api_key");
  f.active = formValue(form, "active") == "1";
  return f;
}

// The code of a failed action.
std::string_view FailureCode(const Error& err) {
  if (err.Is(byok::ErrNotManager)) return "forbidden";
  if (err.Is(ErrAuditNotWritten)) return codes::Audit;
  if (err.Is(byok::ErrKeyNotFound) || err.Is(byok::ErrKeyNotOwned)) return "not-found";
  if (err.Is(byok::ErrKeyInUse)) return "in-use";
  if (const auto* v = byok::AsValidationError(err)) return v->Fields.contains("api_key") ? "rekey" : "invalid";
  return "server";
}

// Who acts and on which workspace: the signed-in user and the active
// workspace. Without either, or without the service, the action is
// answered err=server.
struct Actor {
  std::string user_id;
  std::string org_id;
};

std::optional<Actor> ActionActor(const Request& req, ResponseWriter& w, bool has_service) {
  const auto* user = UserFrom(req);
  const auto* org = OrgFrom(req);
  if (!has_service || user == nullptr || org == nullptr) {
    byokRedirect(w, "err", "server");
    return std::nullopt;
  }
  return Actor{user->ID, org->ID};
}

// The key when it belongs to the workspace; otherwise answered not-found.
Task<std::optional<sqlcgen::UserProviderKey>> OwnedKey(const byok::Service& svc, const std::string& id,
                                                       const std::string& org_id, ResponseWriter& w) {
  auto row = co_await svc.Get(id);
  if (!row || row->OrganizationID != org_id) {
    byokRedirect(w, "err", "not-found");
    co_return std::nullopt;
  }
  co_return std::move(*row);
}

// A key as its audit entry holds it: the secret only in its masked form.
std::string Snapshot(const byok::Service& svc, const sqlcgen::UserProviderKey& k) {
  boost::json::object o;
  o["active"] = k.Active;
  o["api_key"] = svc.Masked(k.ApiKeyCiphertext);
  o["base_url"] = k.BaseUrl ? boost::json::value(*k.BaseUrl) : boost::json::value(nullptr);
  o["label"] = k.Label;
  o["organization_id"] = k.OrganizationID;
  o["wire_format"] = k.WireFormat;
  return boost::json::serialize(o);
}

// The service's hook of an action: its audit entry, written in the
// action's own transaction, with the key before and after.
byok::TxHook AuditHook(PageKit& kit, const byok::Service& svc, const Request& req, std::string action) {
  return [&kit, &svc, &req, action = std::move(action)](const sqlcgen::Queries& q,
                                                        const byok::Change& c) -> Task<Result<void>> {
    const sqlcgen::UserProviderKey& key = c.After ? *c.After : *c.Before;
    std::optional<std::string> before, after;
    if (c.Before) before = Snapshot(svc, *c.Before);
    if (c.After) after = Snapshot(svc, *c.After);
    co_return co_await kit.auditIn(q, req, action, "user_provider_key", key.ID, std::move(before), std::move(after),
                                   "");
  };
}

}  // namespace

std::optional<std::string> Handlers::byokOrgID(const Request& req) const {
  if (const auto* o = OrgFrom(req)) return o->ID;
  return std::nullopt;
}

Task<views::ByokPage> Handlers::byokPage(const Request& req, views::ByokPage p) {
  const views::UserTail tail = co_await userTail(req);
  std::string notice = std::move(p.Tail.Notice);
  std::string error = std::move(p.Tail.Error);
  p.Tail = tail;
  p.Tail.Notice = std::move(notice);
  p.Tail.Error = std::move(error);
  // The gateway counts a quota of 0 or less as the default; so does the page.
  std::int64_t quota = co_await systemConfigInt64(constants::KeyBYOKQuotaPerMonth, 10000);
  if (quota <= 0) quota = 10000;
  p.QuotaLimit = quota;
  if (!byok_) {
    p.Tail.Error = ByokText(byokErrors(), "server");
    co_return p;
  }
  const auto org_id = byokOrgID(req);
  if (!org_id) co_return p;
  p.HasOrg = true;
  for (const auto& wf : wire::WireFormatOptions()) p.WireFormats.push_back({wf.Name, wf.Label, wf.KeyHint});
  if (p.FormWireFormat.empty()) p.FormWireFormat = "openai";
  auto list = co_await byok_->List(*org_id);
  if (!list) {
    log_->Error("dashboard: daftar kredensial BYOK gagal", {{"err", list.error()}, {"org_id", *org_id}});
    p.Tail.Error = ByokText(byokErrors(), "server");
    co_return p;
  }
  p.PeriodMonth = byok::PeriodMonth();
  for (const auto& k : *list) {
    views::ByokKeyRow r;
    r.ID = k.ID;
    r.Label = k.Label;
    r.Architecture = k.WireFormat;
    r.ArchitectureLabel = wire::WireFormatLabel(k.WireFormat);
    r.Masked = byok_->Masked(k.ApiKeyCiphertext);
    if (k.BaseUrl && !TrimSpace(*k.BaseUrl).empty()) r.BaseURL = *k.BaseUrl;
    r.Active = k.Active;
    r.QuotaLimit = p.QuotaLimit;
    sqlcgen::GetByokUsageParams params{k.ID, p.PeriodMonth};
    if (auto usage = co_await store_->Q().GetByokUsage(params)) {
      r.UsageCount = usage->RequestCount;
    } else if (!db::IsNoRows(usage.error())) {
      log_->Debug("dashboard: baca usage BYOK gagal", {{"err", usage.error()}, {"key_id", k.ID}});
    }
    p.Keys.push_back(std::move(r));
  }
  co_return p;
}

Task<void> Handlers::handleDashboardByok(Request& req, ResponseWriter& w) {
  views::ByokPage base;
  base.Tail.Notice = ByokText(byokNotices(), req.Query("notice"));
  base.Tail.Error = ByokText(byokErrors(), req.Query("err"));
  base.FormActive = true;
  const views::ByokPage p = co_await byokPage(req, std::move(base));
  render(req, w, [&](std::string& out) { views::DashboardByok(views::Html(out), p); });
}

Task<void> Handlers::handleDashboardByokCreate(Request& req, ResponseWriter& w) {
  ByokForm f = ReadForm(req);
  views::ByokPage base;
  base.FormLabel = f.label;
  base.FormWireFormat = f.wire_format;
  base.FormBaseURL = f.base_url;
  base.FormActive = f.active;
  const auto org_id = byokOrgID(req);
  const auto* user = UserFrom(req);
  if (!byok_ || user == nullptr) {
    base.Errors.emplace("_", ByokText(byokErrors(), "server"));
  } else if (!org_id) {
    base.Errors.emplace("_", "Pilih workspace aktif terlebih dahulu.");
  } else {
    byok::CreateInput in;
    in.OrganizationID = *org_id;
    in.WireFormat = f.wire_format;
    in.Label = f.label;
    in.APIKey = std::move(f.api_key);
    in.BaseURL = f.base_url;
    in.Active = f.active;
    auto created = co_await byok_->Create(std::move(in), user->ID, AuditHook(*this, *byok_, req, "byok.create"));
    if (created) {
      byokRedirect(w, "notice", "created");
      co_return;
    }
    const std::string_view code = FailureCode(created.error());
    if (const auto* v = byok::AsValidationError(created.error())) {
      base.Errors.insert(v->Fields.begin(), v->Fields.end());
    } else if (code != "server") {
      // Refused as a whole (a MEMBER, or no audit entry): the page's code.
      byokRedirect(w, "err", code);
      co_return;
    } else {
      log_->Error("dashboard: buat kredensial BYOK gagal", {{"err", created.error()}, {"org_id", *org_id}});
      base.Errors.emplace("_", ByokText(byokErrors(), "server"));
    }
  }
  views::ByokPage p = co_await byokPage(req, std::move(base));
  // A message that belongs to no field is the page's error text.
  if (auto it = p.Errors.find("_"); it != p.Errors.end()) p.Tail.Error = it->second;
  render(req, w, [&](std::string& out) { views::DashboardByok(views::Html(out), p); });
}

Task<void> Handlers::handleDashboardByokUpdate(Request& req, ResponseWriter& w) {
  const auto actor = ActionActor(req, w, byok_ != nullptr);
  if (!actor) co_return;
  const std::string id(req.Param("id"));
  ByokForm f = ReadForm(req);
  auto r = co_await byok_->UpdateMetadata(id, actor->org_id, actor->user_id, f.label, f.wire_format, f.base_url,
                                          f.active, std::move(f.api_key), AuditHook(*this, *byok_, req, "byok.update"));
  if (!r) {
    log_->Warn("dashboard: ubah kredensial BYOK gagal", {{"err", r.error()}, {"key_id", id}});
    byokRedirect(w, "err", FailureCode(r.error()));
    co_return;
  }
  byokRedirect(w, "notice", "updated");
}

Task<void> Handlers::handleDashboardByokRotate(Request& req, ResponseWriter& w) {
  const auto actor = ActionActor(req, w, byok_ != nullptr);
  if (!actor) co_return;
  const std::string id(req.Param("id"));
  const auto owned = co_await OwnedKey(*byok_, id, actor->org_id, w);
  if (!owned) co_return;
  std::string key = formValue(ParseQuery(req.Body()), "api_key");
  auto r = co_await byok_->Rotate(id, actor->org_id, actor->user_id, std::move(key),
                                  AuditHook(*this, *byok_, req, "byok.rotate"));
  if (!r) {
    log_->Warn("dashboard: rotasi kredensial BYOK gagal", {{"err", r.error()}, {"key_id", id}});
    // A blank secret is no form this page shows field messages for.
    const std::string_view code = FailureCode(r.error());
    byokRedirect(w, "err", code == "rekey" ? std::string_view("server") : code);
    co_return;
  }
  byokRedirect(w, "notice", "rotated");
}

Task<void> Handlers::handleDashboardByokToggle(Request& req, ResponseWriter& w) {
  const auto actor = ActionActor(req, w, byok_ != nullptr);
  if (!actor) co_return;
  const std::string id(req.Param("id"));
  const auto row = co_await OwnedKey(*byok_, id, actor->org_id, w);
  if (!row) co_return;
  auto r = co_await byok_->SetActive(id, actor->org_id, actor->user_id, !row->Active,
                                     AuditHook(*this, *byok_, req, "byok.toggle"));
  if (!r) {
    const std::string_view code = FailureCode(r.error());
    if (code == "server") {
      log_->Warn("dashboard: ubah status kredensial BYOK gagal", {{"err", r.error()}, {"key_id", id}});
    }
    byokRedirect(w, "err", code == "server" ? std::string_view("not-found") : code);
    co_return;
  }
  byokRedirect(w, "notice", "toggle");
}

Task<void> Handlers::handleDashboardByokDelete(Request& req, ResponseWriter& w) {
  const auto actor = ActionActor(req, w, byok_ != nullptr);
  if (!actor) co_return;
  const std::string id(req.Param("id"));
  // The service checks the role and the workspace first, then refuses while
  // unrevoked API keys use the key or when their number cannot be read.
  auto r = co_await byok_->Delete(id, actor->org_id, actor->user_id, AuditHook(*this, *byok_, req, "byok.delete"));
  if (!r) {
    const std::string_view code = FailureCode(r.error());
    if (code == "server") log_->Warn("dashboard: hapus kredensial BYOK gagal", {{"err", r.error()}, {"key_id", id}});
    byokRedirect(w, "err", code);
    co_return;
  }
  byokRedirect(w, "notice", "deleted");
}

}  // namespace qv::web::dashboard
