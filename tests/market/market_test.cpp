// Market prices: the matching keys, the rate arithmetic, the list decoder,
// the source client against a local fake source, and the service's links,
// cache, pages and applying over a migrated database and Redis.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/resource.h>

#include <ctime>

#include "catalog/service/service.hpp"
#include "core/text.hpp"
#include "db/testdb.hpp"
#include "fakes/upstream.hpp"
#include "market/market.hpp"
#include "market/source.hpp"
#include "support/services.hpp"

namespace qv::market {
namespace {

using namespace std::chrono_literals;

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
  const std::string too_long = "v/" + std::string(199, 'l');  // 201 characters: no link can hold it
  std::vector<Model> entries{
      {"gpt-4o", "GPT-4o", "", {}},
      {"meta-llama/llama-3.1-8b-instruct", "Llama 8B", "", {}},
      {"a/x", "X one", "", {}},
      {"b/x-2024-01-01", "X two", "", {}},
      {"openai/o1-mini-2024-09-12", "o1 mini", "", {}},
      {"openai/o3:thinking", "variant", "", {}},
      {"~alias/o3", "alias", "", {}},
      {"gpt-4o", "duplicate id", "", {}},
      {too_long, "long", "", {}},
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
      {std::string(199, 'l'), "", "", kUnmatched},
  };
  for (const auto& c : cases) {
    auto [id, state] = ix.Match(c.slug, c.vendor);
    EXPECT_EQ(id, c.id) << c.slug;
    EXPECT_EQ(state, c.state) << c.slug;
  }
  ASSERT_NE(ix.Find("gpt-4o"), nullptr);
  EXPECT_EQ(ix.Find("gpt-4o")->Name, "GPT-4o");  // the first of a repeated id
  EXPECT_EQ(ix.Find("openai/o3:thinking"), nullptr);
  EXPECT_EQ(ix.Find(too_long), nullptr);
  EXPECT_TRUE(Linkable("v/" + std::string(198, 'l')));
}

TEST(Rates, MarketPricesWithMarkup) {
  EXPECT_EQ(MarketRateCredit(D("0.000003")), D("3000"));
  EXPECT_EQ(MarketRateCredit(D("0.0000000000004")), D("0.0004"));
  EXPECT_EQ(WithMarkup(D("3000"), D("10")), D("3300"));
  EXPECT_EQ(WithMarkup(D("1.2345678"), D("0")), WithMarkup(D("1.2345678"), std::nullopt));
  EXPECT_EQ(WithMarkup(D("1.2345678"), std::nullopt), D("1.234568"));
  EXPECT_EQ(WithMarkup(D("100"), D("33.333")), D("133.333"));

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

TEST(Rates, UnusablePricesCountAsAbsent) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // credits per million tokens
  } cases[] = {
      {" 0.000001 ", "1000"},
      // No price: applying it would make the model free.
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"0.000000000000000001", std::nullopt},  // 0 once rounded to a stored rate
      {"999.999999999999999", "999999999999.999999"},  // the largest stored rate
      {"1000", std::nullopt},                          // 1e12 credits: past the column
      {"1e30", std::nullopt},
      {"-0.000001", std::nullopt},
      {"-1", std::nullopt},
      {"NaN", std::nullopt},
      {"Infinity", std::nullopt},
      {"-inf", std::nullopt},
      {"n/a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const Rates r = pricingRates(c.text, c.text);
    ASSERT_EQ(r.In.has_value(), c.want.has_value()) << Quote(c.text);
    if (c.want) {
      EXPECT_EQ(*r.In, D(*c.want)) << Quote(c.text);
    }
    EXPECT_EQ(r.In.has_value(), r.Out.has_value()) << Quote(c.text);
    EXPECT_FALSE(r.PerImage);
  }
}

TEST(Markup, HeldToZeroToAThousand) {
  for (const char* ok : {"0", "0.01", "1000", "1000.00"}) EXPECT_TRUE(ValidMarkup(D(ok))) << ok;
  for (const char* bad : {"-0.01", "-1", "1000.01", "5000", "1e6"}) EXPECT_FALSE(ValidMarkup(D(bad))) << bad;
}

// A short summary of decoded entries: "id|name|slug|prompt|completion" each.
std::vector<std::string> Summary(const std::vector<Model>& entries) {
  std::vector<std::string> out;
  for (const auto& m : entries) {
    out.push_back(m.ID + "|" + m.Name + "|" + m.CanonicalSlug + "|" + m.Pricing.Prompt + "|" + m.Pricing.Completion);
  }
  return out;
}

Result<std::vector<Model>> DecodeWhole(std::string_view text, SourceDecoder::Shape shape, std::size_t limit) {
  SourceDecoder d(shape, limit);
  if (auto w = d.Write(text); !w) return Fail(w.error());
  return d.Finish();
}

// The same text written one byte at a time: every string, key and number
// is then cut across pieces.
Result<std::vector<Model>> DecodeBytewise(std::string_view text, SourceDecoder::Shape shape, std::size_t limit) {
  SourceDecoder d(shape, limit);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (auto w = d.Write(text.substr(i, 1)); !w) return Fail(w.error());
  }
  return d.Finish();
}

TEST(SourceDecoder, OneBadEntryNeverSpoilsTheList) {
  using S = SourceDecoder::Shape;
  struct Case {
    std::string name, body;
    std::vector<std::string> want;  // empty with an error: the message's start
    std::string error{};
    S shape = S::Answer;
  } cases[] = {
      {"the usual entry, other members ignored at every depth",
       R"({"object":"list","data":[{"id":"a/b","name":"B","canonical_slug":"a/b-1","description":"x",
           "architecture":{"id":"no","pricing":{"prompt":"9"}},"pricing":{"prompt":"0.1","completion":"0.2",
           "image":"0"},"top":[{"id":"no"}]}],"more":{"data":[{"id":"no"}]}})",
       {"a/b|B|a/b-1|0.1|0.2"}},
      {"prices as numbers or objects count as absent",
       R"({"data":[{"id":"n","pricing":{"prompt":0.1,"completion":1e400}},{"id":"o","pricing":{"prompt":{"x":1},
           "completion":["1"]}},{"id":"p","pricing":"free"}]})",
       {"n||||", "o||||", "p||||"}},
      {"members of the wrong type are empty; the entry stays",
       R"({"data":[{"id":7,"name":"seven"},{"id":"x","name":null,"canonical_slug":false}]})",
       {"|seven|||", "x||||"}},
      {"elements that are no object are entries without an id",
       R"({"data":[null,1,"s",[{"id":"inner"}],{"id":"last"}]})", {"||||", "||||", "||||", "||||", "last||||"}},
      {"a repeated member: the last one wins", R"({"data":[{"id":"first","id":"second"}]})", {"second||||"}},
      {"a second data member is ignored", R"({"data":[{"id":"a"}],"data":[{"id":"b"}]})", {"a||||"}},
      {"escapes are decoded", R"({"data":[{"id":"a\/b\u0041","name":"caf\u00e9 \"q\""}]})",
       {"a/bA|café \"q\"|||"}},
      {"no data", R"({"object":"list"})", {}},
      {"null data", R"({"data":null})", {}},
      {"null answer", "null", {}},
      {"data not an array", R"({"data":{"id":"a"}})", {}, "anggota \"data\" bukan larik"},
      {"data a string", R"({"data":"a"})", {}, "anggota \"data\" bukan larik"},
      {"answer an array", R"([{"id":"a"}])", {}, "jawaban bukan objek JSON"},
      {"answer a number", "42", {}, "jawaban bukan objek JSON"},
      {"cut short", R"({"data":[{"id":"a"})", {}, "JSON tidak lengkap"},
      {"not JSON", R"({"data":[{"id":a}]})", {}, "syntax error"},
      {"data after the value", R"({"data":[]} {"data":[]})", {}, "data berlebih"},
      {"white space after the value", "{\"data\":[{\"id\":\"a\"}]} \n", {"a||||"}},
      {"the cached form", R"([{"id":"a","pricing":{"prompt":"1","completion":"2"}}])", {"a|||1|2"}, "", S::Cache},
      {"the cached form is an array", R"({"data":[]})", {}, "cache bukan larik JSON", S::Cache},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      auto r = bytewise ? DecodeBytewise(c.body, c.shape, 100) : DecodeWhole(c.body, c.shape, 100);
      const std::string name = c.name + (bytewise ? " (byte by byte)" : "");
      if (!c.error.empty()) {
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_TRUE(r.error().message().starts_with(c.error)) << name << ": " << r.error().message();
        continue;
      }
      ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message();
      EXPECT_EQ(Summary(*r), c.want) << name;
    }
  }
}

TEST(SourceDecoder, KeepsTheFirstEntriesAndCountsAll) {
  std::string body = R"({"data":[)";
  for (int i = 0; i < 10; ++i) body += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + R"("})";
  body += "]}";
  SourceDecoder d(SourceDecoder::Shape::Answer, 4);
  ASSERT_TRUE(d.Write(body));
  auto r = d.Finish();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Summary(*r), (std::vector<std::string>{"m0||||", "m1||||", "m2||||", "m3||||"}));
  EXPECT_EQ(d.Seen(), 10u);

  // What is cached reads back the same.
  std::vector<Model> entries{{"a\"b", "N\\ame", "s/l", {"0.1", "n/a"}}, {"é", "", "", {}}};
  auto back = DecodeWhole(EncodeSource(entries), SourceDecoder::Shape::Cache, 10);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(Summary(*back), Summary(entries));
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
    db_->Exec("SET client_min_messages = warning; TRUNCATE models CASCADE; DROP TRIGGER IF EXISTS test_refuse "
              "ON model_market_links");
    store_ = db::New(db_->SharedPool());
    ns_ = qv::testing::UniqueNamespace("market");
    rdb_ = NewRedis();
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
    for (auto& c : clients_) c->Close();
    clients_.clear();
  }

  // A Redis client on this test's namespace, as another process has.
  std::shared_ptr<redis::Client> NewRedis() {
    auto c = Run(redis::Client::New(qv::testing::RedisURL(), ns_));
    EXPECT_TRUE(c) << c.error().message();
    clients_.push_back(*c);
    return *c;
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
  std::string Rates(const std::string& model) const {
    return Scalar("SELECT rate_in || ' ' || rate_out FROM models WHERE id = '" + model + "'");
  }
  std::optional<std::string> Cached(std::string_view part) {
    auto v = Run(rdb_->GetString(rdb_->Key("market", part)));
    return v ? *v : std::nullopt;
  }

  static inline qv::testing::TestDatabase* db_ = nullptr;
  std::shared_ptr<db::Store> store_;
  std::string ns_;
  std::shared_ptr<redis::Client> rdb_;
  std::vector<std::shared_ptr<redis::Client>> clients_;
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

  // A price sent as a number is no reason to refuse the list: that entry
  // just has no price.
  source_.Enqueue({.status = 200, .body = R"({"data":[{"id":"a","pricing":{"prompt":0.1,"completion":"1"}}]})"});
  auto numeric = Run(NewClient(ex_).FetchModels(source_.URL()));
  ASSERT_TRUE(numeric) << numeric.error().message();
  EXPECT_EQ(Summary(*numeric), std::vector<std::string>{"a||||1"});

  struct Case {
    fakes::FakeReply reply;
    std::string message;
  } cases[] = {
      {{.status = 503, .body = "down"}, "market: sumber membalas 503 Service Unavailable"},
      {{.status = 200, .body = R"({"data":[)"}, "market: baca respons: "},
      {{.status = 200, .body = R"({"data":[]})"}, "market: sumber tidak mengembalikan model"},
      {{.status = 200, .body = R"([])"}, "market: baca respons: jawaban bukan objek JSON"},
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

TEST_F(MarketTest, AListPastTheLimitSaysSoAndKeepsLinksPastTheCut) {
  source_.SetDefault({.status = 200, .body = std::string(kList)});
  ASSERT_TRUE(Run(svc_->Fetch(source_.URL())));
  db_->Exec("UPDATE model_market_links SET market_id = 'gone/model', match_state = 'MANUAL', "
            "market_rate_in = 7, market_rate_out = 8 WHERE model_id = 'm-none'");
  const std::string llama_before = Link("m-llama", "market_id") + " " + Link("m-llama", "market_rate_in") + " " +
                                   Link("m-llama", "market_rate_out");
  ASSERT_EQ(llama_before, "meta-llama/llama-3.1-8b-instruct 20.000000 50.000000");

  // gpt-4o is the first entry, with a new price; llama and the manual
  // choice sit past the limit.
  std::string body = R"({"data":[{"id":"openai/gpt-4o","pricing":{"prompt":"0.000003","completion":"0.00001"}})";
  for (std::size_t i = 1; i < kMaxEntries; ++i) body += R"(,{"id":"vendor/m-)" + std::to_string(i) + R"("})";
  body += R"(,{"id":"meta-llama/llama-3.1-8b-instruct","pricing":{"prompt":"1","completion":"1"}})";
  body += R"(,{"id":"gone/model"},{"id":"a/x"}]})";
  source_.SetDefault({.status = 200, .body = body});
  auto n = Run(svc_->Fetch(source_.URL()));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, static_cast<std::int64_t>(kMaxEntries));

  // What the kept part holds is matched as ever.
  EXPECT_EQ(Link("m-gpt", "market_id") + " " + Link("m-gpt", "market_rate_in"), "openai/gpt-4o 3000.000000");
  // A link the kept part cannot confirm stays whole, prices included.
  EXPECT_EQ(Link("m-llama", "market_id") + " " + Link("m-llama", "market_rate_in") + " " +
                Link("m-llama", "market_rate_out"),
            llama_before);
  EXPECT_EQ(Link("m-llama", "match_state"), "MATCHED");
  EXPECT_EQ(Link("m-none", "match_state") + " " + Link("m-none", "market_id") + " " + Link("m-none", "market_rate_in"),
            "MANUAL gone/model 7.000000");

  // The cut is known to this process and to another reading the cache.
  auto ov = Run(svc_->Overview());
  ASSERT_TRUE(ov) << ov.error().message();
  EXPECT_EQ(ov->TotalMarket, static_cast<std::int64_t>(kMaxEntries));
  EXPECT_EQ(ov->ListedMarket, static_cast<std::int64_t>(kMaxEntries + 3));
  auto list = Run(Make(NewRedis())->Source());
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->Cut());
  EXPECT_EQ(list->Listed, kMaxEntries + 3);

  // A list within the limit is whole again: a link it does not hold goes.
  source_.SetDefault({.status = 200, .body = R"({"data":[{"id":"openai/gpt-4o"}]})"});
  ASSERT_TRUE(Run(svc_->Fetch(source_.URL())));
  EXPECT_EQ(Link("m-llama", "match_state") + "|" + Link("m-llama", "market_id"), "UNMATCHED|");
  auto whole = Run(Make(NewRedis())->Source());
  ASSERT_NE(whole, nullptr);
  EXPECT_FALSE(whole->Cut());
}

TEST_F(MarketTest, HostilePricesAreAbsentAndNeverFailTheFetch) {
  const std::string body = R"({"data":[
    {"id":"openai/gpt-4o","pricing":{"prompt":"-0.001","completion":"0.00001"}},
    {"id":"meta-llama/llama-3.1-8b-instruct","pricing":{"prompt":"NaN","completion":"Infinity"}},
    {"id":"x","pricing":{"prompt":"1e30","completion":"1e30"}},
    {"id":"unknown-model","pricing":{"prompt":"0.000001","completion":"0.000002"}}
  ]})";
  source_.SetDefault({.status = 200, .body = body});
  auto n = Run(svc_->Fetch(source_.URL()));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 4);
  struct Case {
    std::string model, in, out;
  } cases[] = {
      {"m-gpt", "", "10000.000000"},  // negative: absent
      {"m-llama", "", ""},            // NaN, Infinity
      {"m-x", "", ""},                // 1e30 dollars per token
      {"m-none", "1000.000000", "2000.000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Link(c.model, "match_state"), "MATCHED") << c.model;
    EXPECT_EQ(Link(c.model, "market_rate_in") + "|" + Link(c.model, "market_rate_out"), c.in + "|" + c.out)
        << c.model;
  }
  // Rows without both prices are not matched: never applied, never counted.
  for (const char* model : {"m-gpt", "m-llama", "m-x"}) {
    auto r = Run(svc_->Apply(model, D("0"), ""));
    ASSERT_FALSE(r) << model;
    EXPECT_TRUE(r.error().Is(ErrNoMarketPrice)) << model;
  }
  EXPECT_EQ(Rates("m-gpt"), "2500.000000 10000.000000");
  auto [counts, err] = Run(svc_->ApplyAll(D("0"), ""));
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(counts.Applied, 1);
  EXPECT_EQ(counts.Skipped, 3);
  EXPECT_TRUE(Cached("models").has_value());
}

// A source that lists a price of 0 (no price, or a free preview) links
// the model without prices: neither Apply nor ApplyAll makes it free, also
// from a link an earlier fetch stored with rates of 0.
TEST_F(MarketTest, APriceOfZeroNeverMakesAModelFree) {
  db_->Exec("INSERT INTO models (id, slug, display_name, vendor, rate_in, rate_out, rate_per_image) VALUES "
            "('m-free', 'preview', 'Preview', 'Acme', 3, 4, 0)");
  source_.SetDefault({.status = 200, .body = R"({"data":[
    {"id":"preview","pricing":{"prompt":"0","completion":"0"}},
    {"id":"unknown-model","pricing":{"prompt":"0","completion":"0.000002"}}
  ]})"});
  auto n = Run(svc_->Fetch(source_.URL()));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(Link("m-free", "match_state"), "MATCHED");
  EXPECT_EQ(Link("m-none", "match_state"), "MATCHED");
  EXPECT_EQ(Link("m-free", "market_rate_in") + "|" + Link("m-free", "market_rate_out"), "|");
  EXPECT_EQ(Link("m-none", "market_rate_in") + "|" + Link("m-none", "market_rate_out"), "|2000.000000");
  for (const char* model : {"m-free", "m-none"}) {
    auto r = Run(svc_->Apply(model, D("0"), ""));
    ASSERT_FALSE(r) << model;
    EXPECT_TRUE(r.error().Is(ErrNoMarketPrice)) << model;
  }
  db_->Exec("UPDATE model_market_links SET market_rate_in = 0, market_rate_out = 0 WHERE model_id = 'm-free'");
  auto [counts, err] = Run(svc_->ApplyAll(D("0"), ""));
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(counts.Applied, 0);
  EXPECT_EQ(Rates("m-free"), "3.000000 4.000000");
  EXPECT_EQ(Rates("m-none"), "1.000000 1.000000");
}

TEST_F(MarketTest, AFailedFetchOrRefreshLeavesLinksAndCacheAsTheyWere) {
  source_.SetDefault({.status = 200, .body = std::string(kList)});
  ASSERT_TRUE(Run(svc_->Fetch(source_.URL())));
  const auto models = Cached("models");
  const auto at = Cached("fetched-at");
  ASSERT_TRUE(models && at);
  const std::string links = Scalar("SELECT string_agg(model_id || ':' || match_state || ':' || "
                                   "COALESCE(market_rate_in::text, '-'), ',' ORDER BY model_id) FROM model_market_links");

  const std::string other = R"({"data":[{"id":"gpt-4o","pricing":{"prompt":"0.1","completion":"0.1"}}]})";
  std::string too_big(kMaxBody + 1, ' ');
  too_big.replace(0, other.size(), other);
  struct Case {
    std::string name;
    fakes::FakeReply reply;
    bool refuse_links = false;
  } cases[] = {
      {"an answer of 64 MiB and one byte", {.status = 200, .body = too_big}},
      {"an answer cut short", {.status = 200, .body = R"({"data":[{"id":"gpt-4o")"}},
      {"a source that fails", {.status = 500, .body = "{}"}},
      {"links that cannot be written", {.status = 200, .body = other}, true},
  };
  for (const auto& c : cases) {
    if (c.refuse_links) {
      db_->Exec("CREATE OR REPLACE FUNCTION test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                "$$BEGIN RAISE EXCEPTION 'refused by the test'; END$$; "
                "CREATE TRIGGER test_refuse BEFORE INSERT OR UPDATE ON model_market_links "
                "FOR EACH ROW EXECUTE FUNCTION test_refuse()");
    }
    source_.Enqueue(c.reply);
    EXPECT_FALSE(Run(svc_->Fetch(source_.URL()))) << c.name;
    EXPECT_EQ(Cached("models"), models) << c.name;
    EXPECT_EQ(Cached("fetched-at"), at) << c.name;
    EXPECT_EQ(Scalar("SELECT string_agg(model_id || ':' || match_state || ':' || "
                     "COALESCE(market_rate_in::text, '-'), ',' ORDER BY model_id) FROM model_market_links"),
              links)
        << c.name;
  }
}

// The loop thread's own processor time so far, in user mode: the kernel's
// time on its behalf (above all the page faults of a body growing to tens
// of megabytes, which a machine short of memory makes many times slower)
// is the machine's, not the code's. A test run beside browsers and other
// suites once counted 101 ms that way where an idle machine counts 3-9.
std::chrono::microseconds ThreadCPU() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return std::chrono::seconds(ru.ru_utime.tv_sec) + std::chrono::microseconds(ru.ru_utime.tv_usec);
}

// What a health check on the same worker would wait for, at worst, until
// done is set: a 5 ms timer on the test's loop, and how long the loop
// worked on other tasks before it could fire. The loop's own processor
// time is what the code holds it for; the wall clock also counts the time
// a loaded machine leaves the thread waiting for a core, shown but not
// held against the code.
// The sanitizers multiply the processor time of every step several times
// over; their runs look for races and bad memory, the plain run holds the
// loop to the bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kLoopBound{1000};
#else
constexpr std::chrono::milliseconds kLoopBound{100};
#endif

struct LoopDelay {
  std::chrono::milliseconds held{0};  // processor time of the loop in one wait
  std::chrono::milliseconds late{0};  // wall-clock lateness of one wait
};
Task<LoopDelay> WorstTimerDelay(const bool& done) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  LoopDelay worst;
  while (!done) {
    const auto start = std::chrono::steady_clock::now();
    const auto cpu = ThreadCPU();
    t.expires_after(5ms);
    co_await t.async_wait(use_nothrow);
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start) - 5ms;
    worst.late = std::max(worst.late, late);
    worst.held = std::max(worst.held, std::chrono::duration_cast<std::chrono::milliseconds>(ThreadCPU() - cpu));
  }
  co_return worst;
}

TEST_F(MarketTest, ALargeSlowListKeepsTheLoopFreeAndItsFirstEntries) {
  // About 60 MiB of realistic entries, sent in 1 MiB pieces 20 ms apart.
  // The catalog's models sit past the kept entries except gpt-4o, which
  // is the last entry kept.
  std::string entry_tail = R"(,"description":")" + std::string(300, 'd') +
                           R"(","context_length":128000,"architecture":{"modality":"text->text","input_modalities":["text"]},)"
                           R"("top_provider":{"max_completion_tokens":4096},"pricing":{"prompt":"0.000001","completion":"0.000002",)"
                           R"("image":"0","request":"0"}})";
  std::string body = R"({"data":[)";
  std::size_t count = 0;
  while (body.size() < (60u << 20)) {
    if (count > 0) body += ',';
    std::string id = count == kMaxEntries - 1 ? "openai/gpt-4o"
                     : count == kMaxEntries   ? "meta-llama/llama-3.1-8b-instruct"
                                              : "vendor/model-" + std::to_string(count);
    body += R"({"id":")" + id + R"(","name":"Model )" + std::to_string(count) + "\"" + entry_tail;
    ++count;
  }
  body += "]}";
  ASSERT_LT(body.size(), kMaxBody);
  fakes::FakeReply reply{.status = 200};
  for (std::size_t i = 0; i < body.size(); i += 1u << 20) reply.chunks.push_back(body.substr(i, 1u << 20));
  reply.chunk_delay = 20ms;
  source_.SetDefault(reply);

  // This case measures the loop, not the source's speed: under a sanitizer
  // on a busy machine the fake's first bytes and its whole answer may take
  // far longer than the source client's limits, so its client waits
  // generously.
  httpx::Transport patient = httpx::NewTransport();
  patient.response_header_timeout = std::chrono::minutes(2);
  auto svc = New(store_, rdb_, Client(httpx::New(ex_, patient, std::chrono::minutes(5))), catalog_);
  bool done = false;
  auto fetch = [&]() -> Task<Result<std::int64_t>> {
    auto r = co_await svc->Fetch(source_.URL());
    done = true;
    co_return r;
  };
  auto [n, worst] = Run(BothOf(fetch(), WorstTimerDelay(done)));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, static_cast<std::int64_t>(kMaxEntries));
  EXPECT_LT(worst.held, kLoopBound) << "the loop was held for " << worst.held.count() << " ms (timer late by "
                               << worst.late.count() << " ms)";
  EXPECT_EQ(Link("m-gpt", "market_id"), "openai/gpt-4o");
  EXPECT_EQ(Link("m-llama", "match_state"), "UNMATCHED");

  // Another process reads the cached list back, also without holding its
  // loop.
  auto other = Make(NewRedis());
  done = false;
  auto read = [&]() -> Task<std::shared_ptr<const SourceList>> {
    auto list = co_await other->Source();
    done = true;
    co_return list;
  };
  auto [list, worst_read] = Run(BothOf(read(), WorstTimerDelay(done)));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Index.Entries().size(), kMaxEntries);
  EXPECT_LT(worst_read.held, kLoopBound) << "the loop was held for " << worst_read.held.count() << " ms (timer late by "
                                    << worst_read.late.count() << " ms)";
}

TEST_F(MarketTest, MarkupsOutsideZeroToAThousandApplyNothing) {
  source_.SetDefault({.status = 200, .body = std::string(kList)});
  ASSERT_TRUE(Run(svc_->Fetch(source_.URL())));
  const std::string before = Rates("m-llama");
  for (const char* bad : {"-1", "-0.01", "1000.01", "5000", "1e6"}) {
    auto one = Run(svc_->Apply("m-llama", D(bad), ""));
    ASSERT_FALSE(one) << bad;
    EXPECT_TRUE(one.error().Is(ErrBadMarkup)) << bad;
    auto [counts, err] = Run(svc_->ApplyAll(D(bad), ""));
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(err->Is(ErrBadMarkup)) << bad;
    EXPECT_EQ(counts.Applied, 0) << bad;
    auto own = Run(svc_->SetMarkup("m-llama", D(bad)));
    ASSERT_FALSE(own) << bad;
    EXPECT_TRUE(own.error().Is(ErrBadMarkup)) << bad;
  }
  EXPECT_EQ(Rates("m-llama"), before);
  EXPECT_EQ(Link("m-llama", "markup_percent"), "");
  EXPECT_EQ(Scalar("SELECT count(*) FROM model_rate_history"), "0");

  // The bounds themselves are good markups.
  ASSERT_TRUE(Run(svc_->SetMarkup("m-llama", D("1000"))));
  ASSERT_TRUE(Run(svc_->Apply("m-llama", D("1000"), "")));
  EXPECT_EQ(Rates("m-llama"), "220.000000 550.000000");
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
  EXPECT_EQ(Rates("m-llama"), "22.000000 55.000000");
  EXPECT_EQ(Scalar("SELECT count(*) FROM model_rate_history WHERE model_id = 'm-llama' AND source = 'MARKET'"), "1");

  // Under no markup gpt-4o already has its market rates: skipped with the
  // unmatched rows; llama changes back and is applied.
  auto [counts, err] = Run(svc_->ApplyAll(D("0"), "admin-1"));
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(counts.Applied, 1);
  EXPECT_EQ(counts.Skipped, 3);
  ASSERT_EQ(counts.Changed.size(), 1u);
  EXPECT_EQ(counts.Changed[0].ModelID, "m-llama");
  EXPECT_EQ(counts.Changed[0].Before.In, D("22"));
  EXPECT_EQ(counts.Changed[0].After.In, D("20"));
  EXPECT_EQ(Rates("m-llama"), "20.000000 50.000000");
  EXPECT_EQ(Scalar("SELECT rate_per_image::text FROM models WHERE id = 'm-gpt'"), "7.000000");
}

TEST_F(MarketTest, ApplyAllIsAllOrNothing) {
  source_.SetDefault({.status = 200, .body = std::string(kList)});
  ASSERT_TRUE(Run(svc_->Fetch(source_.URL())));
  // m-none (vendor Acme) comes first in catalog order and applies; m-x's
  // market rate is the largest a link holds, so 10% on it is more than a
  // model's rate can hold and the catalog refuses it.
  db_->Exec("UPDATE model_market_links SET market_id = 'a/x', match_state = 'MANUAL', market_rate_in = 1000, "
            "market_rate_out = 1000 WHERE model_id = 'm-none'");
  db_->Exec("UPDATE model_market_links SET market_id = 'b/x-2024-01-01', match_state = 'MANUAL', "
            "market_rate_in = 999999999999, market_rate_out = 1 WHERE model_id = 'm-x'");
  const std::string rates = Scalar("SELECT string_agg(rate_in || '/' || rate_out, ' ' ORDER BY id) FROM models");
  auto [counts, err] = Run(svc_->ApplyAll(D("10"), "admin-1"));
  ASSERT_TRUE(err);
  EXPECT_EQ(counts.Applied, 0);
  EXPECT_TRUE(counts.Changed.empty());
  EXPECT_EQ(Scalar("SELECT string_agg(rate_in || '/' || rate_out, ' ' ORDER BY id) FROM models"), rates);
  EXPECT_EQ(Scalar("SELECT count(*) FROM model_rate_history"), "0");

  // Without the row that cannot be applied, the others go through together.
  db_->Exec("UPDATE model_market_links SET market_rate_in = 1 WHERE model_id = 'm-x'");
  auto [ok, none] = Run(svc_->ApplyAll(D("10"), "admin-1"));
  ASSERT_FALSE(none) << none->message();
  std::vector<std::string> changed;
  for (const auto& c : ok.Changed) changed.push_back(c.ModelID);
  EXPECT_EQ(changed, (std::vector<std::string>{"m-gpt", "m-llama", "m-none", "m-x"}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM model_rate_history WHERE source = 'MARKET'"), "4");
}

TEST_F(MarketTest, PagesCountTheWholeCatalogLikeTheRowsDo) {
  // 120 models with every kind of link: none, unmatched, matched with and
  // without their own markup (0 among them), already at their target or
  // not, with and without an image price.
  std::string models = "INSERT INTO models (id, slug, display_name, vendor, rate_in, rate_out, rate_per_image) VALUES ";
  std::string links = "INSERT INTO model_market_links (model_id, market_id, match_state, markup_percent, "
                      "market_rate_in, market_rate_out, market_rate_per_image) VALUES ";
  for (int i = 0; i < 120; ++i) {
    const std::string id = "p" + std::to_string(1000 + i);
    const std::string rate = i % 4 == 0 ? "110" : "100";
    models += (i ? "," : "") + std::string("('") + id + "', 'slug-" + id + "', 'Model " + id + "', 'Vendor" +
              std::to_string(i % 3) + "', " + rate + ", " + rate + ", " + (i % 6 == 0 ? "3.3" : "0") + ")";
    if (i % 5 == 4) continue;
    const std::string market = i % 7 == 0 ? "NULL" : "'m/" + id + "'";
    const std::string markup = i % 3 == 0 ? "NULL" : i % 3 == 1 ? "0" : "33.33";
    const std::string image = i % 6 == 0 ? "3" : "NULL";
    links += std::string(links.back() == ' ' ? "" : ",") + "('" + id + "', " + market + ", 'MATCHED', " + markup +
             ", 100, " + (i % 8 == 0 ? "NULL" : "100") + ", " + image + ")";
  }
  db_->Exec(models);
  db_->Exec(links);

  for (const char* global : {"0", "10", "33.333333333333333333"}) {
    auto all = Run(svc_->Overview());
    ASSERT_TRUE(all) << all.error().message();
    std::int64_t matched = 0, changed = 0;
    for (const auto& r : all->Rows) {
      matched += r.Matched();
      changed += r.HasDelta(D(global));
    }
    auto page = Run(svc_->Page(PageQuery{"", 1, D(global)}));
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->Models, 124) << global;
    EXPECT_EQ(page->Matched, matched) << global;
    EXPECT_EQ(page->Changed, changed) << global;
    EXPECT_GT(changed, 0) << global;
  }

  struct Case {
    std::string search;
    std::int64_t page;
    std::int64_t want_page, total, rows;
    std::string first;
  } cases[] = {
      {"", 1, 1, 124, 50, "m-none"},
      {"", 3, 3, 124, 24, ""},
      {"", 99, 3, 124, 24, ""},  // past the last page: the last one
      {"", -5, 1, 124, 50, "m-none"},
      {" VENDOR1 ", 1, 1, 40, 40, ""},
      {"m/p1001", 1, 1, 1, 1, "p1001"},  // the market id
      {"%", 1, 1, 0, 0, ""},
      {"_", 1, 1, 0, 0, ""},
      {"slug_p", 1, 1, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto page = Run(svc_->Page(PageQuery{c.search, c.page, D("0")}));
    ASSERT_TRUE(page) << c.search;
    EXPECT_EQ(page->Page, c.want_page) << Quote(c.search) << " " << c.page;
    EXPECT_EQ(page->Total, c.total) << Quote(c.search);
    ASSERT_EQ(static_cast<std::int64_t>(page->Rows.size()), c.rows) << Quote(c.search) << " " << c.page;
    if (!c.first.empty()) {
      EXPECT_EQ(page->Rows.front().ModelID, c.first) << Quote(c.search);
    }
  }
  // Pages follow the catalog order and do not overlap.
  std::vector<std::string> seen;
  for (std::int64_t p = 1; p <= 3; ++p) {
    const auto page = Run(svc_->Page(PageQuery{"", p, D("0")})).value();
    for (const auto& r : page.Rows) seen.push_back(r.ModelID);
  }
  std::vector<std::string> all;
  const auto overview = Run(svc_->Overview()).value();
  for (const auto& r : overview.Rows) all.push_back(r.ModelID);
  EXPECT_EQ(seen, all);
}

TEST_F(MarketTest, EveryProcessFollowsTheLatestCachedList) {
  auto other = Make(NewRedis());
  EXPECT_EQ(Run(other->Source()), nullptr);
  source_.Enqueue({.status = 200, .body = std::string(kList)});
  ASSERT_TRUE(Run(svc_->Fetch(source_.URL())));
  auto first = Run(other->Source());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Index.Entries().size(), 6u);
  EXPECT_EQ(Run(other->Source()), first) << "an unchanged cache is not decoded again";

  auto page = Run(other->Page(PageQuery{"", 1, D("0")}));
  ASSERT_TRUE(page);
  std::vector<std::string> unmapped;
  for (const auto* e : page->Unmapped) unmapped.push_back(e->ID);
  EXPECT_EQ(unmapped, (std::vector<std::string>{"a/x", "b/x-2024-01-01", "vendor/free-thing"}));

  // A later fetch elsewhere replaces it; an expired cache drops it.
  std::this_thread::sleep_for(5ms);
  source_.Enqueue({.status = 200, .body = R"({"data":[{"id":"only/one"}]})"});
  ASSERT_TRUE(Run(svc_->Fetch(source_.URL())));
  auto second = Run(other->Source());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Index.Entries().size(), 1u);
  Run(rdb_->Del({rdb_->Key("market", "models"), rdb_->Key("market", "fetched-at")})).value();
  EXPECT_EQ(Run(other->Source()), nullptr);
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
