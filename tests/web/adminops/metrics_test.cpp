// The admin overview, platform metrics and live monitor: the row texts and
// the window of the metrics page on their own, the tables as markup, and
// the pages with their live parts through the whole route table on the
// test database and Redis.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <ctime>
#include <functional>
#include <tuple>
#include <regex>

#include "auth/auth.hpp"
#include "core/async.hpp"
#include "db/store.hpp"
#include "db/usage_days.hpp"
#include "web/adminops/adminops.hpp"
#include "web/adminops/metrics.hpp"
#include "server/storage.hpp"
#include "monitor/monitor.hpp"
#include "pool/upstream.hpp"
#include "views/adminops/admin_metrics_tables.hpp"
#include "views/adminops/admin_monitor.hpp"
#include "views/render.hpp"

namespace qv::web::adminops {
using namespace ::qv::server::testing;
using ::qv::server::Server;
using namespace ::qv::httpapi::testing;
namespace {

using ::qv::httpapi::testing::MakeRequest;

// Matches bytes exactly, case included. An absent needle also passes EXPECT_FALSE on an empty
// string, so tests that rely on absence check the status or some present text too.
bool Has(const std::string& s, std::string_view needle) { return s.find(needle) != std::string::npos; }

using ::qv::views::test::Count;

// The hour is counted from midnight UTC, not local time: At(2026, 3, 15, 10) is 10:00 UTC, which
// is 17:00 in WIB on the same date.
sqlcgen::Time At(int y, unsigned m, unsigned d, int hour) {
  return sqlcgen::Time(std::chrono::sys_days(std::chrono::year(y) / m / d)) + std::chrono::hours(hour);
}

// Breaks a time down in the process's own time zone. Fractions of a second are dropped, so two
// times less than a second apart can give equal fields.
std::tm Local(sqlcgen::Time t) {
  const std::time_t s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

// The choice is matched after trimming and lower-casing, and any other text falls back to 24h
// instead of failing. The value is matched whole: "7days" and "7d" with text after it both end up
// as one day.
TEST(MetricWindow, OnlyTheFixedWindowsAndTheirStartAtTheSameClockTime) {
  struct Case {
    const char* value;
    const char* key;
    const char* label;
    int days;
  };
  const Case cases[] = {
      {"7D", "7d", "7 hari terakhir", 7},
      {"  30d ", "30d", "30 hari terakhir", 30},
      {"14d", "14d", "14 hari terakhir", 14},
      {"24h", "24h", "24 jam terakhir", 1},
      {"", "24h", "24 jam terakhir", 1},
      {"1h", "24h", "24 jam terakhir", 1},
      {"7days", "24h", "24 jam terakhir", 1},
      {"7d'; DROP TABLE users; --", "24h", "24 jam terakhir", 1},
  };
  // The seven minutes matter: a start rounded to the hour would have minute 0 and fail the
  // clock-time check below, while a value of exactly 10:00 would hide that.
  const sqlcgen::Time now = At(2026, 3, 15, 10) + std::chrono::minutes(7) + std::chrono::milliseconds(250);
  for (const auto& c : cases) {
    const MetricWindow w = resolveMetricWindow(c.value, now);
    EXPECT_EQ(w.Key, c.key) << c.value;
    EXPECT_EQ(w.Label, c.label) << c.value;
    EXPECT_EQ(w.Days, c.days) << c.value;
    const std::tm a = Local(now), b = Local(w.Since);
    // Since goes back by calendar days, so hour, minute and second read the same on the local
    // clock at both ends of the window.
    EXPECT_EQ(std::tie(a.tm_hour, a.tm_min, a.tm_sec), std::tie(b.tm_hour, b.tm_min, b.tm_sec)) << c.value;
    const auto back = std::chrono::duration_cast<std::chrono::hours>(now - w.Since).count();
    // One hour of slack covers a daylight-saving change in the process's zone: seven calendar days
    // then last 167 or 169 hours, not 168. The cast to whole hours cuts off any remainder first.
    EXPECT_NEAR(static_cast<double>(back), 24.0 * c.days, 1.0) << c.value;
  }
}

// The chart counts today as its last day, so 14 days ending 15 March begin on 2 March. Index i is
// therefore day 2 + i of March, which puts 14 March at 12 and 15 March at 13.
TEST(SalesSeries, FourteenDaysEndingTodayAllCurrenciesAddedUp) {
  const sqlcgen::Time now = At(2026, 3, 15, 10);
  auto parse = [](const std::string& s) { return boost::json::parse(s).as_object(); };

  // Without rows the chart still gets its full axis: 14 labels and 14 zeros, while the tokens list
  // stays empty.
  auto empty = parse(salesSeriesJSON({}, 14, now));
  ASSERT_EQ(empty["labels"].as_array().size(), 14u);
  EXPECT_EQ(empty["labels"].as_array().front(), "2 Mar");
  EXPECT_EQ(empty["labels"].as_array().back(), "15 Mar");
  for (const auto& v : empty["series"].as_array()) EXPECT_EQ(v.to_number<double>(), 0);
  EXPECT_EQ(empty["series"].as_array().size(), 14u);
  EXPECT_TRUE(empty["tokens"].as_array().empty());

  // The IDR and USD rows of 14 March land in the same slot, 3 + 2 = 5. The February row has no
  // slot, so the sum is 5 + 1 = 6 and not 15.
  const std::vector<sqlcgen::SalesDailySeriesRow> rows{
      {.Day = At(2026, 3, 14, 0), .Currency = "IDR", .Count = 3, .Net = {}},
      {.Day = At(2026, 3, 14, 0), .Currency = "USD", .Count = 2, .Net = {}},
      {.Day = At(2026, 3, 15, 0), .Currency = "IDR", .Count = 1, .Net = {}},
      {.Day = At(2026, 2, 1, 0), .Currency = "IDR", .Count = 9, .Net = {}},  // before the 14 days
  };
  auto got = parse(salesSeriesJSON(rows, 14, now));
  const auto& series = got["series"].as_array();
  EXPECT_EQ(series[12].to_number<double>(), 5) << "two currencies on one day add up";
  EXPECT_EQ(series[13].to_number<double>(), 1);
  double total = 0;
  for (const auto& v : series) total += v.to_number<double>();
  EXPECT_EQ(total, 6) << "a day outside the chart is left out";
}

TEST(MetricRows, TextsOfTheTables) {
  struct Ms {
    const char* in;
    const char* out;
  };
  // Zero and negative averages give an empty text. That test is made on the value before rounding,
  // so 0.4 still prints as "0 ms". Halves round up: 1234.4 becomes 1.234 and 1234.5 becomes 1.235,
  // with a dot between thousands.
  for (const Ms c : {Ms{"0", ""}, Ms{"-3", ""}, Ms{"1234.4", "1.234 ms"}, Ms{"1234.5", "1.235 ms"}, Ms{"0.4", "0 ms"}}) {
    EXPECT_EQ(avgMs(*decimal::Decimal::Parse(c.in)), c.out) << c.in;
  }
  struct Err {
    const char* type;
    const char* code;
    const char* label;
  };
  // The separator follows the type whether or not there is a code, hence the trailing " · " in the
  // first case. A code without a type stands alone, and only when both are empty does the fallback
  // text appear.
  for (const Err c : {Err{"rate_limit_error", "", "rate_limit_error · "}, Err{"", "", "Tanpa kode"},
                      Err{"", "insufficient_quota", "insufficient_quota"}, Err{"api_error", "x1", "api_error · x1"}}) {
    EXPECT_EQ(errorTypeLabel(c.type, c.code), c.label) << c.type << "/" << c.code;
  }
  EXPECT_EQ(violationToneText(0), "ok");
  EXPECT_EQ(violationToneText(1), "warn");
  EXPECT_EQ(violationToneText(40), "warn") << "many violations are still warn, never danger";
  EXPECT_EQ(accountStatusLabel("DISABLED"), "Nonaktif");
  // A status without a label of its own is shown as stored.
  EXPECT_EQ(accountStatusLabel("PAUSED"), "PAUSED");
}

TEST(MetricRows, CostAndMarginFollowThePercentageExactly) {
  struct Case {
    int stored;
    const char* credits;
    const char* cost;
    const char* margin;
  };
  const Case cases[] = {
      {20, "2500", "$0,50", "$2,00"},
      {-5, "2500", "$0,00", "$2,50"},
      {150, "1000", "$1,50", "-$0,50"},
      {33, "1", "$0,00033", "$0,00067"},  // below a cent: never $0,00
  };
  for (const auto& c : cases) {
    // Only the id and the credits are set, since cost and margin come from the credits and the
    // percentage alone.
    sqlcgen::UsageByAccountRow r;
    r.ID = "a1";
    r.CreditsCharged = *decimal::Decimal::Parse(c.credits);
    // The stored setting goes through upstreamPercent() first, which is where -5 turns into 0. The
    // span wraps the single row without copying it into a vector.
    const auto rows = accountUsageRows(std::span(&r, 1), upstreamPercent(c.stored));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].CostUSD, c.cost) << c.stored;
    EXPECT_EQ(rows[0].MarginUSD, c.margin) << c.stored;
  }
  // A third of a credit is kept exactly: cost and margin still add up to the credits.
  const auto third = upstreamCost(*decimal::Decimal::Parse("1"), 33);
  // Exact equality holds only if neither the multiplication result nor the subtraction is rounded
  // on the way; a margin worked out from rounded parts could drift from the credits.
  EXPECT_EQ(third + (*decimal::Decimal::Parse("1") - third), *decimal::Decimal::Parse("1"));
}

// A name of spaces only counts as blank and becomes a dash, and a missing key name is shown as a
// deleted key. The origin DASHBOARD has its own label, while CRON, which has none, passes through
// unchanged.
TEST(MetricRows, ViolationRowsFillBlankNamesAndLabelTheOrigin) {
  sqlcgen::ListRecentViolationsRow a;
  a.ID = "v1";
  a.UserID = "u1";
  a.UserEmail = "a@x.io";
  a.UserName = "   ";
  a.Tier = 2;
  a.LimitPerMinute = 75;
  a.WindowCount = 76;
  a.CooldownSeconds = 1200;
  a.Origin = "DASHBOARD";
  // The second row starts as a copy, so the three fields changed below are the only reason for any
  // difference in the output.
  sqlcgen::ListRecentViolationsRow b = a;
  b.UserName = "Budi";
  b.KeyName = "prod";
  b.Origin = "CRON";
  const std::vector rows{a, b};
  const auto v = violationRowsView(rows);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].UserName, "—");
  EXPECT_EQ(v[0].KeyName, "kunci dihapus");
  EXPECT_EQ(v[0].OriginLabel, "Dashboard");
  EXPECT_EQ(v[0].Tier, "2");
  EXPECT_EQ(v[0].CooldownUntil, "—") << "a zero time";
  EXPECT_EQ(v[1].UserName, "Budi");
  EXPECT_EQ(v[1].KeyName, "prod");
  EXPECT_EQ(v[1].OriginLabel, "CRON");

  std::string out;
  // The last argument turns the user column on. It accounts for the sixth header and for the links
  // to the user pages.
  views::ViolationTable(views::Html(out), v, true);
  // The limit comes first and the count that broke it second.
  EXPECT_TRUE(Has(out, "75 / 76"));
  EXPECT_TRUE(Has(out, ">1.200s<"));
  EXPECT_TRUE(Has(out, "sampai "));
  EXPECT_TRUE(Has(out, "href=\"/admin/users/u1\""));
  EXPECT_EQ(Count(out, "<th "), 6);
  // The Html writer appends to this string. Without clearing it the second count would include the
  // first table's headers, 6 + 5 = 11.
  out.clear();
  views::ViolationTable(views::Html(out), v, false);
  EXPECT_EQ(Count(out, "<th "), 5);
  EXPECT_FALSE(Has(out, "/admin/users/")) << "no user column, no link";
}

// Each table function replaces the whole table, headers included, with one sentence when its list
// is empty. The check for "<table" fails if headers are drawn over nothing.
TEST(MetricTables, EmptyListsShowOnlyTheirSentence) {
  struct Case {
    const char* name;
    std::function<void(views::Html)> draw;
    const char* text;
  };
  const Case cases[] = {
      {"incidents", [](views::Html h) { views::IncidentTable(h, {}); }, "Tidak ada insiden pada jendela ini."},
      {"api errors", [](views::Html h) { views::ApiErrorTable(h, {}); }, "Tidak ada galat API pada jendela ini."},
      {"tiers", [](views::Html h) { views::ViolationTierTable(h, {}); }, "Tidak ada pelanggaran pada jendela ini."},
      {"violations", [](views::Html h) { views::ViolationTable(h, {}, true); }, "Belum ada pelanggaran rate limit."},
      {"sales", [](views::Html h) { views::SalesTable(h, {}); }, "Belum ada transaksi pada jendela ini."},
      {"accounts", [](views::Html h) { views::AccountUsageTable(h, {}); }, "Belum ada pemakaian akun pada jendela ini."},
      {"users", [](views::Html h) { views::TopUserTable(h, {}); }, "Belum ada pemakaian pengguna pada jendela ini."},
  };
  // Every case draws into a string of its own, so one table's sentence cannot satisfy the check of
  // another.
  for (const auto& c : cases) {
    std::string out;
    c.draw(views::Html(out));
    EXPECT_TRUE(Has(out, c.text)) << c.name;
    EXPECT_FALSE(Has(out, "<table")) << c.name;
  }
}

// The extra lines appear only for counts above zero. Only the second account has any, so a count
// of 1 for each word shows that the first account got neither line.
TEST(MetricTables, AccountRowsAddByokAndFailureLinesInOrder) {
  views::AccountUsageRow plain{.ID = "a1", .Name = "Main", .Requests = 1234567};
  views::AccountUsageRow busy{.ID = "a2", .Name = "Spare", .Requests = 9, .Failures = 2, .ByokRequests = 3};
  std::string out;
  views::AccountUsageTable(views::Html(out), std::vector{plain, busy});
  EXPECT_TRUE(Has(out, "1.234.567"));
  const auto byok = out.find("3 BYOK"), failed = out.find("2 gagal");
  // Both finds must succeed before the order is compared: npos is the largest value, so a missing
  // failure line would otherwise pass the EXPECT_LT.
  ASSERT_NE(byok, std::string::npos);
  ASSERT_NE(failed, std::string::npos);
  EXPECT_LT(byok, failed);
  EXPECT_EQ(Count(out, " BYOK"), 1) << "no BYOK line for 0";
  EXPECT_EQ(Count(out, " gagal"), 1) << "no failure line for 0";
}

// The window in use is drawn without a link. With 24h or 7d, one of the three choices loses its
// link and two remain; 14d is not among the three drawn here, so all of them stay links.
TEST(MetricTables, WindowChoices) {
  struct Case {
    const char* current;
    int links;
  };
  for (const Case c : {Case{"24h", 2}, Case{"7d", 2}, Case{"14d", 3}}) {
    std::string out;
    views::Html h(out);
    views::windowLink(h, "/admin/metrics", "24h", "24 jam", c.current);
    views::windowLink(h, "/admin/metrics", "7d", "7 hari", c.current);
    views::windowLink(h, "/admin/metrics", "30d", "30 hari", c.current);
    EXPECT_EQ(Count(out, "<a "), c.links) << c.current;
    if (std::string_view(c.current) == "24h") {
      EXPECT_TRUE(Has(out, "href=\"/admin/metrics?window=7d\""));
      EXPECT_TRUE(Has(out, "href=\"/admin/metrics?window=30d\""));
      // The current choice must not appear even as an address, as no link is drawn for it.
      EXPECT_FALSE(Has(out, "window=24h"));
    }
  }
}

TEST(MonitorRows, TonesCountsAndCooldown) {
  EXPECT_EQ(views::accountStatusTone("ACTIVE"), "success");
  EXPECT_EQ(views::accountStatusTone("DISABLED"), "danger");
  EXPECT_EQ(views::accountStatusTone("PAUSED"), "warn");
  EXPECT_EQ(views::circuitTone("OPEN"), "danger");
  EXPECT_EQ(views::circuitTone("HALF_OPEN"), "warn");
  EXPECT_EQ(views::circuitTone("CLOSED"), "success");

  // Only positive counters make an account live: of 3, -1, the default and 1, two count. The
  // circuit is compared as exact text, so neither HALF_OPEN nor the lower-case "open" adds to the
  // open accounts.
  std::vector<views::MonitorAccount> accounts(4);
  accounts[0].Live = 3;
  accounts[0].Circuit = "OPEN";
  accounts[1].Live = -1;
  accounts[1].Circuit = "HALF_OPEN";
  accounts[2].Circuit = "open";
  accounts[3].Live = 1;
  EXPECT_EQ(views::countLiveAccounts(accounts), 2);
  EXPECT_EQ(views::countOpenAccounts(accounts), 1) << "exactly OPEN";

  const auto now = std::chrono::system_clock::now();
  // An unset time gives no text at all, which differs from a cooldown that has ended.
  EXPECT_EQ(cooldownText({}, now), "");
  EXPECT_EQ(cooldownText(now - std::chrono::seconds(1), now), "berlalu");
  // The end itself already counts as passed: a cooldown is running only while its end lies
  // strictly after now.
  EXPECT_EQ(cooldownText(now, now), "berlalu");
  // regex_match needs the whole text to fit, so a date or any other addition around the clock time
  // would fail.
  EXPECT_TRUE(std::regex_match(cooldownText(now + std::chrono::minutes(10), now), std::regex(R"(\d\d:\d\d:\d\d WIB)")));
}

// The pages through the route table, signed in as an administrator.
class AdminMetricsPages : public Storage {
protected:
  // The order matters. CASCADE also empties the tables that refer to these four, which clears the
  // rows of earlier tests. Use() has to run before Provision(), which goes through server_, and
  // the membership query needs the user that Provision() has made.
  void SetUp() override {
    db_->Exec("TRUNCATE users, models, ai_accounts, packages CASCADE");
    Storage::SetUp();
    Use();
    admin_ = Provision("admin@x.io");
    Sql("UPDATE users SET role = 'ADMIN' WHERE id = $1", {admin_.ID});
    // Provision() returned the user as it was before the UPDATE, so the copy held by the test is
    // brought in line with the row.
    admin_.Role = sqlcgen::Role::ADMIN;
    user_ = Provision("user@x.io");
    // AddUsage() writes this id into its rows, so that usage belongs to the user's own workspace.
    org_ = std::string(Sql("SELECT organization_id FROM organization_members WHERE user_id = $1", {user_.ID}).Value(0, 0));
    Sql("INSERT INTO models (id, slug, display_name) VALUES ('m1', 'gpt-test', 'GPT Test')");
    // The tests write usage into days long closed: no day may count as
    // summed up before they have written it.
    RollUpState("DATE '1970-01-01'");
  }

  // Sets the roll-up back to the given day, as if it had last run then.
  void RollUpState(const std::string& through) {
    // The argument is pasted in as an SQL expression, not bound as a value, which lets callers
    // pass either a DATE literal or a calculation on now(). Days up to and including it keep their
    // sums.
    for (const char* t : {"usage_model_days", "usage_account_days", "usage_user_days", "request_error_days",
                          "model_token_days"}) {
      Sql(std::string("DELETE FROM ") + t + " WHERE day > " + through);
    }
    // The platform's hours live in no table a test empties: the hours of an
    // earlier test's roll-up would add to this one's days.
    Sql("DELETE FROM usage_hours WHERE hour >= (" + through + " + 1)::timestamp AT TIME ZONE 'UTC'");
    // Rows after the mark are removed before the mark moves back, in keeping with what a roll-up
    // leaves: summed days up to the mark and none after it. The next roll-up then sums the later
    // days from the logs again.
    Sql("UPDATE usage_rollup SET rolled_through = " + through);
  }

  // Builds the server and its route table from one configuration and keeps a copy of it. Get()
  // signs cookies with the key from that copy, so it must hold the same session secret as the
  // server.
  void Use() {
    auto cfg = httpapi::testing::TestConfig();
    cfg.SessionSecret = "a-session-secret-for-these-tests";
    cfg.DatabaseURL = db_->url();
    cfg.RedisURL = qv::testing::RedisURL();
    cfg_ = cfg;
    server_ = Server::New(server::Deps{std::make_shared<const config::Config>(cfg), logs_.Logger(),
                               db::New(db_->SharedPool()), rdb_, executor_, nullptr});
    // The handler has to be taken again whenever server_ is replaced, as Get() sends its requests
    // through chain_ and not through server_.
    chain_ = server_->Router();
  }

  // Goes through the auth service and not through plain SQL, as SetUp() relies on the workspace
  // membership that comes with a new user.
  sqlcgen::User Provision(const std::string& email) {
    auto u = Run(server_->authService()->ProvisionUser(email, "", "", std::nullopt));
    EXPECT_TRUE(u) << u.error().message();
    return *u;
  }

  // Writes one call of 10 tokens in and 5 out. Its age is taken from the database clock, and the
  // default of 60 seconds keeps it inside the shortest window. An empty account is stored as NULL,
  // meaning a call tied to no account.
  void AddUsage(const std::string& credits, const std::string& outcome = "SUCCESS",
                std::chrono::seconds ago = std::chrono::seconds(60), const std::string& account = "") {
    // The counter lives as long as the process, so ids differ between the tests of one run as well
    // as within a test.
    static int n = 0;
    const std::string id = "u" + std::to_string(++n);
    Sql("INSERT INTO usage_logs (id, request_id, user_id, organization_id, model_id, usage_source, commit_trigger, "
        "tokens_in, tokens_out, credits_charged, outcome, ai_account_id, created_at) "
        "VALUES ($1, $1, $2, $3, 'm1', 'PROVIDER', 'ON_FINISH', 10, 5, $4::numeric, $5::usage_outcome, "
        "NULLIF($6, ''), now() - make_interval(secs => $7::int))",
        {id, user_.ID, org_, credits, outcome, account, std::to_string(ago.count())});
  }

  // The amount is stored as given and the discount beside it, with no subtraction here; callers
  // pass the amount already reduced. Only a SUCCESS row gets an activation time.
  void AddSale(const std::string& id, const std::string& currency, const std::string& amount,
               const std::string& discount, const std::string& status) {
    // The sales share one package, so from the second call on the insert finds it there and does
    // nothing.
    Sql("INSERT INTO packages (id, title) VALUES ('p1', 'Paket') ON CONFLICT DO NOTHING");
    Sql("INSERT INTO transactions (id, user_id, package_id, category, currency, amount, discount_applied, status, "
        "due_at, auto_fail_at, activated_at) VALUES ($1, $2, 'p1', 'MANUAL', $3, $4::numeric, $5::numeric, "
        "$6::transaction_status, now(), now(), CASE WHEN $6 = 'SUCCESS' THEN now() END)",
        {id, user_.ID, currency, amount, discount, status});
  }

  // Only the tier and the age vary. The stored cooldown is 120 seconds whatever the tier, so a
  // different duration on the page cannot have come from the row.
  void AddViolation(const std::string& id, int tier, std::chrono::hours ago) {
    Sql("INSERT INTO rate_limit_violations (id, user_id, tier, limit_per_minute, window_count, cooldown_seconds, "
        "cooldown_until, origin, created_at) VALUES ($1, $2, $3::int, 75, 76, 120, now(), 'API', "
        "now() - make_interval(hours => $4::int))",
        {id, user_.ID, std::to_string(tier), std::to_string(ago.count())});
  }

  // Holds copies of what the tests read, as the response writer they come from ends with Get().
  struct Answer {
    int status = 0;
    std::string body;
    std::string location;
    std::string cacheControl;
  };

  // Sends a request through the whole route table as the given user. The session generation is
  // read from the database for each request, so the cookie carries the value the user's row holds
  // at that moment.
  Answer Get(const std::string& target, const sqlcgen::User& who,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto t = auth::EncodeSession(cfg_.SessionKey(), who.ID, auth::Clock::now(), auth::kSessionLifetime,
                                  std::stoll(std::string(
                                      Sql("SELECT session_generation FROM users WHERE id = $1", {who.ID}).Value(0, 0))));
    headers.emplace_back("Cookie", "qvl_session=" + *t);
    auto req = MakeRequest(http::verb::get, target, std::move(headers), "203.0.113.7:40000", "");
    ResponseWriter w;
    Run(chain_(req, w));
    return {w.Status(), w.Body(), std::string(w.Header()[http::field::location]),
            std::string(w.Header()[http::field::cache_control])};
  }
  // Sends the exact value "true"; the live parts redirect on other spellings such as "True" or
  // "1".
  Answer Htmx(const std::string& target) { return Get(target, admin_, {{"HX-Request", "true"}}); }

  // Must stay the configuration behind chain_: Get() derives the session key from it, and the test
  // without Redis builds its second server from it so that the cookies keep working.
  config::Config cfg_;
  Handler chain_;
  sqlcgen::User admin_, user_;
  std::string org_;
};

// A live part opened as an ordinary address redirects to the page it belongs to, and the window in
// the query is not carried over. Only the literal header value "true" gets the fragment, so "TRUE"
// and "1" are treated like no header.
TEST_F(AdminMetricsPages, LivePartsAnswerOnlyHtmxAndOnlyAdministrators) {
  struct Case {
    const char* path;
    const char* hx;  // nullptr: no header
    int status;
    const char* location;
    bool noStore;
  };
  const Case cases[] = {
      // Every answer to a signed-in administrator is kept from caches.
      {"/api/system/admin/summary", nullptr, 303, "/admin", true},
      {"/api/system/admin/summary", "True", 303, "/admin", true},
      {"/api/system/admin/summary", "true", 200, "", true},
      {"/api/system/admin/metrics?window=7d", nullptr, 303, "/admin/metrics", true},
      {"/api/system/admin/metrics?window=7d", "TRUE", 303, "/admin/metrics", true},
      {"/api/system/admin/metrics?window=7d", "true", 200, "", true},
      {"/api/system/admin/live", nullptr, 303, "/admin/monitor", true},
      {"/api/system/admin/live", "1", 303, "/admin/monitor", true},
      {"/api/system/admin/live", "true", 200, "", true},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // With nullptr the header is left out altogether, which is a different request from one with
    // an empty value.
    if (c.hx != nullptr) h.emplace_back("HX-Request", c.hx);
    const std::string label = std::string(c.path) + " [" + (c.hx ? c.hx : "-") + "]";
    auto a = Get(c.path, admin_, h);
    EXPECT_EQ(a.status, c.status) << label;
    EXPECT_EQ(a.location, c.location) << label;
    // Compares two booleans, so a case with noStore set to false would fail if the header did
    // appear.
    EXPECT_EQ(a.cacheControl == "no-store", c.noStore) << label;
    if (a.status == 200) {
      EXPECT_FALSE(Has(a.body, "<html")) << label << ": a fragment, not a page";
    }
  }
  // The header is right here, so the 403 comes from the role alone. The user is signed in, which
  // keeps this apart from a request without a session.
  for (const char* path : {"/admin", "/admin/metrics", "/admin/monitor", "/api/system/admin/live"}) {
    EXPECT_EQ(Get(path, user_, {{"HX-Request", "true"}}).status, 403) << path << " for a non-admin";
  }
}

// The overview ignores the window in its address. If it honoured 30d, the call from 30 hours ago
// would count too and the page would show 3.500 credits, not 2.500.
TEST_F(AdminMetricsPages, OverviewCoversTheLastDayWhateverTheQuery) {
  AddUsage("2500");
  AddUsage("1000", "SUCCESS", std::chrono::hours(30));  // before the window
  auto page = Get("/admin?window=30d", admin_);
  ASSERT_EQ(page.status, 200);
  const std::string& b = page.body;
  EXPECT_TRUE(Has(b, "jendela 24 jam terakhir"));
  EXPECT_TRUE(Has(b, "2.500 credit")) << "only the last day's credits";
  EXPECT_TRUE(Has(b, "setara $2,50"));
  EXPECT_FALSE(Has(b, ">Kegagalan<")) << "no failure, no fifth card";
  EXPECT_TRUE(Has(b, "hx-get=\"/api/system/admin/summary\""));
  EXPECT_TRUE(Has(b, "Penutupan akun")) << "the defaults table";
  // The two users are the administrator and the ordinary user that SetUp() creates.
  EXPECT_TRUE(Has(b, "dari 2 pengguna"));

  // A failed call that cost nothing is enough to bring up the failure card: it depends on the
  // outcome, not on the credits.
  AddUsage("0", "ERROR");
  auto live = Htmx("/api/system/admin/summary");
  EXPECT_TRUE(Has(live.body, ">Kegagalan<"));
  EXPECT_TRUE(Has(live.body, "outcome non-sukses"));
}

TEST_F(AdminMetricsPages, MetricsFiguresFollowTheWindowAndTheSetting) {
  Sql("INSERT INTO ai_accounts (id, name, wire_format, api_key) VALUES ('a1', 'Main', 'openai', 'sealed')");
  AddUsage("2500", "SUCCESS", std::chrono::seconds(60), "a1");
  AddUsage("1000", "SUCCESS", std::chrono::hours(24 * 3));  // inside 7 days only
  AddViolation("v1", 2, std::chrono::hours(1));
  AddViolation("v2", 3, std::chrono::hours(24 * 40));  // outside every window, still listed

  auto day = Get("/admin/metrics", admin_);
  ASSERT_EQ(day.status, 200);
  EXPECT_TRUE(Has(day.body, "$2,50"));
  EXPECT_TRUE(Has(day.body, "$0,50")) << "20% by default";
  EXPECT_TRUE(Has(day.body, "$2,00"));
  EXPECT_TRUE(Has(day.body, "20% terkonfigurasi"));
  // The page passes its window on to the live part; otherwise a refresh would change the figures
  // to another window.
  EXPECT_TRUE(Has(day.body, "hx-get=\"/api/system/admin/metrics?window=24h\""));
  // The five minutes belong to the tier: the row itself was stored with a cooldown of 120 seconds.
  EXPECT_TRUE(Has(day.body, "Tier 2 (cooldown 5 menit)"));
  EXPECT_FALSE(Has(day.body, ">Tier 3<")) << "the tier table covers the window";
  // The list of recent violations has no time bound, so v1 and v2 give two links although v2 is 40
  // days old. The third comes from the table of top users.
  EXPECT_EQ(Count(day.body, "href=\"/admin/users/" + user_.ID + "\""), 3)
      << "both violations (no time bound) and the top user";
  EXPECT_TRUE(Has(day.body, "href=\"/admin/accounts/a1\""));

  auto week = Htmx("/api/system/admin/metrics?window=7d");
  EXPECT_TRUE(Has(week.body, "$3,50"));
  EXPECT_TRUE(Has(week.body, "7 hari terakhir"));

  SetRow("aiUpstreamCostPercent", "-5");
  // The new value was written straight to the database, behind the back of the settings service.
  // Dropping the entry there makes the next request read it afresh.
  Run(server_->settings().invalidateSystemConfig("aiUpstreamCostPercent"));
  auto neg = Get("/admin/metrics", admin_);
  EXPECT_TRUE(Has(neg.body, "0% terkonfigurasi"));
  EXPECT_TRUE(Has(neg.body, "estimasi biaya upstream akun AI = 0% dari credit terpakai"));
}

// The usage figures of every window read closed days from the daily tables
// and the rest from the logs. Whatever the state of the roll-up (never
// run, behind, up to date, two at once) they equal what the logs alone
// give, and the totals, models and daily chart equal the plain
// aggregations of the logs that the user dashboard reads. The rows sit on
// both sides of day boundaries and of each window's start.
TEST_F(AdminMetricsPages, WindowFiguresEqualTheLogsWhateverTheRollUp) {
  Sql("INSERT INTO models (id, slug, display_name) VALUES ('m2', 'other', 'Other')");
  Sql("INSERT INTO ai_accounts (id, name, wire_format, api_key) VALUES ('a1', 'Main', 'openai', 'sealed'), "
      "('a2', 'Spare', 'openai', 'sealed')");
  // Runs its queries on the pool the server uses. The reference q points into the store, which
  // therefore has to stay alive to the end of the test.
  const auto store = db::New(db_->SharedPool());
  const auto& q = store->Q();
  using namespace std::chrono;
  // Cut to milliseconds because add() stores whole milliseconds. With a finer value, a row meant
  // to sit exactly on a window's start would be stored slightly before it.
  const sqlcgen::Time now = time_point_cast<milliseconds>(system_clock::now());
  // Midnight UTC, the boundary between the days that the roll-up sums.
  const sqlcgen::Time today = floor<days>(now);
  std::vector<std::pair<std::string, sqlcgen::Time>> windows;
  // The starts are fixed once. Snapshots taken minutes apart can then be compared as text, which
  // would fail if each took its own now and rows on the edge dropped out.
  for (const char* key : {"24h", "7d", "14d", "30d"}) windows.emplace_back(key, resolveMetricWindow(key, now).Since);

  int n = 0;
  // Writes one usage row and one failed request at the same instant, with all other values derived
  // from the counter. For i = 6: the administrator, model m2, account a1, 42 tokens in, 18 out, 6
  // read from cache, no image, 7.407402 credits, ERROR, streamed, no failover and no duration.
  auto add = [&](sqlcgen::Time at) {
    const int i = ++n;
    const std::string ms = std::to_string(duration_cast<milliseconds>(at.time_since_epoch()).count());
    const char* accounts[] = {"a1", "a2", ""};
    const char* outcomes[] = {"SUCCESS", "SUCCESS", "ERROR", "ABORTED"};
    const char* durations[] = {"", "1", "2"};
    // The time is built from the epoch, not from the database's now(), so that the row lands on
    // the exact millisecond asked for.
    Sql("INSERT INTO usage_logs (id, request_id, user_id, organization_id, model_id, ai_account_id, usage_source, "
        "commit_trigger, tokens_in, tokens_out, cache_read_tokens, images, credits_charged, outcome, streamed, "
        "failover_attempts, duration_ms, created_at) VALUES ($1, $1, $2, NULL, $3, NULLIF($4, ''), 'PROVIDER', "
        "'ON_FINISH', $5::int * 7, $5::int * 3, $5::int, $5::int % 2, $5::numeric * 1.234567, $6::usage_outcome, "
        "$5::int % 2 = 0, ($5::int % 5 = 0)::int, NULLIF($7, '')::int, "
        "'epoch'::timestamptz + $8::bigint * interval '1 millisecond')",
        {"ul" + std::to_string(i), i % 2 != 0 ? user_.ID : admin_.ID, i % 3 != 0 ? "m1" : "m2", accounts[i % 3],
         std::to_string(i), outcomes[i % 4], durations[i % 3], ms});
    // Covers a request without a model, one for a known model and one for a slug that no model
    // has. Even counters leave the error code NULL, so grouping has to cope with missing values as
    // well.
    const char* slugs[] = {"", "gpt-test", "nope"};
    Sql("INSERT INTO api_request_logs (id, request_id, model_slug, status, ok, error_code, error_type, created_at) "
        "VALUES ($1, $1, NULLIF($2, ''), 400, false, NULLIF($3, ''), 'invalid_request_error', "
        "'epoch'::timestamptz + $4::bigint * interval '1 millisecond')",
        {"rl" + std::to_string(i), slugs[i % 3], i % 2 != 0 ? "c1" : "", ms});
  };
  // The smallest step add() can store, hence the last moment before a boundary.
  const milliseconds ms1(1);
  for (sqlcgen::Time at : {now - minutes(1), today, today - ms1, today - days(1), today - days(1) - ms1,
                           today - days(2), today - days(3) - hours(5), today - days(10), today - days(40)}) {
    // Two rows per time, as user, images and streaming follow the counter's parity: each moment
    // gets one call by either user.
    add(at);
    add(at);
  }
  // The start belongs to the window and the millisecond before it does not, so these rows catch a
  // bound that is off by one step.
  for (const auto& [key, since] : windows) {
    add(since);
    add(since - ms1);
    add(since + seconds(1));
  }

  auto dec = [](const decimal::Decimal& d) { return d.String(); };
  // The raw tick count, so that the last-seen times have to agree exactly and not just to the
  // second.
  auto ts = [](sqlcgen::Time t) { return std::to_string(t.time_since_epoch().count()); };
  // Every usage figure of the admin pages, as text.
  auto figures = [&]() {
    // The result is one long text. Two states of the roll-up are compared by comparing two such
    // texts, which checks the order of the rows along with their values.
    std::string out;
    for (const auto& [key, since] : windows) {
      out += "\n[" + key + "] ";
      auto s = Run(q.PlatformUsageSummary(since));
      EXPECT_TRUE(s) << s.error().message();
      // A failure is recorded and the window skipped, because ASSERT_TRUE works only in functions
      // that return nothing and this lambda returns the text.
      if (!s) continue;
      out += "summary " + std::to_string(s->Requests) + " " + std::to_string(s->TokensIn) + " " +
             std::to_string(s->TokensOut) + " " + std::to_string(s->CacheReadTokens) + " " +
             std::to_string(s->CacheWriteTokens) + " " + std::to_string(s->Images) + " " + dec(s->CreditsCharged) +
             " " + std::to_string(s->FailoverAttempts) + " " + std::to_string(s->Failures) + " " +
             std::to_string(s->Streamed) + " " + dec(s->AvgDurationMs);
      // The dashboard's aggregation of the logs, over every workspace.
      const sqlcgen::UsageSummaryParams rp{.Since = since, .OrganizationID = std::nullopt};
      auto raw = Run(q.UsageSummary(rp));
      EXPECT_TRUE(raw) << raw.error().message();
      if (raw) {
        // The counts are compared as one tuple of references; the two decimals follow separately
        // as text.
        EXPECT_EQ(std::tie(s->Requests, s->TokensIn, s->TokensOut, s->CacheReadTokens, s->CacheWriteTokens, s->Images,
                           s->FailoverAttempts, s->Failures, s->Streamed),
                  std::tie(raw->Requests, raw->TokensIn, raw->TokensOut, raw->CacheReadTokens, raw->CacheWriteTokens,
                           raw->Images, raw->FailoverAttempts, raw->Failures, raw->Streamed))
            << key;
        EXPECT_EQ(dec(s->CreditsCharged), dec(raw->CreditsCharged)) << key;
        EXPECT_EQ(dec(s->AvgDurationMs), dec(raw->AvgDurationMs)) << key;
      }
      // Both model queries get the same limit, as the joined texts below could differ through a
      // different cut alone.
      const sqlcgen::PlatformUsageByModelParams mp{.Since = since, .Limit = 12};
      auto models = Run(q.PlatformUsageByModel(mp));
      const sqlcgen::UsageByModelParams rmp{.Since = since, .Limit = 12, .OrganizationID = std::nullopt};
      auto rawModels = Run(q.UsageByModel(rmp));
      EXPECT_TRUE(models && rawModels) << key;
      if (models && rawModels) {
        std::string a, b;
        for (const auto& r : *models) {
          a += r.ID + " " + std::to_string(r.Requests) + " " + std::to_string(r.TokensIn) + " " +
               std::to_string(r.TokensOut) + " " + dec(r.CreditsCharged) + " " + std::to_string(r.Failures) + "; ";
        }
        for (const auto& r : *rawModels) {
          b += r.ID + " " + std::to_string(r.Requests) + " " + std::to_string(r.TokensIn) + " " +
               std::to_string(r.TokensOut) + " " + dec(r.CreditsCharged) + " " + std::to_string(r.Failures) + "; ";
        }
        EXPECT_EQ(a, b) << key;
        out += " models " + a;
      }
      // Accounts, users, incidents and errors have no second query to compare with here. They are
      // checked through the returned text: its first version is taken before any roll-up, so it
      // rests on the logs alone.
      const sqlcgen::UsageByAccountParams ap{.Since = since, .Limit = 30};
      {
        auto rows = Run(q.UsageByAccount(ap));
        EXPECT_TRUE(rows) << key;
        out += " accounts ";
        // After a failed query the loop runs over an empty vector. value_or() returns by value,
        // and the range-for keeps that vector alive until the loop ends.
        for (const auto& r : rows.value_or(std::vector<sqlcgen::UsageByAccountRow>{})) {
          out += r.ID + " " + std::to_string(r.Requests) + " " + std::to_string(r.TokensIn) + " " +
                 std::to_string(r.TokensOut) + " " + dec(r.CreditsCharged) + " " + std::to_string(r.Failures) + " " +
                 std::to_string(r.ByokRequests) + " " + dec(r.AvgDurationMs) + "; ";
        }
      }
      const sqlcgen::TopUsersByUsageParams up{.Since = since, .Limit = 10};
      {
        auto rows = Run(q.TopUsersByUsage(up));
        EXPECT_TRUE(rows) << key;
        out += " users ";
        for (const auto& r : rows.value_or(std::vector<sqlcgen::TopUsersByUsageRow>{})) {
          out += r.ID + " " + std::to_string(r.Requests) + " " + std::to_string(r.TokensIn) + " " +
                 std::to_string(r.TokensOut) + " " + dec(r.CreditsCharged) + "; ";
        }
      }
      const sqlcgen::ModelIncidentsParams ip{.Since = since, .Limit = 12};
      {
        auto rows = Run(q.ModelIncidents(ip));
        EXPECT_TRUE(rows) << key;
        out += " incidents ";
        for (const auto& r : rows.value_or(std::vector<sqlcgen::ModelIncidentsRow>{})) {
          out += r.ModelSlug + " " + std::string(sqlcgen::ToString(r.Outcome)) + " " + std::to_string(r.Count) + " " +
                 std::to_string(r.Failovers) + " " + ts(r.LastSeen) + "; ";
        }
      }
      const sqlcgen::ApiErrorsByModelParams ep{.Since = since, .Limit = 12};
      {
        auto rows = Run(q.ApiErrorsByModel(ep));
        EXPECT_TRUE(rows) << key;
        out += " errors ";
        for (const auto& r : rows.value_or(std::vector<sqlcgen::ApiErrorsByModelRow>{})) {
          out += r.ModelSlug + " " + r.ErrorCode + " " + r.ErrorType + " " + std::to_string(r.Count) + " " +
                 ts(r.LastSeen) + "; ";
        }
      }
    }
    // The chart's days are the display zone's (WIB here): the rolled-up
    // hours must add up to what the logs give for the same days.
    const sqlcgen::PlatformUsageDailySeriesParams psp{.Limit = kSeriesDays, .Zone = "Asia/Jakarta"};
    auto series = Run(q.PlatformUsageDailySeries(psp));
    // A WIB day begins at 17:00 UTC of the day before, so it takes hours from two UTC days. That
    // is why the chart cannot be built from whole-day sums and is compared with the logs on its
    // own.
    const sqlcgen::UsageDailySeriesParams rsp{.Since = today - days(kSeriesDays),
                                              .Limit = kSeriesDays,
                                              .OrganizationID = std::nullopt,
                                              .Zone = "Asia/Jakarta"};
    auto rawSeries = Run(q.UsageDailySeries(rsp));
    EXPECT_TRUE(series && rawSeries);
    if (series && rawSeries) {
      std::string a, b;
      for (const auto& r : *series) {
        a += ts(r.Day) + " " + std::to_string(r.Requests) + " " + dec(r.CreditsCharged) + " " +
             std::to_string(r.Tokens) + "; ";
      }
      for (const auto& r : *rawSeries) {
        b += ts(r.Day) + " " + std::to_string(r.Requests) + " " + dec(r.CreditsCharged) + " " +
             std::to_string(r.Tokens) + "; ";
      }
      EXPECT_EQ(a, b) << "daily chart";
      out += "\nseries " + a;
    }
    return out;
  };
  auto rollUp = [&]() {
    auto r = Run(db::RollUpUsageDays(*store));
    EXPECT_TRUE(r) << r.error().message();
  };
  // A roll-up ends at the day before yesterday: on 15 March the mark is 13 March. Yesterday is
  // still read from the logs, which lets a row written late for it count.
  auto rolledThrough = [&]() {
    return std::string(Sql("SELECT (rolled_through = (now() AT TIME ZONE 'UTC')::date - 2)::text FROM usage_rollup")
                           .Value(0, 0));
  };

  // The reference for the checks below. SetUp() has put the mark at 1970, so no daily sum takes
  // part in it.
  const std::string logs = figures();  // the roll-up has never run
  EXPECT_EQ(Sql("SELECT count(*) FROM usage_model_days").Value(0, 0), "0");
  // There are 30 rows: nine times written twice, and three for each of four windows. The two of 40
  // days ago and the one a millisecond before the 30-day start fall outside, which leaves 27.
  EXPECT_TRUE(Has(logs, "[30d] summary 27 ")) << logs;
  rollUp();
  EXPECT_EQ(rolledThrough(), "true");
  // Guards the comparison that follows: a roll-up that wrote nothing would leave the figures
  // unchanged and pass it.
  EXPECT_NE(Sql("SELECT count(*) FROM usage_user_days").Value(0, 0), "0");
  EXPECT_EQ(figures(), logs) << "up to date";

  // A call of yesterday written after the roll-up still counts.
  add(today - ms1);
  // The added row changes the figures, so a new reference is needed. It is read with the sums in
  // place and then compared with a reading from the logs alone, once the state below has removed
  // them.
  const std::string late = figures();
  RollUpState("DATE '1970-01-01'");
  EXPECT_EQ(figures(), late) << "a late row of yesterday";

  // Weeks behind: read as it stands, then caught up.
  rollUp();
  // The 30-day window now takes its older days from the daily tables and everything after the mark
  // from the logs, so both sources meet in the middle of one window.
  RollUpState("(now() AT TIME ZONE 'UTC')::date - 20");
  EXPECT_EQ(figures(), late) << "weeks behind";

  // Two roll-ups at once, as two server processes on a new day: each day
  // is summed once.
  RollUpState("DATE '1970-01-01'");
  Run([&]() -> Task<void> {
    // Kept as a named local because a coroutine lambda reaches its captures through the lambda
    // object, which must outlive both tasks. The outer coroutine holds it while it waits for them.
    auto one = [&]() -> Task<void> {
      auto r = co_await db::RollUpUsageDays(*store);
      EXPECT_TRUE(r) << r.error().message();
    };
    co_await BothOf(one(), one());
  }());
  EXPECT_EQ(rolledThrough(), "true");
  // A day summed by both would double its figures in the daily tables and make this text differ.
  EXPECT_EQ(figures(), late) << "two roll-ups at once";

  // The page reads the same figures.
  auto page = Get("/admin/metrics?window=30d", admin_);
  ASSERT_EQ(page.status, 200);
  // The page works out its window from its own clock, which has moved on since the test began. The
  // row placed exactly on the old 30-day start is outside by now, so the expected number is asked
  // for again and not taken from the earlier text.
  auto shown = Run(q.PlatformUsageSummary(resolveMetricWindow("30d", time_point_cast<milliseconds>(system_clock::now())).Since));
  ASSERT_TRUE(shown);
  // In this regex syntax a dot does not match line breaks, hence [\s\S]. The brackets around the
  // number keep 27 from matching inside a longer figure.
  EXPECT_TRUE(std::regex_search(page.body, std::regex(">Request<[\\s\\S]*?>" + std::to_string(shown->Requests) + "<")))
      << shown->Requests;
}

// One successful sale in each currency, one pending and one failed. Taking the discount off again
// would turn 80.000 IDR into 60.000 and 12,50 USD into 10,00.
TEST_F(AdminMetricsPages, SalesCountTheChargedAmountOnce) {
  // The stored amount already has the package discount taken off.
  AddSale("t1", "IDR", "80000", "20000", "SUCCESS");
  AddSale("t2", "IDR", "50000", "0", "PENDING");
  AddSale("t3", "USD", "12.50", "2.50", "SUCCESS");
  AddSale("t4", "USD", "5", "0", "FAILED");
  auto page = Get("/admin/metrics", admin_);
  const std::string& b = page.body;
  EXPECT_TRUE(Has(b, "80.000 IDR")) << "the discount is not taken off again";
  EXPECT_TRUE(Has(b, "12,50 USD"));
  EXPECT_TRUE(Has(b, "50.000 IDR"));
  EXPECT_TRUE(Has(b, ">Sukses<"));
  EXPECT_TRUE(Has(b, ">Menunggu bayar<"));
  // The failed USD sale marks where the USD rows stand. It must be found before the comparison, as
  // npos would count as later than any position and pass.
  const auto idr = b.find("80.000 IDR"), usd = b.find("5,00 USD");
  ASSERT_NE(usd, std::string::npos);
  EXPECT_LT(idr, usd) << "ordered by currency";
  // "Transaksi sukses" sums the SUCCESS rows of every currency.
  EXPECT_TRUE(std::regex_search(b, std::regex(R"(>Transaksi sukses<[\s\S]*?>2<)")));
}

TEST_F(AdminMetricsPages, MonitorShowsCountersAndCircuits) {
  Sql("INSERT INTO ai_accounts (id, name, wire_format, api_key, status) VALUES "
      "('a1', 'Alpha', 'openai', 'sealed', 'ACTIVE'), ('a2', 'Beta', 'anthropic', 'sealed', 'DISABLED'), "
      "('a3', 'Gamma', 'google', 'sealed', 'ACTIVE')");
  // A second monitor on the same Redis, separate from the server's own, so its counts can reach
  // the page only through Redis.
  auto mon = monitor::New(rdb_, httpapi::testing::QuietLogger());
  ASSERT_TRUE(mon);
  // Another worker's calls, as it last published them.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Run((*mon)->Enter("gpt-test", "a1")));
  // A call made with a user's own key is counted under a name that no account has. It adds to the
  // calls in flight, 3 + 1 = 4, while the accounts in use stay at 1.
  ASSERT_TRUE(Run((*mon)->Enter("gpt-test", "byok:k1")));
  // Comes after the four Enter() calls so that the counts it puts out include them.
  ASSERT_TRUE(Run((*mon)->Publish()));
  const auto soon = std::chrono::system_clock::now() + std::chrono::minutes(10);
  const auto ms = [](auto t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  // The record expires after a minute, so it does not stay behind in Redis for long. Its error
  // text holds angle brackets to show that the page escapes it.
  ASSERT_TRUE(Run(rdb_->SetString(rdb_->Tagged("a1", "circuit"),
                                  pool::detail::encodeCircuit({"OPEN", ms(soon), 5, "upstream <503>"}),
                                  std::chrono::seconds(60))));
  // The cooldown ended 50 minutes ago, ten minutes ahead less one hour, so the page must call it
  // passed and not print a time.
  ASSERT_TRUE(Run(rdb_->SetString(rdb_->Tagged("a2", "circuit"),
                                  pool::detail::encodeCircuit({"HALF_OPEN", ms(soon - std::chrono::hours(1)), 1, ""}),
                                  std::chrono::seconds(60))));

  auto page = Get("/admin/monitor", admin_);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(Has(page.body, "hx-get=\"/api/system/admin/live\""));
  EXPECT_TRUE(Has(page.body, "hx-trigger=\"every 5s,"));
  auto live = Htmx("/api/system/admin/live");
  const std::string& b = live.body;
  EXPECT_TRUE(Has(b, "upstream &lt;503&gt;")) << "the last error, escaped";
  EXPECT_TRUE(Has(b, "berlalu")) << "the half-open cooldown has passed";
  EXPECT_TRUE(std::regex_search(b, std::regex(R"(>\d\d:\d\d:\d\d WIB<)"))) << "the open cooldown's end";
  // The lazy gaps skip the markup of the pulsing dot, which stands between the label and a number
  // above zero.
  EXPECT_TRUE(std::regex_search(b, std::regex(R"(>Koneksi aktif<[\s\S]*?live-dot[\s\S]*?4<)")))
      << "four in flight, own-key call included";
  // Here the value must follow directly in the next div, so a number from another card further
  // down cannot match.
  EXPECT_TRUE(std::regex_search(b, std::regex(R"(>Akun terpakai</div><div[^>]*>1<)"))) << "own-key counters match no account";
  EXPECT_TRUE(std::regex_search(b, std::regex(R"(>Akun breaker OPEN<[\s\S]*?live-dot[\s\S]*?1<)")));
  // Alpha is OPEN and Beta HALF_OPEN. Gamma has nothing stored, which counts as a closed circuit
  // as long as Redis can be read.
  EXPECT_EQ(Count(b, ">CLOSED<"), 1) << "Gamma has no record";
  EXPECT_FALSE(Has(b, "tidak tersedia"));
}

// Without Redis nothing is known of the calls in flight or the circuits:
// the monitor says so rather than showing an idle gateway with every
// circuit closed.
TEST_F(AdminMetricsPages, MonitorWithoutRedisShowsFiguresAndCircuitsUnavailable) {
  Sql("INSERT INTO ai_accounts (id, name, wire_format, api_key, status) VALUES "
      "('a1', 'Alpha', 'openai', 'sealed', 'ACTIVE')");
  // The only change from Use() is the null in place of the Redis client. The same configuration
  // keeps the session key, so the administrator's cookie is still accepted.
  server_ = Server::New(server::Deps{std::make_shared<const config::Config>(cfg_), logs_.Logger(),
                                    db::New(db_->SharedPool()), nullptr, executor_, nullptr});
  chain_ = server_->Router();
  // A std::string and not a char pointer, so that the comparison with == below looks at the text.
  for (const std::string path : {"/admin/monitor", "/api/system/admin/live"}) {
    // The live part needs the htmx header, as a plain request would be answered with a redirect
    // and not 200.
    auto a = path == "/admin/monitor" ? Get(path, admin_) : Htmx(path);
    ASSERT_EQ(a.status, 200) << path;
    EXPECT_TRUE(Has(a.body, "Alpha")) << path;
    // Alpha has no circuit record in either case, but without Redis that must not be read as
    // closed.
    EXPECT_EQ(Count(a.body, ">CLOSED<"), 0) << path;
    for (const std::string card : {"Koneksi aktif", "Akun terpakai", "Akun breaker OPEN", "Model aktif"}) {
      EXPECT_TRUE(std::regex_search(a.body, std::regex(">" + card + "</div><div[^>]*>tidak tersedia<")))
          << path << ": " << card;
    }
  }
}

}  // namespace
}  // namespace qv::web::adminops
