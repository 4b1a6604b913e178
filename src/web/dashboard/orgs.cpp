// The organisations page, its form actions, the workspace switch and the
// tail every signed-in user page shares.
#include <boost/json.hpp>

#include "auth/auth.hpp"
#include "web/kit/money_text.hpp"
#include "billing/ledger.hpp"
#include "billing/money/money.hpp"
#include "core/text.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"
#include "httpapi/query.hpp"
#include "web/dashboard/dashboard.hpp"
#include "httpapi/session.hpp"
#include "org/org.hpp"
#include "views/dashboard/orgs_page.hpp"
#include "platform/logger/logger.hpp"
#include "config/config.hpp"

namespace qv::web::dashboard {
namespace {

namespace json = boost::json;

// Form actions on an organisation share one path: each handler builds a call that reads its fields
// and invokes the service, and orgAction checks the user and the rate, runs the call, then
// answers. The service runs a hook with its own queries, through which the audit entry is written.
// Outcomes travel as short codes in the redirect address, and orgsPage turns them back into texts
// with the two message tables. Refused input is drawn at once instead, with the typed values kept.
// The workspace switch stands apart from this path and only sets which organisation is active.
const MessageTable& orgNotices() {
  static const MessageTable t = {
      {"created", "Organisasi dibuat. Kamu sekarang menjadi OWNER-nya."},
      {"renamed", "Nama workspace diperbarui."},
      {"invited", "Undangan dikirim. Undangan aktif setelah orang itu masuk."},
      {"invite-revoked", "Undangan dibatalkan."},
      {"role-updated", "Peran anggota diperbarui."},
      {"member-removed", "Anggota dikeluarkan dari organisasi."},
      {"transferred", "Credit berhasil dipindahkan."},
      {"switched", "Workspace aktif diganti."},
  };
  return t;
}

// The keys are the codes orgErrorCode returns, plus too-many, which orgAction sends itself. A new
// code needs a row here, or the page has no text for it.
const MessageTable& orgErrors() {
  static const MessageTable t = {
      {"notfound", "Organisasi tidak ditemukan."},
      {"forbidden", "Kamu tidak berwenang untuk aksi ini."},
      {"last-owner", "Owner terakhir tidak bisa diturunkan atau dihapus."},
      {"already-member", "Orang itu sudah menjadi anggota."},
      {"not-member", "Pengguna itu bukan anggota."},
      {"insufficient", "Saldo organisasi tidak cukup untuk transfer ini."},
      {"self-invite", "Tidak bisa mengundang diri sendiri."},
      {"invalid", "Input tidak valid. Periksa kembali."},
      {"too-many", "Terlalu banyak aksi dalam waktu singkat. Coba lagi dalam beberapa menit."},
      {std::string(codes::Audit), "Aksi dibatalkan: jejak auditnya tidak dapat ditulis. Coba lagi."},
      {"server", "Terjadi kesalahan di server. Coba lagi."},
  };
  return t;
}

// A form value from the body, else from the query string.
std::string BodyOrQuery(const Request& req, std::string_view name) {
  // The body wins as soon as it holds the name, even with an empty text: the query string is used
  // only when the body has no such field at all.
  const QueryValues form = ParseQuery(req.Body());
  if (const auto it = form.find(name); it != form.end() && !it->second.empty()) return it->second.front();
  return req.Query(name);
}

// A map of texts as JSON, names in ascending order.
std::string Texts(std::initializer_list<std::pair<std::string_view, std::string>> kv) {
  // The map does the sorting and the JSON object keeps the order of insertion, so the same facts
  // give the same text however the caller lists them: slug then name comes out as name then slug.
  // If a name is given twice, the first one stays.
  const std::map<std::string_view, std::string> sorted(kv.begin(), kv.end());
  json::object o;
  for (const auto& [k, v] : sorted) o[k] = v;
  return json::serialize(o);
}

// Plain decimal text without trailing zeros: 1500.000000 gives "1500".
std::string PlainDecimal(const decimal::Decimal& d) {
  std::string s = d.String();
  // Zeros are cut only behind a decimal point; without this test 1500 would shrink to 15. 0.500000
  // becomes 0.5, while 1500.000000 first becomes "1500." and then loses the point as well.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

}  // namespace

// Maps a failure to the code that goes into the address, so internal error texts do not reach the
// browser. Anything not recognised becomes server. Each code returned must also be a key of
// orgErrors.
std::string_view orgErrorCode(const Error& err) {
  if (err.Is(ErrAuditNotWritten)) return codes::Audit;
  if (org::AsValidationError(err) != nullptr) return "invalid";
  if (err.Is(org::ErrNotFound)) return "notfound";
  if (err.Is(org::ErrForbidden)) return "forbidden";
  if (err.Is(org::ErrLastOwner)) return "last-owner";
  if (err.Is(org::ErrAlreadyMember)) return "already-member";
  if (err.Is(org::ErrNotMember)) return "not-member";
  if (err.Is(org::ErrInsufficientBalance)) return "insufficient";
  if (err.Is(org::ErrSelfInvite)) return "self-invite";
  return "server";
}

void Handlers::orgRedirect(ResponseWriter& w, std::string_view key, std::string_view code) {
  QueryValues q;
  // Any key other than notice is treated as err, so a mistyped key shows up as an error and not as
  // a success.
  q[key == "notice" ? "notice" : "err"] = {std::string(code)};
  w.Header().set(http::field::location, "/dashboard/orgs?" + EncodeQuery(q));
  w.WriteHeader(303);
}

namespace {

views::MembershipView ViewOf(const org::Membership& m, std::string_view active_id) {
  views::MembershipView v;
  v.ID = m.Org.ID;
  v.Name = m.Org.Name;
  v.Slug = m.Org.Slug;
  v.Type = std::string(sqlcgen::ToString(m.Org.Type));
  v.Role = std::string(sqlcgen::ToString(m.role));
  v.IsActive = m.Org.ID == active_id;
  v.IsOwner = m.role == sqlcgen::OrganizationRole::OWNER;
  return v;
}

}  // namespace

Task<void> Handlers::handleDashboardOrgs(Request& req, ResponseWriter& w) {
  views::OrgsPage empty;  // named: a braced temporary in co_await is destroyed twice
  const views::OrgsPage p = co_await orgsPage(req, std::move(empty));
  render(req, w, [&](std::string& out) { views::DashboardOrgs(views::Html(out), p); });
}

// Fills the page around what the caller already put in p: Errors and Form pass through untouched,
// Tail is replaced. Only a missing user or a failed workspace list stops it early with an error.
// Later reads that fail are logged and leave their own section empty, so the rest of the page
// stays usable.
Task<views::OrgsPage> Handlers::orgsPage(const Request& req, views::OrgsPage p) {
  p.Tail = co_await userTail(req);
  p.RoleOptions = {"ADMIN", "MEMBER"};
  // A message from userTail has precedence over the code in the address. The code serves only as a
  // lookup key, so text written into the address is not shown on the page.
  if (p.Tail.Error.empty()) p.Tail.Error = std::string(lookupMessage(orgErrors(), TrimSpace(req.Query("err"))));
  if (p.Tail.Notice.empty()) p.Tail.Notice = std::string(lookupMessage(orgNotices(), TrimSpace(req.Query("notice"))));
  const sqlcgen::User* user = UserFrom(req);
  const std::string server_error(lookupMessage(orgErrors(), "server"));
  if (user == nullptr) {
    p.Tail.Error = server_error;
    co_return p;
  }
  auto list = co_await org_->ListForUser(user->ID);
  if (!list) {
    log_->Error("org: daftar gagal", {{"err", list.error()}, {"user_id", user->ID}});
    p.Tail.Error = server_error;
    co_return p;
  }
  for (const auto& m : *list) {
    p.Memberships.push_back(ViewOf(m, p.Tail.ActiveOrgID));
    // A copy, not a reference: the vector may move its elements as it grows.
    if (p.Memberships.back().IsActive) p.Active = p.Memberships.back();
  }
  // The active ID may match no membership, for instance after the user left that workspace; the
  // first one then stands in. After this line an empty Active.ID means the user has no workspace
  // at all.
  if (p.Active.ID.empty() && !p.Memberships.empty()) p.Active = p.Memberships.front();
  p.IsOwner = p.Active.IsOwner;
  // Rights follow the user's role in the workspace shown, not in any other. This flag decides
  // which controls appear and whether invitations are read. The actions themselves do not rely on
  // it, as they hand the acting user's ID to the service.
  p.CanManage = org::roleRank(p.Active.Role) > 1;
  if (p.Active.ID.empty()) co_return p;
  if (auto members = co_await org_->Members(p.Active.ID); !members) {
    log_->Error("org: anggota gagal", {{"err", members.error()}, {"org_id", p.Active.ID}});
  } else {
    for (const auto& m : *members) {
      views::OrgMemberRow r;
      r.UserID = m.UserID;
      r.Email = m.Email;
      // A missing or blank name leaves the field unset.
      if (m.Name && !TrimSpace(*m.Name).empty()) r.Name = *m.Name;
      r.Role = std::string(sqlcgen::ToString(m.role));
      r.JoinedAt = fmtClock(m.JoinedAt);
      r.IsSelf = m.UserID == user->ID;
      // Managers get no controls on their own row.
      r.CanEdit = p.CanManage && !r.IsSelf;
      r.IsOwner = m.role == sqlcgen::OrganizationRole::OWNER;
      p.Members.push_back(std::move(r));
    }
  }
  if (p.CanManage) {
    if (auto invites = co_await org_->Invites(p.Active.ID); !invites) {
      log_->Error("org: undangan gagal", {{"err", invites.error()}, {"org_id", p.Active.ID}});
    } else {
      for (const auto& i : *invites) {
        p.Invites.push_back({i.ID, i.Email, std::string(sqlcgen::ToString(i.role)), i.InviterEmail, fmtClock(i.CreatedAt)});
      }
    }
  }
  // The ledger is optional; without it, or when the read fails, the balance texts keep their
  // defaults instead of showing a made-up zero.
  if (ledger_) {
    auto bal = co_await ledger_->Balance(user->ID, p.Active.ID);
    if (!bal) {
      log_->Error("org: saldo gagal", {{"err", bal.error()}, {"org_id", p.Active.ID}});
    } else {
      p.Balance.Balance = creditText(bal->Balance);
      p.Balance.BalanceUSD = balanceFigure(bal->Balance).USD;
      p.Balance.TotalPurchased = creditText(bal->Row.TotalPurchased);
      p.Balance.TotalConsumed = creditText(bal->Row.TotalConsumed);
    }
  }
  for (const auto& m : p.Memberships) {
    // The shown workspace is the source of a transfer, so it is not offered as the destination.
    if (m.ID != p.Active.ID) p.TransferTargets.push_back({m.ID, m.Name, m.Slug, m.Type, m.Role});
  }
  co_return p;
}

// The cookie is a response header, so this must run before the redirect or page is written. It
// does not check membership: callers pass an organisation the user has just created, been given as
// default, or been checked against.
Task<void> Handlers::activateWorkspace(ResponseWriter& w, const std::string& user_id, const std::string& org_id) {
  SetActiveOrgCookie(*cfg_, w, org_id);
  // Remembered for the next sign-in; the switch itself holds without it.
  const sqlcgen::SetLastWorkspaceParams p{.UserID = user_id, .OrganizationID = org_id};
  if (auto r = co_await store_->Q().SetLastWorkspace(p); !r) {
    log_->Warn("org: workspace terakhir tidak tersimpan", {{"err", r.error()}, {"user_id", user_id}});
  }
}

// What one action records. Removals and outgoing credit fill before, while creations and changes
// fill after, each as the JSON made by Texts; the side left unset has nothing recorded.
struct OrgAudit {
  std::string target;  // the organisation
  std::optional<std::string> before, after;
};

namespace {

// Gives an input refused in this layer the same error type the service uses, so orgAction shows
// both in the same way.
Error InvalidField(std::string field, std::string message) {
  org::ValidationError v;
  v.Add(std::move(field), std::move(message));
  return org::AsError(std::move(v));
}

}  // namespace

// Every form action: it needs the service and a signed-in user, runs call
// as that user, and answers with the page and the error code of a failure,
// or with the notice of the success. call hands the entry to the service's
// hook, so the change commits with its audit entry or not at all.
Task<void> Handlers::orgAction(Request& req, ResponseWriter& w, std::string_view action, std::string_view notice,
                               std::string_view form, const OrgCall& call) {
  const sqlcgen::User* user = UserFrom(req);
  if (user == nullptr) {
    orgRedirect(w, "err", "server");
    co_return;
  }
  // Admission comes before the call, so an action over the limit changes nothing and writes no
  // audit entry.
  if (!co_await userActionAdmitted(user->ID)) {
    orgRedirect(w, "err", "too-many");
    co_return;
  }
  // The entry refers to req and action of this frame, so it may be used only while call is being
  // awaited and must not be stored for later. The queries come from the hook, not from store_: an
  // entry written through another connection would stay behind when the change is rolled back.
  const OrgEntry entry = [&](const sqlcgen::Queries& q, OrgAudit a) -> Task<Result<void>> {
    co_return co_await auditIn(q, req, std::string(action), "organization", std::move(a.target), std::move(a.before),
                               std::move(a.after), "");
  };
  auto done = co_await call(*user, entry);
  if (!done) {
    // A refused input comes back on the page, in its form, each message
    // under its field and what was typed still there, as the key form does.
    const auto* invalid = org::AsValidationError(done.error());
    // An error without any field cannot be shown in a form and takes the redirect below. The test
    // also guards the use of the first field further down.
    if (invalid != nullptr && invalid->HasErrors()) {
      views::OrgsPage p;
      // The form's name goes in front because several forms share field names: create.name and
      // rename.name must not light up together.
      for (const auto& [field, message] : invalid->Fields) p.Errors[std::string(form) + "." + field] = message;
      for (const auto& [field, values] : ParseQuery(req.Body())) {
        if (!values.empty()) p.Form[std::string(form) + "." + field] = values.front();
      }
      // Errors and Form are filled before this call and kept by it, but Tail is rebuilt inside it,
      // so the error text has to be set afterwards.
      p = co_await orgsPage(req, std::move(p));
      // The forms with fields of their own mark them; a row's control (a
      // member's role) has no place for a message, so the page says it.
      const bool marked = form == "create" || form == "rename" || form == "invite" || form == "transfer";
      p.Tail.Error = marked ? std::string("Periksa isian yang ditandai.") : invalid->Fields.begin()->second;
      render(req, w, [&](std::string& out) { views::DashboardOrgs(views::Html(out), p); });
      co_return;
    }
    // Failures other than field errors lose what was typed; only the code survives the redirect.
    orgRedirect(w, "err", orgErrorCode(done.error()));
    co_return;
  }
  orgRedirect(w, "notice", notice);
}

Task<void> Handlers::handleDashboardOrgCreate(Request& req, ResponseWriter& w) {
  const OrgCall call = [&](const sqlcgen::User& user, const OrgEntry& entry) -> Task<Result<void>> {
    std::string name = formValue(ParseQuery(req.Body()), "name");
    // This hook receives the stored row, because the ID and slug are known only once the
    // organisation exists. The entry therefore records the name and slug as stored, not as posted.
    const org::RowHook hook = [&](const sqlcgen::Queries& q, const sqlcgen::Organization& o) -> Task<Result<void>> {
      OrgAudit a{o.ID, std::nullopt, Texts({{"name", o.Name}, {"slug", o.Slug}})};
      co_return co_await entry(q, std::move(a));
    };
    auto created = co_await org_->Create(user.ID, std::move(name), hook);
    if (!created) co_return Fail(created.error());
    // Reached only after Create has succeeded, so a refused or unaudited creation leaves the
    // current workspace active.
    co_await activateWorkspace(w, user.ID, created->ID);
    co_return Ok();
  };
  co_await orgAction(req, w, "org.create", "created", "create", call);
}

Task<void> Handlers::handleDashboardOrgRename(Request& req, ResponseWriter& w) {
  const OrgCall call = [&](const sqlcgen::User& user, const OrgEntry& entry) -> Task<Result<void>> {
    const std::string id(req.Param("id"));
    const std::string name = formValue(ParseQuery(req.Body()), "name");
    const org::TxHook hook = [&](const sqlcgen::Queries& q, const std::string&) -> Task<Result<void>> {
      // The name is trimmed for the entry, while the service gets the posted text and applies its
      // own rules. The ID is known from the path, so the hook's second argument is not needed.
      OrgAudit a{id, std::nullopt, Texts({{"name", std::string(TrimSpace(name))}})};
      co_return co_await entry(q, std::move(a));
    };
    co_return co_await org_->Rename(id, user.ID, name, hook);
  };
  co_await orgAction(req, w, "org.rename", "renamed", "rename", call);
}

Task<void> Handlers::handleDashboardOrgInvite(Request& req, ResponseWriter& w) {
  const OrgCall call = [&](const sqlcgen::User& user, const OrgEntry& entry) -> Task<Result<void>> {
    const std::string id(req.Param("id"));
    const QueryValues form = ParseQuery(req.Body());
    const auto role = org::ParseRole(formValue(form, "role"));
    // Stopped before the service is called, so an unknown role sends no invitation. The message
    // lands under invite.role with the typed address still in the form.
    if (!role) co_return Fail(InvalidField("role", "Peran tidak dikenal."));
    const std::string email = formValue(form, "email");
    // The parsed role is turned back into text, so the service and the audit entry get one
    // spelling whatever the form posted.
    const std::string role_text(sqlcgen::ToString(*role));
    const org::TxHook hook = [&](const sqlcgen::Queries& q, const std::string&) -> Task<Result<void>> {
      // Recorded trimmed and in lower case, so entries for one person can be matched however the
      // address was typed.
      OrgAudit a{id, std::nullopt, Texts({{"email", ToLowerASCII(TrimSpace(email))}, {"role", role_text}})};
      co_return co_await entry(q, std::move(a));
    };
    co_return co_await org_->Invite(id, user.ID, email, role_text, user.Email, hook);
  };
  co_await orgAction(req, w, "org.invite", "invited", "invite", call);
}

Task<void> Handlers::handleDashboardOrgInviteRevoke(Request& req, ResponseWriter& w) {
  const OrgCall call = [&](const sqlcgen::User& user, const OrgEntry& entry) -> Task<Result<void>> {
    const std::string id(req.Param("id"));
    const std::string invite(req.Param("inviteID"));
    const org::TxHook hook = [&](const sqlcgen::Queries& q, const std::string&) -> Task<Result<void>> {
      // The invitation's ID goes in before, since nothing is left afterwards.
      OrgAudit a{id, Texts({{"invite_id", invite}}), std::nullopt};
      co_return co_await entry(q, std::move(a));
    };
    co_return co_await org_->RevokeInvite(id, user.ID, invite, hook);
  };
  co_await orgAction(req, w, "org.invite.revoke", "invite-revoked", "invite-revoke", call);
}

Task<void> Handlers::handleDashboardOrgMemberRole(Request& req, ResponseWriter& w) {
  const OrgCall call = [&](const sqlcgen::User& user, const OrgEntry& entry) -> Task<Result<void>> {
    const std::string id(req.Param("id"));
    const std::string target(req.Param("userID"));
    const auto role = org::ParseRole(formValue(ParseQuery(req.Body()), "role"));
    // The role form has no place for field messages, so orgAction shows this text as the error of
    // the whole page.
    if (!role) co_return Fail(InvalidField("role", "Peran tidak dikenal."));
    const std::string role_text(sqlcgen::ToString(*role));
    const org::TxHook hook = [&](const sqlcgen::Queries& q, const std::string&) -> Task<Result<void>> {
      // The entry names both the member and the new role; the organisation alone would not tell
      // whose role changed. The old role is not recorded.
      OrgAudit a{id, std::nullopt, Texts({{"user_id", target}, {"role", role_text}})};
      co_return co_await entry(q, std::move(a));
    };
    co_return co_await org_->SetMemberRole(id, user.ID, target, role_text, hook);
  };
  co_await orgAction(req, w, "org.member.role", "role-updated", "role", call);
}

Task<void> Handlers::handleDashboardOrgMemberRemove(Request& req, ResponseWriter& w) {
  const OrgCall call = [&](const sqlcgen::User& user, const OrgEntry& entry) -> Task<Result<void>> {
    const std::string id(req.Param("id"));
    const std::string target(req.Param("userID"));
    const org::TxHook hook = [&](const sqlcgen::Queries& q, const std::string&) -> Task<Result<void>> {
      OrgAudit a{id, Texts({{"user_id", target}}), std::nullopt};
      co_return co_await entry(q, std::move(a));
    };
    // A failed removal returns before the workspace is touched, so a last owner who is refused
    // stays where they are.
    if (auto r = co_await org_->RemoveMember(id, user.ID, target, hook); !r) co_return Fail(r.error());
    // Users who leave switch to their oldest remaining workspace, if any.
    if (target == user.ID) {
      // The comparison with id keeps the user from being switched back into the organisation just
      // left. If there is no other one, or the lookup fails, nothing is switched and the removal
      // still counts as done.
      if (auto def = co_await auth_.DefaultOrg(user.ID); def && def->ID != id) {
        co_await activateWorkspace(w, user.ID, def->ID);
      }
    }
    co_return Ok();
  };
  co_await orgAction(req, w, "org.member.remove", "member-removed", "remove", call);
}

Task<void> Handlers::handleDashboardOrgTransfer(Request& req, ResponseWriter& w) {
  const OrgCall call = [&](const sqlcgen::User& user, const OrgEntry& entry) -> Task<Result<void>> {
    const std::string id(req.Param("id"));
    const QueryValues form = ParseQuery(req.Body());
    // In credit, as the balance and the ledger read: "1.500" is fifteen
    // hundred, "0,5" a half.
    auto typed = money::ParseRate(creditInputText(formValue(form, "amount_credit")));
    // Text that is no number, zero and negative amounts are refused alike. Letting a negative one
    // through would ask for credit to flow the other way.
    if (!typed || typed->Sign() <= 0) {
      co_return Fail(InvalidField("amount", "Isi jumlah credit lebih dari nol, contoh 1.500."));
    }
    const decimal::Decimal credits = *typed;
    const std::string to(TrimSpace(formValue(form, "to_org_id")));
    const org::TxHook hook = [&](const sqlcgen::Queries& q, const std::string&) -> Task<Result<void>> {
      // Recorded as credit leaving this organisation. PlainDecimal keeps the figure readable:
      // 1500.000000 is written as 1500.
      OrgAudit a{id, Texts({{"to_org_id", to}, {"credit", PlainDecimal(credits)}}), std::nullopt};
      co_return co_await entry(q, std::move(a));
    };
    co_return co_await org_->TransferCredit(id, user.ID, to, credits, hook);
  };
  co_await orgAction(req, w, "org.transfer", "transferred", "transfer", call);
}

// No audit entry is written and no admission is asked for, as only the user's own view changes.
// Membership is checked before the cookie is set, and a failed check is answered like a refusal.
Task<void> Handlers::handleOrgSwitch(Request& req, ResponseWriter& w) {
  const sqlcgen::User* user = UserFrom(req);
  auto redirect = [&](std::string_view to) {
    w.Header().set(http::field::location, to);
    w.WriteHeader(303);
  };
  if (user == nullptr) {
    redirect("/dashboard");
    co_return;
  }
  const std::string org_id(TrimSpace(formValue(ParseQuery(req.Body()), "org_id")));
  auto member = co_await org_->IsMember(org_id, user->ID);
  if (!member || !*member) {
    redirect("/dashboard?err=" + std::string(codes::NotMember));
    co_return;
  }
  co_await activateWorkspace(w, user->ID, org_id);
  // The form may name the page to return to, in the body or the query string, and localPath has
  // the last word on it. A plain "/" is replaced, so the user lands on the dashboard and not on
  // the front page.
  std::string target = localPath(BodyOrQuery(req, "next"));
  if (target == "/") target = "/dashboard";
  redirect(target);
}

}  // namespace qv::web::dashboard
