/*
 * Checks that Locker::Do runs a job's work only while it holds that job's key, renews the key
 * during the work and releases it afterwards. The LockTest cases use a real Redis server, with a
 * namespace for each test, to cover races, expiry, takeover and cancellation. The Locker cases use
 * FakeLockStore, whose failures and delays can be set, for paths that a real server does not
 * produce on demand. An Outcome answers two questions: Ran tells whether the key was taken, and
 * Err whether anything went wrong, so a key held elsewhere gives Ran false without an error.
 */
#include "cron/lock.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "cron/fakes.hpp"
#include "platform/redis/client.hpp"
#include "support/async.hpp"
#include "support/services.hpp"

namespace qv::cron {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Sleep;

// Gives each test its own key namespace and a client on io_. Tests that need a second process
// build another io_context and client beside these.
class LockTest : public ::testing::Test {
protected:
  void SetUp() override {
    ns_ = qv::testing::UniqueNamespace("cronlock");
    rdb_ = Connect(io_);
    ASSERT_NE(rdb_, nullptr);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when an assertion in SetUp failed, so there may be no client
    // to clean up with.
    if (!rdb_) return;
    // Removes what a test left behind, such as the key that the takeover test gives to another
    // owner.
    auto keys = Run(rdb_->ScanKeys(ns_ + ":*", 10000));
    if (keys) Run(rdb_->Del(*keys));
    rdb_->Close();
  }

  // Takes the io_context as a parameter because a client has to be driven by the thread that uses
  // it, and the racing threads each run their own.
  std::shared_ptr<redis::Client> Connect(asio::io_context& io) {
    auto c = qv::testing::RunAsync(io, redis::Client::New(qv::testing::RedisURL(), ns_));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : nullptr;
  }
  std::shared_ptr<Locker> MakeLocker(std::shared_ptr<redis::Client> c, Duration ttl) {
    auto l = NewLocker(RedisLockStore(std::move(c)), ttl);
    EXPECT_TRUE(l.has_value());
    return *l;
  }
  // An absent key gives nullopt without a failure; a read that fails gives nullopt too, but marks
  // the test as failed.
  std::optional<std::string> Get(const std::string& key) {
    auto v = Run(rdb_->GetString(key));
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
  // Drives io_ on the calling thread until the task ends, so it is for the test's own thread and
  // not for the racing ones.
  template <class T>
  T Run(Task<T> t) {
    return qv::testing::RunAsync(io_, std::move(t));
  }

  // Declared before rdb_, so the client is destroyed before the io_context it works on.
  asio::io_context io_;
  std::string ns_;
  std::shared_ptr<redis::Client> rdb_;
};

TEST_F(LockTest, TwoProcessesRacingForOneJobRunItOnce) {
  constexpr int kRounds = 8;
  // runs counts the bodies that started and ran_count the outcomes that claim a run. Both must be
  // 1, or the lock and its report disagree.
  std::atomic<int> runs[kRounds] = {};
  std::atomic<int> ran_count[kRounds] = {};
  std::atomic<int> errors{0};
  // Brings both threads together before each round, so that they try for the same key at nearly
  // the same moment.
  std::barrier start(2);
  // Stands for one process: it has its own io_context, connection and Locker, and shares only the
  // Redis server with the other.
  auto process = [&] {
    asio::io_context io;
    auto c = Connect(io);
    if (!c) return;
    auto lock = MakeLocker(c, 5s);
    for (int round = 0; round < kRounds; ++round) {
      start.arrive_and_wait();
      auto out = qv::testing::RunAsync(io, lock->Do("race-" + std::to_string(round), [&, round]() -> Task<qv::Result<void>> {
        runs[round].fetch_add(1);
        // The key has to be held long enough for the other thread to meet it. If the work ended at
        // once, the slower thread could find the key free again and run the job a second time.
        co_return co_await Sleep(300ms);
      }));
      if (out.Ran) ran_count[round].fetch_add(1);
      // The loser of a round counts as a success too: it has Ran false and no error.
      if (!out.Err) errors.fetch_add(1);
    }
    c->Close();
  };
  std::thread a(process), b(process);
  a.join();
  b.join();
  EXPECT_EQ(errors.load(), 0);
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(runs[round].load(), 1) << "round " << round;
    EXPECT_EQ(ran_count[round].load(), 1) << "round " << round;
    EXPECT_EQ(Get(ns_ + ":job:lock:race-" + std::to_string(round)), std::nullopt) << "round " << round;
  }
}

TEST_F(LockTest, KeyIsHeldPerJobRenewedWhileRunningAndReleasedAfter) {
  auto lock = MakeLocker(rdb_, 300ms);  // renewed every 100 ms
  const std::string key = lock->key("long");
  EXPECT_EQ(key, ns_ + ":job:lock:long");
  // Shares the client with lock but has a token of its own, so it counts as another owner.
  auto other = MakeLocker(rdb_, 300ms);
  std::vector<std::optional<std::string>> seen;
  bool other_job_ran = false;
  Locker::Outcome same_job{};
  auto out = Run(lock->Do("long", [&]() -> Task<qv::Result<void>> {
    // A different job is not blocked; the same job is, even in this process.
    auto b = co_await other->Do("other", []() -> Task<qv::Result<void>> { co_return Ok(); });
    other_job_ran = b.Ran && b.Err.has_value();
    same_job = co_await other->Do("long", []() -> Task<qv::Result<void>> { co_return Ok(); });
    // Three times the time to live, and the key stays ours.
    for (int i = 0; i < 9; ++i) {
      // A failed sleep means the run was cancelled, so the work stops there, and the size check on
      // seen reports the missing readings.
      if (auto r = co_await Sleep(100ms); !r) co_return r;
      auto v = co_await rdb_->GetString(key);
      seen.push_back(v ? *v : std::nullopt);
    }
    co_return Ok();
  }));
  EXPECT_TRUE(out.Ran);
  EXPECT_TRUE(out.Err.has_value()) << out.Err.error().message();
  EXPECT_TRUE(other_job_ran);
  EXPECT_FALSE(same_job.Ran);
  EXPECT_TRUE(same_job.Err.has_value());
  ASSERT_EQ(seen.size(), 9u);
  // Nine readings over 900 ms, all with our token. Without renewal the key would have expired
  // after 300 ms and the later readings would be empty.
  for (const auto& v : seen) EXPECT_EQ(v, lock->ID());
  EXPECT_EQ(Get(key), std::nullopt);
}

TEST_F(LockTest, RenewalAfterATakeoverFailsAndStopsTheRun) {
  auto lock = MakeLocker(rdb_, 300ms);
  const std::string key = lock->key("taken");
  bool took_over = false;
  const auto started = std::chrono::steady_clock::now();
  auto out = Run(lock->Do("taken", [&]() -> Task<qv::Result<void>> {
    // Another process takes the key (ours had expired, say) mid-run.
    auto set = co_await rdb_->SetString(key, "someone-else", 0s);
    took_over = set.has_value();
    // Far longer than the 2 s allowed below, so only a cancellation can end the work in time. The
    // next renewal, about 100 ms later, finds a foreign token and triggers it.
    co_return co_await Sleep(10s);
  }));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(took_over);
  // Ran stays true, since the work had started before the key was lost.
  EXPECT_TRUE(out.Ran);
  ASSERT_FALSE(out.Err.has_value());
  EXPECT_TRUE(out.Err.error().Is(ErrCanceled)) << out.Err.error().message();
  EXPECT_LT(took, 2s) << "the run was not stopped by the failed renewal";
  // The release compared the token and left the new owner's key alone.
  EXPECT_EQ(Get(key), "someone-else");
}

TEST_F(LockTest, PanicAndCancellationStillReleaseTheKey) {
  auto lock = MakeLocker(rdb_, 5s);
  auto panicked = Run(lock->Do("p", []() -> Task<qv::Result<void>> {
    throw std::runtime_error("boom");
    // Not reached, but a co_return is what makes the lambda a coroutine. Without it the exception
    // would leave the call itself instead of the task that Do awaits.
    co_return Ok();
  }));
  EXPECT_TRUE(panicked.Ran);
  ASSERT_FALSE(panicked.Err.has_value());
  EXPECT_EQ(panicked.Err.error().message(), "cron: job p panik: boom");
  EXPECT_EQ(Get(lock->key("p")), std::nullopt);

  // The caller is cancelled (a stop) while the work runs: the work sees it,
  // and the key is deleted all the same.
  bool work_cancelled = false;
  // The group returns the order of completion, then the exception and Outcome of the spawned Do,
  // then the timer's error code.
  auto [order, thrown, out, timer_ec] = Run([&]() -> Task<std::tuple<std::array<std::size_t, 2>, std::exception_ptr,
                                                                     Locker::Outcome, boost::system::error_code>> {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer stop(ex, 100ms);
    // wait_for_one cancels the other operation as soon as one completes. The timer ends first,
    // after 100 ms, and the group still waits for Do to finish, so out is complete and the key can
    // be checked afterwards.
    co_return co_await asio::experimental::make_parallel_group(
        asio::co_spawn(ex,
                       lock->Do("c",
                                [&]() -> Task<qv::Result<void>> {
                                  auto r = co_await Sleep(10s);
                                  work_cancelled = !r;
                                  co_return r;
                                }),
                       asio::deferred),
        stop.async_wait(asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }());
  (void)order;
  (void)timer_ec;
  // Cancellation comes back as an Outcome and not as an exception out of Do.
  EXPECT_FALSE(thrown);
  EXPECT_TRUE(work_cancelled);
  EXPECT_TRUE(out.Ran);
  EXPECT_EQ(Get(lock->key("c")), std::nullopt);
}

TEST_F(LockTest, TimeToLiveFloorAndOwnerToken) {
  // A time to live of zero or less is replaced by 60 s.
  for (Duration ttl : {Duration::zero(), Duration(-5s)}) {
    auto lock = MakeLocker(rdb_, ttl);
    EXPECT_EQ(lock->TTL(), 60s);
    std::optional<Duration> pttl;
    auto out = Run(lock->Do("ttl", [&]() -> Task<qv::Result<void>> {
      // Read from inside the work, because the key is gone once Do returns.
      auto p = co_await rdb_->PTTL(lock->key("ttl"));
      if (p) pttl = *p;
      co_return Ok();
    }));
    EXPECT_TRUE(out.Ran);
    ASSERT_TRUE(pttl.has_value());
    // Allows for the time that passes between taking the key and asking for its remaining life.
    EXPECT_GT(*pttl, 59s);
    EXPECT_LE(*pttl, 60s);
  }
  // Positive values below 3 ms are raised to it. As 300 ms is renewed every 100 ms, a third of the
  // floor still leaves a whole millisecond between renewals.
  EXPECT_EQ(MakeLocker(rdb_, 1ns)->TTL(), 3ms);
  EXPECT_EQ(MakeLocker(rdb_, 5min)->TTL(), 5min);

  // A missing store is refused when the locker is made, not at the first job.
  auto none = NewLocker(nullptr, 5min);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "cron: store lock nil");

  // Host name, process id and a fresh row id: two lockers of one process
  // never share a token.
  auto a = MakeLocker(rdb_, 5min), b = MakeLocker(rdb_, 5min);
  EXPECT_TRUE(std::regex_match(a->ID(), std::regex(R"([^:]+:[0-9]+:[a-z][a-z0-9]{23})"))) << a->ID();
  EXPECT_NE(a->ID(), b->ID());
  EXPECT_LE(a->ID().size(), 120u);
}

// One table row for each way the store or the work can fail, with what Do must report for it.
TEST(Locker, StoreFailuresAreReportedOrDropped) {
  struct Case {
    std::string name;
    bool held_elsewhere = false, fail_set = false, fail_delete = false, fail_expire = false;
    bool work_fails = false;
    bool want_ran;
    std::string want_err;  // "" for no error
  } cases[] = {
      {.name = "taken elsewhere", .held_elsewhere = true, .want_ran = false, .want_err = ""},
      {.name = "take fails", .fail_set = true, .want_ran = false, .want_err = "cron: ambil lock j: set gagal"},
      {.name = "release fails", .fail_delete = true, .want_ran = true, .want_err = "cron: lepas lock j: hapus gagal"},
      {.name = "the work's error wins over the release's",
       .fail_delete = true,
       .work_fails = true,
       .want_ran = true,
       .want_err = "kerja gagal"},
      {.name = "a failing renewal cancels the work",
       .fail_expire = true,
       .want_ran = true,
       .want_err = std::string(ErrCanceled.text())},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<testing::FakeLockStore>();
    store->fail_set = c.fail_set;
    store->fail_delete = c.fail_delete;
    store->fail_expire = c.fail_expire;
    // Renewed every 10 ms, so a failing renewal shows up soon after the work has begun.
    auto lock = *NewLocker(store, 30ms);
    if (c.held_elsewhere) store->Set(lock->key("j"), "other");
    bool ran = false;
    auto out = qv::testing::RunAsync(lock->Do("j", [&]() -> Task<qv::Result<void>> {
      ran = true;
      if (c.work_fails) co_return Fail("kerja gagal");
      // The work has to outlast the first renewal, or the failure would have nothing to cancel.
      if (c.fail_expire) co_return co_await Sleep(10s);
      co_return Ok();
    }));
    EXPECT_EQ(out.Ran, c.want_ran) << c.name;
    // The flag set by the work itself must agree with the Ran that Do reports.
    EXPECT_EQ(ran, c.want_ran) << c.name;
    // A successful Err is compared as an empty text, matching the empty want_err in the table.
    EXPECT_EQ(out.Err ? "" : out.Err.error().message(), c.want_err) << c.name;
    if (c.held_elsewhere) {
      // Failing to take the key must not lead to deleting it, as it belongs to another owner.
      EXPECT_EQ(store->Get(lock->key("j")), "other") << c.name;
    }
    if (c.fail_expire) {
      // Even after a failed renewal the key is released if it still carries our token.
      EXPECT_EQ(store->Get(lock->key("j")), std::nullopt) << c.name;
    }
  }
}

// A cancellation that meets an operation whose answer is already on its way
// reaches nothing; the task must still end at its next await.
TEST(Locker, CancellationsThatMeetAnAnswerOnItsWayAreNotLost) {
  boost::asio::io_context io;
  auto store = std::make_shared<testing::FakeLockStore>();
  // Longer than the 10 ms between renewals, so at most moments a renewal is under way when the
  // work ends.
  store->renew_delay = 20ms;
  auto lock = *NewLocker(store, 30ms);  // renewed every 10 ms, each renewal taking 20 ms
  // Works of many lengths end at every point of the renewal cycle.
  for (int ms = 60; ms < 100; ms += 3) {
    // A future lets the test go on when the run hangs; awaiting the run directly would hang the
    // test with it.
    auto done = asio::co_spawn(
        io, lock->Do("j", [ms]() -> Task<qv::Result<void>> { co_return co_await Sleep(ms * 1ms); }),
        asio::use_future);
    // An io_context that has run out of work stays stopped, and run_for would return at once
    // without this.
    io.restart();
    io.run_for(2s);
    // Must come before get, which would block forever on a run that did not end.
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "a work of " << ms << " ms returned and its run did not end";
    auto out = done.get();
    EXPECT_TRUE(out.Ran);
    EXPECT_TRUE(out.Err.has_value()) << out.Err.error().message();
  }
  // About 35 on a quiet machine; a loaded one renews less often, but still
  // throughout the works, which is what puts cancellations on renewals.
  EXPECT_GT(store->renewals, 10);

  // Cancelled while the key is being taken: the work does not start, and
  // the key is released.
  store->set_delay = 50ms;
  bool ran = false;
  auto cancelled = [&]() -> Task<Locker::Outcome> {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer stop(ex, 10ms);
    auto [order, thrown, out, ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, lock->Do("j", [&]() -> Task<qv::Result<void>> {
              ran = true;
              co_return Ok();
            }), asio::deferred),
            stop.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return out;
  };
  auto out = qv::testing::RunAsync(io, cancelled());
  EXPECT_FALSE(ran);
  // Ran is true although the body never started: the store did grant the key, and that is why it
  // has to be released.
  EXPECT_TRUE(out.Ran);
  ASSERT_FALSE(out.Err.has_value());
  EXPECT_TRUE(out.Err.error().Is(ErrCanceled));
  EXPECT_EQ(store->Get(lock->key("j")), std::nullopt);
}

}  // namespace
}  // namespace qv::cron
