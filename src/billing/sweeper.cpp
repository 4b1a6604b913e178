// Care of holds whose calls did not end normally.
//
// A hold stays in its organisation's hash of open holds until it is
// released, its expiry in its value, so when the sweeper finds it expired
// it is all still there: the amount leaves the organisation's held counter
// and the request gets its aborted usage row, however the call ended (a
// server stopped mid-call, a call longer than the hold). A call that was
// answered but whose commit could not be written has it kept beside the
// hold: that is what gets written, with its real usage. A stream keeps in
// the hold's value a record of what it has delivered, and moves the hold's
// expiry on with each record: a hold that expires after all belongs to a
// process that stopped, and its stream is charged what it last recorded.
//
// Holds an earlier release placed have their values under keys of their
// own, kept well past their expiry scores in a sorted set (kHoldKeep
// against kHoldTTL); an even earlier one kept a bare amount, with its
// information (JSON) under a key of its own. Both are settled the same
// way.
#include <array>

#include "billing/ledger.hpp"

namespace qv::billing {

namespace {

constexpr std::string_view kCutByStop = "proses gateway berhenti saat stream berjalan";

}  // namespace

Task<Result<bool>> Ledger::RecordDelivered(const CommitInput& delivered) const {
  if (!delivered.OrgID || delivered.OrgID->empty()) co_return false;
  const std::int64_t expiry = NowMillis() + std::chrono::duration_cast<std::chrono::milliseconds>(kHoldTTL).count();
  const BillingKeys k = keys(*delivered.OrgID);
  const std::vector<std::string> keys{k.Open(), k.Hold(delivered.RequestID), k.Holds()};
  const std::vector<std::string> args{delivered.RequestID, EncodeCommitInput(delivered), std::to_string(expiry),
                                      holdMember(*delivered.OrgID, delivered.RequestID)};
  auto r = co_await rdb_->EvalInt(deliveredScript_, keys, args);
  if (!r) co_return Fail(Wrap("billing: catat stream terkirim", r.error()));
  co_return *r == 1;
}

Task<Result<std::optional<std::string>>> Ledger::holdValue(const BillingKeys& k,
                                                          const std::string& request_id) const {
  const std::vector<std::string> keys{k.Open(), k.Hold(request_id)};
  const std::vector<std::string> args{request_id};
  auto r = co_await rdb_->Eval(holdReadScript_, keys, args);
  if (!r) co_return Fail(Wrap("billing: baca hold", r.error()));
  if (!r->IsArray() || r->elements.empty()) co_return std::optional<std::string>();
  if (r->elements.size() != 2 || !r->elements[1].IsText()) co_return Fail("billing: baca hold: balasan tidak dikenal");
  co_return std::optional<std::string>(std::move(r->elements[1].str));
}

Task<std::optional<HoldInfo>> Ledger::holdInfo(const BillingKeys& k, const std::string& request_id) const {
  auto raw = co_await holdValue(k, request_id);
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
  const std::int64_t now_ms = NowMillis();
  const std::string now = std::to_string(now_ms);
  int released = 0;
  // The owners' hashes of open holds, then the sorted sets of holds an
  // earlier release placed. Named, not braced: a braced list does not
  // outlive a suspension here.
  const std::array<std::string_view, 2> kinds{"open", "holds"};
  for (const std::string_view kind : kinds) {
    auto owners = co_await Owners(kind);
    if (!owners) co_return Fail(owners.error());
    for (const std::string& owner : *owners) {
      Result<int> n = 0;
      if (kind == "open") {
        n = co_await sweepOpen(keys(owner), now_ms);
      } else {
        n = co_await sweepHolds(keys(owner), now);
      }
      if (!n) co_return Fail(n.error());
      released += *n;
    }
  }
  // The holds an even earlier release listed in its one set for everyone.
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
    if (co_await sweepOne(k, parts.OrgID, parts.RequestID)) ++released;
  }
  co_return released;
}

Task<Result<int>> Ledger::sweepOpen(const BillingKeys& k, std::int64_t now) const {
  auto e = co_await rdb_->HGetAll(k.Open());
  if (!e) co_return Fail(Wrap("billing: baca hold terbuka", e.error()));
  int released = 0;
  for (std::size_t i = 0; i + 1 < e->size(); i += 2) {
    const std::string& req = (*e)[i];
    const auto held = DecodeHoldValue((*e)[i + 1]);
    if (!held || !held->ExpiresAt) {
      // Never settled by itself: its amount stays held until an operator
      // looks at it.
      log_->Error("billing: nilai hold tidak terbaca", {{"request_id", req}, {"value", (*e)[i + 1]}});
      continue;
    }
    if (*held->ExpiresAt > now) continue;
    if (co_await sweepOne(k, k.Owner(), req)) ++released;
  }
  co_return released;
}

Task<bool> Ledger::sweepOne(const BillingKeys& k, const std::string& org_id, const std::string& request_id) const {
  if (!co_await AbortOrphan(k, org_id, request_id)) {
    // It stays for a later run: a value an earlier release placed and its
    // information must still be there then, or its amount would stay in
    // the held counter for good.
    co_await holdStays(k, request_id);
    co_return false;
  }
  if (auto rel = co_await release(k, org_id, request_id, nullptr); !rel) {
    log_->Warn("billing: sweep release gagal", {{"request_id", request_id}, {"err", rel.error()}});
    co_return false;
  }
  // The information an earlier release kept beside the hold goes with it.
  const std::vector<std::string> info{k.HoldInfo(request_id)};
  (void)co_await rdb_->Del(info);
  co_return true;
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
