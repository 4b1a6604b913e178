// The sign-in service: password sign-in, password reset, provisioning of
// users with their personal workspace, the identity service's user events,
// and what the session middleware needs to resolve the signed-in user and
// the active organisation. Built once per server and only read afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/clerk.hpp"
#include "auth/password.hpp"
#include "auth/session.hpp"
#include "auth/throttle.hpp"
#include "config/config.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "db/store.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"

namespace qv::apikey {
class Service;
}

namespace qv::auth {

inline const Sentinel ErrInvalidCredentials{"auth: email atau password salah"};
inline const Sentinel ErrAccountDisabled{"auth: akun dinonaktifkan"};
inline const Sentinel ErrNoPassword{"auth: akun belum memiliki password"};
inline const Sentinel ErrResetTokenInvalid{"auth: token reset tidak valid atau kedaluwarsa"};
inline const Sentinel ErrTooManyAttempts{"auth: terlalu banyak percobaan sign-in"};
// The attempt could not be counted (Redis does not answer): no password is
// checked uncounted, so sign-in waits until it can be.
inline const Sentinel ErrSignInUnavailable{"auth: percobaan sign-in tidak dapat dihitung"};

// With ErrTooManyAttempts: how long until a sign-in is looked at again.
struct SignInWait {
  std::chrono::milliseconds Left{};
};

inline constexpr std::chrono::minutes kResetTokenLifetime{30};

// Lower-case hex SHA-256 of a reset token: the only form Redis keeps.
std::string tokenDigest(std::string_view token);

// Slug of a text: a-z and 0-9 kept, every other run one "-", no "-" at
// either end.
std::string slugify(std::string_view text);
// n characters of a-z0-9 from the secure random source ("0"s if it fails).
std::string randomSuffix(std::size_t n);
// The user's name when not blank, else the e-mail's text before "@".
std::string displayName(const sqlcgen::User& user);
// The trimmed text, absent when blank.
std::optional<std::string> nonEmpty(std::string_view s);

// How the session cookie resolved.
struct SessionUser {
  std::optional<sqlcgen::User> user;
  // The cookie named nobody valid: both cookies are to be cleared.
  bool stale = false;
};

class Service {
public:
  // rdb may be absent where only provisioning is used. keys drops the
  // cached keys of a user the identity service deleted; without it they
  // are refused once their cache entries expire.
  static std::shared_ptr<Service> New(std::shared_ptr<const config::Config> cfg, std::shared_ptr<logger::Logger> log,
                                      std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                                      std::shared_ptr<apikey::Service> keys = nullptr);

  const config::Config& cfg() const noexcept { return *cfg_; }
  // DEV_AUTH_BYPASS is on and APP_ENV is not production.
  bool DevBypassOn() const;

  // Sign-in. client: the caller's address. The attempt is counted before
  // the password is checked (see SignInThrottle): ErrTooManyAttempts (with
  // a SignInWait) while a limit holds it back, ErrSignInUnavailable while
  // it cannot be counted, and ErrPasswordBusy (still counted) when the
  // password pool is full.
  Task<Result<sqlcgen::User>> Login(std::string email, std::string password, std::string client = "") const;
  Task<Result<void>> SetPassword(std::string user_id, std::string password) const;
  // The token (nothing when no user has the e-mail).
  Task<Result<std::optional<std::string>>> CreatePasswordResetToken(std::string email) const;
  Task<Result<void>> ResetPassword(std::string token, std::string password) const;

  // Provisioning.
  Task<Result<sqlcgen::User>> ProvisionUser(std::string email, std::string name, std::string picture,
                                            std::optional<std::string> clerk_id) const;
  Task<Result<void>> EnsureUserRecords(const sqlcgen::User& user) const;
  // The workspace a session starts in: the one the user last made active
  // while still a member of it, else the oldest of theirs.
  Task<std::optional<sqlcgen::Organization>> DefaultOrg(std::string user_id) const;

  // The identity service's user events.
  Task<Result<void>> SyncClerkEvent(std::string type, std::string data) const;
  // Remembers a verified delivery's id for kWebhookReplayWindow: true the
  // first time, false for a replay. Always true without Redis.
  Task<Result<bool>> FirstDelivery(std::string delivery_id) const;
  // Forgets it again, so that a delivery that failed can be sent again.
  Task<void> ForgetDelivery(std::string delivery_id) const;

  // Session resolution for the middleware. cookie: the first qvl_session
  // value, if any.
  Task<SessionUser> ResolveUser(std::optional<std::string> cookie) const;
  // Sign-out: the session of the cookie is refused from now on, wherever a
  // copy of it turns up. A cookie that names no valid session needs nothing.
  Task<Result<void>> EndSession(std::optional<std::string> cookie) const;
  Task<std::optional<sqlcgen::User>> devBypassUser() const;
  Task<std::optional<sqlcgen::Organization>> ResolveActiveOrg(const sqlcgen::User& user,
                                                              std::optional<std::string> cookie) const;

private:
  Service() = default;
  Task<Result<sqlcgen::User>> syncProfile(sqlcgen::User user, std::string name, std::string picture,
                                          std::optional<std::string> clerk_id) const;
  Task<Result<sqlcgen::User>> checkPassword(const std::string& norm, std::string password) const;
  std::string resetKey(std::string_view token) const;
  std::string endedKey(std::string_view session_id) const;

  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<apikey::Service> keys_;
  std::shared_ptr<SignInThrottle> throttle_;
};

// The personal workspace of a user, inside the caller's transaction.
Task<Result<void>> provisionPersonalOrg(const sqlcgen::Queries& q, const sqlcgen::User& user);
Task<Result<std::string>> uniqueSlug(const sqlcgen::Queries& q, std::string email);

}  // namespace qv::auth
