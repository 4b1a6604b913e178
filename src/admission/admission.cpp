#include "admission/admission.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "billing/ledger.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a new/delete mismatch
// once it inlines their release into these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::admission {
namespace {

namespace asio = boost::asio;

// How long the script that ends a call may take once its answer is out.
constexpr std::chrono::seconds kFinishTimeout{5};

// Appends the step's keys and arguments, and its two counts to the
// script's header, one character each ('0' plus the count; none when the
// step is not asked). The keys and arguments are the step's own, encoded
// from where they are.
void AddStep(const redis::ScriptStep* step, std::string& head, std::vector<std::string_view>& keys,
             std::vector<std::string_view>& args, std::size_t most_args = SIZE_MAX) {
  const std::size_t n = step ? std::min(step->Args.size(), most_args) : 0;
  head.push_back(static_cast<char>('0' + (step ? step->Keys.size() : 0)));
  head.push_back(static_cast<char>('0' + n));
  if (!step) return;
  keys.insert(keys.end(), step->Keys.begin(), step->Keys.end());
  args.insert(args.end(), step->Args.begin(), step->Args.begin() + static_cast<std::ptrdiff_t>(n));
}

// The rate limit's arguments without the member of a violation, which the
// script names after the request when the call holds or claims under its
// id.
constexpr std::size_t kRateArgsNamed = 2;

Outcome OutcomeOf(std::int64_t code) {
  if (code < 0 || code > static_cast<std::int64_t>(Outcome::HoldFailed)) return Outcome::Admitted;
  return static_cast<Outcome>(code);
}

// The waits before each further try of a script that failed.
constexpr std::chrono::milliseconds kFinishRetryWaits[] = {
    std::chrono::milliseconds(200), std::chrono::milliseconds(500), std::chrono::seconds(1), std::chrono::seconds(2),
    std::chrono::seconds(4),        std::chrono::seconds(8),        std::chrono::seconds(15)};

// The time limit of a try: the task that runs the tries listens to this
// signal, and each try's timer fires it. Shared with the timer's handler,
// which may run after its try has ended (its expiry was already queued),
// and kept until the task's end, whose cancellation slot it holds.
struct TryLimit {
  asio::cancellation_signal signal;
  std::size_t current = 0;  // the try under way; a later one's timer fires nothing
  bool fired = false;
};

// The release is safe to repeat: a hold already released releases nothing.
// It runs as a task whose cancellation slot only its tries' time limit
// fires, so a try needs no task of its own to be bounded.
Task<void> RunFinish(std::shared_ptr<redis::Client> rdb, redis::ScriptRef script, std::shared_ptr<logger::Logger> log,
                     redis::ScriptStep release, std::shared_ptr<void> keep, std::shared_ptr<TryLimit> limit) {
  (void)keep;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::size_t tried = 0;; ++tried) {
    limit->current = tried;
    limit->fired = false;
    timer.expires_after(kFinishTimeout);
    timer.async_wait([limit, tried](const boost::system::error_code& ec) {
      if (ec || limit->current != tried) return;
      limit->fired = true;
      limit->signal.emit(asio::cancellation_type::all);
    });
    auto r = co_await rdb->Eval(script, release.Keys, release.Args);
    // Ends this try's limit; a late expiry finds a later try under way.
    limit->current = std::size(kFinishRetryWaits) + 1;
    timer.cancel();
    // A try that succeeded as its limit passed keeps its answer: the hold
    // is released.
    if (limit->fired) {
      co_await asio::this_coro::reset_cancellation_state();
      if (!r) r = Fail(ErrDeadlineExceeded);
    }
    if (r) {
      if (tried > 0) log->Info("billing: akhir panggilan berhasil setelah diulang", {{"tries", static_cast<std::int64_t>(tried + 1)}});
      co_return;
    }
    if (tried >= std::size(kFinishRetryWaits)) {
      log->Warn("billing: release hold setelah commit gagal", {{"err", r.error()}});
      co_return;
    }
    timer.expires_after(kFinishRetryWaits[tried]);
    auto [ec] = co_await timer.async_wait(use_nothrow);
    if (ec) co_return;
  }
}

// The hold step's arguments in full (billing_hold.lua).
constexpr std::size_t kHoldArgs = 7;

// Starts the release in a script of its own (see Service::Finish).
void Send(const asio::any_io_executor& ex, const std::shared_ptr<redis::Client>& rdb, redis::ScriptRef script,
          const std::shared_ptr<logger::Logger>& log, redis::ScriptStep release, std::shared_ptr<void> keep) {
  auto limit = std::make_shared<TryLimit>();
  auto slot = limit->signal.slot();
  // The limit's timer and the try it ends must not run at once.
  auto on = RunsSerially(ex) ? ex : asio::any_io_executor(asio::make_strand(ex));
  asio::co_spawn(on, RunFinish(rdb, script, log, std::move(release), std::move(keep), limit),
                 asio::bind_cancellation_slot(slot, [limit](const std::exception_ptr&) {}));
}

// Sends on their own the releases that waited kRideWait for a ride, as
// each one's wait ends, for as long as any waits.
Task<void> SendLeft(std::shared_ptr<Service::Rides> rides, std::shared_ptr<redis::Client> rdb,
                    redis::ScriptRef script, std::shared_ptr<logger::Logger> log) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  std::optional<std::chrono::steady_clock::time_point> next = std::chrono::steady_clock::now() + Service::kRideWait;
  while (next) {
    timer.expires_at(*next);
    co_await timer.async_wait(use_nothrow);
    std::vector<Service::Ride> left;
    {
      std::lock_guard lock(rides->mu);
      next = rides->TakeEnded(std::chrono::steady_clock::now(), left);
    }
    for (auto& ride : left) Send(ex, rdb, script, log, std::move(ride.release), std::move(ride.keep));
  }
}

// True when consumed mark a ("<total>@<ms>", the total canonical digits)
// stands for a higher total than b.
bool Above(std::string_view a, std::string_view b) {
  a = a.substr(0, a.find('@'));
  b = b.substr(0, b.find('@'));
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

}  // namespace

Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<redis::Client> rdb,
                                              std::shared_ptr<const ratelimit::Service> rate,
                                              std::shared_ptr<logger::Logger> log) {
  auto admit = redis::LuaScript("gateway_admit.lua");
  if (!admit) return Fail(admit.error());
  auto finish = redis::LuaScript("billing_release.lua");
  if (!finish) return Fail(finish.error());
  return std::shared_ptr<Service>(
      new Service(std::move(rdb), std::move(rate), std::move(log), *admit, *finish));
}

Task<Result<Answer>> Service::Admit(Ask ask) const {
  const redis::ScriptStep* steps[] = {ask.Rate ? &ask.Rate->Step : nullptr, ask.Claim ? &*ask.Claim : nullptr,
                                      ask.Hold ? &*ask.Hold : nullptr};
  std::string head;
  std::vector<std::string_view> keys, args(1);
  head.reserve(9);
  keys.reserve(16);
  args.reserve(32);
  // Releases of the organisation ride along: their request ids, then the
  // consumed mark of the highest total among their commits ("<total>@<ms>",
  // as the release step carries it). They follow
  // the hold's arguments, the last of which the hold reads when given, so
  // the hold's are given in full (an empty one is one not given).
  std::vector<Ride> riding;
  if (ask.Hold) riding = takeRides(*ask.Hold);
  if (!riding.empty() && ask.Hold->Args.size() < kHoldArgs) ask.Hold->Args.resize(kHoldArgs);

  const bool named = (ask.Hold && ask.Hold->Args.size() > 2) || ask.Claim;
  AddStep(steps[0], head, keys, args, named ? kRateArgsNamed : SIZE_MAX);
  AddStep(steps[1], head, keys, args);
  AddStep(steps[2], head, keys, args);
  head.push_back(ask.NoCredit ? '1' : '0');
  if (!riding.empty()) {
    const redis::ScriptStep* top = nullptr;
    for (const Ride& r : riding) {
      args.push_back(r.release.Args.front());
      if (r.release.Args.size() >= 2 && (!top || Above(r.release.Args[1], top->Args[1]))) top = &r.release;
    }
    head.push_back(static_cast<char>('0' + riding.size()));
    // With the mark, the number of digits of its total.
    const std::string_view mark = top ? std::string_view(top->Args[1]) : std::string_view();
    head.push_back(static_cast<char>('0' + std::min(mark.find('@'), mark.size())));
    if (top) args.push_back(top->Args[1]);
  }
  args.front() = head;

  auto reply = co_await rdb_->EvalToEnd(admitScript_, keys, args);
  if (!reply && !riding.empty()) {
    // The rides may or may not have ended their holds: each goes again on
    // its own (a hold released before releases nothing).
    auto ex = co_await asio::this_coro::executor;
    for (Ride& r : riding) send(ex, std::move(r.release), std::move(r.keep));
  }
  // The common answer alone: admitted, the rate limit passed and the most
  // asked held in full, as count * 10 + tier.
  if (reply && reply->IsInteger() && reply->integer >= 0 && ask.Rate && ask.Hold && ask.Hold->Args.size() > 1) {
    Answer out;
    out.Granted = billing::HoldGranted(ask.Hold->Args[1]);
    if (!out.Granted) out.Result = Outcome::HoldFailed;
    if (rate_) {
      const std::int64_t n = reply->integer;
      Result<std::vector<std::int64_t>> rate = std::vector<std::int64_t>{1, 0, n % 10, n / 10, 0};
      out.Decision = co_await rate_->Decide(*ask.Rate, rate);
    }
    co_return out;
  }
  const redis::Reply* r = reply ? &*reply : nullptr;
  if (r == nullptr || !r->IsArray() || r->elements.size() < 7) {
    Error err = reply ? Error::New("admission: balasan tidak dikenal") : reply.error();
    co_return Fail(Wrap("admission", err));
  }
  const auto& e = r->elements;
  const auto number = [&](std::size_t i) { return e[i].IsInteger() ? e[i].integer : 0; };

  Answer out;
  out.Result = OutcomeOf(number(0));
  if (ask.Rate && rate_) {
    Result<std::vector<std::int64_t>> rate = std::vector<std::int64_t>{number(1), number(2), number(3), number(4),
                                                                       number(5)};
    out.Decision = co_await rate_->Decide(*ask.Rate, rate);
  }
  if (ask.Hold && out.Result == Outcome::Admitted && e[6].IsText() && !e[6].str.empty()) {
    out.Granted = billing::HoldGranted(e[6]);
    // A hold whose amount cannot be read is not known to be what the call
    // may spend: the call is refused as if the hold had failed.
    if (!out.Granted) out.Result = Outcome::HoldFailed;
  }
  co_return out;
}

void Service::Finish(const asio::any_io_executor& ex, redis::ScriptStep release, std::shared_ptr<void> keep) const {
  // A release without a request has nothing to ride with.
  if (release.Keys.size() < 2 || release.Args.empty()) {
    send(ex, std::move(release), std::move(keep));
    return;
  }
  bool arm = false;
  {
    std::lock_guard lock(rides_->mu);
    auto& waiting = rides_->waiting[release.Keys.front()];
    waiting.push_back(Ride{std::move(release), std::move(keep), std::chrono::steady_clock::now()});
    arm = !std::exchange(rides_->armed, true);
  }
  if (arm) {
    auto on = RunsSerially(ex) ? ex : asio::any_io_executor(asio::make_strand(ex));
    asio::co_spawn(on, SendLeft(rides_, rdb_, finishScript_, log_), asio::detached);
  }
}

void Service::send(const asio::any_io_executor& ex, redis::ScriptStep release, std::shared_ptr<void> keep) const {
  Send(ex, rdb_, finishScript_, log_, std::move(release), std::move(keep));
}

std::vector<Service::Ride> Service::takeRides(const redis::ScriptStep& hold) const {
  std::vector<Ride> out;
  if (hold.Keys.size() < 2) return out;
  std::lock_guard lock(rides_->mu);
  auto it = rides_->waiting.find(hold.Keys.front());
  if (it == rides_->waiting.end() || it->second.empty()) return out;
  std::vector<Ride>& waiting = it->second;
  const auto fits = [&](const Ride& r) {
    const auto& k = r.release.Keys;
    if (k.size() > hold.Keys.size() || k.size() < 2 || k.size() > 3) return false;
    for (std::size_t i = 1; i < k.size(); ++i) {
      if (k[i] != hold.Keys[i]) return false;
    }
    return true;
  };
  // The common case: every release waiting fits, and all go at once.
  if (waiting.size() <= kMostRides && std::all_of(waiting.begin(), waiting.end(), fits)) {
    out.swap(waiting);
    return out;
  }
  std::vector<Ride> stay;
  for (Ride& r : waiting) {
    if (out.size() < kMostRides && fits(r)) {
      out.push_back(std::move(r));
    } else {
      stay.push_back(std::move(r));
    }
  }
  waiting.swap(stay);
  return out;
}

std::optional<std::chrono::steady_clock::time_point> Service::Rides::TakeEnded(
    std::chrono::steady_clock::time_point now, std::vector<Ride>& ended) {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (auto it = waiting.begin(); it != waiting.end();) {
    std::vector<Ride>& org = it->second;
    // Oldest first: those whose wait has ended lead.
    auto end = org.begin();
    while (end != org.end() && end->since + kRideWait <= now) ++end;
    std::move(org.begin(), end, std::back_inserter(ended));
    org.erase(org.begin(), end);
    if (org.empty()) {
      it = waiting.erase(it);
      continue;
    }
    const auto at = org.front().since + kRideWait;
    if (!next || at < *next) next = at;
    ++it;
  }
  if (!next) armed = false;
  return next;
}

}  // namespace qv::admission
