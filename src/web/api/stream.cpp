// The streamed relay: reads the upstream's server-sent events, writes them
// in the caller's format as they come, and settles the call at the end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "billing/ledger.hpp"
#include "gateway/convert.hpp"
#include "gateway/relay.hpp"
#include "web/api/api.hpp"
#include "web/api/v1.hpp"
#include "web/kit/activity.hpp"
#include "web/api/relay.hpp"
#include "pool/pool.hpp"

namespace qv::web::api {

namespace {

constexpr std::string_view kStreamFailed = "Upstream terputus sebelum stream selesai.";

// The usage of what the upstream delivered, as a commit records and
// charges it.
void takeUsage(billing::CommitInput& in, const billing::BilledUsage& u) {
  in.TokensIn = u.TokensIn;
  in.TokensOut = u.TokensOut;
  in.CacheReadTokens = u.CacheReadTokens;
  in.CacheWriteTokens = u.CacheWriteTokens;
  in.CacheWriteHourTokens = u.CacheWriteHourTokens;
  in.UsageSource = u.Source;
}

// Keeps beside the call's hold a record of what the stream has delivered,
// for the sweeper to charge should this process stop before the stream's
// commit: written at the first delivery, then at most every kEvery while
// more is delivered (one Redis command each, never waited for by the
// relay). A call without a hold has nothing to record it beside: the first
// write finds none and the recording ends.
class deliveredRecord {
public:
  static constexpr std::chrono::seconds kEvery{2};

  deliveredRecord(const boost::asio::any_io_executor& ex, std::shared_ptr<const billing::Ledger> ledger,
                  std::shared_ptr<logger::Logger> log, billing::CommitInput base,
                  std::chrono::system_clock::time_point started)
      : st_(std::make_shared<state>(ex)) {
    st_->ledger = std::move(ledger);
    st_->log = std::move(log);
    st_->commit = std::move(base);
    st_->started = started;
  }
  deliveredRecord(const deliveredRecord&) = delete;
  deliveredRecord& operator=(const deliveredRecord&) = delete;
  ~deliveredRecord() { Stop(); }

  // What the stream has delivered by now.
  void Note(const billing::BilledUsage& u) {
    if (st_->over) return;
    takeUsage(st_->commit, u);
    st_->dirty = true;
    if (st_->running) return;
    st_->running = true;
    boost::asio::co_spawn(st_->timer.get_executor(), run(st_), boost::asio::detached);
  }
  // The stream is over; its own commit follows.
  void Stop() {
    st_->over = true;
    st_->timer.cancel();
  }

private:
  struct state {
    explicit state(const boost::asio::any_io_executor& ex) : timer(ex) {}
    std::shared_ptr<const billing::Ledger> ledger;
    std::shared_ptr<logger::Logger> log;
    billing::CommitInput commit;
    std::chrono::system_clock::time_point started;
    boost::asio::steady_timer timer;
    bool dirty = false;
    bool running = false;
    bool over = false;
    bool warned = false;
  };

  static Task<void> run(std::shared_ptr<state> st) {
    while (st->dirty && !st->over) {
      st->dirty = false;
      st->commit.DurationMs = sinceMillis(st->started);
      auto recorded = co_await st->ledger->RecordDelivered(st->commit);
      if (recorded && !*recorded) st->over = true;
      if (!recorded && !st->warned) {
        // Once per stream: Redis away fails every stream's record at once.
        st->warned = true;
        st->log->Warn("v1: catat stream terkirim gagal",
                      {{"request_id", st->commit.RequestID}, {"err", recorded.error()}});
      }
      if (st->over) break;
      st->timer.expires_after(kEvery);
      auto [ec] = co_await st->timer.async_wait(use_nothrow);
      (void)ec;
    }
    st->running = false;
  }

  std::shared_ptr<state> st_;
};

}  // namespace

streamEnd endOfStream(const std::optional<Error>& read, bool relay_failed, bool client_left) {
  if (client_left) return streamEnd::ClientLeft;
  if (read && read->Is(ErrCanceled)) return streamEnd::Canceled;
  if (read || relay_failed) return streamEnd::Failed;
  return streamEnd::Finished;
}

Task<void> Handlers::streamChat(Request& req, ResponseWriter& w, pool::Call& call, bool no_charge,
                              const relayContext& rc) {
  (void)req;
  const chatRequest& cr = *rc.cr;
  w.Header().set(http::field::content_type, "text/event-stream; charset=utf-8");
  w.Header().set(http::field::cache_control, "no-cache, no-transform");
  w.Header().set(http::field::connection, "keep-alive");
  w.Header().set("X-Accel-Buffering", "no");
  w.WriteHeader(200);

  gateway::StreamRelay relay(*call.Wire, cr.Protocol, cr.Model, cr.IncludeUsage, cr.Legacy,
                             gateway::estimatePromptTokens(cr.Payload));
  std::string out;
  // Sends what the relay wrote; false when the client has gone.
  auto send = [&]() -> Task<bool> {
    if (out.empty()) co_return true;
    w.Write(out);
    out.clear();
    auto r = co_await w.Flush();
    co_return r.has_value();
  };

  billing::CommitInput in = commitBase(rc, call);
  in.Streamed = true;
  in.Rates = ratesOf(call);
  in.NoCharge = no_charge;

  // What a process that stops mid-stream leaves for the sweeper: charged
  // as a client that left would be.
  billing::CommitInput cut = in;
  cut.Outcome = sqlcgen::UsageOutcome::ABORTED;
  cut.CommitTrigger = sqlcgen::CommitTrigger::SWEEPER;
  cut.BYOK = byokFromCall(call);
  cut.TtfbMs = call.TTFBMs;
  auto ex = co_await boost::asio::this_coro::executor;
  deliveredRecord record(ex, ledger_, log_, std::move(cut), call.StartedAt);

  std::optional<Error> read_error;  // the upstream read's, when one failed
  std::string client_failure;      // the client left
  for (bool more = true; more;) {
    auto piece = co_await call.Response.Read();
    if (!piece) {
      read_error = std::move(piece.error());
      break;
    }
    const bool was_open = relay.Opened();
    more = relay.Feed(*piece, out);
    if (!out.empty() && relay.Opened()) record.Note(relay.Usage());
    if (!co_await send()) {
      client_failure = was_open ? "klien terputus" : "klien terputus saat membuka stream";
      break;
    }
  }
  record.Stop();
  // Let go of the upstream at once: it stops sending for a client that
  // left, and a finished or failed body has nothing more to give.
  call.Response = httpx::Response();

  in.DurationMs = sinceMillis(call.StartedAt);
  const billing::BilledUsage u = relay.Usage();
  // What the upstream delivered, as the row records and charges it.
  const auto delivered = [&] {
    takeUsage(in, u);
    in.BYOK = byokFromCall(call);
    noteOverrun(rc.held, in);
  };
  const streamEnd end = endOfStream(read_error, !relay.Failure().empty(), !client_failure.empty());
  if (end == streamEnd::Canceled) {
    // The relay's task is being torn down, so nothing more is written; what
    // reached the client is charged as for a client that left. The
    // settlement runs to its end all the same: Asio's throw on awaiting in
    // a cancelled task is held off until it has.
    delivered();
    in.Outcome = sqlcgen::UsageOutcome::ABORTED;
    in.CommitTrigger = sqlcgen::CommitTrigger::ABORT;
    in.ErrorMessage = "relay dibatalkan";
    Result<void> canceled = Fail(std::move(*read_error));
    const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_await settleCall(std::make_shared<const billing::CommitInput>(std::move(in)), "v1: commit stream gagal",
                        call, std::move(canceled));
    co_await boost::asio::this_coro::throw_if_cancelled(throws);
    co_return;
  }
  if (end == streamEnd::Failed) {
    // The read's error when a read failed, else the failure the upstream
    // sent.
    Error failed = read_error ? std::move(*read_error) : Error::New(relay.Failure());
    const std::string failure = failed.message();
    in.Outcome = sqlcgen::UsageOutcome::ERROR;
    in.CommitTrigger = sqlcgen::CommitTrigger::ON_ERROR;
    in.ErrorMessage = failure;
    if (relay.Opened()) {
      // The upstream bills what it delivered before it broke off, and the
      // caller has it: charged as delivered, like any other answer (an
      // own-key call by its key's quota and fee).
      delivered();
    } else {
      // Nothing reached the caller: nothing is charged.
      in.UsageSource = sqlcgen::UsageSource::MINIMUM;
      in.NoCharge = true;
    }
    Result<void> ended = Fail(std::move(failed));
    co_await settleCall(std::make_shared<const billing::CommitInput>(std::move(in)), "v1: commit stream gagal",
                        call, std::move(ended));
    relay.Fail(out, kStreamFailed);
    co_await send();
    co_return;
  }

  delivered();
  if (end == streamEnd::ClientLeft) {
    // The client left: what the upstream delivered until then is charged.
    in.Outcome = sqlcgen::UsageOutcome::ABORTED;
    in.CommitTrigger = sqlcgen::CommitTrigger::ABORT;
    in.ErrorMessage = client_failure;
    co_await settleCall(std::make_shared<const billing::CommitInput>(std::move(in)), "v1: commit stream gagal",
                        call, Ok());
    co_return;
  }
  in.Outcome = sqlcgen::UsageOutcome::SUCCESS;
  in.CommitTrigger = sqlcgen::CommitTrigger::ON_FINISH;
  in.TtfbMs = call.TTFBMs;
  co_await settleCall(std::make_shared<const billing::CommitInput>(std::move(in)), "v1: commit stream gagal",
                      call, Ok());
  activity_->TouchAsync(rc.principal->UserID);
  relay.Finish(out, u);
  co_await send();
}

}  // namespace qv::web::api
