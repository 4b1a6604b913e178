// A call that holds credit takes one of two roads to its upstream call:
// the admission's one script, or, without it, the long way's steps one by
// one. A caller must not be able to tell which: for every refusal (key,
// owner, rate limit, Idempotency-Key, model, output limit, credit) both
// roads answer with the same status, error code and message, and check in
// the same order (a caller over its rate limit and out of credit hears of
// the rate limit). Each road runs on live PostgreSQL and Redis, in a Redis
// namespace and with a caller of its own.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <deque>

#include "admission/admission.hpp"
#include "apikey/apikey.hpp"
#include "billing/ledger.hpp"
#include "byok/byok.hpp"
#include "httpapi/helpers.hpp"
#include "pool/fixture.hpp"
#include "ratelimit/ratelimit.hpp"
#include "web/api/api.hpp"
#include "web/kit/activity.hpp"
#include "web/kit/settings.hpp"

namespace qv::web::api {
namespace {

using namespace std::chrono_literals;
using pool::testing::PoolTest;

const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'000'000'000));

constexpr std::string_view kRoadAnswer =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"remote-model","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";

struct Case {
  const char* name;
  int status;        // what both roads must answer
  const char* code;  // the error code ("" for an answer that is no error)
  // The caller and its organisation.
  const char* owner = "";      // "", "disabled", "closed", "left" (the organisation)
  bool revoked = false;        // the key is revoked
  bool unknown = false;        // a key nobody issued
  bool own = false;            // an own provider key past its month's free quota
  bool limited = false;        // the caller is in a rate-limit cooldown
  const char* credit = "enough";  // "none", "scant" (below the least a call holds), "enough"
  // The call.
  const char* idempotency = "";  // "", "new", "running", "answered", "too long"
  const char* model = "m";
  const char* limit = "";  // the body's max_tokens, as JSON ("" none)
};

// What a road answered.
struct Answer {
  int status = 0;
  std::string code;
  std::string message;
  std::string body;
};

class RoadsTest : public PoolTest {
protected:
  void SetUp() override {
    PoolTest::SetUp();
    ups_ = Fakes(1);
    ups_[0]->SetDefault({.status = 200, .body = std::string(kRoadAnswer)});
    ServeModel("m", ups_);
    ex_ = Run([]() -> Task<boost::asio::any_io_executor> { co_return co_await boost::asio::this_coro::executor; }());
  }
  void TearDown() override {
    // What the calls left running on the side (key stamps, the scripts that
    // end a call) ends before the clients go.
    Run(pool::testing::Sleep(100ms));
    for (auto& r : roads_) DropNamespace(*r.rdb);
    roads_.clear();
    PoolTest::TearDown();
  }

  // One road's services over a namespace of its own; short: with the
  // admission's script.
  struct Road {
    std::shared_ptr<redis::Client> rdb;
    std::shared_ptr<apikey::Service> keys;
    std::shared_ptr<ratelimit::Service> rate;
    std::shared_ptr<billing::Ledger> ledger;
    std::shared_ptr<byok::Service> byok;
    std::unique_ptr<Handlers> api;
    std::unique_ptr<Router> router;
  };

  Road& NewRoad(bool short_road) {
    Road r;
    const auto log = httpapi::testing::QuietLogger();
    r.rdb = Run(redis::Client::New(qv::testing::RedisURL(), qv::testing::UniqueNamespace("roads"))).value();
    r.keys = apikey::Service::New(store_, r.rdb, nullptr);
    r.rate = ratelimit::Service::New(store_, r.rdb, nullptr).value();
    r.rate->SetClock([] { return kNow; });
    r.ledger = billing::Ledger::New(store_, r.rdb, nullptr).value();
    auto snapshot = std::make_shared<catalog::SnapshotCache>(store_, r.rdb);
    EXPECT_TRUE(Run(snapshot->Load()).has_value());
    r.byok = byok::New(store_, pool::testing::TestKeyring(), cat_, nullptr);
    pool::Options opts;
    opts.Snapshot = snapshot;
    auto pool = pool::New(store_, r.rdb, cat_, httpx::New(ex_), nullptr, std::move(opts)).value();
    Deps d{
        .log = log,
        .store = Ref<db::Store>(store_),
        .keys = r.keys,
        .rate = r.rate,
        .admission = short_road ? admission::Service::New(r.rdb, r.rate, nullptr).value() : nullptr,
        .ledger = r.ledger,
        .pool = std::move(pool),
        .catalog = cat_,
        .snapshot = std::move(snapshot),
        .monitor = nullptr,
        .byok = r.byok,
        .settings = MakeRef<Settings>(store_, r.rdb, log, std::make_shared<std::atomic<std::uint64_t>>(0)),
        .activity = MakeRef<Activity>(store_, log, ex_),
    };
    r.api = std::make_unique<Handlers>(std::move(d));
    r.router = std::make_unique<Router>();
    r.api->Mount(*r.router);
    roads_.push_back(std::move(r));
    return roads_.back();
  }

  // The caller of the case, written into the database and Redis as the
  // services write them; its API key.
  std::string Prepare(Road& r, const Case& c, const std::string& id) {
    const std::string u = "u-" + id, o = "o-" + id;
    const std::string balance = std::string(c.credit) == "none"    ? "0"
                                : std::string(c.credit) == "scant" ? "0.000001"
                                                                   : "1000000";
    db_->Exec("INSERT INTO users (id, email) VALUES ('" + u + "', '" + u + "@x');"
              "INSERT INTO organizations (id, name, slug, owner_id) VALUES ('" + o + "', 'O', '" + o + "', '" + u +
              "');"
              "INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('m-" + id + "', '" + o +
              "', '" + u + "', 'OWNER');"
              "INSERT INTO user_credit_balances (id, user_id, organization_id, balance) VALUES ('b-" + id + "', '" +
              u + "', '" + o + "', " + balance + ");");
    std::optional<std::string> provider_key;
    if (c.own) {
      byok::CreateInput in{.OrganizationID = o, .WireFormat = "anthropic", .Label = "milik sendiri",
                           .APIKey = "sk-ant-own-secret", .BaseURL = "", .Active = true};
      auto own = Run(r.byok->Create(std::move(in), u));
      EXPECT_TRUE(own.has_value()) << c.name;
      if (!own) return "";
      provider_key = own->ID;
      // The month's free calls are used up: a call holds its platform fee.
      db_->Exec("INSERT INTO byok_usage (id, user_provider_key_id, period_month, request_count) VALUES ('bu-" + id +
                "', '" + own->ID + "', '" + byok::PeriodMonth() + "', 10000)");
    }
    auto created = Run(r.keys->Create(u, o, "kunci", "", c.own ? "BYOK" : "", provider_key));
    EXPECT_TRUE(created.has_value()) << c.name;
    if (!created) return "";
    if (c.revoked) {
      EXPECT_TRUE(Run(r.keys->Revoke(created->Row.ID, u)).has_value()) << c.name;
    }
    const std::string owner = c.owner;
    if (owner == "disabled") db_->Exec("UPDATE users SET disabled_at = now() WHERE id = '" + u + "'");
    if (owner == "closed") db_->Exec("UPDATE users SET closed_at = now() WHERE id = '" + u + "'");
    if (owner == "left") db_->Exec("DELETE FROM organization_members WHERE user_id = '" + u + "'");
    if (c.limited) {
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>((kNow + 30s).time_since_epoch());
      EXPECT_TRUE(Run(r.rdb->SetString(r.rdb->Tagged(o, "rate", u, "cooldown"), std::to_string(until.count()), 60s))
                      .has_value());
    }
    const std::string bound = c.idempotency;
    if (bound == "running" || bound == "answered") {
      EXPECT_TRUE(Run(r.rdb->SetString(r.rdb->Tagged(o, "billing", "idem", u, "K"), "r0", 24h)).has_value());
      if (bound == "running") {
        EXPECT_TRUE(Run(r.rdb->SetString(r.rdb->Tagged(o, "billing", "inflight", "r0"), "1", 10min)).has_value());
      } else {
        Run(r.ledger->StoreResponse(o, "r0", 200, "application/json", R"({"stored":true})"));
      }
    }
    return c.unknown ? "sk-nobody-issued-this-key" : created->Key;
  }

  Answer Call(Road& r, const Case& c, const std::string& key, const std::string& id) {
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + key},
                                                             {"Content-Type", "application/json"}};
    const std::string idem = c.idempotency;
    if (idem == "too long") {
      headers.emplace_back("Idempotency-Key", std::string(300, 'k'));
    } else if (!idem.empty()) {
      headers.emplace_back("Idempotency-Key", "K");
    }
    std::string body = std::string(R"({"model":")") + c.model + R"(","messages":[{"role":"user","content":"hi"}])";
    if (*c.limit) body += std::string(R"(,"max_tokens":)") + c.limit;
    body += "}";
    auto req = httpapi::testing::MakeRequest(http::verb::post, "/v1/chat/completions", headers, "203.0.113.7:40000",
                                             body);
    req.request_id = "req-" + id;
    ResponseWriter w;
    Run([&]() -> Task<void> { co_await r.router->Serve(req, w); }());
    Answer a;
    a.status = w.Status();
    a.body = w.Body();
    boost::system::error_code ec;
    const auto doc = boost::json::parse(a.body, ec);
    if (!ec && doc.is_object()) {
      if (const auto* err = doc.as_object().if_contains("error"); err != nullptr && err->is_object()) {
        if (const auto* v = err->as_object().if_contains("code"); v != nullptr && v->is_string()) {
          a.code = v->as_string();
        }
        if (const auto* v = err->as_object().if_contains("message"); v != nullptr && v->is_string()) {
          a.message = v->as_string();
        }
      }
    }
    return a;
  }

  std::vector<std::unique_ptr<fakes::FakeUpstream>> ups_;
  boost::asio::any_io_executor ex_;
  std::deque<Road> roads_;
};

TEST_F(RoadsTest, BothRoadsRefuseAlike) {
  const Case cases[] = {
      {.name = "a key nobody issued", .status = 401, .code = "INVALID_API_KEY", .unknown = true},
      {.name = "a revoked key", .status = 401, .code = "INVALID_API_KEY", .revoked = true},
      {.name = "a disabled owner", .status = 403, .code = "INVALID_API_KEY", .owner = "disabled"},
      {.name = "a closed owner", .status = 403, .code = "INVALID_API_KEY", .owner = "closed"},
      {.name = "an owner who left the organisation", .status = 403, .code = "INVALID_API_KEY", .owner = "left"},
      {.name = "a revoked key over its rate limit", .status = 401, .code = "INVALID_API_KEY", .revoked = true,
       .limited = true},
      {.name = "over the rate limit", .status = 429, .code = "RATE_LIMITED", .limited = true},
      {.name = "over the rate limit, no credit, key running", .status = 429, .code = "RATE_LIMITED",
       .limited = true, .credit = "none", .idempotency = "running"},
      {.name = "over the rate limit, unknown model", .status = 429, .code = "RATE_LIMITED", .limited = true,
       .model = "nope"},
      {.name = "an own key past its quota, its fee not covered", .status = 402, .code = "QUOTA_EXCEEDED",
       .own = true, .credit = "none"},
      {.name = "an own key past its quota, over the rate limit", .status = 429, .code = "RATE_LIMITED", .own = true,
       .limited = true, .credit = "none"},
      {.name = "no credit", .status = 402, .code = "QUOTA_EXCEEDED", .credit = "none"},
      {.name = "no credit, new key", .status = 402, .code = "QUOTA_EXCEEDED", .credit = "none", .idempotency = "new"},
      {.name = "below the least a call holds", .status = 402, .code = "QUOTA_EXCEEDED", .credit = "scant"},
      {.name = "below the caller's own limit", .status = 402, .code = "QUOTA_EXCEEDED", .credit = "scant",
       .limit = "4000"},
      {.name = "an output limit that is no positive integer", .status = 400, .code = "INVALID_REQUEST",
       .credit = "none", .limit = "-1"},
      {.name = "key running, no credit", .status = 409, .code = "INVALID_REQUEST", .credit = "none",
       .idempotency = "running"},
      {.name = "key answered before", .status = 200, .code = "", .credit = "none", .idempotency = "answered"},
      {.name = "key too long", .status = 400, .code = "INVALID_REQUEST", .idempotency = "too long"},
      {.name = "unknown model, no credit", .status = 404, .code = "MODEL_NOT_FOUND", .credit = "none",
       .model = "nope"},
      {.name = "admitted", .status = 200, .code = ""},
      {.name = "admitted with a new key", .status = 200, .code = "", .idempotency = "new"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    Road& long_way = NewRoad(false);
    Road& short_road = NewRoad(true);
    const std::string long_id = std::to_string(n) + "-long", short_id = std::to_string(n) + "-short";
    const std::string long_key = Prepare(long_way, c, long_id);
    const std::string short_key = Prepare(short_road, c, short_id);
    const Answer want = Call(long_way, c, long_key, long_id);
    const Answer got = Call(short_road, c, short_key, short_id);
    EXPECT_EQ(want.status, c.status) << "the long way: " << want.body;
    EXPECT_EQ(want.code, c.code) << "the long way: " << want.body;
    EXPECT_EQ(got.status, want.status) << got.body;
    EXPECT_EQ(got.code, want.code) << got.body;
    EXPECT_EQ(got.message, want.message);
    if (c.status != 200) {
      EXPECT_FALSE(want.message.empty()) << want.body;
    }
    if (std::string(c.idempotency) == "answered") {
      EXPECT_EQ(got.body, want.body);
    }
  }
}

}  // namespace
}  // namespace qv::web::api
