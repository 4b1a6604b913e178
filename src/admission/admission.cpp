#include "admission/admission.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "billing/ledger.hpp"
#include "core/cancel.hpp"
#include "pool/pool.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a new/delete mismatch
// once it inlines their release into these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::admission {
namespace {

namespace asio = boost::asio;

// How long the script that ends a call may take once its answer is out.
constexpr std::chrono::seconds kFinishTimeout{5};

// Appends the step's keys and arguments, and its two counts in the
// script's header (none when it is not asked).
void AddStep(const redis::ScriptStep* step, std::vector<std::string>& head, std::vector<std::string>& keys,
             std::vector<std::string>& args) {
  head.push_back(std::to_string(step ? step->Keys.size() : 0));
  head.push_back(std::to_string(step ? step->Args.size() : 0));
  if (!step) return;
  keys.insert(keys.end(), step->Keys.begin(), step->Keys.end());
  args.insert(args.end(), step->Args.begin(), step->Args.end());
}

// The script's arguments: the header of counts, then every step's.
std::vector<std::string> Joined(std::vector<std::string> head, const std::vector<std::string>& args) {
  head.insert(head.end(), args.begin(), args.end());
  return head;
}

Outcome OutcomeOf(std::int64_t code) {
  if (code < 0 || code > static_cast<std::int64_t>(Outcome::HoldFailed)) return Outcome::Admitted;
  return static_cast<Outcome>(code);
}

// The waits before each further try of a script that failed.
constexpr std::chrono::milliseconds kFinishRetryWaits[] = {
    std::chrono::milliseconds(200), std::chrono::milliseconds(500), std::chrono::seconds(1), std::chrono::seconds(2),
    std::chrono::seconds(4),        std::chrono::seconds(8),        std::chrono::seconds(15)};

// The script's arguments with the count-out left out: after a try that
// failed the count-out may have been done (a reply lost to a time limit or
// a dropped connection, a script that failed past it), and doing it again
// would count another call out; one left undone fades with its counter. The release is safe to
// repeat: a hold already released releases nothing.
std::vector<std::string> WithoutLeave(std::vector<std::string>& keys, std::vector<std::string> args) {
  // The header counts the release's keys and arguments, then the
  // count-out's; the release's come first in both lists.
  const auto release_keys = static_cast<std::size_t>(std::stoul(args[0]));
  const auto release_args = static_cast<std::ptrdiff_t>(std::stoul(args[1]));
  keys.resize(release_keys);
  std::vector<std::string> out{args[0], args[1], "0", "0"};
  out.insert(out.end(), args.begin() + 4, args.begin() + 4 + release_args);
  return out;
}

Task<void> RunFinish(std::shared_ptr<redis::Client> rdb, std::shared_ptr<const std::string> script,
                     std::shared_ptr<logger::Logger> log, std::vector<std::string> keys, std::vector<std::string> args,
                     bool released, std::shared_ptr<void> keep) {
  (void)keep;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  bool leaving = args.size() >= 4 && args[2] != "0";
  for (std::size_t tried = 0;; ++tried) {
    auto run = rdb->Eval(*script, keys, args);
    auto r = co_await WithTimeout(kFinishTimeout, std::move(run));
    if (r) {
      if (tried > 0) log->Info("billing: akhir panggilan berhasil setelah diulang", {{"tries", static_cast<std::int64_t>(tried + 1)}});
      co_return;
    }
    // Only the release is worth another try: a count-out left behind fades
    // with its counter's lifetime.
    if (!released || tried >= std::size(kFinishRetryWaits)) {
      if (released) {
        log->Warn("billing: release hold setelah commit gagal", {{"err", r.error()}});
      } else {
        log->Debug("monitor: leave gagal", {{"err", r.error()}});
      }
      co_return;
    }
    if (leaving) {
      args = WithoutLeave(keys, std::move(args));
      leaving = false;
    }
    timer.expires_after(kFinishRetryWaits[tried]);
    auto [ec] = co_await timer.async_wait(use_nothrow);
    if (ec) co_return;
  }
}

}  // namespace

Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<redis::Client> rdb,
                                              std::shared_ptr<const ratelimit::Service> rate,
                                              std::shared_ptr<logger::Logger> log) {
  auto admit = redis::LuaScript("gateway_admit.lua");
  if (!admit) return Fail(admit.error());
  auto finish = redis::LuaScript("gateway_finish.lua");
  if (!finish) return Fail(finish.error());
  return std::shared_ptr<Service>(
      new Service(std::move(rdb), std::move(rate), std::move(log), std::move(*admit), std::move(*finish)));
}

Task<Result<Answer>> Service::Admit(Ask ask) const {
  std::vector<std::string> head, keys, args;
  head.reserve(9);
  AddStep(ask.Rate ? &ask.Rate->Step : nullptr, head, keys, args);
  AddStep(ask.Claim ? &*ask.Claim : nullptr, head, keys, args);
  AddStep(ask.Hold ? &*ask.Hold : nullptr, head, keys, args);
  AddStep(ask.Pick ? &ask.Pick->Step() : nullptr, head, keys, args);
  head.emplace_back(ask.NoCredit ? "1" : "0");
  const std::vector<std::string> argv = Joined(std::move(head), args);

  auto ex = co_await asio::this_coro::executor;
  auto reply = co_await Uncancellable(rdb_->Eval(admitScript_, keys, argv));
  const redis::Reply* r = reply ? &*reply : nullptr;
  if (r == nullptr || !r->IsArray() || r->elements.size() < 8) {
    Error err = reply ? Error::New("admission: balasan tidak dikenal") : reply.error();
    if (ask.Pick) ask.Pick->Answered(Fail(err), ex);
    co_return Fail(Wrap("admission", err));
  }
  const auto& e = r->elements;
  const auto number = [&](std::size_t i) { return e[i].IsInteger() ? e[i].integer : 0; };

  Answer out;
  out.Result = OutcomeOf(number(0));
  if (ask.Rate && rate_) {
    Result<std::vector<std::int64_t>> rate = std::vector<std::int64_t>{number(1), number(2), number(3), number(4),
                                                                       number(5)};
    if (e[7].IsText() && !e[7].str.empty()) rate = Fail("ratelimit: " + e[7].str);
    out.Decision = co_await rate_->Decide(*ask.Rate, rate);
  }
  if (ask.Hold && out.Result == Outcome::Admitted && e.size() > 8 && e[8].IsText() && !e[8].str.empty()) {
    out.Granted = billing::HoldGranted(e[8]);
    if (!out.Granted) {
      // A hold whose amount cannot be read is not known to be what the
      // call may spend: the call is refused as if the hold had failed.
      out.Result = Outcome::HoldFailed;
      if (ask.Pick) ask.Pick->Answered(Fail("admission: jumlah hold tidak terbaca"), ex);
      co_return out;
    }
  }
  if (ask.Pick && out.Result == Outcome::Admitted) ask.Pick->Answered(number(6), ex);
  co_return out;
}

void Service::Finish(const asio::any_io_executor& ex, std::optional<redis::ScriptStep> release,
                     std::optional<redis::ScriptStep> leave, std::shared_ptr<void> keep) const {
  if (!release && !leave) return;
  std::vector<std::string> head, keys, args;
  AddStep(release ? &*release : nullptr, head, keys, args);
  AddStep(leave ? &*leave : nullptr, head, keys, args);
  asio::co_spawn(ex,
                 RunFinish(rdb_, finishScript_, log_, std::move(keys), Joined(std::move(head), args),
                           release.has_value(), std::move(keep)),
                 asio::detached);
}

}  // namespace qv::admission
