// Care of holds whose calls did not end normally.
//
// A hold's value and information are kept well past its expiry score
// (kHoldKeep against kHoldTTL), so when the sweeper reaches an expired
// member both are still there: the amount leaves the organisation's held
// counter and the request gets its aborted usage row, however the call
// ended (a server stopped mid-call, a call longer than the hold). A call
// that was answered but whose commit could not be written has it kept
// beside the hold: that is what gets written, with its real usage. A stream
// keeps in the hold's value a record of what it has delivered, and moves
// the hold's expiry on with each record: a hold that expires after all
// belongs to a process that stopped, and its stream is charged what it
// last recorded. A hold an earlier release placed keeps a bare amount,
// with its information (JSON) under a key of its own.
#include "billing/ledger.hpp"

namespace qv::billing {

namespace {

constexpr std::string_view kCutByStop = "proses gateway berhenti saat stream berjalan";

}  // namespace

Task<Result<bool>> Ledger::RecordDelivered(const CommitInput& delivered) const {
  if (!delivered.OrgID || delivered.OrgID->empty()) co_return false;
  const std::int64_t expiry = NowMillis() + std::chrono::duration_cast<std::chrono::milliseconds>(kHoldTTL).count();
  const BillingKeys k = keys(*delivered.OrgID);
  const std::vector<std::string> keys{k.Hold(delivered.RequestID), k.Holds()};
  const std::vector<std::string> args{EncodeCommitInput(delivered), holdMember(*delivered.OrgID, delivered.RequestID),
                                      std::to_string(expiry)};
  auto r = co_await rdb_->EvalInt(deliveredScript_, keys, args);
  if (!r) co_return Fail(Wrap("billing: catat stream terkirim", r.error()));
  co_return *r == 1;
}

Task<std::optional<HoldInfo>> Ledger::holdInfo(const BillingKeys& k, const std::string& request_id) const {
  auto raw = co_await rdb_->GetString(k.Hold(request_id));
  if (!raw || !*raw) co_return std::nullopt;
  if (auto held = DecodeHoldValue(**raw)) co_return std::move(held->Info);
  const std::string& v = **raw;
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) co_return std::nullopt;
  auto info = co_await rdb_->GetString(k.HoldInfo(request_id));
  if (!info || !*info) co_return std::nullopt;
  co_return DecodeHoldInfo(**info);
}

Task<bool> Ledger::AbortOrphan(const BillingKeys& k, const std::string& org_id, const std::string& request_id) const {
  // An answered call whose commit is kept has its real usage to write, not
  // an aborted row: it is written here, or its hold waits for the next run.
  auto pending = co_await kept(k, request_id);
  if (!pending) co_return false;
  if (pending->State != KeptCopy::State::Absent) {
    auto w = co_await writeKept(k, request_id);
    co_return w && *w;
  }
  auto info = co_await holdInfo(k, request_id);
  if (!info || info->Withdrawal) co_return true;
  // The commit releases a tagged hold itself (raising the consumed mark
  // with it); one an earlier release placed is released by the sweep.
  const HoldRelease by = k.Legacy() ? HoldRelease::ByCaller : HoldRelease::Now;
  auto settled = co_await AlreadySettled(request_id);
  if (!settled || *settled) co_return true;

  // A stream whose process stopped: what it delivered is charged, as its
  // own commit would have charged it.
  if (!info->Delivered.empty()) {
    if (auto cut = DecodeCommitInput(info->Delivered); cut && cut->RequestID == request_id) {
      cut->Outcome = sqlcgen::UsageOutcome::ABORTED;
      cut->CommitTrigger = sqlcgen::CommitTrigger::SWEEPER;
      cut->ErrorMessage = std::string(kCutByStop);
      if (auto done = co_await Commit(std::move(*cut), by); !done) {
        log_->Warn("billing: sweep commit stream terpotong gagal", {{"request_id", request_id}, {"err", done.error()}});
        co_return false;
      }
      co_return true;
    }
    log_->Error("billing: catatan stream terkirim tidak dapat dibaca", {{"request_id", request_id}});
  }

  CommitInput in;
  in.RequestID = request_id;
  in.UserID = info->UserID;
  in.OrgID = info->OrgID.empty() ? org_id : info->OrgID;
  if (!info->APIKeyID.empty()) in.APIKeyID = info->APIKeyID;
  in.ModelID = info->ModelID;
  in.Streamed = info->Streamed;
  in.Outcome = sqlcgen::UsageOutcome::ABORTED;
  in.UsageSource = sqlcgen::UsageSource::MINIMUM;
  in.CommitTrigger = sqlcgen::CommitTrigger::SWEEPER;
  in.BillingMode = sqlcgen::BillingMode::AUTO;
  in.NoCharge = true;
  if (auto done = co_await Commit(std::move(in), by); !done) {
    // The hold stays for the next run, so the call still gets its row.
    log_->Warn("billing: sweep commit gagal", {{"request_id", request_id}, {"err", done.error()}});
    co_return false;
  }
  co_return true;
}

Task<Result<int>> Ledger::Sweep() const {
  if (auto w = co_await WriteKept(); !w) {
    log_->Warn("billing: tulis commit tertunda gagal", {{"err", w.error()}});
  }
  auto owners = co_await Owners("holds");
  if (!owners) co_return Fail(owners.error());
  const std::string now = std::to_string(NowMillis());
  int released = 0;
  for (const std::string& owner : *owners) {
    auto n = co_await sweepHolds(keys(owner), now);
    if (!n) co_return Fail(n.error());
    released += *n;
  }
  // The holds an earlier release listed in its one set for everyone.
  auto n = co_await sweepHolds(keys("", true), now);
  if (!n) co_return Fail(n.error());
  co_return released + *n;
}

Task<Result<int>> Ledger::sweepHolds(const BillingKeys& set, const std::string& now) const {
  auto members = co_await rdb_->ZRangeByScore(set.Holds(), "-inf", now);
  if (!members) co_return Fail(members.error());
  int released = 0;
  for (const std::string& m : *members) {
    auto parts = splitMember(m);
    if (parts.OrgID.empty() || parts.RequestID.empty()) continue;
    // A set of an owner lists that owner's holds only; the one set an
    // earlier release kept names each hold's organisation in its member.
    const BillingKeys k = set.Legacy() ? keys(parts.OrgID, true) : set;
    if (!co_await AbortOrphan(k, parts.OrgID, parts.RequestID)) {
      // It stays for a later run: its value and information must still be
      // there then, or its amount would stay in the held counter for good.
      co_await holdStays(k, parts.RequestID);
      continue;
    }
    if (auto rel = co_await release(k, parts.OrgID, parts.RequestID, nullptr); !rel) {
      log_->Warn("billing: sweep release gagal", {{"request_id", parts.RequestID}, {"err", rel.error()}});
      continue;
    }
    // The information an earlier release kept beside the hold goes with it.
    const std::vector<std::string> info{k.HoldInfo(parts.RequestID)};
    (void)co_await rdb_->Del(info);
    ++released;
  }
  co_return released;
}

Task<Result<int>> Ledger::Reconcile() const {
  auto owners = co_await Owners("holds");
  if (!owners) co_return Fail(owners.error());
  int repaired = 0;
  for (const std::string& owner : *owners) repaired += co_await reconcileHolds(keys(owner));
  repaired += co_await reconcileHolds(keys("", true));
  co_return repaired;
}

Task<int> Ledger::reconcileHolds(const BillingKeys& set) const {
  auto members = co_await rdb_->ZRangeByScore(set.Holds(), "-inf", "+inf");
  if (!members) co_return 0;
  int repaired = 0;
  for (const std::string& m : *members) {
    auto parts = splitMember(m);
    if (!parts.ok || parts.RequestID.empty()) continue;
    // A set of an owner lists that owner's holds only; the one set an
    // earlier release kept names each hold's organisation in its member.
    const BillingKeys k = set.Legacy() ? keys(parts.OrgID, true) : set;
    const std::string key = k.Hold(parts.RequestID);
    auto ttl = co_await rdb_->PTTL(key);
    if (!ttl) continue;
    if (*ttl >= Duration::zero()) {
      if (*ttl < std::chrono::seconds(1)) ++repaired;
      continue;
    }
    // No expiry, or no value at all: a lost value comes back from the
    // information an earlier release kept beside it, so the amount can
    // still leave the held counter; a value of this release is gone with
    // what it held, and "0" leaves the counter as it is.
    std::string value = "0";
    if (auto current = co_await rdb_->GetString(key); current && *current) {
      value = **current;
    } else if (auto raw = co_await rdb_->GetString(k.HoldInfo(parts.RequestID)); raw && *raw) {
      if (auto info = DecodeHoldInfo(**raw)) {
        if (auto est = Decimal::Parse(info->Estimate); est && est->Sign() > 0) {
          value = std::to_string(money::Micro(*est));
        }
      }
    }
    if (auto written = co_await rdb_->SetString(key, value, kHoldKeep); written) ++repaired;
  }
  co_return repaired;
}

}  // namespace qv::billing
