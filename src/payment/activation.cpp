// Activation, the one road to SUCCESS, and the administrator's and the
// expiry job's operations around it.
#include "core/text.hpp"
#include "payment/payment.hpp"
#include "platform/id/id.hpp"
#include "platform/safeconv/safeconv.hpp"

namespace qv::payment {

namespace {

Decimal creditOfPackage(const sqlcgen::Package& p) {
  if (p.CreditAmount && *p.CreditAmount > 0) return Decimal::FromInt(*p.CreditAmount);
  return Decimal();
}

std::optional<std::string> trimmedOrNone(std::string_view s) {
  auto t = TrimSpace(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

Task<Result<Service::activated>> Service::activate(activateInput in) const {
  activated out;
  std::optional<activated> already;
  bool pastCap = false;
  std::string countedPackage;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto t = co_await q.GetTransactionByIDForUpdate(in.TransactionID);
    if (!t) {
      if (db::IsNoRows(t.error())) co_return Fail(wrapf(ErrNotFound, "transaksi"));
      co_return Fail(t.error());
    }
    if (t->Status == sqlcgen::TransactionStatus::SUCCESS) {
      activated a;
      a.Transaction = *t;
      if (t->PackageID) {
        if (auto p = co_await q.GetPackageByID(*t->PackageID)) a.Package = std::move(*p);
      }
      already = std::move(a);
      co_return Fail(ErrAlreadyActive);
    }
    if (t->Status == sqlcgen::TransactionStatus::REFUNDED) {
      co_return Fail(wrapf(ErrNotPurchasable, "transaksi sudah direfund manual"));
    }
    const bool late = t->LateArrival || t->Status == sqlcgen::TransactionStatus::FAILED;

    std::string pkgID;
    if (in.SwitchPackageID && !TrimSpace(*in.SwitchPackageID).empty()) {
      pkgID = std::string(TrimSpace(*in.SwitchPackageID));
    } else if (t->PackageID) {
      pkgID = std::string(TrimSpace(*t->PackageID));
    }
    sqlcgen::Package pkg;
    bool newBuyer = false;
    if (!pkgID.empty()) {
      auto p = co_await q.LockPackageByID(pkgID);
      if (!p) {
        if (db::IsNoRows(p.error())) co_return Fail(wrapf(ErrNotFound, "paket"));
        co_return Fail(p.error());
      }
      pkg = std::move(*p);
      const sqlcgen::HasSuccessfulPurchaseParams hp{pkg.ID, t->UserID};
      auto owns = co_await q.HasSuccessfulPurchase(hp);
      if (!owns) co_return Fail(owns.error());
      newBuyer = !*owns;
      if (newBuyer && pkg.MaxUniqueBuyers) {
        auto buyers = co_await q.CountDistinctBuyersByPackage(pkg.ID);
        if (!buyers) co_return Fail(buyers.error());
        if (*buyers >= *pkg.MaxUniqueBuyers) {
          if (!in.Resolution && !pkg.AllowOversell) co_return Fail(ErrNeedsReview);
          pastCap = true;
          if (in.Resolution) {
            log_->Warn("payment: cap pembeli unik dilewati atas keputusan admin",
                       {{"package_id", pkg.ID},
                        {"transaction", t->ID},
                        {"resolution", sqlcgen::ToString(*in.Resolution)}});
          }
        }
      }
    }

    Decimal credit = t->CreditAmount;
    if (in.SwitchPackageID && !pkgID.empty()) {
      credit = creditOfPackage(pkg);
      const sqlcgen::ResolveTransactionSwitchParams sp{t->ID,          pkg.ID, in.Resolution, in.ResolutionReason,
                                                       in.ResolvedByID, credit, pkg.Title};
      if (auto r = co_await q.ResolveTransactionSwitch(sp); !r) co_return Fail(r.error());
    } else if (in.Resolution) {
      const sqlcgen::ResolveTransactionActivateParams ap{t->ID, in.Resolution, in.ResolutionReason, in.ResolvedByID};
      if (auto r = co_await q.ResolveTransactionActivate(ap); !r) co_return Fail(r.error());
    }

    Result<sqlcgen::Transaction> paid = Fail("payment: belum ditandai");
    if (in.Bypass) {
      const sqlcgen::MarkTransactionBypassedParams bp{t->ID, in.Bypass->Reason, in.PaidAt,
                                                      trimmedOrNone(in.Bypass->AdminID)};
      paid = co_await q.MarkTransactionBypassed(bp);
    } else {
      const sqlcgen::MarkTransactionPaidParams mp{t->ID, in.Source, in.PaidAt, late};
      paid = co_await q.MarkTransactionPaid(mp);
    }
    if (!paid) co_return Fail(paid.error());

    if (credit.Sign() > 0) {
      if (!t->OrganizationID) {
        co_return Fail("payment: transaksi " + t->ID + " tidak punya organisasi tujuan");
      }
      const sqlcgen::EnsureCreditBalanceParams ep{id::New(), t->UserID, t->OrganizationID};
      auto bal = co_await q.EnsureCreditBalance(ep);
      if (!bal) co_return Fail(bal.error());
      auto locked = co_await q.LockCreditBalanceByOrg(*t->OrganizationID);
      if (!locked) co_return Fail(locked.error());
      const sqlcgen::AddCreditParams ap{locked->ID, credit};
      if (auto r = co_await q.AddCredit(ap); !r) co_return Fail(r.error());
    }
    if (t->HoldsSlot && t->PackageID) {
      if (auto r = co_await q.ReleasePackageSlot(*t->PackageID); !r) co_return Fail(r.error());
      if (auto r = co_await q.MarkTransactionSlotReleased(t->ID); !r) co_return Fail(r.error());
      paid->HoldsSlot = false;
    }
    if (!pkg.ID.empty() && newBuyer) {
      if (auto r = co_await q.RegisterPackageBuyer(pkg.ID); !r) co_return Fail(r.error());
      pkg.UniqueBuyerCount += 1;
    }
    countedPackage = pkg.ID;
    out.Transaction = std::move(*paid);
    out.Package = std::move(pkg);
    co_return Ok();
  });
  if (!tx) {
    if (already && tx.error().Is(ErrAlreadyActive)) {
      co_return Fail(Error::WithPayload(std::move(*already), std::string(ErrAlreadyActive.text()),
                                        Error(ErrAlreadyActive)));
    }
    co_return Fail(tx.error());
  }
  if (pastCap && !in.Resolution) {
    log_->Warn("payment: oversell diizinkan paket", {{"package_id", countedPackage}, {"transaction", in.TransactionID}});
  }
  co_return out;
}

Task<Result<sqlcgen::Transaction>> Service::Bypass(std::string transaction_id, std::string admin_id,
                                                   std::string reason) const {
  const std::string r(TrimSpace(reason));
  if (r.empty()) co_return Fail(ErrReasonRequired);
  activateInput in;
  in.TransactionID = std::move(transaction_id);
  in.Source = sqlcgen::SuccessSource::ADMIN_BYPASS;
  in.Bypass = activateInput::bypassFields{r, std::move(admin_id)};
  auto a = co_await activate(std::move(in));
  if (!a) co_return Fail(a.error());
  co_return std::move(a->Transaction);
}

Task<Result<sqlcgen::Transaction>> Service::ResolveReview(std::string transaction_id, std::string admin_id,
                                                          sqlcgen::TransactionResolution resolution,
                                                          std::string target_package_id, std::string reason) const {
  const std::string r(TrimSpace(reason));
  if (r.empty()) co_return Fail(ErrReasonRequired);
  const std::optional<std::string> resolver = trimmedOrNone(admin_id);
  if (resolution == sqlcgen::TransactionResolution::REFUND_MANUAL) {
    sqlcgen::Transaction out;
    auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
      const sqlcgen::ResolveTransactionRefundParams rp{transaction_id, resolution, r, resolver};
      // Only a transaction still in review is refunded; anything else (already
      // active, refunded or gone) must not have its buyer slot given back.
      auto changed = co_await q.ResolveTransactionRefund(rp);
      if (!changed) co_return Fail(changed.error());
      if (*changed == 0) co_return Fail(wrapf(ErrNotFound, "transaksi review"));
      auto t = co_await q.GetTransactionByID(transaction_id);
      if (!t) {
        if (db::IsNoRows(t.error())) co_return Fail(wrapf(ErrNotFound, "transaksi review"));
        co_return Fail(t.error());
      }
      if (t->HoldsSlot && t->PackageID) {
        if (auto res = co_await q.ReleasePackageSlot(*t->PackageID); !res) co_return Fail(res.error());
        if (auto res = co_await q.MarkTransactionSlotReleased(t->ID); !res) co_return Fail(res.error());
        t->HoldsSlot = false;
      }
      out = std::move(*t);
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
  if (resolution == sqlcgen::TransactionResolution::SWITCH_PACKAGE) {
    const std::string target(TrimSpace(target_package_id));
    if (target.empty()) co_return Fail(wrapf(ErrNotPurchasable, "paket tujuan wajib dipilih"));
    in.SwitchPackageID = target;
  }
  auto a = co_await activate(std::move(in));
  if (!a) {
    if (const auto* p = a.error().As<activated>(); p && a.error().Is(ErrAlreadyActive)) co_return p->Transaction;
    co_return Fail(a.error());
  }
  co_return std::move(a->Transaction);
}

Task<Result<std::int64_t>> Service::ExpireDue(int limit) const {
  if (limit <= 0) limit = 200;
  auto due = co_await store_->Q().ListExpiredTransactions(safeconv::Int32(limit));
  if (!due) co_return Fail(due.error());
  std::int64_t closed = 0;
  for (const auto& t : *due) {
    auto changed = co_await failPending(t.ID);
    if (!changed) {
      log_->Error("payment: expire transaksi gagal", {{"err", changed.error()}, {"transaction", t.ID}});
      continue;
    }
    if (*changed) ++closed;
  }
  co_return closed;
}

Task<void> Service::markLateArrival(std::string transaction_id) const {
  if (auto r = co_await store_->Q().MarkTransactionLateArrival(transaction_id); !r) {
    log_->Warn("payment: tandai late arrival gagal", {{"err", r.error()}, {"transaction", transaction_id}});
  }
}

}  // namespace qv::payment
