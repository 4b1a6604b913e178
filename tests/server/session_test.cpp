// The session middleware, the guards and the sign-in, organisation and
// webhook handlers, on a real database and Redis.
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include "auth/auth.hpp"
#include "httpapi/session.hpp"
#include "server/storage.hpp"
#include "views/format.hpp"
#include "org/org.hpp"
#include "platform/crypto/base64.hpp"

namespace qv::server {
using namespace ::qv::server::testing;
using namespace ::qv::httpapi;
using namespace ::qv::httpapi::testing;
namespace {

using ::qv::httpapi::testing::MakeRequest;

// Fixture that holds one server and two ways into it: chain_ runs the server's own route table,
// and test_chain_ runs a few tiny routes behind the same middleware, so that a guard's answer can
// be told from a page's. Do sends a request through either one and returns the response as plain
// values. Cookie signs a caller in without going through the sign-in form. The tests share user_,
// who has no special role, and admin_, whose row says ADMIN.
class Sessions : public Storage {
protected:
  void SetUp() override {
    // CASCADE also empties the tables that refer to users, so the two fixed addresses below can be
    // provisioned afresh for each test.
    db_->Exec("TRUNCATE users CASCADE");
    Storage::SetUp();
    // Has to come before Provision, which works through server_, and before Cookie, which signs
    // with the key of cfg_.
    Use(TestConfig());
    user_ = Provision("user@x.io", "user password");
    admin_ = Provision("admin@x.io", "admin password");
    // The role is changed in the table after admin_ was copied out, and Cookie puts no role into
    // the session. The guards can therefore let this user in only by what the row says.
    Sql("UPDATE users SET role = 'ADMIN' WHERE id = $1", {admin_.ID});
  }

  // Hides the helper of the same name in httpapi::testing. The call inside must stay qualified, or
  // the function would call itself without end. The webhook secret carries a six-character prefix,
  // which the webhook test cuts off before it signs.
  static config::Config TestConfig() {
    auto c = httpapi::testing::TestConfig();
    c.SessionSecret = "a-session-secret-for-these-tests";
    c.ClerkWebhookSecret = "whfga_gKNmrgWbgE71OXU7JOzvJhieo9sem3XzsgQ8RYNuZda=";
    return c;
  }

  // Builds a new server and both chains from a configuration. Tests call it again to change
  // settings halfway: the users stay in the database, and cookies made by Cookie go on working as
  // long as the session secret is the same. The two URLs are overwritten before cfg_ is stored, so
  // cfg_ equals what the server was given.
  void Use(config::Config cfg) {
    cfg.DatabaseURL = db_->url();
    cfg.RedisURL = qv::testing::RedisURL();
    cfg_ = cfg;
    server_ = Server::New(Deps{std::make_shared<const config::Config>(cfg), logs_.Logger(), db::New(db_->SharedPool()),
                               rdb_, executor_, nullptr});
    auto mux = std::make_shared<Router>();
    mux->Get("/open", [](Request&, ResponseWriter& w) -> Task<void> {
      w.Write("open");
      co_return;
    });
    // The handler reads the user without a null check, because requireUser has already turned
    // anonymous callers away. The organisation may be missing even for a signed-in user, and then
    // prints as "-".
    mux->Group(server_->requireUser()).Get("/dashboard/x", [](Request& req, ResponseWriter& w) -> Task<void> {
      w.Write("user " + UserFrom(req)->Email + " org " + (OrgFrom(req) ? OrgFrom(req)->Name : "-"));
      co_return;
    });
    // Writes before it throws, so a test can see what becomes of an answer that was already begun.
    // The co_return is never reached, but it makes the lambda a coroutine, which sends the
    // exception through the task's promise.
    mux->Get("/fault", [](Request&, ResponseWriter& w) -> Task<void> {
      w.Write("half a page");
      throw std::runtime_error("fault");
      co_return;
    });
    mux->Group(server_->requireAdmin()).Get("/admin/x", [](Request&, ResponseWriter& w) -> Task<void> {
      w.Write("admin");
      co_return;
    });
    // Same guard as /admin/x but below /api/system/, where a refusal is JSON whatever the caller
    // accepts.
    mux->Group(server_->requireAdmin()).Get("/api/system/admin/x", [](Request&, ResponseWriter& w) -> Task<void> {
      w.Write("admin");
      co_return;
    });
    // A route that stands for a change. Finding "changed" in a body would prove that the handler
    // ran, which the test with Redis closed relies on.
    mux->Group(server_->requireAdmin()).Post("/admin/x", [](Request&, ResponseWriter& w) -> Task<void> {
      w.Write("changed");
      co_return;
    });
    // The two chains share the middleware but not the routes: /open and /fault exist in
    // test_chain_ alone, so a request for them needs test_routes set to true in Do.
    test_chain_ = server_->Chain(mux);
    chain_ = server_->Router();
  }

  sqlcgen::User Provision(const std::string& email, const std::string& password) {
    auto& a = *server_->authService();
    auto u = Run(a.ProvisionUser(email, "", "", std::nullopt));
    EXPECT_TRUE(u) << u.error().message();
    if (!password.empty()) {
      EXPECT_TRUE(Run(a.SetPassword(u->ID, password)));
    }
    return *u;
  }

  // Makes a valid session cookie directly from the signing key. The generation is read from the
  // user's row at the time of the call, so the cookie matches the row as it is now. The row has to
  // exist, or there is no value to read.
  std::string Cookie(const sqlcgen::User& u) {
    auto t = auth::EncodeSession(cfg_.SessionKey(), u.ID, auth::Clock::now(), auth::kSessionLifetime,
                                  std::stoll(std::string(
                                      Sql("SELECT session_generation FROM users WHERE id = $1", {u.ID}).Value(0, 0))));
    return "qvl_session=" + *t;
  }

  // The response flattened to plain values. Cookies have a list of their own because a map keeps
  // one value per name, while an answer may carry several Set-Cookie fields, whose order the tests
  // check.
  struct Answer {
    int status;
    std::string body;
    std::string location;
    std::vector<std::string> cookies;
    // Looks the name up with its exact spelling, unlike HTTP itself, so "cache-control" would not
    // find "Cache-Control". A header that is absent reads as "", which the tests use to say that
    // none was sent.
    std::string header(const char* name) const { return headers.count(name) ? headers.at(name) : ""; }
    std::map<std::string, std::string> headers;
  };

  // Runs one request to its end and copies the result. The peer address is the same for each call,
  // so the server sees one client throughout a test. With test_routes left false the request goes
  // to the real route table.
  Answer Do(http::verb method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
            std::string body = "", bool test_routes = false) {
    // A body of any kind is labelled as a form, the JSON of the webhook tests included, so that
    // endpoint is exercised without a JSON content type.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto req = MakeRequest(method, std::move(target), std::move(headers), "203.0.113.7:40000", std::move(body));
    ResponseWriter w;
    Run((test_routes ? test_chain_ : chain_)(req, w));
    Answer a{w.Status(), w.Body(), std::string(w.Header()[http::field::location]), {}, {}};
    for (const auto& f : w.Header()) {
      if (f.name() == http::field::set_cookie) a.cookies.emplace_back(f.value());
      a.headers[std::string(f.name_string())] = std::string(f.value());
    }
    return a;
  }

  config::Config cfg_;
  Handler chain_, test_chain_;
  sqlcgen::User user_, admin_;
};

TEST_F(Sessions, GuardsAnswerEachCallerAsSpecified) {
  struct Case {
    const char* who;
    const char* path;
    const char* accept;
    int status;
    const char* body_or_location;
  };
  // The sign-in link carries the raw target, escaped once more: in "q=a%20b" the percent sign
  // becomes %25, giving "a%2520b", and decoding once returns the target as it was sent. Naming
  // JSON alone gets a 401, but "text/html, application/json" still counts as a browser and is
  // redirected.
  const Case cases[] = {
      {"anonymous", "/open", "", 200, "open"},
      {"anonymous", "/dashboard/x?page=2", "", 303, "/auth/sign-in?next=%2Fdashboard%2Fx%3Fpage%3D2"},
      {"anonymous", "/dashboard/x", "application/json", 401,
       R"({"error":{"message":"unauthorized","type":"authentication_error"}})"},
      {"anonymous", "/dashboard/x", "text/html, application/json", 303, "/auth/sign-in?next=%2Fdashboard%2Fx"},
      {"anonymous", "/admin/x", "", 303, "/auth/sign-in?next=%2Fadmin%2Fx"},
      {"anonymous", "/dashboard/x?q=a%20b", "", 303, "/auth/sign-in?next=%2Fdashboard%2Fx%3Fq%3Da%2520b"},
      {"user", "/open", "", 200, "open"},
      {"user", "/dashboard/x", "", 200, "user user@x.io org user"},
      {"user", "/admin/x", "", 403, "403 forbidden — butuh role ADMIN\n"},
      {"user", "/api/system/admin/x", "", 403,
       R"({"error":{"message":"forbidden: butuh role ADMIN","type":"authentication_error"}})"},
      {"admin", "/open", "", 200, "open"},
      {"admin", "/dashboard/x", "", 200, "user admin@x.io org admin"},
      {"admin", "/admin/x", "", 200, "admin"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (std::string_view(c.who) == "user") h.emplace_back("Cookie", Cookie(user_));
    // The session is placed behind another cookie, so it has to be found by name and not by its
    // position in the header.
    if (std::string_view(c.who) == "admin") h.emplace_back("Cookie", "theme=dark; " + Cookie(admin_));
    if (*c.accept != 0) h.emplace_back("Accept", c.accept);
    auto a = Do(http::verb::get, c.path, h, "", true);
    const std::string label = std::string(c.who) + " " + c.path + " [" + c.accept + "]";
    EXPECT_EQ(a.status, c.status) << label;
    // A redirect is judged by where it leads and the other answers by their whole body, which is
    // why the table needs just one column for both.
    EXPECT_EQ(a.status == 303 ? a.location : a.body, c.body_or_location) << label;
    // A guard's answer sets no cookies: a live session is not issued again, and a caller without
    // one has nothing to clear.
    EXPECT_TRUE(a.cookies.empty()) << label;
  }
}

// A signed-in user who is no admin: a browser gets the page of the 403
// with its way back; other callers and the system routes keep their plain
// or JSON answer.
TEST_F(Sessions, RefusedAdminPagesAnswerBrowsersWithAPage) {
  // A null plain marks the rows where the styled page is due. /admin/x runs on the probe routes
  // and /admin/users on the real table, so the page is shown to come with the refusal in both.
  const struct {
    const char* path;
    const char* accept;
    bool test_routes;
    const char* plain;  // the whole body when no page is due
  } cases[] = {
      {"/admin/x", "text/html,application/xhtml+xml", true, nullptr},
      {"/admin/users", "text/html", false, nullptr},
      {"/admin/x", "", true, "403 forbidden — butuh role ADMIN\n"},
      {"/admin/x", "application/json", true,
       R"({"error":{"message":"forbidden: butuh role ADMIN","type":"authentication_error"}})"},
      {"/api/system/admin/x", "text/html", true,
       R"({"error":{"message":"forbidden: butuh role ADMIN","type":"authentication_error"}})"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h{{"Cookie", Cookie(user_)}};
    if (*c.accept != 0) h.emplace_back("Accept", c.accept);
    const auto a = Do(http::verb::get, c.path, h, "", c.test_routes);
    const std::string label = std::string(c.path) + " [" + c.accept + "]";
    EXPECT_EQ(a.status, 403) << label;
    if (c.plain != nullptr) {
      EXPECT_EQ(a.body, c.plain) << label;
      // The checks below are for the styled page, so rows with a fixed plain body end here.
      continue;
    }
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8") << label;
    EXPECT_EQ(a.header("Cache-Control"), "no-store") << label;
    EXPECT_NE(a.body.find(">403<"), std::string::npos) << label;
    EXPECT_NE(a.body.find("Akses ditolak"), std::string::npos) << label;
    EXPECT_NE(a.body.find(R"(href="/dashboard")"), std::string::npos) << label;
  }
}

TEST_F(Sessions, SignedInAnswersAreNeverStored) {
  // An empty cache column means that no Cache-Control header is sent. What decides is whether a
  // session was recognised, not the outcome: /open is the same text for both callers, yet it
  // carries no-store when a user is signed in.
  const struct {
    const char* who;
    const char* path;
    const char* cache;
  } cases[] = {
      {"anonymous", "/open", ""},
      {"anonymous", "/dashboard/x", ""},  // the redirect to sign-in
      {"user", "/open", "no-store"},
      {"user", "/dashboard/x", "no-store"},
      {"user", "/admin/x", "no-store"},  // refused, still personal
      {"admin", "/admin/x", "no-store"},
      {"admin", "/api/system/admin/x", "no-store"},
      {"anonymous", "/fault", ""},
      {"user", "/fault", "no-store"},  // the 500 in place of a personal page
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (std::string_view(c.who) == "user") h.emplace_back("Cookie", Cookie(user_));
    if (std::string_view(c.who) == "admin") h.emplace_back("Cookie", Cookie(admin_));
    // The status is left unchecked, since the rows mix pages, refusals, redirects and faults. For
    // /fault the header has to survive although the half-written page is dropped.
    const auto a = Do(http::verb::get, c.path, h, "", true);
    EXPECT_EQ(a.header("Cache-Control"), c.cache) << c.who << " " << c.path;
  }
  // The whole route table: a real signed-in page, and a static file that
  // may still be cached by everyone.
  EXPECT_EQ(Do(http::verb::get, "/dashboard/orgs", {{"Cookie", Cookie(user_)}}).header("Cache-Control"), "no-store");
  // The signed-in default must not replace the header that the file route sets for itself, or
  // shared caches would lose the icon as soon as a cookie came along.
  EXPECT_EQ(Do(http::verb::get, "/favicon.ico", {{"Cookie", Cookie(user_)}}).header("Cache-Control"),
            "public, max-age=3600");
}

TEST_F(Sessions, StaleCookiesAreClearedAndTheVisitorIsAnonymous) {
  // Issued 15 days ago, which is one day past the 14 days (1209600 seconds) that the sign-in
  // cookie is given. Key and user are right, so age alone makes it stale.
  const auto expired = auth::EncodeSession(cfg_.SessionKey(), user_.ID, auth::Clock::now() - std::chrono::days(15),
                                           auth::kSessionLifetime);
  // Correct in form, user and time, but signed with a different key.
  const auto foreign = auth::EncodeSession("another key", user_.ID, auth::Clock::now(), auth::kSessionLifetime);
  // The signature and time are good here, so the refusal has to come from looking the user up and
  // finding no row.
  const auto ghost = auth::EncodeSession(cfg_.SessionKey(), "no-such-user", auth::Clock::now(), auth::kSessionLifetime);
  // Closing the account leaves the admin's cookie well signed and unexpired. The visitor becomes
  // anonymous because of the row's closed_at.
  Sql("UPDATE users SET closed_at = now() WHERE id = $1", {admin_.ID});
  const std::string cases[] = {"qvl_session=" + *expired, "qvl_session=" + *foreign, "qvl_session=" + *ghost,
                               "qvl_session=garbage", Cookie(admin_)};
  for (const auto& cookie : cases) {
    auto a = Do(http::verb::get, "/dashboard/x", {{"Cookie", cookie}}, "", true);
    EXPECT_EQ(a.status, 303) << cookie;
    // Stops the test before the two elements are indexed if the count is wrong. The active
    // organisation goes together with the session, as it has no meaning without one.
    ASSERT_EQ(a.cookies.size(), 2U) << cookie;
    // Max-Age=0 tells the browser to drop the cookie. The path has to equal the one used at
    // sign-in, since a browser treats the same name under another path as a separate cookie.
    EXPECT_EQ(a.cookies[0], "qvl_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
    EXPECT_EQ(a.cookies[1], "qvl_active_org=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  }
  // A blank cookie is simply anonymous.
  auto blank = Do(http::verb::get, "/open", {{"Cookie", "qvl_session=  "}}, "", true);
  EXPECT_TRUE(blank.cookies.empty());
}

// The gateway API authenticates by key: a session cookie sent along with a
// call is never read. A server whose database cannot answer logs every
// session read it tries, which counts them.
TEST_F(Sessions, GatewayCallsLoadNoSession) {
  // The blind server gets a pool that is already closed, so a session read fails and leaves a log
  // line. The live server of the fixture shows the other half: what a session that can be read
  // does to the call.
  auto closed = db_->ClosedPool();
  ASSERT_TRUE(closed);
  auto blind = Server::New(Deps{std::make_shared<const config::Config>(cfg_), logs_.Logger(), db::New(closed), rdb_,
                                executor_, nullptr});
  auto mux = std::make_shared<Router>();
  auto who = [](Request& req, ResponseWriter& w) -> Task<void> {
    w.Write(UserFrom(req) ? UserFrom(req)->Email : "-");
    co_return;
  };
  for (const char* path : {"/v1/x", "/v1beta/x", "/v1x", "/site/x"}) mux->Get(path, who);
  const auto blind_chain = blind->Chain(mux);
  const auto live_chain = server_->Chain(mux);

  struct Case {
    const char* path;
    bool gateway;
  };
  // The prefix has to match as a whole path segment: "/v1/x" is a gateway call, with or without a
  // query, while "/v1x" merely begins with the same letters and loads the session like a page.
  const Case cases[] = {
      {"/v1/x", true}, {"/v1/x?key=1", true}, {"/v1beta/x", true}, {"/v1x", false}, {"/site/x", false}};
  const auto ghost = auth::EncodeSession(cfg_.SessionKey(), "no-such-user", auth::Clock::now(), auth::kSessionLifetime);
  for (const auto& c : cases) {
    // Returns the body, which names the user that the handler saw, and the Set-Cookie value, which
    // is empty when the middleware cleared nothing.
    auto call = [&](const Handler& chain, const std::string& cookie) {
      auto req = MakeRequest(http::verb::get, c.path, {{"Cookie", cookie}}, "203.0.113.7:40000");
      ResponseWriter w;
      Run(chain(req, w));
      return std::pair{w.Body(), std::string(w.Header()[http::field::set_cookie])};
    };
    // Reads tried on a database that cannot answer.
    const auto before = logs_.Matching("muat user sesi gagal").size();
    call(blind_chain, Cookie(user_));
    EXPECT_EQ(logs_.Matching("muat user sesi gagal").size() - before, c.gateway ? 0U : 1U) << c.path;
    // A live session is not put into the call, and a stale one is left
    // alone rather than cleared.
    EXPECT_EQ(call(live_chain, Cookie(user_)).first, c.gateway ? "-" : "user@x.io") << c.path;
    // For "/v1x" the stale cookie is cleared, so the header is not empty and both sides are false.
    // For "/v1/x" it is left alone, and both are true.
    EXPECT_EQ(call(live_chain, "qvl_session=" + *ghost).second.empty(), c.gateway) << c.path;
  }
}

TEST_F(Sessions, ActiveOrganisationFollowsTheCookieOnlyForMembers) {
  // The team belongs to the admin and is newer than the admin's own workspace. Without the cookie
  // the admin would land in "admin", so seeing "Team of admin" proves that the cookie was
  // followed.
  auto team = Run(server_->orgService()->Create(admin_.ID, "Team of admin"));
  ASSERT_TRUE(team);
  auto a = Do(http::verb::get, "/dashboard/x", {{"Cookie", Cookie(user_) + "; qvl_active_org=" + team->ID}}, "", true);
  EXPECT_EQ(a.body, "user user@x.io org user");  // not a member: the oldest workspace
  a = Do(http::verb::get, "/dashboard/x", {{"Cookie", Cookie(admin_) + "; qvl_active_org=" + team->ID}}, "", true);
  EXPECT_EQ(a.body, "user admin@x.io org Team of admin");
  // Takes away the user's own workspace as well. The session stays valid without an organisation,
  // and the page is still served.
  Sql("DELETE FROM organization_members WHERE user_id = $1", {user_.ID});
  a = Do(http::verb::get, "/dashboard/x", {{"Cookie", Cookie(user_)}}, "", true);
  EXPECT_EQ(a.body, "user user@x.io org -");
}

TEST_F(Sessions, DevelopmentBypassSignsEveryRequestInAsItsUser) {
  auto cfg = TestConfig();
  cfg.DevAuthBypass = true;
  cfg.DevAuthBypassEmail = " Admin@X.io ";
  Use(cfg);
  auto a = Do(http::verb::get, "/dashboard/x", {{"Cookie", Cookie(user_)}}, "", true);
  EXPECT_EQ(a.body, "user admin@x.io org admin");
  // With no account under the bypass address the server falls back to the cookie, and the user is
  // signed in as usual.
  cfg.DevAuthBypassEmail = "nobody@x.io";
  Use(cfg);
  a = Do(http::verb::get, "/dashboard/x", {{"Cookie", Cookie(user_)}}, "", true);
  EXPECT_EQ(a.body, "user user@x.io org user");
  cfg.DevAuthBypassEmail = "admin@x.io";
  // The bypass is ignored in production, however the name is capitalised. The request has no
  // cookie, so the redirect shows that nobody was signed in by configuration, although the address
  // is that of a real account.
  cfg.AppEnv = "Production";
  Use(cfg);
  a = Do(http::verb::get, "/dashboard/x", {}, "", true);
  EXPECT_EQ(a.status, 303);
}

TEST_F(Sessions, SignInFlow) {
  // The query is decoded before it is put into the form: "page%3D2" has to appear in the hidden
  // value as "page=2".
  auto page = Do(http::verb::get, "/auth/sign-in?next=/dashboard/keys?page%3D2&email=a%40b.c");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find(R"(value="/dashboard/keys?page=2")"), std::string::npos);
  EXPECT_EQ(page.body.find("DEV_AUTH_BYPASS aktif"), std::string::npos);

  // The failed attempt shows the form again with status 200 and the address exactly as typed,
  // capital U included. No cookie may come with it.
  auto wrong = Do(http::verb::post, "/auth/sign-in", {}, "email=User%40x.io&password=nope&next=%2Fdashboard%2Forgs");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("Email atau password salah."), std::string::npos);
  EXPECT_NE(wrong.body.find(R"(value="User@x.io")"), std::string::npos);
  EXPECT_TRUE(wrong.cookies.empty());

  auto empty = Do(http::verb::post, "/auth/sign-in", {}, "email=&password=x");
  EXPECT_NE(empty.body.find("Email dan password wajib diisi."), std::string::npos);

  // In a form body "+" is a space, so the password sent is "user password". The next value decodes
  // to "//evil.com", which a browser reads as another host. It is dropped in favour of /dashboard,
  // while the sign-in itself succeeds.
  auto ok = Do(http::verb::post, "/auth/sign-in", {}, "email=user%40x.io&password=user+password&next=%2F%2Fevil.com");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.location, "/dashboard");
  EXPECT_EQ(ok.header("Cache-Control"), "no-store");
  ASSERT_EQ(ok.cookies.size(), 2U);
  EXPECT_TRUE(ok.cookies[0].starts_with("qvl_session="));
  // 1209600 seconds is 14 times 86400, or 14 days. The value between the name and these attributes
  // differs from run to run, so the two ends are checked apart.
  EXPECT_TRUE(ok.cookies[0].ends_with("; Path=/; Max-Age=1209600; HttpOnly; SameSite=Lax")) << ok.cookies[0];
  EXPECT_TRUE(ok.cookies[1].starts_with("qvl_active_org="));
  // Keeps the part before the first semicolon, name and value, which is what a browser sends back.
  // The attributes stay behind.
  const std::string session = ok.cookies[0].substr(0, ok.cookies[0].find(';'));

  auto me = Do(http::verb::get, "/api/me", {{"Cookie", session}});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.header("Cache-Control"), "no-store");
  // The fragment ends at the opening quote of the id, which is generated and cannot be written out
  // here. The checks depend on the order of the keys in the JSON.
  EXPECT_NE(me.body.find(R"("devBypass":false,"email":"user@x.io","id":")"), std::string::npos) << me.body;
  EXPECT_NE(me.body.find(R"("imageUrl":null,"name":null,"organization":{)"), std::string::npos) << me.body;
  EXPECT_TRUE(me.body.ends_with("\"role\":\"USER\"}\n")) << me.body;

  // A visitor who is already signed in skips the form and goes straight to the next page.
  auto again = Do(http::verb::get, "/auth/sign-in?next=/dashboard/orgs", {{"Cookie", session}});
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.location, "/dashboard/orgs");

  // htmx follows a 303 inside its own request and would swap the target into the page. A 200 with
  // HX-Redirect makes the browser itself go to the front page instead.
  auto out = Do(http::verb::post, "/auth/sign-out", {{"Cookie", session}, {"HX-Request", "true"}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.header("HX-Redirect"), "/");
  ASSERT_EQ(out.cookies.size(), 2U);
  // The session was ended by the call above, and signing out again with the same cookie still
  // answers normally.
  auto plain = Do(http::verb::post, "/auth/sign-out", {{"Cookie", session}});
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.location, "/");
  // A copy of the signed-out cookie opens nothing and is cleared.
  auto copied = Do(http::verb::get, "/api/me", {{"Cookie", session}});
  EXPECT_EQ(copied.status, 401);
  EXPECT_EQ(copied.cookies.size(), 2U);
}

// While Redis does not answer, a signed-in administrator still reads the
// console and the health view, told that Redis is down; a change is
// refused with that reason instead of a trip to the sign-in page. A
// signed-out cookie stays out, and sign-in waits rather than going on
// without its limits.
TEST_F(Sessions, TheConsoleStaysReadableWhileRedisIsDown) {
  // Goes through the real form and returns the cookie pair. On failure it returns an empty string
  // rather than indexing an empty list, and the check on the status reports the reason.
  auto signed_in = [&](const char* form) {
    auto a = Do(http::verb::post, "/auth/sign-in", {}, form);
    EXPECT_EQ(a.status, 303) << a.body;
    return a.cookies.empty() ? std::string() : a.cookies[0].substr(0, a.cookies[0].find(';'));
  };
  const std::string admin = signed_in("email=admin%40x.io&password=admin+password");
  const std::string signed_out = signed_in("email=user%40x.io&password=user+password");
  ASSERT_EQ(Do(http::verb::post, "/auth/sign-out", {{"Cookie", signed_out}}).status, 303);
  // Both sign-ins and the sign-out have to be done by now, because sign-in is refused from here
  // on. The server was built with this same client, so closing it here cuts the server off too.
  rdb_->Close();

  auto read = Do(http::verb::get, "/admin/x", {{"Cookie", admin}}, "", true);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "admin");
  auto overview = Do(http::verb::get, "/admin", {{"Cookie", admin}});
  EXPECT_EQ(overview.status, 200);
  EXPECT_NE(overview.body.find(std::string(kRedisUnavailableNotice)), std::string::npos);
  // The 503 reports the state of the service and not a refusal. The "targets" part shows that the
  // caller was still recognised as an administrator.
  auto health = Do(http::verb::get, "/api/system/health", {{"Cookie", admin}});
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(health.body.find(R"("targets":)"), std::string::npos) << "the administrator's view: " << health.body;
  EXPECT_NE(health.body.find(R"("redis":{"status":"down")"), std::string::npos) << health.body;

  auto change = Do(http::verb::post, "/admin/x", {{"Cookie", admin}}, "a=b", true);
  EXPECT_EQ(change.status, 503);
  EXPECT_NE(change.body.find("Aksi ini butuh Redis"), std::string::npos) << change.body;
  // The refusal must come before the handler, so the text that the handler would write may not
  // appear.
  EXPECT_EQ(change.body.find("changed"), std::string::npos);
  auto json = Do(http::verb::post, "/admin/x", {{"Cookie", admin}, {"Accept", "application/json"}}, "a=b", true);
  EXPECT_EQ(json.status, 503);
  EXPECT_TRUE(json.body.starts_with(R"({"error":"Aksi ini butuh Redis)")) << json.body;

  // Redis cannot be asked now, and the admin's cookie is still accepted above. The refusal of this
  // one therefore cannot rest on an answer from Redis.
  auto copied = Do(http::verb::get, "/api/me", {{"Cookie", signed_out}});
  EXPECT_EQ(copied.status, 401);
  // The password is the right one, so the 503 and the missing cookies come from the outage and not
  // from the credentials.
  auto sign_in = Do(http::verb::post, "/auth/sign-in", {}, "email=user%40x.io&password=user+password");
  EXPECT_EQ(sign_in.status, 503);
  EXPECT_NE(sign_in.body.find("Layanan masuk sedang terganggu."), std::string::npos);
  EXPECT_TRUE(sign_in.cookies.empty());
}

// The sign-up page's error box holds only the page's own sentences, chosen
// by code: a link cannot put its text (or a link of its own) there.
TEST_F(Sessions, SignUpPageShowsOnlyItsOwnMessages) {
  const struct {
    const char* query;
    const char* shown;  // "" for no message
  } cases[] = {
      {"?error=failed", "Pendaftaran gagal. Coba lagi."},
      {"?error=%20failed%20", "Pendaftaran gagal. Coba lagi."},
      {"?error=Akun%20diblokir.%20Pulihkan%20di%20https%3A%2F%2Fevil.example", ""},
      {"?error=%3Ca%20href%3D%22https%3A%2F%2Fevil.example%22%3Emasuk%3C%2Fa%3E", ""},
      {"?error=Pendaftaran%20gagal.%20Coba%20lagi.", ""},
  };
  // The class of the error box is taken from the view's own helper, so its presence in the page
  // tells whether a message was shown, whatever the text.
  const std::string alert = "class=\"" + std::string(views::authAlertClass("error")) + "\"";
  for (const auto& c : cases) {
    const auto page = Do(http::verb::get, std::string("/auth/sign-up") + c.query);
    EXPECT_EQ(page.status, 200) << c.query;
    EXPECT_EQ(page.body.find("evil.example"), std::string::npos) << c.query;
    EXPECT_EQ(page.body.find("diblokir"), std::string::npos) << c.query;
    // Both sides are truth values: the box is there exactly when the row expects a message. The
    // last row sends the page's own sentence in place of the code "failed", and still gets no box.
    EXPECT_EQ(page.body.find(alert) != std::string::npos, *c.shown != 0) << c.query;
    if (*c.shown != 0) {
      EXPECT_NE(page.body.find(c.shown), std::string::npos) << c.query;
    }
  }
}

TEST_F(Sessions, SignInClaimsInvitesBeforeChoosingTheActiveOrganisation) {
  auto team = Run(server_->orgService()->Create(admin_.ID, "Older team"));
  ASSERT_TRUE(team);
  // The team predates the new user's own workspace.
  ASSERT_TRUE(Run(server_->orgService()->Invite(team->ID, admin_.ID, "late@x.io", "MEMBER", admin_.Email)));
  const auto late = Provision("late@x.io", "late password");
  auto ok = Do(http::verb::post, "/auth/sign-in", {}, "email=late%40x.io&password=late+password");
  ASSERT_EQ(ok.cookies.size(), 2U);
  EXPECT_EQ(ok.cookies[1].substr(0, ok.cookies[1].find(';')), "qvl_active_org=" + team->ID);
  (void)late;
}

TEST_F(Sessions, ResetLinkIsShownOnlyWithTheDevelopmentBypass) {
  auto neutral = Do(http::verb::post, "/auth/forgot-password", {}, "email=user%40x.io");
  // No mail is sent, so the answer names who issues a link instead.
  EXPECT_NE(neutral.body.find("administrator layanan ini"), std::string::npos);
  EXPECT_EQ(neutral.body.find("kotak masuk kamu"), std::string::npos);
  EXPECT_EQ(neutral.body.find("reset-password?token="), std::string::npos);
  EXPECT_EQ(neutral.body.find("Buat tautan reset"), std::string::npos);  // no form

  auto cfg = TestConfig();
  cfg.DevAuthBypass = true;
  // Turns the development mode on without signing anyone in, since no account has this address.
  // The request is then still that of a visitor who forgot a password.
  cfg.DevAuthBypassEmail = "nobody@x.io";
  Use(cfg);
  auto dev = Do(http::verb::post, "/auth/forgot-password", {}, "email=user%40x.io");
  const auto at = dev.body.find("Mode dev — tautan reset: /auth/reset-password?token=");
  ASSERT_NE(at, std::string::npos) << dev.body;
  auto unknown = Do(http::verb::post, "/auth/forgot-password", {}, "email=nobody%40else.io");
  // An address without an account gets no link even in development mode.
  EXPECT_EQ(unknown.body.find("Mode dev"), std::string::npos);
  const std::string rest = dev.body.substr(at + std::string("Mode dev — tautan reset: /auth/reset-password?token=").size());
  // More of the page follows the token, so it is cut out by its length of 43 characters.
  const std::string token = rest.substr(0, 43);

  // Seven characters and a confirmation that differs: both rules are broken, but just the first is
  // reported. The token must outlive this failed attempt, as the next call uses it again.
  auto short_pw = Do(http::verb::post, "/auth/reset-password", {}, "token=" + token + "&password=1234567&password2=x");
  EXPECT_NE(short_pw.body.find("Password minimal 8 karakter."), std::string::npos);
  EXPECT_EQ(short_pw.body.find("Konfirmasi password tidak sama."), std::string::npos);
  auto done = Do(http::verb::post, "/auth/reset-password", {}, "token=" + token + "&password=brand+new&password2=brand+new");
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.location, "/auth/sign-in?notice=password-updated");
  // The same token was good one call earlier, so the refusal shows that a successful reset uses it
  // up.
  auto reused = Do(http::verb::post, "/auth/reset-password", {}, "token=" + token + "&password=brand+new&password2=brand+new");
  EXPECT_NE(reused.body.find("Token reset tidak valid atau sudah kedaluwarsa."), std::string::npos);
  EXPECT_TRUE(Run(server_->authService()->Login("user@x.io", "brand new")));
}

// Signs a delivery as the sender would: an HMAC-SHA256 over id, timestamp and body joined by dots,
// under the decoded secret, returned in base64 behind "v1,". The id and timestamp must equal the
// headers sent along, and the secret must come without its prefix.
std::string SvixSign(const std::string& secret_b64, const std::string& id, const std::string& ts, const std::string& body) {
  auto key = crypto::DecodeBase64(secret_b64);
  const std::string text = id + "." + ts + "." + body;
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  // Built from pointer and length, since the raw digest may contain zero bytes that would end a C
  // string early.
  return "v1," + crypto::EncodeBase64(std::string_view(reinterpret_cast<const char*>(mac), len));
}

TEST_F(Sessions, ClerkWebhookEndpoint) {
  const std::string body =
      R"({"type":"user.created","data":{"id":"user_9","email_addresses":[{"id":"e","email_address":"hook@x.io"}],"primary_email_address_id":"e"}})";
  const std::string ts = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  const std::string sig = SvixSign(cfg_.ClerkWebhookSecret.substr(6), "msg_1", ts, body);
  auto bad = Do(http::verb::post, "/api/webhooks/clerk",
                {{"svix-id", "msg_1"}, {"svix-timestamp", ts}, {"svix-signature", "v1,AAAA"}}, body);
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, R"({"error":"signature tidak valid","ok":false})");
  // The signature header may list several values separated by spaces: the "v2" entry is passed
  // over and the "v1" one matches. Header names are matched without regard to case. The refused
  // call above used the same id, so a refusal does not mark a delivery as taken.
  auto ok = Do(http::verb::post, "/api/webhooks/clerk",
               {{"Svix-Id", "msg_1"}, {"svix-timestamp", ts}, {"svix-signature", "v2,x " + sig}}, body);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  EXPECT_EQ(db_->Scalar("SELECT clerk_id FROM users WHERE email = 'hook@x.io'"), "user_9");
  // Signed correctly, so it gets past the signature check and the 400 is due to the body alone.
  const std::string junk = "not json";
  auto payload = Do(http::verb::post, "/api/webhooks/clerk",
                    {{"svix-id", "m"}, {"svix-timestamp", ts}, {"svix-signature", SvixSign(cfg_.ClerkWebhookSecret.substr(6), "m", ts, junk)}},
                    junk);
  EXPECT_EQ(payload.status, 400);
  EXPECT_EQ(payload.body, R"({"error":"payload tidak valid","ok":false})");

  // A copy of a delivery already taken is answered as done, and changes
  // nothing; a delivery that failed may come again and is tried again.
  auto deliver = [&](const std::string& id, const std::string& text) {
    return Do(http::verb::post, "/api/webhooks/clerk",
              {{"svix-id", id}, {"svix-timestamp", ts}, {"svix-signature", SvixSign(cfg_.ClerkWebhookSecret.substr(6), id, ts, text)}},
              text);
  };
  const std::string renamed =
      R"({"type":"user.updated","data":{"id":"user_9","first_name":"Hook","email_addresses":[{"id":"e","email_address":"hook@x.io"}],"primary_email_address_id":"e"}})";
  ASSERT_EQ(deliver("msg_2", renamed).status, 200);
  EXPECT_EQ(db_->Scalar("SELECT name FROM users WHERE email = 'hook@x.io'"), "Hook");
  // Changes the name behind the webhook's back. Without this step a second run of the event would
  // write "Hook" over "Hook" and go unnoticed.
  Sql("UPDATE users SET name = 'Edited since' WHERE email = 'hook@x.io'");
  auto replay = deliver("msg_2", renamed);
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, R"({"ok":true})");
  EXPECT_EQ(db_->Scalar("SELECT name FROM users WHERE email = 'hook@x.io'"), "Edited since");
  const std::string no_address = R"({"type":"user.created","data":{"id":"user_10","email_addresses":[]}})";
  EXPECT_EQ(deliver("msg_3", no_address).status, 500);
  // Had the first failure been recorded, this call would be answered with 200 like the replay
  // above.
  EXPECT_EQ(deliver("msg_3", no_address).status, 500) << "a failed delivery is not remembered";
}

TEST_F(Sessions, OrganisationActionsAndSwitch) {
  const std::string cookie = Cookie(user_);
  auto created = Do(http::verb::post, "/dashboard/orgs", {{"Cookie", cookie}}, "name=Tim+Produk");
  EXPECT_EQ(created.status, 303);
  EXPECT_EQ(created.location, "/dashboard/orgs?notice=created");
  ASSERT_EQ(created.cookies.size(), 1U);
  const std::string team = db_->Scalar("SELECT id FROM organizations WHERE name = 'Tim Produk'");
  EXPECT_EQ(created.cookies[0].substr(0, created.cookies[0].find(';')), "qvl_active_org=" + team);
  // The query has no filter, so it runs before a later action in this test could add a row. The
  // slug is derived from the name: "Tim Produk" becomes "tim-produk".
  EXPECT_EQ(db_->Scalar("SELECT action || ' ' || after::text FROM admin_audit_logs"),
            R"(org.create {"name": "Tim Produk", "slug": "tim-produk"})");

  // A refused amount comes back under its field, as typed.
  auto invalid = Do(http::verb::post, "/dashboard/orgs/" + team + "/transfer",
                    {{"Cookie", cookie + "; qvl_active_org=" + team}}, "to_org_id=x&amount_credit=banyak");
  EXPECT_EQ(invalid.status, 200);
  EXPECT_NE(invalid.body.find("Isi jumlah credit lebih dari nol, contoh 1.500."), std::string::npos);
  EXPECT_NE(invalid.body.find(R"(name="amount_credit" inputmode="decimal" placeholder="contoh 1.500" value="banyak")"),
            std::string::npos);
  // The admin's role covers the system and not this team. Without a membership the invitation is
  // refused like that of a stranger.
  auto forbidden = Do(http::verb::post, "/dashboard/orgs/" + team + "/invite", {{"Cookie", Cookie(admin_)}},
                      "email=z%40x.io&role=member");
  EXPECT_EQ(forbidden.location, "/dashboard/orgs?err=not-member");

  auto page = Do(http::verb::get, "/dashboard/orgs?err=last-owner", {{"Cookie", cookie + "; qvl_active_org=" + team}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Owner terakhir tidak bisa diturunkan atau dihapus."), std::string::npos);
  EXPECT_NE(page.body.find("Anggota — Tim Produk"), std::string::npos);

  auto sw = Do(http::verb::post, "/org/switch", {{"Cookie", cookie}}, "org_id=" + team + "&next=%2Fdashboard%2Fkeys");
  EXPECT_EQ(sw.location, "/dashboard/keys");
  // The next value decodes to a slash and a backslash before "evil". Browsers read the backslash
  // as a slash, which would make it another host, so the switch goes to /dashboard instead.
  sw = Do(http::verb::post, "/org/switch", {{"Cookie", cookie}}, "org_id=" + team + "&next=%2F%5Cevil");
  EXPECT_EQ(sw.location, "/dashboard");
  const std::string admins = db_->Scalar("SELECT id FROM organizations WHERE owner_id = '" + admin_.ID + "'");
  sw = Do(http::verb::post, "/org/switch", {{"Cookie", cookie}}, "org_id=" + admins + "&next=%2Fdashboard%2Fkeys");
  EXPECT_EQ(sw.location, "/dashboard?err=org");
  // A refused switch sets no cookie, so the organisation that was active before stays so.
  EXPECT_TRUE(sw.cookies.empty());
}

}  // namespace
}  // namespace qv::server
