// The user dashboard's pages and actions through the whole route table, on
// the test database and Redis: the overview with its live part and quick
// key card, the usage page with its live part, and the quick start page.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "apikey/apikey.hpp"
#include "auth/auth.hpp"
#include "web/dashboard/rows.hpp"
#include "web/kit/display_time.hpp"
#include "server/storage.hpp"
#include "site/catalog_seed.hpp"
#include "views/render.hpp"

namespace qv::web::dashboard {
using namespace ::qv::server::testing;
using ::qv::server::Server;
using namespace ::qv::httpapi::testing;
namespace {

using ::qv::httpapi::testing::MakeRequest;

using ::qv::views::test::Count;

// Builds a server from a test configuration and sends requests straight into its router, as a
// signed-in user whose workspace is filled by SQL or through the key service. A second user's rows
// are added where a test must show that they stay out of sight. Use sets the configuration, the
// server and the router together and must come before accounts are provisioned or cookies signed.
// Each request then passes through Do, which returns status, body and two headers for the tests to
// search. The plain tests between them call the functions behind the cards, the chart, the model
// shares and the commands directly, without a page.
bool Has(const std::string& s, std::string_view needle) { return s.find(needle) != std::string::npos; }

// Holds one server at a time. The database, Redis, executor and log sink come from the base class,
// while the configuration and the router are replaced by each call of Use.
class Dashboard : public Storage {
protected:
  void SetUp() override {
    // CASCADE also empties the tables that refer to these three, so leftover rows cannot change
    // the counts the tests compare.
    db_->Exec("TRUNCATE users, models, ai_accounts CASCADE");
    Storage::SetUp();
    // Has to come first: Provision works through the server built here, and OrgOf needs the
    // membership that provisioning creates.
    Use(Config());
    user_ = Provision("user@x.io");
    other_ = Provision("other@x.io");
    org_ = OrgOf(user_);
    otherOrg_ = OrgOf(other_);
    model_ = AddModel("gpt-test", "GPT Test");
  }

  static config::Config Config() {
    auto c = httpapi::testing::TestConfig();
    c.SessionSecret = "a-session-secret-for-these-tests";
    c.AppURL = "https://gw.example.com//";
    return c;
  }

  // Takes the configuration by value and overwrites its database and Redis addresses, so a test
  // may change other settings freely. It can be called again in mid-test, and accounts made before
  // stay, as they live in the database. Without with_redis the server gets a null client.
  void Use(config::Config cfg, bool with_redis = true) {
    cfg.DatabaseURL = db_->url();
    cfg.RedisURL = qv::testing::RedisURL();
    // Kept after the addresses are set, because Cookie must sign with the session key of the
    // configuration the server runs on.
    cfg_ = cfg;
    server_ = Server::New(server::Deps{std::make_shared<const config::Config>(cfg), logs_.Logger(),
                               db::New(db_->SharedPool()), with_redis ? rdb_ : nullptr, executor_, nullptr});
    // The router belongs to the server just built, so the two must be replaced together.
    chain_ = server_->Router();
  }

  // Goes through the real service, so the account also gets its own workspace, which OrgOf reads.
  // The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
  sqlcgen::User Provision(const std::string& email) {
    auto u = Run(server_->authService()->ProvisionUser(email, "", "", std::nullopt));
    EXPECT_TRUE(u) << u.error().message();
    return *u;
  }

  // Takes the first membership without an order, so the answer is definite only while the user
  // belongs to one workspace, as in SetUp.
  std::string OrgOf(const sqlcgen::User& u) {
    return std::string(Sql("SELECT organization_id FROM organization_members WHERE user_id = $1", {u.ID}).Value(0, 0));
  }

  // The id follows from the slug: "gpt-test" gives "m-gpt-test". No account serves the model, so
  // usage rows can name it while the quick start page does not offer it.
  std::string AddModel(const std::string& slug, const std::string& name) {
    const std::string id = "m-" + slug;
    Sql("INSERT INTO models (id, slug, display_name) VALUES ($1, $2, $3)", {id, slug, name});
    return id;
  }

  // One usage row of the organisation, `ago` before now.
  void AddUsage(const std::string& org, std::chrono::seconds ago, int tokens_in, int tokens_out,
                const std::string& credits, const std::string& outcome = "SUCCESS",
                std::optional<int> duration = std::nullopt, const std::string& model = "") {
    // Counts on across the tests of one run, so the ids stay unique. The same value serves as
    // request id.
    static int n = 0;
    const std::string id = "u" + std::to_string(++n);
    // The row is booked on the owner of the organisation, and an empty model name means model_.
    // Numbers travel as text and are cast in the statement. The time is reckoned back from the
    // database's clock, not the test's.
    Sql("INSERT INTO usage_logs (id, request_id, user_id, organization_id, model_id, usage_source, commit_trigger, "
        "tokens_in, tokens_out, credits_charged, outcome, duration_ms, created_at) "
        "VALUES ($1, $1, (SELECT owner_id FROM organizations WHERE id = $2), $2, $3, 'PROVIDER', 'ON_FINISH', "
        "$4::int, $5::int, $6::numeric, $7::usage_outcome, $8::int, now() - make_interval(secs => $9::int))",
        {id, org, model.empty() ? model_ : model, std::to_string(tokens_in), std::to_string(tokens_out), credits,
         outcome, duration ? postgres::Param(std::to_string(*duration)) : postgres::Param(std::nullopt),
         std::to_string(ago.count())});
  }

  std::string Cookie(const sqlcgen::User& u) {
    // The session generation is read anew for each cookie instead of being taken from the User
    // copy, which may be older than the row.
    auto t = auth::EncodeSession(cfg_.SessionKey(), u.ID, auth::Clock::now(), auth::kSessionLifetime,
                                  std::stoll(std::string(
                                      Sql("SELECT session_generation FROM users WHERE id = $1", {u.ID}).Value(0, 0))));
    return "qvl_session=" + *t;
  }

  // Location and cacheControl are empty when the answer has no such header, so a test can compare
  // them without asking first.
  struct Answer {
    int status = 0;
    std::string body;
    std::string location;
    std::string cacheControl;
  };

  // Runs the request through the router in memory and waits for it, with no socket involved. The
  // cookie is made anew each time and cookies set by an answer are dropped, so a change such as a
  // switched workspace carries over to the next request only if the server stores it.
  Answer Do(http::verb method, const std::string& target, const sqlcgen::User& who,
            std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
    headers.emplace_back("Cookie", Cookie(who));
    if (method == http::verb::post) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto req = MakeRequest(method, target, std::move(headers), "203.0.113.7:40000", std::move(body));
    ResponseWriter w;
    Run(chain_(req, w));
    return {w.Status(), w.Body(), std::string(w.Header()[http::field::location]),
            std::string(w.Header()[http::field::cache_control])};
  }
  Answer Get(const std::string& target, const sqlcgen::User& who,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Do(http::verb::get, target, who, std::move(headers));
  }
  // The value has to be exactly "true"; other spellings get the answer meant for a plain browser
  // request.
  Answer Htmx(const std::string& target, const sqlcgen::User& who) {
    return Get(target, who, {{"HX-Request", "true"}});
  }

  // Goes past the page to the key service, with no provider key bound. It returns the row's id,
  // not the secret.
  std::string MakeKey(const sqlcgen::User& u, const std::string& org, const std::string& name) {
    auto k = Run(apikey::Service::New(db::New(db_->SharedPool()), rdb_, httpapi::testing::QuietLogger())
                     ->Create(u.ID, org, name, "", "", std::nullopt));
    EXPECT_TRUE(k) << k.error().message();
    return k->Row.ID;
  }

  // The configuration of the current server. Cookie signs with its session key, so the two must
  // not drift apart.
  config::Config cfg_;
  Handler chain_;
  // The tests act as user_ in org_. The other pair exists to own data that must stay out of the
  // pages of user_.
  sqlcgen::User user_, other_;
  std::string org_, otherOrg_, model_;
};

TEST_F(Dashboard, LiveFragmentsAnswerOnlyHtmxAndAreNeverStored) {
  struct Case {
    const char* path;
    const char* hx;  // nullptr: no header
    int status;
    const char* location;
  };
  // Only the exact value "true" gets a fragment. "TRUE", "1", "True" and a missing header redirect
  // to the full page that contains the part, so a fragment opened as an address does not show up
  // bare. The summary and the overview paths both lead back to /dashboard.
  const Case cases[] = {
      {"/api/system/dashboard/summary", nullptr, 303, "/dashboard"},
      {"/api/system/dashboard/summary", "TRUE", 303, "/dashboard"},
      {"/api/system/dashboard/summary", "1", 303, "/dashboard"},
      {"/api/system/dashboard/overview", nullptr, 303, "/dashboard"},
      {"/api/system/dashboard/summary", "true", 200, ""},
      {"/api/system/dashboard/overview", "true", 200, ""},
      {"/api/system/dashboard/usage", nullptr, 303, "/dashboard/usage"},
      {"/api/system/dashboard/usage", "True", 303, "/dashboard/usage"},
      {"/api/system/dashboard/usage", "true", 200, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.hx != nullptr) h.emplace_back("HX-Request", c.hx);
    auto a = Get(c.path, user_, h);
    const std::string label = std::string(c.path) + " [" + (c.hx ? c.hx : "-") + "]";
    EXPECT_EQ(a.status, c.status) << label;
    EXPECT_EQ(a.location, c.location) << label;
    // Checked for the redirects as well as the fragments: a stored redirect could be replayed to a
    // later htmx request for the same address.
    EXPECT_EQ(a.cacheControl, "no-store") << label;
    if (a.status == 200) {
      EXPECT_FALSE(Has(a.body, "<html")) << label << ": a fragment, not a page";
    }
  }
}

TEST_F(Dashboard, OverviewShowsTheWorkspaceWindow) {
  // The rows lie 1 to 10 minutes back, with 150 tokens each, so the cards must read 10 requests
  // and 1500 tokens.
  for (int i = 0; i < 10; ++i) AddUsage(org_, std::chrono::seconds(60 * (i + 1)), 100, 50, "2500");
  // This row and the foreign one below carry large, unmistakable token counts. If either leaked
  // into the page, its dotted form would be found by the checks below.
  AddUsage(org_, std::chrono::hours(24 * 31), 7777777, 0, "1");  // before the window
  AddUsage(otherOrg_, std::chrono::seconds(30), 5555555, 0, "9000");
  MakeKey(user_, org_, "alpha");

  auto page = Get("/dashboard", user_);
  ASSERT_EQ(page.status, 200);
  const std::string& b = page.body;
  // The card's figure is in the data-to attribute, so the check does not depend on how the number
  // is formatted.
  EXPECT_EQ(Count(b, "data-to=\"10\""), 1) << "ten requests in the window";
  EXPECT_TRUE(Has(b, ">Request<")) << b.substr(0, 200);
  EXPECT_TRUE(Has(b, ">Credit terpakai<"));
  EXPECT_TRUE(Has(b, ">Token<"));
  EXPECT_TRUE(Has(b, ">API key aktif<"));
  EXPECT_TRUE(Has(b, ">Saldo credit<"));
  EXPECT_TRUE(Has(b, "data-to=\"1500\"")) << "1500 tokens: 10 × (100 + 50)";
  EXPECT_FALSE(Has(b, "5.555.555")) << "another workspace's usage";
  EXPECT_FALSE(Has(b, "7.777.777")) << "usage before the window";
  // Eight newest of the ten rows, each with the model.
  EXPECT_EQ(Count(b, ">Berhasil<"), 8) << "recent activity rows";
  EXPECT_TRUE(Has(b, "Belum ada transaksi."));
  EXPECT_TRUE(Has(b, "Belum ada gateway pembayaran aktif. Hubungi admin."));
  EXPECT_TRUE(Has(b, "id=\"quick-key-card\""));
  EXPECT_TRUE(Has(b, "1 / 20 aktif"));
  EXPECT_TRUE(Has(b, "hx-trigger=\"every 60s, qvl:refresh\""))
      << "poll every 60 s by default";

  SetRow("dashboardRefreshSeconds", "5");
  // The row was changed in the database alone; without this the server could go on using the
  // former interval.
  Run(server_->settings().invalidateSystemConfig("dashboardRefreshSeconds"));
  // The stored 5 seconds are raised to the lower bound of 10, so a small setting cannot make open
  // pages poll faster than that.
  EXPECT_TRUE(Has(Get("/dashboard", user_).body, "hx-trigger=\"every 10s,")) << "kept at 10 s at least";

  auto live = Htmx("/api/system/dashboard/summary", user_);
  EXPECT_TRUE(Has(live.body, "data-to=\"10\""));
  EXPECT_FALSE(Has(live.body, "quick-key-card"));
}

TEST_F(Dashboard, PageMessagesComeOnlyFromTheTables) {
  struct Case {
    const char* query;
    const char* shown;  // nullptr: no alert
  };
  // A plus sign in a query is a space, so the third case shows that the code is trimmed before the
  // lookup. Unknown codes give no text.
  const Case cases[] = {
      {"?err=key-limit", "Batas kunci aktif tercapai. Cabut kunci lama untuk membuat yang baru."},
      {"?err=%3Cscript%3E", nullptr},
      {"?notice=+key-created+", "Kunci dibuat. Salin sekarang — tampil sekali."},
      {"?notice=bogus", nullptr},
  };
  for (const auto& c : cases) {
    auto a = Get(std::string("/dashboard") + c.query, user_);
    EXPECT_EQ(a.status, 200) << c.query;
    if (c.shown != nullptr) EXPECT_TRUE(Has(a.body, c.shown)) << c.query;
    // Looks for the escaped form as well, so to speak: a code from the address must not be echoed
    // at all, not even harmlessly quoted.
    EXPECT_FALSE(Has(a.body, "&lt;script&gt;")) << c.query;
  }
}

TEST_F(Dashboard, WithoutAWorkspaceNoUsageIsRead) {
  // The other workspace's usage must exist for this test to mean anything: a query that ran
  // without a workspace to filter by would pick it up and show 4.242.
  AddUsage(otherOrg_, std::chrono::seconds(30), 4242, 0, "9000");
  Sql("DELETE FROM organization_members WHERE user_id = $1", {user_.ID});

  auto page = Get("/dashboard", user_);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(Has(page.body, ">—</h2>"));
  EXPECT_FALSE(Has(page.body, "4.242"));
  // This is what the request card would hold if the foreign row were counted.
  EXPECT_FALSE(Has(page.body, "data-to=\"1\""));
  EXPECT_TRUE(Has(page.body, "Belum ada pemakaian pada jendela ini."));

  auto usage = Get("/dashboard/usage", user_);
  ASSERT_EQ(usage.status, 200);
  EXPECT_FALSE(Has(usage.body, "4.242"));
  // The chart data sits in an attribute, so its quotes are escaped as &#34;. Fourteen zeros mean
  // that the chart is drawn empty instead of being left out.
  EXPECT_TRUE(Has(usage.body, "&#34;series&#34;:[0,0,0,0,0,0,0,0,0,0,0,0,0,0]"));
  EXPECT_FALSE(Has(usage.body, "Halaman "));
}

TEST(OverviewStats, TokenCardAndMissingReads) {
  struct Case {
    std::int64_t tokens;
    const char* value;
    const char* full;
    double number;
  };
  // Up to 999,999,999 the card shows the full number and passes it on in Number. From a billion it
  // shows "1B", keeps the exact figure in ValueFull and leaves Number at 0.
  const Case cases[] = {
      {999'999'999, "999.999.999", "", 999'999'999},
      {1'000'000'000, "1B", "1.000.000.000", 0},
      {0, "0", "", 0},
  };
  for (const auto& c : cases) {
    sqlcgen::UsageSummaryRow s;
    // Split over both fields, so the card has to add them. For the odd total the parts are
    // 499,999,999 and 500,000,000, and the subtraction keeps the remainder.
    s.TokensIn = c.tokens / 2;
    s.TokensOut = c.tokens - c.tokens / 2;
    auto cards = overviewStats({}, s, 3);
    ASSERT_EQ(cards.size(), 5U);
    EXPECT_EQ(cards[3].Label, "Token");
    EXPECT_EQ(cards[3].Value, c.value) << c.tokens;
    EXPECT_EQ(cards[3].ValueFull, c.full) << c.tokens;
    EXPECT_EQ(cards[3].Number, c.number) << c.tokens;
  }
  // A failed summary leaves the key card alone; a failed count, the four.
  auto onlyKeys = overviewStats({}, std::nullopt, 2);
  ASSERT_EQ(onlyKeys.size(), 1U);
  EXPECT_EQ(onlyKeys[0].Label, "API key aktif");
  EXPECT_EQ(overviewStats({}, sqlcgen::UsageSummaryRow{}, std::nullopt).size(), 4U);
  // The balance reads in credit, its dollar value the line under it.
  auto balance = overviewStats(balanceFigure(decimal::Decimal::FromInt(12'345)), sqlcgen::UsageSummaryRow{}, std::nullopt);
  EXPECT_EQ(balance[0].Value, "12,3k credit");
  EXPECT_EQ(balance[0].ValueFull, "12.345 credit");
  EXPECT_EQ(balance[0].Hint, "≈ $12,35 · siap dipakai");
}

// The chart's days are the display zone's (WIB here), as the times beside
// it are: the database gives each day as the moment it starts there.
TEST(UsageSeries, DaysAreTheDisplayZonesAndMissingDaysAreZero) {
  using namespace std::chrono;
  // Set by the test itself, as both the labels and the slots of the chart depend on the zone.
  useDisplayZone("Asia/Jakarta");
  const sqlcgen::Time now = sys_days{2026y / March / 14} + hours(10);  // 17:00 WIB
  // Gives the moment a day starts in WIB, which is 7 hours ahead of UTC: for 14 March that is 13
  // March, 17:00 UTC.
  auto at = [](sys_days d) { return sqlcgen::Time(d) - hours(7); };
  struct Case {
    const char* name;
    std::vector<sqlcgen::UsageDailySeriesRow> rows;
    std::vector<double> series, tokens;
  };
  std::vector<double> zeros(14, 0.0);
  // Builds the expected 14 values from the few that are not zero. Index 13 is today and index 0
  // the day 13 days earlier.
  auto with = [&](std::vector<std::pair<int, double>> set) {
    auto v = zeros;
    for (auto [i, x] : set) v[static_cast<std::size_t>(i)] = x;
    return v;
  };
  // The chart is in dollars, at 1,000 credit each: 2500 becomes 2.5 and 0.5 becomes 0.0005. The
  // two adjacent days come newest first and still land in slots 12 and 11, so a row is placed by
  // its date and not by its position. 27 February lies before the first slot, 1 March, and is
  // dropped.
  const Case cases[] = {
      {"no rows", {}, zeros, zeros},
      {"2500 credits today",
       {{at(sys_days{2026y / March / 14}), 1, *decimal::Decimal::Parse("2500"), 300}},
       with({{13, 2.5}}),
       with({{13, 300}})},
      // What the database groups at 23:59 and at 00:01 WIB are two rows.
      {"two adjacent days",
       {{at(sys_days{2026y / March / 13}), 1, *decimal::Decimal::Parse("1000"), 10},
        {at(sys_days{2026y / March / 12}), 1, *decimal::Decimal::Parse("0.5"), 20}},
       with({{12, 1.0}, {11, 0.0005}}),
       with({{12, 10}, {11, 20}})},
      {"a day outside the fourteen",
       {{at(sys_days{2026y / February / 27}), 1, *decimal::Decimal::Parse("1000"), 10}},
       zeros,
       zeros},
  };
  for (const auto& c : cases) {
    auto v = boost::json::parse(usageSeriesJSON(c.rows, 14, now)).as_object();
    const auto& labels = v.at("labels").as_array();
    // Asserted before the values are read, since the loop below relies on 14 entries.
    ASSERT_EQ(labels.size(), 14U) << c.name;
    EXPECT_EQ(labels.front().as_string(), "1 Mar") << c.name;
    EXPECT_EQ(labels.back().as_string(), "14 Mar") << c.name;
    for (std::size_t i = 0; i < 14; ++i) {
      EXPECT_DOUBLE_EQ(v.at("series").as_array()[i].to_number<double>(), c.series[i]) << c.name << " day " << i;
      EXPECT_DOUBLE_EQ(v.at("tokens").as_array()[i].to_number<double>(), c.tokens[i]) << c.name << " day " << i;
    }
  }
  // A window of no days still gives valid JSON with its three keys, so a reader need not treat it
  // as a special case.
  EXPECT_EQ(usageSeriesJSON({}, 0, now), R"({"labels":[],"series":[],"tokens":[]})");
  // At 03:00 WIB the day is already the next one, while in UTC it is not.
  const std::vector<sqlcgen::UsageDailySeriesRow> early{
      {at(sys_days{2026y / March / 15}), 1, *decimal::Decimal::Parse("1000"), 10}};
  // Ten hours on from 10:00 UTC it is 20:00 UTC on 14 March and 03:00 WIB on the 15th. The last
  // slot must therefore be the 15th and take that day's row.
  auto v = boost::json::parse(usageSeriesJSON(early, 14, now + hours(10))).as_object();
  EXPECT_EQ(v.at("labels").as_array().back().as_string(), "15 Mar");
  EXPECT_DOUBLE_EQ(v.at("series").as_array()[13].to_number<double>(), 1.0);
}

TEST_F(Dashboard, UsageAtTheEdgesOfADisplayDayFallOnTwoDays) {
  // Two rows a few minutes apart across the last midnight in WIB, the
  // display zone: 00:00 to 06:59 WIB is still the previous day in UTC.
  useDisplayZone("Asia/Jakarta");
  const auto now = std::chrono::system_clock::now();
  const auto wib = std::chrono::hours(7);
  // Shifts the clock by 7 hours and takes what is left after the last whole day. At 17:05 WIB that
  // is 61,500 seconds, which serves below as the distance back to midnight.
  const auto sinceMidnight =
      std::chrono::duration_cast<std::chrono::seconds>(now + wib - std::chrono::floor<std::chrono::days>(now + wib));
  // The first row is placed 60 seconds after midnight. Half a minute into the day its age would be
  // -30 seconds, a row in the future.
  if (sinceMidnight < std::chrono::minutes(2)) GTEST_SKIP() << "too close to midnight";
  AddUsage(org_, sinceMidnight - std::chrono::seconds(60), 1, 0, "1000");  // 00:01 WIB
  AddUsage(org_, sinceMidnight + std::chrono::seconds(60), 2, 0, "2000");  // 23:59 WIB the day before
  auto b = Get("/dashboard/usage", user_).body;
  // The 2000 credits of the day before give 2 in the slot before the last, and the 1000 of today
  // give 1 in the last. Grouped by UTC days, both rows would fall on the same day.
  EXPECT_TRUE(Has(b, "&#34;series&#34;:[0,0,0,0,0,0,0,0,0,0,0,0,2,1]")) << b.substr(b.find("data-series"), 300);
}

TEST(UsageModelRows, SharesAreOfTheListedRows) {
  struct Case {
    std::vector<const char*> credits;
    std::vector<const char*> shares;
  };
  // A share is the row's credits over the sum of the rows passed in: 30 of 40 is 75,0%. When that
  // sum is zero the share stays blank, as there is nothing to divide by.
  const Case cases[] = {
      {{"30", "10"}, {"75,0%", "25,0%"}},
      {{"0", "0"}, {"", ""}},
      {{"12.5", "37.5"}, {"25,0%", "75,0%"}},
  };
  for (const auto& c : cases) {
    std::vector<sqlcgen::UsageByModelRow> rows;
    for (const char* cr : c.credits) rows.push_back({.ID = "m", .Slug = "s", .CreditsCharged = *decimal::Decimal::Parse(cr)});
    auto out = usageModelRows(rows);
    ASSERT_EQ(out.size(), c.shares.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].Share, c.shares[i]) << c.credits[0];
  }
}

TEST_F(Dashboard, UsageHistoryPages) {
  // Row i is 10 * (i + 1) seconds old and has i + 1 tokens, so the token count is also the
  // position in a list sorted newest first.
  for (int i = 0; i < 30; ++i) AddUsage(org_, std::chrono::seconds(10 * (i + 1)), i + 1, 0, "1");
  struct Case {
    const char* query;
    const char* pagerText;  // the pager's position
    int firstTokens;        // tokens_in of the first row shown
  };
  // A page holds 25 rows, so the second begins with token count 26. Zero, a negative number and
  // text lead to page 1, and numbers past the end lead to the last page.
  const Case cases[] = {
      {"", "1 / 2", 1},        {"?page=0", "1 / 2", 1},    {"?page=-1", "1 / 2", 1},
      {"?page=abc", "1 / 2", 1}, {"?page=2", "2 / 2", 26}, {"?page=3", "2 / 2", 26},
      {"?page=9999", "2 / 2", 26},
  };
  for (const auto& c : cases) {
    auto a = Get(std::string("/dashboard/usage") + c.query, user_);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_TRUE(Has(a.body, c.pagerText)) << c.query;
    const std::string first = "<span class=\"mono\">" + std::to_string(c.firstTokens) + " / 0</span>";
    // The search starts at the heading of the history, because figures in the same markup may
    // stand earlier on the page.
    const auto tbody = a.body.find("Riwayat pemakaian");
    ASSERT_NE(tbody, std::string::npos);
    // Comparing the two positions proves that the expected row is the first one listed; a plain
    // search would also accept it further down.
    EXPECT_EQ(a.body.find("<span class=\"mono\">", tbody), a.body.find(first, tbody)) << c.query;
  }
}

TEST_F(Dashboard, UsageCardsAndDuration) {
  // One row for each outcome. ERROR and ABORTED both count as failed, which gives the "2 gagal"
  // below, and the average duration includes them too.
  AddUsage(org_, std::chrono::seconds(5), 10, 5, "1500", "ERROR", 800);
  AddUsage(org_, std::chrono::seconds(6), 10, 5, "1000", "SUCCESS", 890);
  AddUsage(org_, std::chrono::seconds(7), 10, 5, "0", "ABORTED", 846);
  auto b = Get("/dashboard/usage", user_).body;
  EXPECT_TRUE(Has(b, "845 ms")) << "average of 800, 890 and 846 is 845.33";
  EXPECT_TRUE(Has(b, "2.500 credit · 1.000 credit = $1"));
  EXPECT_TRUE(Has(b, "in 30 · out 15"));
  EXPECT_TRUE(Has(b, "id=\"usage-chart\""));
  EXPECT_TRUE(Has(b, "2 gagal"));

  // With no durations at all there is no average, and the card must not show a figure in
  // milliseconds.
  Sql("UPDATE usage_logs SET duration_ms = NULL");
  auto none = Get("/dashboard/usage", user_).body;
  EXPECT_FALSE(Has(none, " ms<"));
}

// A new team workspace's overview shows the team's figures: not the keys,
// usage or balance of the personal workspace; a payment that credited the
// personal workspace is listed under the user's transactions naming it.
TEST_F(Dashboard, ATeamWorkspaceShowsItsOwnFigures) {
  // The key, the usage and the payment below are placed in the personal workspace before the team
  // exists, so whatever the team's page shows of them has come across workspaces.
  MakeKey(user_, org_, "personal-key");
  AddUsage(org_, std::chrono::seconds(60), 100, 50, "2500");
  Sql("INSERT INTO transactions (id, user_id, organization_id, category, currency, amount, status, due_at, "
      "auto_fail_at, credit_amount, title) VALUES ('tx-personal', $1, $2, 'MANUAL', 'IDR', 45000, 'SUCCESS', now(), "
      "now(), 2500, 'Top-up 45.000 IDR')",
      {user_.ID, org_});
  // Read from the database because the name is set when the account is provisioned, not by this
  // test.
  const std::string personal(Sql("SELECT name FROM organizations WHERE id = $1", {org_}).Value(0, 0));
  ASSERT_EQ(Do(http::verb::post, "/dashboard/orgs", user_, {}, "name=Tim+Riset").location,
            "/dashboard/orgs?notice=created");
  const std::string team(Sql("SELECT id FROM organizations WHERE name = 'Tim Riset'").Value(0, 0));
  // The switch is remembered by the server, so the later requests see the team although Do sends
  // the same kind of cookie as before.
  ASSERT_EQ(Do(http::verb::post, "/org/switch", user_, {}, "org_id=" + team + "&next=/dashboard").location,
            "/dashboard");

  // present tells whether the needle must appear or must be missing. The key limit is the
  // exception to the separation: the personal key counts towards "1 / 20", although the team's
  // list is empty.
  struct Case {
    std::string name;
    std::string needle;
    bool present;
  } cases[] = {
      {"the personal key is not the team's", ">personal-key<", false},
      {"the team has no key yet", "No keys yet. Your first key unlocks /v1.", true},
      {"the limit counts every workspace, and says so", "1 / 20 aktif", true},
      {"the limit names its scope", "semua workspace", true},
      {"the personal usage is not the team's", "0,015", false},
      {"spent in credit, like the balance", "0 credit", true},
      {"the personal payment names its workspace", "ke workspace " + personal, true},
  };
  auto page = Get("/dashboard", user_);
  ASSERT_EQ(page.status, 200);
  for (const auto& c : cases) EXPECT_EQ(Has(page.body, c.needle), c.present) << c.name;
  auto live = Htmx("/api/system/dashboard/summary", user_);
  EXPECT_TRUE(Has(live.body, "ke workspace " + personal)) << "the live part names it too";

  // A key made here is the team's and is listed.
  MakeKey(user_, team, "team-key");
  page = Get("/dashboard", user_);
  EXPECT_TRUE(Has(page.body, ">team-key<"));
  EXPECT_FALSE(Has(page.body, ">personal-key<"));
  // The personal key and the team's key count together against the one limit.
  EXPECT_TRUE(Has(page.body, "2 / 20 aktif"));
  // Back in the personal workspace its own payment names no workspace.
  Do(http::verb::post, "/org/switch", user_, {}, "org_id=" + org_ + "&next=/dashboard");
  page = Get("/dashboard", user_);
  // The workspace is named only where it differs from the one being viewed, so the same payment
  // loses its note here.
  EXPECT_FALSE(Has(page.body, "ke workspace "));
  EXPECT_TRUE(Has(page.body, ">personal-key<"));
}

TEST_F(Dashboard, QuickKeyCardListsNewestActiveKeys) {
  std::vector<std::string> ids;
  // The keys are made within moments of each other, so an update below spreads them out by the
  // number in the name: key-7 becomes 13 minutes old and key-9 becomes 11.
  for (int i = 0; i < 10; ++i) ids.push_back(MakeKey(user_, org_, "key-" + std::to_string(i)));
  // The indexes are 0, 3 and 6, which scatters the revoked keys through the list and does not
  // merely cut off one end.
  for (int i = 0; i < 3; ++i) Sql("UPDATE api_keys SET revoked_at = now() WHERE id = $1", {ids[static_cast<std::size_t>(i) * 3]});
  // Keys 0, 3 and 6 revoked: 7 active, the newest being 9, 8, 7, 5, 4.
  Sql("UPDATE api_keys SET created_at = now() - make_interval(mins => 20 - substr(name, 5)::int)");
  Sql("UPDATE api_keys SET last_used_at = now() - interval '3 hours' WHERE name = 'key-9'");
  auto b = Get("/dashboard", user_).body;
  EXPECT_TRUE(Has(b, "7 / 20 aktif"));
  EXPECT_TRUE(Has(b, "Menampilkan 5 dari 7 kunci aktif. "));
  for (const char* shown : {"key-9", "key-8", "key-7", "key-5", "key-4"}) EXPECT_TRUE(Has(b, std::string(">") + shown + "<")) << shown;
  // These are missing for two reasons: key-6, key-3 and key-0 are revoked, while key-2 is active
  // but falls behind the five newest.
  for (const char* hidden : {"key-6", "key-3", "key-2", "key-0"}) EXPECT_FALSE(Has(b, std::string(">") + hidden + "<")) << hidden;
  EXPECT_TRUE(Has(b, "3 jam lalu"));
  // Of the five keys listed only key-9 has a time of last use, so the other four carry this text.
  EXPECT_EQ(Count(b, "belum dipakai"), 4);
}

TEST_F(Dashboard, QuickKeyCreateAnswersAndRefusals) {
  const std::string card = "/api/system/dashboard/key";
  // A blank name makes "My API"; the key is shown once, never cached.
  auto made = Do(http::verb::post, card, user_, {{"HX-Request", "true"}}, "name=++");
  ASSERT_EQ(made.status, 200);
  EXPECT_EQ(made.cacheControl, "no-store");
  EXPECT_TRUE(made.body.starts_with("<section id=\"quick-key-card\"")) << made.body.substr(0, 100);
  EXPECT_TRUE(Has(made.body, "Kunci baru siap dipakai."));
  EXPECT_TRUE(Has(made.body, "</textarea>"));
  EXPECT_TRUE(Has(made.body, ">sk-qv-"));
  EXPECT_EQ(Sql("SELECT name FROM api_keys WHERE user_id = $1", {user_.ID}).Value(0, 0), "My API");
  // The form named no organisation, so the key goes to the workspace the user is in.
  EXPECT_EQ(Sql("SELECT organization_id FROM api_keys WHERE user_id = $1", {user_.ID}).Value(0, 0), org_);

  // Without htmx (and with a header that is not exactly "true") the whole
  // overview answers, at the action's own address and still not cached.
  for (const char* hx : {"", "True"}) {
    std::vector<std::pair<std::string, std::string>> h;
    if (*hx != 0) h.emplace_back("HX-Request", hx);
    auto page = Do(http::verb::post, card, user_, h, "name=Second");
    EXPECT_EQ(page.status, 200) << hx;
    EXPECT_TRUE(Has(page.body, "<html")) << hx;
    EXPECT_TRUE(Has(page.body, "Kunci baru siap dipakai.")) << hx;
    EXPECT_EQ(page.cacheControl, "no-store") << hx;
  }
  // A reload no longer holds any key.
  EXPECT_FALSE(Has(Get("/dashboard", user_).body, "Kunci baru siap dipakai."));

  // 61 characters: refused, kept in the field trimmed.
  const std::string longName(61, 'n');
  auto refused = Do(http::verb::post, card, user_, {{"HX-Request", "true"}}, "name=+" + longName + "+");
  EXPECT_TRUE(Has(refused.body, "Nama kunci tidak valid (1–60 karakter)."));
  EXPECT_TRUE(Has(refused.body, "value=\"" + longName + "\""));
  EXPECT_FALSE(Has(refused.body, "Kunci baru siap dipakai."));

  // A foreign organisation is refused with the key table's own sentence.
  auto foreign = Do(http::verb::post, card, user_, {{"HX-Request", "true"}}, "name=x&organization_id=" + otherOrg_);
  EXPECT_TRUE(Has(foreign.body, "Pilih workspace yang valid."));

  // At the limit: the button looks unavailable and the service refuses.
  for (int i = 0; i < 17; ++i) MakeKey(user_, org_, "fill");
  auto full = Get("/dashboard", user_).body;
  EXPECT_TRUE(Has(full, "20 / 20 aktif"));
  EXPECT_TRUE(Has(full, "cursor-not-allowed opacity-60"));
  EXPECT_TRUE(Has(full, "Batas 20 kunci aktif tercapai. Cabut kunci lama lebih dulu."));
  // The styling does not prevent a post, so the service has to refuse it. The count afterwards
  // shows that no key was added.
  auto limit = Do(http::verb::post, card, user_, {{"HX-Request", "true"}}, "name=x");
  EXPECT_TRUE(Has(limit.body, "Batas kunci aktif tercapai. Cabut kunci lama untuk membuat yang baru."));
  EXPECT_EQ(Sql("SELECT count(*) FROM api_keys WHERE user_id = $1", {user_.ID}).Value(0, 0), "20");
}

TEST_F(Dashboard, QuickKeyRevoke) {
  std::vector<std::string> mine;
  for (int i = 0; i < 6; ++i) mine.push_back(MakeKey(user_, org_, "k" + std::to_string(i)));
  const std::string theirs = MakeKey(other_, otherOrg_, "theirs");

  auto before = Get("/dashboard", user_).body;
  EXPECT_TRUE(Has(before, "Menampilkan 5 dari 6"));

  // Another user's key and an unknown id get the same sentence, and the card still counts six
  // active keys.
  for (const std::string& id : {theirs, std::string("no-such-key")}) {
    auto a = Do(http::verb::post, "/api/system/dashboard/key/" + id + "/revoke", user_, {{"HX-Request", "true"}});
    EXPECT_EQ(a.status, 200) << id;
    EXPECT_TRUE(Has(a.body, "Kunci tidak ditemukan atau bukan milikmu.")) << id;
    EXPECT_TRUE(Has(a.body, "6 / 20 aktif")) << id;
  }
  EXPECT_EQ(Sql("SELECT revoked_at IS NULL FROM api_keys WHERE id = $1", {theirs}).Value(0, 0), "t");
  // Each of the two refused attempts leaves one log entry.
  EXPECT_EQ(logs_.Matching("dashboard: cabut kunci cepat gagal").size(), 2U);

  // The last id is the newest key. With five left they all fit on the card, so the line about
  // showing a part of them disappears.
  auto ok = Do(http::verb::post, "/api/system/dashboard/key/" + mine.back() + "/revoke", user_, {{"HX-Request", "true"}});
  EXPECT_TRUE(Has(ok.body, "Kunci dicabut. Cache verifikasinya sudah dibersihkan."));
  EXPECT_TRUE(Has(ok.body, "5 / 20 aktif"));
  EXPECT_FALSE(Has(ok.body, "Menampilkan "));

  // Without the htmx header the same action answers with the whole page. Two of the six keys are
  // now revoked, which leaves four.
  auto page = Do(http::verb::post, "/api/system/dashboard/key/" + mine.front() + "/revoke", user_);
  EXPECT_TRUE(Has(page.body, "<html"));
  EXPECT_TRUE(Has(page.body, "4 / 20 aktif"));
}

TEST_F(Dashboard, QuickstartModelsAndCommands) {
  // The fixture's model has no account to serve it, so the page falls back to the sample name and
  // still shows complete commands.
  auto empty = Get("/dashboard/quickstart", user_).body;
  EXPECT_FALSE(Has(empty, "Pilih model"));
  EXPECT_EQ(Count(empty, "contoh-model"), 4) << "the badge and three commands";
  EXPECT_TRUE(Has(empty, "Belum ada model yang punya akun aktif. Hubungi admin."));
  EXPECT_TRUE(Has(empty, "value=\"https://gw.example.com/v1\""));
  EXPECT_TRUE(Has(empty, "curl -sS &#34;https://gw.example.com/v1beta/models/contoh-model:generateContent&#34;"));
  EXPECT_TRUE(Has(empty, "Belum ada API key aktif. "));
  // Inside the commands a quote is escaped, so a raw one after the placeholder key would mean that
  // it had become an attribute's value.
  EXPECT_FALSE(Has(empty, "sk-qv-RAHASIA\"")) << "only inside commands";

  ASSERT_TRUE(Run(site::testing::SeedCatalog(db::New(db_->SharedPool())->Q(), 0)));
  // With a key in the workspace the hint about a missing one must be gone from the pages below.
  MakeKey(user_, org_, "k");
  struct Case {
    const char* query;
    const char* chosen;
  };
  // Servable, by slug: claude-3-5-sonnet, dall-e-3, gpt-4o, gpt-4o-mini, xss-<b>".
  const Case cases[] = {
      {"", "claude-3-5-sonnet"},
      {"?model=gpt-4o", "gpt-4o"},
      {"?model=+gpt-4o-mini+", "gpt-4o-mini"},
      {"?model=GPT-4o", "claude-3-5-sonnet"},
      {"?model=gemini-1.5-flash", "claude-3-5-sonnet"},  // its only route is on a disabled account
      {"?model=llama-2-70b", "claude-3-5-sonnet"},       // inactive
  };
  for (const auto& c : cases) {
    auto b = Get(std::string("/dashboard/quickstart") + c.query, user_).body;
    EXPECT_TRUE(Has(b, std::string("{&#34;model&#34;:&#34;") + c.chosen + "&#34;")) << c.query;
    EXPECT_TRUE(Has(b, "id=\"quickstart-config\"")) << c.query;
    EXPECT_FALSE(Has(b, "Belum ada API key aktif.")) << c.query;
    // Even when it is asked for by name, the unservable model is neither offered nor echoed.
    EXPECT_FALSE(Has(b, "gemini-1.5-flash")) << c.query;
  }
  auto b = Get("/dashboard/quickstart", user_).body;
  EXPECT_TRUE(Has(b, "hx-select=\"#quickstart-config\""));
  EXPECT_TRUE(Has(b, "href=\"/dashboard/quickstart?model=gpt-4o\""));
  // The seeded slug contains a tag and a quote; found raw, it would have broken out of the markup.
  EXPECT_FALSE(Has(b, "<b>\"")) << "a hostile slug stays escaped";
}

// The model part of the page is kept per worker under the catalog's
// revision and whether the workspace has a key: a key made, a route
// switched off or a model renamed shows at the next view, and a pick is
// never answered with the part kept for another.
TEST_F(Dashboard, QuickstartKeptPartFollowsCatalogAndKey) {
  ASSERT_TRUE(Run(site::testing::SeedCatalog(db::New(db_->SharedPool())->Q(), 0)));
  // The link that offers gpt-4o, present while the model can be served. Its disappearance further
  // down shows that the list was built anew.
  const std::string picks = "href=\"/dashboard/quickstart?model=gpt-4o\"";
  // This first view builds the part that is kept, so the views after it test whether it is
  // replaced when it should be.
  auto b = Get("/dashboard/quickstart", user_).body;
  EXPECT_TRUE(Has(b, "Belum ada API key aktif."));
  EXPECT_TRUE(Has(b, picks));

  MakeKey(user_, org_, "k");
  b = Get("/dashboard/quickstart", user_).body;
  EXPECT_FALSE(Has(b, "Belum ada API key aktif."));

  // A view with a pick comes between two without one. The next view must fall back to the default
  // and not repeat dall-e-3.
  auto other = Get("/dashboard/quickstart?model=dall-e-3", user_).body;
  EXPECT_TRUE(Has(other, "{&#34;model&#34;:&#34;dall-e-3&#34;"));
  b = Get("/dashboard/quickstart", user_).body;
  EXPECT_TRUE(Has(b, "{&#34;model&#34;:&#34;claude-3-5-sonnet&#34;"));

  // Written straight to the table, with no call that would tell the server. The next view has to
  // notice the change by itself.
  Sql("UPDATE ai_account_models SET active = false WHERE model_id = (SELECT id FROM models WHERE slug = 'gpt-4o')");
  b = Get("/dashboard/quickstart", user_).body;
  EXPECT_FALSE(Has(b, picks)) << "no longer servable";

  Sql("UPDATE models SET display_name = 'Claude Baru' WHERE slug = 'claude-3-5-sonnet'");
  EXPECT_TRUE(Has(Get("/dashboard/quickstart", user_).body, "Claude Baru"));
}

TEST(QuickstartCommands, ApplicationURLAndPlaceholderKey) {
  views::QuickstartPage p;
  // The selected slug is the input, and the call below writes the base URL and the commands into
  // the same object.
  p.SelectedSlug = "gpt-4o";
  // Three trailing slashes are cut, not just one, so no command ends up with a doubled slash in
  // its path.
  quickstartCommands(p, "http://localhost:3000///");
  EXPECT_EQ(p.BaseURL, "http://localhost:3000/v1");
  // The commands are compared in full, because a lost quote or a line not ending in its backslash
  // would break them when pasted into a shell.
  EXPECT_EQ(p.CurlOpenAI,
            "curl -sS http://localhost:3000/v1/chat/completions \\\n"
            "  -H \"Authorization: Bearer sk-qv-RAHASIA\" \\\n"
            "  -H \"Content-Type: application/json\" \\\n"
            "  -d '{\"model\":\"gpt-4o\",\"messages\":[{\"role\":\"user\",\"content\":\"Halo!\"}]}'");
  // This protocol takes the key in x-api-key and requires a protocol version header and
  // max_tokens, which the command above does not have.
  EXPECT_EQ(p.CurlAnthropic,
            "curl -sS http://localhost:3000/v1/messages \\\n"
            "  -H \"x-api-key: sk-qv-RAHASIA\" \\\n"
            "  -H \"anthropic-version: 2023-06-01\" \\\n"
            "  -H \"Content-Type: application/json\" \\\n"
            "  -d '{\"model\":\"gpt-4o\",\"max_tokens\":256,\"messages\":[{\"role\":\"user\",\"content\":\"Halo!\"}]}'");
  // Here the model stands in the path and not in the body, and the path begins with /v1beta
  // although the base URL ends in /v1.
  EXPECT_EQ(p.CurlGoogle,
            "curl -sS \"http://localhost:3000/v1beta/models/gpt-4o:generateContent\" \\\n"
            "  -H \"x-goog-api-key: sk-qv-RAHASIA\" \\\n"
            "  -H \"Content-Type: application/json\" \\\n"
            "  -d '{\"contents\":[{\"parts\":[{\"text\":\"Halo!\"}]}]}'");
  EXPECT_EQ(p.CurlModels, "curl -sS http://localhost:3000/v1/models -H \"Authorization: Bearer sk-qv-RAHASIA\"");
}

TEST_F(Dashboard, AbsentServicesNeverFaultAPage) {
  // Without Redis the key service, the ledger and the pool are not built.
  Use(Config(), false);
  // Written by SQL and so independent of the services left out: the pages have a row to show while
  // Redis is away.
  AddUsage(org_, std::chrono::seconds(5), 10, 5, "1500");
  for (const char* path : {"/dashboard", "/dashboard/usage", "/dashboard/quickstart"}) {
    auto a = Get(path, user_);
    EXPECT_EQ(a.status, 200) << path;
  }
  EXPECT_EQ(Htmx("/api/system/dashboard/summary", user_).status, 200);
  // The card still answers with status 200 and puts the failure in its text.
  auto create = Do(http::verb::post, "/api/system/dashboard/key", user_, {{"HX-Request", "true"}}, "name=x");
  EXPECT_EQ(create.status, 200);
  EXPECT_TRUE(Has(create.body, "Terjadi kesalahan di server. Coba lagi."));
  auto revoke = Do(http::verb::post, "/api/system/dashboard/key/x/revoke", user_, {{"HX-Request", "true"}});
  // The id does not exist, yet the answer is a server error and not the not-found sentence, as no
  // key service is there to look it up.
  EXPECT_TRUE(Has(revoke.body, "Terjadi kesalahan di server. Coba lagi."));
}

}  // namespace
}  // namespace qv::web::dashboard
