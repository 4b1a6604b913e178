// The public site's handlers against the test database and Redis: the
// landing page, the catalog page and its panel, the frame's cached probes,
// and what each answers when a service is missing.
#include <gtest/gtest.h>

#include "db/sqlc/models.hpp"
#include "httpapi/session.hpp"
#include "server/storage.hpp"
#include "web/publicsite/publicsite.hpp"
#include "site/catalog_seed.hpp"
#include "views/render.hpp"

namespace qv::web::publicsite {
using namespace ::qv::server::testing;
using ::qv::server::Server;
using namespace ::qv::httpapi::testing;
namespace {

using ::qv::httpapi::testing::MakeRequest;

using ::qv::views::test::Count;

struct Answer {
  int status = 0;
  std::string type;
  std::string body;
  int Status() const { return status; }
  const std::string& Body() const { return body; }
};

class PublicSite : public Storage {
protected:
  Answer Get(Server& s, const std::string& target, bool signedIn = false) {
    auto req = MakeRequest(http::verb::get, target);
    if (signedIn) req.Put(sqlcgen::User{.ID = "u1", .Email = "a@example.com"});
    ResponseWriter w;
    Run(s.Router()(req, w));
    return {w.Status(), std::string(w.Header()[http::field::content_type]), w.Body()};
  }

  // Without stores: a database that does not answer, no Redis, and a
  // keyring that does not load, so no catalog either.
  std::shared_ptr<Server> WithConfig(config::Config cfg, bool stores) {
    cfg.DatabaseURL = db_->url();
    cfg.RedisURL = qv::testing::RedisURL();
    if (!stores) cfg.EncryptionKeys = "not a keyring";
    return Server::New(server::Deps{std::make_shared<const config::Config>(cfg), logs_.Logger(),
                                    db::New(stores ? db_->SharedPool() : db_->ClosedPool()), stores ? rdb_ : nullptr,
                                    executor_, nullptr});
  }
};

TEST_F(PublicSite, LandingByStateAndApplicationURL) {
  auto cfg = httpapi::testing::TestConfig();
  cfg.AppURL = "  https://gw.example.com/v1/ ";
  auto s = WithConfig(cfg, true);

  auto out = Get(*s, "/");
  EXPECT_EQ(out.Status(), 200);
  EXPECT_EQ(out.type, "text/html; charset=utf-8");
  EXPECT_NE(out.Body().find("+ base_url = &#34;https://gw.example.com/v1&#34;"), std::string::npos);
  EXPECT_NE(out.Body().find(" Operational</a>"), std::string::npos);
  // Sign-up is closed (no identity service configured): every call to
  // action leads to sign-in, none to the refusal.
  EXPECT_EQ(out.Body().find("/auth/sign-up"), std::string::npos);
  EXPECT_NE(out.Body().find(">Masuk</a>"), std::string::npos);
  EXPECT_EQ(out.Body().find(">Buka dashboard</a>"), std::string::npos);

  auto in = Get(*s, "/", true);
  EXPECT_EQ(in.Status(), 200);
  EXPECT_EQ(in.Body().find(">Dapatkan API key</a>"), std::string::npos);
  EXPECT_NE(in.Body().find(">Buka dashboard</a>"), std::string::npos);
}

TEST_F(PublicSite, ProbesAreCachedWhileHealthStaysLive) {
  Handlers site(Deps{.pages = server_->pageDeps(), .catalog = nullptr, .probes = [s = server_] { return s->collectProbes(); }});
  auto landing = MakeRequest(http::verb::get, "/");
  const auto first = Run(site.publicProbes(landing));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].Name, "Postgres");
  EXPECT_NE(first[0].Detail.find("users=0"), std::string::npos) << first[0].Detail;

  Sql("INSERT INTO users (id, email, role) VALUES ('u-probe', 'p@example.com', 'USER')");
  auto req = MakeRequest(http::verb::get, "/model/catalog");
  const auto cached = Run(site.publicProbes(req));
  EXPECT_EQ(cached[0].Detail, first[0].Detail) << "read again within the cache period";

  ResponseWriter w;
  auto health = MakeRequest(http::verb::get, "/api/system/health");
  sqlcgen::User admin;
  admin.Role = sqlcgen::Role::ADMIN;
  httpapi::WithUser(health, std::move(admin));  // the counts are an administrator's to see
  Run(server_->handleHealth(health, w));
  EXPECT_NE(w.Body().find("users=1"), std::string::npos) << w.Body();
}

TEST_F(PublicSite, MissingServicesGiveEmptyAnswersNotFaults) {
  auto lonely = WithConfig(httpapi::testing::TestConfig(), false);

  auto landing = Get(*lonely, "/");
  EXPECT_EQ(landing.Status(), 200);
  EXPECT_NE(landing.Body().find(" Degraded</a>"), std::string::npos);

  auto page = Get(*lonely, "/model/catalog?model=gpt-4o");
  EXPECT_EQ(page.Status(), 200);
  EXPECT_NE(page.Body().find("Katalog masih kosong"), std::string::npos);
  EXPECT_NE(page.Body().find(" Degraded</a>"), std::string::npos);

  for (const char* target : {"/model/catalog/panel?model=gpt-4o", "/model/catalog/panel", "/model/catalog/panel?model=+"}) {
    auto panel = Get(*lonely, target);
    EXPECT_EQ(panel.Status(), 200) << target;
    EXPECT_EQ(panel.type, "text/html; charset=utf-8") << target;
    EXPECT_EQ(panel.Body(), "") << target;
  }
  EXPECT_TRUE(logs_.Matching("katalog publik").empty());
}

class PublicCatalog : public PublicSite {
protected:
  void SetUp() override {
    PublicSite::SetUp();
    Sql("DELETE FROM models");
    Sql("DELETE FROM ai_accounts");
    auto q = sqlcgen::New(db_->Pool());
    auto seeded = Run(site::testing::SeedCatalog(q, 0));
    ASSERT_TRUE(seeded) << seeded.error().message();
  }
};

TEST_F(PublicCatalog, PageWithEveryModelAndTheAskedPanelOpen) {
  auto page = Get(*server_, "/model/catalog?model=%20gpt-4o-mini%20");
  ASSERT_EQ(page.Status(), 200);
  const auto& b = page.Body();
  EXPECT_EQ(Count(b, "<tr data-row=\"1\""), 7);
  // Active models first, then by name.
  EXPECT_LT(b.find("data-slug=\"claude-3-5-sonnet\""), b.find("data-slug=\"gpt-4o\""));
  EXPECT_LT(b.find("data-slug=\"gemini-1.5-flash\""), b.find("data-slug=\"llama-2-70b\""));
  EXPECT_NE(b.find("data-catalog-open=\"gpt-4o-mini\""), std::string::npos);
  EXPECT_NE(b.find("data-open=\"1\""), std::string::npos);
  EXPECT_NE(b.find("<h2 class=\"truncate text-lg font-semibold\">GPT-4o mini</h2>"), std::string::npos);
  EXPECT_EQ(Count(b, "catalog-row-sel"), 1);
  EXPECT_NE(b.find("<option value=\"openai\">OpenAI</option>"), std::string::npos);
  EXPECT_EQ(Count(b, "<option value=\"openai\">"), 1) << "OpenAI and \" openai \" are one vendor";
  // Unknown, other letter case, huge, bad escape: the page without a panel.
  for (const std::string& ask : std::vector<std::string>{"GPT-4o-mini", "nope", std::string(10240, 'x'), "%zz", "%3Cb%3E"}) {
    auto other = Get(*server_, "/model/catalog?model=" + ask);
    EXPECT_EQ(other.Status(), 200) << ask.substr(0, 20);
    EXPECT_NE(other.Body().find("data-open=\"0\""), std::string::npos) << ask.substr(0, 20);
  }
}

TEST_F(PublicCatalog, PanelFragmentAlone) {
  auto panel = Get(*server_, "/model/catalog/panel?model=llama-2-70b");
  EXPECT_EQ(panel.Status(), 200);
  EXPECT_TRUE(panel.Body().starts_with("<aside aria-label=\"Detail model\"")) << panel.Body().substr(0, 80);
  EXPECT_NE(panel.Body().find("Dinonaktifkan admin."), std::string::npos);
  // The same markup as in the page.
  auto page = Get(*server_, "/model/catalog?model=llama-2-70b");
  EXPECT_NE(page.Body().find(panel.Body()), std::string::npos);

  for (const char* target : {"/model/catalog/panel?model=LLAMA-2-70B", "/model/catalog/panel?model=nope",
                             "/model/catalog/panel?model=%20%20"}) {
    auto empty = Get(*server_, target);
    EXPECT_EQ(empty.Status(), 200) << target;
    EXPECT_EQ(empty.type, "text/html; charset=utf-8") << target;
    EXPECT_EQ(empty.Body(), "") << target;
  }
}

// Each worker keeps the plain catalog page under the catalog's revision.
// Any write of what the page shows, through whatever path, must reach the
// next view: the kept page always equals the one built afresh (a query
// string, here one the page ignores, is never answered from the kept page).
// The gateway's own account writes (counters, circuit) must not move the
// revision, or the page would be rebuilt on every call under load.
TEST_F(PublicCatalog, KeptPageFollowsEveryCatalogWrite) {
  struct Case {
    const char* what;
    const char* sql;
    bool changesPage;
  };
  const Case cases[] = {
      {"model renamed", "UPDATE models SET display_name = 'GPT-4o Baru' WHERE slug = 'gpt-4o'", true},
      {"detail edited",
       "UPDATE model_details SET context_window = 64000 "
       "WHERE model_id = (SELECT id FROM models WHERE slug = 'gpt-4o')",
       true},
      {"route switched off",
       "UPDATE ai_account_models SET active = false "
       "WHERE model_id = (SELECT id FROM models WHERE slug = 'claude-3-5-sonnet')",
       true},
      {"account disabled", "UPDATE ai_accounts SET status = 'DISABLED' WHERE name = 'upstream-live'", true},
      {"account enabled", "UPDATE ai_accounts SET status = 'ACTIVE' WHERE name = 'upstream-off'", true},
      {"model deleted", "DELETE FROM models WHERE slug = 'llama-2-70b'", true},
      {"gateway counters",
       "UPDATE ai_accounts SET request_count = request_count + 1, last_used_at = now(), circuit_state = 'OPEN', "
       "failure_count = 3",
       false},
      {"everything emptied", "TRUNCATE models CASCADE", true},
  };

  auto revision = [&] { return std::string(Sql("SELECT revision FROM catalog_revision").Value(0, 0)); };
  std::string before = Get(*server_, "/model/catalog").Body();
  ASSERT_NE(before.find("data-slug=\"gpt-4o\""), std::string::npos);
  for (const auto& c : cases) {
    const std::string rev = revision();
    Sql(c.sql);
    EXPECT_EQ(revision() != rev, c.changesPage) << c.what;
    const auto kept = Get(*server_, "/model/catalog");
    const auto fresh = Get(*server_, "/model/catalog?fresh=1");
    EXPECT_EQ(kept.Status(), 200) << c.what;
    EXPECT_EQ(kept.Body(), fresh.Body()) << c.what;
    EXPECT_EQ(kept.Body() != before, c.changesPage) << c.what;
    before = kept.Body();
  }
  EXPECT_NE(before.find("Katalog masih kosong"), std::string::npos);
}

// The signed-in state, the probes and the query are part of what the page
// shows; none may be answered with a page kept for another.
TEST_F(PublicCatalog, KeptPageIsOnlyServedForTheSameView) {
  const auto out = Get(*server_, "/model/catalog").Body();
  const auto in = Get(*server_, "/model/catalog", true).Body();
  EXPECT_NE(out, in);
  EXPECT_EQ(Get(*server_, "/model/catalog").Body(), out);
  EXPECT_EQ(Get(*server_, "/model/catalog", true).Body(), in);
  const auto open = Get(*server_, "/model/catalog?model=gpt-4o").Body();
  EXPECT_NE(open.find("data-open=\"1\""), std::string::npos);
  EXPECT_NE(Get(*server_, "/model/catalog").Body().find("data-open=\"0\""), std::string::npos);
}

// A failed read shows the empty state once; it is not kept, since repairing
// the failure need not move the revision.
TEST_F(PublicCatalog, FailedReadIsNotKept) {
  Sql("ALTER TABLE model_details RENAME TO model_details_gone");
  auto failed = Get(*server_, "/model/catalog");
  Sql("ALTER TABLE model_details_gone RENAME TO model_details");
  EXPECT_NE(failed.Body().find("Katalog masih kosong"), std::string::npos);
  auto after = Get(*server_, "/model/catalog");
  EXPECT_NE(after.Body().find("data-slug=\"gpt-4o\""), std::string::npos);
}

TEST_F(PublicCatalog, FailingCatalogQuery) {
  Sql("ALTER TABLE model_details RENAME TO model_details_gone");
  auto page = Get(*server_, "/model/catalog?model=gpt-4o");
  auto panel = Get(*server_, "/model/catalog/panel?model=%20gpt-4o%20");
  Sql("ALTER TABLE model_details_gone RENAME TO model_details");

  EXPECT_EQ(page.Status(), 200);
  EXPECT_NE(page.Body().find("Katalog masih kosong"), std::string::npos);
  EXPECT_EQ(logs_.Matching("katalog publik: daftar model gagal").size(), 1u);
  EXPECT_EQ(panel.Status(), 500);
  EXPECT_EQ(panel.type, "text/plain; charset=utf-8");
  EXPECT_EQ(panel.Body(), "internal render error\n");
  const auto logged = logs_.Matching("katalog publik: panel detail gagal");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("gpt-4o"), std::string::npos) << logged[0];
}

}  // namespace
}  // namespace qv::web::publicsite
