// The router on a table shaped like the site's: open routes, a guarded
// group with a sub-router, path parameters, "*" routes and the gateway's
// sub-routers whose fallback takes every path and method.
#include <gtest/gtest.h>

#include "httpapi/router.hpp"
#include "httpapi/helpers.hpp"
#include "support/async.hpp"

namespace qv::httpapi {
namespace {

using testing::MakeRequest;

// Answers with its own name followed by the path parameters that are set, so one comparison of the
// body shows both which route ran and what it captured, as in "member-role id=o1 userID=u2".
Handler Named(std::string name) {
  // The name is captured by value because the handler runs long after Named has returned. Captures
  // live in the lambda and not in the coroutine, so the handler must outlive the task it returns.
  return [name](Request& req, ResponseWriter& w) -> Task<void> {
    std::string body = name;
    for (std::string_view p : {"id", "userID", "provider", "*"}) {
      // A parameter that is missing and one that matched nothing look alike here, which is why
      // "/static/" answers just "static".
      if (!req.Param(p).empty()) {
        body += " " + std::string(p) + "=" + std::string(req.Param(p));
      }
    }
    w.Write(body);
    co_return;
  };
}

// Marks the answer so a case can tell whether it ran; refuses requests
// that say they are signed out.
Middleware Guard(std::string name) {
  return [name](Handler next) -> Handler {
    return [name, next](Request& req, ResponseWriter& w) -> Task<void> {
      // Set before the check, so a refused request still shows which guard refused it. insert adds
      // a field instead of replacing one, so nested guards would each leave their mark.
      w.Header().insert("X-Guard", name);
      if (!req.Header("X-Signed-Out").empty()) {
        w.WriteHeader(401);
        co_return;
      }
      // The rest of the chain runs only through this call; returning before it ends the request
      // with the guard's answer.
      co_await next(req, w);
    };
  };
}

// Builds the table that the big test runs against. It combines plain routes, groups and mounted
// routers, because a guard runs at a different point in each.
std::shared_ptr<Router> SiteLikeRouter() {
  auto r = std::make_shared<Router>();
  r->Get("/", Named("landing"));
  r->Any("/static/*", Named("static"));
  r->Get("/api/system/health", Named("health"));
  r->Post("/api/system/webhook/{provider}", Named("webhook"));

  // Routes added through a group land in r itself and carry the guard with them. A path with the
  // wrong method finds no route there, so no guard runs for it.
  auto user = r->Group(Guard("user"));
  user.Get("/dashboard", Named("dashboard"));
  user.Get("/dashboard/credit", Named("credit"));
  user.Post("/dashboard/orgs/{id}/members/{userID}/role", Named("member-role"));
  auto keys = std::make_shared<Router>();
  keys->Get("/", Named("keys"));
  keys->Post("/", Named("key-create"));
  keys->Post("/{id}/revoke", Named("key-revoke"));
  // A mounted router is entered by its prefix, and the group's guard runs on the way in. Even a
  // 404 or 405 from inside keys therefore comes after the guard.
  user.Mount("/dashboard/keys", keys);

  auto admin = r->Group(Guard("admin"));
  admin.Get("/admin", Named("admin"));

  auto v1 = std::make_shared<Router>();
  // Covers the fallbacks too: a signed-out POST to /v1/embeddings, which has no route, gets 401
  // from the gate.
  v1->Use(Guard("gate"));
  v1->Post("/chat/completions", Named("chat"));
  v1->NotFound(Named("v1-reserved"));
  // Needed besides NotFound, since a known path with another method, such as GET
  // /v1/chat/completions, would otherwise get a 405.
  v1->MethodNotAllowed(Named("v1-reserved"));
  r->Mount("/v1", v1);

  auto beta = std::make_shared<Router>();
  beta->Use(Guard("gate"));
  beta->Get("/models", Named("models"));
  // Takes everything after "/models/", colons included. GET /models/x matches this path with the
  // wrong method and so reaches the fallback.
  beta->Post("/models/*", Named("generate"));
  beta->NotFound(Named("v1beta-reserved"));
  beta->MethodNotAllowed(Named("v1beta-reserved"));
  r->Mount("/v1beta", beta);
  return r;
}

// One request and its whole expected answer. The defaults stand for no Allow field, no guard and a
// signed-in caller.
struct Case {
  std::string method;
  std::string target;
  int status;
  std::string body;
  std::string allow = "";   // Allow values joined by ","
  std::string guard = "";   // guards that ran, joined by ","
  bool signed_out = false;
};

TEST(Router, Table) {
  const auto r = SiteLikeRouter();
  const std::vector<Case> cases = {
      {"GET", "/", 200, "landing"},
      {"HEAD", "/", 405, "", "GET"},
      {"GET", "/nope", 404, "404 not found\n"},
      {"GET", "/api/system/health/", 404, "404 not found\n"},
      {"DELETE", "/api/system/health", 405, "", "GET"},
      {"POST", "/api/system/webhook/pakasir", 200, "webhook provider=pakasir"},
      {"POST", "/api/system/webhook/", 404, "404 not found\n"},
      // A wrong method on a guarded route is answered before its guard.
      {"POST", "/dashboard", 405, "", "GET", "", true},
      {"GET", "/dashboard", 200, "dashboard", "", "user"},
      {"GET", "/dashboard", 401, "", "", "user", true},
      {"GET", "/dashboard/credit/", 404, "404 not found\n"},
      {"POST", "/dashboard/orgs/o1/members/u2/role", 200, "member-role id=o1 userID=u2", "", "user"},
      // A sub-router answers its prefix with and without "/", after its guard.
      {"GET", "/dashboard/keys", 200, "keys", "", "user"},
      {"GET", "/dashboard/keys/", 200, "keys", "", "user"},
      {"POST", "/dashboard/keys", 200, "key-create", "", "user"},
      {"POST", "/dashboard/keys/k1/revoke", 200, "key-revoke id=k1", "", "user"},
      {"POST", "/dashboard/keys/a%2Fb/revoke", 200, "key-revoke id=a%2Fb", "", "user"},
      {"GET", "/dashboard/keys/k1/revoke", 405, "", "POST", "user"},
      {"GET", "/dashboard/keys/k1/revoke/more", 404, "404 not found\n", "", "user"},
      {"GET", "/dashboard/keys/k1/revoke", 401, "", "", "user", true},
      {"GET", "/admin", 200, "admin", "", "admin"},
      // Under /v1 and /v1beta every path and method reaches the fallback.
      {"POST", "/v1/chat/completions", 200, "chat", "", "gate"},
      {"GET", "/v1/chat/completions", 200, "v1-reserved", "", "gate"},
      {"GET", "/v1/anything-else", 200, "v1-reserved", "", "gate"},
      {"GET", "/v1", 200, "v1-reserved", "", "gate"},
      {"GET", "/v1/", 200, "v1-reserved", "", "gate"},
      {"PROPFIND", "/v1/files", 200, "v1-reserved", "", "gate"},
      {"POST", "/v1/embeddings", 401, "", "", "gate", true},
      {"POST", "/v1beta/models/gemini-pro:generateContent", 200, "generate *=gemini-pro:generateContent", "", "gate"},
      {"GET", "/v1beta/models", 200, "models", "", "gate"},
      {"GET", "/v1beta/models/x", 200, "v1beta-reserved", "", "gate"},
      {"GET", "/v1betas", 404, "404 not found\n"},
      // A method the router does not know: 405 without Allow on site paths.
      {"PROPFIND", "/", 405, ""},
      {"PROPFIND", "/static/app.css", 405, ""},
      {"PROPFIND", "/nope", 405, ""},
      {"GET", "/static/app.css", 200, "static *=app.css"},
      {"POST", "/static/icons/a.svg", 200, "static *=icons/a.svg"},
      {"GET", "/static/", 200, "static"},
      {"GET", "/static", 404, "404 not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    http::request<http::string_body> m{http::string_to_verb(c.method), c.target, 11};
    // Only a method name outside Beast's own list needs its text set here. PROPFIND is on that
    // list, so those rows keep their verb.
    if (m.method() == http::verb::unknown) m.method_string(c.method);
    if (c.signed_out) m.set("X-Signed-Out", "1");
    auto req = Request::From(std::move(m), "203.0.113.7:1");
    ASSERT_TRUE(req);
    ResponseWriter w;
    qv::testing::RunAsync(r->Serve(*req, w));
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    // A field can occur more than once, so the values are gathered from all header fields and
    // joined in the order they were written. An empty string means the field is absent.
    std::string allow, guard;
    for (const auto& f : w.Header()) {
      if (f.name() == http::field::allow) allow += (allow.empty() ? "" : ",") + std::string(f.value());
      if (f.name_string() == "X-Guard") guard += (guard.empty() ? "" : ",") + std::string(f.value());
    }
    EXPECT_EQ(allow, c.allow);
    EXPECT_EQ(guard, c.guard);
    if (c.status == 404) {
      EXPECT_EQ(w.Header()[http::field::content_type], "text/plain; charset=utf-8");
    }
  }
}

// A 405 has to name each method the path does support. They are expected as separate Allow fields,
// one per method, not as one field with a list.
TEST(Router, AllowListsEveryMethodOfThePath) {
  Router r;
  r.Get("/admin/config", Named("config"));
  r.Post("/admin/config", Named("config-save"));
  auto req = MakeRequest(http::verb::put, "/admin/config");
  ResponseWriter w;
  qv::testing::RunAsync(r.Serve(req, w));
  EXPECT_EQ(w.Status(), 405);
  std::vector<std::string> allow;
  for (const auto& f : w.Header()) {
    if (f.name() == http::field::allow) allow.emplace_back(f.value());
  }
  EXPECT_EQ(allow, (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(w.Body(), "");
}

// A fixed segment is preferred, but that choice must not be final. For "/admin/models/new/toggle"
// the branch "new" has no "toggle" below it, so the match has to go back and take "new" as the id.
TEST(Router, StaticSegmentsWinOverParametersWithoutHidingThem) {
  Router r;
  r.Get("/admin/models/new", Named("new"));
  r.Get("/admin/models/{id}", Named("detail"));
  r.Post("/admin/models/{id}/toggle", Named("toggle"));
  for (auto [target, verb, want] : std::vector<std::tuple<std::string, http::verb, std::string>>{
           {"/admin/models/new", http::verb::get, "new"},
           {"/admin/models/m1", http::verb::get, "detail id=m1"},
           {"/admin/models/new/toggle", http::verb::post, "toggle id=new"},
       }) {
    auto req = MakeRequest(verb, target);
    ResponseWriter w;
    qv::testing::RunAsync(r.Serve(req, w));
    EXPECT_EQ(w.Body(), want) << target;
  }
}

// A table with a conflict must fail while it is being built, not when a request arrives. The
// checks share one router, so each depends on the routes added before it.
TEST(Router, RefusesTablesThatCannotWork) {
  Router r;
  r.Get("/a/{id}", Named("a"));
  // The same method and path twice would leave one of the handlers out of reach.
  EXPECT_THROW(r.Get("/a/{id}", Named("again")), std::logic_error);
  // A parameter at the same place must keep its name, even when the rest of the path differs.
  EXPECT_THROW(r.Get("/a/{other}/x", Named("clash")), std::logic_error);
  EXPECT_THROW(r.Get("a", Named("relative")), std::logic_error);
  // A "*" takes the whole rest of the path, so nothing can follow it.
  EXPECT_THROW(r.Get("/a/*/b", Named("inner star")), std::logic_error);
  r.Mount("/m", std::make_shared<Router>());
  // The prefix belongs to the mounted router from now on, and a route beneath it has to be added
  // there.
  EXPECT_THROW(r.Get("/m/x", Named("under mount")), std::logic_error);
  // The same conflict the other way round: "/a/{id}" already lies under the prefix.
  EXPECT_THROW(r.Mount("/a", std::make_shared<Router>()), std::logic_error);
}

}  // namespace
}  // namespace qv::httpapi
