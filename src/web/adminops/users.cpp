// The user administration pages of the admin console: the user list, one
// user's detail page and the seven actions its forms post to. Also mounts
// the routes of the whole operations family (users, organisations, own
// provider keys, settings, audit log).
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <limits>

#include "apikey/apikey.hpp"
#include "web/kit/money_text.hpp"
#include "auth/auth.hpp"
#include "config/config.hpp"
#include "constants/constants.hpp"
#include "billing/ledger.hpp"
#include "billing/money/money.hpp"
#include "payment/payment.hpp"
#include "core/text.hpp"
#include "db/store.hpp"
#include "web/adminops/rows.hpp"
#include "web/kit/atoi.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"
#include "httpapi/query.hpp"
#include "web/adminops/adminops.hpp"
#include "views/adminops/admin_users.hpp"
#include "views/format.hpp"
#include "platform/id/id.hpp"
#include "platform/safeconv/safeconv.hpp"
#include "ratelimit/ratelimit.hpp"
#include "platform/logger/logger.hpp"

namespace qv::web::adminops {
namespace json = boost::json;

namespace {

// Named once because the error table and the pages that report a failed read directly must show
// the same sentence.
constexpr std::string_view kServerText = "Terjadi kesalahan di server. Coba lagi.";

// The table is a function-local static, built on the first call and shared by every request after
// it, so callers may hold the reference. Its codes overlap with those of adminUserErrors:
// UserRole, Grant, RateLimit and ResetLink stand in both with opposite meanings. A code must
// therefore be looked up in the table that matches its outcome.
const MessageTable& adminUserNotices() {
  static const MessageTable t = {
      {std::string(codes::admin::UserRole), "Role pengguna diperbarui."},
      {std::string(codes::admin::Enabled), "Pengguna diaktifkan kembali."},
      {std::string(codes::admin::Disabled), "Pengguna dinonaktifkan."},
      {std::string(codes::admin::RateLimit), "Batas laju pengguna diperbarui (berlaku maks 45 detik)."},
      {std::string(codes::admin::TierReset), "Tier & cooldown rate limit direset."},
      {std::string(codes::admin::Grant), "Credit berhasil dihibahkan ke saldo organisasi pengguna."},
      {std::string(codes::KeyCreated), "API key baru dibuat. Salin nilainya sekarang — hanya tampil sekali."},
      {std::string(codes::KeyRevoked), "API key dicabut."},
      {std::string(codes::admin::ResetLink), "Tautan reset password dibuat. Salin dan sampaikan sekarang — hanya tampil sekali."},
      {std::string(codes::KeyRevokedPending),
       "API key dicabut, tetapi cache verifikasinya belum bisa dibersihkan: pembersihan diulang otomatis, dan kunci "
       "bisa masih diterima hingga 45 detik."},
  };
  return t;
}

// Texts for refused or failed actions. The wording of RateLimit repeats the bounds 1 and 100000
// that handleAdminUserRateLimit checks, so the two have to change together. The Grant entry names
// no figure; the grant handler answers with grantRefusal instead, which knows the ceiling.
const MessageTable& adminUserErrors() {
  static const MessageTable t = {
      {std::string(codes::NotFound), "Pengguna tidak ditemukan."},
      {std::string(codes::admin::UserRole), "Role tidak dikenal."},
      {std::string(codes::admin::Grant), "Jumlah credit tidak valid. Gunakan angka positif tanpa eksponen, tidak melebihi batas hibah "
                "(contoh: 25.5)."},
      {std::string(codes::admin::GrantOrg), "Pengguna belum punya organisasi, jadi belum punya saldo credit."},
      {std::string(codes::admin::GrantDb), "Hibah credit gagal disimpan."},
      {std::string(codes::admin::RateLimit), "Batas laju harus bilangan bulat 1–100000."},
      {std::string(codes::admin::KeyName), "Nama kunci wajib diisi (maks 60 karakter)."},
      {std::string(codes::admin::KeyCreate), "Gagal membuat API key. Bisa jadi batas kunci aktif pengguna tercapai."},
      {std::string(codes::admin::KeyRevoke), "Gagal mencabut API key."},
      {std::string(codes::admin::UserNoOrg), "Pengguna belum punya organisasi aktif, jadi API key belum punya saldo."},
      {std::string(codes::admin::Reason), "Alasan wajib diisi."},
      {std::string(codes::admin::UserClosed), "Akun sudah ditutup; tidak bisa diaktifkan kembali."},
      {std::string(codes::admin::RateOff), "Rate limiter tidak aktif; tidak ada yang direset."},
      {std::string(codes::admin::LastAdmin), "Minimal satu admin aktif harus tersisa."},
      {std::string(codes::Audit), "Aksi dibatalkan: jejak auditnya tidak dapat ditulis. Coba lagi."},
      {std::string(codes::admin::ResetLink), "Tautan reset tidak bisa dibuat. Coba lagi."},
      {std::string(codes::admin::ResetClosed), "Akun sudah ditutup; tidak ada tautan reset untuknya."},
      {std::string(codes::Server), std::string(kServerText)},
  };
  return t;
}

// The grant ceiling's built-in value in dollars, for a stored value that
// cannot be read.
constexpr std::int64_t kDefaultGrantMaxUSD = 100'000;

// The refusal of a grant amount, naming the ceiling in force.
std::string grantRefusal(std::int64_t max_usd) {
  // Three zeros appended to the digits turn dollars into credits at 1,000 credits a dollar: 100000
  // becomes "100000000" before grouping. This text has to agree with money::USDToCredit, which
  // computes the ceiling that the amount is really compared with.
  const std::string credits = money::GroupThousands(std::to_string(max_usd) + "000");
  return "Jumlah credit tidak valid. Gunakan angka positif tanpa eksponen, paling banyak " + credits + " credit ($" +
         money::GroupThousands(std::to_string(max_usd)) + ") (contoh: 25.5).";
}

std::string userText(std::string_view code) { return std::string(lookupMessage(adminUserErrors(), code)); }

// The trimmed path id of the route.
std::string adminIDPath(const Request& req) { return std::string(TrimSpace(req.Param("id"))); }

// A form field: the body's value, else the query's; trimmed.
std::string field(const Request& req, const QueryValues& form, std::string_view name) {
  // A field present in the body wins even when it is blank, and the query is consulted only when
  // the body lacks the name altogether. An emptied "limit" box thus reads as "" and clears the
  // override, whatever the query holds. When a name is repeated, the first value counts.
  if (const auto it = form.find(name); it != form.end() && !it->second.empty()) {
    return std::string(TrimSpace(it->second.front()));
  }
  return std::string(TrimSpace(req.Query(name)));
}

// An absent user gives an absent snapshot, not an empty object, so the audit entry can tell "no
// state" from a state without fields. The email is kept beside the role so that the entry still
// names the account if its address changes later.
std::optional<std::string> roleSnapshot(const std::optional<sqlcgen::User>& u) {
  if (!u) return std::nullopt;
  json::object o;
  o["role"] = sqlcgen::ToString(u->Role);
  o["email"] = u->Email;
  return json::serialize(o);
}

// A missing override is written as an explicit null: 250 gives {"override":250} and no override
// gives {"override":null}. Clearing a limit therefore leaves a visible change in the audit log
// instead of an object that lacks the key.
std::string int32Snapshot(std::optional<std::int32_t> v) {
  json::object o;
  if (v) {
    o["override"] = *v;
  } else {
    o["override"] = nullptr;
  }
  return json::serialize(o);
}

std::string statusSnapshot(std::string_view status) {
  json::object o;
  o["status"] = status;
  return json::serialize(o);
}

// The redirects of the actions return here, to the detail page, where userDetailPage turns the
// "err" or "notice" code of the query into text.
std::string userPath(std::string_view id) { return "/admin/users/" + std::string(id); }

// A grant amount written the way the pages write thousands: one separator
// followed by exactly three digits ("5.000", "1,500"). Read as a decimal
// point it would grant a thousandth of what was meant, so it is refused.
bool thousandsLike(std::string_view amount) {
  // In "5.000" the separator is at index 1 and the tail is "000", so the amount is refused; "25.5"
  // has the tail "5" and passes. The rule looks only at the shape, so "0.125" is refused too,
  // while "0.1250" passes with its four digits.
  const auto sep = amount.find_first_of(".,");
  // Without a separator, or with a second one as in "1.234.567", this test does not apply and the
  // verdict is left to money::Parse and the other checks of the grant handler.
  if (sep == std::string_view::npos || amount.find_first_of(".,", sep + 1) != std::string_view::npos) return false;
  const auto tail = amount.substr(sep + 1);
  return tail.size() == 3 && std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Row conversions.

std::string userStatus(const sqlcgen::User& u) {
  // Closing is tested first because an account can carry both times, and a closed one must not
  // show as merely disabled: the actions treat closing as final, and enabling does not undo it.
  if (u.ClosedAt) return "CLOSED";
  if (u.DisabledAt) return "DISABLED";
  return "ACTIVE";
}

std::string userStatusLabel(std::string_view status) {
  if (status == "CLOSED") return "Ditutup";
  if (status == "DISABLED") return "Nonaktif";
  // Any status other than the two above gets the active label, so a new status added to userStatus
  // needs its own line here or it would read as active.
  return "Aktif";
}

views::AdminUserRow adminUserRowView(int limit, const sqlcgen::User& u) {
  views::AdminUserRow r;
  r.ID = u.ID;
  r.Email = u.Email;
  // The bytes are an em dash in UTF-8, shown in place of a name that is not set.
  r.Name = derefOr(u.Name, "\xE2\x80\x94");
  r.Role = std::string(sqlcgen::ToString(u.Role));
  r.RoleLabel = views::roleLabel(r.Role);
  // An override counts only from 1 upwards. With a global limit of 60, an override of 120 shows
  // "120 req/menit", while none, 0 or a negative value shows "default (60 req/menit)".
  if (u.RateLimitOverride && *u.RateLimitOverride >= 1) {
    r.Override = intText(*u.RateLimitOverride) + " req/menit";
  } else {
    r.Override = "default (" + std::to_string(limit) + " req/menit)";
  }
  r.Status = userStatus(u);
  // The label is derived from the status just stored, so the two cannot disagree within a row.
  r.StatusLabel = userStatusLabel(r.Status);
  r.CreatedAt = formatClock(u.CreatedAt);
  r.LastActivityAt = formatClock(u.LastActivityAt);
  return r;
}

// The user's columns are filled from the one user passed in and are not compared with the rows, so
// the caller must pass violations that belong to that user.
std::vector<views::ViolationRow> userViolationRows(const std::vector<sqlcgen::RateLimitViolation>& rows,
                                                       const sqlcgen::User& u) {
  std::vector<views::ViolationRow> out;
  out.reserve(rows.size());
  for (const auto& v : rows) {
    views::ViolationRow r;
    r.ID = v.ID;
    r.UserID = u.ID;
    r.UserEmail = u.Email;
    r.UserName = derefOr(u.Name, "\xE2\x80\x94");
    // The column holds the id of the API key, not its display name, and a dash when the violation
    // is tied to no key.
    r.KeyName = derefOr(v.ApiKeyID, "\xE2\x80\x94");
    r.Tier = std::to_string(v.Tier);
    r.LimitPerMinute = v.LimitPerMinute;
    r.WindowCount = v.WindowCount;
    r.CooldownSeconds = v.CooldownSeconds;
    r.CooldownUntil = formatClock(v.CooldownUntil);
    r.CreatedAt = formatClock(v.CreatedAt);
    r.Origin = v.Origin;
    // An origin without a label of its own is shown as stored, so a new kind still appears on the
    // page instead of vanishing.
    r.OriginLabel = v.Origin == "API" ? "API" : v.Origin == "DASHBOARD" ? "Dashboard" : v.Origin;
    out.push_back(std::move(r));
  }
  return out;
}

std::string hintForQuery(std::string_view q) {
  return q.empty() ? std::string("seluruh pengguna") : "kata kunci: " + std::string(q);
}

Tail Handlers::opsTail(const Request& req) const { return adminTail(req); }

// Routes of the operations family.

void Handlers::mountAdminOps(RouteGroup& admin) {
  // The user routes are collected in a router of their own and mounted under one prefix, so
  // "/{id}/role" answers at "/admin/users/{id}/role". The placeholder names matter: adminIDPath
  // reads "id" and the key revocation reads "keyID", and renaming one here without the other
  // leaves the handler with no id.
  auto users = std::make_shared<httpapi::Router>();
  users->Get("/", Bind(this, &Handlers::handleAdminUsers));
  users->Get("/{id}", Bind(this, &Handlers::handleAdminUserDetail));
  users->Post("/{id}/role", Bind(this, &Handlers::handleAdminUserRole));
  users->Post("/{id}/status", Bind(this, &Handlers::handleAdminUserStatus));
  users->Post("/{id}/rate-limit", Bind(this, &Handlers::handleAdminUserRateLimit));
  users->Post("/{id}/tier-reset", Bind(this, &Handlers::handleAdminUserTierReset));
  users->Post("/{id}/grant", Bind(this, &Handlers::handleAdminUserGrant));
  users->Post("/{id}/keys", Bind(this, &Handlers::handleAdminUserKeyCreate));
  users->Post("/{id}/keys/{keyID}/revoke", Bind(this, &Handlers::handleAdminUserKeyRevoke));
  users->Post("/{id}/reset-link", Bind(this, &Handlers::handleAdminUserResetLink));
  // The router is handed over by move, so user routes have to be registered above this line.
  admin.Mount("/admin/users", std::move(users));
  admin.Get("/admin/orgs", Bind(this, &Handlers::handleAdminOrgs));
  admin.Get("/admin/byok", Bind(this, &Handlers::handleAdminByok));
  admin.Get("/admin/config", Bind(this, &Handlers::handleAdminConfig));
  admin.Post("/admin/config", Bind(this, &Handlers::handleAdminConfigSave));
  admin.Post("/admin/config/reset", Bind(this, &Handlers::handleAdminConfigReset));
  admin.Get("/admin/audit", Bind(this, &Handlers::handleAdminAudit));
}

// The user list.

Task<void> Handlers::handleAdminUsers(Request& req, ResponseWriter& w) {
  // The list is built in steps that fail separately. A failed total still lets the list be read,
  // with an error shown above it; a failed count of the matches or a failed read of the rows ends
  // in a page without rows. Both cases render a page and do not redirect.
  views::AdminUsersPage p;
  {
    Tail t = opsTail(req);
    p.Header = std::move(t.Header);
    p.Error = std::move(t.Error);
  }
  p.Query = std::string(TrimSpace(searchText(req)));
  const auto& q = store_->Q();
  // A failure here is logged and shown, but does not stop the request, because the total is only a
  // figure beside the list.
  if (auto total = co_await q.CountUsers(); total) {
    p.Total = *total;
  } else {
    log_->Error("admin users: hitung total gagal", {{"err", total.error()}});
    p.Error = std::string(kServerText);
  }
  // When this count fails its tile is simply left out; the list does not depend on it.
  if (auto active = co_await q.CountActiveUsers(); active) {
    p.Stats.push_back({.Label = "Pengguna aktif", .Value = intText(*active), .Hint = "tidak dinonaktifkan", .Tone = "ok"});
  }
  const auto [asked, per] = pageParams(req);
  std::optional<std::string> search;
  // An empty search is passed as an absent value, which asks for all users, and not as an empty
  // text to match.
  if (!p.Query.empty()) search = p.Query;
  std::optional<std::string_view> search_view;
  // The view points into the string held by search, which lives in the coroutine frame until the
  // handler ends. It therefore stays valid across the suspended query; a view of a temporary would
  // not.
  if (search) search_view = *search;
  auto n = co_await q.CountUsersFiltered(search_view);
  // The result starts as a failure because the rows are read only if the count succeeds. This
  // placeholder text never reaches the log: when the count fails, its own error is the one
  // reported below.
  Result<std::vector<sqlcgen::User>> rows = Fail("daftar tidak dibaca");
  int page = 1;
  if (n) {
    // The page can be settled only once the number of matches is known, which is why the count
    // runs before the rows are read. The same filter has to go to both queries, or the pager would
    // describe another list.
    page = orderByPages(asked, per, *n);
    sqlcgen::ListUsersFilteredParams lp;
    lp.Limit = per;
    // Page 3 with 50 rows a page starts at offset 100. The product is formed in 64 bits first,
    // since a large page number times the page size could overflow an int, and only then narrowed
    // for the query.
    lp.Offset = safeconv::Int32FromInt64(static_cast<std::int64_t>(page - 1) * per);
    lp.Search = search;
    rows = co_await q.ListUsersFiltered(lp);
    p.Pager = paginationFor(req, "/admin/users", page, per, *n);
  }
  if (!n || !rows) {
    log_->Error("admin users: daftar gagal", {{"err", !n ? n.error() : rows.error()}, {"q", p.Query}});
    p.Error = std::string(kServerText);
    render(req, w, [&](std::string& out) { views::AdminUsers(views::Html(out), p); });
    co_return;
  }
  // The global limit is read once for the whole page, and only after the rows have arrived, so a
  // failed listing does not pay for it.
  const int limit = co_await rateLimitPerMinute();
  for (const auto& u : *rows) p.Rows.push_back(adminUserRowView(limit, u));
  // The number of rows on this page, as opposed to *n, which counts the matches on all pages.
  p.Shown = static_cast<std::int64_t>(p.Rows.size());
  p.Pager.Total = *n;
  p.Stats.push_back({.Label = "Hasil pencarian", .Value = intText(*n), .Hint = hintForQuery(p.Query)});
  p.Stats.push_back({.Label = "Total pengguna", .Value = intText(p.Total), .Hint = "seluruh basis data"});
  render(req, w, [&](std::string& out) { views::AdminUsers(views::Html(out), p); });
}

// The detail page.

Task<Result<sqlcgen::User>> Handlers::adminUser(const Request& req, std::string user_id) {
  (void)req;
  // The handlers take the user from here before they change anything, both to refuse an unknown id
  // and to have the state for the "before" side of the audit entry.
  co_return co_await store_->Q().GetUserByID(user_id);
}

// Builds the detail page around what the caller has already put in p. Handlers that answer
// directly pass an error, a notice, typed form values or a new secret, and these survive because
// the fields are filled only where empty. A missing user ends the build early. Past that point
// each section is read independently: a failure is logged and leaves its section empty, so one
// broken source does not take the page down.
Task<views::AdminUserDetailPage> Handlers::userDetailPage(const Request& req, views::AdminUserDetailPage p) {
  {
    Tail t = opsTail(req);
    p.Header = std::move(t.Header);
    // Messages have an order of precedence: the caller's own text first, then the one from the
    // tail, then the code in the query. A refusal set by a handler is thus not replaced by an old
    // code still standing in the address.
    if (p.Error.empty()) p.Error = std::move(t.Error);
    if (p.Notice.empty()) p.Notice = std::move(t.Notice);
  }
  if (p.Error.empty()) {
    // The query carries only a code, and the text shown comes from the table.
    if (const auto code = req.Query("err"); !code.empty()) p.Error = userText(code);
  }
  if (p.Notice.empty()) {
    if (const auto code = req.Query("notice"); !code.empty()) {
      p.Notice = std::string(lookupMessage(adminUserNotices(), code));
    }
  }
  p.RoleOptions = {"USER", "ADMIN"};
  const std::string id = adminIDPath(req);
  auto user = co_await store_->Q().GetUserByID(id);
  if (!user) {
    // An unknown id and a failed read look alike to the caller, so they are told apart here: the
    // first is an ordinary answer, and only the second is logged. Either text replaces a message
    // set earlier, since without a user there is nothing else to report on.
    if (db::IsNoRows(user.error())) {
      p.Error = userText(codes::NotFound);
    } else {
      log_->Error("admin user: baca pengguna gagal", {{"err", user.error()}, {"user_id", id}});
      p.Error = std::string(kServerText);
    }
    // Gives the role select a valid value even though no user was loaded to take it from.
    if (p.FormRole.empty()) p.FormRole = "USER";
    co_return p;
  }
  const int limit = co_await rateLimitPerMinute();
  p.User = adminUserRowView(limit, *user);
  // The role select opens on the role the user has, so saving the form
  // unchanged never demotes an administrator.
  if (p.FormRole.empty()) p.FormRole = p.User.Role;

  const auto& q = store_->Q();
  // A user without an organisation is a normal state: HasOrg keeps its default, nothing is logged,
  // and the balance below is skipped because it belongs to the organisation.
  if (auto org = co_await q.GetPrimaryOrganizationForUser(user->ID); org) {
    p.HasOrg = true;
    p.OrgID = org->ID;
    p.OrgName = org->Name;
    p.OrgSlug = org->Slug;
  } else if (!db::IsNoRows(org.error())) {
    log_->Error("admin user: organisasi gagal", {{"err", org.error()}, {"user_id", id}});
  }
  // The ledger may be absent, as may the limiter and the key service further down; each is tested
  // before use, and its section then stays empty.
  if (p.HasOrg && ledger_) {
    if (auto bal = co_await ledger_->Balance(user->ID, p.OrgID); bal) {
      p.Balance = creditText(bal->Balance);
      p.BalanceUSD = balanceFigure(bal->Balance).USD;
      p.TotalPurchased = creditText(bal->Row.TotalPurchased);
      p.TotalConsumed = creditText(bal->Row.TotalConsumed);
    } else {
      log_->Error("admin user: baca saldo gagal", {{"err", bal.error()}, {"org_id", p.OrgID}});
    }
  }
  if (rate_) {
    if (auto st = co_await rate_->State(user->ID); st) {
      // The tier is held within the range of a 16-bit integer, -32768 to 32767, before it is
      // shown, so 40000 would appear as 32767.
      const int tier = std::clamp(st->Tier, static_cast<int>(std::numeric_limits<std::int16_t>::min()),
                                  static_cast<int>(std::numeric_limits<std::int16_t>::max()));
      p.Tier = std::to_string(tier);
      // A cooldown that has already run out is not shown, even if the limiter still returns its
      // time. One that ends later is cut down to whole milliseconds for formatClock.
      if (st->CooldownUntil && *st->CooldownUntil > std::chrono::system_clock::now()) {
        p.CooldownUntil = formatClock(std::chrono::floor<std::chrono::milliseconds>(*st->CooldownUntil));
      }
    } else {
      log_->Warn("admin user: state rate limit gagal", {{"err", st.error()}, {"user_id", id}});
    }
  }
  // The same charged amount is shown twice, as credits and converted to dollars.
  if (auto sum = co_await q.SumUsageByUser(user->ID); sum) {
    p.Requests = sum->Requests;
    p.TokensIn = sum->TokensIn;
    p.TokensOut = sum->TokensOut;
    p.CreditsUsed = creditText(sum->CreditsCharged);
    p.CreditsUsedUSD = usdText(sum->CreditsCharged);
  } else {
    log_->Error("admin user: ringkasan pemakaian gagal", {{"err", sum.error()}, {"user_id", id}});
  }
  sqlcgen::ListRateLimitViolationsByUserParams vp;
  vp.UserID = user->ID;
  // Only 20 violations are read, and ViolationCount below is the size of that list. With 35 stored
  // violations the page therefore counts 20.
  vp.Limit = 20;
  if (auto vs = co_await q.ListRateLimitViolationsByUser(vp); vs) {
    p.ViolationCount = static_cast<std::int64_t>(vs->size());
    p.Violations = userViolationRows(*vs, *user);
  } else {
    log_->Error("admin user: pelanggaran gagal", {{"err", vs.error()}, {"user_id", id}});
  }
  if (keys_) {
    if (auto ks = co_await keys_->List(user->ID); ks) {
      for (const auto& k : *ks) {
        views::KeyRow r;
        r.ID = k.ID;
        r.Name = k.Name;
        // The page gets the masked form of the prefix, not the prefix itself.
        r.Prefix = apikey::Masked(k.Prefix);
        r.BillingMode = std::string(sqlcgen::ToString(k.BillingMode));
        r.KeyType = std::string(sqlcgen::ToString(k.KeyType));
        r.CreatedAt = formatClock(k.CreatedAt);
        r.Revoked = k.RevokedAt.has_value();
        // Both times are optional. A key never used, or not revoked, leaves the field empty for
        // the view, while Revoked is derived from the presence of the revocation time.
        if (k.LastUsedAt) r.LastUsedAt = formatClock(*k.LastUsedAt);
        if (k.RevokedAt) r.RevokedAt = formatClock(*k.RevokedAt);
        p.Keys.push_back(std::move(r));
      }
    } else {
      log_->Error("admin user: daftar kunci gagal", {{"err", ks.error()}, {"user_id", id}});
    }
  }
  if (auto txs = co_await payment_->TransactionsByUser(user->ID, 10, 0); txs) {
    p.Transactions.reserve(txs->size());
    for (const auto& t : *txs) {
      views::TransactionRow r;
      r.ID = t.ID;
      r.PackageTitle = t.PackageTitle;
      r.Currency = t.Currency;
      // The amount is formatted together with its currency, because transactions of one user may
      // be in different ones.
      r.Amount = formatAmount(t.Amount, t.Currency);
      r.Status = std::string(sqlcgen::ToString(t.Status));
      r.Category = std::string(sqlcgen::ToString(t.Category));
      r.CreatedAt = formatClock(t.CreatedAt);
      r.DueAt = formatClock(t.DueAt);
      p.Transactions.push_back(std::move(r));
    }
  } else {
    log_->Error("admin user: transaksi gagal", {{"err", txs.error()}, {"user_id", id}});
  }
  co_return p;
}

Task<void> Handlers::handleAdminUserDetail(Request& req, ResponseWriter& w) {
  // A plain visit starts from an empty page, so any message on it comes from the tail or from the
  // codes in the query.
  views::AdminUserDetailPage base;
  auto p = co_await userDetailPage(req, std::move(base));
  render(req, w, [&](std::string& out) { views::AdminUserDetail(views::Html(out), p); });
}

// The actions.

Task<void> Handlers::handleAdminUserRole(Request& req, ResponseWriter& w) {
  // The new role and its audit entry are written in one transaction, so neither exists without the
  // other. The user is read beforehand to supply the old role for the entry, and the outcome goes
  // back to the detail page as a code in a redirect.
  const std::string id = adminIDPath(req);
  const QueryValues form = ParseQuery(req.Body());
  // Case is levelled first, so "admin" and "ADMIN" are the same request.
  const std::string role_text = ToUpperASCII(field(req, form, "role"));
  const std::string reason = field(req, form, "reason");
  sqlcgen::Role role{};
  // The two accepted names are spelled out, so a further role known to FromString could not be
  // assigned through this form. FromString then fills the role that the update uses.
  if ((role_text != "USER" && role_text != "ADMIN") || !sqlcgen::FromString(role_text, role)) {
    redirectError(w, req, userPath(id), codes::admin::UserRole);
    co_return;
  }
  auto before = co_await adminUser(req, id);
  if (!before) {
    redirectError(w, req, userPath(id), codes::NotFound);
    co_return;
  }
  sqlcgen::SetUserRoleKeepingAdminParams sp;
  sp.ID = id;
  sp.Role = role;
  auto done = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto changed = co_await q.SetUserRoleKeepingAdmin(sp);
    if (!changed) co_return Fail(changed.error());
    std::optional<sqlcgen::User> after = std::move(*changed);
    // A failed audit write becomes the result of the transaction, which undoes the role change as
    // well.
    co_return co_await auditIn(q, req, "user.role", "user", id, roleSnapshot(*before), roleSnapshot(after), reason);
  });
  if (!done) {
    // The user was found above, so an update that returns no row means the query declined the
    // change to keep one administrator. It is reported as a rule, not as a server error.
    if (db::IsNoRows(done.error())) {
      redirectError(w, req, userPath(id), codes::admin::LastAdmin);
      co_return;
    }
    redirectFailure(w, req, userPath(id), done.error(), codes::Server, "admin user: ubah role gagal",
                    {{"err", done.error()}, {"user_id", id}});
    co_return;
  }
  redirectNotice(w, req, userPath(id), codes::admin::UserRole, false);
}

Task<void> Handlers::handleAdminUserStatus(Request& req, ResponseWriter& w) {
  const std::string id = adminIDPath(req);
  const QueryValues form = ParseQuery(req.Body());
  // Case is levelled and only two words are accepted, so everything after this check may treat
  // "not disable" as "enable".
  const std::string action = ToLowerASCII(field(req, form, "action"));
  const std::string reason = field(req, form, "reason");
  if (action != "enable" && action != "disable") {
    redirectError(w, req, userPath(id), codes::Server);
    co_return;
  }
  auto user = co_await adminUser(req, id);
  if (!user) {
    redirectError(w, req, userPath(id), codes::NotFound);
    co_return;
  }
  const bool disable = action == "disable";
  // Enabling clears only the disabling time: a closed account would stay
  // closed while the page reported it enabled.
  if (!disable && user->ClosedAt) {
    redirectError(w, req, userPath(id), codes::admin::UserClosed);
    co_return;
  }
  // The code has two uses: it selects the notice after the redirect, and with "user." before it
  // becomes the action name in the audit log. Changing the constant would therefore also change
  // what new entries are called.
  const std::string code(disable ? codes::admin::Disabled : codes::admin::Enabled);
  auto done = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    // Starts as a failure only because a Result needs a value; one of the two branches always
    // replaces it.
    Result<sqlcgen::User> changed = Fail("unset");
    if (disable) {
      changed = co_await q.DisableUserKeepingAdmin(id);
    } else {
      changed = co_await q.EnableUser(id);
    }
    if (!changed) co_return Fail(changed.error());
    co_return co_await auditIn(q, req, "user." + code, "user", id, statusSnapshot(userStatus(*user)),
                               statusSnapshot(disable ? "DISABLED" : "ACTIVE"), reason);
  });
  if (!done) {
    // No row means something different for each action. When disabling, the query kept the last
    // active administrator. When enabling, the account can have been closed after the check above,
    // so the same refusal is given as there.
    if (db::IsNoRows(done.error())) {
      redirectError(w, req, userPath(id), disable ? codes::admin::LastAdmin : codes::admin::UserClosed);
      co_return;
    }
    redirectFailure(w, req, userPath(id), done.error(), codes::Server, "admin user: ubah status gagal",
                    {{"err", done.error()}, {"user_id", id}});
    co_return;
  }
  // Cached key verifications may still carry the old status, so they are dropped once the change
  // has committed. Dropping them earlier would let a request cache the old state again before the
  // commit.
  co_await forgetOwnerKeys(id);
  redirectNotice(w, req, userPath(id), code, false);
}

Task<void> Handlers::handleAdminUserRateLimit(Request& req, ResponseWriter& w) {
  const std::string id = adminIDPath(req);
  const QueryValues form = ParseQuery(req.Body());
  const std::string text = field(req, form, "limit");
  const std::string reason = field(req, form, "reason");
  // Left absent when the box is empty, which removes the override and returns the user to the
  // global limit. This is the only way to clear it, because 0 is refused.
  std::optional<std::int32_t> limit;
  if (!text.empty()) {
    const auto n = parseDecimalInt(text);
    // Both ends are allowed: 1 and 100000 pass, 0 and 100001 do not. The upper bound also makes
    // the later cast to 32 bits lossless.
    if (!n || *n < 1 || *n > 100000) {
      // A refused form comes back with what was typed in it.
      views::AdminUserDetailPage base;
      base.Error = userText(codes::admin::RateLimit);
      base.FormLimit = text;
      base.FormReason = reason;
      // The page is rendered here instead of redirected to, because a redirect carries only a code
      // and would lose the typed limit and reason. The error is already set, so userDetailPage
      // leaves it in place.
      auto p = co_await userDetailPage(req, std::move(base));
      render(req, w, [&](std::string& out) { views::AdminUserDetail(views::Html(out), p); });
      co_return;
    }
    limit = static_cast<std::int32_t>(*n);
  }
  auto user = co_await adminUser(req, id);
  if (!user) {
    redirectError(w, req, userPath(id), codes::NotFound);
    co_return;
  }
  sqlcgen::SetUserRateLimitOverrideParams sp;
  sp.ID = id;
  sp.RateLimitOverride = limit;
  auto done = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    if (auto r = co_await q.SetUserRateLimitOverride(sp); !r) co_return Fail(r.error());
    // The old override comes from the user read above and the new one from the form, so clearing
    // 250 is recorded as 250 before and null after.
    co_return co_await auditIn(q, req, "user.rate_override", "user", id, int32Snapshot(user->RateLimitOverride),
                               int32Snapshot(limit), reason);
  });
  if (!done) {
    redirectFailure(w, req, userPath(id), done.error(), codes::Server, "admin user: ubah batas laju gagal",
                    {{"err", done.error()}, {"user_id", id}});
    co_return;
  }
  // The limit can also sit in cached key data, so it is forgotten after the commit, as with a
  // status change.
  co_await forgetOwnerKeys(id);
  redirectNotice(w, req, userPath(id), codes::admin::RateLimit, false);
}

Task<void> Handlers::handleAdminUserTierReset(Request& req, ResponseWriter& w) {
  const std::string id = adminIDPath(req);
  const QueryValues form = ParseQuery(req.Body());
  const std::string reason = field(req, form, "reason");
  auto user = co_await adminUser(req, id);
  if (!user) {
    redirectError(w, req, userPath(id), codes::NotFound);
    co_return;
  }
  // Without a limiter there is no state to reset. Refusing here also keeps an entry out of the
  // audit log for something that did not happen.
  if (!rate_) {
    redirectError(w, req, userPath(id), codes::admin::RateOff);
    co_return;
  }
  // The limiter lives in Redis, outside any transaction: its entry is
  // written first, and without it nothing is reset.
  auto done = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto a = co_await auditIn(q, req, "user.rate_reset", "user", id, std::nullopt, std::nullopt, reason);
    if (!a) co_return a;
    // The reset is the last step inside the transaction, so its failure also undoes the entry. In
    // the other order, a failed entry would leave a reset that could not be taken back.
    co_return co_await rate_->Reset(id);
  });
  if (!done) {
    redirectFailure(w, req, userPath(id), done.error(), codes::Server, "admin user: reset tier gagal",
                    {{"err", done.error()}, {"user_id", id}});
    co_return;
  }
  redirectNotice(w, req, userPath(id), codes::admin::TierReset, false);
}

// Checks run from cheap to costly: the typed amount and the reason first, then the user, then the
// organisation that holds the balance. Only then does one transaction lock the balance, add the
// credit, record the movement and write the audit entry. A refusal of the input renders the form
// again; the later ones redirect.
Task<void> Handlers::handleAdminUserGrant(Request& req, ResponseWriter& w) {
  const std::string id = adminIDPath(req);
  const QueryValues form = ParseQuery(req.Body());
  const std::string reason = field(req, form, "reason");
  const std::string typed = field(req, form, "amount");
  auto amount = money::Parse(typed);
  // Rounded to six decimals before any check, so the value tested is the value granted. An amount
  // of 0.0000004 becomes zero here and is then refused as not positive.
  if (amount) *amount = amount->Round(6);
  // A refused form comes back with what was typed in it. Exponents are no
  // way to type money, and an amount that rounds to nothing or beyond the
  // grant ceiling is a typo, not a grant.
  std::int64_t max_usd = co_await systemConfigInt64(constants::KeyGrantMaxUSD, kDefaultGrantMaxUSD);
  // A stored ceiling of 0 or less would refuse every grant, so the built-in value takes its place.
  if (max_usd < 1) max_usd = kDefaultGrantMaxUSD;
  // The setting is in dollars and the form in credits, so the ceiling is converted once and
  // compared in credits.
  const decimal::Decimal max_credit = money::USDToCredit(decimal::Decimal::FromInt(max_usd));
  std::string refused;
  // Tested on the typed text, because after parsing "1e3" could no longer be told from "1000".
  const bool plain = typed.find_first_of("eE") == std::string::npos;
  // The parse result is tested first, since the later comparisons read the amount and may do so
  // only if there is one. An amount equal to the ceiling is still accepted.
  if (!amount || !plain || amount->Sign() <= 0 || thousandsLike(typed) || *amount > max_credit) {
    refused = codes::admin::Grant;
  } else if (reason.empty()) {
    refused = codes::admin::Reason;
  }
  if (!refused.empty()) {
    views::AdminUserDetailPage base;
    // A refused amount gets the text with the current ceiling, a missing reason the fixed one.
    // When both are wrong, only the amount is reported.
    base.Error = refused == codes::admin::Grant ? grantRefusal(max_usd) : userText(refused);
    base.FormGrant = typed;
    base.FormReason = reason;
    auto p = co_await userDetailPage(req, std::move(base));
    render(req, w, [&](std::string& out) { views::AdminUserDetail(views::Html(out), p); });
    co_return;
  }
  auto user = co_await adminUser(req, id);
  if (!user) {
    redirectError(w, req, userPath(id), codes::NotFound);
    co_return;
  }
  auto org = co_await store_->Q().GetPrimaryOrganizationForUser(id);
  if (!org) {
    redirectError(w, req, userPath(id), codes::admin::GrantOrg);
    co_return;
  }
  const std::string org_id = org->ID;
  // Copied out once, so that the balance, the movement and the audit entry all use the same
  // rounded value.
  const decimal::Decimal value = *amount;
  const std::string actor = adminID(req);
  auto done = co_await store_->Tx([&](sqlcgen::Queries& tx) -> Task<Result<void>> {
    // The row is locked before it is read, so that two grants at the same time follow one another
    // and each records the balance it really started from.
    auto row = co_await tx.LockCreditBalanceByOrg(org_id);
    // An organisation may not have a balance row yet. It is created inside the same transaction
    // and then locked by the same query, so the steps below work with one kind of row in either
    // case. Any other error of the first lock falls through to the check after this block.
    if (!row && db::IsNoRows(row.error())) {
      sqlcgen::EnsureCreditBalanceParams ep;
      ep.ID = qv::id::New();
      ep.UserID = id;
      ep.OrganizationID = org_id;
      if (auto made = co_await tx.EnsureCreditBalance(ep); !made) co_return Fail(made.error());
      row = co_await tx.LockCreditBalanceByOrg(org_id);
    }
    if (!row) co_return Fail(row.error());
    sqlcgen::GrantCreditAdminParams gp;
    gp.ID = row->ID;
    gp.Amount = value;
    auto g = co_await tx.GrantCreditAdmin(gp);
    if (!g) co_return Fail(g.error());
    // The workspace's history lists the grant beside its purchases.
    sqlcgen::AddCreditMovementParams mp;
    mp.ID = qv::id::New();
    mp.OrganizationID = org_id;
    mp.Kind = "GRANT";
    mp.Amount = value;
    // The actor is left unset when the request yields no administrator id, instead of storing an
    // empty one.
    if (!actor.empty()) mp.ActorID = actor;
    if (auto m = co_await tx.AddCreditMovement(mp); !m) co_return Fail(m.error());
    json::object before;
    // The old balance comes from the locked row and the new one from the row that the grant
    // returned. Neither is calculated here, so the entry shows what the database held.
    before["balance"] = money::FormatCreditTrim(row->Balance);
    before["org"] = org_id;
    json::object after;
    after["balance"] = money::FormatCreditTrim(g->Balance);
    after["credit"] = money::FormatCreditTrim(value);
    after["org"] = org_id;
    co_return co_await auditIn(tx, req, "user.grant_credit", "user", id, json::serialize(before),
                               json::serialize(after), reason);
  });
  if (!done) {
    // A failure of any step in the transaction arrives here, after the balance, movement and entry
    // have been undone together.
    redirectFailure(w, req, userPath(id), done.error(), codes::admin::GrantDb, "admin user: hibah credit gagal",
                    {{"err", done.error()}, {"user_id", id}});
    co_return;
  }
  redirectNotice(w, req, userPath(id), codes::admin::Grant, false);
}

Task<void> Handlers::handleAdminUserKeyCreate(Request& req, ResponseWriter& w) {
  const std::string id = adminIDPath(req);
  const QueryValues form = ParseQuery(req.Body());
  views::AdminUserDetailPage base;
  // The typed name is kept in the page from the start, so each refusal that renders the form shows
  // it again.
  base.FormKeyName = field(req, form, "name");
  // The answer may hold a new key's secret: no cache keeps it.
  w.Header().set(http::field::cache_control, "no-store");
  auto user = co_await adminUser(req, id);
  if (!user) {
    redirectError(w, req, userPath(id), codes::NotFound);
    co_return;
  }
  // Shared ending of the outcomes that show the page. It captures the request and writer by
  // reference and is itself a coroutine, so it has to be awaited before the handler returns, as
  // each call below does.
  auto answer = [&](views::AdminUserDetailPage page) -> Task<void> {
    auto p = co_await userDetailPage(req, std::move(page));
    render(req, w, [&](std::string& out) { views::AdminUserDetail(views::Html(out), p); });
  };
  // The name is checked before the key service and the organisation are needed, so a typing
  // mistake gets its own message first.
  if (!apikey::NormalizeName(base.FormKeyName)) {
    base.Error = userText(codes::admin::KeyName);
    co_await answer(std::move(base));
    co_return;
  }
  if (!keys_) {
    base.Error = userText(codes::Server);
    co_await answer(std::move(base));
    co_return;
  }
  // A key draws on the balance of an organisation, so none is created for a user who has none.
  auto org = co_await store_->Q().GetPrimaryOrganizationForUser(id);
  if (!org) {
    base.Error = userText(codes::admin::UserNoOrg);
    co_await answer(std::move(base));
    co_return;
  }
  // Passed to Create so that the entry is written with the queries that store the key. It records
  // the name, the owner and the prefix, but not the key itself. The reason is empty because this
  // action reads none from its form.
  const apikey::TxHook entry = [&](const sqlcgen::Queries& q, const sqlcgen::ApiKey& row) -> Task<Result<void>> {
    json::object after;
    after["name"] = row.Name;
    after["user"] = id;
    after["prefix"] = row.Prefix;
    co_return co_await auditIn(q, req, "user.key_create", "api_key", row.ID, std::nullopt, json::serialize(after), "");
  };
  auto created = co_await keys_->Create(id, org->ID, base.FormKeyName, "AUTO", "PLATFORM", std::nullopt, entry);
  if (!created) {
    // The failure is first reduced to a code, with KeyCreate as the one for this action, and then
    // put into words for the page.
    base.Error = userText(failureCode(created.error(), codes::admin::KeyCreate, "admin user: buat kunci gagal",
                                      {{"err", created.error()}, {"user_id", id}}));
    co_await answer(std::move(base));
    co_return;
  }
  // The full key goes straight into this answer. A redirect would have to carry it in the address
  // or store it somewhere in between.
  base.NewKey = created->Key;
  base.Notice = std::string(lookupMessage(adminUserNotices(), codes::KeyCreated));
  // Cleared after success, so the form does not come back filled in and invite a second key of the
  // same name.
  base.FormKeyName.clear();
  co_await answer(std::move(base));
}

// Called after a change to the user has committed. A failure is only logged as a warning, since
// the change itself stands and must not be reported as failed.
Task<void> Handlers::forgetOwnerKeys(const std::string& user_id) {
  if (!keys_) co_return;
  if (auto r = co_await keys_->InvalidateOwner(user_id); !r) {
    log_->Warn("admin user: hapus cache kunci gagal", {{"err", r.error()}, {"user_id", user_id}});
  }
}

Task<void> Handlers::handleAdminUserKeyRevoke(Request& req, ResponseWriter& w) {
  const std::string id = adminIDPath(req);
  const std::string key_id = std::string(TrimSpace(req.Param("keyID")));
  const QueryValues form = ParseQuery(req.Body());
  const std::string reason = field(req, form, "reason");
  if (!keys_) {
    redirectError(w, req, userPath(id), codes::Server);
    co_return;
  }
  // Revoke sets this to false when the cached copies could not all be dropped. The key is revoked
  // either way; the flag only chooses between the two notices at the end.
  bool everywhere = true;
  // The entry commits with the revocation; the cached copies are dropped
  // only after both are in.
  const apikey::TxHook entry = [&](const sqlcgen::Queries& q, const sqlcgen::ApiKey&) -> Task<Result<void>> {
    json::object before;
    before["revoked"] = false;
    before["user"] = id;
    json::object after;
    after["revoked"] = true;
    co_return co_await auditIn(q, req, "user.key_revoke", "api_key", key_id, json::serialize(before),
                               json::serialize(after), reason);
  };
  // The user id goes along with the key id, so the revocation is asked for this user's key and not
  // for a key id alone. No separate call to forgetOwnerKeys follows, because Revoke deals with the
  // cache and reports on it through the flag.
  if (auto r = co_await keys_->Revoke(key_id, id, &everywhere, entry); !r) {
    redirectFailure(w, req, userPath(id), r.error(), codes::admin::KeyRevoke, "admin user: cabut kunci gagal",
                    {{"err", r.error()}, {"key_id", key_id}, {"user_id", id}});
    co_return;
  }
  redirectNotice(w, req, userPath(id), everywhere ? codes::KeyRevoked : codes::KeyRevokedPending, false);
}

// A password reset link for a user who cannot sign in: the system sends no
// mail, so the administrator hands it over. It is shown in this one answer
// only and the audit log records that it was issued, never the link.
Task<void> Handlers::handleAdminUserResetLink(Request& req, ResponseWriter& w) {
  const std::string id = adminIDPath(req);
  const QueryValues form = ParseQuery(req.Body());
  const std::string reason = field(req, form, "reason");
  // Set before anything is answered, so the page with the link is covered, and so are the
  // redirects that refuse it.
  w.Header().set(http::field::cache_control, "no-store");
  auto user = co_await adminUser(req, id);
  if (!user) {
    redirectError(w, req, userPath(id), codes::NotFound);
    co_return;
  }
  if (user->ClosedAt) {
    redirectError(w, req, userPath(id), codes::admin::ResetClosed);
    co_return;
  }
  // The link lives in Redis, outside any transaction: its entry is
  // written first, and a link whose entry does not commit is never shown.
  json::object after;
  after["email"] = user->Email;
  // The count is taken as minutes, here and again for the page below. If the constant changed to
  // seconds, a lifetime of 30 minutes would be recorded and shown as 1800.
  after["valid_minutes"] = auth::kResetTokenLifetime.count();
  // Lives outside the transaction so that the token outlasts it. It is filled only on the path
  // that returns success, which is why it can be read without a test once the failure branch has
  // been passed.
  std::optional<std::string> token;
  auto done = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto a = co_await auditIn(q, req, "user.reset_link", "user", id, std::nullopt, json::serialize(after), reason);
    if (!a) co_return a;
    auto made = co_await auth_.CreatePasswordResetToken(user->Email);
    if (!made) co_return Fail(made.error());
    // The call can succeed and still bring no token, when no user matches the email. That is
    // turned into a failure so that the entry for a link that was never made is undone.
    if (!*made) co_return Fail("admin user: tidak ada pengguna untuk tautan reset");
    token = std::move(**made);
    co_return Ok();
  });
  if (!done) {
    redirectFailure(w, req, userPath(id), done.error(), codes::admin::ResetLink, "admin user: buat tautan reset gagal",
                    {{"err", done.error()}, {"user_id", id}});
    co_return;
  }
  views::AdminUserDetailPage base;
  // Trailing slashes are removed because the path added below begins with one; a root that ends in
  // "//" loses both. Without a configuration the root is empty and the link consists of the path
  // alone.
  std::string root = cfg_ ? cfg_->AppURL : std::string();
  while (root.ends_with('/')) root.pop_back();
  base.ResetLink = root + "/auth/reset-password?token=" + *token;
  base.ResetMinutes = static_cast<int>(auth::kResetTokenLifetime.count());
  base.Notice = std::string(lookupMessage(adminUserNotices(), codes::admin::ResetLink));
  // Rendered directly for the same reason as a new key: the link exists only in this page object,
  // and a redirect would lose it.
  auto p = co_await userDetailPage(req, std::move(base));
  render(req, w, [&](std::string& out) { views::AdminUserDetail(views::Html(out), p); });
}

}  // namespace qv::web::adminops
