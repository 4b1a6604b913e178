#include "platform/redis/client.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <thread>

#include "core/text.hpp"
#include "platform/redis/connection.hpp"
#include "platform/redis/slot.hpp"
#include "support/async.hpp"
#include "support/services.hpp"
#include "support/slow_resolver.hpp"

namespace qv::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Busy for ARGV[1] microseconds of server time, then answers ARGV[2].
constexpr std::string_view kSlowScript = R"(
local t = redis.call('TIME')
local start = t[1] * 1000000 + t[2]
repeat
  local n = redis.call('TIME')
until n[1] * 1000000 + n[2] - start >= tonumber(ARGV[1])
return tonumber(ARGV[2])
)";

// The test server's URL with another login or database.
std::string URLWith(std::string_view userinfo, std::string_view db) {
  std::string url = testing::RedisURL();
  const auto host = url.find("://") + 3;
  url = url.substr(0, host) + std::string(userinfo) + url.substr(host);
  return url.substr(0, url.rfind('/') + 1) + std::string(db);
}

class ClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    c_ = Make({});
    ASSERT_NE(c_, nullptr);
  }

  void TearDown() override {
    if (!c_) return;
    auto cleanup = Make({});
    if (!cleanup) return;
    auto keys = Run(cleanup->ScanKeys(c_->Namespace() + ":*", 1 << 20));
    ASSERT_TRUE(keys.has_value());
    EXPECT_TRUE(Run(cleanup->Del(*keys)).has_value());
  }

  std::shared_ptr<Client> Make(Options o, std::string ns = "") {
    if (ns.empty()) ns = c_ ? c_->Namespace() : testing::UniqueNamespace("redis");
    auto c = Run(Client::New(testing::RedisURL(), ns, o));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : nullptr;
  }

  template <class T>
  T Run(Task<T> t) {
    return testing::RunAsync(io_, std::move(t));
  }

  asio::io_context io_;
  std::shared_ptr<Client> c_;
};

TEST_F(ClientTest, KeysJoinTheNamespaceAndParts) {
  EXPECT_EQ(c_->Key("rate", "u1", "window"), c_->Namespace() + ":rate:u1:window");
  EXPECT_EQ(c_->Key("a:b"), c_->Namespace() + ":a:b");
  EXPECT_EQ(c_->Key(), c_->Namespace() + ":");
  EXPECT_EQ(c_->Key("", "x", ""), c_->Namespace() + "::x:");
  EXPECT_EQ(c_->Tagged("t"), c_->Namespace() + ":{t}");
  EXPECT_EQ(c_->Tagged("", "x"), c_->Namespace() + ":{}:x");
  // Keys made with one tag share a slot whatever follows it, and the tag is
  // the key's first braced text.
  const std::string held = c_->Tagged("org1", "billing", "held");
  EXPECT_EQ(held, c_->Namespace() + ":{org1}:billing:held");
  EXPECT_EQ(KeySlot(held), KeySlot(c_->Tagged("org1", "rate", "u1", "window")));
  EXPECT_EQ(KeySlot(held), KeySlot("org1"));
}

// Each case runs on a fresh namespace's keys; "k" is the case's key.
struct OpCase {
  const char* name;
  std::function<Task<void>(Client&, std::string k)> run;
};

TEST_F(ClientTest, AnswersAndNilRules) {
  const std::vector<OpCase> cases = {
      {"GetString of a missing key is not found",
       [](Client& c, std::string k) -> Task<void> {
         auto r = co_await c.GetString(k);
         EXPECT_TRUE(r.has_value() && !r->has_value());
       }},
      {"GetInt of a missing key is not found, of a number its value, of a word an error",
       [](Client& c, std::string k) -> Task<void> {
         auto missing = co_await c.GetInt(k);
         EXPECT_TRUE(missing.has_value() && !missing->has_value());
         EXPECT_TRUE((co_await c.SetString(k, "-42", 0s)).has_value());
         auto number = co_await c.GetInt(k);
         EXPECT_TRUE(number.has_value() && *number == std::optional<std::int64_t>(-42));
         EXPECT_TRUE((co_await c.SetString(k, "+7", 0s)).has_value());
         auto plus = co_await c.GetInt(k);
         EXPECT_TRUE(plus.has_value() && *plus == std::optional<std::int64_t>(7));
         for (const char* word : {"abc", "+-5", "-+5", "++5", "+", "5 ", ""}) {
           EXPECT_TRUE((co_await c.SetString(k, word, 0s)).has_value());
           EXPECT_FALSE((co_await c.GetInt(k)).has_value()) << Quote(word);
         }
       }},
      {"SetStringNX on an existing key is false and keeps the value",
       [](Client& c, std::string k) -> Task<void> {
         EXPECT_TRUE((co_await c.SetString(k, "first", 0s)).has_value());
         auto set = co_await c.SetStringNX(k, "second", 60s);
         EXPECT_TRUE(set.has_value() && !*set);
         auto v = co_await c.GetString(k);
         EXPECT_TRUE(v.has_value() && *v == std::optional<std::string>("first"));
       }},
      {"SetStringNX on a new key sets it with the time to live",
       [](Client& c, std::string k) -> Task<void> {
         auto set = co_await c.SetStringNX(k, "v", 60s);
         EXPECT_TRUE(set.has_value() && *set);
         auto ttl = co_await c.PTTL(k);
         EXPECT_TRUE(ttl.has_value() && *ttl > 59s && *ttl <= 60s);
       }},
      {"SetString with a time to live of 0 or below does not expire",
       [](Client& c, std::string k) -> Task<void> {
         for (Duration ttl : {Duration(0s), Duration(-5s)}) {
           EXPECT_TRUE((co_await c.SetString(k, "v", ttl)).has_value());
           auto left = co_await c.PTTL(k);
           EXPECT_TRUE(left.has_value() && *left == -1ms);
         }
       }},
      {"a time to live under 1 ms is cut to 0 ms, which the server refuses",
       [](Client& c, std::string k) -> Task<void> {
         EXPECT_FALSE((co_await c.SetString(k, "v", 900us)).has_value());
         EXPECT_FALSE((co_await c.SetStringNX(k, "v", 900us)).has_value());
       }},
      {"PTTL of a missing key is -2 ms",
       [](Client& c, std::string k) -> Task<void> {
         auto left = co_await c.PTTL(k);
         EXPECT_TRUE(left.has_value() && *left == -2ms);
       }},
      {"MGetInts gives 0 for a missing key and for a word",
       [](Client& c, std::string k) -> Task<void> {
         EXPECT_TRUE((co_await c.SetString(k + "1", "7", 0s)).has_value());
         EXPECT_TRUE((co_await c.SetString(k + "3", "many", 0s)).has_value());
         EXPECT_TRUE((co_await c.SetString(k + "4", "", 0s)).has_value());
         EXPECT_TRUE((co_await c.SetString(k + "5", "+-5", 0s)).has_value());
         auto call = c.MGetInts({k + "1", k + "2", k + "3", k + "4", k + "5"});
         auto v = co_await std::move(call);
         EXPECT_TRUE(v.has_value() && *v == std::vector<std::int64_t>({7, 0, 0, 0, 0}));
       }},
      {"MGet gives nothing for a missing key and every other value as stored",
       [](Client& c, std::string k) -> Task<void> {
         EXPECT_TRUE((co_await c.SetString(k + "1", "{\"a\":1}", 0s)).has_value());
         EXPECT_TRUE((co_await c.SetString(k + "3", "", 0s)).has_value());
         auto call = c.MGet({k + "1", k + "2", k + "3"});
         auto v = co_await std::move(call);
         using Values = std::vector<std::optional<std::string>>;
         EXPECT_TRUE(v.has_value() && *v == Values({"{\"a\":1}", std::nullopt, ""}));
       }},
      {"Incr counts from 0 and Del removes",
       [](Client& c, std::string k) -> Task<void> {
         EXPECT_EQ((co_await c.Incr(k)).value_or(0), 1);
         EXPECT_EQ((co_await c.Incr(k)).value_or(0), 2);
         auto del = c.Del({k, k + "other"});
         EXPECT_TRUE((co_await std::move(del)).has_value());
         EXPECT_EQ((co_await c.PTTL(k)).value_or(0s), -2ms);
       }},
      {"ZRangeByScore passes the bounds as given",
       [](Client& c, std::string k) -> Task<void> {
         auto add = c.EvalInt("return redis.call('ZADD', KEYS[1], 2, 'b', 1, 'a', 3, 'c')", {k}, {});
         auto added = co_await std::move(add);
         EXPECT_EQ(added.value_or(0), 3);
         auto m = co_await c.ZRangeByScore(k, "-inf", "(3");
         EXPECT_TRUE(m.has_value() && *m == std::vector<std::string>({"a", "b"}));
       }},
      {"HGetAll gives each field before its value, nothing for a missing key",
       [](Client& c, std::string k) -> Task<void> {
         auto none = co_await c.HGetAll(k);
         EXPECT_TRUE(none.has_value() && none->empty());
         auto set = c.EvalInt("return redis.call('HSET', KEYS[1], 'a', '1|x', 'b', '')", {k}, {});
         EXPECT_EQ((co_await std::move(set)).value_or(0), 2);
         auto all = co_await c.HGetAll(k);
         std::vector<std::pair<std::string, std::string>> pairs;
         for (std::size_t i = 0; all && i + 1 < all->size(); i += 2) pairs.emplace_back((*all)[i], (*all)[i + 1]);
         std::sort(pairs.begin(), pairs.end());
         using Pairs = std::vector<std::pair<std::string, std::string>>;
         EXPECT_TRUE(all.has_value() && all->size() == 4 && pairs == Pairs({{"a", "1|x"}, {"b", ""}}));
       }},
      {"an error reply comes back unchanged",
       [](Client& c, std::string k) -> Task<void> {
         auto push = c.EvalInt("return redis.call('LPUSH', KEYS[1], 'x')", {k}, {});
         EXPECT_TRUE((co_await std::move(push)).has_value());
         auto r = co_await c.GetString(k);
         EXPECT_TRUE(!r.has_value() && r.error().message().starts_with("WRONGTYPE "));
       }},
      {"script answers: nil is an error, integers and arrays of integers as asked",
       [](Client& c, std::string k) -> Task<void> {
         const std::vector<std::string> none, argv = {"41"};
         auto nil = co_await c.Eval("return nil", none, none);
         EXPECT_TRUE(!nil.has_value() && nil.error().Is(ErrNil));
         EXPECT_TRUE(!(co_await c.EvalInt("return nil", none, none)).has_value());
         EXPECT_TRUE(!(co_await c.EvalInt("return 'x'", none, none)).has_value());
         auto list = co_await c.EvalIntSlice("return {tonumber(ARGV[1]), -2, 0}", none, argv);
         EXPECT_TRUE(list.has_value() && *list == std::vector<std::int64_t>({41, -2, 0}));
         EXPECT_TRUE(!(co_await c.EvalIntSlice("return {1, 'a'}", none, none)).has_value());
         EXPECT_TRUE(!(co_await c.EvalIntSlice("return 1", none, none)).has_value());
         auto raw = co_await c.Eval("return {1, 'two', {3}}", none, none);
         EXPECT_TRUE(raw.has_value() && raw->IsArray() && raw->elements.size() == 3);
         auto failed = co_await c.Eval("return redis.call('NOSUCHCOMMAND')", none, none);
         EXPECT_FALSE(failed.has_value());
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Run(tc.run(*c_, c_->Key("case", std::to_string(&tc - cases.data()))));
  }
}

// Nothing is sent for no keys, so even a closed client answers.
TEST_F(ClientTest, EmptyKeyListsSendNothing) {
  c_->Close();
  EXPECT_TRUE(Run(c_->Del({})).has_value());
  auto v = Run(c_->MGetInts({}));
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->empty());
  auto s = Run(c_->MGet({}));
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->empty());
  auto r = Run(c_->Incr(c_->Key("x")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrClosed));
}

TEST_F(ClientTest, ScanKeysStopsAtTheLimit) {
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(Run(c_->SetString(c_->Key("scan", std::to_string(i)), "1", 10min)).has_value());
  }
  const std::string pattern = c_->Namespace() + ":scan:*";
  struct Case {
    int limit;
    std::size_t want;
  };
  for (auto [limit, want] : {Case{0, 1000}, Case{-1, 1000}, Case{7, 7}, Case{2000, 1500}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    auto keys = Run(c_->ScanKeys(pattern, limit));
    ASSERT_TRUE(keys.has_value()) << keys.error().message();
    EXPECT_GE(keys->size(), want);  // a full scan may repeat a key
    if (limit <= 0 || limit == 7) {
      EXPECT_EQ(keys->size(), want);
    }
    EXPECT_TRUE(std::all_of(keys->begin(), keys->end(),
                            [&](const std::string& k) { return k.starts_with(c_->Namespace() + ":scan:"); }));
  }
  auto none = Run(c_->ScanKeys(c_->Namespace() + ":nothing:*", 0));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(ClientTest, LockScriptsActOnlyForTheOwner) {
  enum class Op { Delete, Expire };
  struct Case {
    const char* name;
    bool held;  // the key holds "owner" before the call
    const char* token;
    Op op;
    bool want;
    Duration ttl_after;  // -2 ms gone, -1 ms no expiry, else about this much
  };
  const std::vector<Case> cases = {
      {"delete by another", true, "thief", Op::Delete, false, -1ms},
      {"delete by the owner", true, "owner", Op::Delete, true, -2ms},
      {"expire a missing key", false, "owner", Op::Expire, false, -2ms},
      {"expire by another", true, "thief", Op::Expire, false, -1ms},
      {"expire by the owner", true, "owner", Op::Expire, true, 60s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string k = c_->Key("lock", tc.name);
    if (tc.held) {
      ASSERT_TRUE(Run(c_->SetString(k, "owner", 0s)).has_value());
    }
    auto r = tc.op == Op::Delete ? Run(c_->CompareAndDelete(k, tc.token))
                                 : Run(c_->CompareAndExpire(k, tc.token, 60s + 999us));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, tc.want);
    auto left = Run(c_->PTTL(k));
    ASSERT_TRUE(left.has_value());
    if (tc.ttl_after > 0s) {
      EXPECT_GT(*left, tc.ttl_after - 1s);
      EXPECT_LE(*left, tc.ttl_after);
    } else {
      EXPECT_EQ(*left, tc.ttl_after);
    }
  }
}

TEST(LuaScript, ReadsBuiltInScriptsOnly) {
  auto known = LuaScript("lock_release.lua");
  ASSERT_TRUE(known.has_value());
  EXPECT_NE(known->find("redis_call("), std::string::npos);

  auto unknown = LuaScript("nope.lua");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "baca lua \"nope.lua\": open lua/nope.lua: file does not exist");
  EXPECT_TRUE(unknown.error().Cause().has_value());
}

// A built-in script's shared helpers come before its own lines, which the
// server then defines once, when it loads the script, not on every call.
TEST(LuaScript, PutsSharedHelpersBeforeTheBody) {
  auto admit = LuaScript("gateway_admit.lua");
  ASSERT_TRUE(admit.has_value());
  const auto body = admit->find("\n--@body\n");
  ASSERT_NE(body, std::string::npos);
  for (std::string_view helper : {"local function micro(", "local function hold_decide(", "local function rate_decide("}) {
    const auto at = admit->find(helper);
    EXPECT_LT(at, body) << helper;
    EXPECT_EQ(admit->find(helper, at + 1), std::string::npos) << helper << " is given once";
  }
  EXPECT_EQ(admit->find("--@lib"), std::string::npos);
  EXPECT_NE(admit->find("str_byte(ARGV[1]", body), std::string::npos);

  auto plain = LuaScript("lock_release.lua");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->find("--@body"), std::string::npos);
}

// Makes the server forget every script it has stored.
void FlushScripts(asio::io_context& io) {
  auto ep = ParseURL(testing::RedisURL());
  ASSERT_TRUE(ep.has_value());
  auto raw = Connection::Start(io.get_executor(), *ep);
  Request flush;
  flush.Push({"FUNCTION", "FLUSH"});
  auto flushed = testing::RunAsync(io, raw->Exec(flush));
  raw->Close();
  ASSERT_TRUE(flushed.has_value() && flushed->IsText());
}

// Keys and arguments held elsewhere go out as given: each view is exactly
// its own bytes, not what follows it in the text it points into.
TEST_F(ClientTest, ScriptsTakeKeysAndArgumentsAsViews) {
  const std::string key = c_->Key("viewed");
  const std::string text = key + "|12|tail";
  const std::string_view keys[] = {std::string_view(text).substr(0, key.size())};
  const std::string_view args[] = {std::string_view(text).substr(key.size() + 1, 2), "", "x y"};
  const std::string script =
      "redis.call('SET', KEYS[1], ARGV[1]) return {#KEYS, redis.call('GET', KEYS[1]), ARGV[2], ARGV[3]}";
  auto r = Run(c_->Eval(script, keys, args));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->IsArray() && r->elements.size() == 4);
  EXPECT_EQ(r->elements[0].integer, 1);
  EXPECT_EQ(r->elements[1].str, "12");
  EXPECT_EQ(r->elements[2].str, "");
  EXPECT_EQ(r->elements[3].str, "x y");
  EXPECT_EQ(Run(c_->GetString(key)).value_or(std::nullopt), std::optional<std::string>("12"));
}

TEST_F(ClientTest, ScriptsSurviveAFlushOfTheServerCache) {
  const std::string k = c_->Key("flushed");
  const std::string script = "return redis.call('INCRBY', KEYS[1], ARGV[1])";
  EXPECT_EQ(Run(c_->EvalInt(script, {k}, {"5"})).value_or(0), 5);
  FlushScripts(io_);

  // Every connection meets the flushed server in turn.
  for (int i = 1; i <= 8; ++i) {
    auto r = Run(c_->EvalInt(script, {k}, {"5"}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, 5 + 5 * i);
  }
}

// A script made ready before the server has seen it runs as its text does,
// through either form of its keys, and is loaded again after a flush.
TEST_F(ClientTest, PreparedScriptsRunAsTheirText) {
  const std::string k = c_->Key("prepared");
  const std::string script = "return redis.call('INCRBY', KEYS[1], ARGV[1])";
  FlushScripts(io_);
  const ScriptRef ref = c_->Prepare(script);
  const std::string_view keys[] = {k};
  const std::string_view args[] = {"2"};
  EXPECT_EQ(Run(c_->Eval(ref, std::vector<std::string>{k}, {"3"})).value_or(Reply{}).integer, 3);
  EXPECT_EQ(Run(c_->Eval(ref, keys, args)).value_or(Reply{}).integer, 5);
  EXPECT_EQ(Run(c_->EvalInt(script, {k}, {"1"})).value_or(0), 6);
  FlushScripts(io_);
  auto again = Run(c_->Eval(ref, keys, args));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->integer, 8);
}

// Calls that meet a server without the script at once (every connection
// busy) each load it; the loads after the first find it there already.
// A script with shared helpers runs them from its library, and a call's
// failure inside the script comes back as its error, not as a load.
TEST_F(ClientTest, ScriptsLoadOnceForConcurrentCallers) {
  FlushScripts(io_);
  auto release = LuaScript("lock_release.lua");
  auto admit = LuaScript("gateway_admit.lua");
  ASSERT_TRUE(release.has_value() && admit.has_value());
  const std::string k = c_->Key("lock");
  ASSERT_TRUE(Run(c_->SetString(k, "me", 0s)).has_value());
  std::vector<std::optional<Result<std::int64_t>>> got(16);
  for (std::size_t i = 0; i < got.size(); ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> Task<void> {
          auto call = c_->EvalInt(*release, {k}, {i == 0 ? "me" : "other"});
          got[i] = co_await std::move(call);
        },
        asio::detached);
  }
  io_.restart();
  io_.run_for(5s);
  std::int64_t deleted = 0;
  for (auto& r : got) {
    ASSERT_TRUE(r.has_value() && r->has_value()) << (r && !*r ? r->error().message() : "no answer");
    deleted += **r;
  }
  EXPECT_EQ(deleted, 1);

  // The admission script with no step asked admits, through its helpers.
  const std::vector<std::string> args{"0000000"};
  auto admitted = Run(c_->Eval(*admit, std::vector<std::string>{}, args));
  ASSERT_TRUE(admitted.has_value()) << admitted.error().message();
  ASSERT_TRUE(admitted->IsArray() && !admitted->elements.empty());
  EXPECT_EQ(admitted->elements[0].integer, 0);

  ASSERT_TRUE(Run(c_->SetString(k, "not a number", 0s)).has_value());
  auto failed = Run(c_->Eval("return redis.call('INCR', KEYS[1])", std::vector<std::string>{k}, {}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("not an integer"), std::string::npos) << failed.error().message();
}

TEST_F(ClientTest, ConcurrentCallersOnManyThreadsGetTheirOwnReplies) {
  const std::string k = c_->Key("counter");
  constexpr int kCalls = 1000;
  std::mutex mu;
  std::vector<std::int64_t> seen;
  std::vector<std::string> errors;

  // Each caller on a strand of its own, so they run in parallel.
  auto all = [&]() -> Task<void> {
    co_await testing::ManyTasks(kCalls, [&](int) -> Task<void> {
      auto r = co_await c_->Incr(k);
      std::lock_guard lk(mu);
      if (r) {
        seen.push_back(*r);
      } else {
        errors.push_back(r.error().message());
      }
    });
  };
  testing::RunAsyncThreads(io_, 8, all());

  ASSERT_TRUE(errors.empty()) << errors.front();
  std::sort(seen.begin(), seen.end());
  std::vector<std::int64_t> want(kCalls);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(Run(c_->GetInt(k)).value_or(std::nullopt), std::optional<std::int64_t>(kCalls));
}

TEST_F(ClientTest, CancelledCallerLeavesTheConnectionInStep) {
  auto one = Make(Options{.connections = 1});
  ASSERT_NE(one, nullptr);
  const std::string k = one->Key("steady");
  ASSERT_TRUE(Run(one->SetString(k, "value", 0s)).has_value());

  // The slow script's late answer must be dropped, not handed to the GET
  // queued behind it or to the next command. The time limit has to end the
  // wait while the script still runs: when this thread is kept off the
  // processor for longer than the script (a loaded machine), the loop finds
  // the answer and the expired timer together and may take the answer,
  // which tests nothing, so that round is run again.
  std::optional<Result<std::int64_t>> slow;
  for (int round = 0; round < 3 && (!slow || slow->has_value()); ++round) {
    auto [answer, behind] = Run([&]() -> Task<std::tuple<Result<std::int64_t>, Result<std::optional<std::string>>>> {
      using namespace asio::experimental::awaitable_operators;
      auto script = one->EvalInt(kSlowScript, {}, {"100000", "424242"});
      co_return co_await (WithTimeout(20ms, std::move(script)) && one->GetString(k));
    }());
    ASSERT_TRUE(behind.has_value());
    EXPECT_EQ(*behind, std::optional<std::string>("value"));
    slow = std::move(answer);
  }
  ASSERT_FALSE(slow->has_value());
  EXPECT_TRUE(slow->error().Is(ErrDeadlineExceeded));

  EXPECT_EQ(Run(one->Incr(one->Key("after"))).value_or(0), 1);
  auto again = Run(one->GetString(k));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::optional<std::string>("value"));
}

// A deadline that passes while the slow script runs ends the wait of Eval,
// never of EvalToEnd, whose caller gets the script's answer; with the
// script unknown to the server (loaded first) as well.
TEST_F(ClientTest, EvalToEndOutlastsTheCallersCancellation) {
  struct Case {
    const char* name;
    bool to_end;
    bool flushed;
  };
  const Case cases[] = {
      {"eval", false, false},
      {"to end", true, false},
      {"to end, script loaded first", true, true},
  };
  const ScriptRef slow = c_->Prepare(kSlowScript);
  const std::string_view args[] = {"300000", "424242"};
  for (const Case& tc : cases) {
    if (tc.flushed) FlushScripts(io_);
    auto r = Run([&]() -> Task<Result<Reply>> {
      auto call = tc.to_end ? c_->EvalToEnd(slow, {}, args) : c_->Eval(slow, {}, args);
      co_return co_await WithTimeout(20ms, std::move(call));
    }());
    if (!tc.to_end) {
      ASSERT_FALSE(r.has_value()) << tc.name;
      EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << tc.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << tc.name << ": " << r.error().message();
    EXPECT_EQ(r->integer, 424242) << tc.name;
  }
}

TEST(ClientNew, ReportsWhyItCannotStart) {
  asio::io_context io;
  struct Case {
    std::string url;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"::not a url hunter2", "parse redis url: "},
      {"memcached://127.0.0.1:1", "parse redis url: invalid URL scheme: \"memcached\""},
      {"redis://127.0.0.1:1/0", "buat client redis: redis: dial 127.0.0.1:1: "},
      {URLWith(":hunter2@", "0"), "buat client redis: redis: AUTH: "},
      {URLWith("someone:hunter2@", "0"), "buat client redis: redis: AUTH: WRONGPASS"},
      {URLWith("", "99999"), "buat client redis: redis: SELECT: ERR DB index is out of range"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prefix);
    auto c = testing::RunAsync(io, Client::New(tc.url, "ns"));
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().message().starts_with(tc.prefix)) << c.error().message();
    EXPECT_EQ(c.error().message().find("hunter2"), std::string::npos) << c.error().message();
  }
}

TEST_F(ClientTest, PingAnswers) { EXPECT_TRUE(Run(c_->Ping()).has_value()); }

// The client's connections run on a context of their own thread; the
// caller's coroutine on io_, which the test holds still while the server's
// answer that it has no such function waits for it and the client is
// destroyed. The caller then resumes to load the script: it must find the
// client's connections closed, not the freed client.
TEST_F(ClientTest, ScriptRetryOutlivesTheClient) {
  const std::string script = "return redis.call('INCR', KEYS[1])";
  const std::string k = c_->Key("outlived");
  EXPECT_EQ(Run(c_->EvalInt(script, {k}, {})).value_or(0), 1);
  FlushScripts(io_);

  asio::io_context conn_io(1);
  auto work = asio::make_work_guard(conn_io);
  std::thread conn_thread([&] { conn_io.run(); });
  auto made = asio::co_spawn(conn_io, Client::New(testing::RedisURL(), c_->Namespace(), Options{.connections = 1}),
                             asio::use_future)
                  .get();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  std::shared_ptr<Client> client = std::move(*made);
  made = Fail("moved");

  std::optional<Result<std::int64_t>> got;
  bool sent = false;
  Client* raw = client.get();  // the coroutine must not keep the client alive
  asio::co_spawn(
      io_,
      [&, raw]() -> Task<void> {
        auto call = raw->EvalInt(script, {k}, {});
        sent = true;  // with the next step, which runs on without a break
        got = co_await std::move(call);
      },
      asio::detached);
  io_.restart();
  while (!sent) io_.run_one();  // FCALL goes out; the answer comes back on conn_thread
  std::this_thread::sleep_for(200ms);
  client.reset();
  io_.restart();
  for (int i = 0; i < 300 && !got; ++i) io_.run_for(10ms);
  work.reset();
  conn_thread.join();

  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(got->error().Is(ErrClosed)) << got->error().message();
}

TEST(ClientNew, NameLookupCountsAgainstTheDialTimeout) {
  asio::io_context io;
  const std::string url = testing::RedisURL();
  const auto port = url.substr(url.rfind(':') + 1, url.rfind('/') - url.rfind(':') - 1);
  struct Case {
    std::chrono::milliseconds lookup;
    bool starts;
  };
  // The budget leaves a loaded two-core machine room for the fast lookup's
  // connect and handshake; the slow lookup outlasts it by far.
  for (const auto& tc : {Case{100ms, true}, Case{5000ms, false}}) {
    const std::string host = testing::SlowHost(tc.lookup, "redis-dial");
    SCOPED_TRACE(host);
    const auto start = std::chrono::steady_clock::now();
    auto c = testing::RunAsync(io, Client::New("redis://" + host + ":" + port + "/0", "ns",
                                               Options{.connections = 2, .dial_timeout = 1500ms}));
    const auto took = std::chrono::steady_clock::now() - start;
    if (tc.starts) {
      ASSERT_TRUE(c.has_value()) << c.error().message();
      EXPECT_TRUE(testing::RunAsync(io, (*c)->Ping()).has_value());
      continue;
    }
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().message().starts_with("buat client redis: redis: dial " + host + ":" + port + ": "))
        << c.error().message();
    // Both connections gave up at their dial timeout, not after the lookup.
    EXPECT_LT(took, 3500ms);
  }
}

}  // namespace
}  // namespace qv::redis
