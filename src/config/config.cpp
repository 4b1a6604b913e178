#include "config/config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <variant>
#include <vector>

#include "config/dotenv.hpp"
#include "core/ip_ranges.hpp"
#include "core/text.hpp"
#include "platform/crypto/keyring.hpp"

namespace qv::config {
namespace {

using Member = std::variant<std::string Config::*, std::int32_t Config::*, bool Config::*, Duration Config::*>;

struct Variable {
  std::string_view name;
  Member member;
  std::string_view fallback;  // applied when unset (absent or empty)
  bool required = false;
};

const Variable kVariables[] = {
    {"APP_ENV", &Config::AppEnv, "development"},
    {"APP_NAME", &Config::AppName, "QUORVEL"},
    {"APP_URL", &Config::AppURL, "http://localhost:3000"},
    {"HOST", &Config::Host, "0.0.0.0"},
    {"PORT", &Config::Port, "3000"},
    {"LOG_LEVEL", &Config::LogLevel, "info"},
    {"DATABASE_URL", &Config::DatabaseURL, "", true},
    {"REDIS_URL", &Config::RedisURL, "", true},
    {"REDIS_PROFILE", &Config::RedisProfile, ""},
    {"REDIS_CLUSTER", &Config::RedisCluster, "false"},
    {"DB_MAX_CONNS", &Config::DBMaxConns, "40"},
    {"DB_MIN_CONNS", &Config::DBMinConns, "2"},
    {"ENCRYPTION_KEYS", &Config::EncryptionKeys, "", true},
    {"ENCRYPTION_ACTIVE_KEY", &Config::EncryptionActiveKey, "", true},
    {"SESSION_SECRET", &Config::SessionSecret, ""},
    {"AUTH_COOKIE_SECURE", &Config::AuthCookieSecure, ""},
    {"CLERK_PUBLISHABLE_KEY", &Config::ClerkPublishableKey, ""},
    {"CLERK_SECRET_KEY", &Config::ClerkSecretKey, ""},
    {"CLERK_WEBHOOK_SIGNING_SECRET", &Config::ClerkWebhookSecret, ""},
    {"DEV_AUTH_BYPASS", &Config::DevAuthBypass, "false"},
    {"DEV_AUTH_BYPASS_EMAIL", &Config::DevAuthBypassEmail, DevAdminEmail},
    {"CRON_SWEEPER_SPEC", &Config::CronSweeperSpec, ""},
    {"CRON_EXPIRE_SPEC", &Config::CronExpireSpec, ""},
    {"CRON_DECAY_SPEC", &Config::CronDecaySpec, ""},
    {"CRON_RECONCILE_SPEC", &Config::CronReconcileSpec, ""},
    {"CRON_CLOSE_INACTIVE_SPEC", &Config::CronCloseSpec, ""},
    {"CRON_LEADER_TTL", &Config::CronLeaderTTL, "5m"},
    {"GATEWAY_JOBS", &Config::GatewayJobs, "true"},
    {"MARKET_BASE_URL", &Config::MarketBaseURL, DefaultMarketBaseURL},
    {"SEED_DEV_PASSWORD", &Config::SeedDevPassword, ""},
    {"BYOK_ALLOW_PRIVATE_BASE_URL", &Config::ByokAllowPrivateBaseURL, "false"},
    {"UPSTREAM_ANSWER_TIMEOUT", &Config::UpstreamAnswerTimeout, "10m"},
    {"UPSTREAM_IDLE_TIMEOUT", &Config::UpstreamIdleTimeout, "5m"},
    {"TRUSTED_PROXIES", &Config::TrustedProxies, ""},
};

// A base-10 integer with an optional sign that fits in 32 bits.
std::optional<std::int32_t> ParseInt32(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Stores text into the member; returns the problem when it does not parse.
std::optional<std::string> Assign(Config& c, const Variable& v, const std::string& text) {
  // Only values that failed to parse are shown, and none of those is secret.
  auto shown = [&] { return std::string(v.name) + " " + Quote(text); };
  return std::visit(
      [&](auto member) -> std::optional<std::string> {
        using T = std::remove_reference_t<decltype(c.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          c.*member = text;
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          auto n = ParseInt32(text);
          if (!n) return shown() + " bukan bilangan bulat 32-bit";
          c.*member = *n;
        } else if constexpr (std::is_same_v<T, bool>) {
          auto b = ParseBool(text);
          if (!b) return shown() + " bukan boolean (true atau false)";
          c.*member = *b;
        } else {
          auto d = ParseDuration(text);
          if (!d) return shown() + " bukan durasi (mis. 90s, 5m)";
          c.*member = *d;
        }
        return std::nullopt;
      },
      v.member);
}

Result<Config> Bind(const Environment& env) {
  Config c;
  std::vector<std::string> problems;
  for (const auto& v : kVariables) {
    std::optional<std::string> value = env.Get(v.name);
    if (!value && v.required) {
      problems.push_back(std::string(v.name) + " wajib diisi");
      continue;
    }
    if (!value || value->empty()) value = std::string(v.fallback);
    if (auto problem = Assign(c, v, *value)) problems.push_back(std::move(*problem));
  }
  if (problems.empty()) return c;
  std::string text;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) text += "; ";
    text += problems[i];
  }
  return Fail(std::move(text));
}

// The one spelling of APP_ENV that every comparison uses: trimmed, in
// lower case, and one of the three environments; nothing for anything
// else, which would otherwise pass for development.
std::optional<std::string> NormalAppEnv(std::string_view value) {
  std::string v = ToLowerASCII(TrimSpace(value));
  if (v == "development" || v == "test" || v == "production") return v;
  return std::nullopt;
}

std::string AppEnvProblem(std::string_view value) {
  return "APP_ENV " + Quote(value) + " tidak dikenal: isi development, test atau production";
}

// An https address whose host is neither localhost nor a loopback or
// unspecified address, without credentials.
bool PublicHTTPS(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  url = TrimSpace(url);
  if (url.size() <= kScheme.size() || !EqualFoldASCII(url.substr(0, kScheme.size()), kScheme)) return false;
  std::string_view host = url.substr(kScheme.size());
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.find('@') != std::string_view::npos) return false;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.rfind(':'));
  }
  std::string name = ToLowerASCII(host);
  while (name.ends_with('.')) name.pop_back();
  if (name.empty() || name == "localhost" || name.ends_with(".localhost")) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    const auto first = static_cast<unsigned>(ntohl(v4.s_addr) >> 24);
    return first != 127 && first != 0;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return false;
    // An IPv4 loopback written as an IPv6 address.
    if (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127) return false;
  }
  return true;
}

Result<void> Validate(const Config& c) {
  if (c.Port <= 0 || c.Port > 65535) return Fail("PORT tidak valid: " + std::to_string(c.Port));
  if (c.UpstreamAnswerTimeout <= Duration::zero()) return Fail("UPSTREAM_ANSWER_TIMEOUT harus lebih dari 0");
  if (c.UpstreamIdleTimeout <= Duration::zero()) return Fail("UPSTREAM_IDLE_TIMEOUT harus lebih dari 0");
  if (auto k = crypto::ParseKeyring(c.EncryptionKeys, c.EncryptionActiveKey); !k) {
    return Fail(Wrap("ENCRYPTION_KEYS", k.error()));
  }
  if (auto proxies = IPRanges::Parse(c.TrustedProxies); !proxies) return Fail(Wrap("TRUSTED_PROXIES", proxies.error()));
  if (c.IsProduction() && c.DevAuthBypass) return Fail("DEV_AUTH_BYPASS tidak boleh aktif di production");
  if (c.IsProduction()) {
    // The session key signs every cookie, the admin's included: in
    // production it must be hard to guess and must not be a key that also
    // seals stored secrets (where a leak of one would give the other).
    const std::string_view secret = TrimSpace(c.SessionSecret);
    if (secret.size() < kMinSessionSecretBytes) {
      return Fail("SESSION_SECRET wajib diisi di production, minimal " + std::to_string(kMinSessionSecretBytes) +
                  " karakter");
    }
    std::string_view rest = c.EncryptionKeys;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view entry = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const auto colon = entry.find(':');
      const std::string_view key = TrimSpace(colon == std::string_view::npos ? entry : entry.substr(colon + 1));
      if (!key.empty() && EqualFoldASCII(key, secret)) {
        return Fail("SESSION_SECRET tidak boleh sama dengan kunci ENCRYPTION_KEYS");
      }
    }
    // Links, payment return addresses and the origin check are built from
    // APP_URL, and the session cookie travels only over https.
    if (!PublicHTTPS(c.AppURL)) {
      // An address with credentials in it is not repeated.
      const std::string shown = c.AppURL.find('@') == std::string::npos ? ", bukan " + Quote(c.AppURL) : "";
      return Fail("APP_URL harus alamat https publik di production" + shown);
    }
    if (!c.CookieSecure()) return Fail("AUTH_COOKIE_SECURE tidak boleh false di production (cookie sesi wajib Secure)");
    if (c.ByokAllowPrivateBaseURL) return Fail("BYOK_ALLOW_PRIVATE_BASE_URL tidak boleh aktif di production");
  }
  return Ok();
}

// Variables the file defines that are not set yet. A missing file adds
// nothing; one that cannot be read, or has a line that is not an
// assignment, is refused, so that a slip in it is not mistaken for a
// setting left out. A name given twice takes its last value.
Result<void> ApplyDotEnv(Environment& env, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    return Fail(path + " tidak dapat dibaca: " + std::strerror(errno));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(path + " tidak dapat dibaca: " + std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = ParseDotEnv(text);
  if (!parsed) return Fail(path + " " + parsed.error().message());
  std::map<std::string, std::string, std::less<>> wanted;
  for (auto& [name, value] : *parsed) wanted[std::move(name)] = std::move(value);
  for (const auto& [name, value] : wanted) {
    if (!env.Get(name)) env.Set(name, value);
  }
  return Ok();
}

class ProcessEnvironment final : public Environment {
public:
  std::optional<std::string> Get(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
  void Set(std::string_view name, std::string_view value) override {
    // Never overwrite: a variable set meanwhile still wins.
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 0);
  }
};

}  // namespace

Result<Config> Load() {
  ProcessEnvironment env;
  return Load(env, ".env");
}

Result<Config> Load(Environment& env, const std::string& dotenv_path) {
  // Production is said by the process's own environment, and then the
  // developer's file is not read at all.
  bool production = false;
  if (const auto preset = env.Get("APP_ENV"); preset && !TrimSpace(*preset).empty()) {
    const auto normal = NormalAppEnv(*preset);
    if (!normal) return Fail(AppEnvProblem(*preset));
    production = *normal == "production";
  }
  if (!production) {
    if (auto read = ApplyDotEnv(env, dotenv_path); !read) return Fail(read.error());
  }
  auto c = Bind(env);
  if (!c) return c;
  const auto normal = NormalAppEnv(c->AppEnv);
  if (!normal) return Fail(AppEnvProblem(c->AppEnv));
  c->AppEnv = *normal;
  if (auto ok = Validate(*c); !ok) return Fail(ok.error());
  return c;
}

bool Config::IsProduction() const { return NormalAppEnv(AppEnv) == "production"; }

std::string Config::Address() const { return Host + ":" + std::to_string(Port); }

logger::Level Config::LogLevelSlog() const {
  const std::string level = ToLowerASCII(LogLevel);
  if (level == "debug") return logger::Level::Debug;
  if (level == "warn" || level == "warning") return logger::Level::Warn;
  if (level == "error") return logger::Level::Error;
  return logger::Level::Info;
}

bool Config::CookieSecure() const {
  const std::string v = ToLowerASCII(TrimSpace(AuthCookieSecure));
  if (v == "1" || v == "true" || v == "yes") return true;
  if (v == "0" || v == "false" || v == "no") return false;
  return IsProduction();
}

std::string Config::SessionKey() const {
  if (!TrimSpace(SessionSecret).empty()) return SessionSecret;
  auto k = crypto::ParseKeyring(EncryptionKeys, EncryptionActiveKey);
  if (!k) return {};
  return k->ActiveKeyHex();
}

std::string Config::RedisNamespace() const {
  const std::string_view profile = TrimSpace(RedisProfile);
  if (!profile.empty()) return std::string(profile);
  return IsProduction() ? "prod" : "local";
}

bool Config::ClerkEnabled() const { return !ClerkSecretKey.empty() && !ClerkPublishableKey.empty(); }

}  // namespace qv::config
