/*
 * Drives the job scheduler on an event loop with a fake lock store, a recorder in memory and
 * captured logs. A test makes a scheduler, adds jobs, then either runs one by name with RunOnce or
 * calls Start and lets the ticks fire while the loop runs. A run takes the job's lock, calls its
 * function and hands the outcome to the recorder and the log, and the tests compare these with
 * what the caller gets. Store, recorder and logs are shared by the schedulers of one test, so
 * several cases clear them first. Ticks need the loop, so after Start a test must call RunFor or
 * Run to make progress.
 */
#include "cron/scheduler.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

#include "cron/fakes.hpp"
#include "support/async.hpp"

namespace qv::cron {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Sleep;

// Builds a job function that ends at once with r. The coroutine reads r from the lambda object and
// not from its own frame, so the RunFunc must outlive the task it returned.
RunFunc Returns(Result r) {
  return [r]() -> Task<qv::Result<Result>> { co_return r; };
}

class SchedulerTest : public ::testing::Test {
protected:
  // Each call replaces lock_ but keeps the store, so lock_->ID() and lock_->key() in later checks
  // belong to the scheduler made last.
  std::shared_ptr<Scheduler> Make(Options opt = {}) {
    lock_ = *NewLocker(store_, 5min);
    return NewScheduler(io_.get_executor(), lock_, rec_, logs_.log, opt);
  }
  template <class T>
  T Run(Task<T> t) {
    return qv::testing::RunAsync(io_, std::move(t));
  }
  void RunFor(Duration d) {
    // An io_context that ran out of work or was stopped stays stopped, and run_for would then
    // return at once; restart clears that state.
    io_.restart();
    io_.run_for(d);
  }

  asio::io_context io_;
  // Held by the test as well as by the lockers, so that a test can plant another holder's lock and
  // see whether a run left its own behind.
  std::shared_ptr<testing::FakeLockStore> store_ = std::make_shared<testing::FakeLockStore>();
  std::shared_ptr<testing::MemRecorder> rec_ = std::make_shared<testing::MemRecorder>();
  testing::LogCapture logs_;
  std::shared_ptr<Locker> lock_;
};

TEST_F(SchedulerTest, AddRefusesBadJobsAndKeepsTheFirstOfAName) {
  auto s = Make();
  ASSERT_TRUE(s->Add({.Name = "dup", .Spec = "* * * * *", .Run = Returns({1, "pertama"})}).has_value());
  struct Case {
    Job job;
    std::string want;
  } cases[] = {
      {{.Name = "", .Spec = "* * * * *", .Run = Returns({})}, "cron: job tanpa nama"},
      {{.Name = "nofn", .Spec = "* * * * *"}, "cron: job nofn tanpa fungsi"},
      {{.Name = "dup", .Spec = "*/5 * * * *", .Run = Returns({2, "kedua"})}, "cron: job dup terdaftar dua kali"},
      {{.Name = "nospec", .Spec = "", .Run = Returns({})}, "cron: job nospec tanpa jadwal"},
      {{.Name = "six", .Spec = "0 3 1 * * *", .Run = Returns({})},
       "cron: jadwal job six (\"0 3 1 * * *\") tidak valid: butuh 5 kolom (menit jam tanggal bulan hari), ada 6"},
      {{.Name = "bad", .Spec = "61 * * * *", .Run = Returns({})},
       "cron: jadwal job bad (\"61 * * * *\") tidak valid: kolom menit \"61\": nilai 61 di luar rentang 0-59"},
  };
  for (auto& c : cases) {
    auto r = s->Add(c.job);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // None of the refused jobs may leave a trace. The second "dup" must not replace the first
  // either, so RunOnce has to give "pertama" and not "kedua".
  ASSERT_EQ(s->Jobs().size(), 1u);
  auto out = Run(s->RunOnce("dup"));
  EXPECT_EQ(out.Res.Note, "pertama");
}

// Caller, record and log are checked apart because they differ. A skipped run gives its caller no
// error and no note, yet is recorded as SKIPPED with a reason. When recording fails, the caller
// still gets the job's result, and "simpan gagal" is reported only if the job itself succeeded;
// otherwise the job's own "rusak" wins.
TEST_F(SchedulerTest, RunOnceRecordsAndLogsEachOutcome) {
  struct Case {
    std::string name = "";
    RunFunc run = nullptr;
    bool held_elsewhere = false;
    bool record_fails = false;
    // What the caller gets.
    std::int64_t affected = 0;
    std::string note = "", err = "";
    // What is recorded ("" status: nothing).
    std::string status = "", rec_note = "", rec_err = "";
    std::int64_t rec_affected = 0;
    std::vector<std::string> logged = {}, not_logged = {};
  } cases[] = {
      {.name = "counts",
       .run = Returns({3, "tiga"}),
       .affected = 3, .note = "tiga", .err = "",
       .status = "SUCCESS", .rec_note = "tiga", .rec_err = "", .rec_affected = 3,
       .logged = {"level=INFO msg=\"cron: job selesai\" job=counts berubah=3 catatan=tiga durasi_ms="}},
      {.name = "quiet",
       .run = Returns({0, ""}),
       .affected = 0, .note = "", .err = "",
       .status = "SUCCESS", .rec_note = "", .rec_err = "", .rec_affected = 0,
       .not_logged = {"cron: job selesai"}},
      {.name = "fails",
       .run = []() -> Task<qv::Result<Result>> { co_return Fail("rusak"); },
       .affected = 0, .note = "", .err = "rusak",
       .status = "ERROR", .rec_note = "", .rec_err = "rusak", .rec_affected = 0,
       .logged = {"level=ERROR msg=\"cron: job gagal\" job=fails err=rusak"}},
      {.name = "skipped",
       .run = Returns({5, "tidak jalan"}),
       .held_elsewhere = true,
       .affected = 0, .note = "", .err = "",
       .status = "SKIPPED", .rec_note = "sedang dijalankan instance lain", .rec_err = "", .rec_affected = 0,
       .logged = {"level=DEBUG msg=\"cron: job dilewati\" job=skipped alasan=\"sedang dijalankan instance lain\""},
       .not_logged = {"level=INFO", "level=ERROR"}},
      {.name = "record-fails",
       .run = Returns({3, "tiga"}),
       .record_fails = true,
       .affected = 3, .note = "tiga", .err = "simpan gagal",
       .status = ""},
      {.name = "record-fails-after-error",
       .run = []() -> Task<qv::Result<Result>> { co_return Fail("rusak"); },
       .record_fails = true,
       .affected = 0, .note = "", .err = "rusak",
       .status = ""},
  };
  for (auto& c : cases) {
    // A new scheduler for each row also renews lock_, so the key planted below and the ID compared
    // later are those of this row.
    auto s = Make();
    ASSERT_TRUE(s->Add({.Name = c.name, .Spec = "@hourly", .Run = c.run}).has_value());
    // Another holder's value under the job's key makes the run find the lock taken, so its
    // function must not run: 5 and "tidak jalan" may appear nowhere.
    if (c.held_elsewhere) store_->Set(lock_->key(c.name), "another-process");
    rec_->fail = c.record_fails;
    rec_->records.clear();
    logs_.Clear();

    auto out = Run(s->RunOnce(c.name));
    EXPECT_EQ(out.Res.Affected, c.affected) << c.name;
    EXPECT_EQ(out.Res.Note, c.note) << c.name;
    // Err tests true when there was no error, so error() is read only when it tests false.
    EXPECT_EQ(out.Err ? "" : out.Err.error().message(), c.err) << c.name;
    const auto recs = rec_->Records();
    if (c.status.empty()) {
      EXPECT_TRUE(recs.empty()) << c.name;
    } else {
      ASSERT_EQ(recs.size(), 1u) << c.name;
      const auto& r = recs[0];
      EXPECT_EQ(r.Job, c.name);
      EXPECT_EQ(r.Status, c.status) << c.name;
      // A skipped run also carries this scheduler's own ID, not the value of the holder that kept
      // it out.
      EXPECT_EQ(r.Leader, lock_->ID()) << c.name;
      EXPECT_EQ(r.Affected, c.rec_affected) << c.name;
      EXPECT_EQ(r.Note, c.rec_note) << c.name;
      EXPECT_EQ(r.ErrMsg, c.rec_err) << c.name;
      EXPECT_LE(r.Started, r.Finished) << c.name;
    }
    for (const auto& l : c.logged) EXPECT_TRUE(logs_.Has(l)) << c.name << " lacks " << l << "\n" << logs_.Text();
    for (const auto& l : c.not_logged) EXPECT_FALSE(logs_.Has(l)) << c.name << " has " << l << "\n" << logs_.Text();
    // The run must free its own lock after success, failure and a failed recording alike, and must
    // leave a lock held by another in place.
    EXPECT_EQ(store_->Get(lock_->key(c.name)), c.held_elsewhere ? std::optional<std::string>("another-process")
                                                                : std::nullopt)
        << c.name;
  }

  auto s = Make();
  rec_->records.clear();
  auto unknown = Run(s->RunOnce("nope"));
  ASSERT_FALSE(unknown.Err.has_value());
  // An unknown name is refused before anything is recorded.
  EXPECT_EQ(unknown.Err.error().message(), "cron: job \"nope\" tidak dikenal");
  EXPECT_TRUE(rec_->Records().empty());
}

TEST_F(SchedulerTest, JobOverItsLimitIsCancelledAndRecordedSo) {
  // The limit of 100ms is far below the job's sleep of 10s, so the job can only end in time by
  // being cancelled.
  auto s = Make({.RunLimit = 100ms});
  bool saw_cancel = false;
  ASSERT_TRUE(s->Add({.Name = "slow", .Spec = "@hourly", .Run = [&]() -> Task<qv::Result<Result>> {
                       auto r = co_await Sleep(10s);
                       // Cancellation reaches the job as a failed Sleep; the job goes on from here
                       // and chooses what to return.
                       saw_cancel = !r;
                       if (!r) co_return Fail(Wrap("kerja berat", r.error()));
                       co_return Result{1, "selesai"};
                     }})
                  .has_value());
  auto out = Run(s->RunOnce("slow"));
  EXPECT_TRUE(saw_cancel);
  ASSERT_FALSE(out.Err.has_value());
  EXPECT_EQ(out.Err.error().message(), "kerja berat: context canceled");
  const auto recs = rec_->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Status, "ERROR");
  EXPECT_EQ(recs[0].ErrMsg, "kerja berat: context canceled");
  // The lower bound is the limit itself. The upper one leaves room for a slow machine but stays
  // under the 10s that an uncancelled sleep would take.
  EXPECT_GE(recs[0].Finished - recs[0].Started, 100ms);
  EXPECT_LT(recs[0].Finished - recs[0].Started, 5s);

  // What a job reports after its limit is recorded like any result.
  auto partial = Make({.RunLimit = 100ms});
  ASSERT_TRUE(partial->Add({.Name = "partial", .Spec = "@hourly", .Run = []() -> Task<qv::Result<Result>> {
                             auto r = co_await Sleep(10s);
                             // The failed sleep is swallowed here, so the job ends with the value
                             // 7 and "sebagian" instead of an error.
                             co_return Result{7, r ? "semua" : "sebagian"};
                           }})
                  .has_value());
  auto p = Run(partial->RunOnce("partial"));
  // Passing the limit is no error in itself: a job that answers its cancellation with a value
  // gives its caller that value and no error.
  EXPECT_TRUE(p.Err.has_value());
  EXPECT_EQ(p.Res.Affected, 7);
  EXPECT_EQ(p.Res.Note, "sebagian");
}

TEST_F(SchedulerTest, TicksFireSkipWhileRunningAndEndWithStop) {
  auto s = Make();
  // running rises when a slow run begins and falls when it ends; most keeps its peak, so a value
  // of 2 would show an overlap.
  int running = 0, most = 0, slow_runs = 0;
  ASSERT_TRUE(s->Add({.Name = "fast", .Spec = "@every 50ms", .Run = Returns({1, "ok"})}).has_value());
  // A tick every 20ms against 150ms of work makes ticks arrive while the job is still busy.
  ASSERT_TRUE(s->Add({.Name = "slow", .Spec = "@every 20ms", .Run = [&]() -> Task<qv::Result<Result>> {
                       ++slow_runs;
                       most = std::max(most, ++running);
                       auto r = co_await Sleep(150ms);
                       // Lowered before the result is looked at, so a run cancelled by the stop is
                       // counted out too.
                       --running;
                       if (!r) co_return Fail(std::move(r.error()));
                       co_return Result{};
                     }})
                  .has_value());
  s->Start();
  // In 700ms there is time for about 14 ticks of fast and 4 or 5 runs of slow; the lower bounds of
  // 5 and 2 below leave room for a busy machine.
  RunFor(700ms);
  auto stopped = Run(s->Stop(2s));
  EXPECT_TRUE(stopped.has_value()) << stopped.error().message();

  auto count = [&](const std::string& job) {
    int n = 0;
    for (const auto& r : rec_->Records()) n += r.Job == job;
    return n;
  };
  EXPECT_GE(count("fast"), 5);
  EXPECT_GE(slow_runs, 2);
  // Every run is recorded; a tick that the stop cancels before its job has
  // begun (a busy machine can start one just then) is recorded as well.
  EXPECT_GE(count("slow"), slow_runs);
  // Ticks that find the job still running are logged but not recorded. If they were, the 20ms
  // ticks would push this count far above slow_runs.
  EXPECT_LE(count("slow"), slow_runs + 1);
  EXPECT_EQ(most, 1) << "two ticks of one job ran at once";
  EXPECT_TRUE(logs_.Has("level=INFO msg=\"cron: skip\" job=slow")) << logs_.Text();
  EXPECT_TRUE(logs_.Has("msg=\"cron: scheduler jalan\" jumlah_job=2 leader=" + lock_->ID() + " jadwal=\"[fast@"))
      << logs_.Text();

  // Nothing fires after the stop.
  const auto before = rec_->Records().size();
  // Long enough for four more ticks of fast and ten of slow, had their timers survived.
  RunFor(200ms);
  EXPECT_EQ(rec_->Records().size(), before);
}

TEST_F(SchedulerTest, StopCancelsRunningJobsAndWaitsUpToItsLimit) {
  {
    auto idle = Make();
    const auto t0 = std::chrono::steady_clock::now();
    // With nothing running, Stop has to return at once and not sit out its 5s.
    EXPECT_TRUE(Run(idle->Stop(5s)).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
  {
    auto s = Make();
    bool started = false;
    ASSERT_TRUE(s->Add({.Name = "long", .Spec = "@every 10ms", .Run = [&]() -> Task<qv::Result<Result>> {
                         started = true;
                         auto r = co_await Sleep(10s);
                         if (!r) co_return Fail(std::move(r.error()));
                         co_return Result{};
                       }})
                    .has_value());
    // The loop below turns in slices of 10ms until the job has set started, so Stop is sure to
    // meet a running job.
    s->Start();
    while (!started) RunFor(10ms);
    const auto t0 = std::chrono::steady_clock::now();
    auto stopped = Run(s->Stop(5s));
    EXPECT_TRUE(stopped.has_value()) << stopped.error().message();
    // Well under both the 5s given to Stop and the 10s sleep, so only a cancelled job can explain
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    const auto recs = rec_->Records();
    // Exactly one: ticks that came during the run leave no record, and the cancelled run leaves
    // its own.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Status, "ERROR");
    EXPECT_EQ(recs[0].ErrMsg, "context canceled");
    // Logged by the run and again by the tick.
    EXPECT_EQ(logs_.Count("msg=\"cron: job gagal\" job=long"), 2) << logs_.Text();
    // A cancelled run gives its lock back as well.
    EXPECT_EQ(store_->Get(lock_->key("long")), std::nullopt);
  }
  {
    // Drops the record of the block before, so that the count below is that of the stubborn job
    // alone.
    rec_->records.clear();
    auto s = Make();
    bool started = false;
    // Ignores its cancellation: waits on a task that nothing cancels.
    ASSERT_TRUE(s->Add({.Name = "stubborn", .Spec = "@every 10ms", .Run = [&]() -> Task<qv::Result<Result>> {
                         started = true;
                         co_await asio::co_spawn(co_await asio::this_coro::executor, Sleep(500ms),
                                                 asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                                              asio::use_awaitable));
                         co_return Result{1, "telat"};
                       }})
                    .has_value());
    s->Start();
    while (!started) RunFor(10ms);
    // The limit of 100ms runs out while the job still has most of its 500ms to wait, so Stop gives
    // up with a deadline error and leaves the job running.
    auto stopped = Run(s->Stop(100ms));
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(stopped.error().Is(ErrDeadlineExceeded)) << stopped.error().message();
    RunFor(700ms);  // it returns late and is still recorded
    ASSERT_EQ(rec_->Records().size(), 1u);
    EXPECT_EQ(rec_->Records()[0].Note, "telat");
  }
}

// An exception can arise at two depths, inside the job's function or in the code around it, and
// each is handled at its own place. In both cases the later ticks must go on, for the failing
// job's neighbour too.
TEST_F(SchedulerTest, PanicsNeverEndTheScheduler) {
  auto s = Make();
  ASSERT_TRUE(s->Add({.Name = "boom", .Spec = "@every 30ms", .Run = []() -> Task<qv::Result<Result>> {
                       throw std::runtime_error("kaboom");
                       // Never reached, but a co_return is what makes this lambda a coroutine.
                       // Without it the exception would leave the call itself and not the awaited
                       // task.
                       co_return Result{};
                     }})
                  .has_value());
  ASSERT_TRUE(s->Add({.Name = "fine", .Spec = "@every 30ms", .Run = Returns({1, "ok"})}).has_value());
  s->Start();
  RunFor(100ms);
  // Inside the job: caught by the lock and recorded as an error.
  bool boom_recorded = false;
  // Each record of boom overwrites the flag, so the last one decides.
  for (const auto& r : rec_->Records()) {
    if (r.Job == "boom") boom_recorded = r.Status == "ERROR" && r.ErrMsg == "cron: job boom panik: kaboom";
  }
  EXPECT_TRUE(boom_recorded);
  // Outside it (here the recorder throws): logged with the stack by the tick.
  rec_->explode = true;
  RunFor(100ms);
  EXPECT_TRUE(logs_.Has("level=ERROR msg=\"cron: panic\" err=\"rekam meledak\"")) << logs_.Text();
  EXPECT_TRUE(logs_.Has("stack=\"...\\n")) << logs_.Text();
  rec_->explode = false;
  // Counted after the runs whose recorder threw, so only ticks that fire later can raise it.
  const auto before = rec_->Records().size();
  RunFor(100ms);
  EXPECT_GT(rec_->Records().size(), before) << "ticks stopped after a panic";
  EXPECT_TRUE(Run(s->Stop(1s)).has_value());
}

}  // namespace
}  // namespace qv::cron
