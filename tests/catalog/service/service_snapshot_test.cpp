// The in-process snapshot the gateway reads on every call.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <thread>

#include "catalog/service/fixture.hpp"
#include "catalog/service/snapshot.hpp"

namespace qv::catalog::testing {
namespace {

using namespace std::chrono_literals;

// These tests build a SnapshotCache over the fixture's store and Redis. Load() fills it from the
// database and Lookup() hands out shared entries by slug. An entry that a reader holds stays valid
// and unchanged when a newer snapshot replaces the one it came from.
class SnapshotTest : public CatalogTest {
protected:
  // Waits without blocking the thread, so that other coroutines on the same executor, such as the
  // cache's own loop, can go on meanwhile. The timer lives in the coroutine's frame and so lasts
  // until the wait is over.
  Task<void> Sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(use_nothrow);
  }
};

TEST_F(SnapshotTest, HoldsServableRoutesWithResolvedRates) {
  // Bravo is created before Alpha on purpose, so that the order by account name checked below
  // cannot be mistaken for the order of creation.
  auto b = CreateAccount(Account("Bravo"));
  auto a = CreateAccount(Account("Alpha"));
  auto off = CreateAccount(Account("Off"));
  ASSERT_TRUE(Run(svc_->SetAccountStatus(off.ID, "DISABLED")).has_value());
  auto m = CreateModel("chat-1", "150");
  auto idle = CreateModel("idle");
  ASSERT_TRUE(Run(svc_->SetModelActive(idle.ID, false)).has_value());

  // Only the output rate is set on this route. The input and image rates have to be filled in from
  // the model when the snapshot is built.
  MappingInput via_b;
  via_b.AiAccountID = b.ID;
  via_b.ModelID = m.ID;
  via_b.RemoteModelID = "remote-b";
  via_b.Active = true;
  via_b.RateOut = Dec("500");
  via_b.CustomHeaders = {{"X-Route", "b"}};
  ASSERT_TRUE(Run(svc_->CreateMapping("x", via_b)).has_value());
  CreateRoute(a.ID, m.ID, "remote-a");
  CreateRoute(off.ID, m.ID, "remote-off");
  CreateRoute(a.ID, idle.ID, "remote-idle");
  auto inactive = CreateRoute(b.ID, idle.ID);
  (void)inactive;

  SnapshotCache cache(store_, rdb_);
  EXPECT_EQ(cache.Lookup("chat-1"), nullptr) << "nothing before the first load";
  ASSERT_TRUE(Run(cache.Load()).has_value());
  EXPECT_EQ(cache.Current()->Version(), Version());
  // Both models count, the switched-off one included. Accounts and routes do not add to the size.
  EXPECT_EQ(cache.Current()->Size(), 2u);

  auto e = cache.Lookup("chat-1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Model.ID, m.ID);
  ASSERT_EQ(e->Routes.size(), 2u) << "the route on the DISABLED account is left out";
  EXPECT_EQ(e->Routes[0].Row.AccountName, "Alpha");
  EXPECT_EQ(e->Routes[1].Row.AccountName, "Bravo");
  const auto& rb = e->Routes[1];
  EXPECT_EQ(rb.Row.RemoteModelID, "remote-b");
  // The 150 comes from the model because the route sets no input rate, while the 500 is the
  // route's own and replaces the model's output rate.
  EXPECT_EQ(rb.Rates.In, Dec("150"));
  EXPECT_EQ(rb.Rates.Out, Dec("500"));
  EXPECT_EQ(rb.Rates.PerImage, Dec("0"));
  EXPECT_EQ(rb.Wire->Name, "openai-compatible");
  EXPECT_EQ(rb.Headers.at("X-Route"), "b");
  // The row carries the key in its encrypted form, so it takes the service's keyring to read it.
  EXPECT_EQ(svc_->Keys().Decrypt(rb.Row.ApiKey).value(), "sk-test-secret-0123456789");

  // The same rows the pool's own query gives, in the same order.
  auto pool = Run(store_->Q().ListPoolCandidates("chat-1")).value();
  // The sizes have to match before the loop, which uses the same index in both lists.
  ASSERT_EQ(pool.size(), e->Routes.size());
  for (std::size_t i = 0; i < pool.size(); ++i) {
    EXPECT_EQ(pool[i].MappingID, e->Routes[i].Row.MappingID);
    EXPECT_EQ(pool[i].MappingHeaders, e->Routes[i].Row.MappingHeaders);
    EXPECT_EQ(pool[i].ModelRateIn, e->Routes[i].Row.ModelRateIn);
  }

  // A model that is switched off stays in the snapshot without routes. A caller can thus tell it
  // from an unknown slug, for which Lookup gives nullptr.
  auto i = cache.Lookup("idle");
  ASSERT_NE(i, nullptr);
  EXPECT_FALSE(i->Model.Active);
  EXPECT_TRUE(i->Routes.empty());
  // Slugs are matched exactly, including their case.
  EXPECT_EQ(cache.Lookup("CHAT-1"), nullptr);
  EXPECT_EQ(cache.Lookup("nope"), nullptr);
}

// A snapshot opens each account's key once for every call it serves; one
// it cannot open carries the reason, for the call to report as before.
TEST_F(SnapshotTest, OpensAccountKeysOncePerSnapshot) {
  // One account serves two models, so its key is reached through two entries. Both have to show
  // the same outcome for each keyring.
  auto a = CreateAccount(Account("Alpha"));
  auto m1 = CreateModel("chat-1");
  auto m2 = CreateModel("chat-2");
  CreateRoute(a.ID, m1.ID);
  CreateRoute(a.ID, m2.ID);
  // The two flags stand for two levels. Without a keyring OpenedKey is absent, and with one it is
  // present and holds either the key or the error from opening it.
  struct Case {
    const char* name;
    std::shared_ptr<const crypto::Keyring> keys;
    bool opened;  // OpenedKey present
    bool readable;
  };
  const std::vector<Case> cases = {
      {"without a keyring the pool opens the key per call", nullptr, false, false},
      {"the server's keyring opens it", std::make_shared<crypto::Keyring>(TestKeyring()), true, true},
      {"a keyring without the key's version cannot",
       std::make_shared<crypto::Keyring>(
           crypto::ParseKeyring("v2:1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100", "v2").value()),
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotOptions opts;
    opts.keys = c.keys;
    SnapshotCache cache(store_, rdb_, nullptr, opts);
    ASSERT_TRUE(Run(cache.Load()).has_value());
    for (const char* slug : {"chat-1", "chat-2"}) {
      auto e = cache.Lookup(slug);
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(e->Routes.size(), 1u);
      const auto& key = e->Routes[0].OpenedKey;
      ASSERT_EQ(key.has_value(), c.opened) << slug;
      // Without a keyring there is no inner result to look at, so the remaining checks are
      // skipped.
      if (!key) continue;
      ASSERT_EQ(key->has_value(), c.readable) << slug;
      if (c.readable) {
        EXPECT_EQ(**key, "sk-test-secret-0123456789") << slug;
      }
    }
  }
}

TEST_F(SnapshotTest, PicksUpAChangeMadeByAnotherProcess) {
  const auto acc = CreateAccount(Account("Main"));
  const auto m = CreateModel("moving");
  CreateRoute(acc.ID, m.ID);

  // "Another process": its own Redis client and service over the same
  // database and namespace.
  auto other = New(store_, NewRedis(), TestKeyring());
  SnapshotOptions opts;
  // A short poll keeps the waits below small.
  opts.poll = 20ms;
  SnapshotCache cache(store_, NewRedis(), nullptr, opts);
  ASSERT_TRUE(Run(cache.Load()).has_value());
  auto before = cache.Lookup("moving");
  ASSERT_NE(before, nullptr);
  ASSERT_EQ(before->Routes.size(), 1u);

  // The loop, the changes and the waits run inside one coroutine, so that the cache's loop gets
  // its turn whenever this one is suspended.
  auto scenario = [&]() -> Task<bool> {
    // The loop is detached and uses the local cache, so nothing waits for its end by itself. It
    // has to be stopped, and given time to notice, before the test returns and the cache is
    // destroyed.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, cache.Run(), boost::asio::detached);
    auto r = co_await other->SetModelRate(m.ID, "in", Dec("42"), "admin");
    if (!r) co_return false;
    // The reload comes at a moment the test cannot know, so it looks every 10 ms, up to 200 times,
    // which is about two seconds, and goes on as soon as the new rate shows.
    for (int i = 0; i < 200; ++i) {
      auto e = cache.Lookup("moving");
      if (e && e->Routes.size() == 1 && e->Routes[0].Rates.In == Dec("42")) break;
      co_await Sleep(10ms);
    }
    // The account is switched off only after the wait for the rate, so that the loop can pick up
    // the two changes one after the other.
    auto off = co_await other->SetAccountStatus(acc.ID, "DISABLED");
    if (!off) co_return false;
    for (int i = 0; i < 200; ++i) {
      auto e = cache.Lookup("moving");
      if (e && e->Routes.empty()) break;
      co_await Sleep(10ms);
    }
    cache.Stop();
    co_await Sleep(50ms);  // lets the loop see the flag
    co_return true;
  };
  ASSERT_TRUE(Run(scenario()));
  auto after = cache.Lookup("moving");
  // The model itself is still there. Only its route is gone, because the account no longer serves.
  ASSERT_NE(after, nullptr);
  EXPECT_TRUE(after->Routes.empty());
  EXPECT_EQ(cache.Current()->Version(), Version());
  // What a reader held stays as it was.
  EXPECT_EQ(before->Routes.size(), 1u);
  EXPECT_EQ(before->Model.RateIn, Dec("1"));
}

TEST_F(SnapshotTest, ReadersOnOtherThreadsDuringReloads) {
  const auto acc = CreateAccount(Account("Main"));
  // Each of the five models gets one route, so a complete snapshot holds exactly one for m3.
  for (int i = 0; i < 5; ++i) CreateRoute(acc.ID, CreateModel("m" + std::to_string(i)).ID);
  SnapshotCache cache(store_, rdb_);
  ASSERT_TRUE(Run(cache.Load()).has_value());

  std::atomic<bool> done{false};
  // The readers only count what they find wrong, and the main thread checks the count after they
  // have ended.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto e = cache.Lookup("m3");
        // Lookup must give a whole entry at any moment of a reload. A snapshot that was emptied
        // and refilled in place would at times show no entry or no route.
        if (!e || e->Routes.size() != 1 || e->Model.Slug != "m3") bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(Run(cache.Load()).has_value());
  // The readers loop until they see this flag, so it has to be set before the joins, which would
  // otherwise wait forever.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace qv::catalog::testing
