// The administrators' transaction list (/admin/transactions) with its
// status filter, count cards and bypass action, and the webhook log
// (/admin/webhooks).
#include <boost/json.hpp>

#include "billing/money/money.hpp"
#include "core/text.hpp"
#include "web/adminpay/payments.hpp"
#include "web/kit/credit.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"
#include "httpapi/query.hpp"
#include "web/adminpay/adminpay.hpp"
#include "httpapi/session.hpp"
#include "payment/payment.hpp"
#include "platform/safeconv/safeconv.hpp"
#include "views/adminpay/admin_payments_lists.hpp"
#include "platform/logger/logger.hpp"
#include "db/store.hpp"

namespace qv::web::adminpay {
namespace {

// Serves both as the pager's base path and as the target of the bypass action's redirects.
constexpr std::string_view kTransactions = "/admin/transactions";

}  // namespace

// One list feeds two uses: the filter choices handed to the page, in this order, and the check in
// validTransactionStatus. A status missing here can therefore be neither offered nor filtered by,
// even if the database enum has it.
std::vector<std::string> transactionStatuses() {
  return {"PENDING", "CHECKING", "SUCCESS", "FAILED", "ADMIN_REVIEW", "REFUNDED"};
}

// The match is exact and case-sensitive: "PENDING" passes, while "pending" and an empty text do
// not. The list handler treats a refusal as no filter, not as an error.
bool validTransactionStatus(std::string_view s) {
  for (const auto& v : transactionStatuses()) {
    if (v == s) return true;
  }
  return false;
}

// The list and the review queue come from different queries with different row types. Both
// overloads use the same mapping and flag, so a transaction is shown alike on both pages.
views::TransactionRow adminTransactionRow(const sqlcgen::ListTransactionsRow& t) { return transactionRowOf(t, true); }
views::TransactionRow adminTransactionRow(const sqlcgen::ListReviewTransactionsRow& t) { return transactionRowOf(t, true); }

// Turns a refusal of the payment service into the message code shown after the redirect. Three
// refusals share NotPayable; an error not named here becomes the general server code, so a new
// service error needs its own line to get a specific message.
std::string_view txErrorCode(const Error& err) {
  if (err.Is(payment::ErrReasonRequired)) return codes::admin::Reason;
  if (err.Is(payment::ErrAlreadyActive)) return codes::admin::AlreadyActive;
  if (err.Is(payment::ErrNotPurchasable) || err.Is(payment::ErrSlotsExhausted) || err.Is(payment::ErrNotFound)) {
    return codes::NotPayable;
  }
  return codes::Server;
}

// Checked in addition to the enum parse, so that only these three can be posted from the review
// page, whatever other values the enum may parse.
bool validResolution(std::string_view s) {
  return s == "FORCE_ACTIVATE" || s == "SWITCH_PACKAGE" || s == "REFUND_MANUAL";
}

// A transaction with an empty ID counts as absent and gives no snapshot at all, so the audit entry
// does not record a row of default values. The success source and the resolution appear as keys
// only when they are set.
std::optional<std::string> transactionSnapshot(const sqlcgen::Transaction& t) {
  if (t.ID.empty()) return std::nullopt;
  boost::json::object o;
  o["status"] = sqlcgen::ToString(t.Status);
  o["amount"] = money::TrimZeros(t.Amount.String());
  o["currency"] = t.Currency;
  o["late"] = t.LateArrival;
  o["holds_slot"] = t.HoldsSlot;
  if (t.SuccessSource) o["success_source"] = sqlcgen::ToString(*t.SuccessSource);
  if (t.Resolution) o["resolution"] = sqlcgen::ToString(*t.Resolution);
  return boost::json::serialize(o);
}

namespace {

// The audit entry of an administrator's change of a transaction, written
// in the change's own transaction.
payment::Service::AdminHook transactionEntry(PageKit& kit, const Request& req, std::string action,
                                             std::string reason) {
  // The action and reason are copied into the closure, but kit and req are held by reference. The
  // hook may therefore run only while the handler that made it is still alive, which holds here
  // because both callers await the service call.
  return [&kit, &req, action = std::move(action), reason = std::move(reason)](
             const sqlcgen::Queries& q, const sqlcgen::Transaction& before,
             const sqlcgen::Transaction& after) -> Task<Result<void>> {
    co_return co_await kit.auditIn(q, req, action, "transaction", after.ID, transactionSnapshot(before),
                                   transactionSnapshot(after), reason);
  };
}

}  // namespace

Task<void> Handlers::handleAdminTransactions(Request& req, ResponseWriter& w) {
  views::AdminTransactionsPage page;
  page.Tail = adminTail(req);
  page.Statuses = transactionStatuses();
  auto show = [&] { render(req, w, [&](std::string& out) { views::AdminTransactions(views::Html(out), page); }); };
  std::optional<sqlcgen::TransactionStatus> filter;
  // An unknown or blank status leaves the filter empty, which lists and counts all transactions.
  if (const std::string s(TrimSpace(req.Query("status"))); validTransactionStatus(s)) {
    sqlcgen::TransactionStatus v{};
    if (sqlcgen::FromString(s, v)) filter = v;
  }
  const auto [asked, per] = pageParams(req);
  // These starting values are what the pager gets if the count fails: the page asked for and a
  // total of zero.
  int pg = asked;
  std::int64_t total = 0;
  auto count = co_await store_->Q().CountTransactionsFiltered(filter);
  if (!count) {
    log_->Error("admin transaksi: hitung gagal", {{"err", count.error()}});
    page.Tail.Error = ServerText();
  } else {
    total = *count;
    // The count has to come before the list, because the page number behind the offset is derived
    // from the total.
    pg = orderByPages(asked, per, total);
    // Pages start at 1, so with 20 rows a page, page 3 skips 20 * (3 - 1) = 40 rows. The product
    // is computed in 64 bits and narrowed to the query's 32 bits only afterwards.
    const sqlcgen::ListTransactionsParams lp{.Limit = safeconv::Int32(per),
                                             .Offset = safeconv::Int32(std::int64_t{per} * (pg - 1)),
                                             .Status = filter};
    auto rows = co_await store_->Q().ListTransactions(lp);
    if (!rows) {
      log_->Error("admin transaksi: daftar gagal", {{"err", rows.error()}});
      page.Tail.Error = ServerText();
    } else {
      for (const auto& t : *rows) page.Rows.push_back(adminTransactionRow(t));
    }
  }
  // The cards ignore the status filter and count over all transactions. If this query fails the
  // page is still rendered, just without cards.
  if (auto stats = co_await store_->Q().CountTransactionsByStatus()) {
    for (const auto& s : *stats) page.Stats.push_back({std::string(sqlcgen::ToString(s.Status)), s.Total});
  }
  page.Pager = paginationFor(req, kTransactions, pg, per, total);
  show();
}

Task<void> Handlers::handleAdminTransactionBypass(Request& req, ResponseWriter& w) {
  const std::string id(chiURLParam(req, "id"));
  // The reason is read from the posted body alone, not from the URL, and a reason of nothing but
  // spaces counts as missing.
  const std::string reason(TrimSpace(formValue(ParseQuery(req.Body()), "reason")));
  if (reason.empty()) {
    redirectError(w, req, kTransactions, codes::admin::Reason);
    co_return;
  }
  // The hook receives the same trimmed reason as the service, so the audit entry and the service
  // call agree.
  auto t = co_await payment_->Bypass(id, adminID(req), reason,
                                     transactionEntry(*this, req, "payment.transaction.bypass", reason));
  if (!t) {
    // Refusals such as an already active purchase are expected here, so the failure is logged as a
    // warning.
    redirectFailure(w, req, kTransactions, t.error(), txErrorCode(t.error()), "bypass transaksi gagal",
                    {{"err", t.error()}, {"transaction", id}}, {}, logger::Level::Warn);
    co_return;
  }
  redirectNotice(w, req, kTransactions, codes::admin::TxBypassed, false);
}

Task<void> Handlers::handleAdminReview(Request& req, ResponseWriter& w) {
  views::AdminReviewPage page;
  page.Tail = adminTail(req);
  auto rows = co_await store_->Q().ListReviewTransactions();
  if (!rows) {
    log_->Error("review: daftar gagal", {{"err", rows.error()}});
    page.Tail.Error = ServerText();
  } else {
    for (const auto& t : *rows) page.Rows.push_back(adminTransactionRow(t));
  }
  // The packages are the choices for switching a reviewed transaction to another package, at most
  // 200 of them. A failed read leaves the choices empty and the queue still shows.
  const sqlcgen::ListPackagesParams lp{.Limit = 200, .Offset = 0};
  if (auto pkgs = co_await store_->Q().ListPackages(lp)) {
    for (const auto& p : *pkgs) page.Packages.push_back({p.ID, p.Title});
  }
  render(req, w, [&](std::string& out) { views::AdminReview(views::Html(out), page); });
}

Task<void> Handlers::handleAdminReviewResolve(Request& req, ResponseWriter& w) {
  constexpr std::string_view kReview = "/admin/review";
  const std::string id(chiURLParam(req, "id"));
  const QueryValues form = ParseQuery(req.Body());
  const std::string resolution(TrimSpace(formValue(form, "resolution")));
  const std::string reason(TrimSpace(formValue(form, "reason")));
  sqlcgen::TransactionResolution res{};
  // The resolution is checked before the reason, so a form lacking both reports the resolution.
  // After this test res holds the parsed value.
  if (!validResolution(resolution) || !sqlcgen::FromString(resolution, res)) {
    redirectError(w, req, kReview, codes::admin::Resolution);
    co_return;
  }
  if (reason.empty()) {
    redirectError(w, req, kReview, codes::admin::Reason);
    co_return;
  }
  // The package_id is passed on as posted for each resolution, not just for a switch. The audit
  // action carries the resolution in lower case: REFUND_MANUAL is recorded as
  // payment.review.refund_manual.
  auto t = co_await payment_->ResolveReview(
      id, adminID(req), res, formValue(form, "package_id"), reason,
      transactionEntry(*this, req, "payment.review." + ToLowerASCII(resolution), reason));
  if (!t) {
    redirectFailure(w, req, kReview, t.error(), txErrorCode(t.error()), "review: resolusi gagal",
                    {{"err", t.error()}, {"transaction", id}, {"resolution", resolution}}, {}, logger::Level::Warn);
    co_return;
  }
  redirectNotice(w, req, kReview, codes::admin::ReviewResolved, false);
}

// Follows the same steps as the transaction list, without a filter: count, settle the page, read
// its rows, then the cards. A failed step sets or omits its part, and the page is rendered
// regardless.
Task<void> Handlers::handleAdminWebhooks(Request& req, ResponseWriter& w) {
  views::AdminWebhooksPage page;
  page.Tail = adminTail(req);
  auto show = [&] { render(req, w, [&](std::string& out) { views::AdminWebhooks(views::Html(out), page); }); };
  const auto [asked, per] = pageParams(req);
  int pg = asked;
  std::int64_t total = 0;
  auto count = co_await store_->Q().CountWebhookEvents();
  if (!count) {
    log_->Error("webhook: hitung gagal", {{"err", count.error()}});
    page.Tail.Error = ServerText();
  } else {
    total = *count;
    pg = orderByPages(asked, per, total);
    const sqlcgen::ListWebhookEventsParams lp{.Limit = safeconv::Int32(per),
                                              .Offset = safeconv::Int32(std::int64_t{per} * (pg - 1))};
    auto rows = co_await store_->Q().ListWebhookEvents(lp);
    if (!rows) {
      log_->Error("webhook: daftar gagal", {{"err", rows.error()}});
      page.Tail.Error = ServerText();
    } else {
      for (const auto& e : *rows) {
        // The transaction and the error message are optional on an event; an absent one is shown
        // as empty text.
        page.Rows.push_back({.ID = e.ID,
                             .Provider = e.Provider,
                             .EventID = e.EventID,
                             .Type = e.Type,
                             .Status = std::string(sqlcgen::ToString(e.Status)),
                             .TransactionID = derefOr(e.TransactionID, ""),
                             .ErrorMessage = derefOr(e.ErrorMessage, ""),
                             .ReceivedAt = formatClock(e.ReceivedAt)});
      }
    }
  }
  if (auto stats = co_await store_->Q().CountWebhookEventsByStatus()) {
    for (const auto& s : *stats) page.Stats.push_back({std::string(sqlcgen::ToString(s.Status)), s.Total});
  }
  page.Pager = paginationFor(req, "/admin/webhooks", pg, per, total);
  show();
}

}  // namespace qv::web::adminpay
