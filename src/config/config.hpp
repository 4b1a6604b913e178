// The process configuration of quorvel and cron: read once at start from
// the environment (and a local ".env" outside production), validated, then
// only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/duration.hpp"
#include "core/error.hpp"
#include "platform/logger/logger.hpp"

namespace qv::config {

// The development administrator: the seed creates this user and the
// development sign-in bypass signs in as it unless told otherwise.
inline constexpr std::string_view DevAdminEmail = "admin@quorvel.local";
// Shortest SESSION_SECRET production starts with (after trimming).
inline constexpr std::size_t kMinSessionSecretBytes = 32;

// The market price source used when nothing else is configured.
inline constexpr std::string_view DefaultMarketBaseURL = "http://localhost:9985";

struct Config {
  // development, test or production: Load keeps APP_ENV trimmed and in
  // lower case, and refuses any other value.
  std::string AppEnv;
  std::string AppName;
  std::string AppURL;
  std::string Host;
  std::int32_t Port = 0;
  std::string LogLevel;
  std::string DatabaseURL;
  std::string RedisURL;
  std::string RedisProfile;
  // REDIS_URL names one node of a Redis Cluster; the client learns the rest.
  bool RedisCluster = false;
  std::int32_t DBMaxConns = 0;
  std::int32_t DBMinConns = 0;
  std::string EncryptionKeys;
  std::string EncryptionActiveKey;
  std::string SessionSecret;
  std::string AuthCookieSecure;
  std::string ClerkPublishableKey;
  std::string ClerkSecretKey;
  std::string ClerkWebhookSecret;
  bool DevAuthBypass = false;
  std::string DevAuthBypassEmail;
  std::string CronSweeperSpec;
  std::string CronExpireSpec;
  std::string CronDecaySpec;
  std::string CronReconcileSpec;
  std::string CronCloseSpec;
  Duration CronLeaderTTL{};
  bool GatewayJobs = false;
  std::string MarketBaseURL;
  // The password `quorvel seed` gives the development users; empty when
  // the operator supplied none. Never shown or logged.
  std::string SeedDevPassword;
  // Lets users' own provider keys name loopback, private and link-local
  // base URLs (an operator's own model servers); off by default.
  bool ByokAllowPrivateBaseURL = false;
  // How long an upstream may take to begin its answer: a whole answer's
  // header block, or a stream's first event.
  Duration UpstreamAnswerTimeout{};
  // How long an upstream answer already under way may send nothing.
  Duration UpstreamIdleTimeout{};
  // The operator's reverse proxies (addresses or CIDR ranges,
  // comma-separated): only a request whose TCP peer is one of them has its
  // forwarded headers read. Empty by default.
  std::string TrustedProxies;

  // APP_ENV is production (trimmed, in any letter case). Every decision
  // that depends on the environment asks this.
  bool IsProduction() const;
  // "Host:Port", the listen address.
  std::string Address() const;
  // debug, warn/warning, error; anything else is info.
  logger::Level LogLevelSlog() const;
  // AUTH_COOKIE_SECURE as 1/true/yes or 0/false/no; otherwise IsProduction.
  bool CookieSecure() const;
  // SESSION_SECRET when it is not blank, else (outside production, which
  // requires the secret) the active encryption key in hexadecimal. Empty
  // only for a configuration that Load would have refused.
  std::string SessionKey() const;
  // REDIS_PROFILE trimmed, else "prod" or "local".
  std::string RedisNamespace() const;
  // Both Clerk keys are given.
  bool ClerkEnabled() const;
};

// Where Load reads variables and adds those that ".env" defines.
class Environment {
public:
  virtual ~Environment() = default;
  // The value (possibly empty) of a variable that is set; nothing otherwise.
  virtual std::optional<std::string> Get(std::string_view name) const = 0;
  // Only called for variables that Get reports as not set.
  virtual void Set(std::string_view name, std::string_view value) = 0;
};

// Reads the process environment and, unless the process environment's
// APP_ENV is production, "./.env" (a missing file is fine; one that cannot
// be read or holds a line that is not an assignment is refused). Every
// refusal is one line that names the setting, or the file and its line.
// In production APP_URL must be a public https address, and insecure
// cookies, private own-key base URLs and the sign-in bypass are refused.
Result<Config> Load();

// The same with a given environment and ".env" path.
Result<Config> Load(Environment& env, const std::string& dotenv_path);

}  // namespace qv::config
