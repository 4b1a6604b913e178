// Commits of answered calls that could not be written when their call
// ended (the database was down or stalled), kept in Redis beside the hold
// until a process writes them: the one that kept them, while it retries;
// the next one to start; or the sweeper. A request is written at most once,
// so whichever gets there first writes the row and the others find it.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <array>

#include "billing/ledger.hpp"
#include "billing/usage_row.hpp"
#include "core/cancel.hpp"
#include "platform/json/json.hpp"
#include "platform/postgres/error.hpp"

namespace qv::billing {
namespace {

namespace json = boost::json;

// The readers of one kept commit; ok turns false at the first member of
// the wrong type.
struct Reader {
  const json::object& o;
  bool ok = true;

  std::optional<std::string> Text(std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      ok = false;
      return std::nullopt;
    }
    return std::string(v->get_string());
  }
  std::optional<std::int64_t> Int(std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_int64()) {
      ok = false;
      return std::nullopt;
    }
    return v->get_int64();
  }
  bool Bool(std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return false;
    if (!v->is_bool()) {
      ok = false;
      return false;
    }
    return v->get_bool();
  }
  Decimal Amount(std::string_view key) {
    auto t = Text(key);
    if (!t) return Decimal();
    auto d = Decimal::Parse(*t);
    if (!d) {
      ok = false;
      return Decimal();
    }
    return *d;
  }
  template <class E>
  void Enum(std::string_view key, E& out) {
    if (auto t = Text(key); t && !sqlcgen::FromString(*t, out)) ok = false;
  }
};

// The charged counts of a commit, under their columns' names.
template <class Commit>
auto ExactCounts(Commit& in) {
  using Count = decltype(&in.TokensIn);
  return std::array<std::pair<std::string_view, Count>, 5>{{{"tokens_in", &in.TokensIn},
                                                           {"tokens_out", &in.TokensOut},
                                                           {"cache_read_tokens", &in.CacheReadTokens},
                                                           {"cache_write_tokens", &in.CacheWriteTokens},
                                                           {"images", &in.Images}}};
}

}  // namespace

std::string EncodeCommitInput(const CommitInput& in) {
  std::string out;
  qv::json::Writer w(out, {.escape_html = false});
  w.BeginObject();
  // The usage row's columns under their own names; its id and charge are
  // decided by the write that takes the commit. The row saturates counts to
  // 32 bits; the charge takes them whole.
  WriteUsageColumns(UsageRowOf(in), w,
                    {"id", "credits_charged", "tokens_in", "tokens_out", "cache_read_tokens", "cache_write_tokens",
                     "images"});
  for (const auto& [column, count] : ExactCounts(in)) {
    w.Key(column);
    w.Int(*count);
  }
  w.Key("cache_write_hour_tokens");
  w.Int(in.CacheWriteHourTokens);
  // Rates as exact decimal text.
  for (const auto& [key, rate] : {std::pair{"rate_in", &in.Rates.In}, std::pair{"rate_out", &in.Rates.Out},
                                  std::pair{"rate_per_image", &in.Rates.PerImage},
                                  std::pair{"rate_cache_read", &in.Rates.CacheRead},
                                  std::pair{"rate_cache_write", &in.Rates.CacheWrite},
                                  std::pair{"rate_cache_write_hour", &in.Rates.CacheWriteHour}}) {
    w.Key(key);
    w.String(rate->String());
  }
  w.Key("no_charge");
  w.Bool(in.NoCharge);
  if (in.BYOK) {
    w.Key("byok");
    w.BeginObject();
    w.Key("provider_key_id");
    w.String(in.BYOK->ProviderKeyID);
    w.Key("period_month");
    w.String(in.BYOK->PeriodMonth);
    w.Key("quota_limit");
    w.Int(in.BYOK->QuotaLimit);
    w.Key("fee_percent");
    w.String(in.BYOK->FeePercent.String());
    w.EndObject();
  }
  w.EndObject();
  return out;
}

std::optional<CommitInput> DecodeCommitInput(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  Reader r{v.get_object()};
  sqlcgen::UsageLog row;
  if (!GetUsageColumns(r.o, row)) return std::nullopt;
  // Commits kept by earlier builds name two columns as the commit does.
  if (!r.o.contains("organization_id")) row.OrganizationID = r.Text("org_id");
  if (!r.o.contains("user_provider_key_id")) row.UserProviderKeyID = r.Text("provider_key_id");
  CommitInput in;
  TakeUsageRow(std::move(row), in);
  for (const auto& [column, count] : ExactCounts(in)) {
    if (auto n = r.Int(column)) *count = *n;
  }
  in.CacheWriteHourTokens = r.Int("cache_write_hour_tokens").value_or(0);
  // A commit kept by a build that did not price cache tokens has no cache
  // rates: it is charged as that build would have charged it.
  in.Rates = Rates{.In = r.Amount("rate_in"),
                   .Out = r.Amount("rate_out"),
                   .PerImage = r.Amount("rate_per_image"),
                   .CacheRead = r.Amount("rate_cache_read"),
                   .CacheWrite = r.Amount("rate_cache_write"),
                   .CacheWriteHour = r.Amount("rate_cache_write_hour")};
  in.NoCharge = r.Bool("no_charge");
  if (const json::value* b = r.o.if_contains("byok"); b != nullptr && !b->is_null()) {
    if (!b->is_object()) return std::nullopt;
    Reader br{b->get_object()};
    BYOK own;
    own.ProviderKeyID = br.Text("provider_key_id").value_or("");
    own.PeriodMonth = br.Text("period_month").value_or("");
    const auto quota = br.Int("quota_limit").value_or(0);
    if (quota < INT32_MIN || quota > INT32_MAX) return std::nullopt;
    own.QuotaLimit = static_cast<std::int32_t>(quota);
    own.FeePercent = br.Amount("fee_percent");
    if (!br.ok) return std::nullopt;
    in.BYOK = std::move(own);
  }
  if (!r.ok || in.RequestID.empty()) return std::nullopt;
  return in;
}

namespace {

// How many owners' sets one sweep takes from its scan: far more than there
// are organisations with calls running at once, and a bound on the memory
// and time of one run should there ever be more (the rest wait a run).
constexpr int kMaxOwnersPerSweep = 1 << 20;

}  // namespace

Task<Result<void>> Ledger::Keep(const CommitInput& in) const {
  const BillingKeys k = keys(OwnerTag(in.UserID, in.OrgID));
  const std::vector<std::string> keys{k.Kept(in.RequestID), k.KeptSet()};
  std::vector<std::string> args{EncodeCommitInput(in), std::to_string(std::chrono::milliseconds(kHoldKeep).count()),
                                std::to_string(NowMillis()), in.RequestID};
  auto r = co_await rdb_->EvalInt(keepScript_, keys, args);
  if (!r) {
    noteUnkept(in.RequestID, std::move(args[0]));
    co_return Fail(Wrap("billing: simpan commit tertunda", r.error()));
  }
  Written(in.RequestID);
  noteKept(in.RequestID);
  co_return Ok();
}

Task<Result<void>> Ledger::Kept(const CommitInput& in) const {
  co_return co_await keptDone(keys(OwnerTag(in.UserID, in.OrgID)), in.RequestID);
}

Task<Result<void>> Ledger::keptDone(const BillingKeys& k, const std::string& request_id) const {
  Written(request_id);
  const std::vector<std::string> keys{k.Kept(request_id), k.KeptSet()};
  const std::vector<std::string> args{request_id};
  auto r = co_await rdb_->EvalInt(keptDoneScript_, keys, args);
  if (!r) co_return Fail(Wrap("billing: hapus commit tertunda", r.error()));
  co_return Ok();
}

Task<Result<std::vector<std::string>>> Ledger::Owners(std::string_view kind) const {
  // Owner tags are ids: no braces, so the tag is the text between the
  // first pair of them.
  const std::string pattern = rdb_->Namespace() + ":{*}:billing:" + std::string(kind);
  auto found = co_await rdb_->ScanKeys(pattern, kMaxOwnersPerSweep);
  if (!found) co_return Fail(found.error());
  std::vector<std::string> owners;
  owners.reserve(found->size());
  for (const std::string& key : *found) {
    const auto open = key.find('{', rdb_->Namespace().size());
    const auto close = key.find('}', open);
    if (open == std::string::npos || close == std::string::npos || close == open + 1) continue;
    owners.push_back(key.substr(open + 1, close - open - 1));
  }
  co_return owners;
}

Task<Result<Ledger::KeptCounts>> Ledger::CountKept() const {
  KeptCounts out;
  // Named, not braced: a braced list does not outlive a suspension here.
  const std::array<std::string_view, 2> kinds{"kept", "dead"};
  for (const std::string_view what : kinds) {
    auto owners = co_await Owners(what);
    if (!owners) co_return Fail(owners.error());
    std::vector<BillingKeys> sets;
    sets.reserve(owners->size() + 1);
    sets.push_back(keys("", true));
    for (const std::string& o : *owners) sets.push_back(keys(o));
    for (const BillingKeys& k : sets) {
      // Named first: g++ 12 destroys a ?: temporary inside co_await twice.
      const std::string set = what == "kept" ? k.KeptSet() : k.DeadSet();
      auto n = co_await rdb_->ZCard(set);
      if (!n) co_return Fail(n.error());
      (what == "kept" ? out.Kept : out.Dead) += *n;
    }
  }
  co_return out;
}

Task<Result<Ledger::KeptCopy>> Ledger::kept(const BillingKeys& k, const std::string& request_id) const {
  auto raw = co_await rdb_->GetString(k.Kept(request_id));
  if (!raw) co_return Fail(raw.error());
  KeptCopy out;
  if (!*raw) co_return out;
  if (auto in = DecodeCommitInput(**raw)) {
    out.State = KeptCopy::State::Present;
    out.In = std::move(*in);
  } else {
    out.State = KeptCopy::State::Unreadable;
    // Most likely a newer build's commit during a deploy: it stays, with
    // its hold, for a process that can write it.
    log_->Error("billing: commit tertunda tidak dapat dibaca, dibiarkan",
                {{"request_id", request_id}, {"commit", **raw}});
  }
  co_return out;
}

namespace {

// The first commit of an answered call, as the watch beside it sees it.
struct FirstCommit {
  FirstCommit(const boost::asio::any_io_executor& ex, std::shared_ptr<const Ledger> l,
              std::shared_ptr<const CommitInput> c, std::chrono::steady_clock::time_point keep,
              std::chrono::steady_clock::time_point limit, logger::Logger& logs)
      : watch(ex), ledger(std::move(l)), in(std::move(c)), keepAt(keep), limitAt(limit), log(logs) {}
  boost::asio::steady_timer watch;        // the next look at the commit
  boost::asio::cancellation_signal stop;  // ends a commit past its limit
  std::shared_ptr<const Ledger> ledger;
  std::shared_ptr<const CommitInput> in;
  std::chrono::steady_clock::time_point keepAt;
  std::chrono::steady_clock::time_point limitAt;
  logger::Logger& log;  // the ledger's, which lives as long
  std::optional<Result<CommitResult>> result;  // the commit's answer
  bool done = false;     // the commit returned
  bool written = false;  // ... with its row written
  bool keeping = false;
  bool timedOut = false;
  bool keepEnded = false;
  bool keptOK = false;
};

// How many kept commits one run of WriteKept may see refused before it
// leaves the rest for the next run.
constexpr int kKeptRefusalsPerRun = 8;

// How often a first commit's watch looks whether the process stops.
constexpr std::chrono::milliseconds kKeepPoll{250};

// Keeps the copy of a first commit still running; settling counts it as
// under way until it ends.
Task<void> KeepCopy(std::shared_ptr<FirstCommit> st, std::shared_ptr<void> settling) {
  const Ledger& l = *st->ledger;
  auto k = co_await l.Keep(*st->in);
  st->keepEnded = true;
  if (!k) {
    if (st->written) {
      l.Written(st->in->RequestID);
    } else {
      st->log.Error("billing: simpan commit tertunda gagal", {{"request_id", st->in->RequestID}, {"err", k.error()}});
    }
    co_return;
  }
  st->keptOK = true;
  // Written while the copy was on its way: the copy has nothing to guard.
  if (st->written) {
    if (auto done = co_await l.Kept(*st->in); !done) {
      st->log.Warn("billing: hapus commit tertunda gagal", {{"request_id", st->in->RequestID}, {"err", done.error()}});
    }
  }
  (void)settling;
}

// Looks at a first commit still running: keeps its copy once keep_after
// has passed or the process stops, stops it past its limit, and sets the
// timer for the next look. A plain timer handler, not a task: nearly every
// commit returns before its first look is due, and the look is then only
// cancelled.
void Watch(const std::shared_ptr<FirstCommit>& st) {
  const auto now = std::chrono::steady_clock::now();
  if (!st->keeping && (now >= st->keepAt || st->ledger->Draining())) {
    st->keeping = true;
    boost::asio::co_spawn(st->watch.get_executor(), KeepCopy(st, st->ledger->Settling()), boost::asio::detached);
  }
  if (!st->timedOut && now >= st->limitAt) {
    // The commit answers ErrDeadlineExceeded once it has stopped.
    st->timedOut = true;
    st->stop.emit(boost::asio::cancellation_type::terminal);
  }
  auto next = std::chrono::steady_clock::time_point::max();
  if (!st->keeping) next = std::min(st->keepAt, now + kKeepPoll);
  if (!st->timedOut) next = std::min(next, st->limitAt);
  if (next == std::chrono::steady_clock::time_point::max()) return;
  st->watch.expires_at(next);
  st->watch.async_wait([st](const boost::system::error_code& ec) {
    if (!ec && !st->done) Watch(st);
  });
}

}  // namespace

Task<Result<CommitResult>> Ledger::CommitKeeping(std::shared_ptr<const Ledger> ledger,
                                                 std::shared_ptr<const CommitInput> in, HoldRelease release,
                                                 std::chrono::steady_clock::duration limit,
                                                 std::chrono::steady_clock::duration keep_after) {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  auto st = std::make_shared<FirstCommit>(ex, ledger, in, started + keep_after, started + limit,
                                          *ledger->log_);
  Watch(st);
  // The commit runs as a task of its own, stopped only by its watch past
  // its limit; the caller's cancellation reaches neither it nor this wait,
  // and Asio's throw on awaiting in a cancelled task is held off until the
  // commit's answer is back.
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  // The commit's task keeps the watch (and the signal its cancellation
  // hangs on) for as long as it lives.
  auto [thrown] = co_await boost::asio::co_spawn(
      ex, ledger->commit(in, release, st->result),
      boost::asio::bind_cancellation_slot(
          st->stop.slot(), boost::asio::consign(boost::asio::as_tuple(boost::asio::use_awaitable), st)));
  if (thrown || !st->result) st->result = Fail("billing: commit: gagal tak terduga");
  Result<CommitResult>& r = *st->result;
  st->done = true;
  st->written = r.has_value();
  st->watch.cancel();
  if (!r && st->timedOut) r = Fail(ErrDeadlineExceeded);
  if (r && st->keepEnded && st->keptOK) {
    // As rare as a commit that took a second: run to its end like the rest.
    if (auto done = co_await Uncancellable(ledger->Kept(*in)); !done) {
      ledger->log_->Warn("billing: hapus commit tertunda gagal", {{"request_id", in->RequestID}, {"err", done.error()}});
    }
  } else if (r && st->keeping) {
    ledger->Written(in->RequestID);
  }
  co_await boost::asio::this_coro::throw_if_cancelled(throws);
  co_return std::move(r);
}

Task<Result<bool>> Ledger::writeKept(const BillingKeys& k, const std::string& request_id) const {
  auto copy = co_await kept(k, request_id);
  if (!copy) co_return Fail(copy.error());
  if (copy->State == KeptCopy::State::Unreadable) co_return false;
  if (copy->State == KeptCopy::State::Absent) {
    // Written and dropped meanwhile: nothing left to write.
    if (auto done = co_await keptDone(k, request_id); !done) co_return Fail(done.error());
    co_return true;
  }
  // A commit an earlier release kept has its hold under the untagged keys:
  // released here, where the commit would release the tagged ones.
  const bool legacy = k.Legacy();
  const HoldRelease by = legacy ? HoldRelease::ByCaller : HoldRelease::Now;
  auto r = co_await Commit(copy->In, by);
  if (!r) {
    // A constraint the row breaks is broken on every try (a key deleted
    // for good, say): such a commit must not keep its hold for ever.
    if (const auto* se = r.error().As<postgres::ServerError>(); se != nullptr && se->sqlstate.starts_with("23")) {
      co_await refusedForGood(k, copy->In, r.error());
    }
    co_return false;
  }
  if (legacy && copy->In.OrgID && !copy->In.OrgID->empty()) {
    const std::string& org = *copy->In.OrgID;
    const BillingKeys old = keys(org, true);
    if (auto rel = co_await release(old, org, request_id, nullptr); !rel) {
      log_->Warn("billing: release hold setelah commit gagal", {{"request_id", request_id}, {"err", rel.error()}});
    } else {
      const std::vector<std::string> info{old.HoldInfo(request_id)};
      (void)co_await rdb_->Del(info);
    }
  }
  if (auto done = co_await keptDone(k, request_id); !done) co_return Fail(done.error());
  co_return true;
}

Task<void> Ledger::holdStays(const BillingKeys& k, const std::string& request_id) const {
  // The kept commit is the owner's (an organisation's: every hold has one).
  const std::vector<std::string> keys{k.Hold(request_id), k.HoldInfo(request_id), k.Holds(), k.Kept(request_id),
                                      k.KeptSet()};
  const std::vector<std::string> args{std::to_string(std::chrono::milliseconds(kHoldKeep).count())};
  if (auto r = co_await rdb_->EvalInt(holdStayScript_, keys, args); !r) {
    log_->Warn("billing: perpanjang hold gagal", {{"request_id", request_id}, {"err", r.error()}});
  }
}

Task<void> Ledger::refusedForGood(const BillingKeys& k, const CommitInput& in, const Error& err) const {
  const std::string& req = in.RequestID;
  const std::vector<std::string> moving{k.KeptRefused(req), k.Kept(req), k.KeptSet(), k.Dead(req), k.DeadSet()};
  const std::vector<std::string> args{std::to_string(kKeptRefusalsToMove),
                                      std::to_string(std::chrono::milliseconds(kHoldKeep).count()), req,
                                      std::to_string(NowMillis())};
  auto moved = co_await rdb_->EvalInt(keptRefusedScript_, moving, args);
  if (!moved) {
    log_->Warn("billing: hitung penolakan commit tertunda gagal", {{"request_id", req}, {"err", moved.error()}});
    co_return;
  }
  if (*moved != 1) co_return;
  // A dead letter is the operator's, no longer a commit this process hands on.
  Written(req);
  log_->Error("billing: commit tertunda selalu ditolak database, dipindahkan",
              {{"request_id", req}, {"err", err}, {"commit", EncodeCommitInput(in)}});
  if (in.OrgID && !in.OrgID->empty()) {
    if (auto rel = co_await release(keys(*in.OrgID, k.Legacy()), *in.OrgID, req, nullptr); !rel) {
      log_->Warn("billing: release hold commit yang dipindahkan gagal", {{"request_id", req}, {"err", rel.error()}});
    }
  }
}

Task<Result<int>> Ledger::writeKeptSet(const BillingKeys& set, int& refused) const {
  auto members = co_await rdb_->ZRangeByScore(set.KeptSet(), "-inf", "+inf");
  if (!members) co_return Fail(members.error());
  int written = 0;
  for (const std::string& req : *members) {
    if (refused >= kKeptRefusalsPerRun) break;
    auto w = co_await writeKept(set, req);
    if (!w) co_return Fail(w.error());
    if (!*w) {
      // One commit the database refuses must not hold back the others; a
      // database that refuses them all is not asked for every one.
      log_->Warn("billing: commit tertunda belum dapat ditulis", {{"request_id", req}});
      ++refused;
      continue;
    }
    ++written;
  }
  co_return written;
}

Task<Result<int>> Ledger::WriteKept() const {
  auto owners = co_await Owners("kept");
  if (!owners) co_return Fail(owners.error());
  std::vector<BillingKeys> sets;
  sets.reserve(owners->size() + 1);
  for (const std::string& o : *owners) sets.push_back(keys(o));
  // What an earlier release kept, under its one untagged set.
  sets.push_back(keys("", true));
  int written = 0;
  int refused = 0;
  for (const BillingKeys& set : sets) {
    auto n = co_await writeKeptSet(set, refused);
    if (!n) co_return Fail(n.error());
    written += *n;
    if (refused >= kKeptRefusalsPerRun) break;
  }
  co_return written;
}

}  // namespace qv::billing
