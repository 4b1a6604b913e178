// Where the scheduler writes its run records: the cron runner keeps them in
// the table job_runs and prunes old ones; the gateway keeps none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/async.hpp"
#include "core/error.hpp"
#include "cron/schedule.hpp"

namespace qv::db {
class Store;
}
namespace qv::logger {
class Logger;
}

namespace qv::cron {

// One recorded run.
struct RunRecord {
  std::string Job{};
  std::string Status{};  // "SUCCESS", "ERROR" or "SKIPPED"
  std::string Leader{};  // the owner token of this process's lock
  std::int64_t Affected = 0;
  std::string Note{};
  std::string ErrMsg{};
  TimePoint Started{};
  TimePoint Finished{};
};

class Recorder {
public:
  virtual ~Recorder() = default;
  // Deletes the records of runs started before cutoff; gives how many.
  virtual Task<qv::Result<std::int64_t>> Prune(TimePoint cutoff) = 0;
  // The record is copied before the first suspension.
  virtual Task<qv::Result<void>> Record(const RunRecord& r) = 0;
};

// Records in job_runs. Empty leader, note and error are stored as NULL, the
// duration in whole milliseconds within 0 and 2^31-1, and affected within
// the 32-bit range. A failed insert is logged and returned.
class DBRecorder final : public Recorder {
public:
  // A null store makes both operations succeed without writing; a null
  // logger means the process default.
  DBRecorder(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log);

  Task<qv::Result<std::int64_t>> Prune(TimePoint cutoff) override;
  Task<qv::Result<void>> Record(const RunRecord& r) override;

private:
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<logger::Logger> log_;
};

// Keeps nothing: every record succeeds, every prune deletes nothing.
class NopRecorder final : public Recorder {
public:
  Task<qv::Result<std::int64_t>> Prune(TimePoint) override;
  Task<qv::Result<void>> Record(const RunRecord&) override;
};

}  // namespace qv::cron
