// The admission against the calls it folds: for every mix of a caller over
// its rate limit, an Idempotency-Key bound before (running, answered, or
// neither), and an organisation without credit, short of the least a call
// holds, short of its most, or with enough, the one script must refuse
// with the same refusal, hold the same amount, and leave Redis exactly as
// the rate limiter and the ledger asked one after the other. Each run gets
// a namespace of its own on a live Redis; the two are compared key by key.
#include "admission/admission.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "billing/ledger.hpp"
#include "pool/fixture.hpp"

namespace qv::admission {
namespace {

using namespace std::chrono_literals;
using pool::testing::PoolTest;

const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'000'000'000));

// What a call came to before its upstream call.
enum class End { RateLimited, InFlight, Replayed, NoCredit, HoldRefused, Admitted };

const char* Name(End e) {
  switch (e) {
    case End::RateLimited: return "rate limited";
    case End::InFlight: return "in flight";
    case End::Replayed: return "replayed";
    case End::NoCredit: return "no credit";
    case End::HoldRefused: return "hold refused";
    case End::Admitted: return "admitted";
  }
  return "?";
}

// One namespace with the services that write into it.
struct World {
  std::shared_ptr<redis::Client> rdb;
  std::shared_ptr<ratelimit::Service> rate;
  std::shared_ptr<billing::Ledger> ledger;
  std::shared_ptr<Service> admission;
};

struct Case {
  bool limited;        // the caller is in a cooldown
  const char* bound;   // the key's binding before: "" none, "running", "answered", "idle"
  const char* credit;  // "none" (balance 0), "scant" (below the least), "short" (below the most), "enough"
};

class AdmissionTest : public PoolTest {
protected:
  void SetUp() override {
    PoolTest::SetUp();
    db_->Exec(R"(
      INSERT INTO users (id, email) VALUES ('u1', 'u1@x');
      INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o1', 'O1', 'o1', 'u1');
    )");
  }
  void TearDown() override {
    for (auto& w : worlds_) DropNamespace(*w.rdb);
    worlds_.clear();
    PoolTest::TearDown();
  }

  World& NewWorld() {
    World w;
    w.rdb = Run(redis::Client::New(qv::testing::RedisURL(), qv::testing::UniqueNamespace("admit"))).value();
    w.rate = ratelimit::Service::New(store_, w.rdb, nullptr).value();
    w.rate->SetClock([] { return kNow; });
    w.ledger = billing::Ledger::New(store_, w.rdb, nullptr).value();
    w.ledger->SetClock([] { return kNow; });
    w.admission = Service::New(w.rdb, w.rate, nullptr).value();
    worlds_.push_back(std::move(w));
    return worlds_.back();
  }

  // The state a case starts from, written the way the services write it.
  void Prepare(World& w, const Case& c) {
    const std::string user_window = w.rdb->Tagged("u1", "rate", "u1", "cooldown");
    if (c.limited) {
      const std::string until = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   (kNow + 30s).time_since_epoch())
                                                   .count());
      ASSERT_TRUE(Run(w.rdb->SetString(user_window, until, 60s)).has_value());
    }
    const std::string bound = c.bound;
    if (!bound.empty()) {
      ASSERT_TRUE(Run(w.rdb->SetString(w.rdb->Tagged("o1", "billing", "idem", "u1", "K"), "r0", 24h)).has_value());
      if (bound == "running") {
        ASSERT_TRUE(Run(w.rdb->SetString(w.rdb->Tagged("o1", "billing", "inflight", "r0"), "1", 10min)).has_value());
      }
      if (bound == "answered") Run(w.ledger->StoreResponse("o1", "r0", 200, "application/json", "{}"));
    }
    // Another call of the organisation holds 6 of its 10 credits.
    ASSERT_TRUE(Run(w.ledger->Reserve(Balance(c), billing::Decimal::FromInt(6),
                                      billing::HoldInfo{"r-other", "u1", "o1", "k1", "m", false, "6"}))
                    .has_value());
  }

  static billing::Decimal Balance(const Case& c) {
    const std::string credit = c.credit;
    if (credit == "scant") return billing::Decimal::New(65, 1);
    return billing::Decimal::FromInt(credit == "none" ? 0 : credit == "short" ? 8 : 100);
  }
  // A call holds up to 3 credits, and at least 1.
  static billing::Decimal Most() { return billing::Decimal::FromInt(3); }
  static billing::Decimal Least() { return billing::Decimal::FromInt(1); }
  static billing::HoldInfo Info(const std::string& request) {
    return billing::HoldInfo{request, "u1", "o1", "k1", "m", false, "3"};
  }
  static ratelimit::CheckInput Question(const std::string& request) {
    return ratelimit::CheckInput{"u1", "k1", request, 75, std::nullopt};
  }

  // The long way, from the claim on: what the gateway did before the
  // admission, and still does after a key bound before.
  End Rest(World& w, const Case& c, std::string request, bool claim, std::optional<billing::Decimal>& granted) {
    if (claim) {
      auto cl = Run(w.ledger->ClaimIdempotency("o1", "u1", "K", request));
      EXPECT_TRUE(cl.has_value());
      if (cl->InFlight) return End::InFlight;
      if (cl->Stored) return End::Replayed;
      request = cl->RequestID;
    }
    if (Balance(c).Sign() <= 0) return End::NoCredit;
    auto held = Run(w.ledger->ReserveUpTo(Balance(c), Most(), Least(), Info(request), Consumed()));
    EXPECT_TRUE(held.has_value());
    if (!held->has_value()) return End::HoldRefused;
    granted = **held;
    return End::Admitted;
  }

  static std::optional<billing::Decimal> Consumed() { return billing::Decimal::FromInt(1); }

  End OneByOne(World& w, const Case& c, std::optional<billing::Decimal>& granted) {
    const ratelimit::Decision d = Run(w.rate->Check(Question("r1")));
    if (!d.Allowed) return End::RateLimited;
    return Rest(w, c, "r1", true, granted);
  }

  End Admitted(World& w, const Case& c, std::optional<billing::Decimal>& granted) {
    Ask ask;
    ask.Rate = w.rate->Ask(Question("r1"));
    ask.Claim = w.ledger->FreshClaimStep("o1", "u1", "K", "r1");
    ask.NoCredit = Balance(c).Sign() <= 0;
    ask.Hold = w.ledger->HoldStep(Balance(c), Most(), Info("r1"), Consumed(), std::nullopt, Least());
    auto a = Run(w.admission->Admit(std::move(ask)));
    EXPECT_TRUE(a.has_value()) << a.error().message();
    switch (a->Result) {
      case Outcome::RateLimited: return End::RateLimited;
      case Outcome::ClaimedBefore: return Rest(w, c, "r1", true, granted);
      case Outcome::NoCredit: return End::NoCredit;
      case Outcome::HoldRefused: return End::HoldRefused;
      case Outcome::Admitted: granted = a->Granted; return End::Admitted;
      default: ADD_FAILURE() << "failed step"; return End::Admitted;
    }
  }

  // Every key of the world without its namespace: its value (a sorted
  // set as its members and scores) and whether it expires.
  std::map<std::string, std::string> Dump(World& w) {
    std::map<std::string, std::string> out;
    const std::string ns = w.rdb->Namespace() + ":";
    auto keys = Run(w.rdb->ScanKeys(ns + "*", 1 << 20)).value();
    for (const auto& k : keys) {
      auto type = Run(w.rdb->Eval("return redis.call('TYPE', KEYS[1])['ok']", {k}, {})).value();
      std::string value;
      if (type.str == "zset") {
        auto z = Run(w.rdb->Eval("return redis.call('ZRANGE', KEYS[1], 0, -1, 'WITHSCORES')", {k}, {})).value();
        for (const auto& e : z.elements) value += e.str + " ";
      } else if (type.str == "hash") {
        // Open holds, each "<amount>|<expiry>|...": the expiry is taken
        // from the clock, which the two runs cannot share either.
        auto h = Run(w.rdb->Eval("return redis.call('HGETALL', KEYS[1])", {k}, {})).value();
        std::map<std::string, std::string> fields;
        for (std::size_t i = 0; i + 1 < h.elements.size(); i += 2) {
          std::string v = h.elements[i + 1].str;
          const auto bar = v.find('|');
          const auto next = bar == std::string::npos ? bar : v.find('|', bar + 1);
          if (next != std::string::npos) v = v.substr(0, bar + 1) + "(time)" + v.substr(next);
          fields[h.elements[i].str] = v;
        }
        for (const auto& [f, v] : fields) value += f + "=" + v + " ";
      } else {
        value = Run(w.rdb->GetString(k)).value().value_or("");
        // A consumed mark carries the time it was set, which the two runs
        // cannot share.
        if (const auto at = value.find('@'); at != std::string::npos && k.ends_with(":billing:consumed")) {
          value = value.substr(0, at) + "@(time)";
        }
      }
      const auto ttl = Run(w.rdb->PTTL(k)).value();
      out[k.substr(ns.size())] = value + (ttl > Duration::zero() ? " (expires)" : "");
    }
    return out;
  }

  std::deque<World> worlds_;
};

TEST_F(AdmissionTest, RefusesAndWritesAsTheStepsOneByOne) {
  std::vector<Case> cases;
  for (bool limited : {false, true}) {
    for (const char* bound : {"", "running", "answered", "idle"}) {
      for (const char* credit : {"none", "scant", "short", "enough"}) {
        cases.push_back(Case{limited, bound, credit});
      }
    }
  }
  for (const auto& c : cases) {
    const std::string name = std::string(c.limited ? "limited" : "free") + ", key " +
                             (*c.bound ? c.bound : "new") + ", credit " + c.credit;
    World& before = NewWorld();
    World& now = NewWorld();
    Prepare(before, c);
    Prepare(now, c);
    std::optional<billing::Decimal> held_before, held_now;
    const End want = OneByOne(before, c, held_before);
    const End got = Admitted(now, c, held_now);
    EXPECT_STREQ(Name(got), Name(want)) << name;
    EXPECT_EQ(held_now, held_before) << name;
    EXPECT_EQ(Dump(now), Dump(before)) << name;
  }
}

// A call admitted with the most it asked held in full is answered with
// its rate decision alone, in tier 1 and in tier 2: it decides as the rate
// limiter alone does, call after call.
TEST_F(AdmissionTest, AnAdmittedCallDecidesAsTheRateLimiterAlone) {
  for (const std::string tier : {"", "2"}) {
    World& alone = NewWorld();
    World& admitted = NewWorld();
    if (!tier.empty()) {
      for (World* w : {&alone, &admitted}) {
        ASSERT_TRUE(Run(w->rdb->SetString(w->rdb->Tagged("u1", "rate", "u1", "tier"), tier, Duration{})).has_value());
      }
    }
    for (int i = 1; i <= 3; ++i) {
      const std::string req = "r" + std::to_string(i);
      SCOPED_TRACE("tier '" + tier + "', " + req);
      const ratelimit::Decision want = Run(alone.rate->Check(Question(req)));
      Ask ask;
      ask.Rate = admitted.rate->Ask(Question(req));
      ask.Hold = admitted.ledger->HoldStep(billing::Decimal::FromInt(100), Most(), Info(req), Consumed(),
                                           std::nullopt, Least());
      auto a = Run(admitted.admission->Admit(std::move(ask)));
      ASSERT_TRUE(a.has_value()) << a.error().message();
      EXPECT_EQ(a->Result, Outcome::Admitted);
      EXPECT_EQ(a->Granted, Most());
      const ratelimit::Decision& got = a->Decision;
      EXPECT_EQ(std::tuple(got.Allowed, got.RetryAfterSeconds, got.Tier, got.Count, got.Limit, got.NewViolation),
                std::tuple(want.Allowed, want.RetryAfterSeconds, want.Tier, want.Count, want.Limit,
                           want.NewViolation));
      EXPECT_EQ(got.Count, i);
    }
  }
}

// The script that ends a call refused by Redis at first (here: its user
// may not run scripts yet, as a Redis at its memory limit refuses them):
// it is tried again, and the hold ends within seconds, not at the sweeper.
TEST_F(AdmissionTest, AFinishThatFailsIsTriedAgain) {
  qv::testing::ScriptlessRedisUser user;
  World& w = NewWorld();
  auto rdb = Run(redis::Client::New(user.url(), w.rdb->Namespace())).value();
  auto admission = Service::New(rdb, w.rate, nullptr).value();

  ASSERT_TRUE(Run(w.ledger->Reserve(billing::Decimal::FromInt(10), billing::Decimal::FromInt(3), Info("r1"),
                                    Consumed()))
                  .value());
  billing::CommitResult committed;
  committed.Row.ID = "usage-1";
  committed.Committed = true;
  auto ex = Run([]() -> Task<boost::asio::any_io_executor> { co_return co_await boost::asio::this_coro::executor; }());
  auto settling = std::make_shared<int>(0);
  admission->Finish(ex, w.ledger->ReleaseStep("o1", "r1", committed), settling);
  const std::string held = w.rdb->Tagged("o1", "billing", "held");
  Run(pool::testing::Sleep(300ms));
  EXPECT_EQ(Run(w.rdb->GetString(held)).value().value_or(""), "3000000") << "refused so far";
  EXPECT_GT(settling.use_count(), 1) << "the settlement is still under way";

  user.AllowScripts();
  for (int i = 0; i < 300 && Run(w.rdb->GetString(held)).value().value_or("") != "0"; ++i) {
    Run(pool::testing::Sleep(10ms));
  }
  EXPECT_EQ(Run(w.rdb->GetString(held)).value().value_or(""), "0");
  const std::vector<std::string> open{w.rdb->Tagged("o1", "billing", "open")};
  EXPECT_EQ(Run(w.rdb->EvalInt("return redis.call('HLEN', KEYS[1])", open, {})).value_or(-1), 0) << "the hold is gone";
  for (int i = 0; i < 100 && settling.use_count() > 1; ++i) Run(pool::testing::Sleep(10ms));
  EXPECT_EQ(settling.use_count(), 1) << "the settlement ended with its script";
  rdb->Close();
}

}  // namespace
}  // namespace qv::admission
