/*
 * Checks how DBRecorder turns a RunRecord into a row of job_runs and how the scheduler's prune
 * loop deletes old rows through it. The first test compares stored columns case by case and covers
 * a failing insert and a recorder without a store. The second lets a Scheduler run on an
 * io_context for short spans and looks at the table between them, so Start must come before the
 * first span and Stop after the last.
 */
#include "cron/recorder.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <map>

#include "cron/fakes.hpp"
#include "cron/scheduler.hpp"
#include "db/store.hpp"
#include "db/testdb.hpp"

namespace qv::cron {
namespace {

using namespace std::chrono_literals;
using testing::At;

TEST(DBRecorder, StoresOneRowWithNullsForEmptyTextsAndClampedNumbers) {
  qv::testing::TestDatabase db;
  testing::LogCapture logs;
  DBRecorder rec(db::New(db.SharedPool()), logs.log);
  const TimePoint t0 = At("2024-05-01T10:00:00.250Z");
  // want maps an SQL expression over the row to its expected text, so a key may be a column or a
  // whole comparison. In the first case 1500 ms and 999 us are stored as 1500, cut and not
  // rounded. Thirty days are 2592000000 ms, more than a 32-bit integer holds, and become
  // 2147483647; a finish before the start becomes 0.
  struct Case {
    std::string name;
    RunRecord r;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"full",
       {.Job = "sweeper", .Status = "SUCCESS", .Leader = "host:1:abc", .Affected = 4, .Note = "hold yatim dilepas",
        .ErrMsg = "", .Started = t0, .Finished = t0 + 1500ms + 999us},
       {{"leader", "host:1:abc"}, {"affected", "4"}, {"note", "hold yatim dilepas"}, {"error", "NULL"},
        {"duration_ms", "1500"}, {"started_at = '2024-05-01T10:00:00.250Z'", "true"},
        {"finished_at = '2024-05-01T10:00:01.750Z'", "true"}}},
      {"empty texts are NULL",
       {.Job = "expire", .Status = "SKIPPED", .Started = t0, .Finished = t0},
       {{"leader", "NULL"}, {"note", "NULL"}, {"error", "NULL"}, {"affected", "0"}, {"duration_ms", "0"}}},
      {"finish before start",
       {.Job = "decay", .Status = "ERROR", .ErrMsg = "rusak", .Started = t0, .Finished = t0 - 5s},
       {{"error", "rusak"}, {"duration_ms", "0"}}},
      {"longer than the column holds",
       {.Job = "reconcile", .Status = "SUCCESS", .Affected = std::int64_t{1} << 40, .Started = t0,
        .Finished = t0 + std::chrono::hours(24 * 30)},
       {{"duration_ms", "2147483647"}, {"affected", "2147483647"}}},
      {"negative affected",
       {.Job = "reconcile", .Status = "SUCCESS", .Affected = -(std::int64_t{1} << 40), .Started = t0, .Finished = t0},
       {{"affected", "-2147483648"}}},
  };
  for (const auto& c : cases) {
    db.Exec("DELETE FROM job_runs");
    auto r = db.Run(rec.Record(c.r));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    // One query per case: every connection of Scalar costs a login.
    std::string cols = "count(*) OVER (), job_name, status, length(id)", want = "1|" + c.r.Job + "|" + c.r.Status + "|24";
    // Both strings grow in the same loop, so the columns and their expected values stay paired in
    // whatever order the map gives them.
    for (const auto& [col, v] : c.want) {
      // concat_ws drops NULL arguments, which would shift the values after them; the word NULL
      // keeps the place.
      cols += ", coalesce((" + col + ")::text, 'NULL')";
      want += "|" + v;
    }
    EXPECT_EQ(db.Scalar("SELECT concat_ws('|', " + cols + ") FROM job_runs"), want) << c.name << ": " << cols;
  }
  // Successful records leave no log line, whether or not a value was clamped.
  EXPECT_EQ(logs.Text(), "");

  // A failed insert is logged and returned.
  auto bad = db.Run(rec.Record({.Job = std::string(49, 'x'), .Status = "SUCCESS", .Started = t0, .Finished = t0}));
  EXPECT_FALSE(bad.has_value());
  EXPECT_TRUE(logs.Has("level=ERROR msg=\"cron: gagal menyimpan riwayat job\" job=" + std::string(49, 'x') + " err="))
      << logs.Text();

  // Without a store nothing is written and nothing fails.
  DBRecorder none(nullptr, logs.log);
  EXPECT_TRUE(db.Run(none.Record({.Job = "x", .Status = "SUCCESS"})).has_value());
  // The -1 stands for an error, so a result of 0 proves that Prune succeeded and deleted nothing.
  EXPECT_EQ(db.Run(none.Prune(TimePoint::max())).value_or(-1), 0);
}

TEST(DBRecorder, PruneLoopKeepsTheLast168Hours) {
  qv::testing::TestDatabase db;
  // The first two lie beyond 168 hours and must go. The one minute on either side of the limit is
  // wide enough for the time the test itself takes.
  const std::string ages[] = {"170 hours", "168 hours 1 minute", "167 hours 59 minutes", "1 hour", "0 seconds"};
  for (const auto& age : ages) {
    // The age is stored as the job name, so the later query lists the surviving ages directly. The
    // id comes from the element's position in the array, which works because age is a reference
    // into it.
    db.Exec("INSERT INTO job_runs (id, job_name, status, started_at, finished_at, duration_ms) VALUES ('" +
            std::string("r") + std::to_string(&age - ages) + "', '" + age +
            "', 'SUCCESS', now() - interval '" + age + "', now() - interval '" + age + "', 0)");
  }
  testing::LogCapture logs;
  auto store = std::make_shared<testing::FakeLockStore>();
  // A pool of the scheduler's own io_context, which is the one run here.
  boost::asio::io_context io;
  auto pool = qv::testing::RunAsync(io, postgres::New(db.url(), 2));
  ASSERT_TRUE(pool.has_value());
  auto sched = NewScheduler(io.get_executor(), *NewLocker(store, 5min),
                            std::make_shared<DBRecorder>(db::New(*pool), logs.log), logs.log, {.PruneEvery = 200ms});
  // The first prune comes one period after the start, not at the start.
  sched->Start();
  // Half a period: the loop has started, but its first prune is not due yet.
  io.run_for(100ms);
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM job_runs"), "5");
  io.restart();
  // Long enough for the prune due at 200 ms and for a later one. The single log line expected
  // below shows that a prune without deletions is not logged.
  io.run_for(400ms);
  EXPECT_EQ(db.Scalar("SELECT string_agg(job_name, ',' ORDER BY started_at) FROM job_runs"),
            "167 hours 59 minutes,1 hour,0 seconds");
  EXPECT_EQ(logs.Count("msg=\"cron: riwayat job dipangkas\" jumlah=2"), 1) << logs.Text();
  EXPECT_TRUE(qv::testing::RunAsync(io, sched->Stop(1s)).has_value());

  // With the recorder that keeps nothing the loop still runs, silently.
  testing::LogCapture quiet;
  // A null recorder is accepted here. At 20 ms a period the loop comes round several times in the
  // 100 ms below, and none of them may log a prune.
  auto nop = NewScheduler(io.get_executor(), *NewLocker(store, 5min), nullptr, quiet.log, {.PruneEvery = 20ms});
  nop->Start();
  io.restart();
  io.run_for(100ms);
  EXPECT_TRUE(qv::testing::RunAsync(io, nop->Stop(1s)).has_value());
  EXPECT_FALSE(quiet.Has("riwayat")) << quiet.Text();
  (*pool)->Close();
}

}  // namespace
}  // namespace qv::cron
