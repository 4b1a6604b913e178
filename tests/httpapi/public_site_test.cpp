// The public site's handlers against the test database and Redis: the
// landing page, the catalog page and its panel, the frame's cached probes,
// and what each answers when a service is missing.
#include <gtest/gtest.h>

#include "db/sqlc/models.hpp"
#include "httpapi/storage.hpp"

namespace qv::httpapi {
namespace {

using testing::MakeRequest;

// A copy of what a handler wrote, which outlives the ResponseWriter that Get creates for each
// call.
struct Answer {
  int status = 0;
  std::string type;
  std::string body;
  int Status() const { return status; }
  const std::string& Body() const { return body; }
};

// Calls the handlers directly, without the router, so its guards and route matching play no part
// in these tests.
class PublicSite : public testing::Storage {
protected:
  Answer Get(Server& s, const std::string& target, bool signedIn = false) {
    auto req = MakeRequest(http::verb::get, target);
    // A signed-in visitor is simply a request that carries a User; no session is created.
    if (signedIn) req.Put(sqlcgen::User{.ID = "u1", .Email = "a@example.com"});
    ResponseWriter w;
    // The panel has to be tested first, because its path also starts with "/model/catalog".
    if (target.starts_with("/model/catalog/panel")) {
      Run(s.handlePublicCatalogPanel(req, w));
    } else if (target.starts_with("/model/catalog")) {
      Run(s.handlePublicCatalog(req, w));
    } else {
      Run(s.handleLanding(req, w));
    }
    return {w.Status(), std::string(w.Header()[http::field::content_type]), w.Body()};
  }

  // Builds a server on the fixture's database and Redis addresses. With stores false both handles
  // are null while the addresses stay set, which is how a missing service is played here.
  std::shared_ptr<Server> WithConfig(config::Config cfg, bool stores) {
    cfg.DatabaseURL = db_->url();
    cfg.RedisURL = qv::testing::RedisURL();
    return Server::New(Deps{std::make_shared<const config::Config>(cfg), logs_.Logger(),
                            stores ? db::New(db_->SharedPool()) : nullptr, stores ? rdb_ : nullptr, executor_,
                            nullptr});
  }
};

TEST_F(PublicSite, LandingByStateAndApplicationURL) {
  auto cfg = testing::TestConfig();
  // The outer spaces and the trailing slash must go, and the /v1 already present must not be added
  // a second time.
  cfg.AppURL = "  https://gw.example.com/v1/ ";
  auto s = WithConfig(cfg, true);

  auto out = Get(*s, "/");
  EXPECT_EQ(out.Status(), 200);
  EXPECT_EQ(out.type, "text/html; charset=utf-8");
  // The quotes are expected in escaped form, since the URL is shown inside HTML.
  EXPECT_NE(out.Body().find("+ base_url = &#34;https://gw.example.com/v1&#34;"), std::string::npos);
  EXPECT_NE(out.Body().find(" Operational</a>"), std::string::npos);
  EXPECT_NE(out.Body().find(">Dapatkan API key</a>"), std::string::npos);
  EXPECT_EQ(out.Body().find(">Buka dashboard</a>"), std::string::npos);

  auto in = Get(*s, "/", true);
  EXPECT_EQ(in.Status(), 200);
  EXPECT_EQ(in.Body().find(">Dapatkan API key</a>"), std::string::npos);
  EXPECT_NE(in.Body().find(">Buka dashboard</a>"), std::string::npos);
}

// Page probes may be reused for a while, but the health endpoint has to read the database on each
// request.
TEST_F(PublicSite, ProbesAreCachedWhileHealthStaysLive) {
  auto landing = MakeRequest(http::verb::get, "/");
  // The first call fills the cache, so it has to come before the insert below.
  const auto first = Run(server_->publicProbes(landing));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].Name, "Postgres");
  EXPECT_NE(first[0].Detail.find("users=0"), std::string::npos) << first[0].Detail;

  // Written straight to the database, so nothing tells the server that its count of 0 is out of
  // date.
  Sql("INSERT INTO users (id, email, role) VALUES ('u-probe', 'p@example.com', 'USER')");
  auto req = MakeRequest(http::verb::get, "/model/catalog");
  // A different page gets the same cached result, which shows that the cache is not kept per path.
  const auto cached = Run(server_->publicProbes(req));
  EXPECT_EQ(cached[0].Detail, first[0].Detail) << "read again within the cache period";

  ResponseWriter w;
  auto health = MakeRequest(http::verb::get, "/api/system/health");
  Run(server_->handleHealth(health, w));
  // The same server now reports the new row, so the old count above came from the cache and not
  // from a failed insert.
  EXPECT_NE(w.Body().find("users=1"), std::string::npos) << w.Body();
}

TEST_F(PublicSite, MissingServicesGiveEmptyAnswersNotFaults) {
  auto lonely = WithConfig(testing::TestConfig(), false);

  auto landing = Get(*lonely, "/");
  EXPECT_EQ(landing.Status(), 200);
  EXPECT_NE(landing.Body().find(" Degraded</a>"), std::string::npos);

  auto page = Get(*lonely, "/model/catalog?model=gpt-4o");
  EXPECT_EQ(page.Status(), 200);
  EXPECT_NE(page.Body().find("Katalog masih kosong"), std::string::npos);
  EXPECT_NE(page.Body().find(" Degraded</a>"), std::string::npos);

  // With a model, without one, and with a "+", which stands for a space in a query. Each gives an
  // empty page with status 200.
  for (const char* target : {"/model/catalog/panel?model=gpt-4o", "/model/catalog/panel", "/model/catalog/panel?model=+"}) {
    auto panel = Get(*lonely, target);
    EXPECT_EQ(panel.Status(), 200) << target;
    EXPECT_EQ(panel.type, "text/html; charset=utf-8") << target;
    EXPECT_EQ(panel.Body(), "") << target;
  }
  // Missing stores are an expected state and must not fill the log with catalog errors.
  EXPECT_TRUE(logs_.Matching("katalog publik").empty());
}

}  // namespace
}  // namespace qv::httpapi
