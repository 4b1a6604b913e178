/*
 * Fires registered jobs on their cron schedules and writes a run record for each attempt. Add
 * fills the registry, which stays fixed once Start is called, so the coroutines can refer to
 * entries by index. On the strand, one loop per entry sleeps until the next activation and calls
 * fire, which spawns a tick; the tick goes through execute and run to the leader lock, and inside
 * it the job races its time limit. RunOnce enters at run directly, so neither the overlap check
 * nor Stop covers it. Stop ends the loops through stopped_ and cancelled timers, then waits for
 * ticks_ to empty.
 */
#include "cron/scheduler.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "core/text.hpp"
#include "platform/logger/logger.hpp"

namespace qv::cron {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kPruneLimit = 60s;
constexpr std::size_t kMaxStack = 64 * 1024;
constexpr std::string_view kSkippedNote = "sedang dijalankan instance lain";

// "2024-05-01T03:00:00+07:00", or "...Z" in UTC.
std::string RFC3339Local(TimePoint t) {
  const std::time_t s = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  const long off = tm.tm_gmtoff;
  // A zero offset gives "Z" in whatever local zone is set. Otherwise the sign is split off first
  // so that it is printed once: -12600 seconds becomes a = 12600 and prints "-03:30".
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + buf;
}

// The calling task's stack, as far as the C library can tell it.
std::string Stack() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::string out = "...\n";
  if (char** names = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n && out.size() < kMaxStack; ++i) {
      out += names[i];
      out += '\n';
    }
    // backtrace_symbols returns a single allocation, so only the array is freed, not the strings
    // in it.
    std::free(names);
  }
  // The loop tests the size before it appends, so the last name can run past the limit.
  if (out.size() > kMaxStack) out.resize(kMaxStack);
  return out;
}

// Runs the job, cancelling it when the limit passes; gives what the job
// itself returned, also after a cancellation.
Task<qv::Result<Result>> Limited(Duration limit, RunFunc fn) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  // wait_for_one cancels the loser as soon as one side finishes, but the group completes only when
  // both have ended. After the limit passes, this therefore still waits for the job to return. fn
  // lives in this frame, which keeps its captures valid while the job runs.
  auto [order, thrown, result, timer_ec] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, fn(), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_ec;
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(result);
}

}  // namespace

// lock must not be null, since run and startOnStrand use it directly. A missing recorder is
// replaced here, so run and pruneLoop need no null check.
Scheduler::Scheduler(const asio::any_io_executor& ex, std::shared_ptr<Locker> lock, std::shared_ptr<Recorder> rec,
                     std::shared_ptr<logger::Logger> log, Options opt)
    : strand_(asio::make_strand(ex)),
      lock_(std::move(lock)),
      rec_(rec ? std::move(rec) : std::make_shared<NopRecorder>()),
      log_(logger::OrDefault(std::move(log))),
      opt_(opt) {}

// The scheduler must be owned by a shared_ptr: Start, Stop, RunOnce and fire call shared_from_this
// to keep it alive in their coroutines.
std::shared_ptr<Scheduler> NewScheduler(const asio::any_io_executor& ex, std::shared_ptr<Locker> lock,
                                        std::shared_ptr<Recorder> rec, std::shared_ptr<logger::Logger> log,
                                        Options opt) {
  return std::make_shared<Scheduler>(ex, std::move(lock), std::move(rec), std::move(log), opt);
}

// Every check comes before the first change, so a refused job leaves the registry as it was.
qv::Result<void> Scheduler::Add(Job job) {
  if (job.Name.empty()) return Fail("cron: job tanpa nama");
  if (!job.Run) return Fail("cron: job " + job.Name + " tanpa fungsi");
  if (jobs_.contains(job.Name)) return Fail("cron: job " + job.Name + " terdaftar dua kali");
  if (job.Spec.empty()) return Fail("cron: job " + job.Name + " tanpa jadwal");
  if (start_called_.load()) return Fail("cron: job " + job.Name + " ditambahkan setelah scheduler jalan");
  auto schedule = Schedule::Parse(job.Spec);
  if (!schedule) {
    return Fail(Error::Wrapped(
        "cron: jadwal job " + job.Name + " (" + Quote(job.Spec) + ") tidak valid: " + schedule.error().message(),
        schedule.error()));
  }
  // Ids are the entry's index plus one: the first job has id 1 at index 0.
  const int id = static_cast<int>(entries_.size()) + 1;
  entries_.push_back(Entry{.id = id, .name = job.Name, .schedule = *schedule, .timer = nullptr, .running = false});
  byEntry_[id] = job.Name;
  order_.push_back(job.Name);
  // The key is copied before the job is moved from, because the pair builds its first member
  // first.
  jobs_.emplace(job.Name, std::move(job));
  return Ok();
}

std::vector<Job> Scheduler::Jobs() const {
  std::vector<Job> out;
  out.reserve(order_.size());
  // order_ is needed because jobs_ iterates by name. at() finds each name, as Add writes both
  // containers together.
  for (const auto& name : order_) out.push_back(jobs_.at(name));
  return out;
}

std::string Scheduler::nameForEntry(int id) const {
  if (auto it = byEntry_.find(id); it != byEntry_.end()) return it->second;
  return "entry-" + std::to_string(id);
}

void Scheduler::Start() {
  // Set on the calling thread, before the posted work runs, so that Add is refused from this
  // moment on.
  start_called_.store(true);
  asio::post(strand_, [self = shared_from_this()] { self->startOnStrand(); });
}

void Scheduler::startOnStrand() {
  // A second Start, or one that reaches the strand after Stop, does nothing.
  if (started_ || stopped_) return;
  started_ = true;
  const auto self = shared_from_this();
  std::vector<std::string> plan;
  const TimePoint now = Clock::now();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // The timer must exist before entryLoop is spawned, which uses it unchecked.
    entries_[i].timer = std::make_unique<asio::system_timer>(strand_);
    const auto next = entries_[i].schedule.Next(now);
    plan.push_back(entries_[i].name + "@" + (next ? RFC3339Local(*next) : std::string("-")));
    asio::co_spawn(strand_, entryLoop(self, i), asio::detached);
  }
  prune_timer_ = std::make_unique<asio::steady_timer>(strand_);
  asio::co_spawn(strand_, pruneLoop(self), asio::detached);

  std::sort(plan.begin(), plan.end());
  std::string jadwal = "[";
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (i > 0) jadwal += ' ';
    jadwal += plan[i];
  }
  jadwal += ']';
  log_->Info("cron: scheduler jalan", {{"jumlah_job", order_.size()}, {"leader", lock_->ID()}, {"jadwal", jadwal}});
}

Task<void> Scheduler::entryLoop(Self self, std::size_t i) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    Entry& e = self->entries_[i];
    if (self->stopped_) co_return;
    // Computed afresh from the current time, so activations missed meanwhile are not made up. A
    // job on "0 3 * * *" that wakes just after 03:00 next gets 03:00 on the following day.
    const auto next = e.schedule.Next(Clock::now());
    if (!next) co_return;
    e.timer->expires_at(*next);
    auto [ec] = co_await e.timer->async_wait(use_nothrow);
    // Cancelling a timer does not reach a wait that has already expired and is only queued to
    // resume. Its ec is clear, so stopped_ has to be tested too.
    if (ec || self->stopped_) co_return;
    self->fire(i);
  }
}

void Scheduler::fire(std::size_t i) {
  Entry& e = entries_[i];
  if (e.running) {
    log_->Info("cron: skip", {{"job", nameForEntry(e.id)}});
    return;
  }
  // Set before the tick is spawned and cleared at its end, so a later activation sees it even if
  // the tick has not begun.
  e.running = true;
  auto sig = std::make_shared<asio::cancellation_signal>();
  ticks_.insert(sig);
  // The completion handler holds sig because the slot belongs to the signal, which must outlive
  // the tick even after ticks_ has dropped it.
  asio::co_spawn(strand_, tick(shared_from_this(), i, sig),
                 asio::bind_cancellation_slot(sig->slot(), [sig](std::exception_ptr) {}));
}

Task<void> Scheduler::tick(Self self, std::size_t i, Signal sig) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const Job& job = self->jobs_.at(self->entries_[i].name);
  std::exception_ptr thrown;
  try {
    co_await execute(self, job);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    const std::string what = PanicText(thrown);
    const std::string stack = Stack();
    self->log_->Error("cron: panic", {{"err", what}, {"job", self->nameForEntry(self->entries_[i].id)}, {"stack", stack}});
  }
  // Reached after a throw as well; otherwise the job would be skipped forever and Stop would wait
  // out its limit.
  self->entries_[i].running = false;
  self->ticks_.erase(sig);
  if (self->ticks_.empty()) {
    // Cancelling only queues the waiter's resumption, so waiters_ does not change during this
    // loop; stopOnStrand removes its own timer.
    for (auto& w : self->waiters_) w->cancel();
  }
}

Task<void> Scheduler::execute(Self self, Job job) {
  const std::string name = job.Name;
  auto out = co_await run(self, std::move(job));
  // A false Err means failure. It can also be a failed record write after a successful run, which
  // run returns without logging.
  if (!out.Err) self->log_->Error("cron: job gagal", {{"job", name}, {"err", out.Err.error()}});
}

Task<Outcome> Scheduler::RunOnce(std::string name) {
  auto it = jobs_.find(name);
  if (it == jobs_.end()) co_return Outcome{{}, Fail("cron: job " + Quote(name) + " tidak dikenal")};
  co_return co_await run(shared_from_this(), it->second);
}

Task<Outcome> Scheduler::run(Self self, Job job) {
  // The setting belongs to the whole chain of awaiting coroutines, including RunOnce's caller, so
  // it is saved here and put back at the end. With throwing off, a cancelled run still gets its
  // record written. The job keeps the throwing default because Limited spawns it as a coroutine of
  // its own.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);

  const TimePoint started = Clock::now();
  std::optional<Result> got;
  // got is filled only when the job succeeds, apart from what the lock reports. The reference
  // stays valid because this frame awaits Do.
  Locker::Work work = [&got, limit = self->opt_.RunLimit, fn = job.Run]() -> Task<qv::Result<void>> {
    auto r = co_await Limited(limit, fn);
    if (!r) co_return Fail(std::move(r.error()));
    got = std::move(*r);
    co_return Ok();
  };
  auto lo = co_await self->lock_->Do(job.Name, std::move(work));
  const TimePoint finished = Clock::now();

  RunRecord rec{.Job = job.Name, .Leader = self->lock_->ID(), .Started = started, .Finished = finished};
  if (got) {
    rec.Affected = got->Affected;
    rec.Note = got->Note;
  }
  // The error is tested before Ran, so a run whose job succeeded but whose lock call failed counts
  // as ERROR, with the job's figures kept.
  if (!lo.Err) {
    rec.Status = "ERROR";
    rec.ErrMsg = lo.Err.error().message();
  } else if (lo.Ran) {
    rec.Status = "SUCCESS";
  } else {
    rec.Status = "SKIPPED";
    rec.Note = std::string(kSkippedNote);
    rec.Affected = 0;
  }

  qv::Result<void> err = std::move(lo.Err);
  auto written = co_await self->rec_->Record(rec);
  // The run's own error takes precedence; a failed write is reported only when there is none.
  if (!written && err) err = Fail(std::move(written.error()));

  if (rec.Status == "ERROR") {
    self->log_->Error("cron: job gagal", {{"job", job.Name}, {"err", rec.ErrMsg}});
  } else if (rec.Status == "SKIPPED") {
    self->log_->Debug("cron: job dilewati", {{"job", job.Name}, {"alasan", rec.Note}});
  } else if (got && (got->Affected > 0 || !got->Note.empty())) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(finished - started).count();
    self->log_->Info("cron: job selesai",
                     {{"job", job.Name}, {"berubah", got->Affected}, {"catatan", got->Note}, {"durasi_ms", ms}});
  }

  co_await asio::this_coro::throw_if_cancelled(throws);
  co_return Outcome{got.value_or(Result{}), std::move(err)};
}

Task<void> Scheduler::pruneLoop(Self self) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // Catches a Stop that came during a prune, when the timer had no wait to cancel.
    if (self->stopped_) co_return;
    // The period starts when the previous prune has ended, so a slow prune pushes the next one
    // back.
    self->prune_timer_->expires_after(self->opt_.PruneEvery);
    auto [ec] = co_await self->prune_timer_->async_wait(use_nothrow);
    if (ec || self->stopped_) co_return;
    // The prune is not cut short by a stop; it has its own limit.
    const TimePoint cutoff = Clock::now() - std::chrono::duration_cast<Clock::duration>(self->opt_.KeepRecords);
    auto pruned = co_await asio::co_spawn(
        self->strand_, WithTimeout(kPruneLimit, self->rec_->Prune(cutoff)),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    // A failure is only logged, and the loop tries again after the next period.
    if (!pruned) {
      self->log_->Warn("cron: pangkas riwayat job gagal", {{"err", pruned.error()}});
    } else if (*pruned > 0) {
      self->log_->Info("cron: riwayat job dipangkas", {{"jumlah", *pruned}});
    }
  }
}

Task<qv::Result<void>> Scheduler::Stop(Duration limit) {
  auto self = shared_from_this();
  // Spawned on the strand because stopOnStrand touches state that the loops and ticks use without
  // a mutex.
  co_return co_await asio::co_spawn(strand_, stopOnStrand(self, limit), asio::use_awaitable);
}

Task<qv::Result<void>> Scheduler::stopOnStrand(Self self, Duration limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // No further tick starts.
  self->stopped_ = true;
  for (auto& e : self->entries_) {
    if (e.timer) e.timer->cancel();
  }
  if (self->prune_timer_) self->prune_timer_->cancel();
  // The running ticks are cancelled at once and then waited for.
  const std::vector<Signal> running(self->ticks_.begin(), self->ticks_.end());
  // Iterating over a copy keeps the loop valid if a tick leaves ticks_, and keeps each signal
  // alive while it emits. Terminal is the kind of cancellation that spawned coroutines accept by
  // default.
  for (const auto& sig : running) sig->emit(asio::cancellation_type::terminal);
  if (self->ticks_.empty()) co_return Ok();

  auto waiter = std::make_shared<asio::steady_timer>(self->strand_, limit);
  self->waiters_.push_back(waiter);
  auto [ec] = co_await waiter->async_wait(use_nothrow);
  std::erase(self->waiters_, waiter);
  // ec is set both when the last tick cancels the waiter and when the caller is cancelled, so
  // ticks_ is tested first. With a limit of 30s, ticks ending after 4s give Ok; a clear ec with
  // ticks left means the 30s ran out.
  if (self->ticks_.empty()) co_return Ok();
  if (ec) co_return Fail(ErrCanceled);
  co_return Fail(ErrDeadlineExceeded);
}

}  // namespace qv::cron
