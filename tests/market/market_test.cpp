// Market prices: the matching keys, the rate arithmetic, the source client
// against a local fake source, and the service's links, cache and applying
// over a migrated database and Redis.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "catalog/service/service.hpp"
#include "db/testdb.hpp"
#include "fakes/upstream.hpp"
#include "market/market.hpp"
#include "support/services.hpp"

namespace qv::market {
namespace {

Decimal D(std::string_view s) { return Decimal::Parse(s).value(); }

TEST(NormalizeKey, DropsPrefixVariantLatestAndVersion) {
  const std::pair<std::string, std::string> cases[] = {
      {"openai/GPT-4o-2024-08-06", "gpt-4o"},
      {"gpt-3.5-turbo-0125", "gpt-3.5-turbo"},
      {"claude-3-haiku-20240307", "claude-3-haiku"},
      {"mistral-large-latest", "mistral-large"},
      {"llama-3.1-405b", "llama-3.1-405b"},
      {" meta-llama/llama-3.1-8b-instruct:free ", "llama-3.1-8b-instruct"},
      {"x-2024-01-01", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeKey(in), want) << in;
  EXPECT_EQ(vendorToken("Mistral AI"), "mistralai");
  EXPECT_EQ(vendorPrefixes("Zhipu"), (std::vector<std::string>{"zhipu", "z-ai", "zhipuai"}));
  EXPECT_TRUE(vendorPrefixes(" - ").empty());
}

TEST(IndexMatch, ByIdVendorPrefixOrUniqueKey) {
  std::vector<Model> entries{
      {"gpt-4o", "GPT-4o", "", {}},
      {"meta-llama/llama-3.1-8b-instruct", "Llama 8B", "", {}},
      {"a/x", "X one", "", {}},
      {"b/x-2024-01-01", "X two", "", {}},
      {"openai/o1-mini-2024-09-12", "o1 mini", "", {}},
      {"openai/o3:thinking", "variant", "", {}},
      {"~alias/o3", "alias", "", {}},
      {"gpt-4o", "duplicate id", "", {}},
  };
  const Index ix = BuildIndex(entries);
  struct Case {
    std::string slug, vendor, id;
    std::string_view state;
  } cases[] = {
      {" gpt-4o ", "", "gpt-4o", kMatched},
      {"llama-3.1-8b-instruct", "Meta", "meta-llama/llama-3.1-8b-instruct", kMatched},
      {"x", "", "", kAmbiguous},
      {"o1-mini", "", "openai/o1-mini-2024-09-12", kMatched},
      {"o3", "", "", kUnmatched},
      {"nothing", "Acme", "", kUnmatched},
  };
  for (const auto& c : cases) {
    auto [id, state] = ix.Match(c.slug, c.vendor);
    EXPECT_EQ(id, c.id) << c.slug;
    EXPECT_EQ(state, c.state) << c.slug;
  }
  ASSERT_NE(ix.Find("gpt-4o"), nullptr);
  EXPECT_EQ(ix.Find("gpt-4o")->Name, "GPT-4o");  // the first of a repeated id
  EXPECT_EQ(ix.Find("openai/o3:thinking"), nullptr);
}

TEST(Rates, MarketPricesWithMarkup) {
  EXPECT_EQ(MarketRateCredit(D("0.000003")), D("3000"));
  EXPECT_EQ(MarketRateCredit(D("0.0000000000004")), D("0.0004"));
  EXPECT_EQ(WithMarkup(D("3000"), D("10")), D("3300"));
  EXPECT_EQ(WithMarkup(D("1.2345678"), D("0")), WithMarkup(D("1.2345678"), std::nullopt));
  EXPECT_EQ(WithMarkup(D("1.2345678"), std::nullopt), D("1.234568"));
  EXPECT_EQ(WithMarkup(D("100"), D("33.333")), D("133.333"));
  const Rates r = pricingRates(" 0.000001 ", "n/a");
  EXPECT_EQ(r.In, D("1000"));
  EXPECT_FALSE(r.Out);
  EXPECT_FALSE(r.PerImage);

  Row row;
  row.MarketID = "m";
  row.MarketIn = D("1000");
  row.MarketOut = D("2000");
  row.CurrentIn = D("1100");
  row.CurrentOut = D("2200");
  row.CurrentPerImage = D("5");
  EXPECT_FALSE(row.HasDelta(D("10")));  // the targets equal the current rates
  EXPECT_TRUE(row.HasDelta(D("0")));
  row.MarkupPercent = D("10");  // the model's own markup wins over the global one
  EXPECT_FALSE(row.HasDelta(D("0")));
  EXPECT_EQ(row.Target(D("0")).PerImage, D("5"));
  row.MarketOut.reset();
  EXPECT_FALSE(row.Matched());
  EXPECT_FALSE(row.HasDelta(D("0")));
}

constexpr std::string_view kList = R"({"data":[
  {"id":"openai/gpt-4o","name":"GPT-4o","pricing":{"prompt":"0.0000025","completion":"0.00001"}},
  {"id":"meta-llama/llama-3.1-8b-instruct","name":"Llama","pricing":{"prompt":"0.00000002","completion":"0.00000005"}},
  {"id":"a/x","name":"X one","pricing":{"prompt":"0.000001","completion":"0.000001"}},
  {"id":"b/x-2024-01-01","name":"X two","pricing":{"prompt":"0.000001","completion":"0.000001"}},
  {"id":"openai/gpt-4o:extended","name":"variant","pricing":{"prompt":"0.000006","completion":"0.000018"}},
  {"id":"vendor/free-thing","name":"Free","pricing":{"prompt":"abc","completion":"0"}}
]})";

class MarketTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { db_ = new qv::testing::TestDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  void SetUp() override {
    db_->Exec("SET client_min_messages = warning; TRUNCATE models CASCADE");
    store_ = db::New(db_->SharedPool());
    auto c = Run(redis::Client::New(qv::testing::RedisURL(), qv::testing::UniqueNamespace("market")));
    ASSERT_TRUE(c) << c.error().message();
    rdb_ = *c;
    ex_ = Run([]() -> Task<boost::asio::any_io_executor> { co_return co_await boost::asio::this_coro::executor; }());
    catalog_ = catalog::New(store_, rdb_, crypto::ParseKeyring(std::string(64, 'a').insert(0, "v1:"), "v1").value());
    svc_ = Make(rdb_);
    db_->Exec(
        "INSERT INTO models (id, slug, display_name, vendor, rate_in, rate_out, rate_per_image) VALUES "
        "('m-gpt', 'gpt-4o', 'GPT-4o', 'OpenAI', 2500, 10000, 7),"
        "('m-llama', 'llama-3.1-8b-instruct', 'Llama 8B', 'Meta', 1, 1, 0),"
        "('m-x', 'x', 'X', 'Nobody', 1, 1, 0),"
        "('m-none', 'unknown-model', 'Unknown', 'Acme', 1, 1, 0)");
  }

  void TearDown() override {
    // Let the HTTP client's clean-up run before the context goes.
    Run([]() -> Task<void> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(use_nothrow);
    }());
    svc_.reset();
    if (rdb_) rdb_->Close();
  }

  std::shared_ptr<Service> Make(std::shared_ptr<redis::Client> rdb) {
    return New(store_, std::move(rdb), NewClient(ex_), catalog_);
  }

  template <class T>
  T Run(Task<T> t) {
    return db_->Run(std::move(t));
  }

  std::string Scalar(const std::string& sql) const { return db_->Scalar(sql); }
  std::string Link(const std::string& model, const std::string& column) const {
    return Scalar("SELECT COALESCE(" + column + "::text, '') FROM model_market_links WHERE model_id = '" + model + "'");
  }

  static inline qv::testing::TestDatabase* db_ = nullptr;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<redis::Client> rdb_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<catalog::Service> catalog_;
  std::shared_ptr<Service> svc_;
  fakes::FakeUpstream source_;
};

TEST_F(MarketTest, ClientRequestAndRefusedAnswers) {
  source_.Enqueue({.status = 200, .body = std::string(kList)});
  auto ok = Run(NewClient(ex_).FetchModels(" " + source_.URL() + "// "));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 6u);
  EXPECT_EQ(source_.Requests().at(0).target, "/api/v1/models");
  EXPECT_EQ(source_.Requests().at(0).Header("Accept"), "application/json");

  struct Case {
    fakes::FakeReply reply;
    std::string message;
  } cases[] = {
      {{.status = 503, .body = "down"}, "market: sumber membalas 503 Service Unavailable"},
      {{.status = 200, .body = R"({"data":[{"id":"a","pricing":{"prompt":0.1,"completion":"1"}}]})"},
       "market: baca respons: "},
      {{.status = 200, .body = R"({"data":[)"}, "market: baca respons: "},
      {{.status = 200, .body = R"({"data":[]})"}, "market: sumber tidak mengembalikan model"},
  };
  for (const auto& c : cases) {
    source_.Enqueue(c.reply);
    auto r = Run(NewClient(ex_).FetchModels(source_.URL()));
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
  auto empty = Run(NewClient(ex_).FetchModels(" / "));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "market: base URL kosong");
}

TEST_F(MarketTest, FetchLinksModelsAndKeepsManualChoices) {
  // A manual link to an entry that the source no longer lists keeps its id
  // and state but loses its prices.
  ASSERT_TRUE(Run(svc_->SetMarkup("m-none", D("15"))));
  db_->Exec("UPDATE model_market_links SET market_id = 'gone/model', match_state = 'MANUAL', "
            "market_rate_in = 1, market_rate_out = 1 WHERE model_id = 'm-none'");
  source_.SetDefault({.status = 200, .body = std::string(kList)});
  auto n = Run(svc_->Fetch(source_.URL()));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 6);

  EXPECT_EQ(Link("m-gpt", "match_state") + " " + Link("m-gpt", "market_id"), "MATCHED openai/gpt-4o");
  EXPECT_EQ(Link("m-gpt", "market_rate_in"), "2500.000000");
  EXPECT_EQ(Link("m-gpt", "market_rate_out"), "10000.000000");
  EXPECT_EQ(Link("m-llama", "market_id"), "meta-llama/llama-3.1-8b-instruct");
  EXPECT_EQ(Link("m-x", "match_state") + "|" + Link("m-x", "market_id"), "AMBIGUOUS|");
  EXPECT_EQ(Link("m-none", "match_state") + " " + Link("m-none", "market_id"), "MANUAL gone/model");
  EXPECT_EQ(Link("m-none", "market_rate_in"), "");
  EXPECT_EQ(Link("m-none", "markup_percent"), "15.00");

  auto ov = Run(svc_->Overview());
  ASSERT_TRUE(ov) << ov.error().message();
  EXPECT_TRUE(ov->HasCache);
  EXPECT_NE(ov->FetchedAt.time_since_epoch().count(), 0);
  EXPECT_EQ(ov->TotalMarket, 6);  // the variant counts, though never offered
  std::vector<std::string> options, unmapped;
  for (const auto& o : ov->Options) options.push_back(o.ID);
  for (const auto& u : ov->Unmapped) unmapped.push_back(u.ID);
  EXPECT_EQ(options, (std::vector<std::string>{"a/x", "b/x-2024-01-01", "meta-llama/llama-3.1-8b-instruct",
                                               "openai/gpt-4o", "vendor/free-thing"}));
  EXPECT_EQ(unmapped, (std::vector<std::string>{"a/x", "b/x-2024-01-01", "vendor/free-thing"}));
  ASSERT_EQ(ov->Rows.size(), 4u);
  EXPECT_EQ(ov->Rows[0].Vendor, "Acme");  // catalog order: vendor, then name

  // A manual choice of an offered entry takes its prices; a variant id is
  // stored without prices; an empty id unlinks.
  ASSERT_TRUE(Run(svc_->Select("m-x", "a/x")));
  EXPECT_EQ(Link("m-x", "match_state") + " " + Link("m-x", "market_rate_in"), "MANUAL 1000.000000");
  ASSERT_TRUE(Run(svc_->Select("m-llama", "openai/gpt-4o:extended")));
  EXPECT_EQ(Link("m-llama", "match_state") + "|" + Link("m-llama", "market_rate_in"), "MANUAL|");
  ASSERT_TRUE(Run(svc_->Select("m-llama", " ")));
  EXPECT_EQ(Link("m-llama", "match_state") + "|" + Link("m-llama", "market_id"), "UNMATCHED|");
  ASSERT_TRUE(Run(svc_->Fetch(source_.URL())));
  EXPECT_EQ(Link("m-x", "match_state") + " " + Link("m-x", "market_id"), "MANUAL a/x");
  EXPECT_EQ(Link("m-none", "markup_percent"), "15.00");
  EXPECT_FALSE(Run(svc_->Select("no-such-model", "a/x")));
}

TEST_F(MarketTest, ApplyWritesTargetsAndApplyAllSkipsUnchanged) {
  source_.SetDefault({.status = 200, .body = std::string(kList)});
  ASSERT_TRUE(Run(svc_->Fetch(source_.URL())));

  auto nomatch = Run(svc_->Apply("m-x", D("0"), ""));
  ASSERT_FALSE(nomatch);
  EXPECT_TRUE(nomatch.error().Is(ErrNoMarketPrice));
  auto missing = Run(svc_->Apply("nope", D("0"), ""));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrModelNotFound));

  auto before = Run(svc_->Apply("m-llama", D("10"), ""));
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(before->CurrentIn, D("1"));
  EXPECT_EQ(Scalar("SELECT rate_in::text || ' ' || rate_out::text FROM models WHERE id = 'm-llama'"),
            "22.000000 55.000000");
  EXPECT_EQ(Scalar("SELECT count(*) FROM model_rate_history WHERE model_id = 'm-llama' AND source = 'MARKET'"), "1");

  // Under no markup gpt-4o already has its market rates: skipped with the
  // unmatched rows; llama changes back and is applied.
  auto [counts, err] = Run(svc_->ApplyAll(D("0"), ""));
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(counts.Applied, 1);
  EXPECT_EQ(counts.Skipped, 3);
  EXPECT_EQ(Scalar("SELECT rate_in::text FROM models WHERE id = 'm-llama'"), "20.000000");
  EXPECT_EQ(Scalar("SELECT rate_per_image::text FROM models WHERE id = 'm-gpt'"), "7.000000");
}

TEST_F(MarketTest, WithoutRedisLinksAreStillRefreshed) {
  auto svc = Make(nullptr);
  source_.SetDefault({.status = 200, .body = std::string(kList)});
  ASSERT_TRUE(Run(svc->Fetch(source_.URL())));
  EXPECT_EQ(Link("m-gpt", "match_state"), "MATCHED");
  auto ov = Run(svc->Overview());
  ASSERT_TRUE(ov);
  EXPECT_FALSE(ov->HasCache);
  EXPECT_TRUE(ov->Options.empty());
  EXPECT_TRUE(ov->Rows[3].Matched());  // stored link prices outlive the cache
}

}  // namespace
}  // namespace qv::market
