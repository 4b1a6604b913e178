// The gateway's billing decisions, from the caller's request to the usage
// row: what a chat call holds, what it is charged, and which calls are
// refused with which answer. Every case runs on both roads of a call that
// holds credit (the one admission script, and the long way step by step)
// against live PostgreSQL and Redis, with the upstream on loopback.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/json.hpp>

#include <atomic>

#include "admission/admission.hpp"
#include "apikey/apikey.hpp"
#include "billing/ledger.hpp"
#include "httpapi/helpers.hpp"
#include "pool/fixture.hpp"
#include "ratelimit/ratelimit.hpp"
#include "web/api/api.hpp"
#include "web/kit/activity.hpp"
#include "web/kit/settings.hpp"

namespace qv::web::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using billing::Decimal;
using fakes::FakeReply;

Decimal D(std::string_view s) { return Decimal::Parse(s).value(); }

// An answer of 10 input and 5 output tokens.
constexpr std::string_view kAnswer =
    R"({"id":"c1","object":"chat.completion","model":"remote-model","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})";

// A streamed answer far longer than a caller that left waits for.
FakeReply LongStream() {
  FakeReply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  for (int i = 0; i < 400; ++i) {
    r.chunks.push_back(R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,)"
                       R"("delta":{"content":"word "}}]})"
                       "\n\n");
  }
  r.chunk_delay = std::chrono::milliseconds(5);
  return r;
}

// What one road of the gateway is made of.
struct Road {
  std::unique_ptr<Handlers> handlers;
  std::unique_ptr<httpapi::Router> router;
};

class GatewayBillingTest : public pool::testing::PoolTest {
protected:
  void SetUp() override {
    PoolTest::SetUp();
    up_ = std::make_unique<fakes::FakeUpstream>();
    // 0.001 credits an input token, 0.002 an output token.
    catalog::ModelBundle b;
    b.Model.Slug = "m";
    b.Model.DisplayName = "M";
    b.Model.Active = true;
    b.Model.RateIn = D("1000");
    b.Model.RateOut = D("2000");
    auto model = Run(cat_->CreateModelBundle("admin-1", std::move(b)));
    ASSERT_TRUE(model.has_value()) << model.error().message();
    account_ = CreateAccount("acct", up_->URL()).ID;
    CreateRoute(account_, model->ID);
    MakePool();

    log_ = logs_.Logger(logger::Level::Warn);
    charges_ = billing::NewChargeQueue();
    auto ex = Run([]() -> Task<asio::any_io_executor> { co_return co_await asio::this_coro::executor; }());
    deps_.emplace(Deps{
        .log = log_,
        .store = Ref<db::Store>(store_),
        .keys = apikey::Service::New(store_, rdb_, log_),
        .rate = ratelimit::Service::New(store_, rdb_, log_).value(),
        .admission = nullptr,  // given to the short road only
        .ledger = billing::Ledger::New(store_, rdb_, log_, charges_).value(),
        .pool = pool_,
        .catalog = cat_,
        .snapshot = snapshot_,
        .monitor = nullptr,
        .byok = nullptr,
        .settings = MakeRef<Settings>(store_, rdb_, log_, std::make_shared<std::atomic<std::uint64_t>>(0)),
        .activity = MakeRef<Activity>(store_, log_, ex),
    });
    admission_ = admission::Service::New(rdb_, deps_->rate, log_).value();
  }

  void TearDown() override {
    roads_.clear();
    deps_.reset();
    admission_.reset();
    up_.reset();
    PoolTest::TearDown();
  }

  // The gateway on the short road (with its admission) or the long way.
  httpapi::Router& RoadOf(bool short_road) {
    Deps d = *deps_;
    if (short_road) d.admission = admission_;
    Road r{std::make_unique<Handlers>(std::move(d)), std::make_unique<httpapi::Router>()};
    r.handlers->Mount(*r.router);
    roads_.push_back(std::move(r));
    return *roads_.back().router;
  }

  // A user of its own with an organisation holding balance, and its API key.
  std::string NewCaller(const std::string& n, const std::string& balance) {
    db_->Exec("INSERT INTO users (id, email) VALUES ('u" + n + "', 'u" + n + "@x');" +
              "INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o" + n + "', 'O', 'o" + n + "', 'u" +
              n + "');" + "INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('om" + n +
              "', 'o" + n + "', 'u" + n + "', 'OWNER');" +
              "INSERT INTO user_credit_balances (id, user_id, organization_id, balance) VALUES ('b" + n + "', 'u" +
              n + "', 'o" + n + "', " + balance + ");");
    auto key = Run(deps_->keys->Create("u" + n, "o" + n, "K", "", "", std::nullopt));
    EXPECT_TRUE(key.has_value()) << key.error().message();
    return key ? key->Key : "";
  }

  httpapi::Request ChatRequest(const std::string& key, const std::string& request_id, const std::string& body) {
    auto req = httpapi::testing::MakeRequest(http::verb::post, "/v1/chat/completions",
                                             {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}},
                                             "203.0.113.7:40000", body);
    req.request_id = request_id;
    return req;
  }

  // Serves req on an in-memory writer.
  int Serve(httpapi::Router& r, httpapi::Request& req, std::string& body) {
    ResponseWriter w;
    Run(r.Serve(req, w));
    body = w.Body();
    return w.Status();
  }

  // Serves req on a connection whose caller has gone before the answer.
  int ServeToALeftCaller(httpapi::Router& r, httpapi::Request& req) {
    return Run([](httpapi::Router& r, httpapi::Request& req) -> Task<int> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      tcp::socket caller(ex);
      auto [connect_ec] = co_await caller.async_connect(acceptor.local_endpoint(), use_nothrow);
      auto [accept_ec, served] = co_await acceptor.async_accept(use_nothrow);
      if (connect_ec || accept_ec) co_return -1;
      caller.close();
      boost::beast::tcp_stream stream(std::move(served));
      ResponseWriter w(stream, 11, false);
      co_await r.Serve(req, w);
      co_return w.Status();
    }(r, req));
  }

  // Waits until every settlement begun has ended (its hold released).
  void WaitSettled() {
    for (int i = 0; i < 2000 && billing::Unsettled(*charges_) > 0; ++i) {
      Run(pool::testing::Sleep(std::chrono::milliseconds(10)));
    }
    EXPECT_EQ(billing::Unsettled(*charges_), 0u);
  }

  std::string Held(const std::string& org) {
    auto v = Run(rdb_->GetString(rdb_->Tagged(org, "billing", "held")));
    EXPECT_TRUE(v.has_value());
    return v && *v ? **v : "0";
  }

  std::string account_;
  httpapi::testing::LogLines logs_;
  std::shared_ptr<logger::Logger> log_;
  std::unique_ptr<fakes::FakeUpstream> up_;
  std::shared_ptr<billing::ChargeQueue> charges_;
  std::shared_ptr<admission::Service> admission_;
  std::optional<Deps> deps_;
  std::vector<Road> roads_;
};

TEST_F(GatewayBillingTest, WhatACallHoldsIsChargedOrReleased) {
  struct Case {
    const char* name;
    const char* balance;  // the organisation's credit before the call
    std::string body;
    std::optional<FakeReply> upstream;  // none: the upstream must not be called
    bool caller_leaves;
    int status;
    const char* says;     // a part of the answer
    const char* row;      // the usage row's "outcome/commit_trigger"; "" for none
    const char* charged;  // what the row charges; "*" for some credit above 0
  };
  const std::string plain = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  const std::string streamed = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const Case cases[] = {
      {"a whole answer is charged its usage", "100", plain, FakeReply{.status = 200, .body = std::string(kAnswer)},
       false, 200, "hello", "SUCCESS/ON_FINISH", "0.020000"},
      {"an upstream that fails costs nothing and holds nothing", "100", plain,
       FakeReply{.status = 500, .body = R"({"error":{"message":"down"}})"}, false, 503, "MODEL_UNAVAILABLE", "",
       ""},
      {"a stream cut by the caller is charged what was delivered", "100", streamed, LongStream(), true, 200, "",
       "ABORTED/ABORT", "*"},
      {"credit below the least output is refused", "0.05", plain, std::nullopt, false, 402,
       "Saldo kredit tidak cukup untuk permintaan ini.", "", ""},
      {"no credit at all is refused", "0", plain, std::nullopt, false, 402,
       "Saldo kredit habis. Isi ulang untuk melanjutkan.", "", ""},
      {"an output limit that is not a positive integer is refused", "100",
       R"({"model":"m","max_tokens":-1,"messages":[{"role":"user","content":"hi"}]})", std::nullopt, false, 400,
       "field `max_tokens` harus bilangan bulat positif", "", ""},
      {"an output limit of a fraction is refused", "100",
       R"({"model":"m","max_tokens":1.5,"messages":[{"role":"user","content":"hi"}]})", std::nullopt, false, 400,
       "field `max_tokens` harus bilangan bulat positif", "", ""},
  };
  int n = 0;
  for (const bool short_road : {true, false}) {
    httpapi::Router& gateway = RoadOf(short_road);
    for (const auto& c : cases) {
      const std::string id = std::to_string(++n);
      SCOPED_TRACE(std::string(short_road ? "short road: " : "long way: ") + c.name);
      const std::string key = NewCaller(id, c.balance);
      const std::size_t calls_before = up_->Requests().size();
      up_->SetDefault(c.upstream.value_or(FakeReply{.status = 599, .body = "not to be called"}));
      // Each case finds the account as new: a failure before must not close it.
      ASSERT_TRUE(Run(rdb_->Del({pool_->CircuitKey(account_)})).has_value());
      auto req = ChatRequest(key, "req-" + id, c.body);
      std::string body;
      const int status = c.caller_leaves ? ServeToALeftCaller(gateway, req) : Serve(gateway, req, body);
      WaitSettled();

      EXPECT_EQ(status, c.status) << body;
      EXPECT_NE(body.find(c.says), std::string::npos) << body;
      EXPECT_EQ(up_->Requests().size() > calls_before, c.upstream.has_value()) << "upstream called";
      auto row = Run(store_->Q().GetUsageLogByRequestID("req-" + id));
      const std::string charged = row ? row->CreditsCharged.String() : "";
      const std::string balance = db_->Scalar("SELECT balance FROM user_credit_balances WHERE id = 'b" + id + "'");
      if (std::string_view(c.row).empty()) {
        EXPECT_FALSE(row.has_value()) << "a usage row charging " << charged;
        EXPECT_TRUE(D(balance) == D(c.balance)) << "balance " << balance;
      } else {
        ASSERT_TRUE(row.has_value()) << row.error().message();
        EXPECT_EQ(std::string(sqlcgen::ToString(row->Outcome)) + "/" +
                      std::string(sqlcgen::ToString(row->CommitTrigger)),
                  c.row);
        if (std::string_view(c.charged) == "*") {
          EXPECT_GT(row->CreditsCharged.Sign(), 0) << "charged " << charged;
        } else {
          EXPECT_EQ(charged, c.charged);
        }
        EXPECT_TRUE(D(balance) == D(c.balance) - row->CreditsCharged)
            << "balance " << balance << ", charged " << charged;
      }
      const std::string held = Held("o" + id);
      EXPECT_EQ(D(held).Sign(), 0) << "the hold outlived the call: " << held;
    }
  }
}

// The output limit the upstream is given follows the credit the call
// holds: the caller's own limit, held whole; else the model's, lowered to
// what the organisation's free credit covers.
TEST_F(GatewayBillingTest, TheUpstreamsLimitIsWhatTheHoldCovers) {
  struct Case {
    const char* name;
    const char* balance;
    const char* limit;  // the caller's max_tokens, "" for none
    std::int64_t least, most;  // the limit the upstream must get
  } cases[] = {
      {"a limit the caller names is passed on", "100", "100", 100, 100},
      {"credit for the whole output", "100", "", 4096, 4096},
      // At 0.002 credits an output token, 1 credit covers at most 500.
      {"credit short of the whole output", "1", "", 64, 500},
  };
  up_->SetDefault(FakeReply{.status = 200, .body = std::string(kAnswer)});
  int n = 0;
  for (const bool short_road : {true, false}) {
    httpapi::Router& gateway = RoadOf(short_road);
    for (const auto& c : cases) {
      const std::string id = "limit" + std::to_string(++n);
      SCOPED_TRACE(std::string(short_road ? "short road: " : "long way: ") + c.name);
      std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}])";
      if (*c.limit != '\0') body += std::string(R"(,"max_tokens":)") + c.limit;
      auto req = ChatRequest(NewCaller(id, c.balance), "req-" + id, body + "}");
      std::string answer;
      EXPECT_EQ(Serve(gateway, req, answer), 200) << answer;
      WaitSettled();
      const auto sent = up_->Requests();
      ASSERT_FALSE(sent.empty());
      const auto upstream = boost::json::parse(sent.back().body).as_object();
      const auto* limit = upstream.if_contains("max_tokens");
      if (limit == nullptr) limit = upstream.if_contains("max_completion_tokens");
      ASSERT_NE(limit, nullptr) << sent.back().body;
      EXPECT_GE(limit->to_number<std::int64_t>(), c.least) << sent.back().body;
      EXPECT_LE(limit->to_number<std::int64_t>(), c.most) << sent.back().body;
      EXPECT_EQ(Run(store_->Q().GetUsageLogByRequestID("req-" + id)).value().CreditsCharged.String(), "0.020000");
    }
  }
}

}  // namespace
}  // namespace qv::web::api
