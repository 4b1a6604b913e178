/*
 * Carries out the steps that page handlers share around their own work: writing the HTML,
 * collecting the data for header and messages, recording audited actions and sending the browser
 * on with a code in the URL. A message crosses a redirect as a code only; the next page's tail
 * looks its text up. An audited action passes its transaction's queries to auditIn, and an error
 * from there leads failureCode to the audit code. The signed-in user and the active workspace are
 * read from the request, so they must be attached to it before these methods run.
 */
#include "web/kit/page_kit.hpp"

#include "constants/constants.hpp"

#include <boost/url/parse.hpp>

#include <exception>

#include "audit/audit.hpp"
#include "audit/user_limit.hpp"
#include "config/config.hpp"
#include "core/text.hpp"
#include "db/sqlc/models.hpp"
#include "db/sqlc/queries.hpp"
#include "db/store.hpp"
#include "httpapi/session.hpp"
#include "org/org.hpp"
#include "platform/logger/logger.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"

namespace qv::web {

namespace {

// A form value from the body, else from the query string.
std::string BodyOrQuery(const Request& req, std::string_view name) {
  // A field present in the body wins even when its value is empty; the query string is read only
  // when the body lacks the field.
  const QueryValues form = ParseQuery(req.Body());
  if (const auto it = form.find(name); it != form.end() && !it->second.empty()) return it->second.front();
  return req.Query(name);
}

}  // namespace

PageKit::PageKit(PageDeps d)
    : cfg_(std::move(d.cfg)),
      log_(std::move(d.log)),
      store_(std::move(d.store)),
      audit_(std::move(d.audit)),
      userActions_(std::move(d.userActions)),
      org_(std::move(d.org)),
      payment_(std::move(d.payment)),
      settings_(std::move(d.settings)) {}

void PageKit::renderPage(Request& req, ResponseWriter& w, const std::function<Result<void>(std::string&)>& page) {
  w.Header().set(http::field::content_type, "text/html; charset=utf-8");
  std::string& out = w.Buffer();
  // The buffer may already hold text, so this marks where the page begins and a failure cuts back
  // to here, not to zero.
  const std::size_t before = out.size();
  std::optional<std::string> failure;
  try {
    // A returned error and a thrown exception end up in the same variable, so both kinds of
    // failure share the one path below.
    if (auto r = page(out); !r) failure = r.error().message();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure) return;
  log_->Error("render gagal", {{"err", *failure}, {"path", req.Path()}, {"request_id", req.request_id}});
  if (w.Sent()) {
    // Part of the page is out: the status stays, the text follows it.
    out.resize(before);
  } else {
    // Nothing has gone out yet, so the half page is dropped and the answer
    // is a plain 500 rather than a broken page with a success status.
    w.Discard(500);
    // Set again because the type chosen at the top was HTML, and the answer is now a plain line of
    // text.
    w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  }
  w.Write("internal render error\n");
}

// The configured bypass has no effect in production: both conditions must hold.
bool PageKit::devBypassOn() const { return cfg_->DevAuthBypass && !cfg_->IsProduction(); }

bool PageKit::signUpOpen() const { return !TrimSpace(cfg_->ClerkPublishableKey).empty(); }

Tail PageKit::adminTail(const Request& req) const {
  Tail t;
  t.Notice = std::string(lookupMessage(adminNotices(), req.Query("notice")));
  // Codes only: text taken from the link would let any page put its own
  // sentence (and link) in the console's error box.
  t.Error = adminError(req, lookupMessage(adminErrors(), req.Query("err")));
  // Without a user on the request the header fields keep their defaults, and the page still gets
  // its notice and error.
  if (const auto* u = req.Find<sqlcgen::User>()) {
    t.Header.Email = u->Email;
    t.Header.Name = u->Name.value_or("");
    t.Header.Role = std::string(sqlcgen::ToString(u->Role));
  }
  t.Header.DevBypass = devBypassOn();
  return t;
}

// The mark on the request matters only by being there. With it, the notice comes first and the
// page's own error follows after a space; without it, the error is returned unchanged, empty or
// not.
std::string PageKit::adminError(const Request& req, std::string_view error) {
  if (req.Find<httpapi::RedisUnavailable>() == nullptr) return std::string(error);
  std::string out(httpapi::kRedisUnavailableNotice);
  if (!error.empty()) out.append(" ").append(error);
  return out;
}

std::string PageKit::searchText(const Request& req) { return audit::Storable(req.Query("q")); }

std::string PageKit::adminID(const Request& req) const {
  const auto* u = req.Find<sqlcgen::User>();
  return u ? u->ID : std::string();
}

namespace {

// Builds the entry for both auditRecord and auditIn, so the two ways of writing record the same
// fields. The e-mail is taken from the request's user and stays unset when there is none.
audit::Entry entryOf(const Request& req, std::string admin_id, std::string action, std::string target_type,
                     std::string target_id, std::optional<std::string> before_json,
                     std::optional<std::string> after_json, std::string reason) {
  audit::Entry e;
  e.AdminID = std::move(admin_id);
  if (const auto* u = req.Find<sqlcgen::User>()) e.AdminEmail = u->Email;
  e.Action = std::move(action);
  e.TargetType = std::move(target_type);
  e.TargetID = std::move(target_id);
  e.Reason = std::move(reason);
  e.Before = std::move(before_json);
  e.After = std::move(after_json);
  e.IP = req.remote_addr;
  e.UserAgent = std::string(req.Header("User-Agent"));
  return e;
}

}  // namespace

// Writes an entry outside any transaction of the caller and returns no result, so the caller can't
// undo its action on a failure here. An action that must not stand without its entry uses auditIn.
Task<void> PageKit::auditRecord(const Request& req, std::string action, std::string target_type, std::string target_id,
                               std::optional<std::string> before_json, std::optional<std::string> after_json,
                               std::string reason) {
  const audit::Entry e = entryOf(req, adminID(req), std::move(action), std::move(target_type), std::move(target_id),
                                 std::move(before_json), std::move(after_json), std::move(reason));
  co_await audit_->Record(e);
}

Task<bool> PageKit::userActionAdmitted(std::string_view user_id) const {
  // With no limiter configured, the action is admitted and nothing is counted.
  if (!userActions_) co_return true;
  co_return co_await userActions_->Admit(user_id);
}

Task<Result<void>> PageKit::auditIn(const sqlcgen::Queries& q, const Request& req, std::string action,
                                    std::string target_type, std::string target_id,
                                    std::optional<std::string> before_json, std::optional<std::string> after_json,
                                    std::string reason) {
  const audit::Entry e = entryOf(req, adminID(req), std::move(action), std::move(target_type), std::move(target_id),
                                 std::move(before_json), std::move(after_json), std::move(reason));
  auto r = co_await audit_->Write(q, e);
  // The tag lets failureCode recognise this failure after it has passed through the caller's
  // transaction, and the original error is kept as its cause.
  if (!r) co_return Fail(Error::Tagged(ErrAuditNotWritten, r.error().message(), r.error()));
  co_return Ok();
}

// The order decides: the audit tag is tested before the refusals, and these in the order given, so
// an error that carries several tags gets the first match. Those answers return without logging.
// The line logged for the fallback is made of what and attrs alone, so err shows in it only when
// attrs carries it.
std::string_view PageKit::failureCode(const Error& err, std::string_view fallback, std::string_view what,
                                      logger::Attrs attrs, std::initializer_list<Refusal> refusals,
                                      logger::Level level) const {
  if (err.Is(ErrAuditNotWritten)) return codes::Audit;
  for (const auto& r : refusals) {
    if (err.Is(r.tag)) return r.code;
  }
  log_->Log(level, what, attrs);
  return fallback;
}

void PageKit::redirectFailure(ResponseWriter& w, const Request& req, std::string_view path, const Error& err,
                              std::string_view fallback, std::string_view what, logger::Attrs attrs,
                              std::initializer_list<Refusal> refusals, logger::Level level) {
  redirectError(w, req, path, failureCode(err, fallback, what, attrs, refusals, level));
}

// Answers 303, which makes the browser fetch the target with GET, so reloading the page it lands
// on doesn't repeat a submitted form. With keep_list_query the search and page number go along,
// and the user returns to the same part of the list.
void PageKit::redirectNotice(ResponseWriter& w, const Request& req, std::string_view path, std::string_view code,
                            bool keep_list_query) {
  QueryValues q;
  if (keep_list_query) {
    for (std::string_view name : {"q", "page"}) {
      const std::string v = std::string(TrimSpace(req.Query(name)));
      // Blank values are left out, so the URL gets no empty "q=" or "page=".
      if (!v.empty()) q[std::string(name)] = {v};
    }
  }
  q["notice"] = {std::string(code)};
  // The "?" is always added, so path must come without a query of its own. localPath turns a path
  // that would leave the site into "/".
  w.Header().set(http::field::location, localPath(path) + "?" + EncodeQuery(q));
  w.WriteHeader(303);
}

void PageKit::redirectError(ResponseWriter& w, const Request& req, std::string_view path, std::string_view code) {
  (void)req;
  // The code is escaped so that a character such as "&" stays inside the err value and doesn't
  // start another parameter.
  w.Header().set(http::field::location, localPath(path) + "?err=" + QueryEscape(code));
  w.WriteHeader(303);
}

// Returns to the page the request came from, as far as the Referer header tells. A header that is
// missing, can't be parsed or has no path leaves the fallback in place.
void PageKit::redirectBack(ResponseWriter& w, const Request& req, std::string_view fallback, std::string_view code) {
  std::string path(fallback);
  const std::string_view referer = TrimSpace(req.Header("Referer"));
  if (!referer.empty()) {
    if (auto u = boost::urls::parse_uri_reference(referer); u && !u->encoded_path().empty()) {
      // Only the path is kept: host, query and fragment are dropped, so "/keys?page=2" gives
      // "/keys" and an old notice code isn't carried along. The path still goes through localPath
      // in redirectNotice.
      path = std::string(u->encoded_path());
    }
  }
  redirectNotice(w, req, path, code, false);
}

Task<std::string> PageKit::workspaceName(const std::vector<views::OrgOption>& orgs, const std::string& id) {
  // Looks through the list already loaded first, which saves a database read for the user's own
  // workspaces.
  for (const auto& o : orgs) {
    if (o.ID == id) co_return o.Name;
  }
  if (auto o = co_await store_->Q().GetOrganizationByID(id)) co_return o->Name;
  co_return "lain";
}

Task<std::pair<std::vector<views::OrgOption>, std::string>> PageKit::orgOptions(const Request& req,
                                                                               std::string user_id) {
  std::pair<std::vector<views::OrgOption>, std::string> out;
  if (user_id.empty()) co_return out;
  // A failed listing is logged and gives an empty list with an empty active id, so the page can
  // still be built without its workspaces.
  auto list = co_await org_->ListForUser(user_id);
  if (!list) {
    log_->Error("org: daftar workspace gagal", {{"err", list.error()}, {"user_id", user_id}});
    co_return out;
  }
  for (const auto& m : *list) {
    out.first.push_back({m.Org.ID, m.Org.Name, m.Org.Slug, std::string(sqlcgen::ToString(m.Org.Type)),
                         std::string(sqlcgen::ToString(m.role))});
  }
  // The active id comes from the request and isn't compared with the list, so it may be set even
  // when the list is empty.
  if (const auto* o = OrgFrom(req)) out.second = o->ID;
  co_return out;
}

Task<std::vector<std::string>> PageKit::brandModels() {
  auto slugs = co_await store_->Q().ListServableModelSlugs(3);
  // A failed read is a warning and gives an empty list; the caller gets no error to handle.
  if (!slugs) {
    log_->Warn("panel merek: daftar model gagal", {{"err", slugs.error()}});
    co_return std::vector<std::string>{};
  }
  co_return std::move(*slugs);
}

Task<views::UserTail> PageKit::userTail(const Request& req) {
  // The times on the page are written in the display zone the settings name.
  {
    // The value itself is dropped; the call is awaited before the tail is filled. Taking the
    // default by dereference relies on this key having one.
    const std::string_view zone_key = constants::KeyDisplayTimeZone;
    (void)co_await settings_->systemConfig(zone_key, *constants::SystemConfigDefault(zone_key));
  }
  views::UserTail t;
  t.Notice = std::string(lookupMessage(keyNotices(), req.Query("notice")));
  t.Error = std::string(lookupMessage(keyErrors(), req.Query("err")));
  t.DevBypass = devBypassOn();
  if (const auto* u = UserFrom(req)) {
    t.Email = u->Email;
    t.Role = std::string(sqlcgen::ToString(u->Role));
    t.Name = u->Name.value_or("");
    // Workspaces are read only for a signed-in user; for a visitor the list and the active id stay
    // empty.
    auto [orgs, active] = co_await orgOptions(req, u->ID);
    t.Orgs = std::move(orgs);
    t.ActiveOrgID = std::move(active);
  }
  co_return t;
}

Task<std::optional<std::string>> PageKit::orgIDForUser(const Request& req, std::string user_id) {
  const std::string wanted(TrimSpace(BodyOrQuery(req, "organization_id")));
  if (!wanted.empty()) {
    auto member = co_await org_->IsMember(wanted, user_id);
    // A failed membership check counts as a refusal. The active workspace isn't used instead,
    // because the action would then silently apply to a workspace other than the one the form
    // named.
    if (member && *member) co_return wanted;
    co_return std::nullopt;
  }
  // Reached only when the form named no workspace; an id of blanks alone counts as none.
  if (const auto* o = OrgFrom(req)) co_return o->ID;
  co_return std::nullopt;
}

}  // namespace qv::web
