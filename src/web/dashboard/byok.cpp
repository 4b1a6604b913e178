// The page of the active workspace's own provider keys and its actions:
// add (answered with the page when refused), edit, replace the secret,
// switch on or off and delete (each answered with a redirect to the page).
// Every action works on the active workspace only; a key of another
// workspace is answered as a missing one.
#include "byok/byok.hpp"
#include "catalog/wire_format.hpp"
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

// The code of a failed edit, rotation, switch or delete.
std::string_view FailureCode(const Error& err) {
  if (err.Is(byok::ErrKeyNotFound) || err.Is(byok::ErrKeyNotOwned)) return "not-found";
  if (err.Is(byok::ErrKeyInUse)) return "in-use";
  if (const auto* v = byok::AsValidationError(err)) return v->Fields.contains("api_key") ? "rekey" : "invalid";
  return "server";
}

// The active workspace of an edit, rotation, switch or delete; without it,
// or without the service, the action is answered err=server.
std::optional<std::string> ActionOrg(const Request& req, ResponseWriter& w, bool has_service) {
  const auto* org = OrgFrom(req);
  if (!has_service || org == nullptr) {
    byokRedirect(w, "err", "server");
    return std::nullopt;
  }
  return org->ID;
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
  for (const auto& wf : catalog::WireFormatOptions()) p.WireFormats.push_back({wf.Name, wf.Label, wf.KeyHint});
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
    r.ArchitectureLabel = catalog::WireFormatLabel(k.WireFormat);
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
  if (!byok_) {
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
    auto created = co_await byok_->Create(std::move(in));
    if (created) {
      byokRedirect(w, "notice", "created");
      co_return;
    }
    if (const auto* v = byok::AsValidationError(created.error())) {
      base.Errors.insert(v->Fields.begin(), v->Fields.end());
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
  const auto org_id = ActionOrg(req, w, byok_ != nullptr);
  if (!org_id) co_return;
  const std::string id(req.Param("id"));
  ByokForm f = ReadForm(req);
  auto r = co_await byok_->UpdateMetadata(id, *org_id, f.label, f.wire_format, f.base_url, f.active,
                                          std::move(f.api_key));
  if (!r) {
    log_->Warn("dashboard: ubah kredensial BYOK gagal", {{"err", r.error()}, {"key_id", id}});
    byokRedirect(w, "err", FailureCode(r.error()));
    co_return;
  }
  byokRedirect(w, "notice", "updated");
}

Task<void> Handlers::handleDashboardByokRotate(Request& req, ResponseWriter& w) {
  const auto org_id = ActionOrg(req, w, byok_ != nullptr);
  if (!org_id) co_return;
  const std::string id(req.Param("id"));
  const auto owned = co_await OwnedKey(*byok_, id, *org_id, w);
  if (!owned) co_return;
  std::string key = formValue(ParseQuery(req.Body()), "api_key");
  if (auto r = co_await byok_->Rotate(id, *org_id, std::move(key)); !r) {
    log_->Warn("dashboard: rotasi kredensial BYOK gagal", {{"err", r.error()}, {"key_id", id}});
    byokRedirect(w, "err", "server");
    co_return;
  }
  byokRedirect(w, "notice", "rotated");
}

Task<void> Handlers::handleDashboardByokToggle(Request& req, ResponseWriter& w) {
  const auto org_id = ActionOrg(req, w, byok_ != nullptr);
  if (!org_id) co_return;
  const std::string id(req.Param("id"));
  const auto row = co_await OwnedKey(*byok_, id, *org_id, w);
  if (!row) co_return;
  if (auto r = co_await byok_->SetActive(id, *org_id, !row->Active); !r) {
    byokRedirect(w, "err", "not-found");
    co_return;
  }
  byokRedirect(w, "notice", "toggle");
}

Task<void> Handlers::handleDashboardByokDelete(Request& req, ResponseWriter& w) {
  const auto org_id = ActionOrg(req, w, byok_ != nullptr);
  if (!org_id) co_return;
  const std::string id(req.Param("id"));
  // The service checks the workspace first, then refuses while unrevoked
  // API keys use the key or when their number cannot be read.
  if (auto r = co_await byok_->Delete(id, *org_id); !r) {
    const std::string_view code = FailureCode(r.error());
    if (code == "server") log_->Warn("dashboard: hapus kredensial BYOK gagal", {{"err", r.error()}, {"key_id", id}});
    byokRedirect(w, "err", code);
    co_return;
  }
  byokRedirect(w, "notice", "deleted");
}

}  // namespace qv::web::dashboard
