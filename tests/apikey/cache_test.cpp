/*
 * Exercises KeyCache in two ways. The table tests build a cache on a vouched time they control and
 * call Put, Apply, Clear, Find and Trusts directly, so no server or subscription is involved. The
 * later tests give the cache a real Redis subscription on a background thread and let a second
 * Service publish changes, then poll until the first side reacts. In both, an entry must be put
 * with an epoch read beforehand, and nothing is answered unless the vouched time is recent enough.
 */
#include "apikey/cache.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <thread>

#include "db/store.hpp"
#include "platform/postgres/pool.hpp"
#include "support/async.hpp"
#include "support/engine.hpp"
#include "support/services.hpp"

namespace qv::apikey {
namespace {

using namespace std::chrono_literals;
using Clock = KeyCache::Clock;

// Sets just the two ids. The hash a principal is kept under is a separate argument of Put, so "k1"
// and "h1" name the same key in different ways, while the user id inside the principal is what
// ties an entry to its owner's message.
Principal Of(std::string key, std::string user) {
  Principal p;
  p.KeyID = std::move(key);
  p.UserID = std::move(user);
  return p;
}

TEST(KeyCache, AnswersOnlyWhatNoMessageHasDroppedWhileTheSubscriptionVouches) {
  const auto t0 = Clock::now();
  // The cache's callback captures this variable by reference, so a case sets the age of the proof
  // by assigning it before the lookups run.
  Clock::time_point vouched = t0;
  struct Case {
    const char* name;
    std::function<void(KeyCache&)> then;  // after h1 (u1), h2 (u1) and h3 (u2) were kept
    Clock::time_point at;
    Clock::time_point proof;  // the subscription's vouched time
    bool h1, h2, h3;
  } cases[] = {
      {"nothing happened", [](KeyCache&) {}, t0 + 100ms, t0, true, true, true},
      {"the key's message", [](KeyCache& c) { c.Apply(KeyCache::KeyMessage("h1")); }, t0, t0, false, true, true},
      {"the owner's message", [](KeyCache& c) { c.Apply(KeyCache::OwnerMessage("u1")); }, t0, t0, false, false, true},
      {"a message it does not know", [](KeyCache& c) { c.Apply("x:?"); }, t0, t0, false, false, false},
      {"a fresh subscription", [](KeyCache& c) { c.Clear(); }, t0, t0, false, false, false},
      {"the entry's life is over", [](KeyCache&) {}, t0 + 45s, t0 + 45s, false, false, true},
      {"the proof is too old", [](KeyCache&) {}, t0 + kTrust + 1ms, t0, false, false, false},
  };
  // A new cache per case keeps one case's invalidations from reaching the next. Expiry excludes
  // its own instant: at t0 + 45s, h1 and h2, which end exactly then, are gone, while h3 has 15 s
  // left and is still answered. That case moves the proof to t0 + 45s as well, so a stale proof
  // can't be the reason for the misses.
  for (const auto& c : cases) {
    vouched = c.proof;
    KeyCache cache([&] { return vouched; });
    // Taken before the puts and unchanged until c.then runs, so all three entries are accepted and
    // any later miss comes from the case itself.
    const std::uint64_t e = cache.Epoch();
    cache.Put("h1", Of("k1", "u1"), t0 + 45s, e);
    cache.Put("h2", Of("k2", "u1"), t0 + 45s, e);
    cache.Put("h3", Of("k3", "u2"), t0 + 60s, e);
    c.then(cache);
    EXPECT_EQ(cache.Find("h1", c.at).has_value(), c.h1) << c.name;
    EXPECT_EQ(cache.Find("h2", c.at).has_value(), c.h2) << c.name;
    EXPECT_EQ(cache.Find("h3", c.at).has_value(), c.h3) << c.name;
  }
}

TEST(KeyCache, AReadBegunBeforeAnInvalidationIsNotKept) {
  const auto t0 = Clock::now();
  KeyCache cache([&] { return t0; });
  // Stands for the moment a database read starts. The epoch belongs to the whole cache and not to
  // one key, so a message about "other" is enough to make a put of h1 with this value fail.
  const std::uint64_t before = cache.Epoch();
  cache.Apply(KeyCache::KeyMessage("other"));  // any invalidation at all
  cache.Put("h1", Of("k1", "u1"), t0 + 45s, before);
  EXPECT_FALSE(cache.Find("h1", t0).has_value());
  // The same put with a current epoch is kept, which shows that the old epoch, and neither the
  // principal nor its expiry, made the first one fail.
  cache.Put("h1", Of("k1", "u1"), t0 + 45s, cache.Epoch());
  EXPECT_TRUE(cache.Find("h1", t0).has_value());
}

// A principal cached in Redis is served only when it was read from the
// database after every invalidation the process knows of that names it.
TEST(KeyCache, TrustsARedisEntryVerifiedAfterEveryInvalidationOfIt) {
  using Wall = std::chrono::system_clock;
  // Two clocks are in play. The proof and the current time use the cache's Clock, while the time
  // an entry was verified is wall time, because it travels inside the Redis entry between
  // processes.
  const auto t0 = Clock::now();
  Clock::time_point vouched = t0;
  // Sends 32768 messages, each naming a different key from other0 to other32767, so repeats can't
  // fold into one record. None of them names h1: if h1 loses trust, it is through the limit on
  // remembered invalidations.
  const auto flood = [](KeyCache& c) {
    for (int i = 0; i < (1 << 15); ++i) c.Apply(KeyCache::KeyMessage("other" + std::to_string(i)));
  };
  struct Case {
    const char* name;
    std::function<void(KeyCache&)> invalidate;
    bool verifiedAfter;  // the entry was verified after the invalidation
    Clock::time_point proof;
    bool trusted;
  } cases[] = {
      {"nothing happened", [](KeyCache&) {}, false, t0, true},
      {"its key's message, later", [](KeyCache& c) { c.Apply(KeyCache::KeyMessage("h1")); }, false, t0, false},
      {"its key's message, earlier", [](KeyCache& c) { c.Apply(KeyCache::KeyMessage("h1")); }, true, t0, true},
      {"another key's message", [](KeyCache& c) { c.Apply(KeyCache::KeyMessage("h2")); }, false, t0, true},
      {"its owner's message, later", [](KeyCache& c) { c.Apply(KeyCache::OwnerMessage("u1")); }, false, t0, false},
      {"another owner's message", [](KeyCache& c) { c.Apply(KeyCache::OwnerMessage("u2")); }, false, t0, true},
      {"a fresh subscription, later", [](KeyCache& c) { c.Clear(); }, false, t0, false},
      // More invalidations than the process remembers one by one: it
      // distrusts everything verified before them rather than forget any.
      {"a flood of other keys' messages, later", flood, false, t0, false},
      {"a flood of other keys' messages, earlier", flood, true, t0, true},
      {"a fresh subscription, earlier", [](KeyCache& c) { c.Clear(); }, true, t0, true},
      {"the proof is too old", [](KeyCache&) {}, true, t0 - kTrust - 1ms, false},
  };
  // For the last case the entry is verified after the invalidation step and nothing is
  // invalidated, so the proof, 1 ms older than kTrust, is the sole ground for refusing it.
  for (const auto& c : cases) {
    vouched = c.proof;
    KeyCache cache([&] { return vouched; });
    // The sleeps put a clear gap on both sides of the invalidation. With T as the time now,
    // "before" is T - 1ms, the invalidation comes at T + 2ms or later, and the "after" time at T +
    // 4ms or later. Without the gaps the times could fall into the same millisecond and the
    // expected order would be a matter of luck.
    const auto before = Wall::now() - 1ms;
    std::this_thread::sleep_for(2ms);
    c.invalidate(cache);
    std::this_thread::sleep_for(2ms);
    const auto verified = c.verifiedAfter ? Wall::now() : before;
    EXPECT_EQ(cache.Trusts("h1", "u1", verified, t0), c.trusted) << c.name;
  }
}

// A process of its own: a context on a thread of its own, where the
// subscription of its cache runs.
struct Process {
  // Handlers bound to io run once the thread below calls run(), so the subscription makes no
  // progress before that. A failed Start is recorded but does not end the constructor; cache then
  // stays null, and tests must assert it before calling Ready or Vouched, which dereference it.
  explicit Process(const std::string& channel) {
    auto c = KeyCache::Start(io.get_executor(), testing::RedisURL(), channel, nullptr);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (c) cache = *c;
    thread = std::thread([this] { io.run(); });
  }
  // The order matters. This reference to the cache goes first, then the work guard, and stop()
  // makes run() return even with handlers still pending, such as a waiting subscription. The join
  // has to follow stop(), or it could wait forever, and it can't be left out, since destroying a
  // joinable std::thread terminates the program.
  ~Process() {
    cache.reset();
    work.reset();
    io.stop();
    thread.join();
  }
  // Waits until the subscription vouches for the cache.
  bool Ready() {
    // Polls for about 3 s at most, 300 tries 10 ms apart. A single failed probe means nothing,
    // because the subscription may still be connecting.
    for (int i = 0; i < 300; ++i) {
      if (Vouched()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Finds out through the public calls: a probe put under the current epoch can be read back only
  // while the cache is vouched for. Its life of one minute rules out expiry as the cause of a
  // miss. The epoch is read anew on each call because an invalidation since the last one would
  // make an older value useless.
  bool Vouched() {
    const std::uint64_t e = cache->Epoch();
    cache->Put("probe", Of("p", "p"), Clock::now() + 1min, e);
    return cache->Find("probe", Clock::now()).has_value();
  }

  // Declared first so that it is destroyed last, after the guard and the cache that use its
  // executor.
  boost::asio::io_context io;
  // Keeps run() from returning while no handler is queued, which would end the thread and leave
  // the subscription without anyone to run it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<KeyCache> cache;
  std::thread thread;
};

TEST(KeyCache, SubscriptionDropsWhatAnotherProcessPublishes) {
  testing::Engine e;
  const std::string channel = e.rdb->Key("apikey", "invalidate");
  Process p(channel);
  ASSERT_TRUE(p.cache);
  ASSERT_TRUE(p.Ready());
  p.cache->Put("h1", Of("k1", "u1"), Clock::now() + 45s, p.cache->Epoch());
  ASSERT_TRUE(p.cache->Find("h1", Clock::now()).has_value());

  // Published by another connection, as another process would.
  auto sent = e.Run(e.rdb->Eval("return redis.call('PUBLISH', KEYS[1], ARGV[1])", {channel}, {"k:h1"}));
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  // Delivery is asynchronous and handled on the Process thread, so the entry is polled for about 1
  // s. Its life of 45 s is much longer than that, so it can't simply have expired.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !p.cache->Find("h1", Clock::now()).has_value();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(KeyCache, ServesVerifiedKeysUntilAnotherProcessChangesThem) {
  testing::Engine e;
  e.db.Exec(R"(
    INSERT INTO users (id, email) VALUES ('u1', 'u1@x');
    INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o1', 'O1', 'o1', 'u1');
    INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('m1', 'o1', 'u1', 'OWNER');
  )");
  auto other = Service::New(e.store, e.rdb, nullptr);  // a process without a cache of its own
  // The cache listens on the channel that the writing service names; with a different one, none of
  // the changes below would reach it.
  Process p(other->InvalidationChannel());
  ASSERT_TRUE(p.cache);
  ASSERT_TRUE(p.Ready());
  auto here = Service::New(e.store, e.rdb, nullptr, p.cache);
  auto made = e.Run(other->Create("u1", "o1", "k", "", "", std::nullopt));
  ASSERT_TRUE(made.has_value());
  const std::string key = made->Key;
  // The first call fills the local cache through "here". The steps that follow depend on that
  // entry being present.
  ASSERT_TRUE(e.Run(here->Verify(key)).has_value());

  // A call now asks neither Redis nor the database: both may change behind
  // the service's back, as they could before within the Redis entry's life.
  const std::vector<std::string> entry{CacheKey(*e.rdb, made->Row.KeyHash)};
  ASSERT_TRUE(e.Run(e.rdb->Del(entry)).has_value());
  e.db.Exec("UPDATE users SET disabled_at = now() WHERE id = 'u1'");
  // Still accepted although the owner is already disabled in the database and the Redis entry is
  // gone: plain SQL announces nothing, so the answer can only come from the process's own cache.
  ASSERT_TRUE(e.Run(here->Verify(key)).has_value());

  // Refused within a second of each change made through a service.
  const auto refusedWithin = [&](const Sentinel* want) {
    // With a null want the loop waits for an acceptance, otherwise for a refusal. The first
    // refusal settles the second kind: a different error returns false at once instead of being
    // retried. The deadline is checked after the call, so at least one attempt is made.
    const auto deadline = Clock::now() + 1s;
    for (;;) {
      auto r = e.Run(here->Verify(key));
      if (!want && r) return true;
      if (want && !r) return r.error().Is(*want);
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  };
  // Announces the change that the SQL above made silently; from here on the cached principal has
  // to go.
  ASSERT_TRUE(e.Run(other->InvalidateOwner("u1")).has_value());
  EXPECT_TRUE(refusedWithin(&ErrOwnerDisabled));
  e.db.Exec("UPDATE users SET disabled_at = NULL WHERE id = 'u1'");
  ASSERT_TRUE(e.Run(other->InvalidateOwner("u1")).has_value());
  EXPECT_TRUE(refusedWithin(nullptr)) << "enabled again";
  // No separate invalidation follows here, so the refusal has to result from what Revoke itself
  // does.
  ASSERT_TRUE(e.Run(other->Revoke(made->Row.ID, "u1")).has_value());
  EXPECT_TRUE(refusedWithin(&ErrKeyRevoked));
}

// Redis comes back from a restart with a snapshot taken before a key was
// revoked, its principal cached again: a process that heard of the revoke
// reads the key from the database instead of serving it.
TEST(KeyCache, AnEntryRestoredFromBeforeARevokeIsNotServed) {
  testing::Engine e;
  e.db.Exec(R"(
    INSERT INTO users (id, email) VALUES ('u1', 'u1@x');
    INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o1', 'O1', 'o1', 'u1');
    INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('m1', 'o1', 'u1', 'OWNER');
  )");
  auto other = Service::New(e.store, e.rdb, nullptr);
  Process p(other->InvalidationChannel());
  ASSERT_TRUE(p.cache);
  ASSERT_TRUE(p.Ready());
  auto here = Service::New(e.store, e.rdb, nullptr, p.cache);
  auto made = e.Run(other->Create("u1", "o1", "k", "", "", std::nullopt));
  ASSERT_TRUE(made.has_value());
  // Verified through the service without a local cache, which leaves the principal in Redis for
  // the snapshot. "here" has not seen the key yet, so its own cache can't answer for it later.
  ASSERT_TRUE(e.Run(other->Verify(made->Key)).has_value());
  const std::string entry = CacheKey(*e.rdb, made->Row.KeyHash);
  const std::string snapshot = e.Get(entry);
  ASSERT_FALSE(snapshot.empty());

  // Filled in by Revoke through the pointer. The test requires it to be true before relying on the
  // subscriber having been told.
  bool everywhere = false;
  ASSERT_TRUE(e.Run(other->Revoke(made->Row.ID, "u1", &everywhere)).has_value());
  EXPECT_TRUE(everywhere);
  // The process has heard of the revoke once it no longer trusts the old
  // entry while it still trusts one of another key verified at the same
  // time; then the old entry comes back.
  std::int64_t verified_ms = 0;
  // The entry carries the time it was verified, in milliseconds; that time is what Trusts compares
  // with the revoke.
  ASSERT_TRUE(DecodePrincipal(snapshot, &verified_ms).has_value());
  const std::chrono::system_clock::time_point verified{std::chrono::milliseconds(verified_ms)};
  bool heard = false;
  for (int i = 0; i < 500 && !heard; ++i) {
    // The second call is a control. If the proof had lapsed or the whole cache had been cleared,
    // both keys would be distrusted and the loop would go on; only an invalidation specific to
    // this key or owner gives the wanted pair. The loop lasts about 5 s at most.
    heard = !p.cache->Trusts(made->Row.KeyHash, "u1", verified, Clock::now()) &&
            p.cache->Trusts("another-key", "another-user", verified, Clock::now());
    if (!heard) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(heard);
  // Puts the pre-revoke bytes back with a fresh 45 s life, so Redis itself offers a valid-looking
  // principal and the refusal below depends on Trusts rejecting it.
  ASSERT_TRUE(e.Run(e.rdb->SetString(entry, snapshot, 45s)).has_value());
  auto r = e.Run(here->Verify(made->Key));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrKeyRevoked));
}

// Eight workers of one process verify two keys without pause while another
// process revokes the first and disables the owner of the second: every
// worker refuses each within a second of the change, and never accepts it
// again.
TEST(KeyCache, EveryWorkerRefusesWithinASecondOfAChangeElsewhere) {
  testing::TestDatabase db;
  db.Exec(R"(
    INSERT INTO users (id, email) VALUES ('u1', 'u1@x'), ('u2', 'u2@x');
    INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o1', 'O1', 'o1', 'u1');
    INSERT INTO organization_members (id, organization_id, user_id, role)
      VALUES ('m1', 'o1', 'u1', 'OWNER'), ('m2', 'o1', 'u2', 'MEMBER');
  )");
  // The workers open their own clients on this same namespace, so they share Redis keys with the
  // writer.
  const std::string ns = testing::UniqueNamespace("keys");
  auto rdb = db.Run(redis::Client::New(testing::RedisURL(), ns));
  ASSERT_TRUE(rdb.has_value());
  auto writer = Service::New(db::New(db.SharedPool()), *rdb, nullptr);
  auto a = db.Run(writer->Create("u1", "o1", "a", "", "", std::nullopt));
  auto b = db.Run(writer->Create("u2", "o1", "b", "", "", std::nullopt));
  ASSERT_TRUE(a.has_value() && b.has_value());

  Process p(writer->InvalidationChannel());
  ASSERT_TRUE(p.cache);
  ASSERT_TRUE(p.Ready());

  constexpr int kWorkers = 8;
  // One record per worker, written by its thread and read by the test's thread while both run,
  // hence the atomics. In refused, 0 means "not yet"; other values are Clock ticks. wrong_error
  // also reports a pool or client that could not be opened.
  struct Seen {
    std::atomic<bool> warm{false};
    std::atomic<Clock::rep> refused[2] = {0, 0};  // first refusal of each key
    std::atomic<bool> accepted_after[2] = {false, false};
    std::atomic<bool> wrong_error{false};
  };
  std::array<Seen, kWorkers> seen;
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      boost::asio::io_context io;
      // The lambda is a coroutine that reaches its captures through the closure, a temporary that
      // lives until RunAsync returns. The coroutine therefore has to finish inside that call, and
      // may not be detached.
      testing::RunAsync(io, [&]() -> Task<void> {
        auto pool = co_await postgres::New(db.url(), 2);
        auto client = co_await redis::Client::New(testing::RedisURL(), ns, redis::Options{.connections = 1});
        if (!pool || !client) {
          seen[w].wrong_error = true;
          co_return;
        }
        // Pool, client and service belong to this worker, but p.cache is shared, so eight threads
        // read and fill the same cache.
        auto svc = Service::New(db::New(*pool), *client, nullptr, p.cache);
        const std::string keys[2] = {a->Key, b->Key};
        const Sentinel* want[2] = {&ErrKeyRevoked, &ErrOwnerDisabled};
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
        int ok_rounds = 0;
        while (!stop.load()) {
          bool all_ok = true;
          for (int k = 0; k < 2; ++k) {
            auto r = co_await svc->Verify(keys[k]);
            all_ok = all_ok && r.has_value();
            if (r) {
              // Looks at the flag before this round can set it: an acceptance counts as a fault
              // only once the same worker has refused the same key.
              if (seen[w].refused[k].load() != 0) seen[w].accepted_after[k] = true;
            } else {
              if (!r.error().Is(*want[k])) seen[w].wrong_error = true;
              // The exchange succeeds only while the stored value is still 0, so the first
              // refusal's time stays and later ones leave it alone.
              Clock::rep none = 0;
              seen[w].refused[k].compare_exchange_strong(none, Clock::now().time_since_epoch().count());
            }
          }
          // Warm after the third round in which both keys were accepted. By then the worker has
          // been through the path for known keys, which is the one the changes must interrupt.
          if (all_ok && ++ok_rounds == 3) seen[w].warm = true;
          pause.expires_after(200us);
          co_await pause.async_wait(use_nothrow);
        }
        (*client)->Close();
        (*pool)->Close();
      }());
    });
  }
  const auto all = [&](auto pred) {
    for (int i = 0; i < 500; ++i) {
      if (std::all_of(seen.begin(), seen.end(), pred)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(all([](const Seen& s) { return s.warm.load(); })) << "every worker verified both keys";

  ASSERT_TRUE(db.Run(writer->Revoke(a->Row.ID, "u1")).has_value());
  // Taken after Revoke has returned, so a worker that refuses while the call is still under way
  // gives a negative difference, which also passes the 1 s limit.
  const auto revoked = Clock::now();
  db.Exec("UPDATE users SET disabled_at = now() WHERE id = 'u2'");
  ASSERT_TRUE(db.Run(writer->InvalidateOwner("u2")).has_value());
  const auto disabled = Clock::now();
  const bool both = all([](const Seen& s) { return s.refused[0].load() != 0 && s.refused[1].load() != 0; });
  // Keeps the workers verifying for a while after the last first refusal. With pauses of 200 us
  // that leaves room for many more rounds in which a key wrongly accepted again would show.
  std::this_thread::sleep_for(100ms);
  stop = true;
  // Joined before the assertions, because a failed ASSERT returns from the test, and leaving with
  // joinable threads would terminate the program.
  for (auto& t : workers) t.join();
  (*rdb)->Close();

  ASSERT_TRUE(both) << "every worker refused both keys";
  for (int w = 0; w < kWorkers; ++w) {
    const auto at = [&](int k) { return Clock::time_point(Clock::duration(seen[w].refused[k].load())); };
    EXPECT_LE(at(0) - revoked, 1s) << "worker " << w << " refused the revoked key late";
    EXPECT_LE(at(1) - disabled, 1s) << "worker " << w << " refused the disabled owner late";
    EXPECT_FALSE(seen[w].accepted_after[0] || seen[w].accepted_after[1]) << "worker " << w << " accepted again";
    EXPECT_FALSE(seen[w].wrong_error) << "worker " << w;
  }
}

}  // namespace
}  // namespace qv::apikey
