// The global middleware as every request meets it: request ids, the
// headers every answer carries, the request log line, and recovery from a
// handler that fails.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <regex>

#include "httpapi/http_server.hpp"
#include "httpapi/helpers.hpp"
#include "server/kit.hpp"
#include "server/page_policy.hpp"
#include "server/server.hpp"
#include "support/async.hpp"

namespace qv::server {
using namespace ::qv::httpapi;
using namespace ::qv::httpapi::testing;
namespace {

using ::qv::httpapi::testing::MakeRequest;

// One server per test, without a database or Redis, whose whole middleware chain is called
// in-process: a test builds a Request and a ResponseWriter, passes them to Serve, then reads the
// answer from the writer and the log lines from logs. The server keeps a counter for request ids,
// so the order of Serve calls within a test decides which number each request gets.
struct Fixture {
  // Declared first so that it is destroyed last: members go in reverse order, and the server was
  // given this context's executor.
  boost::asio::io_context io;
  httpapi::testing::LogLines logs;
  std::shared_ptr<Server> server;
  Handler chain;

  // cfg is taken by value so that a test can change a copy of the test configuration, as the
  // policy test does, before it becomes const and shared.
  explicit Fixture(std::shared_ptr<Router> mux, config::Config cfg = httpapi::testing::TestConfig()) {
    server = Server::New(Deps{std::make_shared<const config::Config>(std::move(cfg)), logs.Logger(), nullptr,
                              nullptr, io.get_executor(), nullptr});
    chain = server->Chain(std::move(mux));
  }

  // Runs one request through the chain; false when the handler chain asked
  // for the connection to be dropped.
  bool Serve(Request& req, ResponseWriter& w) {
    try {
      // The loop is driven from here, so req and w, which the chain holds by reference, only need
      // to live as long as this call. Only AbortHandler is turned into a result; any other
      // exception leaving the chain goes on to the test and fails it.
      qv::testing::RunAsync(io, chain(req, w));
      return true;
    } catch (const AbortHandler&) {
      return false;
    }
  }
};

std::shared_ptr<Router> Routes() {
  auto r = std::make_shared<Router>();
  r->Get("/ok", [](Request&, ResponseWriter& w) -> Task<void> {
    w.Write("fine");
    co_return;
  });
  // Neither a status nor a body is set, which is what makes the log line say status=0.
  r->Get("/silent", [](Request&, ResponseWriter&) -> Task<void> { co_return; });
  r->Get("/throws", [](Request&, ResponseWriter& w) -> Task<void> {
    // These two headers and the partial body are set before the throw so that the recovery test
    // can see that they are gone afterwards.
    w.Header().set(http::field::content_type, "text/html; charset=utf-8");
    w.Header().set(http::field::cache_control, "no-store");
    w.Write("<p>half a page");
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the body would be a plain
    // function that throws while being called, not while its task is awaited.
    co_return;
  });
  return r;
}

bool HasSecurityHeaders(ResponseWriter& w) {
  // Reading an absent header yields an empty string, so a missing header gives false just as a
  // wrong value does.
  return w.Header()["X-Content-Type-Options"] == "nosniff" && w.Header()["X-Frame-Options"] == "DENY" &&
         w.Header()["Referrer-Policy"] == "strict-origin-when-cross-origin";
}

TEST(Middleware, EveryRequestGetsAnIdOfOursAndACallersOwnIsOnlyEchoed) {
  Fixture f(Routes());
  const std::string prefix = f.server->shared()->requestIDs.Prefix();
  EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(.+/[A-Za-z0-9]{10})"))) << prefix;

  // A caller's own id is echoed, and the request still gets the next of ours.
  auto own = MakeRequest(http::verb::get, "/ok?x=1", {{"X-Request-Id", "abc"}});
  ResponseWriter w1;
  f.Serve(own, w1);
  EXPECT_EQ(w1.Header()["X-Request-Id"], "abc");
  // The sequence starts at 1 for a new server and is padded to six digits. The numbers expected
  // below hold only because the requests are served one after another on this fixture.
  EXPECT_EQ(own.request_id, prefix + "-000001");
  EXPECT_EQ(own.caller_request_id, "abc");

  auto first = MakeRequest(http::verb::get, "/nope");
  ResponseWriter w2;
  f.Serve(first, w2);
  EXPECT_EQ(w2.Header()["X-Request-Id"], prefix + "-000002");
  // /ok is registered for GET alone, so a POST gives 405, while the unknown /nope above gives 404.
  auto second = MakeRequest(http::verb::post, "/ok");
  ResponseWriter w3;
  f.Serve(second, w3);
  EXPECT_EQ(w3.Header()["X-Request-Id"], prefix + "-000003");

  // 200, 404 and 405 all carry the id and the security headers.
  for (auto* w : {&w1, &w2, &w3}) EXPECT_TRUE(HasSecurityHeaders(*w));
  EXPECT_EQ(w2.Status(), 404);
  EXPECT_EQ(w3.Status(), 405);

  // A copy taken before the loop below, which logs ten more requests. The checks at the end of the
  // test index into these three lines.
  const auto lines = f.logs.Matching("msg=http ");
  ASSERT_EQ(lines.size(), 3u);
  // A caller's id is echoed only when it is short and plain; any other
  // one is not carried at all, and the answer shows our own.
  const struct {
    std::string given;
    bool kept;
  } ids[] = {
      {"web-1/Ab3dE9kQ2z-000042", true},
      {"req_01HZX:9+a=b@c.d", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {std::string(8192, 'a'), false},
      {"a b", false},
      {"a\tb", false},
      {"<script>", false},
      {"a\"b", false},
      {"\xC3\xA9", false},
  };
  // Three requests have already used 000001 to 000003, so the first row expects 000004 and the
  // tenth 000013. The number advances whether or not the caller's id is kept.
  int made = 3;
  for (const auto& id : ids) {
    auto req = MakeRequest(http::verb::get, "/ok", {{"X-Request-Id", id.given}});
    ResponseWriter w;
    f.Serve(req, w);
    char seq[16];
    std::snprintf(seq, sizeof seq, "%06d", ++made);
    EXPECT_EQ(req.request_id, prefix + "-" + seq) << id.given.substr(0, 40);
    EXPECT_EQ(req.caller_request_id, id.kept ? id.given : "") << id.given.substr(0, 40);
    EXPECT_EQ(w.Header()["X-Request-Id"], id.kept ? id.given : prefix + "-" + seq) << id.given.substr(0, 40);
  }
  // The path is logged without its query: /ok?x=1 becomes path=/ok. bytes=4 is the length of
  // "fine", and caller_request_id comes last on the line.
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(msg=http method=GET path=/ok status=200 bytes=4 )"
                                                     R"(duration_ms=[0-9.e-]+ request_id=[^ ]+-000001 )"
                                                     R"(caller_request_id=abc\n$)")))
      << lines[0];
  EXPECT_NE(lines[1].find("status=404 bytes=14 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("request_id=" + prefix + "-000003"), std::string::npos) << lines[2];
  // The third request sent no id, so the field is left out altogether, not logged empty.
  EXPECT_EQ(lines[2].find("caller_request_id"), std::string::npos) << lines[2];
}

TEST(Middleware, LogsStatusZeroForAHandlerThatWroteNothing) {
  Fixture f(Routes());
  auto req = MakeRequest(http::verb::get, "/silent");
  ResponseWriter w;
  f.Serve(req, w);
  const auto lines = f.logs.Matching("path=/silent");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("status=0 bytes=0 "), std::string::npos) << lines[0];
}

TEST(Middleware, AFailingHandlerIsAnsweredCleanly) {
  Fixture f(Routes());
  {
    // Nothing of the half page survives: a plain 500 with the headers every
    // answer carries, and the log line says 500.
    auto req = MakeRequest(http::verb::get, "/throws", {{"X-Request-Id", "fault-1"}});
    ResponseWriter w;
    // True means that the chain itself absorbed the runtime_error. Compare the upgrade request at
    // the end, where the same route ends in AbortHandler.
    EXPECT_TRUE(f.Serve(req, w));
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.Body(), "");
    EXPECT_EQ(w.Header()["X-Request-Id"], "fault-1");
    EXPECT_TRUE(HasSecurityHeaders(w));
    EXPECT_EQ(w.Header().count(http::field::content_type), 0u);
    EXPECT_EQ(w.Header().count(http::field::cache_control), 0u);
    // Finds the line through caller_request_id=fault-1, which contains the searched text. at(0)
    // throws when no line matches, so a missing log line fails the test.
    EXPECT_NE(f.logs.Matching("request_id=fault-1").at(0).find("status=500"), std::string::npos);
    // The fault itself goes through the logger, under our id for the request.
    const auto faults = f.logs.Matching("handler gagal");
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("path=/throws"), std::string::npos) << faults[0];
    // The trailing space makes sure the id ends there, and is not merely the beginning of a longer
    // value.
    EXPECT_NE(faults[0].find("request_id=" + req.request_id + " "), std::string::npos) << faults[0];
    EXPECT_NE(faults[0].find("err=boom"), std::string::npos) << faults[0];
  }
  {
    // A guard whose service this process runs without (this server has no
    // database, so no sign-in service): 503, and the server goes on.
    auto mux = std::make_shared<Router>();
    // The guard comes from a server that already exists, so this router can't be handed to the
    // Fixture constructor and gets a second chain from the same server.
    mux->Group(f.server->requireUser()).Get("/mine", [](Request&, ResponseWriter& w) -> Task<void> {
      w.Write("mine");
      co_return;
    });
    const auto guarded = f.server->Chain(mux);
    auto req = MakeRequest(http::verb::get, "/mine");
    ResponseWriter w;
    qv::testing::RunAsync(f.io, guarded(req, w));
    EXPECT_EQ(w.Status(), 503);
    // The guard answers in the handler's place, so nothing the handler writes may show up.
    EXPECT_EQ(w.Body().find("mine"), std::string::npos);
    EXPECT_EQ(f.logs.Matching("layanan tidak tersedia").size(), 1u);
  }
  {
    // A request that asked to switch protocols gets no status at all.
    auto req = MakeRequest(http::verb::get, "/throws", {{"Connection", "keep-alive, Upgrade"}});
    // Connection is a comma-separated list, and Upgrade stands second in it, so the whole list has
    // to be searched.
    ResponseWriter w;
    EXPECT_FALSE(f.Serve(req, w));
  }
}

TEST(Middleware, RenderWritesPagesAndReplacesAFailedOne) {
  auto r = std::make_shared<Router>();
  // Still null while the routes are built: the handlers capture the variable by reference, and it
  // is filled further down, before the first request is served.
  std::unique_ptr<testing::Kit> kit;
  r->Get("/page", [&kit](Request& req, ResponseWriter& w) -> Task<void> {
    kit->render(req, w, [](std::string& out) { out += "<!doctype html><p>hi</p>"; });
    co_return;
  });
  r->Get("/form", [&kit](Request& req, ResponseWriter& w) -> Task<void> {
    // The status is set before render. A successful render keeps the 422, while in /broken the
    // same 422 is replaced by 500.
    w.WriteHeader(422);
    kit->render(req, w, [](std::string& out) { out += "<form></form>"; });
    co_return;
  });
  r->Get("/broken", [&kit](Request& req, ResponseWriter& w) -> Task<void> {
    w.WriteHeader(422);
    // render accepts callbacks that return nothing as well as ones that return a Result. This one
    // reports failure by value, /throwing by exception, and both must end in the same answer.
    kit->render(req, w, [](std::string& out) -> Result<void> {
      out += "<div>half";
      return Fail("komponen gagal");
    });
    co_return;
  });
  r->Get("/throwing", [&kit](Request& req, ResponseWriter& w) -> Task<void> {
    kit->render(req, w, [](std::string& out) {
      out += "<div>";
      throw std::runtime_error("bad data");
    });
    co_return;
  });
  Fixture f(r);
  // The kit belongs to a server of its own, but it shares the fixture's log, so render failures
  // can be read from f.logs.
  kit = testing::PlainKit(httpapi::testing::TestConfig(), f.logs.Logger());

  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {"/page", 200, "text/html; charset=utf-8", "<!doctype html><p>hi</p>"},
           {"/form", 422, "text/html; charset=utf-8", "<form></form>"},
           {"/broken", 500, "text/plain; charset=utf-8", "internal render error\n"},
           {"/throwing", 500, "text/plain; charset=utf-8", "internal render error\n"},
       }) {
    auto req = MakeRequest(http::verb::get, c.path);
    ResponseWriter w;
    f.Serve(req, w);
    EXPECT_EQ(w.Status(), c.status) << c.path;
    EXPECT_EQ(w.Header()[http::field::content_type], c.type) << c.path;
    EXPECT_EQ(w.Body(), c.body) << c.path;
  }
  const auto failures = f.logs.Matching("render gagal");
  // One failure each for /broken and /throwing, in the order of the table. The message is quoted
  // in the log because it contains a space, unlike err=boom in the recovery test.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_NE(failures[0].find("err=\"komponen gagal\" path=/broken request_id="), std::string::npos) << failures[0];
}

// Every HTML answer carries the site's policy, which allows its own
// scripts only; the sign-up page's adds the identity service's pinned
// release and the host its key names. Answers that are no document carry
// none.
TEST(Middleware, PagePolicyOnHTMLAnswers) {
  auto mux = std::make_shared<Router>();
  auto page = [](Request&, ResponseWriter& w) -> Task<void> {
    // The odd capitals are deliberate: the media type must be recognised whatever its case and
    // with a parameter after it.
    w.Header().set(http::field::content_type, "Text/HTML; charset=utf-8");
    w.Write("<p>hi</p>");
    co_return;
  };
  mux->Get("/page", page);
  // The same handler as /page, so any difference in policy comes from the path alone.
  mux->Get("/auth/sign-up", page);
  mux->Get("/json", [](Request&, ResponseWriter& w) -> Task<void> {
    w.Header().set(http::field::content_type, "application/json");
    w.Write("{}");
    co_return;
  });
  auto cfg = httpapi::testing::TestConfig();
  cfg.ClerkPublishableKey = "pk_test_Y2xlcmsuZXhhbXBsZS5jb20k";  // "clerk.example.com$"
  Fixture f(mux, cfg);
  const auto policy = [&](const char* path) {
    auto req = MakeRequest(http::verb::get, path);
    ResponseWriter w;
    f.Serve(req, w);
    // Copied into a string because the writer, and the header value with it, ends with this call.
    return std::string(w.Header()["Content-Security-Policy"]);
  };
  EXPECT_EQ(policy("/page"), PagePolicy());
  EXPECT_NE(policy("/page").find("script-src 'self';"), std::string::npos);
  EXPECT_EQ(policy("/page").find("unsafe"), std::string::npos);
  EXPECT_EQ(policy("/json"), "");
  EXPECT_EQ(policy("/nope"), "") << "the plain 404 of a request that wants no page";
  const auto signUp = policy("/auth/sign-up");
  // The release path ends in a slash, which in a content policy admits everything beneath it;
  // without the slash it would match that exact path only.
  EXPECT_NE(signUp.find("script-src 'self' https://cdn.jsdelivr.net/npm/@clerk/clerk-js@5.128.0/dist/ "
                        "https://clerk.example.com https://challenges.cloudflare.com;"),
            std::string::npos)
      << signUp;
  EXPECT_EQ(signUp.find("unsafe-eval"), std::string::npos);
  // Looks only at what directly follows 'self' in script-src, whereas the unsafe-eval check above
  // covers the whole policy.
  EXPECT_EQ(signUp.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
}

TEST(PagePolicy, FrontendHostFromThePublishableKey) {
  // A host is given only when the prefix, the encoding, the closing "$" and the name itself all
  // hold. Surrounding spaces are ignored, and test and live keys are treated alike; the same
  // payload behind sk_test_ gives none.
  const struct {
    const char* key;
    std::optional<std::string> host;
  } cases[] = {
      {"pk_test_Y2xlcmsuZXhhbXBsZS5jb20k", "clerk.example.com"},
      {" pk_live_Y2xlcmsuZXhhbXBsZS5jb20k ", "clerk.example.com"},
      {"pk_test_Y2xlcmsuZXhhbXBsZS5jb20", std::nullopt},  // no "$" at the end
      {"sk_test_Y2xlcmsuZXhhbXBsZS5jb20k", std::nullopt},
      {"pk_test_!!!", std::nullopt},
      // "evil.com; script-src *$": a name that would widen the policy.
      {"pk_test_ZXZpbC5jb207IHNjcmlwdC1zcmMgKiQ=", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ClerkFrontendHost(c.key), c.host) << c.key;
  EXPECT_EQ(SignUpPolicy(""), PagePolicy()) << "no form configured, nothing more allowed";
  // A key that is set but refused differs from an empty one: the policy still admits the pinned
  // release, but names no host from the key.
  const auto p = SignUpPolicy("pk_test_ZXZpbC5jb207IHNjcmlwdC1zcmMgKiQ=");
  EXPECT_EQ(p.find("evil"), std::string::npos) << p;
  EXPECT_NE(p.find("https://cdn.jsdelivr.net/npm/@clerk/clerk-js@5.128.0/dist/"), std::string::npos);
}

}  // namespace
}  // namespace qv::server
