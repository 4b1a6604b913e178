// The admission against the calls it folds: for every mix of a caller over
// its rate limit, an Idempotency-Key bound before (running, answered, or
// neither), and an organisation without credit, short of the least a call
// holds, short of its most, or with enough, the one script must refuse
// with the same refusal, hold the same amount, and leave Redis exactly as
// the rate limiter and the ledger asked one after the other. Each run gets
// a namespace of its own on a live Redis; the two are compared key by key.
#include "admission/admission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
      if (!cl) {
        ADD_FAILURE() << "claim: " << cl.error().message();
        return End::Admitted;
      }
      if (cl->InFlight) return End::InFlight;
      if (cl->Stored) return End::Replayed;
      request = cl->RequestID;
    }
    if (Balance(c).Sign() <= 0) return End::NoCredit;
    auto held = Run(w.ledger->ReserveUpTo(Balance(c), Most(), Least(), Info(request), Consumed()));
    if (!held) {
      ADD_FAILURE() << "hold: " << held.error().message();
      return End::Admitted;
    }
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

// The admission places the common hold by a shorter way than the hold
// script: for amounts as stored and sent, on and around its edges, it must
// hold, refuse or fail exactly as the hold script alone, and leave the
// counter and the holds as it does.
TEST_F(AdmissionTest, AnAdmittedHoldDecidesAsTheHoldScriptAlone) {
  struct HoldCase {
    const char* name;
    const char* held;  // the held counter ("" none)
    const char* mark;  // the consumed mark ("" none); "<amount>@1" was set long before the read
    const char* balance;
    const char* most;
    const char* least;  // "" none
    const char* open = "";  // a hold open under the call's own request before ("" none)
  };
  const HoldCase cases[] = {
      {"nothing held", "", "", "100000000", "3000000", "1000000"},
      {"held in full, to the last micro-credit", "5000000", "", "8000000", "3000000", "1000000"},
      {"one micro-credit short: held in part", "5000000", "", "7999999", "3000000", "1000000"},
      {"short without a least: refused", "5000000", "", "7999999", "3000000", ""},
      {"a negative counter counts as 0", "-2000000", "", "2500000", "3000000", ""},
      {"a counter that is no whole number", "1.5", "", "100000000", "3000000", ""},
      {"a counter near 2^53", "9007199254740000", "", "9007199254740000", "3000000", ""},
      {"a mark above what the read saw", "", "2500000@9999999999999", "3000000", "3000000", "1000000"},
      {"the mark the read saw", "", "1000000@9999999999999", "3000000", "3000000", "1000000"},
      {"a least that is no amount", "", "", "100000000", "3000000", "1e99"},
      {"a least in digits not canonical", "", "", "100000000", "3000000", "007"},
      {"a most with a leading zero", "", "", "100000000", "03000000", ""},
      {"a most with an exponent", "", "", "100000000", "3e6", ""},
      {"a negative most", "", "", "100000000", "-3000000", ""},
      {"a most with a sign", "", "", "100000000", "+3000000", ""},
      {"a mark the read saw, its time no number", "", "1000000@soon", "3000000", "3000000", "1000000"},
      {"a most of 16 digits", "", "", "9000000000000000", "1000000000000000", ""},
      {"a balance that is no whole number", "", "", "12.5", "3000000", ""},
      {"a negative balance", "", "", "-5", "3000000", ""},
      {"a hold open under the same request", "7000000", "", "100000000", "3000000", "", "4000000"},
      {"the same, the balance counting both", "7000000", "", "10000000", "3000000", "", "4000000"},
  };
  auto script = redis::LuaScript("billing_hold.lua");
  ASSERT_TRUE(script.has_value());
  // Held, refused ("0") or failed ("failed"), and what the books hold.
  const auto Books = [&](World& w) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : Dump(w)) {
      if (k.find(":billing:") != std::string::npos) out[k] = v;
    }
    return out;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string req = "h" + std::to_string(++n);
    World& alone = NewWorld();
    World& admitted = NewWorld();
    std::map<World*, redis::ScriptStep> steps;
    for (World* w : {&alone, &admitted}) {
      if (*c.held) ASSERT_TRUE(Run(w->rdb->SetString(w->rdb->Tagged("o1", "billing", "held"), c.held, Duration{})));
      if (*c.mark) {
        ASSERT_TRUE(Run(w->rdb->SetString(w->rdb->Tagged("o1", "billing", "consumed"), c.mark, Duration{})));
      }
      if (*c.open) {
        const std::vector<std::string> open{w->rdb->Tagged("o1", "billing", "open")};
        const std::vector<std::string> args{req, std::string(c.open) + "|1|s|u1|k1|m"};
        ASSERT_TRUE(Run(w->rdb->EvalInt("return redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])", open, args)));
      }
      redis::ScriptStep& step = steps[w];
      step = *w->ledger->HoldStep(billing::Decimal::FromInt(1), billing::Decimal::FromInt(1), Info(req), Consumed(),
                                  kNow, std::nullopt);
      step.Args.resize(7);
      step.Args[0] = c.balance;
      step.Args[1] = c.most;
      step.Args[6] = c.least;
    }
    auto want = Run(alone.rdb->Eval(*script, steps[&alone].Keys, steps[&alone].Args));
    std::string want_held = "failed";
    if (want) want_held = want->IsText() ? billing::HoldGranted(*want).value_or(billing::Decimal()).String() : "0";

    Ask ask;
    ask.Rate = admitted.rate->Ask(Question(req));
    ask.Hold = steps[&admitted];
    auto a = Run(admitted.admission->Admit(std::move(ask)));
    std::string got_held = "failed";
    if (a && a->Result == Outcome::HoldRefused) got_held = "0";
    if (a && a->Result == Outcome::Admitted) {
      ASSERT_TRUE(a->Granted.has_value());
      got_held = a->Granted->String();
    }
    EXPECT_EQ(got_held, want_held);
    EXPECT_EQ(Books(admitted), Books(alone));
    if (*c.open && a && a->Granted) {
      // The hold open before left the counter; the new one is counted alone.
      const std::string held = Run(admitted.rdb->GetString(admitted.rdb->Tagged("o1", "billing", "held"))).value().value_or("");
      EXPECT_EQ(held, std::to_string(std::stoll(c.held) - std::stoll(c.open) + 3000000));
    }
  }
}

// A call's release waits for the next admission of its organisation and
// ends its hold in that script; a release no admission takes, or whose
// admission failed, goes on its own. Each case places holds r1 and r2 (3
// credits each) and then finishes and admits as it says.
TEST_F(AdmissionTest, AReleaseRidesTheNextAdmission) {
  struct RideCase {
    const char* name;
    std::vector<std::string> finished;  // requests whose calls end, in order, with these totals consumed
    std::vector<int> consumed;
    const char* admitted_org;  // the organisation of the call admitted next
    bool consumed_key;         // the admitted call's hold reads the consumed mark
    bool admission_fails;      // its script fails after the rides ended their holds
    std::vector<std::string> open_at_once;  // holds open once the admission has answered
    const char* mark_at_once;               // the consumed mark then ("" none)
  };
  const std::vector<RideCase> cases = {
      {"one ride", {"r1"}, {5}, "o1", true, false, {"r2", "r3"}, "5000000"},
      {"two rides, the highest mark", {"r2", "r1"}, {9, 7}, "o1", true, false, {"r3"}, "9000000"},
      {"a ride whose hold is unreadable stays", {"bad"}, {5}, "o1", true, false, {"bad", "r1", "r2", "r3"}, "5000000"},
      {"another organisation's call takes nothing", {"r1"}, {5}, "o2", true, false, {"r1", "r2"}, ""},
      {"a hold step without the mark's key takes no marked ride", {"r1"}, {5}, "o1", false, false, {"r1", "r2", "r3"},
       ""},
      {"an admission that fails after the ride", {"r1"}, {5}, "o1", true, true, {"r2"}, "5000000"},
  };
  db_->Exec("INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o2', 'O2', 'o2', 'u1')");
  auto ex = Run([]() -> Task<boost::asio::any_io_executor> { co_return co_await boost::asio::this_coro::executor; }());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World& w = NewWorld();
    const std::vector<std::string> open{w.rdb->Tagged("o1", "billing", "open")};
    const std::string held = w.rdb->Tagged("o1", "billing", "held");
    const std::string mark = w.rdb->Tagged("o1", "billing", "consumed");
    for (const char* r : {"r1", "r2"}) {
      ASSERT_TRUE(Run(w.ledger->Reserve(billing::Decimal::FromInt(100), billing::Decimal::FromInt(3), Info(r),
                                        Consumed()))
                      .value());
    }
    // A hold whose value cannot be read, counted nowhere.
    ASSERT_TRUE(Run(w.rdb->EvalInt("return redis.call('HSET', KEYS[1], 'bad', 'x|y')", open, {})).has_value());
    if (c.admission_fails) {
      // The key's binding is of a type the claim cannot read: the script
      // fails at the claim, after the rides.
      const std::vector<std::string> binding{w.rdb->Tagged("o1", "billing", "idem", "u1", "K")};
      ASSERT_TRUE(Run(w.rdb->EvalInt("return redis.call('HSET', KEYS[1], 'a', 'b')", binding, {})).has_value());
    }

    std::vector<std::shared_ptr<int>> settling;
    for (std::size_t i = 0; i < c.finished.size(); ++i) {
      billing::CommitResult committed;
      committed.Committed = true;
      committed.Consumed = billing::Decimal::FromInt(c.consumed[i]);
      settling.push_back(std::make_shared<int>(0));
      w.admission->Finish(ex, w.ledger->ReleaseStep("o1", c.finished[i], committed), settling.back());
    }
    Ask ask;
    ask.Rate = w.rate->Ask(ratelimit::CheckInput{"u1", "k1", "r3", 75, std::nullopt, c.admitted_org});
    if (c.admission_fails) ask.Claim = w.ledger->FreshClaimStep("o1", "u1", "K", "r3");
    billing::HoldInfo info = Info("r3");
    info.OrgID = c.admitted_org;
    ask.Hold = w.ledger->HoldStep(billing::Decimal::FromInt(100), Most(), info,
                                  c.consumed_key ? Consumed() : std::nullopt, std::nullopt, Least());
    auto a = Run(w.admission->Admit(std::move(ask)));
    EXPECT_EQ(a.has_value(), !c.admission_fails);

    const auto Open = [&] {
      auto h = Run(w.rdb->HGetAll(open.front())).value();
      std::vector<std::string> fields;
      for (std::size_t i = 0; i < h.size(); i += 2) fields.push_back(h[i]);
      std::sort(fields.begin(), fields.end());
      return fields;
    };
    const auto Held = [&] { return Run(w.rdb->GetString(held)).value().value_or(""); };
    const auto Mark = [&] {
      std::string m = Run(w.rdb->GetString(mark)).value().value_or("");
      return m.substr(0, m.find('@'));
    };
    if (!c.admission_fails) {
      std::vector<std::string> want = c.open_at_once;
      if (std::string(c.admitted_org) != "o1") want.erase(std::remove(want.begin(), want.end(), "r3"), want.end());
      std::vector<std::string> with_bad = want;
      if (std::find(want.begin(), want.end(), "bad") == want.end()) with_bad.push_back("bad");
      std::sort(with_bad.begin(), with_bad.end());
      EXPECT_EQ(Open(), with_bad) << "right after the admission";
      EXPECT_EQ(Mark(), c.mark_at_once);
    }
    // Whatever did not ride goes on its own within moments; every
    // settlement ends, and each hold left the counter once.
    for (int i = 0; i < 300; ++i) {
      bool done = true;
      for (const auto& s : settling) done = done && s.use_count() == 1;
      if (done) break;
      Run(pool::testing::Sleep(10ms));
    }
    for (const auto& s : settling) EXPECT_EQ(s.use_count(), 1) << "a settlement still waits";
    std::int64_t want_held = 6 - 3 * static_cast<std::int64_t>(std::count_if(
                                          c.finished.begin(), c.finished.end(), [](const std::string& r) {
                                            return r != "bad";
                                          }));
    if (!c.admission_fails && std::string(c.admitted_org) == "o1") want_held += 3;
    EXPECT_EQ(Held(), std::to_string(want_held * 1000000));
    std::vector<std::string> left = {"bad"};
    for (const char* r : {"r1", "r2"}) {
      if (std::find(c.finished.begin(), c.finished.end(), r) == c.finished.end()) left.push_back(r);
    }
    if (!c.admission_fails && std::string(c.admitted_org) == "o1") left.push_back("r3");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(Open(), left) << "once every release went";
  }
}

// Each release waits kRideWait of its own for a ride: one that came just
// before another's wait ended keeps waiting, whatever organisation it is
// of, and the task that sends them stops once none waits.
TEST(RidesTest, EachReleaseWaitsItsOwnTime) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{std::chrono::seconds(100)};
  constexpr auto wait = Service::kRideWait;
  const auto ride = [](std::string id, Clock::time_point since) {
    return Service::Ride{redis::ScriptStep{.Keys = {"held"}, .Args = {std::move(id)}}, nullptr, since};
  };
  Service::Rides rides;
  rides.armed = true;
  rides.waiting["o1"].push_back(ride("a", t0));
  rides.waiting["o1"].push_back(ride("b", t0 + wait - 1ms));
  rides.waiting["o2"].push_back(ride("c", t0 + 10ms));
  struct Step {
    Clock::duration at;  // from t0
    std::vector<std::string> ended;
    std::optional<Clock::duration> next;
  };
  const Step steps[] = {
      {wait - 1ms, {}, wait},
      {wait, {"a"}, wait + 10ms},
      {wait + 9ms, {}, wait + 10ms},
      {wait + 10ms, {"c"}, 2 * wait - 1ms},
      {2 * wait - 1ms, {"b"}, std::nullopt},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(st.at).count());
    std::vector<Service::Ride> ended;
    const auto next = rides.TakeEnded(t0 + st.at, ended);
    std::vector<std::string> ids;
    for (const auto& r : ended) ids.push_back(r.release.Args.front());
    EXPECT_EQ(ids, st.ended);
    ASSERT_EQ(next.has_value(), st.next.has_value());
    if (next) EXPECT_EQ(*next - t0, *st.next);
    EXPECT_EQ(rides.armed, st.next.has_value());
  }
  EXPECT_TRUE(rides.waiting.empty());
}

}  // namespace
}  // namespace qv::admission
