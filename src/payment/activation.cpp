// Activation, the one road to SUCCESS, and the administrator's and the
// expiry job's operations around it.
//
// Every operation here that writes more than one row takes its locks in one
// order: the transaction row, then each package involved in id order, then
// the organisation's balance row. The status tests that decide what may
// happen are made under the transaction row's lock, so a racing delivery,
// bypass, refund or expiry sees the outcome of the one before it.
#include <algorithm>

#include "core/text.hpp"
#include "payment/payment.hpp"
#include "platform/id/id.hpp"
#include "platform/safeconv/safeconv.hpp"

namespace qv::payment {

namespace {

using TxStatus = sqlcgen::TransactionStatus;

Decimal creditOfPackage(const sqlcgen::Package& p) {
  if (p.CreditAmount && *p.CreditAmount > 0) return Decimal::FromInt(*p.CreditAmount);
  return Decimal();
}

std::optional<std::string> trimmedOrNone(std::string_view s) {
  auto t = TrimSpace(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Gives back the buyer slot t holds on its own package, once.
Task<Result<void>> releaseSlot(const sqlcgen::Queries& q, sqlcgen::Transaction& t) {
  if (!t.HoldsSlot || !t.PackageID) co_return Ok();
  if (auto r = co_await q.ReleasePackageSlot(*t.PackageID); !r) co_return Fail(r.error());
  if (auto r = co_await q.MarkTransactionSlotReleased(t.ID); !r) co_return Fail(r.error());
  t.HoldsSlot = false;
  co_return Ok();
}

}  // namespace

Task<Result<Service::activated>> Service::activateLocked(const sqlcgen::Queries& q, const sqlcgen::Transaction& t,
                                                         const activateInput& in) const {
  const std::optional<std::string> target =
      in.SwitchPackageID ? trimmedOrNone(*in.SwitchPackageID) : std::optional<std::string>();
  // A switch rewrites what was bought; only a payment held for review may
  // be given another package.
  if (target && t.Status != TxStatus::ADMIN_REVIEW) {
    co_return Fail(wrapf(ErrNotPurchasable, "transaksi tidak dalam antrian review"));
  }
  if (t.Status == TxStatus::SUCCESS) {
    activated a;
    a.Transaction = t;
    if (t.PackageID) {
      if (auto p = co_await q.GetPackageByID(*t.PackageID)) a.Package = std::move(*p);
    }
    co_return Fail(Error::WithPayload(std::move(a), std::string(ErrAlreadyActive.text()), Error(ErrAlreadyActive)));
  }
  if (t.Status == TxStatus::REFUNDED) co_return Fail(wrapf(ErrNotPurchasable, "transaksi sudah direfund manual"));
  const bool late = t.LateArrival || t.Status == TxStatus::FAILED;

  // The package counted is the switch target or the transaction's own. A
  // buyer who already owns it is not counted again and meets no cap, and
  // SUCCESS is final, so that answer holds without a lock: a repeat
  // purchase leaves the package row alone. Anyone else is counted under the
  // package's lock, where the question is asked again, so two activations
  // of one buyer, or of one capped package, see each other. The own package
  // is written too when its slot is given back. The packages are locked in
  // id order, before the balance.
  const std::optional<std::string> own = t.PackageID ? trimmedOrNone(*t.PackageID) : std::optional<std::string>();
  const std::optional<std::string> counted = target ? target : own;
  bool owned = false;
  if (counted && !target) {
    const sqlcgen::HasSuccessfulPurchaseParams hp{*counted, t.UserID};
    auto owns = co_await q.HasSuccessfulPurchase(hp);
    if (!owns) co_return Fail(owns.error());
    owned = *owns;
  }
  std::vector<std::string> involved;
  if (counted && !owned) involved.push_back(*counted);
  if (own && t.HoldsSlot) involved.push_back(*own);
  std::sort(involved.begin(), involved.end());
  involved.erase(std::unique(involved.begin(), involved.end()), involved.end());
  activated out;
  sqlcgen::Package& pkg = out.Package;
  for (const auto& id : involved) {
    auto p = co_await q.LockPackageByID(id);
    if (!p) {
      if (!db::IsNoRows(p.error())) co_return Fail(p.error());
      if (counted && id == *counted) co_return Fail(wrapf(ErrNotFound, "paket"));
      continue;
    }
    if (counted && id == *counted) pkg = std::move(*p);
  }

  bool newBuyer = false;
  if (counted && !owned) {
    const sqlcgen::HasSuccessfulPurchaseParams hp{pkg.ID, t.UserID};
    auto owns = co_await q.HasSuccessfulPurchase(hp);
    if (!owns) co_return Fail(owns.error());
    newBuyer = !*owns;
    if (newBuyer && pkg.MaxUniqueBuyers) {
      auto buyers = co_await q.CountDistinctBuyersByPackage(pkg.ID);
      if (!buyers) co_return Fail(buyers.error());
      if (*buyers >= *pkg.MaxUniqueBuyers) {
        if (!in.Resolution && !pkg.AllowOversell) co_return Fail(ErrNeedsReview);
        out.PastCap = true;
        if (in.Resolution) {
          log_->Warn("payment: cap pembeli unik dilewati atas keputusan admin",
                     {{"package_id", pkg.ID}, {"transaction", t.ID}, {"resolution", sqlcgen::ToString(*in.Resolution)}});
        }
      }
    }
  }

  Decimal credit = t.CreditAmount;
  if (target) {
    credit = creditOfPackage(pkg);
    const sqlcgen::ResolveTransactionSwitchParams sp{t.ID,           pkg.ID, in.Resolution, in.ResolutionReason,
                                                     in.ResolvedByID, credit, pkg.Title};
    if (auto r = co_await q.ResolveTransactionSwitch(sp); !r) co_return Fail(r.error());
  } else if (in.Resolution) {
    const sqlcgen::ResolveTransactionActivateParams ap{t.ID, in.Resolution, in.ResolutionReason, in.ResolvedByID};
    if (auto r = co_await q.ResolveTransactionActivate(ap); !r) co_return Fail(r.error());
  }

  Result<sqlcgen::Transaction> paid = Fail("payment: belum ditandai");
  if (in.Bypass) {
    const sqlcgen::MarkTransactionBypassedParams bp{t.ID, in.Bypass->Reason, in.PaidAt,
                                                    trimmedOrNone(in.Bypass->AdminID)};
    paid = co_await q.MarkTransactionBypassed(bp);
  } else {
    const sqlcgen::MarkTransactionPaidParams mp{t.ID, in.Source, in.PaidAt, late};
    paid = co_await q.MarkTransactionPaid(mp);
  }
  if (!paid) co_return Fail(paid.error());

  if (credit.Sign() > 0) {
    if (!t.OrganizationID) co_return Fail("payment: transaksi " + t.ID + " tidak punya organisasi tujuan");
    const sqlcgen::AddPurchasedCreditParams ap{id::New(), t.UserID, t.OrganizationID, credit};
    if (auto r = co_await q.AddPurchasedCredit(ap); !r) co_return Fail(r.error());
  }
  // The slot goes back to the package it was reserved on, also after a
  // switch.
  sqlcgen::Transaction held = t;
  if (auto r = co_await releaseSlot(q, held); !r) co_return Fail(r.error());
  paid->HoldsSlot = held.HoldsSlot;
  if (counted && newBuyer) {
    if (auto r = co_await q.RegisterPackageBuyer(pkg.ID); !r) co_return Fail(r.error());
    pkg.UniqueBuyerCount += 1;
  }
  out.Transaction = std::move(*paid);
  co_return out;
}

Task<Result<Service::activated>> Service::activate(activateInput in) const {
  activated out;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto t = co_await q.GetTransactionByIDForUpdate(in.TransactionID);
    if (!t) {
      if (db::IsNoRows(t.error())) co_return Fail(wrapf(ErrNotFound, "transaksi"));
      co_return Fail(t.error());
    }
    auto a = co_await activateLocked(q, *t, in);
    if (!a) co_return Fail(a.error());
    if (in.Hook) {
      if (auto h = co_await in.Hook(q, *t, a->Transaction); !h) co_return Fail(h.error());
    }
    out = std::move(*a);
    co_return Ok();
  });
  if (!tx) co_return Fail(tx.error());
  if (out.PastCap && !in.Resolution) logOversell(out.Package.ID, in.TransactionID);
  co_return out;
}

void Service::logOversell(const std::string& package_id, const std::string& transaction_id) const {
  log_->Warn("payment: oversell diizinkan paket", {{"package_id", package_id}, {"transaction", transaction_id}});
}

Task<Result<sqlcgen::Transaction>> Service::Bypass(std::string transaction_id, std::string admin_id,
                                                   std::string reason, AdminHook hook) const {
  const std::string r(TrimSpace(reason));
  if (r.empty()) co_return Fail(ErrReasonRequired);
  activateInput in;
  in.TransactionID = std::move(transaction_id);
  in.Source = sqlcgen::SuccessSource::ADMIN_BYPASS;
  in.Bypass = activateInput::bypassFields{r, std::move(admin_id)};
  in.Hook = std::move(hook);
  auto a = co_await activate(std::move(in));
  if (!a) co_return Fail(a.error());
  co_return std::move(a->Transaction);
}

Task<Result<sqlcgen::Transaction>> Service::ResolveReview(std::string transaction_id, std::string admin_id,
                                                          sqlcgen::TransactionResolution resolution,
                                                          std::string target_package_id, std::string reason,
                                                          AdminHook hook) const {
  const std::string r(TrimSpace(reason));
  if (r.empty()) co_return Fail(ErrReasonRequired);
  const std::optional<std::string> resolver = trimmedOrNone(admin_id);
  if (resolution == sqlcgen::TransactionResolution::REFUND_MANUAL) {
    sqlcgen::Transaction out;
    auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
      auto t = co_await q.GetTransactionByIDForUpdate(transaction_id);
      if (!t) {
        if (db::IsNoRows(t.error())) co_return Fail(wrapf(ErrNotFound, "transaksi review"));
        co_return Fail(t.error());
      }
      // Only a payment held for review is refunded; an active one keeps its
      // credit and its slot, a refunded one is not refunded twice.
      if (t->Status != TxStatus::ADMIN_REVIEW) {
        co_return Fail(wrapf(ErrNotPurchasable, "transaksi tidak dalam antrian review"));
      }
      const sqlcgen::ResolveTransactionRefundParams rp{transaction_id, resolution, r, resolver};
      if (auto changed = co_await q.ResolveTransactionRefund(rp); !changed) co_return Fail(changed.error());
      auto refunded = co_await q.GetTransactionByID(transaction_id);
      if (!refunded) co_return Fail(refunded.error());
      if (auto res = co_await releaseSlot(q, *refunded); !res) co_return Fail(res.error());
      if (hook) {
        if (auto h = co_await hook(q, *t, *refunded); !h) co_return Fail(h.error());
      }
      out = std::move(*refunded);
      co_return Ok();
    });
    if (!tx) co_return Fail(tx.error());
    co_return out;
  }
  activateInput in;
  in.TransactionID = transaction_id;
  in.Source = sqlcgen::SuccessSource::ADMIN_BYPASS;
  in.Resolution = resolution;
  in.ResolutionReason = r;
  in.ResolvedByID = resolver;
  in.Hook = std::move(hook);
  if (resolution == sqlcgen::TransactionResolution::SWITCH_PACKAGE) {
    const std::string target(TrimSpace(target_package_id));
    if (target.empty()) co_return Fail(wrapf(ErrNotPurchasable, "paket tujuan wajib dipilih"));
    in.SwitchPackageID = target;
  }
  // An activation that finds the purchase already active (a second click,
  // a parallel resolution) fails with ErrAlreadyActive: only the one that
  // activated it reports success, so it is recorded once.
  auto a = co_await activate(std::move(in));
  if (!a) co_return Fail(a.error());
  co_return std::move(a->Transaction);
}

Task<Result<bool>> Service::failPendingIn(const sqlcgen::Queries& q, const std::string& transaction_id,
                                          bool expiring) const {
  Result<sqlcgen::Transaction> failed = Fail("payment: belum ditandai");
  if (expiring) {
    failed = co_await q.MarkTransactionExpired(transaction_id);
  } else {
    failed = co_await q.MarkTransactionFailed(transaction_id);
  }
  if (!failed) {
    if (db::IsNoRows(failed.error())) co_return false;
    co_return Fail(failed.error());
  }
  if (auto r = co_await releaseSlot(q, *failed); !r) co_return Fail(r.error());
  co_return true;
}

Task<Result<bool>> Service::failPending(std::string transaction_id, bool expiring) const {
  bool changed = false;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto r = co_await failPendingIn(q, transaction_id, expiring);
    if (!r) co_return Fail(r.error());
    changed = *r;
    co_return Ok();
  });
  if (!tx) co_return Fail(tx.error());
  co_return changed;
}

Task<Result<std::int64_t>> Service::ExpireDue(int limit) const {
  if (limit <= 0) limit = 200;
  auto due = co_await store_->Q().ListExpiredTransactions(safeconv::Int32(limit));
  if (!due) co_return Fail(due.error());
  std::int64_t closed = 0;
  for (const auto& t : *due) {
    auto changed = co_await failPending(t.ID, true);
    if (!changed) {
      log_->Error("payment: expire transaksi gagal", {{"err", changed.error()}, {"transaction", t.ID}});
      continue;
    }
    if (*changed) ++closed;
  }
  co_return closed;
}

}  // namespace qv::payment
