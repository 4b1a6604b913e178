/*
 * Turns finished runs into rows of job history and deletes old rows, or does nothing when history
 * is not wanted. The recorder methods are plain functions that return a task: either one from a
 * coroutine that owns copies of its arguments, or one that yields a fixed result.
 */
#include "cron/recorder.hpp"

#include <optional>

#include "db/store.hpp"
#include "platform/id/id.hpp"
#include "platform/logger/logger.hpp"
#include "platform/safeconv/safeconv.hpp"

namespace qv::cron {
namespace {

std::optional<std::string> OrNull(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Rounds towards the earlier millisecond. The duration comes from the unrounded times, so it can
// differ from the stored ones: a run from 0.9 ms to 2.1 ms is stored as 0 to 2 with duration 1.
sqlcgen::Time Millis(TimePoint t) { return std::chrono::floor<std::chrono::milliseconds>(t); }

Task<qv::Result<void>> Insert(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log, RunRecord r) {
  // Truncated toward zero, then kept within the column's range.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.Finished - r.Started).count();
  // A clock set back during the run makes ms negative, which is stored as 0.
  const sqlcgen::InsertJobRunParams p{
      .ID = id::New(),
      .JobName = r.Job,
      .Status = r.Status,
      .Leader = OrNull(r.Leader),
      .Affected = safeconv::Int32(r.Affected),
      .Note = OrNull(r.Note),
      .Error = OrNull(r.ErrMsg),
      .StartedAt = Millis(r.Started),
      .FinishedAt = Millis(r.Finished),
      .DurationMs = ms < 0 ? 0 : safeconv::Int32(ms),
  };
  auto row = co_await store->Q().InsertJobRun(p);
  if (!row) {
    log->Error("cron: gagal menyimpan riwayat job", {{"job", r.Job}, {"err", row.error()}});
    co_return Fail(row.error());
  }
  co_return Ok();
}

Task<qv::Result<std::int64_t>> Delete(std::shared_ptr<db::Store> store, sqlcgen::Time cutoff) {
  co_return co_await store->Q().PruneJobRuns(cutoff);
}

// Wraps a value that is already known in a task, so callers await it like a real database call.
template <class T>
Task<qv::Result<T>> Ready(qv::Result<T> v) {
  co_return v;
}

}  // namespace

DBRecorder::DBRecorder(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log)
    : store_(std::move(store)), log_(logger::OrDefault(std::move(log))) {}

Task<qv::Result<std::int64_t>> DBRecorder::Prune(TimePoint cutoff) {
  if (!store_) return Ready<std::int64_t>(0);
  return Delete(store_, Millis(cutoff));
}

Task<qv::Result<void>> DBRecorder::Record(const RunRecord& r) {
  if (!store_) return Ready<void>(Ok());
  return Insert(store_, log_, r);
}

Task<qv::Result<std::int64_t>> NopRecorder::Prune(TimePoint) { return Ready<std::int64_t>(0); }

Task<qv::Result<void>> NopRecorder::Record(const RunRecord&) { return Ready<void>(Ok()); }

}  // namespace qv::cron
