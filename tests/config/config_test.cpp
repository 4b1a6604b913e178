#include "config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "config/dotenv.hpp"

namespace qv::config {
namespace {

using Vars = std::map<std::string, std::optional<std::string>>;  // nullopt: absent

const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Long enough for production, and no encryption key.
const std::string kProdSecret = "a-production-session-secret-0123456789";

class MapEnvironment final : public Environment {
public:
  explicit MapEnvironment(const Vars& overrides) {
    vars_ = {{"DATABASE_URL", "postgres://db/quorvel"},
             {"REDIS_URL", "redis://localhost:6379"},
             {"ENCRYPTION_KEYS", "v1:" + kKeyHex},
             {"ENCRYPTION_ACTIVE_KEY", "v1"}};
    for (const auto& [k, v] : overrides) {
      if (v) {
        vars_[k] = *v;
      } else {
        vars_.erase(k);
      }
    }
  }
  std::optional<std::string> Get(std::string_view name) const override {
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  void Set(std::string_view name, std::string_view value) override {
    EXPECT_FALSE(vars_.contains(std::string(name))) << "overwrote " << name;
    vars_[std::string(name)] = std::string(value);
  }

private:
  std::map<std::string, std::string> vars_;
};

// A ".env" file in a fresh directory, removed afterwards.
class DotEnvDir {
public:
  explicit DotEnvDir(const std::string& content) {
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-config-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / ".env") << content;
  }
  ~DotEnvDir() { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir() const { return dir_; }
  std::string file() const { return (dir_ / ".env").string(); }

private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

std::string ToUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Result<Config> LoadWith(const Vars& vars, const std::string& dotenv = "/nonexistent/.env") {
  MapEnvironment env(vars);
  return Load(env, dotenv);
}

TEST(Load, UnsetVariablesTakeTheirDefaults) {
  // Empty counts as unset for every variable with a default.
  for (const Vars& vars : {Vars{}, Vars{{"PORT", ""}, {"APP_URL", ""}, {"GATEWAY_JOBS", ""}, {"CRON_LEADER_TTL", ""}}}) {
    auto c = LoadWith(vars);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->AppEnv, "development");
    EXPECT_EQ(c->AppName, "QUORVEL");
    EXPECT_EQ(c->AppURL, "http://localhost:3000");
    EXPECT_EQ(c->Host, "0.0.0.0");
    EXPECT_EQ(c->Port, 3000);
    EXPECT_EQ(c->LogLevel, "info");
    EXPECT_EQ(c->DatabaseURL, "postgres://db/quorvel");
    EXPECT_EQ(c->DBMaxConns, 40);
    EXPECT_EQ(c->DBMinConns, 2);
    EXPECT_FALSE(c->DevAuthBypass);
    EXPECT_EQ(c->DevAuthBypassEmail, DevAdminEmail);
    EXPECT_EQ(c->CronSweeperSpec, "");
    EXPECT_EQ(c->CronLeaderTTL, std::chrono::minutes(5));
    EXPECT_TRUE(c->GatewayJobs);
    EXPECT_EQ(c->MarketBaseURL, DefaultMarketBaseURL);
    EXPECT_FALSE(c->ByokAllowPrivateBaseURL);
    EXPECT_FALSE(c->RedisCluster);
  }
  auto allow = LoadWith({{"BYOK_ALLOW_PRIVATE_BASE_URL", "true"}, {"REDIS_CLUSTER", "true"}});
  ASSERT_TRUE(allow.has_value()) << allow.error().message();
  EXPECT_TRUE(allow->ByokAllowPrivateBaseURL);
  EXPECT_TRUE(allow->RedisCluster);
}

TEST(Load, ReportsEveryBindingProblemAtOnce) {
  struct Case {
    Vars vars;
    std::string want;
  } cases[] = {
      {{{"DATABASE_URL", std::nullopt}, {"REDIS_URL", std::nullopt}},
       "parse env: DATABASE_URL is required; REDIS_URL is required"},
      {{{"ENCRYPTION_KEYS", std::nullopt}, {"PORT", "80x"}, {"DEV_AUTH_BYPASS", "yes"}, {"CRON_LEADER_TTL", "5"}},
       "parse env: PORT \"80x\" is not a 32-bit integer; ENCRYPTION_KEYS is required; "
       "DEV_AUTH_BYPASS \"yes\" is not a boolean; CRON_LEADER_TTL \"5\" is not a duration"},
      {{{"DB_MAX_CONNS", "2147483648"}, {"DB_MIN_CONNS", " 2"}, {"GATEWAY_JOBS", "tRUE"}},
       "parse env: DB_MAX_CONNS \"2147483648\" is not a 32-bit integer; DB_MIN_CONNS \" 2\" is not a 32-bit "
       "integer; GATEWAY_JOBS \"tRUE\" is not a boolean"},
      // Present but empty passes binding; the keyring then refuses it.
      {{{"ENCRYPTION_KEYS", ""}}, "ENCRYPTION_KEYS: spec kosong"},
      {{{"ENCRYPTION_ACTIVE_KEY", ""}}, "ENCRYPTION_KEYS: active key kosong"},
  };
  for (const auto& c : cases) {
    auto r = LoadWith(c.vars);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Empty database and Redis URLs are handed on for their clients to judge.
  auto c = LoadWith({{"DATABASE_URL", ""}, {"REDIS_URL", ""}});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->DatabaseURL, "");
}

TEST(Load, ParsesIntegersBooleansAndDurations) {
  struct Case {
    Vars vars;
    std::int32_t min_conns;
    bool bypass, jobs;
    Duration ttl;
  } cases[] = {
      {{{"DB_MIN_CONNS", "+7"}, {"DEV_AUTH_BYPASS", "1"}, {"GATEWAY_JOBS", "0"}, {"CRON_LEADER_TTL", "90s"}},
       7, true, false, std::chrono::seconds(90)},
      {{{"DB_MIN_CONNS", "-2147483648"}, {"DEV_AUTH_BYPASS", "T"}, {"GATEWAY_JOBS", "F"}, {"CRON_LEADER_TTL", "1.5h"}},
       INT32_MIN, true, false, std::chrono::minutes(90)},
      {{{"DEV_AUTH_BYPASS", "True"}, {"GATEWAY_JOBS", "FALSE"}}, 2, true, false, std::chrono::minutes(5)},
      {{{"DEV_AUTH_BYPASS", "TRUE"}, {"GATEWAY_JOBS", "false"}}, 2, true, false, std::chrono::minutes(5)},
      {{{"DEV_AUTH_BYPASS", "f"}, {"GATEWAY_JOBS", "t"}}, 2, false, true, std::chrono::minutes(5)},
  };
  for (const auto& c : cases) {
    auto r = LoadWith(c.vars);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->DBMinConns, c.min_conns);
    EXPECT_EQ(r->DevAuthBypass, c.bypass);
    EXPECT_EQ(r->GatewayJobs, c.jobs);
    EXPECT_EQ(r->CronLeaderTTL, c.ttl);
  }
}

TEST(Load, ValidatesInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    Vars vars;
    std::string want;  // empty: accepted
  } cases[] = {
      {{{"PORT", "0"}}, "PORT tidak valid: 0"},
      {{{"PORT", "-1"}}, "PORT tidak valid: -1"},
      {{{"PORT", "65536"}}, "PORT tidak valid: 65536"},
      {{{"PORT", "65535"}}, ""},
      {{{"PORT", "1"}}, ""},
      {{{"PORT", "0"}, {"ENCRYPTION_KEYS", "v1:abc"}}, "PORT tidak valid: 0"},
      {{{"ENCRYPTION_KEYS", "v1:abc"}, {"APP_ENV", "production"}, {"DEV_AUTH_BYPASS", "true"}},
       "ENCRYPTION_KEYS: key \"v1\" bukan hex: odd length hex string"},
      {{{"ENCRYPTION_ACTIVE_KEY", "v2"}}, "ENCRYPTION_KEYS: active key \"v2\" tidak ada di daftar"},
      {{{"APP_ENV", "production"}, {"DEV_AUTH_BYPASS", "true"}}, "DEV_AUTH_BYPASS tidak boleh aktif di production"},
      {{{"APP_ENV", "Production"}, {"DEV_AUTH_BYPASS", "true"}}, "DEV_AUTH_BYPASS tidak boleh aktif di production"},
      {{{"APP_ENV", "staging"}, {"DEV_AUTH_BYPASS", "true"}}, ""},
      // Production signs cookies only with a long secret of its own.
      {{{"APP_ENV", "production"}}, "SESSION_SECRET wajib diisi di production, minimal 32 karakter"},
      {{{"APP_ENV", "production"}, {"SESSION_SECRET", "a"}},
       "SESSION_SECRET wajib diisi di production, minimal 32 karakter"},
      {{{"APP_ENV", "production"}, {"SESSION_SECRET", "  " + std::string(31, 'x') + "  "}},
       "SESSION_SECRET wajib diisi di production, minimal 32 karakter"},
      {{{"APP_ENV", "production"}, {"SESSION_SECRET", std::string(32, 'x')}}, ""},
      {{{"APP_ENV", "PRODUCTION"}, {"SESSION_SECRET", " " + ToUpper(kKeyHex)}},
       "SESSION_SECRET tidak boleh sama dengan kunci ENCRYPTION_KEYS"},
      {{{"APP_ENV", "production"},
        {"ENCRYPTION_KEYS", "v1:" + std::string(64, 'a') + ", v2:" + kKeyHex},
        {"SESSION_SECRET", kKeyHex}},
       "SESSION_SECRET tidak boleh sama dengan kunci ENCRYPTION_KEYS"},
      {{{"APP_ENV", "staging"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = LoadWith(c.vars);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.want;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(Load, DotEnvFillsOnlyWhatIsNotSetAndIsSkippedInProduction) {
  DotEnvDir dir(
      "DATABASE_URL=postgres://from-file\n"
      "APP_NAME=FromFile\n"
      "HOST=10.0.0.1\n"
      "LOG_LEVEL=debug\n"
      "LOG_LEVEL=error\n");
  struct Case {
    Vars vars;
    bool read;
  } cases[] = {
      {{}, true},
      {{{"APP_ENV", "Production"}, {"SESSION_SECRET", kProdSecret}}, true},
      {{{"APP_ENV", "production"}, {"SESSION_SECRET", kProdSecret}}, false},
  };
  for (const auto& c : cases) {
    Vars vars = c.vars;
    vars["DATABASE_URL"] = std::nullopt;  // only the file can give it
    vars["HOST"] = "";                    // set, though empty: it wins
    auto r = LoadWith(vars, dir.file());
    if (!c.read) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "parse env: DATABASE_URL is required");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->DatabaseURL, "postgres://from-file");
    EXPECT_EQ(r->AppName, "FromFile");
    EXPECT_EQ(r->Host, "0.0.0.0");
    EXPECT_EQ(r->LogLevel, "error");
  }
}

TEST(Load, ProcessEnvironmentGetsTheFileWithoutOverwriting) {
  DotEnvDir dir(
      "DATABASE_URL=postgres://file\nREDIS_URL=redis://file\nENCRYPTION_KEYS=v1:" + kKeyHex +
      "\nENCRYPTION_ACTIVE_KEY=v1\nQV_CONFIG_TEST_FROM_FILE=yes\nQV_CONFIG_TEST_PRESET=file\n");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.dir());
  for (const char* name : {"APP_ENV", "DATABASE_URL", "REDIS_URL", "ENCRYPTION_KEYS", "ENCRYPTION_ACTIVE_KEY",
                           "QV_CONFIG_TEST_FROM_FILE"}) {
    ::unsetenv(name);
  }
  ::setenv("QV_CONFIG_TEST_PRESET", "process", 1);
  ::setenv("REDIS_URL", "redis://process", 1);

  auto c = Load();
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->DatabaseURL, "postgres://file");
  EXPECT_EQ(c->RedisURL, "redis://process");
  EXPECT_STREQ(std::getenv("QV_CONFIG_TEST_FROM_FILE"), "yes");
  EXPECT_STREQ(std::getenv("QV_CONFIG_TEST_PRESET"), "process");
}

TEST(Config, DerivedValues) {
  struct Case {
    std::string name;
    Vars vars;
    bool production, cookie_secure, clerk;
    std::string address, redis_namespace, session_key;
    logger::Level level;
  } cases[] = {
      {"defaults", {}, false, false, false, "0.0.0.0:3000", "local", kKeyHex, logger::Level::Info},
      {"production in capitals",
       {{"APP_ENV", "Production"}, {"HOST", "127.0.0.1"}, {"PORT", "8080"}, {"SESSION_SECRET", kProdSecret}},
       true, true, false, "127.0.0.1:8080", "prod", kProdSecret, logger::Level::Info},
      {"cookie flag with blanks, debug in capitals",
       {{"AUTH_COOKIE_SECURE", " Yes "}, {"LOG_LEVEL", "DEBUG"}},
       false, true, false, "0.0.0.0:3000", "local", kKeyHex, logger::Level::Debug},
      {"unknown cookie flag follows production, blank-led level is info",
       {{"APP_ENV", "PRODUCTION"}, {"AUTH_COOKIE_SECURE", "on"}, {"LOG_LEVEL", " debug"}, {"SESSION_SECRET", kProdSecret}},
       true, true, false, "0.0.0.0:3000", "prod", kProdSecret, logger::Level::Info},
      {"cookie flag off in production, warning level",
       {{"APP_ENV", "production"}, {"AUTH_COOKIE_SECURE", "NO"}, {"LOG_LEVEL", "warning"}, {"SESSION_SECRET", kProdSecret}},
       true, false, false, "0.0.0.0:3000", "prod", kProdSecret, logger::Level::Warn},
      {"blank profile falls back, blank secret uses the key, warn level",
       {{"REDIS_PROFILE", "   "}, {"SESSION_SECRET", " \t "}, {"LOG_LEVEL", "Warn"}},
       false, false, false, "0.0.0.0:3000", "local", kKeyHex, logger::Level::Warn},
      {"profile trimmed, secret kept with its blanks, error level",
       {{"REDIS_PROFILE", " staging "}, {"SESSION_SECRET", " s3cret "}, {"LOG_LEVEL", "error"}},
       false, false, false, "0.0.0.0:3000", "staging", " s3cret ", logger::Level::Error},
      {"active key among several, upper-case hex",
       {{"ENCRYPTION_KEYS", "v1:" + kKeyHex + ",v2:" + std::string(64, 'F')}, {"ENCRYPTION_ACTIVE_KEY", "v2"}},
       false, false, false, "0.0.0.0:3000", "local", std::string(64, 'f'), logger::Level::Info},
      {"only the Clerk secret", {{"CLERK_SECRET_KEY", "sk_test_x"}}, false, false, false, "0.0.0.0:3000", "local",
       kKeyHex, logger::Level::Info},
      {"both Clerk keys",
       {{"CLERK_SECRET_KEY", "sk_test_x"}, {"CLERK_PUBLISHABLE_KEY", "pk_test_x"}},
       false, false, true, "0.0.0.0:3000", "local", kKeyHex, logger::Level::Info},
  };
  for (const auto& c : cases) {
    auto r = LoadWith(c.vars);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->IsProduction(), c.production) << c.name;
    EXPECT_EQ(r->CookieSecure(), c.cookie_secure) << c.name;
    EXPECT_EQ(r->ClerkEnabled(), c.clerk) << c.name;
    EXPECT_EQ(r->Address(), c.address) << c.name;
    EXPECT_EQ(r->RedisNamespace(), c.redis_namespace) << c.name;
    EXPECT_EQ(r->SessionKey(), c.session_key) << c.name;
    EXPECT_EQ(r->LogLevelSlog(), c.level) << c.name;
  }
}

TEST(ParseDotEnv, ReadsTheUsualForms) {
  const auto got = ParseDotEnv(
      "\xEF\xBB\xBF# comment\r\n"
      "\n"
      "PLAIN=value\r\n"
      "  SPACED = spaced value  \n"
      "export EXPORTED=1\n"
      "exported=lower\n"
      "EMPTY=\n"
      "INLINE=abc # note\n"
      "HASH=abc#def\n"
      "LEADHASH=#abc\n"
      "SINGLE='a \\n \"b\" # c' # note\n"
      "DOUBLE=\"line\\nnext \\\"q\\\" \\\\ \\x # not\"\n"
      "EQUALS=a=b=c\n"
      "URL=postgres://u:p@h/db?sslmode=disable\n"
      "no equals sign\n"
      "1BAD=x\n"
      "BAD-NAME=x\n"
      "UNCLOSED=\"abc\n"
      "TRAILING='abc' junk\n"
      "exportNOSPACE=x\n");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"PLAIN", "value"},
      {"SPACED", "spaced value"},
      {"EXPORTED", "1"},
      {"exported", "lower"},
      {"EMPTY", ""},
      {"INLINE", "abc"},
      {"HASH", "abc#def"},
      {"LEADHASH", "#abc"},
      {"SINGLE", "a \\n \"b\" # c"},
      {"DOUBLE", "line\nnext \"q\" \\ \\x # not"},
      {"EQUALS", "a=b=c"},
      {"URL", "postgres://u:p@h/db?sslmode=disable"},
      {"exportNOSPACE", "x"},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qv::config
