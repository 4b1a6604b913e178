// Session tokens: "<payload>.<signature>", where the payload is the JSON
// {"uid","iat","exp","gen","sid","v"} and the signature HMAC-SHA256 of the
// payload text under the session key, both URL-safe base64 without
// padding. A token is valid until its expiry, until the session key
// changes, until its user's session generation ("gen") moves on, or until
// its session ("sid") is signed out. Tokens made before sessions had ids
// carry neither: they count as generation 0 with no id. "v" is 2 in a
// token whose session's sign-out is kept in the database; an older token
// with an id (no "v") may have been signed out where sign-outs were kept
// before, in Redis.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qv::auth {

inline const Sentinel ErrInvalidSession{"auth: sesi tidak valid"};

inline constexpr std::string_view kSessionCookie = "qvl_session";
inline constexpr std::string_view kActiveOrgCookie = "qvl_active_org";
inline constexpr std::chrono::seconds kSessionLifetime{1'209'600};  // 14 days
inline constexpr std::int64_t kSessionTokenVersion = 2;

using Clock = std::chrono::system_clock;

// URL-safe unpadded base64 of HMAC-SHA256(key, data).
std::string sign(std::string_view key, std::string_view data);

Result<std::string> EncodeSession(std::string_view key, std::string_view user_id, Clock::time_point now,
                                  std::chrono::seconds lifetime, std::int64_t generation = 0,
                                  std::string_view session_id = {});

// What a valid token says.
struct SessionClaims {
  std::string UserID;
  std::int64_t Generation = 0;
  std::string SessionID;  // empty in tokens made before sessions had ids
  std::int64_t Version = 1;  // "v", or 1 without it
  Clock::time_point Expires{};
};

// The claims of a valid, unexpired token; ErrInvalidSession otherwise.
// The signature is checked before anything of the payload is decoded.
Result<SessionClaims> DecodeSessionClaims(std::string_view key, std::string_view token, Clock::time_point now);
// The user id of the same.
Result<std::string> DecodeSession(std::string_view key, std::string_view token, Clock::time_point now);

// A new session id: 128 random bits, URL-safe base64.
Result<std::string> NewSessionID();

// Trimmed and lower-cased, as every e-mail is looked up and stored.
std::string normalizeEmail(std::string_view email);

}  // namespace qv::auth
