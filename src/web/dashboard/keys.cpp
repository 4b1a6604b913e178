// The API keys page and its actions: list with a status filter, create
// (answered with the page, which shows the new key once), rename, revoke
// and delete (answered with a redirect to the list).
#include "apikey/apikey.hpp"
#include "byok/byok.hpp"
#include "wire/format.hpp"
#include "core/text.hpp"
#include "org/org.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"
#include "httpapi/query.hpp"
#include "web/dashboard/dashboard.hpp"
#include "httpapi/session.hpp"
#include "views/format.hpp"
#include "views/dashboard/keys_page.hpp"
#include "platform/logger/logger.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a new/delete mismatch
// once it inlines their release into these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::web::dashboard {
namespace {

// These handlers serve the API keys page and carry out the actions posted from it. Showing the
// page and creating a key both go through keysPage, which reads the lists anew and keeps the form
// values, field errors and new key already placed in the page it is given. Rename, revoke and
// delete draw nothing: each passes ActionUser, makes its service call and leaves through
// keyRedirect with a notice or error code. Ownership is settled by the key service, which gets the
// user's ID with each call.
std::string ServerError() { return std::string(lookupMessage(keyErrors(), codes::Server)); }

views::KeyRow RowOf(const sqlcgen::ApiKey& k) {
  views::KeyRow r;
  r.ID = k.ID;
  r.Name = k.Name;
  r.Prefix = apikey::Masked(k.Prefix);
  r.BillingMode = std::string(sqlcgen::ToString(k.BillingMode));
  r.KeyType = std::string(sqlcgen::ToString(k.KeyType));
  r.LastUsedAt = fmtClock(k.LastUsedAt);
  r.LastUsedRel = views::TimeAgo(k.LastUsedAt);
  r.CreatedAt = fmtClock(k.CreatedAt);
  r.CreatedRel = views::TimeAgo(k.CreatedAt);
  r.Revoked = k.RevokedAt.has_value();
  r.RevokedAt = fmtClock(k.RevokedAt);
  r.RevokedRel = views::TimeAgo(k.RevokedAt);
  return r;
}

// 303 to the list with the notice, or the error when one is given, and the
// posted filter kept.
void keyRedirect(ResponseWriter& w, const Request& req, std::string_view notice, std::string_view err) {
  std::string to = "/dashboard/keys?";
  if (err.empty()) {
    to += "notice=";
    to += notice;
  } else {
    to += "err=";
    to += err;
  }
  // The filter comes from the posted body, as the action's own address carries none. It is
  // normalised before it joins the address, and an empty result adds no parameter at all.
  const std::string status = views::NormalizeKeyStatus(formValue(ParseQuery(req.Body()), "status"));
  if (!status.empty()) to += "&status=" + status;
  w.Header().set(http::field::location, to);
  w.WriteHeader(303);
}

// The signed-in user of a row action; without one, or without the key
// service, the action is answered err=server.
const sqlcgen::User* ActionUser(const Request& req, ResponseWriter& w, bool has_service) {
  const sqlcgen::User* user = UserFrom(req);
  if (user == nullptr || !has_service) {
    keyRedirect(w, req, "", codes::Server);
    return nullptr;
  }
  return user;
}

}  // namespace

// What the caller put in p survives, except Tail, which is replaced first. An error text for the
// page must therefore be set after this call, not before it. On an early return the page still has
// its form choices and filter, with the lists not yet read left empty.
Task<views::KeysPage> Handlers::keysPage(const Request& req, views::KeysPage p) {
  p.Tail = co_await userTail(req);
  p.BillingModes = {"AUTO", "CREDIT_ONLY", "BYOK"};
  p.KeyTypes = {"PLATFORM", "BYOK"};
  if (p.FormKeyType.empty()) p.FormKeyType = "PLATFORM";
  p.Filter = views::NormalizeKeyStatus(req.Query("status"));
  p.MaxActive = static_cast<int>(apikey::kMaxActiveKeys);
  p.RenameID = std::string(TrimSpace(req.Query("rename")));
  const sqlcgen::User* user = UserFrom(req);
  if (!keys_ || user == nullptr) {
    p.Tail.Error = ServerError();
    co_return p;
  }
  // Own provider credentials belong to the workspace, so without an active one there are none to
  // offer. A failed listing leaves the choice empty and the rest of the page works.
  if (const auto* org = OrgFrom(req); byok_ && org != nullptr) {
    if (auto creds = co_await byok_->List(org->ID)) {
      for (const auto& c : *creds) {
        // Inactive credentials are left out, so the form cannot offer them for a new key.
        if (c.Active) p.ByokKeys.push_back({c.ID, c.Label + " \u00B7 " + wire::WireFormatLabel(c.WireFormat)});
      }
    }
  }
  p.HasByokKeys = !p.ByokKeys.empty();
  auto list = co_await keys_->List(user->ID);
  if (!list) {
    log_->Error("dashboard: daftar kunci gagal", {{"err", list.error()}, {"user_id", user->ID}});
    p.Tail.Error = ServerError();
    co_return p;
  }
  for (const auto& k : *list) {
    const bool revoked = k.RevokedAt.has_value();
    // Counted before the filter, since the count is set against MaxActive. With three active and
    // two revoked keys, a filter matching only revoked ones lists two rows and the count still
    // reads 3.
    if (!revoked) ++p.ActiveCount;
    if (views::KeyMatchesStatus(p.Filter, revoked)) p.Keys.push_back(RowOf(k));
  }
  // Owners and admins of a shared workspace also see what the other
  // members charge to it; for anyone else the listing is refused and
  // nothing shows.
  if (const auto* org = OrgFrom(req); org != nullptr && org->Type != sqlcgen::OrganizationType::PERSONAL) {
    if (auto org_keys = co_await org_->OrgKeys(org->ID, user->ID)) {
      p.ManagesOrg = true;
      for (const auto& k : *org_keys) {
        // The user's own keys are already in p.Keys and would otherwise show twice. Members' keys
        // pass the same filter but do not add to ActiveCount, which is about this user's keys
        // alone.
        if (k.UserID == user->ID || !views::KeyMatchesStatus(p.Filter, k.RevokedAt.has_value())) continue;
        // The joined row is rebuilt as a plain key so that RowOf formats both lists alike. The
        // values are given by position, so their order must follow the fields of sqlcgen::ApiKey;
        // a change to that struct has to be carried over here.
        const sqlcgen::ApiKey row{k.ID, k.UserID, k.OrganizationID, k.Name, k.KeyHash, k.Prefix, k.BillingMode,
                                  k.KeyType, k.UserProviderKeyID, k.LastUsedAt, k.RevokedAt, k.CreatedAt, k.UpdatedAt};
        views::KeyRow r = RowOf(row);
        r.OwnerEmail = k.OwnerEmail;
        p.MemberKeys.push_back(std::move(r));
      }
    } else if (!org_keys.error().Is(org::ErrForbidden) && !org_keys.error().Is(org::ErrNotMember)) {
      log_->Error("dashboard: daftar kunci workspace gagal", {{"err", org_keys.error()}, {"org_id", org->ID}});
    }
  }
  co_return p;
}

Task<void> Handlers::handleDashboardKeys(Request& req, ResponseWriter& w) {
  views::KeysPage empty;
  const views::KeysPage p = co_await keysPage(req, std::move(empty));
  render(req, w, [&](std::string& out) { views::DashboardKeys(views::Html(out), p); });
}

// The answer is drawn directly rather than redirected to, because the new key exists in readable
// form only in this request's result. Checks run from the name to the user, the workspace and the
// credential, and the first failure ends the request with one answer.
Task<void> Handlers::handleDashboardKeyCreate(Request& req, ResponseWriter& w) {
  const QueryValues form = ParseQuery(req.Body());
  // What was typed, kept unchanged as the template for each answer: refusals copy it and add
  // errors, so the user does not fill in the form again.
  views::KeysPage base;
  base.FormName = std::string(TrimSpace(formValue(form, "name")));
  base.FormBillingMode = ToUpperASCII(TrimSpace(formValue(form, "billing_mode")));
  base.FormKeyType = ToUpperASCII(TrimSpace(formValue(form, "key_type")));
  if (base.FormKeyType.empty()) base.FormKeyType = "PLATFORM";
  base.FormProviderKeyID = std::string(TrimSpace(formValue(form, "user_provider_key_id")));

  // keysPage has to run first, as it replaces Tail and would wipe the error text set after it. The
  // header must likewise be set before render sends the answer.
  auto show = [&](views::KeysPage page) -> Task<void> {
    page = co_await keysPage(req, std::move(page));
    // A message that belongs to no field is the page's error text.
    if (auto it = page.Errors.find("_"); it != page.Errors.end()) page.Tail.Error = it->second;
    // The new key must not stay in any cache.
    if (!page.NewKey.empty()) w.Header().set(http::field::cache_control, "no-store");
    render(req, w, [&](std::string& out) { views::DashboardKeys(views::Html(out), page); });
  };
  auto refuse = [&](std::string field, std::string message) -> Task<void> {
    views::KeysPage page = base;
    page.Errors.emplace(std::move(field), std::move(message));
    co_await show(std::move(page));
  };

  // Only the verdict is used here; the trimmed text itself goes on to Create. Checking early puts
  // the message beside the name field before any workspace or credential is looked up.
  if (auto name = apikey::NormalizeName(base.FormName); !name) {
    views::KeysPage page = base;
    if (const auto* v = apikey::AsValidationError(name.error())) page.Errors.insert(v->Fields.begin(), v->Fields.end());
    co_await show(std::move(page));
    co_return;
  }
  const sqlcgen::User* user = UserFrom(req);
  if (user == nullptr || !keys_) {
    co_await refuse("_", ServerError());
    co_return;
  }
  // Anything but CREDIT_ONLY counts as AUTO, an empty or unknown value included. A posted BYOK
  // mode also becomes AUTO here, since that billing is reached only through the key type below.
  const std::string applied = base.FormBillingMode == "CREDIT_ONLY" ? "CREDIT_ONLY" : "AUTO";
  const auto org_id = co_await orgIDForUser(req, user->ID);
  if (!org_id) {
    co_await refuse("organization_id", "Pilih workspace yang valid.");
    co_return;
  }
  std::string billing = applied;
  // For a platform key the type stays empty and the credential unset, even if the form posted a
  // credential ID along with it.
  std::string key_type;
  std::optional<std::string> provider_key;
  if (base.FormKeyType == "BYOK") {
    if (!byok_) {
      co_await refuse("key_type", "Fitur BYOK tidak aktif.");
      co_return;
    }
    if (base.FormProviderKeyID.empty()) {
      co_await refuse("user_provider_key_id", "Pilih kredensial BYOK.");
      co_return;
    }
    // The credential is resolved against the chosen workspace, so an ID belonging to another one
    // is refused. The resolved route is not used; only its success matters.
    if (auto route = co_await byok_->Resolve(base.FormProviderKeyID, *org_id); !route) {
      co_await refuse("user_provider_key_id", "Kredensial tidak valid untuk workspace ini.");
      co_return;
    }
    billing = "BYOK";
    key_type = "BYOK";
    provider_key = base.FormProviderKeyID;
  }
  auto created = co_await keys_->Create(user->ID, *org_id, base.FormName, billing, key_type, provider_key);
  if (!created) {
    views::KeysPage page = base;
    // Validation errors go to their fields and the key limit to the page text. Only the remaining
    // failures are logged, because the first two are ordinary user mistakes.
    if (const auto* v = apikey::AsValidationError(created.error())) {
      page.Errors.insert(v->Fields.begin(), v->Fields.end());
    } else if (created.error().Is(apikey::ErrKeyLimit)) {
      page.Errors.emplace("_", lookupMessage(keyErrors(), codes::KeyLimit));
    } else {
      log_->Error("dashboard: buat kunci gagal", {{"err", created.error()}, {"user_id", user->ID}});
      page.Errors.emplace("_", ServerError());
    }
    co_await show(std::move(page));
    co_return;
  }
  views::KeysPage page = base;
  page.NewKey = std::move(created->Key);
  page.FormName.clear();
  // The form goes back to the mode worked out from the input, not the one stored. After a BYOK key
  // posted with mode BYOK, the key is billed as BYOK while the form shows AUTO.
  page.FormBillingMode = applied;
  co_await show(std::move(page));
}

Task<void> Handlers::handleDashboardKeyRevoke(Request& req, ResponseWriter& w) {
  const sqlcgen::User* user = ActionUser(req, w, keys_ != nullptr);
  if (user == nullptr) co_return;
  const std::string id(chiURLParam(req, "id"));
  // Revoke reports through this flag whether the revocation has reached everywhere; if it turns
  // false, the notice is the pending one.
  bool everywhere = true;
  auto r = co_await keys_->Revoke(id, user->ID, &everywhere);
  // Another member's key: an owner or admin of the workspace it is charged
  // to may revoke it too.
  const auto* org = OrgFrom(req);
  // Only an unknown key leads to the second try, so other failures of the first call are not
  // hidden by it. If the workspace refuses too, the first error is the one logged and the answer
  // is the same not-found.
  if (!r && r.error().Is(apikey::ErrUnknownKey) && org != nullptr) {
    if (auto by_org = co_await org_->RevokeOrgKey(org->ID, user->ID, id); by_org) {
      log_->Info("dashboard: kunci anggota dicabut", {{"key_id", id}, {"org_id", org->ID}, {"user_id", user->ID}});
      keyRedirect(w, req, codes::KeyRevoked, "");
      co_return;
    }
  }
  if (!r) {
    log_->Warn("dashboard: cabut kunci gagal", {{"err", r.error()}, {"key_id", id}, {"user_id", user->ID}});
    keyRedirect(w, req, "", codes::NotFound);
    co_return;
  }
  keyRedirect(w, req, everywhere ? codes::KeyRevoked : codes::KeyRevokedPending, "");
}

Task<void> Handlers::handleDashboardKeyRename(Request& req, ResponseWriter& w) {
  const sqlcgen::User* user = ActionUser(req, w, keys_ != nullptr);
  if (user == nullptr) co_return;
  const std::string id(chiURLParam(req, "id"));
  std::string name = formValue(ParseQuery(req.Body()), "name");
  if (auto r = co_await keys_->Rename(id, user->ID, std::move(name)); !r) {
    // A bad name gets its own code so the user can correct it. Other failures are logged and
    // answered as not found, which does not tell a foreign key from a missing one.
    if (apikey::AsValidationError(r.error()) != nullptr) {
      keyRedirect(w, req, "", codes::KeyName);
      co_return;
    }
    log_->Warn("dashboard: ganti nama kunci gagal", {{"err", r.error()}, {"key_id", id}, {"user_id", user->ID}});
    keyRedirect(w, req, "", codes::NotFound);
    co_return;
  }
  keyRedirect(w, req, codes::KeyRenamed, "");
}

Task<void> Handlers::handleDashboardKeyDelete(Request& req, ResponseWriter& w) {
  const sqlcgen::User* user = ActionUser(req, w, keys_ != nullptr);
  if (user == nullptr) co_return;
  const std::string id(chiURLParam(req, "id"));
  if (auto r = co_await keys_->Delete(id, user->ID); !r) {
    // A key has to be revoked before it can be deleted. This refusal is an expected one, so it is
    // answered with its own code and not logged.
    if (r.error().Is(apikey::ErrKeyNotRevoked)) {
      keyRedirect(w, req, "", codes::NotRevoked);
      co_return;
    }
    log_->Warn("dashboard: hapus kunci gagal", {{"err", r.error()}, {"key_id", id}, {"user_id", user->ID}});
    keyRedirect(w, req, "", codes::NotFound);
    co_return;
  }
  keyRedirect(w, req, codes::KeyDeleted, "");
}

}  // namespace qv::web::dashboard
