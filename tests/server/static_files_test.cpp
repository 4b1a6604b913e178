// Files under /static/: types, ranges, unlisted folders, the cache header on every
// answer (a miss included), the codings a client accepts, versioned names.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>

#include "httpapi/helpers.hpp"
#include "platform/embed/embed.hpp"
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

// Runs the whole router over a handful of small files held in memory, whose complete contents the
// tests can write out. There is no database or Redis here, so a test may ask just for paths that
// are answered without them.
class StaticFilesTest : public ::testing::Test {
protected:
  StaticFilesTest() {
    auto shared = std::make_shared<SharedState>();
    shared->staticFiles = StaticFiles({{"app.css", "body{color:red}"},
                                       {"app.js", "console.log(1)"},
                                       {"robots.txt", "User-agent: *\n"},
                                       {"icons/openai.svg", "<svg/>"},
                                       {"icons/a b.svg", "<svg/>"},
                                       {"blob.bin", "0123456789"},
                                       {"brand.svg", "<svg brand/>"}});
    // The two null pointers stand where the database and Redis would be. The shared state brings
    // the file set above, which includes the brand.svg served as /favicon.ico.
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
    // A status of 0 means that none was written, and is reported as 200.
    return {w.Status() == 0 ? 200 : w.Status(), h(http::field::location), h(http::field::content_type),
            h(http::field::content_range), w.Body(), h(http::field::cache_control)};
  }

  // Declared first so that it is destroyed last: server_ was given its executor, and members are
  // destroyed in reverse order.
  boost::asio::io_context io_;
  std::shared_ptr<Server> server_;
  Handler root_;
};

// A browser that asks for a page the site does not have gets a page with a
// way back; the API, system routes and static files keep the plain answer.
TEST_F(StaticFilesTest, MissingPagesAnswerBrowsersWithAPage) {
  // Accepting HTML is needed for the page but not enough: the last two rows accept it and still
  // get plain text, because of where their paths lie.
  const struct {
    std::string target, accept;
    bool page;
  } cases[] = {
      {"/no-such-page", "text/html,application/xhtml+xml", true},
      {"/dashboard/nope/deeper", "text/html", true},
      {"/no-such-page", "", false},
      {"/no-such-page", "application/json", false},
      {"/api/system/nope", "text/html", false},
      {"/static/missing.css", "text/html", false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.accept.empty()) headers.emplace_back("Accept", c.accept);
    const auto a = Get(c.target, headers);
    EXPECT_EQ(a.status, 404) << c.target;
    if (c.page) {
      EXPECT_EQ(a.type, "text/html; charset=utf-8") << c.target;
      EXPECT_NE(a.body.find("Halaman tidak ditemukan"), std::string::npos) << c.target;
      EXPECT_NE(a.body.find(R"(href="/")"), std::string::npos) << c.target;
    } else {
      EXPECT_EQ(a.body, "404 not found\n") << c.target << " " << c.accept;
    }
  }
}

// A method the path does not take: a browser gets the page of the 405 with
// the router's Allow headers; other callers keep the bare 405.
TEST_F(StaticFilesTest, WrongMethodAnswersBrowsersWithAPageAndKeepsAllow) {
  const struct {
    std::string target, accept;
    bool page;
  } cases[] = {
      {"/favicon.ico", "text/html,application/xhtml+xml", true},
      {"/favicon.ico", "", false},
      {"/favicon.ico", "application/json", false},
      {"/api/system/health", "text/html", false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.accept.empty()) headers.emplace_back("Accept", c.accept);
    // DELETE stands for the wrong method, on paths that do answer GET.
    auto req = MakeRequest(http::verb::delete_, c.target, headers);
    ResponseWriter w;
    qv::testing::RunAsync(io_, root_(req, w));
    const std::string label = c.target + " [" + c.accept + "]";
    EXPECT_EQ(w.Status(), 405) << label;
    // Allow may arrive as several fields of the same name, and reading the header by name would
    // give just one. They are gathered first, so that GET is found wherever it stands.
    std::vector<std::string> allow;
    for (const auto& f : w.Header()) {
      if (f.name() == http::field::allow) allow.emplace_back(f.value());
    }
    EXPECT_NE(std::ranges::find(allow, "GET"), allow.end()) << label;
    // The doctype tells the styled page from the bare answer, and is checked in both directions.
    const bool styled = w.Body().find("<!doctype html>") != std::string::npos;
    EXPECT_EQ(styled, c.page) << label << " " << w.Body();
    if (c.page) {
      EXPECT_EQ(std::string(w.Header()[http::field::content_type]), "text/html; charset=utf-8") << label;
      EXPECT_NE(w.Body().find(">405<"), std::string::npos) << label;
      EXPECT_NE(w.Body().find(R"(href="/")"), std::string::npos) << label;
    }
  }
}

TEST_F(StaticFilesTest, Answers) {
  struct Case {
    std::string target, range;
    int status;
    std::string type, body, location = "", content_range = "";
  };
  // blob.bin holds ten bytes, numbered 0 to 9. "bytes=-3" means the last three, so 7-9, and
  // "bytes=8-100" is cut to 8-9. A request for two parts gets the whole file with 200. "bytes=10-"
  // starts behind the last byte and is answered 416 with the size, while an unknown unit gets a
  // 416 without it. A trailing slash on a file redirects to "../app.css", relative to the address
  // asked for.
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
      // Browsers ask for the icon at the root.
      {"/favicon.ico", "", 200, "image/svg+xml", "<svg brand/>"},
      {"/static/blob.bin", "bytes=2-4", 206, "application/octet-stream", "234", "", "bytes 2-4/10"},
      {"/static/blob.bin", "bytes=7-", 206, "application/octet-stream", "789", "", "bytes 7-9/10"},
      {"/static/blob.bin", "bytes=-3", 206, "application/octet-stream", "789", "", "bytes 7-9/10"},
      {"/static/blob.bin", "bytes=8-100", 206, "application/octet-stream", "89", "", "bytes 8-9/10"},
      {"/static/blob.bin", "bytes=0-1,4-5", 200, "application/octet-stream", "0123456789"},
      {"/static/blob.bin", "bytes=10-", 416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n", "",
       "bytes */10"},
      {"/static/blob.bin", "lines=1-2", 416, "text/plain; charset=utf-8", "invalid range\n"},
      {"/static/app.css/", "", 301, "", "", "../app.css"},
      // Folders are never listed.
      {"/static/icons", "", 404, "text/plain; charset=utf-8", "404 not found\n"},
      {"/static/icons/", "", 404, "text/plain; charset=utf-8", "404 not found\n"},
      {"/static/", "", 404, "text/plain; charset=utf-8", "404 not found\n"},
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
    // Checked for each row, so misses, redirects and bad ranges carry the header as well as the
    // files.
    EXPECT_EQ(a.cache, "public, max-age=3600");
  }
  // "/static" itself is no route.
  const auto bare = Get("/static");
  EXPECT_EQ(bare.status, 404);
  EXPECT_EQ(bare.cache, "");
}

// A text file with both codings and a hash, and an image with a hash only.
TEST(StaticFilesCodings, VersionedNamesAndCodingsByAcceptEncoding) {
  // The fields are path, plain bytes, gzip bytes, brotli bytes and hash. The coded bytes are mere
  // labels, so the body shows which one was picked. old.css has no hash, so no versioned name is
  // tried for it.
  StaticFiles files({{"app.js", "plain-js", "gzip-js", "br-js", "0123456789ab"},
                     {"logo.png", "png-bytes", "", "", "ba9876543210"},
                     {"old.css", "plain-css", "gzip-css"}});
  struct Case {
    std::string rel, accept, range;
    int status;
    std::string body, encoding, vary, cache;
  };
  // The second value is a marker and not a real policy: finding it afterwards proves that Serve
  // left the caller's header alone.
  const std::string year = "public, max-age=31536000, immutable", hour = "caller's";
  // "br;q=0" rules brotli out, so gzip is next. Vary depends on whether the file has codings, not
  // on what was sent: the plain answer for app.js has it, and logo.png has none. The long cache
  // goes with a 200 or 206 under the versioned name, while a 416 or 404 keeps the caller's header.
  const std::vector<Case> cases = {
      {"app.0123456789ab.js", "gzip, deflate, br", "", 200, "br-js", "br", "Accept-Encoding", year},
      {"app.0123456789ab.js", "gzip", "", 200, "gzip-js", "gzip", "Accept-Encoding", year},
      {"app.0123456789ab.js", "br;q=0, gzip", "", 200, "gzip-js", "gzip", "Accept-Encoding", year},
      {"app.0123456789ab.js", "", "", 200, "plain-js", "", "Accept-Encoding", year},
      {"app.0123456789ab.js", "identity", "", 200, "plain-js", "", "Accept-Encoding", year},
      // A part is always of the plain bytes.
      {"app.0123456789ab.js", "br", "bytes=0-4", 206, "plain", "", "Accept-Encoding", year},
      {"app.0123456789ab.js", "br", "bytes=99-", 416, "invalid range: failed to overlap\n", "", "Accept-Encoding",
       hour},
      // The plain name keeps the short cache the caller set.
      {"app.js", "br", "", 200, "br-js", "br", "Accept-Encoding", hour},
      {"old.css", "gzip, br", "", 200, "gzip-css", "gzip", "Accept-Encoding", hour},
      {"logo.ba9876543210.png", "gzip, br", "", 200, "png-bytes", "", "", year},
      // Another version than the one built in is not there.
      {"app.000000000000.js", "gzip", "", 404, "404 not found\n", "", "", hour},
      {"app.0123456789ab.css", "gzip", "", 404, "404 not found\n", "", "", hour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + " [" + c.accept + "] " + c.range);
    std::vector<std::pair<std::string, std::string>> headers{{"Accept-Encoding", c.accept}};
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    auto req = MakeRequest(http::verb::get, "/static/" + c.rel, headers);
    ResponseWriter w;
    // Set before Serve, as the server's route would do, so the test can tell whether Serve
    // replaced it.
    w.Header().set(http::field::cache_control, hour);
    files.Serve(req, w, c.rel);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.Header()[http::field::content_encoding], c.encoding);
    EXPECT_EQ(w.Header()[http::field::vary], c.vary);
    EXPECT_EQ(w.Header()[http::field::cache_control], c.cache);
  }
  // Versioned names are published besides the plain ones, not counted as files.
  EXPECT_EQ(files.Size(), 3u);
}

// The program's own files: every text file of the front end leaves coded
// for a client that accepts gzip, and the coding is the file itself.
TEST(StaticFilesCodings, EmbeddedTextFilesAreCodedAndVersioned) {
  const StaticFiles files = StaticFiles::Embedded();
  for (const auto& f : embed::All()) {
    if (!f.path.starts_with("static/")) continue;
    // Drops the seven characters of "static/", since Serve takes names relative to that folder.
    const std::string rel = std::string(f.path.substr(7));
    const bool text = rel.ends_with(".js") || rel.ends_with(".css") || rel.ends_with(".svg");
    SCOPED_TRACE(rel);
    // With an empty hash VersionedName returns the plain name, and the check for the long cache
    // would then be testing the wrong address.
    ASSERT_EQ(f.hash.size(), 12u);
    const std::string versioned = embed::VersionedName(rel, f.hash);
    auto req = MakeRequest(http::verb::get, "/static/" + versioned, {{"Accept-Encoding", "gzip"}});
    ResponseWriter w;
    files.Serve(req, w, versioned);
    ASSERT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header()[http::field::cache_control], "public, max-age=31536000, immutable");
    // Text files below 1024 bytes need not be coded here. For larger ones the gzip form must be
    // less than half the size and unpack to the same bytes.
    if (text && f.data.size() >= 1024) {
      ASSERT_EQ(w.Header()[http::field::content_encoding], "gzip");
      EXPECT_LT(w.Body().size(), f.data.size() / 2);
      EXPECT_EQ(httpapi::testing::Gunzip(w.Body()), f.data);
    }
  }
}

TEST(StaticFilesCodings, VersionedName) {
  // The hash goes before the last dot of the last path segment: "app.min.js" becomes
  // "app.min.0123456789ab.js". The dot in the folder "icons.d" does not count, and neither does
  // the leading dot of ".hidden", so both names get the hash at their end. An empty hash leaves
  // the name as it is.
  const struct {
    const char *path, *hash, *want;
  } cases[] = {
      {"app.js", "0123456789ab", "app.0123456789ab.js"},
      {"icons/openai.svg", "0123456789ab", "icons/openai.0123456789ab.svg"},
      {"icons.d/README", "0123456789ab", "icons.d/README.0123456789ab"},
      {".hidden", "0123456789ab", ".hidden.0123456789ab"},
      {"app.min.js", "0123456789ab", "app.min.0123456789ab.js"},
      {"app.js", "", "app.js"},
  };
  for (const auto& c : cases) EXPECT_EQ(embed::VersionedName(c.path, c.hash), c.want) << c.path;
}

}  // namespace
}  // namespace qv::server
