// Runtime settings through their caches, and the check of a new value.
#include <gtest/gtest.h>

#include "constants/constants.hpp"
#include "core/text.hpp"
#include "web/kit/settings_registry.hpp"
#include "server/storage.hpp"

namespace qv::web {
using namespace ::qv::server::testing;
using ::qv::server::Server;
using namespace ::qv::httpapi::testing;
namespace {

using namespace std::chrono_literals;

class Settings : public Storage {};

TEST_F(Settings, TypedReadersFallBackAndClamp) {
  // Each reader turns its result into text, so that numbers, lists and strings fit in one table.
  struct Case {
    std::string key, stored;
    std::function<Task<std::string>(Server&)> read;
    std::string want;
  };
  // These coroutine lambdas capture nothing. A capture would live in the lambda object and not in
  // the coroutine's frame, so it could be gone when the coroutine resumes. The Server comes in by
  // reference and has to outlive the read.
  auto refresh = [](Server& s) -> Task<std::string> { co_return std::to_string(co_await s.settings().dashboardRefreshSeconds()); };
  auto rate = [](Server& s) -> Task<std::string> { co_return std::to_string(co_await s.settings().rateLimitPerMinute()); };
  // Joined with ";" after each item, so an empty list reads as empty text.
  auto nominals = [](Server& s) -> Task<std::string> {
    std::string out;
    for (auto n : co_await s.settings().systemConfigIntList("topupNominalsIdr", "10000,25000")) out += std::to_string(n) + ";";
    co_return out;
  };
  auto text = [](Server& s) -> Task<std::string> { co_return co_await s.settings().systemConfig("marketBaseUrl", "dflt"); };
  auto int64 = [](Server& s) -> Task<std::string> {
    co_return std::to_string(co_await s.settings().systemConfigInt64("topupMaxIdr", 1000000));
  };
  // For the refresh time 0 is a value of its own; other numbers are held to 10 to 3600, so -3
  // gives 10 and 7200 gives 3600, and text that is no number gives the default. A list drops items
  // that are not positive numbers, and when none are left it stays empty and does not take its
  // default. 5000000000 does not fit in 32 bits.
  const std::vector<Case> cases = {
      {"dashboardRefreshSeconds", "", refresh, "60"},  // no row
      {"dashboardRefreshSeconds", "0", refresh, "0"},  // no polling
      {"dashboardRefreshSeconds", "-3", refresh, "10"},
      {"dashboardRefreshSeconds", "5", refresh, "10"},
      {"dashboardRefreshSeconds", " 300 ", refresh, "300"},
      {"dashboardRefreshSeconds", "7200", refresh, "3600"},
      {"dashboardRefreshSeconds", "abc", refresh, "60"},
      {"rateLimitPerMinute", "banyak", rate, "75"},
      {"rateLimitPerMinute", "0", rate, "0"},
      {"topupNominalsIdr", "5, x, 10, -3, 0", nominals, "5;10;"},
      {"topupNominalsIdr", "x,0", nominals, ""},
      {"marketBaseUrl", "https://prices.example", text, "https://prices.example"},
      {"topupMaxIdr", "5000000000", int64, "5000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.stored);
    Sql("DELETE FROM system_configs");
    if (!c.stored.empty()) SetRow(c.key, c.stored);
    // The rows were changed behind the server's back by SQL, so without this the reader could
    // answer with the value cached for the case before.
    Run(server_->settings().invalidateSystemConfig(c.key));
    EXPECT_EQ(Run(c.read(*server_)), c.want);
  }
}

// An empty row is not a missing one: the text reader returns the empty text and not "0". The
// number reader cannot parse it and takes its default, 7.
TEST_F(Settings, AnEmptyRowReadsAsEmptyText) {
  SetRow("marketMarkupPercent", "");
  EXPECT_EQ(Run(server_->settings().systemConfig("marketMarkupPercent", "0")), "");
  EXPECT_EQ(Run(server_->settings().systemConfigInt("marketMarkupPercent", 7)), 7);
}

TEST_F(Settings, OneMissFillsTheSharedCacheWithEveryRow) {
  SetRow("rateLimitPerMinute", "90");
  SetRow("paymentWindowMinutes", "30");
  // Only this key is asked for, yet the other one is looked up in Redis below: a miss reads the
  // whole table and stores each row.
  EXPECT_EQ(Run(server_->settings().systemConfigInt("rateLimitPerMinute", 75)), 90);
  // Both rows are in Redis now, each for at most a minute.
  auto cached = Run(rdb_->GetString(ns_ + ":sysconfig:paymentWindowMinutes"));
  // Two layers to check: the call to Redis can fail, and the key can be absent.
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(**cached, "30");
  auto ttl = Run(rdb_->PTTL(ns_ + ":sysconfig:rateLimitPerMinute"));
  ASSERT_TRUE(ttl);
  // The ten seconds of slack cover the time between the fill and this look, as the lifetime is
  // already running down.
  EXPECT_GT(*ttl, 50s);
  EXPECT_LE(*ttl, 60s);

  // Another process reads the shared entry, not the table.
  Sql("UPDATE system_configs SET value = '91' WHERE key = 'rateLimitPerMinute'");
  // This server shares nothing in memory with the first one, so the old 90 can only come from
  // Redis; the table already says 91.
  auto other = NewServer();
  EXPECT_EQ(Run(other->settings().systemConfigInt("rateLimitPerMinute", 75)), 90);
  // A change saved through the server is seen at once by every worker of
  // its process, whatever they read before.
  auto worker2 = NewServer(server_->shared());
  // Reads 90 first, so that the 91 below shows the old value being dropped for this worker too,
  // although the call is made on another server object. Both were built on the same shared state.
  EXPECT_EQ(Run(worker2->settings().systemConfigInt("rateLimitPerMinute", 75)), 90);
  Run(server_->settings().invalidateSystemConfig("rateLimitPerMinute"));
  EXPECT_EQ(Run(worker2->settings().systemConfigInt("rateLimitPerMinute", 75)), 91);
  EXPECT_EQ(Run(server_->settings().systemConfigInt("rateLimitPerMinute", 75)), 91);
}

TEST_F(Settings, ReadsSurviveAMissingRedisAndAFailingDatabase) {
  SetRow("webhookGraceMinutes", "15");
  // Built without Redis: the read goes on to the table and finds the 15, not the default of 60.
  auto without_redis = NewServer(nullptr, nullptr, false);
  EXPECT_EQ(Run(without_redis->settings().systemConfigInt("webhookGraceMinutes", 60)), 15);

  // A database that cannot be read gives the default and a warning.
  auto closed = db_->ClosedPool();
  ASSERT_TRUE(closed);
  auto cfg = httpapi::testing::TestConfig();
  // Its database handle sits on a closed pool and it has no Redis, so there is nowhere to read
  // from. The caller gets the default it passed in and no error.
  auto broken = Server::New(server::Deps{std::make_shared<const config::Config>(cfg), logs_.Logger(), db::New(closed),
                                 nullptr, executor_, nullptr});
  EXPECT_EQ(Run(broken->settings().systemConfigInt("webhookGraceMinutes", 60)), 60);
  EXPECT_EQ(logs_.Matching("sysconfig: baca DB gagal").size(), 1u);
}

TEST_F(Settings, PaymentWindowsFromTheSettings) {
  struct Case {
    std::string window, grace;
    std::chrono::minutes want_window, want_grace;
  };
  // The two settings treat zero and below differently. A payment window must be positive, so 0 and
  // -5 give the default of 120 minutes. The grace may be none at all, so 0 stays 0 and -1 is
  // raised to 0. Text that is no number gives the default for both.
  for (const auto& c : std::vector<Case>{
           {"", "", 120min, 60min},
           {"45", "10", 45min, 10min},
           {"0", "0", 120min, 0min},
           {"-5", "-1", 120min, 0min},
           {"soon", "later", 120min, 60min},
       }) {
    SCOPED_TRACE(c.window + "/" + c.grace);
    Sql("DELETE FROM system_configs");
    if (!c.window.empty()) SetRow("paymentWindowMinutes", c.window);
    if (!c.grace.empty()) SetRow("webhookGraceMinutes", c.grace);
    Run(server_->settings().invalidateSystemConfig("paymentWindowMinutes"));
    auto [w, g] = Run(server_->settings().paymentWindows());
    EXPECT_EQ(w, c.want_window);
    EXPECT_EQ(g, c.want_grace);
  }
}

// Checks what may be saved, which is stricter than what the readers put up with: "5 " is refused
// here, while a stored " 300 " is read as 300.
TEST(SettingsRegistry, ValidationTable) {
  struct Case {
    std::string key, value;
    bool valid;
  };
  // Whole-number settings take a sign, so "+5" and "-0" pass, but no decimals. A key without a
  // limit of its own is held to 100000. Each list item must be a positive number, with spaces
  // allowed around it, and one empty or bad item refuses the whole list. The markup is looser: it
  // takes a comma as decimal mark, an underscore between digits and empty text, up to 1000. A URL
  // needs http or https, in either letter case, and a host. Invoice texts may be empty but must be
  // a single line, and 301 characters are too many.
  const std::vector<Case> cases = {
      {"rateLimitPerMinute", "100000", true},
      {"rateLimitPerMinute", "100001", false},
      {"rateLimitPerMinute", "-1", false},
      {"rateLimitPerMinute", "+5", true},
      {"rateLimitPerMinute", "5 ", false},
      {"rateLimitPerMinute", "", false},
      {"dashboardRefreshSeconds", "0", true},  // no polling, else the reader's own range
      {"dashboardRefreshSeconds", "5", false},
      {"dashboardRefreshSeconds", "10", true},
      {"dashboardRefreshSeconds", "3600", true},
      {"dashboardRefreshSeconds", "3601", false},
      {"someUnlistedKey", "100000", true},
      {"someUnlistedKey", "100001", false},
      {"topupMaxIdr", "1000000000", true},
      {"topupMaxIdr", "1000000001", false},
      {"topupIdrPerUsd", "18000", true},
      {"byokPlatformFeePercent", "100", true},
      {"byokPlatformFeePercent", "101", false},
      {"aiUpstreamCostPercent", "-0", true},
      {"aiUpstreamCostPercent", "12.5", false},
      {"topupNominalsIdr", "10000,25000", true},
      {"topupNominalsIdr", "10000, 25000", true},
      {"topupNominalsIdr", "10000,,25000", false},
      {"topupNominalsIdr", "10000,-5", false},
      {"topupNominalsIdr", "0", false},
      {"topupNominalsUsd", "", false},
      {"marketBaseUrl", "https://openrouter.ai/api/v1", true},
      {"marketBaseUrl", "HTTPS://PRICES.EXAMPLE.COM", true},
      {"marketBaseUrl", "ftp://prices.example", false},
      {"marketBaseUrl", "https://", false},
      {"marketBaseUrl", "prices.example", false},
      {"marketMarkupPercent", "12,5", true},
      {"marketMarkupPercent", "", true},
      {"marketMarkupPercent", "1_000", true},
      {"marketMarkupPercent", "1000.01", false},
      {"marketMarkupPercent", "-1", false},
      {"displayTimeZone", "Asia/Makassar", true},
      {"displayTimeZone", "asia/jakarta", false},
      {"displayTimeZone", "Europe/Berlin", false},  // a zone with daylight saving is not offered
      {"invoiceIssuerTaxId", "01.234.567.8-901.000", true},
      {"invoiceIssuerAddress", "", true},
      {"invoiceIssuerName", "PT Satu\nDua", false},
      {"invoiceIssuerName", std::string(301, 'x'), false},
      {"marketMarkupPercent", "lots", false},
  };
  for (const auto& c : cases) {
    // The value is quoted in the failure message so that a trailing space or a line break can be
    // seen.
    EXPECT_EQ(validConfigValue(c.key, c.value), c.valid) << c.key << "=" << Quote(c.value);
  }
}

TEST(SettingsRegistry, TwentyTwoKeysWithDefaults) {
  const auto specs = configSpecs();
  // Stops the test here on a mismatch, as front and back below need a list that is not empty.
  ASSERT_EQ(specs.size(), 22u);
  EXPECT_EQ(specs.front().Key, "rateLimitPerMinute");
  EXPECT_EQ(specs.back().Key, "invoiceIssuerContact");
  // Each listed key needs a default, and that default has to pass its own check. A new key
  // therefore means an entry in the constants, a rule that accepts it and a new count above.
  for (const auto& s : specs) {
    EXPECT_TRUE(constants::SystemConfigDefault(s.Key)) << s.Key;
    EXPECT_TRUE(validConfigValue(s.Key, *constants::SystemConfigDefault(s.Key))) << s.Key;
  }
  EXPECT_EQ(configSpecByKey("topupNominalsUsd")->ValueType, "csv");
  // Keys are matched with their exact letter case.
  EXPECT_FALSE(configSpecByKey("ratelimitperminute"));
}

}  // namespace
}  // namespace qv::web
