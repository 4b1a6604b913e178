// The circuit breaker of each upstream account: a JSON record in Redis
// (the authority) mirrored into the account's row (what the admin pages
// read, and what rebuilds a lost record).
//
// No lock is taken: loading, changing and saving a record are separate
// commands, so two failures of one account at the same moment may count
// once, and the last write wins. The probe marker, written only when
// absent, is the one exclusive step.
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
constexpr auto kProbeLife = 10s;

std::int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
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

Task<CircuitRecord> Service::loadCircuit(const catalog::SnapshotRoute& r) {
  auto got = co_await rdb_->GetString(CircuitKey(r.Row.AccountID));
  std::optional<std::string> stored;
  if (got) stored = std::move(*got);
  co_return co_await circuitOf(r, stored);
}

bool Service::mirrorClosed(const catalog::SnapshotRoute& r) {
  const std::string_view state = sqlcgen::ToString(r.Row.CircuitState);
  return state.empty() || state == kClosed;
}

bool Service::cleanMirror(const catalog::SnapshotRoute& r) {
  return mirrorClosed(r) && !r.Row.CooldownUntil && r.Row.FailureCount == 0;
}

Task<CircuitRecord> Service::circuitOf(const catalog::SnapshotRoute& r, const std::optional<std::string>& stored) {
  if (stored) {
    if (auto rec = detail::decodeCircuit(*stored)) co_return std::move(*rec);
  }
  // No readable record: the row's mirror, written back when it is not
  // CLOSED so that every process sees the same state from now on.
  CircuitRecord rec;
  rec.State = std::string(sqlcgen::ToString(r.Row.CircuitState));
  if (rec.State.empty()) rec.State = std::string(kClosed);
  rec.Failures = r.Row.FailureCount;
  if (r.Row.CooldownUntil) rec.CooldownUntilMs = r.Row.CooldownUntil->time_since_epoch().count();
  if (rec.State != kClosed) co_await saveCircuit(r.Row.AccountID, rec);
  co_return rec;
}

Task<void> Service::saveCircuit(const std::string& account, const CircuitRecord& rec) {
  const std::string value = detail::encodeCircuit(rec);
  auto set = co_await rdb_->SetString(CircuitKey(account), value, kRecordLife);
  if (!set) log_->Warn("pool: simpan circuit gagal", {{"account_id", account}, {"err", set.error()}});
}

Task<Service::Admission> Service::acquire(const catalog::SnapshotRoute& r, const CircuitRecord& rec) {
  if (rec.State == kClosed) co_return Admission{true, false};
  if (rec.State == kOpen && unixMillis(now()) < rec.CooldownUntilMs) co_return Admission{false, false};
  // Cooldown over, or a state the pool does not write (HALF_OPEN).
  co_return co_await tryProbe(r.Row.AccountID);
}

Task<Service::Admission> Service::tryProbe(const std::string& account) {
  auto set = co_await rdb_->SetStringNX(ProbeKey(account), "1", kProbeLife);
  // Without Redis the account is let through: the database's view decides.
  if (!set || *set) co_return Admission{true, true};
  co_return Admission{false, false};
}

Task<void> Service::recordSuccess(const std::string& account) {
  const std::vector<std::string> keys{CircuitKey(account), ProbeKey(account)};
  (void)co_await rdb_->Del(keys);
  auto r = co_await store_->Q().MirrorAccountCircuitClosed(account);
  if (!r) log_->Warn("pool: mirror circuit CLOSED gagal", {{"account_id", account}, {"err", r.error()}});
}

Task<void> Service::recordFailure(bool probe, detail::FailKind kind, std::string message,
                                  std::chrono::milliseconds cooldown, const catalog::SnapshotRoute& r) {
  const auto at = now();
  const std::string& account = r.Row.AccountID;
  CircuitRecord rec = co_await loadCircuit(r);
  rec.LastError = std::string(CutUTF8(message, detail::kErrorTextBytes));
  bool disable = false;
  switch (kind) {
    case detail::FailKind::Credential:
      rec.State = std::string(kOpen);
      rec.CooldownUntilMs = unixMillis(at + kCredentialCooldown);
      disable = true;
      break;
    case detail::FailKind::RateLimit:
      rec.State = std::string(kOpen);
      rec.CooldownUntilMs = unixMillis(at + std::clamp(cooldown, kMinRateCooldown, kMaxRateCooldown));
      break;
    case detail::FailKind::Other:
      ++rec.Failures;
      if (probe || rec.Failures >= kFailureThreshold) {
        rec.State = std::string(kOpen);
        rec.CooldownUntilMs = unixMillis(at + kOpenCooldown);
        if (probe) rec.Failures = kFailureThreshold;
      } else {
        // Closed again (a late report may find it OPEN); the cooldown stays.
        rec.State = std::string(kClosed);
      }
      break;
  }
  co_await saveCircuit(account, rec);
  co_await mirror(account, disable, rec);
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
