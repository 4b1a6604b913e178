/*
 * Moves sign-in state between HTTP and the handlers. The session and active-organisation cookies
 * go out through one builder, so their attributes stay alike, and come back through a parser of
 * the Cookie header. The user and organisation found from them ride in the request. The guards'
 * answers take one of two forms, JSON or browser, chosen by the same test on path and Accept
 * header. Each answer sets its headers first, then the status, then the body.
 */
#include "httpapi/session.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "auth/session.hpp"
#include "core/text.hpp"
#include "httpapi/query.hpp"

namespace qv::httpapi {
namespace {

namespace json = boost::json;

// The name and value are written unescaped, so a value must hold no semicolon. A max_age of 0
// makes the browser drop the cookie at once.
void SetCookie(const config::Config& cfg, ResponseWriter& w, std::string_view name, std::string_view value,
               long max_age) {
  std::string c;
  c.append(name).append("=").append(value).append("; Path=/; Max-Age=").append(std::to_string(max_age));
  c.append("; HttpOnly");
  if (cfg.CookieSecure()) c.append("; Secure");
  c.append("; SameSite=Lax");
  // Inserted, not set: a second cookie in the same response adds its own Set-Cookie line instead
  // of replacing the first, which ClearSessionCookie relies on.
  w.Header().insert(http::field::set_cookie, c);
  // An answer that hands out a session must never be replayed from a cache.
  w.Header().set(http::field::cache_control, "no-store");
}

}  // namespace

// The stored type alone is the key: UserFrom finds what was put here because both name
// sqlcgen::User, and the organisation is kept apart by its own type.
void WithUser(Request& req, sqlcgen::User user) { req.Put(std::move(user)); }
const sqlcgen::User* UserFrom(const Request& req) { return req.Find<sqlcgen::User>(); }
void WithOrg(Request& req, sqlcgen::Organization org) { req.Put(std::move(org)); }
const sqlcgen::Organization* OrgFrom(const Request& req) { return req.Find<sqlcgen::Organization>(); }

std::optional<std::string> CookieValue(const Request& req, std::string_view name) {
  const auto [first, last] = req.Msg().equal_range(http::field::cookie);
  // The header may occur more than once, so the fields are searched in order and the first match
  // wins.
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view pair = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // Split at the first equals sign, so a value may contain more of them: in a=1; b="x=y" the
      // name b gives x=y, with the quotes removed.
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos || TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      // The length test keeps a value that is a single quote mark from counting as both its
      // opening and closing quote.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

Result<void> SetSessionCookie(const config::Config& cfg, ResponseWriter& w, std::string_view user_id,
                              std::int64_t generation) {
  // Both steps that can fail run before SetCookie, so an error leaves the response headers
  // untouched.
  auto sid = auth::NewSessionID();
  if (!sid) return Fail(sid.error());
  auto token = auth::EncodeSession(cfg.SessionKey(), user_id, auth::Clock::now(), auth::kSessionLifetime, generation,
                                   *sid);
  if (!token) return Fail(token.error());
  SetCookie(cfg, w, auth::kSessionCookie, *token, static_cast<long>(auth::kSessionLifetime.count()));
  return Ok();
}

void SetActiveOrgCookie(const config::Config& cfg, ResponseWriter& w, std::string_view org_id) {
  SetCookie(cfg, w, auth::kActiveOrgCookie, org_id, static_cast<long>(auth::kSessionLifetime.count()));
}

void ClearSessionCookie(const config::Config& cfg, ResponseWriter& w) {
  SetCookie(cfg, w, auth::kSessionCookie, "", 0);
  SetCookie(cfg, w, auth::kActiveOrgCookie, "", 0);
}

bool wantsJSON(const Request& req) {
  const std::string& p = req.Path();
  if (p.starts_with("/api/") || p.starts_with("/v1/")) return true;
  const std::string_view accept = req.Header("Accept");
  // A browser's page load usually names text/html in Accept, so it gets the redirect or page even
  // if JSON is listed too.
  return accept.find("application/json") != std::string_view::npos &&
         accept.find("text/html") == std::string_view::npos;
}

void writeJSONError(ResponseWriter& w, int status, std::string_view message) {
  w.Header().set(http::field::content_type, "application/json; charset=utf-8");
  w.WriteHeader(status);
  json::object inner;
  inner["message"] = message;
  inner["type"] = "authentication_error";
  json::object o;
  o["error"] = std::move(inner);
  w.Write(json::serialize(o));
}

void writeJSONStatus(ResponseWriter& w, int status, std::string_view message) {
  w.Header().set(http::field::content_type, "application/json; charset=utf-8");
  w.WriteHeader(status);
  if (message.empty()) {
    w.Write(R"({"ok":true})");
    return;
  }
  json::object o;
  // The object keeps insertion order when serialized, so "error" comes before "ok".
  o["error"] = message;
  o["ok"] = false;
  w.Write(json::serialize(o));
}

std::string formValue(const std::map<std::string, std::vector<std::string>, std::less<>>& form, std::string_view name) {
  const auto it = form.find(name);
  return it == form.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string safeNext(std::string_view raw, std::string_view fallback) {
  const std::string_view t = TrimSpace(raw);
  // Two leading slashes would make a browser read the next part as another host.
  if (t.empty() || !t.starts_with('/') || t.starts_with("//")) return std::string(fallback);
  // Characters a path may not hold come back percent-encoded; a backslash
  // can then never be read as a second slash.
  std::string encoded;
  // The percent sign is kept, so text already encoded is not encoded twice; "/a b\c" becomes
  // "/a%20b%5Cc". Unsigned bytes keep both hex indexes within 0 to 15.
  for (unsigned char c : t) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~!$&'()*+,;=:@/?%#").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      encoded.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 15]);
    }
  }
  auto u = boost::urls::parse_uri_reference(encoded);
  // A percent sign without two hex digits after it fails the parse and ends in the fallback.
  if (!u || u->has_scheme() || u->has_authority()) return std::string(fallback);
  return std::string(u->buffer());
}

void Unauthorized(const Request& req, ResponseWriter& w) {
  if (wantsJSON(req)) {
    writeJSONError(w, 401, "unauthorized");
    return;
  }
  // The path and query as the browser sent them (still percent-encoded).
  std::string uri(req.Target());
  // A target in absolute form starts with a scheme, so the local part is rebuilt from path and
  // query.
  if (!uri.starts_with('/')) {
    uri = req.Path();
    if (!req.RawQuery().empty()) uri += "?" + req.RawQuery();
  }
  // Escaping keeps the page's own query inside the single next parameter. The 303 makes the
  // browser fetch the sign-in page with GET, even after a POST.
  w.Header().set(http::field::location, "/auth/sign-in?next=" + QueryEscape(uri));
  w.WriteHeader(303);
}

void RedisNeeded(const Request& req, ResponseWriter& w) {
  static constexpr std::string_view kText =
      "Aksi ini butuh Redis, yang sedang tidak terjangkau, jadi tidak ada yang diubah. Coba lagi setelah Redis "
      "kembali; halaman konsol tetap bisa dibaca.";
  // Set before the branch, so both forms of the answer carry it.
  w.Header().set(http::field::retry_after, "30");
  if (wantsJSON(req)) {
    writeJSONStatus(w, 503, kText);
    return;
  }
  w.Header().set(http::field::content_type, "text/html; charset=utf-8");
  w.Header().set(http::field::cache_control, "no-store");
  w.WriteHeader(503);
  w.Write("<!doctype html><html lang=\"id\"><head><meta charset=\"utf-8\"><title>503 Redis tidak terjangkau</title>"
          "</head><body><h1>503 &mdash; Redis tidak terjangkau</h1><p>");
  w.Write(kText);
  w.Write("</p><p><a href=\"/admin\">Kembali ke konsol</a></p></body></html>\n");
}

}  // namespace qv::httpapi
