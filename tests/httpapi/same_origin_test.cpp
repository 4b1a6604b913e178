// The cross-site refusal: which requests may act on the site, judged by
// Sec-Fetch-Site, Origin and Referer against the request's own origin and
// the public one, with the paths that authenticate otherwise left alone.
#include <gtest/gtest.h>

#include "httpapi/client_ip.hpp"
#include "httpapi/helpers.hpp"
#include "httpapi/same_origin.hpp"
#include "support/async.hpp"

namespace qv::httpapi {
namespace {

using testing::MakeRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The site as the browser sees it: the public address and, behind it, the
// server at app.test:3000.
constexpr std::string_view kAppURL = "https://quorvel.example/";

// What one request leaves behind, copied out so that it outlives the router and the response
// writer that Serve builds for it.
struct Outcome {
  int status = 0;
  // Kept apart from the status because a refusal has to stop the handler: an answer of 403 after
  // the handler ran would still have let the request act.
  bool ran = false;
  std::string body;
  std::string type;
};

// Builds a new router for each call, so no case depends on an earlier one. By default the peer is
// a public address and no proxy is trusted; a test of forwarded headers has to pass both remote
// and trusted_proxies.
Outcome Serve(http::verb verb, std::string target, Headers headers, std::string remote = "203.0.113.7:40000",
              std::string_view trusted_proxies = "") {
  Router r;
  // The listed prefixes skip the check. They match whole path segments, which is why /v1beta needs
  // an entry of its own beside /v1 and why /v1x/anything is still checked.
  r.Use(RequireSameOrigin(kAppURL, {"/v1", "/v1beta", "/api/webhooks"}));
  bool ran = false;
  // The route takes every method and path, so a false ran points to the middleware and not to a
  // missing route.
  r.Any("/*", [&ran](Request&, ResponseWriter& w) -> Task<void> {
    ran = true;
    w.Write("done");
    co_return;
  });
  auto req = MakeRequest(verb, std::move(target), std::move(headers), std::move(remote));
  // Has to come before r.Serve: this step weighs the peer address against the trusted ranges, and
  // the HTTPS test relies on its outcome when the origin is judged.
  realIP(req, IPRanges::Parse(trusted_proxies).value());
  ResponseWriter w;
  // Runs the coroutine to its end before ran and w are read; the handler holds a reference to the
  // local ran, so it must not outlive this call.
  qv::testing::RunAsync(r.Serve(req, w));
  // The content type is copied into a string because w, which owns the header, goes away on
  // return.
  return {w.Status(), ran, w.Body(), std::string(w.Header()[http::field::content_type])};
}

// The table has three groups: requests let through on their headers, requests refused on them, and
// requests where the method or path decides. The last group reuses a foreign Origin, so its passes
// cannot come from a match; its closing case, /v1x, is refused.
TEST(SameOrigin, WhoMayAct) {
  const auto post = http::verb::post;
  const struct {
    const char* name;
    http::verb verb;
    const char* target;
    Headers headers;
    bool allowed;
  } cases[] = {
      {"no browser headers: the session alone judges", post, "/dashboard/orgs", {{"Host", "app.test:3000"}}, true},
      {"same origin", post, "/dashboard/orgs",
       {{"Host", "app.test:3000"}, {"Origin", "http://app.test:3000"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"public origin through a proxy", post, "/auth/sign-in",
       {{"Host", "10.0.0.5:3000"}, {"Origin", "https://quorvel.example"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"default port written out", post, "/auth/sign-in", {{"Host", "app.test:80"}, {"Origin", "http://app.test"}}, true},
      {"letter case of the host", post, "/auth/sign-in", {{"Host", "APP.test:3000"}, {"Origin", "http://app.test:3000"}}, true},
      {"same-origin Referer without Origin", post, "/org/switch",
       {{"Host", "app.test:3000"}, {"Referer", "http://app.test:3000/dashboard?x=1"}}, true},
      {"typed by the user", post, "/auth/sign-out", {{"Host", "app.test:3000"}, {"Sec-Fetch-Site", "none"}}, true},
      {"fetch metadata alone, same origin", post, "/auth/sign-out",
       {{"Host", "app.test:3000"}, {"Sec-Fetch-Site", "same-origin"}}, true},

      {"another site", post, "/admin/users/u1/role",
       {{"Host", "app.test:3000"}, {"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}}, false},
      {"same site, other port", post, "/dashboard/keys",
       {{"Host", "app.test:3000"}, {"Origin", "http://app.test:4000"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"other port by Origin alone", post, "/dashboard/keys", {{"Host", "app.test:3000"}, {"Origin", "http://app.test:4000"}},
       false},
      {"other scheme of the same host", post, "/dashboard/keys",
       {{"Host", "app.test:3000"}, {"Origin", "https://app.test:3000"}}, false},
      {"same-site fetch metadata with a matching Origin", post, "/auth/sign-in",
       {{"Host", "app.test:3000"}, {"Origin", "http://app.test:3000"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"cross-site fetch metadata alone", post, "/auth/sign-out", {{"Host", "app.test:3000"}, {"Sec-Fetch-Site", "cross-site"}},
       false},
      {"opaque origin", post, "/auth/sign-in", {{"Host", "app.test:3000"}, {"Origin", "null"}}, false},
      {"Referer from another port", post, "/org/switch",
       {{"Host", "app.test:3000"}, {"Referer", "http://app.test:4000/attack.html"}}, false},
      {"Origin wins over a same-origin Referer", post, "/org/switch",
       {{"Host", "app.test:3000"}, {"Origin", "http://evil.example"}, {"Referer", "http://app.test:3000/"}}, false},
      {"lookalike host", post, "/auth/sign-in", {{"Host", "app.test:3000"}, {"Origin", "http://app.test:3000.evil.example"}},
       false},
      {"other methods are checked too", http::verb::delete_, "/dashboard/keys/k1",
       {{"Host", "app.test:3000"}, {"Origin", "https://evil.example"}}, false},

      {"reading is never refused", http::verb::get, "/dashboard",
       {{"Host", "app.test:3000"}, {"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"the API authenticates by key", post, "/v1/chat/completions",
       {{"Host", "app.test:3000"}, {"Origin", "https://evil.example"}}, true},
      {"the API's other prefix", post, "/v1beta/models/m:generateContent",
       {{"Host", "app.test:3000"}, {"Origin", "https://evil.example"}}, true},
      {"a signed webhook", post, "/api/webhooks/clerk", {{"Host", "app.test:3000"}, {"Origin", "https://evil.example"}}, true},
      {"a prefix is a whole segment", post, "/v1x/anything", {{"Host", "app.test:3000"}, {"Origin", "https://evil.example"}},
       false},
  };
  for (const auto& c : cases) {
    const auto got = Serve(c.verb, c.target, c.headers);
    EXPECT_EQ(got.ran, c.allowed) << c.name;
    // The handler sets no status, so 200 is what a plain Write leaves.
    EXPECT_EQ(got.status, c.allowed ? 200 : 403) << c.name;
  }
}

// The calls vary the peer, the proxy list and the scheme in Origin one at a time, to show that
// X-Forwarded-Proto counts only when the peer is in the trusted list.
TEST(SameOrigin, HttpsThroughOurOwnProxyOnly) {
  // The host differs from the one in kAppURL, so a pass can only come from the request's own
  // origin.
  const Headers headers = {{"Host", "app.test:3000"}, {"Origin", "https://app.test:3000"}, {"X-Forwarded-Proto", "https"}};
  EXPECT_TRUE(Serve(http::verb::post, "/dashboard/orgs", headers, "127.0.0.1:5000", "127.0.0.1").ran);
  // A client on the open internet cannot claim the scheme itself, and
  // neither can one on loopback while no proxy is configured.
  EXPECT_FALSE(Serve(http::verb::post, "/dashboard/orgs", headers, "203.0.113.7:40000", "127.0.0.1").ran);
  EXPECT_FALSE(Serve(http::verb::post, "/dashboard/orgs", headers, "127.0.0.1:5000").ran);
  // Behind that proxy the site is HTTPS only: its host's plain-HTTP origin
  // is another one.
  const Headers plain = {{"Host", "app.test:3000"}, {"Origin", "http://app.test:3000"}, {"X-Forwarded-Proto", "https"}};
  EXPECT_FALSE(Serve(http::verb::post, "/dashboard/orgs", plain, "127.0.0.1:5000", "127.0.0.1").ran);
}

TEST(SameOrigin, TheRefusalIsAPageOrJson) {
  // Sends no Accept header, so this shows the form a refusal takes when the client states no
  // preference.
  const auto page = Serve(http::verb::post, "/dashboard/orgs", {{"Host", "app.test:3000"}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(page.status, 403);
  // Compares only the start, which leaves room for parameters such as a charset after the media
  // type.
  EXPECT_TRUE(page.type.starts_with("text/html")) << page.type;
  EXPECT_NE(page.body.find("403"), std::string::npos);
  // "done" is the handler's output; finding it would mean the protected action ran behind the
  // error page.
  EXPECT_EQ(page.body.find("done"), std::string::npos);
  // Differs from the page request in both path and Accept, so the pair does not show which of the
  // two selects JSON.
  const auto json = Serve(http::verb::post, "/api/system/dashboard/key",
                          {{"Host", "app.test:3000"}, {"Origin", "https://evil.example"}, {"Accept", "application/json"}});
  EXPECT_EQ(json.status, 403);
  EXPECT_TRUE(json.type.starts_with("application/json")) << json.type;
}

// An origin is the scheme, lower-case host and port, with the port dropped when it is the scheme's
// default: 443 vanishes from https but stays on http. Text that is no plain http or https URL
// yields none, including one with user info or with a port such as "3000.evil.example".
TEST(SameOrigin, OriginOf) {
  const struct {
    const char* url;
    const char* origin;  // "" for none
  } cases[] = {
      {"https://Quorvel.Example/path?q", "https://quorvel.example"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"https://a.example:443/", "https://a.example"},
      {"http://a.example:443/", "http://a.example:443"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"http://app.test:3000.evil.example", ""},
      {"null", ""},
      {"/relative", ""},
      {"ftp://a.example/", ""},
      {"http://user:pw@a.example/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // A missing origin is turned into "" so that one string comparison serves both kinds of row.
    EXPECT_EQ(OriginOf(c.url).value_or(""), c.origin) << c.url;
  }
}

}  // namespace
}  // namespace qv::httpapi
