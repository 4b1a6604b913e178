/*
 * Checks how settings become a Config: a loader reads an environment, fills gaps from a dotenv
 * file outside production, binds the values, then validates them, and the Config derives further
 * values from the result. Most tests pass a map of changes through LoadWith, which lays them over
 * a minimal valid environment held in memory, so a case states only what differs. One test uses
 * the real process environment and working directory instead, and restores the directory itself.
 * Refusals are compared by their full text, since that text is what an operator acts on. The
 * dotenv parser is also tested by itself, on accepted forms and on malformed lines.
 */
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

// 64 lower-case hex digits. The case matters, because SessionKey is expected to return the active
// key in lower case when no session secret is set.
const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Long enough for production, and no encryption key.
const std::string kProdSecret = "a-production-session-secret-0123456789";
const std::string kProdURL = "https://quorvel.example";

// An environment held in memory, so that cases cannot affect each other or the test process.
class MapEnvironment final : public Environment {
public:
  // Starts from the four settings that have no default, then applies the changes. An override of
  // nullopt erases the variable, while an empty string leaves it present but empty; the loader
  // treats the two differently.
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
    // Absent must come back as nullopt and not as "", because a missing ENCRYPTION_KEYS is
    // reported as required while an empty one gets as far as the keyring.
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  void Set(std::string_view name, std::string_view value) override {
    // Fails the test whenever the loader writes a name that is already there, even with an equal
    // value. It also means a name repeated in the dotenv file has to be settled before Set is
    // called, since a second call for it would fail here.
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
    // The process id separates test processes running side by side, and the counter separates
    // instances within one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-config-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    // The stream is a temporary, so the content is flushed and the file closed before the
    // constructor returns.
    std::ofstream(dir_ / ".env") << content;
  }
  // Takes everything below the directory with it, so an instance has to outlive each load that
  // reads from it.
  ~DotEnvDir() { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir() const { return dir_; }
  std::string file() const { return (dir_ / ".env").string(); }

private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
};

std::string ToUpper(std::string s) {
  // toupper is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A production configuration that loads, with the given changes.
Vars Prod(const Vars& changes) {
  Vars v{{"APP_ENV", "production"}, {"SESSION_SECRET", kProdSecret}, {"APP_URL", kProdURL}};
  // A change replaces the entry of the same name or adds one. A nullopt is stored as such and
  // erases the variable later, in MapEnvironment: Prod({{"APP_URL", std::nullopt}}) is production
  // with its secret but without its address.
  for (const auto& [k, value] : changes) v[k] = value;
  return v;
}

// The default path does not exist, and a missing dotenv file is no error, so cases that give no
// path depend on their variables alone. The environment is local to the call, so whatever a file
// adds to it is gone afterwards.
Result<Config> LoadWith(const Vars& vars, const std::string& dotenv = "/nonexistent/.env") {
  MapEnvironment env(vars);
  return Load(env, dotenv);
}

TEST(Load, UnsetVariablesTakeTheirDefaults) {
  // Empty counts as unset for every variable with a default.
  for (const Vars& vars : {Vars{}, Vars{{"PORT", ""}, {"APP_URL", ""}, {"GATEWAY_JOBS", ""}, {"CRON_LEADER_TTL", ""}}}) {
    auto c = LoadWith(vars);
    // ASSERT leaves the test here on a refusal; the lines below dereference the result, which must
    // hold a value.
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
    EXPECT_EQ(c->UpstreamAnswerTimeout, std::chrono::minutes(10));
    EXPECT_EQ(c->UpstreamIdleTimeout, std::chrono::minutes(5));
    EXPECT_FALSE(c->RedisCluster);
  }
  // Both switches are off by default, so turning them on shows that the variables are really read.
  auto allow = LoadWith({{"BYOK_ALLOW_PRIVATE_BASE_URL", "true"}, {"REDIS_CLUSTER", "true"}});
  ASSERT_TRUE(allow.has_value()) << allow.error().message();
  EXPECT_TRUE(allow->ByokAllowPrivateBaseURL);
  EXPECT_TRUE(allow->RedisCluster);
}

// Binding collects its problems and joins them with "; " in the loader's own order. The second
// case shows this: the map sorts CRON_LEADER_TTL first, yet PORT leads the message. In the third,
// 2147483648 is one more than a 32-bit integer holds, a leading blank is not trimmed from a
// number, and "tRUE" is not an accepted spelling.
TEST(Load, ReportsEveryBindingProblemAtOnce) {
  struct Case {
    Vars vars;
    std::string want;
  } cases[] = {
      {{{"DATABASE_URL", std::nullopt}, {"REDIS_URL", std::nullopt}}, "DATABASE_URL wajib diisi; REDIS_URL wajib diisi"},
      {{{"ENCRYPTION_KEYS", std::nullopt}, {"PORT", "80x"}, {"DEV_AUTH_BYPASS", "yes"}, {"CRON_LEADER_TTL", "5"}},
       "PORT \"80x\" bukan bilangan bulat 32-bit; ENCRYPTION_KEYS wajib diisi; "
       "DEV_AUTH_BYPASS \"yes\" bukan boolean (true atau false); CRON_LEADER_TTL \"5\" bukan durasi (mis. 90s, 5m)"},
      {{{"DB_MAX_CONNS", "2147483648"}, {"DB_MIN_CONNS", " 2"}, {"GATEWAY_JOBS", "tRUE"}},
       "DB_MAX_CONNS \"2147483648\" bukan bilangan bulat 32-bit; DB_MIN_CONNS \" 2\" bukan bilangan bulat "
       "32-bit; GATEWAY_JOBS \"tRUE\" bukan boolean (true atau false)"},
      // Present but empty passes binding; the keyring then refuses it.
      {{{"ENCRYPTION_KEYS", ""}}, "ENCRYPTION_KEYS: spec kosong"},
      {{{"ENCRYPTION_ACTIVE_KEY", ""}}, "ENCRYPTION_KEYS: active key kosong"},
  };
  for (const auto& c : cases) {
    auto r = LoadWith(c.vars);
    ASSERT_FALSE(r.has_value()) << c.want;
    // Equality with the whole message also proves that no further problem was reported.
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Empty database and Redis URLs are handed on for their clients to judge.
  auto c = LoadWith({{"DATABASE_URL", ""}, {"REDIS_URL", ""}});
  // Only a missing URL is a binding problem. An empty one loads, and the check below shows that it
  // stays empty.
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->DatabaseURL, "");
}

// Covers the accepted spellings: a leading plus sign, the smallest 32-bit integer, fractions in
// durations (1.5h is 90 minutes), and booleans as 1, T, t, True, TRUE and their opposites.
TEST(Load, ParsesIntegersBooleansAndDurations) {
  struct Case {
    Vars vars;
    // Cases that leave DB_MIN_CONNS out expect its default, 2; likewise ttl is five minutes where
    // CRON_LEADER_TTL is not given.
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

// Several cases break two rules at once to pin the order. PORT 0 with a bad key reports only the
// port, so the port is checked before the keyring; a bad key with the production bypass reports
// only the key. Production whose secret equals a key, with APP_URL left at its default, reports
// the secret, so that check precedes the address.
TEST(Load, ValidatesInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    // Secrets are measured without their outer blanks: 31 characters padded to 35 are refused,
    // while 32 pass. The comparison with the encryption keys ignores outer blanks and letter case,
    // and covers every listed key, as the case matching v2 while v1 is active shows.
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
      {{{"APP_ENV", " production\t"}, {"DEV_AUTH_BYPASS", "true"}}, "DEV_AUTH_BYPASS tidak boleh aktif di production"},
      // Any other spelling used to pass for development, bypass included.
      {{{"APP_ENV", "prod"}, {"DEV_AUTH_BYPASS", "true"}},
       "APP_ENV \"prod\" tidak dikenal: isi development, test atau production"},
      {{{"APP_ENV", "staging"}}, "APP_ENV \"staging\" tidak dikenal: isi development, test atau production"},
      {{{"APP_ENV", "Test"}, {"DEV_AUTH_BYPASS", "true"}}, ""},
      // Production signs cookies only with a long secret of its own.
      {{{"APP_ENV", "production"}}, "SESSION_SECRET wajib diisi di production, minimal 32 karakter"},
      {{{"APP_ENV", "production"}, {"SESSION_SECRET", "a"}},
       "SESSION_SECRET wajib diisi di production, minimal 32 karakter"},
      {{{"APP_ENV", "production"}, {"SESSION_SECRET", "  " + std::string(31, 'x') + "  "}},
       "SESSION_SECRET wajib diisi di production, minimal 32 karakter"},
      {{{"APP_ENV", "production"}, {"SESSION_SECRET", std::string(32, 'x')}, {"APP_URL", kProdURL}}, ""},
      {{{"APP_ENV", "PRODUCTION"}, {"SESSION_SECRET", " " + ToUpper(kKeyHex)}},
       "SESSION_SECRET tidak boleh sama dengan kunci ENCRYPTION_KEYS"},
      {{{"APP_ENV", "production"},
        {"ENCRYPTION_KEYS", "v1:" + std::string(64, 'a') + ", v2:" + kKeyHex},
        {"SESSION_SECRET", kKeyHex}},
       "SESSION_SECRET tidak boleh sama dengan kunci ENCRYPTION_KEYS"},
      // Production is served over https at a public address, with secure
      // cookies and own-key base URLs kept off private networks.
      {Prod({}), ""},
      {Prod({{"APP_URL", std::nullopt}}), "APP_URL harus alamat https publik di production, bukan \"http://localhost:3000\""},
      {Prod({{"APP_URL", "http://quorvel.example"}}),
       "APP_URL harus alamat https publik di production, bukan \"http://quorvel.example\""},
      {Prod({{"APP_URL", "HTTPS://Quorvel.Example:8443/app"}}), ""},
      {Prod({{"APP_URL", "https://localhost:3000"}}),
       "APP_URL harus alamat https publik di production, bukan \"https://localhost:3000\""},
      {Prod({{"APP_URL", "https://127.0.0.2"}}),
       "APP_URL harus alamat https publik di production, bukan \"https://127.0.0.2\""},
      {Prod({{"APP_URL", "https://[::1]:443/"}}),
       "APP_URL harus alamat https publik di production, bukan \"https://[::1]:443/\""},
      {Prod({{"APP_URL", "https://admin:pw@quorvel.example"}}), "APP_URL harus alamat https publik di production"},
      {Prod({{"AUTH_COOKIE_SECURE", "false"}}),
       "AUTH_COOKIE_SECURE tidak boleh false di production (cookie sesi wajib Secure)"},
      {Prod({{"AUTH_COOKIE_SECURE", "true"}}), ""},
      {Prod({{"BYOK_ALLOW_PRIVATE_BASE_URL", "true"}}), "BYOK_ALLOW_PRIVATE_BASE_URL tidak boleh aktif di production"},
      {Prod({{"ENCRYPTION_KEYS", "v1:" + kKeyHex + ",v1:" + std::string(64, 'c')}}),
       "ENCRYPTION_KEYS: versi \"v1\" tercantum dua kali"},
      // Outside production a local address is what developers use.
      {{{"APP_ENV", "development"}, {"APP_URL", "http://localhost:3000"}, {"AUTH_COOKIE_SECURE", "false"},
        {"BYOK_ALLOW_PRIVATE_BASE_URL", "true"}},
       ""},
      {{{"UPSTREAM_ANSWER_TIMEOUT", "0s"}}, "UPSTREAM_ANSWER_TIMEOUT harus lebih dari 0"},
      {{{"UPSTREAM_IDLE_TIMEOUT", "-1m"}}, "UPSTREAM_IDLE_TIMEOUT harus lebih dari 0"},
      {{{"UPSTREAM_ANSWER_TIMEOUT", "2s"}, {"UPSTREAM_IDLE_TIMEOUT", "500ms"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = LoadWith(c.vars);
    if (c.want.empty()) {
      // The message after << is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.want;
      // For an APP_URL that carries a user and password the expected text leaves the address out,
      // so the password does not reach the operator's terminal or a log.
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// The proxies whose forwarded headers are believed: a list that does not
// parse stops the start with the setting named, since a silently shortened
// list would put every client behind the proxy under one address.
TEST(Load, TrustedProxiesMustParse) {
  auto ok = LoadWith({{"TRUSTED_PROXIES", " 10.0.0.0/8, ::1 "}});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // Parsing here is only a check: the setting is kept exactly as written, blanks included, for its
  // user to parse again.
  EXPECT_EQ(ok->TrustedProxies, " 10.0.0.0/8, ::1 ");
  EXPECT_TRUE(LoadWith({})->TrustedProxies.empty());
  // One valid range does not save the list. The message quotes just the entry that failed, without
  // the blank before it.
  auto bad = LoadWith({{"TRUSTED_PROXIES", "10.0.0.0/8, lb.internal"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), R"(TRUSTED_PROXIES: bukan alamat IP atau rentang CIDR: "lb.internal")");
}

TEST(Load, DotEnvFillsOnlyWhatIsNotSetAndIsSkippedInProduction) {
  // LOG_LEVEL appears twice on purpose: the later line has to win.
  DotEnvDir dir(
      "DATABASE_URL=postgres://from-file\n"
      "APP_NAME=FromFile\n"
      "HOST=10.0.0.1\n"
      "LOG_LEVEL=debug\n"
      "LOG_LEVEL=error\n");
  struct Case {
    Vars vars;
    // Whether the file is expected to be read. The environment name is trimmed and compared
    // without regard to case before that is decided, so " PRODUCTION " skips the file as well.
    bool read;
  } cases[] = {
      {{}, true},
      {{{"APP_ENV", " Development "}}, true},
      {Prod({}), false},
      {Prod({{"APP_ENV", " PRODUCTION "}}), false},
  };
  for (const auto& c : cases) {
    Vars vars = c.vars;
    // This makes the file's use visible: if it is skipped, the required URL is missing and the
    // load must fail with exactly that message.
    vars["DATABASE_URL"] = std::nullopt;  // only the file can give it
    vars["HOST"] = "";                    // set, though empty: it wins
    auto r = LoadWith(vars, dir.file());
    if (!c.read) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "DATABASE_URL wajib diisi");
      // There is no Config to look at after a refusal, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->DatabaseURL, "postgres://from-file");
    EXPECT_EQ(r->AppName, "FromFile");
    EXPECT_EQ(r->Host, "0.0.0.0");
    EXPECT_EQ(r->LogLevel, "error");
  }
}

// The only test on the real process environment. It calls Load without arguments, which takes
// ".env" from the working directory.
TEST(Load, ProcessEnvironmentGetsTheFileWithoutOverwriting) {
  DotEnvDir dir(
      "DATABASE_URL=postgres://file\nREDIS_URL=redis://file\nENCRYPTION_KEYS=v1:" + kKeyHex +
      "\nENCRYPTION_ACTIVE_KEY=v1\nQV_CONFIG_TEST_FROM_FILE=yes\nQV_CONFIG_TEST_PRESET=file\n");
  // The old directory is kept so that it can be restored straight after the load, before an ASSERT
  // could leave the test and before the temporary directory is removed.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.dir());
  // Clearing these makes the file their only source. APP_ENV has to go too, since a value of
  // production would skip the file.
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
  // Set in the process as well as in the file, so the process value must win.
  EXPECT_EQ(c->RedisURL, "redis://process");
  // The loader has no setting of this name, yet it reaches the process environment: the whole file
  // is handed on, not just the known settings.
  EXPECT_STREQ(std::getenv("QV_CONFIG_TEST_FROM_FILE"), "yes");
  EXPECT_STREQ(std::getenv("QV_CONFIG_TEST_PRESET"), "process");
}

// The methods apply looser rules than binding does. The cookie flag is trimmed and read in any
// letter case, and an unknown word such as "on" falls back to whether this is production. The log
// level ignores case but not blanks, so " debug" ends up as Info. Clerk counts as enabled only
// with both of its keys.
TEST(Config, DerivedValues) {
  struct Case {
    std::string name;
    Vars vars;
    bool production, cookie_secure, clerk;
    // The namespace is the trimmed profile, or "prod" or "local" when that is blank. The session
    // key is the secret exactly as given, so " s3cret " keeps its blanks; only a secret made of
    // nothing but blanks gives way to the active encryption key.
    std::string address, redis_namespace, session_key;
    logger::Level level;
  } cases[] = {
      {"defaults", {}, false, false, false, "0.0.0.0:3000", "local", kKeyHex, logger::Level::Info},
      {"production in capitals",
       Prod({{"APP_ENV", "Production"}, {"HOST", "127.0.0.1"}, {"PORT", "8080"}}),
       true, true, false, "127.0.0.1:8080", "prod", kProdSecret, logger::Level::Info},
      {"cookie flag with blanks, debug in capitals",
       {{"AUTH_COOKIE_SECURE", " Yes "}, {"LOG_LEVEL", "DEBUG"}},
       false, true, false, "0.0.0.0:3000", "local", kKeyHex, logger::Level::Debug},
      {"unknown cookie flag follows production, blank-led level is info",
       Prod({{"APP_ENV", "PRODUCTION"}, {"AUTH_COOKIE_SECURE", "on"}, {"LOG_LEVEL", " debug"}}),
       true, true, false, "0.0.0.0:3000", "prod", kProdSecret, logger::Level::Info},
      {"cookie flag off outside production, warning level",
       {{"APP_ENV", "test"}, {"AUTH_COOKIE_SECURE", "NO"}, {"LOG_LEVEL", "warning"}},
       false, false, false, "0.0.0.0:3000", "local", kKeyHex, logger::Level::Warn},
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
    if (c.production) {
      // AppEnv is stored in its normal form, so code that compares it with "production" also works
      // for an operator who wrote "PRODUCTION".
      EXPECT_EQ(r->AppEnv, "production") << c.name;
    }
  }
}

TEST(ParseDotEnv, ReadsTheUsualForms) {
  // The text opens with a UTF-8 byte order mark and mixes both line endings, none of which may end
  // up in a name or value. A "#" starts a comment only after a blank: "abc # note" gives abc, but
  // "abc#def" and "#abc" stay whole. "export" is dropped only as a separate word, so exported and
  // exportNOSPACE are ordinary names.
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
      "exportNOSPACE=x\n");
  ASSERT_TRUE(got.has_value()) << got.error().message();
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
  // The result is a list of pairs, so this compares the order of the assignments as well as their
  // content.
  EXPECT_EQ(*got, want);
}

// A line that is not an assignment used to be skipped, and the setting it
// meant then looked unset ("PORT 46203" served on port 3000).
TEST(ParseDotEnv, RefusesAMalformedLineByItsNumberWithoutItsValue) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"PORT 46203", "baris 3: tidak ada \"=\" (tulis NAMA=nilai)"},
      {"sk-live-0123456789abcdef", "baris 3: tidak ada \"=\" (tulis NAMA=nilai)"},
      {"1BAD=x", "baris 3: nama variabel tidak sah (huruf, angka dan _, tidak diawali angka)"},
      {"BAD-NAME=x", "baris 3: nama variabel tidak sah (huruf, angka dan _, tidak diawali angka)"},
      {"SESSION_SECRET=\"s3cret-value", "baris 3: nilai SESSION_SECRET: tanda kutip tidak ditutup"},
      {"SESSION_SECRET='s3cret-value", "baris 3: nilai SESSION_SECRET: tanda kutip tidak ditutup"},
      {"SESSION_SECRET='s3cret' value", "baris 3: nilai SESSION_SECRET: ada teks setelah tanda kutip penutup"},
  };
  for (const auto& c : cases) {
    // The header and a CRLF line come first, so the line under test is the third, and a CRLF has
    // to count as one line end. The valid line after it must not rescue the parse.
    auto got = ParseDotEnv("# header\nOK=1\r\n" + c.line + "\nLATER=2\n");
    ASSERT_FALSE(got.has_value()) << c.line;
    EXPECT_EQ(got.error().message(), c.want) << c.line;
    // A malformed line may hold a secret, so neither its text nor its value may be repeated. The
    // two searches keep guarding that if the expected texts above are ever reworded.
    EXPECT_EQ(got.error().message().find("s3cret"), std::string::npos) << c.line;
    EXPECT_EQ(got.error().message().find("46203"), std::string::npos) << c.line;
  }
}

TEST(Load, ADotEnvThatCannotBeReadOrParsedIsRefusedWithItsName) {
  DotEnvDir malformed("DATABASE_URL=postgres://from-file\nPORT 46203\n");
  auto r = LoadWith({}, malformed.file());
  ASSERT_FALSE(r.has_value());
  // The parser reports only the line number; the loader puts the path in front, so the operator
  // knows which file to open.
  EXPECT_EQ(r.error().message(), malformed.file() + " baris 2: tidak ada \"=\" (tulis NAMA=nilai)");

  // A folder where the file should be cannot be read as one.
  DotEnvDir folder("");
  // The folder lies inside the temporary directory, so it is removed along with it.
  const std::string path = (folder.dir() / "env.d").string();
  std::filesystem::create_directory(path);
  auto unreadable = LoadWith({}, path);
  ASSERT_FALSE(unreadable.has_value());
  // The tail is the system's own text for the read error. Such a path must not be taken for a
  // missing file, which would be passed over in silence.
  EXPECT_EQ(unreadable.error().message(), path + " tidak dapat dibaca: Is a directory");

  // In production the file is not read, so neither matters there.
  EXPECT_TRUE(LoadWith(Prod({}), malformed.file()).has_value());
  // Prod brings along every setting that production requires, so these loads can succeed without
  // anything from the file.
  EXPECT_TRUE(LoadWith(Prod({}), path).has_value());
}

}  // namespace
}  // namespace qv::config
