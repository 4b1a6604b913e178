// The circuit breaker of each upstream account: a JSON record in Redis
// (the authority) mirrored into the account's row (what the admin pages
// read, and what rebuilds a lost record).
//
// Every change goes through one script (lua/pool_circuit.lua), so the
// processes sharing an account change its circuit one after the other: the
// look that admits calls (and hands out the one probe of a circuit that has
// cooled down), and the outcome of each call.
#include <algorithm>
#include <limits>

#include "catalog/service/snapshot.hpp"
#include "core/cancel.hpp"
#include "core/text.hpp"
#include "pool/internal.hpp"
#include "pool/pool.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a new/delete mismatch
// once it inlines their release into these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::pool {
namespace {

using namespace std::chrono_literals;
using detail::CircuitRecord;

constexpr std::string_view kClosed = "CLOSED";
constexpr std::string_view kOpen = "OPEN";
constexpr auto kCredentialCooldown = 24h;
constexpr auto kMinRateCooldown = std::chrono::milliseconds(30s);
constexpr auto kMaxRateCooldown = std::chrono::milliseconds(300s);
constexpr auto kOpenCooldown = 60s;
constexpr std::int64_t kFailureThreshold = 5;
constexpr auto kRecordLife = 24h;
// How long the one probe of a cooled-down circuit holds the others back
// when its outcome never comes (its caller's process stopped, say).
constexpr auto kProbeLife = 10s;

std::int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

template <class D>
std::string countOf(D d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

const std::string& recordLifeArg() {
  static const std::string s = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRecordLife).count());
  return s;
}

// The row's mirror of the record, as the script rebuilds a missing one
// from: its state, failure count and cooldown end.
void addRowArgs(std::vector<std::string>& args, const catalog::SnapshotRoute& r) {
  args.emplace_back(sqlcgen::ToString(r.Row.CircuitState));
  args.push_back(std::to_string(r.Row.FailureCount));
  args.push_back(r.Row.CooldownUntil ? std::to_string(r.Row.CooldownUntil->time_since_epoch().count()) : "0");
}

std::string_view kindArg(detail::FailKind kind) {
  switch (kind) {
    case detail::FailKind::Credential: return "credential";
    case detail::FailKind::RateLimit: return "rate";
    case detail::FailKind::Other: break;
  }
  return "other";
}

// The row's copy of a record: no cooldown and no text as NULL, the text cut
// to the column's width in characters, the count held within 32 bits.
template <class Params>
Params mirrorParams(const std::string& account, const CircuitRecord& rec) {
  Params p;
  p.ID = account;
  if (!sqlcgen::FromString(rec.State, p.CircuitState)) p.CircuitState = sqlcgen::CircuitState::OPEN;
  if (rec.CooldownUntilMs > 0) p.CooldownUntil = sqlcgen::Time(std::chrono::milliseconds(rec.CooldownUntilMs));
  p.FailureCount = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      rec.Failures, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  if (!rec.LastError.empty()) p.LastError = detail::truncateChars(rec.LastError, detail::kMirrorErrorChars);
  return p;
}

}  // namespace

bool Service::mirrorClosed(const catalog::SnapshotRoute& r) {
  const std::string_view state = sqlcgen::ToString(r.Row.CircuitState);
  return state.empty() || state == kClosed;
}

bool Service::cleanMirror(const catalog::SnapshotRoute& r) {
  return mirrorClosed(r) && !r.Row.CooldownUntil && r.Row.FailureCount == 0;
}

std::vector<Service::Admission> Service::admitByRow(const std::vector<RoutePtr>& rows) const {
  // Without Redis the rows decide: closed lets through, a cooldown still
  // running refuses, anything else goes as a probe.
  std::vector<Admission> out;
  out.reserve(rows.size());
  const auto at = now();
  for (const auto& r : rows) {
    if (mirrorClosed(*r)) {
      out.push_back(Admission{true, false});
    } else if (sqlcgen::ToString(r->Row.CircuitState) == kOpen && r->Row.CooldownUntil &&
               unixMillis(at) < r->Row.CooldownUntil->time_since_epoch().count()) {
      out.push_back(Admission{false, false});
    } else {
      out.push_back(Admission{true, true});
    }
  }
  return out;
}

Task<std::vector<Service::Admission>> Service::admitCircuits(const std::vector<RoutePtr>& rows) {
  std::vector<Admission> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    const std::string& account = r->Row.AccountID;
    const std::vector<std::string> keys{CircuitKey(account), ProbeKey(account)};
    std::vector<std::string> args{"admit", std::to_string(unixMillis(now())), recordLifeArg(), countOf(kProbeLife)};
    args.reserve(7);
    addRowArgs(args, *r);
    auto got = co_await rdb_->EvalIntSlice(circuit_script_, keys, args);
    if (!got || got->size() != 1) {
      if (!got) log_->Warn("pool: baca circuit gagal", {{"account_id", account}, {"err", got.error()}});
      const std::vector<RoutePtr> one{r};
      out.push_back(admitByRow(one).front());
      continue;
    }
    const std::int64_t v = got->front();
    Admission a{v != 0, v == 2, v == 3};
    // What was read is this worker's view until its next look.
    if (a.clean) {
      board().Clear(account);
    } else {
      board().Suspect(account);
    }
    out.push_back(a);
  }
  co_return out;
}

Task<void> Service::RefreshCircuits() {
  for (const auto& account : board().OwnSuspects()) {
    auto got = co_await rdb_->GetString(CircuitKey(account));
    if (!got) {
      log_->Debug("pool: baca circuit gagal", {{"account_id", account}, {"err", got.error()}});
      co_return;
    }
    // No record: the row decides again (a reset removes the record).
    bool clean = !got->has_value();
    if (!clean) {
      const auto rec = detail::decodeCircuit(**got);
      clean = rec && rec->State == kClosed && rec->Failures == 0;
    }
    if (clean) board().Clear(account);
  }
}

Task<void> Service::releaseProbe(const std::string& account) {
  const std::vector<std::string> keys{ProbeKey(account)};
  auto r = co_await rdb_->Del(keys);
  if (!r) log_->Warn("pool: lepas probe gagal", {{"account_id", account}, {"err", r.error()}});
}

Task<void> Service::recordSuccess(const catalog::SnapshotRoute& r, bool probe,
                                  std::chrono::system_clock::time_point started) {
  const std::string& account = r.Row.AccountID;
  const std::vector<std::string> keys{CircuitKey(account), ProbeKey(account)};
  std::vector<std::string> args{"succeed", std::to_string(unixMillis(now())), recordLifeArg(),
                                std::to_string(unixMillis(started)), probe ? "1" : "0"};
  addRowArgs(args, r);
  auto got = co_await rdb_->Eval(circuit_script_, keys, args);
  if (!got) {
    log_->Warn("pool: simpan circuit gagal", {{"account_id", account}, {"err", got.error()}});
  } else if (!got->IsText()) {
    co_return;  // nothing to reset
  } else if (const auto rec = detail::decodeCircuit(got->str); rec && rec->State == kClosed && rec->Failures == 0) {
    board().Clear(account);
  }
  // Written (or unknown, Redis having failed): the row reads closed too.
  auto m = co_await store_->Q().MirrorAccountCircuitClosed(account);
  if (!m) log_->Warn("pool: mirror circuit CLOSED gagal", {{"account_id", account}, {"err", m.error()}});
}

Task<void> Service::recordFailure(bool probe, detail::FailKind kind, std::string message,
                                  std::chrono::milliseconds cooldown, const catalog::SnapshotRoute& r,
                                  std::chrono::system_clock::time_point started) {
  const auto at = now();
  if (started == std::chrono::system_clock::time_point{}) started = at;
  const std::string& account = r.Row.AccountID;
  std::chrono::milliseconds wait = kOpenCooldown;
  if (kind == detail::FailKind::Credential) wait = kCredentialCooldown;
  if (kind == detail::FailKind::RateLimit) wait = std::clamp(cooldown, kMinRateCooldown, kMaxRateCooldown);
  const std::vector<std::string> keys{CircuitKey(account), ProbeKey(account)};
  std::vector<std::string> args{"fail",
                                std::to_string(unixMillis(at)),
                                recordLifeArg(),
                                std::to_string(unixMillis(started)),
                                probe ? "1" : "0",
                                std::string(kindArg(kind)),
                                std::to_string(wait.count()),
                                std::to_string(kFailureThreshold),
                                std::string(CutUTF8(message, detail::kErrorTextBytes))};
  addRowArgs(args, r);
  auto got = co_await rdb_->Eval(circuit_script_, keys, args);
  const bool disable = kind == detail::FailKind::Credential;
  std::optional<CircuitRecord> rec;
  if (!got) {
    log_->Warn("pool: simpan circuit gagal", {{"account_id", account}, {"err", got.error()}});
  } else if (got->IsText()) {
    rec = detail::decodeCircuit(got->str);
  }
  if (!rec && disable) {
    // A refused key disables the account even when Redis cannot say so.
    rec = CircuitRecord{std::string(kOpen), unixMillis(at + kCredentialCooldown), r.Row.FailureCount,
                        std::string(CutUTF8(message, detail::kErrorTextBytes)), unixMillis(at)};
  }
  if (!got) board().Suspect(account);  // unknown: the next call looks
  if (!rec) co_return;  // nothing counted
  // Every worker reads this account's circuit before a call until it reads
  // closed with no failure again.
  if (!(rec->State == kClosed && rec->Failures == 0)) board().Suspect(account);
  co_await mirror(account, disable, *rec);
  if (disable) {
    log_->Warn("pool: kredensial akun ditolak, akun dinonaktifkan",
               {{"account_id", account}, {"name", r.Row.AccountName}, {"pesan", message}});
    // The disabled account leaves every process's catalog snapshot at its
    // next poll instead of its next periodic rebuild.
    auto bumped = co_await rdb_->Incr(catalog::VersionKey(*rdb_));
    if (!bumped) log_->Warn("pool: naikkan versi katalog gagal", {{"account_id", account}, {"err", bumped.error()}});
  }
}

Task<void> Service::mirror(const std::string& account, bool disable, const CircuitRecord& rec) {
  Result<void> r;
  if (disable) {
    const auto p = mirrorParams<sqlcgen::MirrorAccountCircuitDisabledParams>(account, rec);
    r = co_await store_->Q().MirrorAccountCircuitDisabled(p);
  } else {
    const auto p = mirrorParams<sqlcgen::MirrorAccountCircuitParams>(account, rec);
    r = co_await store_->Q().MirrorAccountCircuit(p);
  }
  if (!r) log_->Warn("pool: mirror circuit gagal", {{"account_id", account}, {"err", r.error()}});
}

Task<CircuitStatesResult> Service::CircuitStates(std::vector<std::string> account_ids) {
  return CancelAsResult(circuitStates(std::move(account_ids)));
}

Task<CircuitStatesResult> Service::circuitStates(std::vector<std::string> account_ids) {
  CircuitStatesResult out;
  for (const auto& id : account_ids) {
    CircuitInfo info;
    auto got = co_await rdb_->GetString(CircuitKey(id));
    if (!got) {
      out.Err = std::move(got.error());
      co_return out;
    }
    if (*got) {
      if (auto rec = detail::decodeCircuit(**got)) {
        info.State = rec->State;
        info.Failures = rec->Failures;
        info.LastError = rec->LastError;
        if (rec->CooldownUntilMs > 0) {
          info.CooldownUntil = std::chrono::system_clock::time_point(std::chrono::milliseconds(rec->CooldownUntilMs));
        }
      }
    }
    out.States.emplace(id, std::move(info));
  }
  co_return out;
}

}  // namespace qv::pool
