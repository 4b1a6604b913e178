// The charge queue shared by the ledgers of a process's workers: calls of
// one organisation served by different workers are written together, each
// charged once, and a worker that waits for another's writer is never left
// without an answer. Each case runs with the group writes on a worker's
// loop and on a writer loop of their own.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "billing/ledger_fixture.hpp"
#include "platform/postgres/pool.hpp"

namespace qv::billing {
namespace {

// A second worker: a loop on a thread of its own with its own pool share,
// Redis client and ledger, the ledger sharing the given queue.
class Worker {
public:
  Worker(const std::string& db_url, const std::string& ns, std::shared_ptr<ChargeQueue> charges)
      : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    ready_ = Run([](std::string url, std::string ns, std::shared_ptr<ChargeQueue> charges,
                    Worker* w) -> Task<bool> {
      auto pool = co_await postgres::New(std::move(url), 4);
      if (!pool) co_return false;
      w->pool_ = *pool;
      auto rdb = co_await redis::Client::New(testing::RedisURL(), std::move(ns));
      if (!rdb) co_return false;
      w->rdb_ = *rdb;
      auto l = Ledger::New(db::New(w->pool_), w->rdb_, nullptr, std::move(charges));
      if (!l) co_return false;
      w->ledger_ = *l;
      co_return true;
    }(db_url, ns, std::move(charges), this));
  }
  ~Worker() {
    if (thread_.joinable()) {
      boost::asio::post(io_, [this] {
        if (rdb_) rdb_->Close();
        if (pool_) pool_->Close();
      });
      guard_.reset();
      thread_.join();
    }
  }

  // Stops the loop where it is, its tasks left suspended; they end when
  // the worker is destroyed, as a worker torn down at shutdown.
  void Halt() {
    io_.stop();
    thread_.join();
  }

  bool ready() const { return ready_; }

  // Starts t on this worker's loop; the future holds its result.
  template <class T>
  std::future<T> Start(Task<T> t) {
    return boost::asio::co_spawn(io_, std::move(t), boost::asio::use_future);
  }
  template <class T>
  T Run(Task<T> t) {
    return Start(std::move(t)).get();
  }

  Ledger& ledger() { return *ledger_; }

private:
  boost::asio::io_context io_;
  std::shared_ptr<Ledger> ledger_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::shared_ptr<postgres::Pool> pool_;
  std::shared_ptr<redis::Client> rdb_;
  bool ready_ = false;
  std::thread thread_;
};

// The loop of a queue's own writer: a thread and its own pool share.
class WriterLoop {
public:
  explicit WriterLoop(const std::string& db_url)
      : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    auto pool = boost::asio::co_spawn(io_, postgres::New(db_url, 4), boost::asio::use_future).get();
    if (pool) pool_ = *pool;
  }
  ~WriterLoop() {
    if (thread_.joinable()) {
      boost::asio::post(io_, [this] {
        if (pool_) pool_->Close();
      });
      guard_.reset();
      thread_.join();
    }
  }
  bool ready() const { return pool_ != nullptr; }
  ChargeWriter writer() { return ChargeWriter{io_.get_executor(), db::New(pool_)}; }

private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::shared_ptr<postgres::Pool> pool_;
  std::thread thread_;
};

// Holds the organisation's balance row locked from a connection of its own
// until Unlock, so that a group write waits and the commits behind it pile
// up.
class BalanceLock {
public:
  explicit BalanceLock(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    PQclear(PQexec(conn_, "BEGIN; SELECT 1 FROM user_credit_balances WHERE id = 'b1' FOR UPDATE"));
  }
  ~BalanceLock() { PQfinish(conn_); }
  void Unlock() { PQclear(PQexec(conn_, "COMMIT")); }

private:
  PGconn* conn_;
};

// The parameter: whether the queue has a writer loop of its own.
class ChargeQueueTest : public LedgerTest, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    LedgerTest::SetUp();
    if (GetParam()) {
      writer = std::make_unique<WriterLoop>(e.db.url());
      ASSERT_TRUE(writer->ready());
      charges = NewChargeQueue(writer->writer());
    } else {
      charges = NewChargeQueue();
    }
    auto l = Ledger::New(e.store, e.rdb, nullptr, charges);
    ASSERT_TRUE(l.has_value());
    ledger = *l;
    ledger->SetClock([this] { return now; });
    other = std::make_unique<Worker>(e.db.url(), e.rdb->Namespace(), charges);
    ASSERT_TRUE(other->ready());
  }
  // The writer loop goes last, as in the process: the queue and the
  // ledgers sharing it hold its store.
  void TearDown() override {
    other.reset();
    ledger.reset();
    charges.reset();
    writer.reset();
  }

  std::unique_ptr<WriterLoop> writer;
  std::shared_ptr<ChargeQueue> charges;
  std::unique_ptr<Worker> other;
};

INSTANTIATE_TEST_SUITE_P(Writes, ChargeQueueTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnTheirOwnLoop" : "OnAWorkersLoop"; });

TEST_P(ChargeQueueTest, CallsServedByTwoWorkersAreWrittenTogetherAndChargedOnce) {
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(Hold("a" + std::to_string(i), "1"));
    ASSERT_TRUE(Hold("b" + std::to_string(i), "1"));
  }
  BalanceLock lock(e.db.url());
  // The other worker's commits, each retried at once by a second commit of
  // the same request, run on its own loop meanwhile.
  std::vector<std::future<Result<CommitResult>>> theirs;
  for (int i = 0; i < kCalls; ++i) {
    theirs.push_back(other->Start(other->ledger().Commit(Chat("b" + std::to_string(i)))));
    theirs.push_back(other->Start(other->ledger().Commit(Chat("b" + std::to_string(i)))));
  }
  std::vector<Task<Result<CommitResult>>> ours;
  for (int i = 0; i < kCalls; ++i) ours.push_back(ledger->Commit(Chat("a" + std::to_string(i))));
  ours.push_back([](BalanceLock& lock) -> Task<Result<CommitResult>> {
    // Once every commit has queued, the first group write may go on.
    co_await Sleep(std::chrono::milliseconds(300));
    lock.Unlock();
    co_return Fail("no commit");
  }(lock));
  auto results = e.Run(All(std::move(ours)));
  results.pop_back();
  for (auto& f : theirs) results.push_back(f.get());

  std::map<std::string, int> committed;
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Row.CreditsCharged, D("0.45"));
    committed[r->Row.RequestID] += r->Committed ? 1 : 0;
  }
  ASSERT_EQ(committed.size(), static_cast<std::size_t>(2 * kCalls));
  for (const auto& [req, n] : committed) EXPECT_EQ(n, 1) << req;
  EXPECT_EQ(e.db.Scalar("SELECT count(*) || '/' || sum(credits_charged) FROM usage_logs"), "40/18.000000");
  EXPECT_EQ(Balance(), "82.000000");
  EXPECT_EQ(Held(), "0");
  // One transaction wrote calls of both workers.
  EXPECT_NE(e.db.Scalar("SELECT count(*) FROM (SELECT xmin FROM usage_logs GROUP BY xmin "
                        "HAVING bool_or(request_id LIKE 'a%') AND bool_or(request_id LIKE 'b%')) t"),
            "0");
}

TEST_P(ChargeQueueTest, AWriterWhoseWorkerIsTornDownLeavesNoCallWaiting) {
  ASSERT_TRUE(Hold("a0", "1"));
  ASSERT_TRUE(Hold("b0", "1"));
  BalanceLock lock(e.db.url());
  // The other worker's commit starts the organisation's writer there, which
  // waits for the locked balance row; ours queues behind it.
  auto theirs = other->Start(other->ledger().Commit(Chat("b0")));
  // The lambdas outlive the run below, so their captures stay valid.
  auto commit = [this]() -> Task<Result<CommitResult>> {
    co_await Sleep(std::chrono::milliseconds(100));
    co_return co_await ledger->Commit(Chat("a0"));
  };
  auto tear_down = [this, &lock]() -> Task<Result<CommitResult>> {
    co_await Sleep(std::chrono::milliseconds(300));
    other->Halt();
    other.reset();
    co_await Sleep(std::chrono::milliseconds(100));
    lock.Unlock();
    co_return Fail("no commit");
  };
  std::vector<Task<Result<CommitResult>>> ours;
  ours.push_back(commit());
  ours.push_back(tear_down());
  auto results = e.Run(All(std::move(ours)));
  ASSERT_TRUE(results[0].has_value()) << results[0].error().message();
  EXPECT_TRUE(results[0]->Committed);
  EXPECT_EQ(Usage("a0", "credits_charged"), "0.450000");
  // The other worker's call went with its loop: written or not, it is
  // charged exactly as far as it is logged.
  const int rows = std::stoi(e.db.Scalar("SELECT count(*) FROM usage_logs"));
  EXPECT_EQ(Balance(), rows == 1 ? "99.550000" : "99.100000");
  (void)theirs;
}

}  // namespace
}  // namespace qv::billing
