/*
 * Checks Redis Cluster support from pure slot arithmetic up to a live cluster of three primaries.
 * The first two tests need no server: they compare key hashing and redirect parsing with fixed
 * tables. The rest share a fixture whose SetUp waits until the nodes report a working cluster,
 * reads which primary owns which slots, and then builds a routed client. Each of those tests acts
 * through that client or one of its own, and checks the effect over direct per-node connections
 * that bypass routing, often by comparing a node's error counters before and after. Tests that
 * move a slot move it back at the end, so the layout stays as the next test expects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"
#include "platform/redis/cluster.hpp"
#include "platform/redis/connection.hpp"
#include "platform/redis/slot.hpp"
#include "platform/redis/subscriber.hpp"
#include "support/async.hpp"
#include "support/services.hpp"

namespace qv::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Run on a fresh key this returns 1, so the number that comes back tells how often the script has
// run on that key.
constexpr std::string_view kIncrScript = "return redis.call('INCR', KEYS[1])";
// The channel travels in ARGV, not KEYS, so it plays no part in choosing the slot. The key passed
// alongside serves to pick the node that runs the script.
constexpr std::string_view kPublishScript = "return redis.call('PUBLISH', ARGV[1], ARGV[2])";

// Drops the value and keeps the error, so calls with different result types fit one table of
// Result<void> functions.
template <class T>
Result<void> Outcome(Result<T> r) {
  if (!r) return Fail(std::move(r.error()));
  return Ok();
}

TEST(KeySlot, HashesTheKeyOrItsTag) {
  // 0x31C3 is the published check value of this CRC variant for the digits 1 to 9.
  EXPECT_EQ(CRC16("123456789"), 0x31C3);
  EXPECT_EQ(CRC16(""), 0);
  struct Case {
    std::string_view key;
    std::string_view hashed;  // what the slot must equal the slot of
  };
  const Case cases[] = {
      {"foo", "foo"},
      {"{user1000}.following", "user1000"},
      {"{user1000}.followers", "user1000"},
      {"foo{}{bar}", "foo{}{bar}"},      // empty first tag: the whole key
      {"foo{{bar}}zap", "{bar"},         // the first "{" to the first "}"
      {"foo{bar}{zap}", "bar"},          // only the first tag
      {"{}", "{}"},
      {"}{", "}{"},                      // "}" before "{" is no tag
      {"{unclosed", "{unclosed"},
      {"org:{42}:held", "42"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeySlot(c.key), KeySlot(c.hashed)) << c.key;
    // The line above would still pass if KeySlot were wrong in the same way for both keys; this
    // one ties it to CRC16 of the expected part.
    EXPECT_EQ(KeySlot(c.key), CRC16(c.hashed) % kClusterSlots) << c.key;
  }
  // Literal slot numbers catch a mistake that KeySlot and CRC16 might share.
  EXPECT_EQ(KeySlot("foo"), 12182);
  // 0x31C3 is 12739, below the 16384 slots of a cluster, so the modulo leaves the checksum
  // unchanged.
  EXPECT_EQ(KeySlot("123456789"), 0x31C3);
}

TEST(ParseRedirect, ReadsMovedAndAsk) {
  struct Case {
    std::string_view error;
    bool redirect;
    bool ask;
    std::string_view host;
    std::string_view port;
  };
  const Case cases[] = {
      {"MOVED 3999 127.0.0.1:6381", true, false, "127.0.0.1", "6381"},
      {"ASK 3999 10.0.0.2:7000", true, true, "10.0.0.2", "7000"},
      {"MOVED 3999 :6380", true, false, "seed.local", "6380"},  // empty host: the answering node's
      {"MOVED 3999 ::1:6380", true, false, "::1", "6380"},
      {"MOVED 3999", false, false, "", ""},
      {"MOVED 3999 127.0.0.1:", false, false, "", ""},
      {"NOSCRIPT No matching script", false, false, "", ""},
      {"CROSSSLOT Keys in request don't hash to the same slot", false, false, "", ""},
  };
  for (const auto& c : cases) {
    // The second argument is the host of the node that answered; it should show up in the result
    // just for the row whose address starts with a colon.
    auto r = detail::ParseRedirect(c.error, "seed.local");
    ASSERT_EQ(r.has_value(), c.redirect) << c.error;
    // Rows that are no redirect end here, as there is nothing to dereference.
    if (!r) continue;
    EXPECT_EQ(r->ask, c.ask) << c.error;
    EXPECT_EQ(r->host, c.host) << c.error;
    EXPECT_EQ(r->port, c.port) << c.error;
  }
}

// A primary of the test cluster.
struct Primary {
  // Kept as text because it serves as the node's identity, as the key into admin_ and as the sort
  // key.
  std::string port;
  // The cluster node id, which CLUSTER SETSLOT takes in place of an address.
  std::string id;
  // Slot ranges with both ends included; a primary may hold several.
  std::vector<std::pair<int, int>> ranges;
};

class ClusterTest : public ::testing::Test {
protected:
  // The order matters: the slot map is only worth reading once the cluster is up, and the client
  // comes last so that it starts from the same layout as primaries_.
  void SetUp() override {
    url_ = testing::RedisClusterURL();
    ASSERT_FALSE(url_.empty());
    seed_ = ParseURL(url_).value();
    WaitClusterOk();
    ASSERT_NO_FATAL_FAILURE(LoadPrimaries());
    ns_ = testing::UniqueNamespace("cluster");
    c_ = Make();
    ASSERT_NE(c_, nullptr);
  }

  void TearDown() override {
    if (c_) {
      // The leading star is needed because tagged keys start with "{" before the namespace.
      auto keys = Run(c_->ScanKeys("*" + ns_ + "*", 1 << 20));
      if (keys) {
        // Keys are deleted one by one since they lie in different slots, and a Del across slots is
        // refused.
        for (const auto& k : *keys) Run(c_->Del({k}));
      }
      c_->Close();
    }
    for (auto& [port, conn] : admin_) conn->Close();
  }

  template <class T>
  T Run(Task<T> t) {
    // Lets test bodies read as plain sequential code: the coroutine is driven on io_ and its
    // result handed back.
    return testing::RunAsync(io_, std::move(t));
  }

  std::shared_ptr<Client> Make() {
    Options o;
    o.cluster = true;
    o.connections = 2;
    auto c = Run(Client::New(url_, ns_, o));
    // EXPECT does not stop the function, so a failed connect goes on to return nullptr, which
    // SetUp then turns into a fatal failure.
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : nullptr;
  }

  // A command sent straight to the node on port, without any routing.
  Result<Reply> On(const std::string& port, std::initializer_list<std::string_view> args) {
    Request req;
    req.Push(args);
    return OnRequest(port, std::move(req));
  }
  Result<Reply> OnRequest(const std::string& port, Request req) {
    // Looking up an unknown port inserts an empty pointer, and the reference lets the block below
    // fill that entry. Later calls for the port reuse the connection.
    auto& conn = admin_[port];
    if (!conn) {
      // Copies everything from the seed but the port, so all nodes must be reachable on the seed's
      // host with the same settings.
      Endpoint ep = seed_;
      ep.port = port;
      conn = Connection::Start(io_.get_executor(), ep);
    }
    auto c = conn;
    // The lambda captures nothing and takes its arguments by value: parameters are kept in the
    // coroutine frame, while captures would die with the temporary closure.
    return Run([](std::shared_ptr<Connection> c, Request req) -> Task<Result<Reply>> {
      co_return co_await c->Exec(req);
    }(c, std::move(req)));
  }

  void WaitClusterOk() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The nodes are expected on three consecutive ports starting at the seed's, for example 7000,
    // 7001 and 7002. One 60 second deadline covers all three.
    for (const auto& port : {seed_.port, std::to_string(std::stoi(seed_.port) + 1),
                             std::to_string(std::stoi(seed_.port) + 2)}) {
      for (;;) {
        auto r = On(port, {"CLUSTER", "INFO"});
        // Each node reports its own view of the cluster, so one healthy answer does not speak for
        // the others.
        if (r && r->IsText() && r->str.find("cluster_state:ok") != std::string::npos) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "cluster not ok on " << port;
        std::this_thread::sleep_for(100ms);
      }
    }
  }

  void LoadPrimaries() {
    primaries_.clear();
    auto r = On(seed_.port, {"CLUSTER", "SLOTS"});
    ASSERT_TRUE(r && r->IsArray());
    for (const auto& e : r->elements) {
      // An entry is first slot, last slot, then the nodes, with the primary first; each node lists
      // its address, port and id. Hence elements[2] is the primary and its elements 1 and 2 are
      // port and id.
      const std::string port = std::to_string(e.elements[2].elements[1].integer);
      // A primary with split ranges appears in several entries, which are gathered here under one
      // Primary.
      auto it = std::find_if(primaries_.begin(), primaries_.end(), [&](auto& p) { return p.port == port; });
      if (it == primaries_.end()) {
        primaries_.push_back({port, e.elements[2].elements[2].str, {}});
        // push_back may reallocate and invalidate iterators, so the position is taken afresh.
        it = primaries_.end() - 1;
      }
      it->ranges.emplace_back(static_cast<int>(e.elements[0].integer), static_cast<int>(e.elements[1].integer));
    }
    // A fixed order makes primaries_[0] to primaries_[2] name the same nodes in every test.
    std::sort(primaries_.begin(), primaries_.end(), [](auto& a, auto& b) { return a.port < b.port; });
    ASSERT_EQ(primaries_.size(), 3u);
  }

  // Answers from the ranges read in SetUp. MoveSlot does not update them, so tests pick their keys
  // before moving a slot.
  const Primary& OwnerOf(int slot) const {
    for (const auto& p : primaries_) {
      for (auto [lo, hi] : p.ranges) {
        if (slot >= lo && slot <= hi) return p;
      }
    }
    throw std::runtime_error("slot without owner");
  }

  // A key of the test's namespace (with a tag, when tagged) that lives on p.
  std::string KeyOn(const Primary& p, std::string_view stem, bool tagged = false) {
    // Counts up until the hash lands in one of p's ranges. The loop ends because LoadPrimaries
    // gives every primary at least one range.
    for (int i = 0;; ++i) {
      // In the tagged form the whole name sits inside the braces, so a caller can append a suffix
      // such as ":x" and stay in the same slot.
      const std::string key = tagged ? "{" + ns_ + ":" + std::string(stem) + std::to_string(i) + "}"
                                     : ns_ + ":" + std::string(stem) + std::to_string(i);
      if (OwnerOf(KeySlot(key)).port == p.port) return key;
    }
  }

  // Reads one counter from lines of the form "errorstat_MOVED:count=3". The counts are cumulative,
  // so tests compare two readings instead of expecting a fixed value.
  std::int64_t ErrorCount(const std::string& port, std::string_view code) {
    auto r = On(port, {"INFO", "errorstats"});
    EXPECT_TRUE(r && r->IsText());
    const std::string want = "errorstat_" + std::string(code) + ":count=";
    const auto at = r->str.find(want);
    // A node lists an error code only after it has occurred, so a missing line means zero.
    if (at == std::string::npos) return 0;
    return std::stoll(r->str.substr(at + want.size()));
  }

  // Moves slot from one primary to another the way a resharding does, its
  // keys included, and tells every node.
  void MoveSlot(int slot, const Primary& from, const Primary& to) {
    const std::string s = std::to_string(slot);
    // The target is set to importing first: once the source is migrating it answers ASK for keys
    // it lacks, and the target must by then be ready to take them.
    ASSERT_TRUE(On(to.port, {"CLUSTER", "SETSLOT", s, "IMPORTING", from.id}).has_value());
    ASSERT_TRUE(On(from.port, {"CLUSTER", "SETSLOT", s, "MIGRATING", to.id}).has_value());
    // Must be finished before the loop below, since a node refuses to give a slot away while it
    // still holds keys in it.
    MigrateKeys(slot, from, to);
    for (const auto& p : primaries_) {
      auto r = On(p.port, {"CLUSTER", "SETSLOT", s, "NODE", to.id});
      ASSERT_TRUE(r && !r->IsError()) << (r ? r->str : r.error().message());
    }
  }

  void MigrateKeys(int slot, const Primary& from, const Primary& to) {
    // Fetches at most 1000 keys in a single pass, ample for the handful a test puts into one slot.
    auto keys = On(from.port, {"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), "1000"});
    ASSERT_TRUE(keys && keys->IsArray());
    for (const auto& k : keys->elements) {
      // The source sends the key to the target's database 0 with a 5000 ms timeout, and deletes
      // its own copy once the target has it.
      auto r = On(from.port, {"MIGRATE", seed_.host, to.port, k.str, "0", "5000"});
      ASSERT_TRUE(r && !r->IsError()) << (r ? r->str : r.error().message());
    }
  }

  // Declared first and so destroyed last: the connections and the client below run on it.
  asio::io_context io_;
  std::string url_;
  Endpoint seed_;
  std::string ns_;
  std::vector<Primary> primaries_;
  std::map<std::string, std::shared_ptr<Connection>> admin_;
  std::shared_ptr<Client> c_;
};

TEST_F(ClusterTest, EveryCommandReachesTheOwnerOfItsKey) {
  std::vector<std::int64_t> moved;
  for (const auto& p : primaries_) moved.push_back(ErrorCount(p.port, "MOVED"));
  std::vector<std::string> keys;
  for (const auto& p : primaries_) {
    const std::string key = KeyOn(p, "route");
    keys.push_back(key);
    // The value is the owner's port, so a key that ended up on another node could not read back
    // correctly by chance.
    ASSERT_TRUE(Run(c_->SetString(key, p.port, 0s)).has_value()) << key;
    // The owner holds it, without being asked through a redirection.
    auto held = On(p.port, {"GET", key});
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->str, p.port) << key;
    EXPECT_EQ(Run(c_->GetString(key)).value(), p.port) << key;
    auto n = Run(c_->EvalInt(kIncrScript, {KeyOn(p, "count")}, {}));
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, 1);
  }
  for (std::size_t i = 0; i < primaries_.size(); ++i) {
    // An unchanged count shows that the client picked the right node at the first try, not by
    // following a redirect.
    EXPECT_EQ(ErrorCount(primaries_[i].port, "MOVED"), moved[i]) << primaries_[i].port;
  }

  // A scan covers every primary.
  auto found = Run(c_->ScanKeys(ns_ + ":route*", 0));
  ASSERT_TRUE(found.has_value());
  // Neither the order of nodes nor the order within a scan is defined, so both lists are sorted
  // before comparing.
  std::sort(found->begin(), found->end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(*found, keys);
}

TEST_F(ClusterTest, KeysInDifferentSlotsAreRefusedBeforeSending) {
  // Different primaries own disjoint slots, so a and b are certain to differ in slot.
  const std::string a = KeyOn(primaries_[0], "a");
  const std::string b = KeyOn(primaries_[1], "b");
  ASSERT_TRUE(Run(c_->SetString(a, "1", 0s)).has_value());
  ASSERT_TRUE(Run(c_->SetString(b, "2", 0s)).has_value());
  std::vector<std::int64_t> before;
  for (const auto& p : primaries_) before.push_back(ErrorCount(p.port, "CROSSSLOT"));

  std::mutex mu;
  std::string logged;
  auto previous = logger::Default();
  // Captures log output in a string so that the refusal can be checked there too; the previous
  // logger is put back after the loop.
  logger::SetDefault(logger::Logger::New(logger::Level::Debug, false, [&](std::string_view line) {
    std::lock_guard lk(mu);
    logged += line;
  }));
  const std::vector<std::string> keys = {a, b};
  struct Case {
    std::string_view name;
    std::function<Result<void>()> call;
  };
  const Case cases[] = {
      {"MGET", [&] { return Outcome(Run(c_->MGet(keys))); }},
      {"MGET ints", [&] { return Outcome(Run(c_->MGetInts(keys))); }},
      {"DEL", [&] { return Run(c_->Del(keys)); }},
      {"script", [&] { return Outcome(Run(c_->Eval(kIncrScript, keys, {}))); }},
  };
  for (const auto& c : cases) {
    logged.clear();
    auto r = c.call();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(ErrCrossSlot)) << c.name << ": " << r.error().message();
    // Both the error and the log must name the two keys, so that whoever reads either can find the
    // offending call.
    EXPECT_NE(r.error().message().find(a), std::string::npos) << c.name;
    EXPECT_NE(r.error().message().find(b), std::string::npos) << c.name;
    std::lock_guard lk(mu);
    EXPECT_NE(logged.find(a), std::string::npos) << c.name << ": " << logged;
    EXPECT_NE(logged.find(b), std::string::npos) << c.name << ": " << logged;
  }
  logger::SetDefault(previous);

  // Nothing reached a node, and nothing was removed.
  for (std::size_t i = 0; i < primaries_.size(); ++i) {
    // A node that received such a command would have answered CROSSSLOT and raised this counter.
    EXPECT_EQ(ErrorCount(primaries_[i].port, "CROSSSLOT"), before[i]) << primaries_[i].port;
  }
  EXPECT_EQ(Run(c_->GetString(a)).value(), "1");
  EXPECT_EQ(Run(c_->GetString(b)).value(), "2");

  // Keys that share a tag share a slot, wherever it lies.
  const std::string tag = KeyOn(primaries_[2], "tag", true);
  const std::vector<std::string> tagged = {tag + ":x", tag + ":y"};
  ASSERT_TRUE(Run(c_->SetString(tagged[0], "7", 0s)).has_value());
  auto both = Run(c_->MGetInts(tagged));
  ASSERT_TRUE(both.has_value()) << both.error().message();
  // The second key was never set, and MGetInts reports a missing key as 0.
  EXPECT_EQ(*both, (std::vector<std::int64_t>{7, 0}));
  EXPECT_TRUE(Run(c_->Del(tagged)).has_value());
}

TEST_F(ClusterTest, MovedSlotIsFollowedAndTheMapLearntAnew) {
  const Primary& from = primaries_[0];
  const Primary& to = primaries_[1];
  const std::string key = KeyOn(from, "moved");
  const int slot = KeySlot(key);
  ASSERT_TRUE(Run(c_->SetString(key, "before", 0s)).has_value());

  ASSERT_NO_FATAL_FAILURE(MoveSlot(slot, from, to));
  // Read after the move, so that a MOVED counted from here on comes from the read below.
  const auto moved_before = ErrorCount(from.port, "MOVED");
  auto got = Run(c_->GetString(key));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "before");
  EXPECT_GT(ErrorCount(from.port, "MOVED"), moved_before) << "the client did not have the old map";

  // Once the map is learnt again, the new owner is asked first.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const auto moved = ErrorCount(from.port, "MOVED");
    ASSERT_TRUE(Run(c_->SetString(key, "after", 0s)).has_value());
    // An unchanged count means the write went straight to the new owner. Until then each pass is
    // still redirected but succeeds, so the loop merely waits for the map to be refreshed.
    if (ErrorCount(from.port, "MOVED") == moved) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "still redirected";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(On(to.port, {"GET", key})->str, "after");

  ASSERT_NO_FATAL_FAILURE(MoveSlot(slot, to, from));
  EXPECT_EQ(Run(c_->GetString(key)).value(), "after");
}

TEST_F(ClusterTest, ManyThreadsFollowOneMovedSlot) {
  const Primary& from = primaries_[1];
  const Primary& to = primaries_[2];
  const std::string key = KeyOn(from, "threads");
  const int slot = KeySlot(key);
  ASSERT_TRUE(Run(c_->SetString(key, "0", 0s)).has_value());

  // A client of its own on a context that four threads run, its map still
  // the old one.
  constexpr int kTasks = 64;
  std::atomic<int> failed{0};
  asio::io_context io;
  Options o;
  o.cluster = true;
  auto made = testing::RunAsyncThreads(io, 4, Client::New(url_, ns_, o));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto c = *made;
  ASSERT_NO_FATAL_FAILURE(MoveSlot(slot, from, to));
  testing::RunAsyncThreads(io, 4, testing::ManyTasks(kTasks, [&](int i) -> Task<void> {
    Result<std::int64_t> r;
    // Alternates a plain command with a script, 32 tasks each, so both paths meet the redirect at
    // the same time.
    if (i % 2 == 0) {
      r = co_await c->Incr(key);
    } else {
      auto call = c->EvalInt(kIncrScript, {key}, {});
      r = co_await std::move(call);
    }
    // Failures are counted, not asserted: the ASSERT macros use a plain return, which a coroutine
    // does not allow. The counter is atomic because four threads run the tasks.
    if (!r) failed.fetch_add(1);
  }));
  c->Close();
  EXPECT_EQ(failed.load(), 0);
  // Starting from 0, 64 increments must give exactly 64: a lost command would leave less, and one
  // run twice more. The fixture's client still has the old map here, so it has to follow the move
  // as well.
  EXPECT_EQ(Run(c_->GetInt(key)).value(), kTasks);
  ASSERT_NO_FATAL_FAILURE(MoveSlot(slot, to, from));
}

TEST_F(ClusterTest, AskDuringMigrationGoesToTheImportingNodeOnce) {
  const Primary& from = primaries_[2];
  const Primary& to = primaries_[0];
  const std::string tag = KeyOn(from, "ask", true);
  const int slot = KeySlot(tag);
  const std::string moved = tag + ":moved";
  const std::string stays = tag + ":stays";
  ASSERT_TRUE(Run(c_->SetString(moved, "m", 0s)).has_value());
  ASSERT_TRUE(Run(c_->SetString(stays, "s", 0s)).has_value());

  const std::string s = std::to_string(slot);
  ASSERT_TRUE(On(to.port, {"CLUSTER", "SETSLOT", s, "IMPORTING", from.id}).has_value());
  ASSERT_TRUE(On(from.port, {"CLUSTER", "SETSLOT", s, "MIGRATING", to.id}).has_value());
  // Moves just one of the two keys, leaving the slot half migrated. The source serves what it
  // still has and answers ASK for what it lacks.
  ASSERT_TRUE(On(from.port, {"MIGRATE", seed_.host, to.port, moved, "0", "5000"})->IsText());

  const auto ask_before = ErrorCount(from.port, "ASK");
  EXPECT_EQ(Run(c_->GetString(stays)).value(), "s");
  EXPECT_EQ(Run(c_->GetString(moved)).value(), "m");
  ASSERT_TRUE(Run(c_->SetString(tag + ":new", "n", 0s)).has_value());
  auto n = Run(c_->EvalInt(kIncrScript, {tag + ":count"}, {}));
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1);
  // Three calls concern keys absent from the source: the read of moved, the write of new and the
  // script on count. The read of stays adds nothing.
  EXPECT_GE(ErrorCount(from.port, "ASK") - ask_before, 3);

  // What the importing node holds, asked as a client following ASK would.
  Request asking;
  // ASKING holds for the next command on the same connection, so both go out in one request.
  asking.Push({"ASKING"});
  asking.Push({"MGET", moved, tag + ":new", tag + ":count"});
  auto held = OnRequest(to.port, std::move(asking));
  ASSERT_TRUE(held && held->IsArray()) << (held ? held->str : held.error().message());
  EXPECT_EQ(held->elements[0].str, "m");
  EXPECT_EQ(held->elements[1].str, "n");
  EXPECT_EQ(held->elements[2].str, "1");
  // The ASK was for one command: the migrating node still owns the slot.
  EXPECT_EQ(On(from.port, {"GET", stays})->str, "s");

  // Completes the migration by carrying over what is left, so that the source can release the
  // slot.
  ASSERT_NO_FATAL_FAILURE(MigrateKeys(slot, from, to));
  for (const auto& p : primaries_) ASSERT_TRUE(On(p.port, {"CLUSTER", "SETSLOT", s, "NODE", to.id}).has_value());
  EXPECT_EQ(Run(c_->GetString(stays)).value(), "s");
  ASSERT_NO_FATAL_FAILURE(MoveSlot(slot, to, from));
}

TEST_F(ClusterTest, ScriptIsLoadedAgainOnTheNodeThatForgotIt) {
  std::vector<std::string> keys;
  for (const auto& p : primaries_) keys.push_back(KeyOn(p, "script"));
  for (const auto& k : keys) EXPECT_EQ(Run(c_->EvalInt(kIncrScript, {k}, {})).value(), 1) << k;

  const auto libraries = [&](const Primary& p) {
    // The reply has one element per loaded library, so its size is the count.
    auto r = On(p.port, {"FUNCTION", "LIST"});
    EXPECT_TRUE(r && r->IsArray());
    return r && r->IsArray() ? r->elements.size() : 0;
  };
  ASSERT_GT(libraries(primaries_[1]), 0u);
  // Forgets the scripts on one primary while the data stays, which is why the counters go on to 2
  // below.
  ASSERT_TRUE(On(primaries_[1].port, {"FUNCTION", "FLUSH"}).has_value());
  ASSERT_EQ(libraries(primaries_[1]), 0u);
  const auto before = ErrorCount(primaries_[1].port, "ERR");
  for (const auto& k : keys) EXPECT_EQ(Run(c_->EvalInt(kIncrScript, {k}, {})).value(), 2) << k;
  // One call found the function missing; the load went to every primary.
  EXPECT_EQ(ErrorCount(primaries_[1].port, "ERR"), before + 1);
  EXPECT_GT(libraries(primaries_[1]), 0u);
}

TEST_F(ClusterTest, ClassicPublishReachesASubscriberOnAnyNode) {
  const std::string channel = ns_ + ":revoked";
  std::mutex mu;
  std::vector<std::string> got;
  Subscriber::Handlers h;
  h.message = [&](std::string_view m) {
    std::lock_guard lk(mu);
    got.emplace_back(m);
  };
  auto sub = Subscriber::Start(io_.get_executor(), url_, channel, std::move(h), 20ms);
  ASSERT_TRUE(sub.has_value());
  // Runs io_ in 10 ms slices until done() holds. A fatal failure in the lambda leaves only the
  // lambda, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  const auto wait = [&](auto done, std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what;
      // A context that has stopped or run out of work returns at once from run_for unless it is
      // restarted.
      io_.restart();
      io_.run_for(10ms);
    }
  };
  // Redis does not store published messages, so anything sent before the subscription stands would
  // be lost. A Vouched time later than the default one is taken as the sign.
  ASSERT_NO_FATAL_FAILURE(
      wait([&] { return (*sub)->Vouched() > Subscriber::Clock::time_point{}; }, "not subscribed"));

  // From a script on each primary (as the revocation script publishes),
  // and plainly on each.
  std::set<std::string> sent;
  for (const auto& p : primaries_) {
    const std::string by_script = "script@" + p.port;
    // KeyOn chooses the primary that runs the script; the script itself does not touch the key.
    auto r = Run(c_->Eval(kPublishScript, {KeyOn(p, "pub")}, {channel, by_script}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const std::string plain = "plain@" + p.port;
    ASSERT_TRUE(On(p.port, {"PUBLISH", channel, plain}).has_value());
    sent.insert(by_script);
    sent.insert(plain);
  }
  ASSERT_NO_FATAL_FAILURE(wait(
      [&] {
        std::lock_guard lk(mu);
        return got.size() >= sent.size();
      },
      "messages missing"));
  (*sub)->Close();
  std::lock_guard lk(mu);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), sent);
  // Two messages from each of three primaries make six. Equal sets show that none is missing or
  // foreign, and the equal size that none came twice.
  EXPECT_EQ(got.size(), sent.size());
}

// Last: it takes a node down and waits for the cluster to mend.
TEST_F(ClusterTest, RestartedNodeIsReachedAgain) {
  const Primary& node = primaries_[1];
  // Tagged so that the counter key derived from it lives on the same node.
  const std::string key = KeyOn(node, "restart", true);
  ASSERT_TRUE(Run(c_->SetString(key, "1", 0s)).has_value());
  ASSERT_EQ(Run(c_->EvalInt(kIncrScript, {key + ":n"}, {})).value(), 1);

  auto info = On(node.port, {"INFO", "server"});
  ASSERT_TRUE(info && info->IsText());
  const auto at = info->str.find("config_file:");
  ASSERT_NE(at, std::string::npos);
  const auto end = info->str.find('\r', at);
  // "config_file:" is 12 characters long, so the path starts at at + 12 and runs up to the
  // carriage return that ends the line.
  const std::string config = info->str.substr(at + 12, end - at - 12);
  ASSERT_FALSE(config.empty()) << "the node was not started from a config file";

  // The reply is ignored, as a node that shuts down closes the connection instead of answering.
  // NOSAVE discards its data.
  On(node.port, {"SHUTDOWN", "NOSAVE"});
  auto down = Run(c_->GetString(key));
  EXPECT_FALSE(down.has_value()) << "a read from a stopped node answered";

  // std::system waits for the command to return, so the config has to make the server go into the
  // background.
  ASSERT_EQ(std::system(("redis-server " + config + " >/dev/null").c_str()), 0);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The client from before the shutdown is kept, so a write that succeeds proves it connected to
  // the node again by itself.
  for (;;) {
    auto r = Run(c_->SetString(key, "2", 0s));
    if (r) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << r.error().message();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Run(c_->GetString(key)).value(), "2");
  // Its data and scripts went with the restart.
  auto n = Run(c_->EvalInt(kIncrScript, {key + ":n"}, {}));
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // The counter stood at 1 before the shutdown; 1 again, not 2, shows that the data was gone and
  // the script had to be loaded anew.
  EXPECT_EQ(*n, 1);
  WaitClusterOk();
}

}  // namespace
}  // namespace qv::redis
