/*
 * Helpers that turn query parameters, amounts and times into what pages show, and Server methods
 * that end an action with a redirect. A list page takes its page number from pageParams, brings it
 * into range with orderByPages once the total is known, and hands the result to paginationFor. A
 * changing action can leave a trace through auditRecord and answer with a redirect carrying a
 * short code, which adminTail on the next request turns back into text. Redirect targets pass
 * localPath, so they stay on this site.
 */
#include "server/page_helpers.hpp"

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <ctime>

#include "audit/audit.hpp"
#include "billing/money/money.hpp"
#include "core/text.hpp"
#include "server/atoi.hpp"
#include "server/messages.hpp"
#include "httpapi/query.hpp"
#include "server/server.hpp"
#include "platform/safeconv/safeconv.hpp"

namespace qv::httpapi {

// Browsers read "//host" and "/\host" as another site's address, so a leading slash alone does not
// prove a path local. Refused input, the empty string included, becomes "/".
std::string localPath(std::string_view path) {
  if (!path.starts_with('/') || path.starts_with("//") || path.starts_with("/\\")) return "/";
  return std::string(path);
}

// A missing, unreadable, zero or negative "page" counts as page 1. There is no upper bound here,
// because the total is not known yet; orderByPages applies it.
std::pair<int, int> pageParams(const Request& req) {
  const auto n = parseDecimalInt(req.Query("page"));
  const int page = n && *n > 0 ? safeconv::Int32FromInt64(*n) : 1;
  return {page, 25};
}

// Caps the page at the last one, rounding the page count up: 51 rows at 25 give (51 + 24) / 25 =
// 3, so page 9 becomes 3. An empty list still has page 1. A page below 1 passes through unchanged,
// so callers must rule it out first.
int orderByPages(int page, int per, std::int64_t total) {
  if (total <= 0 || per <= 0) return 1;
  const std::int64_t pages = (total + per - 1) / per;
  return page < pages ? page : safeconv::Int32FromInt64(pages);
}

Pagination paginationFor(const Request& req, std::string_view base_url, int page, int per, std::int64_t total) {
  Pagination p;
  p.Page = page;
  p.PerPage = per;
  p.Total = total;
  // Zero rows give 0 pages here, while orderByPages still answers 1; a page size of 0 must not
  // reach the division.
  p.Pages = per > 0 ? safeconv::Int32FromInt64((total + per - 1) / per) : 0;
  p.BaseURL = std::string(base_url);
  p.Query = EncodeQuery(ParseQuery(req.RawQuery()));
  return p;
}

std::string_view chiURLParam(const Request& req, std::string_view name) { return req.Param(name); }

void writeJSON(ResponseWriter& w, int status, const boost::json::value& v) {
  w.Header().set(http::field::content_type, "application/json; charset=utf-8");
  w.WriteHeader(status);
  std::string& out = w.Buffer();
  out += boost::json::serialize(v);
  out.push_back('\n');
}

// Blank text counts as missing, but the test alone trims: a value that is kept comes back with its
// outer spaces.
std::string derefOr(const std::optional<std::string>& s, std::string_view fallback) {
  if (s && !TrimSpace(*s).empty()) return *s;
  return std::string(fallback);
}

std::vector<std::string> capabilityValues(const std::vector<sqlcgen::ModelCapability>& caps) {
  std::vector<std::string> out;
  out.reserve(caps.size());
  for (auto c : caps) out.emplace_back(sqlcgen::ToString(c));
  return out;
}

std::string intText(std::int64_t n) { return money::GroupThousands(std::to_string(n)); }

std::string formatAmount(const decimal::Decimal& amount, std::string_view currency) {
  const bool idr = EqualFoldASCII(currency, "IDR");
  std::string text = amount.StringFixed(idr ? 0 : 2);
  // Rounding can leave a signed zero, as when -0.004 becomes "-0.00"; text made only of "-", "0"
  // and "." loses its sign.
  if (text.starts_with('-') && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
  const auto dot = text.find('.');
  const std::string_view whole = std::string_view(text).substr(0, dot);
  // The sign is left out of the digit count, so negative and positive amounts meet the same limit.
  const std::string_view digits = whole.starts_with('-') ? whole.substr(1) : whole;
  // Beyond a 64-bit integer the plain text is shown as it is.
  if (digits.size() > 18) return text;
  std::string out = money::GroupThousands(whole);
  // An IDR amount is rounded to no decimals, so it has no point and skips this; otherwise a comma
  // replaces the point.
  if (dot != std::string::npos) {
    out.push_back(',');
    out.append(text, dot + 1);
  }
  return out;
}

// Floor rounds towards the past, so times before 1970 keep the right second too. The result is in
// the process's time zone, and text that does not fit the 64 bytes comes back empty, since
// strftime then returns 0.
std::string LocalTime(sqlcgen::Time t, const char* format) {
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::array<char, 64> buf{};
  const auto n = std::strftime(buf.data(), buf.size(), format, &tm);
  return std::string(buf.data(), n);
}

// A zero time stands for "not set" and shows as a dash instead of a date in 1970.
std::string formatClock(sqlcgen::Time t) {
  if (t.time_since_epoch().count() == 0) return "\xE2\x80\x94";
  return LocalTime(t, "%d %b %H:%M");
}

std::string formatDateTime(sqlcgen::Time t) { return LocalTime(t, "%d %b %Y %H:%M"); }

std::string fmtClock(const std::optional<sqlcgen::Time>& t) {
  if (!t) return "";
  return LocalTime(*t, "%Y-%m-%d %H:%M");
}

// The methods of Server that belong to the kit.

bool Server::devBypassOn() const { return cfg_->DevAuthBypass && !cfg_->IsProduction(); }

Tail Server::adminTail(const Request& req) const {
  Tail t;
  t.Notice = std::string(lookupMessage(adminNotices(), req.Query("notice")));
  t.Error = std::string(lookupMessage(adminErrors(), req.Query("err")));
  // A non-empty "errmsg" wins over the text looked up for "err".
  if (auto msg = req.Query("errmsg"); !msg.empty()) t.Error = std::move(msg);
  if (const auto* u = req.Find<sqlcgen::User>()) {
    t.Header.Email = u->Email;
    t.Header.Name = u->Name.value_or("");
    t.Header.Role = std::string(sqlcgen::ToString(u->Role));
  }
  t.Header.DevBypass = devBypassOn();
  return t;
}

std::string Server::adminID(const Request& req) const {
  const auto* u = req.Find<sqlcgen::User>();
  return u ? u->ID : std::string();
}

// The strings are taken by value so the coroutine's frame owns them across the await; the request
// is only referenced and must outlive the task.
Task<void> Server::auditRecord(const Request& req, std::string action, std::string target_type, std::string target_id,
                               std::optional<std::string> before_json, std::optional<std::string> after_json,
                               std::string reason) {
  if (!audit_) co_return;
  audit::Entry e;
  e.AdminID = adminID(req);
  e.Action = std::move(action);
  e.TargetType = std::move(target_type);
  e.TargetID = std::move(target_id);
  e.Reason = std::move(reason);
  e.Before = std::move(before_json);
  e.After = std::move(after_json);
  e.IP = req.remote_addr;
  e.UserAgent = std::string(req.Header("User-Agent"));
  co_await audit_->Record(e);
}

// The path must carry no query of its own, as "?" is always appended. Status 303 makes the browser
// fetch the target with GET, so a reload does not repeat the post.
void Server::redirectNotice(ResponseWriter& w, const Request& req, std::string_view path, std::string_view code,
                            bool keep_list_query) {
  QueryValues q;
  if (keep_list_query) {
    for (std::string_view name : {"q", "page"}) {
      const std::string v = std::string(TrimSpace(req.Query(name)));
      if (!v.empty()) q[std::string(name)] = {v};
    }
  }
  q["notice"] = {std::string(code)};
  w.Header().set(http::field::location, localPath(path) + "?" + EncodeQuery(q));
  w.WriteHeader(303);
}

void Server::redirectError(ResponseWriter& w, const Request& req, std::string_view path, std::string_view code) {
  (void)req;
  w.Header().set(http::field::location, localPath(path) + "?err=" + QueryEscape(code));
  w.WriteHeader(303);
}

void Server::redirectBack(ResponseWriter& w, const Request& req, std::string_view fallback, std::string_view code) {
  std::string path(fallback);
  const std::string_view referer = TrimSpace(req.Header("Referer"));
  if (!referer.empty()) {
    if (auto u = boost::urls::parse_uri_reference(referer); u && !u->encoded_path().empty()) {
      path = std::string(u->encoded_path());
    }
  }
  redirectNotice(w, req, path, code, false);
}

}  // namespace qv::httpapi
