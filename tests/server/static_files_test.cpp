// Files under /static/: types, ranges, folders, and the cache header on
// every answer, a miss included.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "httpapi/helpers.hpp"
#include "server/server.hpp"
#include "support/async.hpp"

namespace qv::server {
using namespace ::qv::httpapi;
using namespace ::qv::httpapi::testing;
namespace {

using ::qv::httpapi::testing::MakeRequest;

struct Answer {
  int status;
  std::string location, type, range, body;
  std::string cache;
};

class StaticFilesTest : public ::testing::Test {
protected:
  StaticFilesTest() {
    auto shared = std::make_shared<SharedState>();
    shared->staticFiles = StaticFiles({{"app.css", "body{color:red}"},
                                       {"app.js", "console.log(1)"},
                                       {"robots.txt", "User-agent: *\n"},
                                       {"icons/openai.svg", "<svg/>"},
                                       {"icons/a b.svg", "<svg/>"},
                                       {"blob.bin", "0123456789"}});
    server_ = Server::New(Deps{std::make_shared<const config::Config>(httpapi::testing::TestConfig()),
                               httpapi::testing::QuietLogger(), nullptr, nullptr, io_.get_executor(), shared});
    root_ = server_->Router();
  }

  Answer Get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
             http::verb verb = http::verb::get) {
    auto req = MakeRequest(verb, target, headers);
    ResponseWriter w;
    qv::testing::RunAsync(io_, root_(req, w));
    auto h = [&](http::field f) { return std::string(w.Header()[f]); };
    return {w.Status() == 0 ? 200 : w.Status(), h(http::field::location), h(http::field::content_type),
            h(http::field::content_range), w.Body(), h(http::field::cache_control)};
  }

  boost::asio::io_context io_;
  std::shared_ptr<Server> server_;
  Handler root_;
};

TEST_F(StaticFilesTest, Answers) {
  struct Case {
    std::string target, range;
    int status;
    std::string type, body, location = "", content_range = "";
  };
  const std::vector<Case> cases = {
      {"/static/app.css", "", 200, "text/css; charset=utf-8", "body{color:red}"},
      {"/static/app.js", "", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/static/robots.txt", "", 200, "text/plain; charset=utf-8", "User-agent: *\n"},
      {"/static/icons/openai.svg", "", 200, "image/svg+xml", "<svg/>"},
      {"/static/icons/a%20b.svg", "", 200, "image/svg+xml", "<svg/>"},
      // Dot segments resolve inside the static folder only.
      {"/static/icons/../app.css", "", 200, "text/css; charset=utf-8", "body{color:red}"},
      {"/static/../static/app.css", "", 404, "text/plain; charset=utf-8", "404 not found\n"},
      {"/static/missing.css", "", 404, "text/plain; charset=utf-8", "404 not found\n"},
      {"/static/../../etc/passwd", "", 404, "text/plain; charset=utf-8", "404 not found\n"},
      {"/static/blob.bin", "bytes=2-4", 206, "application/octet-stream", "234", "", "bytes 2-4/10"},
      {"/static/blob.bin", "bytes=7-", 206, "application/octet-stream", "789", "", "bytes 7-9/10"},
      {"/static/blob.bin", "bytes=-3", 206, "application/octet-stream", "789", "", "bytes 7-9/10"},
      {"/static/blob.bin", "bytes=8-100", 206, "application/octet-stream", "89", "", "bytes 8-9/10"},
      {"/static/blob.bin", "bytes=0-1,4-5", 200, "application/octet-stream", "0123456789"},
      {"/static/blob.bin", "bytes=10-", 416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n", "",
       "bytes */10"},
      {"/static/blob.bin", "lines=1-2", 416, "text/plain; charset=utf-8", "invalid range\n"},
      {"/static/icons", "", 301, "", "", "icons/"},
      {"/static/app.css/", "", 301, "", "", "../app.css"},
      {"/static/icons/", "", 200, "text/html; charset=utf-8",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"a%20b.svg\">a b.svg</a>\n<a href=\"openai.svg\">openai.svg</a>\n</pre>\n"},
      {"/static/", "", 200, "text/html; charset=utf-8",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"app.css\">app.css</a>\n<a href=\"app.js\">app.js</a>\n<a href=\"blob.bin\">blob.bin</a>\n"
       "<a href=\"icons/\">icons/</a>\n<a href=\"robots.txt\">robots.txt</a>\n</pre>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.range);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    const auto a = Get(c.target, headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.location, c.location);
    EXPECT_EQ(a.range, c.content_range);
    EXPECT_EQ(a.cache, "public, max-age=3600");
  }
  // "/static" itself is no route.
  const auto bare = Get("/static");
  EXPECT_EQ(bare.status, 404);
  EXPECT_EQ(bare.cache, "");
}

}  // namespace
}  // namespace qv::server
