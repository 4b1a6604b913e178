// The HTTP side of sign-in: the two cookies, the signed-in user and active
// organisation carried by a request, and the answers of the guards.
//
// The session middleware (Server::loadSession) puts the user and the
// organisation into the request; every later handler reads them with
// UserFrom and OrgFrom, which give nullptr when the request is anonymous
// or has no active organisation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/error.hpp"
#include "db/sqlc/models.hpp"
#include "httpapi/request.hpp"
#include "httpapi/response.hpp"

namespace qv::httpapi {

void WithUser(Request& req, sqlcgen::User user);
const sqlcgen::User* UserFrom(const Request& req);
void WithOrg(Request& req, sqlcgen::Organization org);
const sqlcgen::Organization* OrgFrom(const Request& req);

// The value of the first cookie of that name in the request.
std::optional<std::string> CookieValue(const Request& req, std::string_view name);

// qvl_session with a new 14-day token for the user, a new session of the
// user's current session generation; on a token error nothing is set.
Result<void> SetSessionCookie(const config::Config& cfg, ResponseWriter& w, std::string_view user_id,
                              std::int64_t generation = 0);
void SetActiveOrgCookie(const config::Config& cfg, ResponseWriter& w, std::string_view org_id);
// Expires qvl_session, then qvl_active_org.
void ClearSessionCookie(const config::Config& cfg, ResponseWriter& w);

// The path starts with /api/ or /v1/, or the Accept header asks for JSON
// and not for HTML.
bool wantsJSON(const Request& req);
// {"error":{"message":...,"type":"authentication_error"}}, no newline.
void writeJSONError(ResponseWriter& w, int status, std::string_view message);
// {"ok":true} for an empty message, else {"error":...,"ok":false}; no
// newline.
void writeJSONStatus(ResponseWriter& w, int status, std::string_view message);

// The guards' answer to an anonymous request: 401 in JSON, or a redirect
// to sign-in that comes back here.
void Unauthorized(const Request& req, ResponseWriter& w);

// Put into a request by the administrators' guard while Redis does not
// answer: the console can be read, and says so, but changes wait.
struct RedisUnavailable {};
// The sentence the console shows meanwhile.
inline constexpr std::string_view kRedisUnavailableNotice =
    "Redis tidak terjangkau: konsol hanya bisa dibaca. Perubahan ditolak sampai Redis kembali.";
// The guard's answer to a change asked for meanwhile: 503 with the reason,
// in JSON for a JSON caller, else as a short page.
void RedisNeeded(const Request& req, ResponseWriter& w);

// The first value of a form field; empty when absent.
std::string formValue(const std::map<std::string, std::vector<std::string>, std::less<>>& form, std::string_view name);

// A local path to go to after sign-in: the raw text when it is a path of
// this site (re-encoded), else fallback.
std::string safeNext(std::string_view raw, std::string_view fallback);

}  // namespace qv::httpapi
