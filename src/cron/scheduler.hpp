// The scheduler: named jobs on cron schedules. Every tick of a job takes the
// same road: dropped while the previous tick of that job in this process
// still runs, then through the job's leader lock, the job under its time
// limit, a run record, and a log line for the outcome. RunOnce takes the
// same road on demand.
//
// A job's "context" is its coroutine's Asio cancellation: the run limit, a
// lost lock and Stop cancel the job. The operation it awaits then ends with
// ErrCanceled, and a further co_await throws operation_aborted (Asio's
// default), which is recorded as the job returning ErrCanceled. A job is
// expected to return soon after; what it returns is recorded.
//
// All of the scheduler's own tasks run on a strand of the executor it is
// built with; Start, Stop and RunOnce may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "cron/lock.hpp"
#include "cron/recorder.hpp"
#include "cron/schedule.hpp"

namespace qv::logger {
class Logger;
}

namespace qv::cron {

// What a run reports: how many things it changed, and a short summary.
struct Result {
  std::int64_t Affected = 0;
  std::string Note{};
};

using RunFunc = std::function<Task<qv::Result<Result>>()>;

struct Job {
  std::string Name{};
  std::string Spec{};  // a five-field expression or a descriptor
  std::string Desc{};  // shown by the runner's listing
  bool InGateway = false;
  RunFunc Run{};
};

// What a run gives its caller: the job's own result (zero and empty when
// it did not run) and the run's error.
struct Outcome {
  Result Res{};
  qv::Result<void> Err{};
};

struct Options {
  Duration RunLimit = std::chrono::minutes(10);
  // Old run records are pruned this often (the first time one period after
  // Start), keeping those started within KeepRecords.
  Duration PruneEvery = std::chrono::hours(1);
  Duration KeepRecords = std::chrono::hours(168);
};

class Scheduler : public std::enable_shared_from_this<Scheduler> {
public:
  Scheduler(const boost::asio::any_io_executor& ex, std::shared_ptr<Locker> lock, std::shared_ptr<Recorder> rec,
            std::shared_ptr<logger::Logger> log, Options opt);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers a job, before Start. Errors, checked in this order:
  // "cron: job tanpa nama", "cron: job <name> tanpa fungsi",
  // "cron: job <name> terdaftar dua kali", "cron: job <name> tanpa jadwal",
  // "cron: jadwal job <name> (<quoted spec>) tidak valid: <cause>".
  qv::Result<void> Add(Job job);

  // Starts firing ticks and the hourly pruning of old records.
  void Start();

  // Stops starting ticks, cancels the running ones at once and waits up to
  // limit for them to return: ErrDeadlineExceeded when they did not,
  // ErrCanceled when the caller was cancelled first. Call it from a task
  // that is not itself cancelled.
  Task<qv::Result<void>> Stop(Duration limit);

  // Runs the named job now, on the calling task, without Start:
  // "cron: job <quoted name> tidak dikenal" for a name never added.
  Task<Outcome> RunOnce(std::string name);

  // The jobs in the order they were added.
  std::vector<Job> Jobs() const;
  const Locker& Lock() const noexcept { return *lock_; }

private:
  struct Entry {
    int id = 0;
    std::string name;
    Schedule schedule;
    std::unique_ptr<boost::asio::system_timer> timer;
    bool running = false;
  };
  using Signal = std::shared_ptr<boost::asio::cancellation_signal>;
  using Self = std::shared_ptr<Scheduler>;

  static Task<Outcome> run(Self self, Job job);
  static Task<void> execute(Self self, Job job);
  static Task<void> tick(Self self, std::size_t entry, Signal sig);
  static Task<void> entryLoop(Self self, std::size_t entry);
  static Task<void> pruneLoop(Self self);
  static Task<qv::Result<void>> stopOnStrand(Self self, Duration limit);
  void startOnStrand();
  void fire(std::size_t entry);
  std::string nameForEntry(int id) const;

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<Locker> lock_;
  std::shared_ptr<Recorder> rec_;
  std::shared_ptr<logger::Logger> log_;
  const Options opt_;

  // Written by Add before Start, only read afterwards.
  std::map<std::string, Job> jobs_;
  std::map<int, std::string> byEntry_;
  std::vector<std::string> order_;
  std::vector<Entry> entries_;
  std::atomic<bool> start_called_{false};

  // Used on the strand only.
  bool started_ = false;
  bool stopped_ = false;
  std::set<Signal> ticks_;  // one per running tick, to cancel it
  std::unique_ptr<boost::asio::steady_timer> prune_timer_;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;  // Stop calls waiting for the ticks
};

// A missing recorder keeps nothing (NopRecorder); a missing logger is the
// process default.
std::shared_ptr<Scheduler> NewScheduler(const boost::asio::any_io_executor& ex, std::shared_ptr<Locker> lock,
                                        std::shared_ptr<Recorder> rec, std::shared_ptr<logger::Logger> log,
                                        Options opt = {});

}  // namespace qv::cron
