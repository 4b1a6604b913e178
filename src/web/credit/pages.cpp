// The signed-in user's credit pages: the credit page (/dashboard/credit)
// with its live panel (/api/system/dashboard/credit), the package checkout
// and top-up actions, the transaction history (/dashboard/transactions)
// and the invoice of one transaction.
#include <boost/json.hpp>

#include <algorithm>

#include "billing/ledger.hpp"
#include "web/kit/money_text.hpp"
#include "billing/money/money.hpp"
#include "constants/constants.hpp"
#include "core/text.hpp"
#include "web/kit/credit.hpp"
#include "web/kit/usage_rows.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"
#include "httpapi/query.hpp"
#include "web/credit/credit.hpp"
#include "httpapi/session.hpp"
#include "payment/payment.hpp"
#include "platform/safeconv/safeconv.hpp"
#include "views/credit/credit_pages.hpp"
#include "platform/logger/logger.hpp"
#include "db/store.hpp"
#include "org/org.hpp"
#include "config/config.hpp"

namespace qv::web::credit {
namespace {

// Renders the signed-in user's credit, transaction and invoice pages and starts purchases through
// payment_. creditPage gathers the one view model that both the full page and the live panel draw
// from, filling form fields from the query where the caller left them empty. Checkout and top-up
// check the user, the workspace and the admission before they call payment_, then write an audit
// record and answer with a 303. Outcomes travel as short codes in the "err" and "notice" query
// parameters and are turned into text by lookup tables. Handlers that need the workspace list load
// userTail first, since later steps read it.
constexpr int kPendingRows = 20;
// The newest balance changes the transactions page lists.
constexpr int kBalanceChangeRows = 100;

// A code the table does not know gives an empty text, so an arbitrary "err" value in the URL shows
// no message.
std::string CreditError(std::string_view code) {
  return std::string(lookupMessage(creditErrorMessages(), code));
}

// Without MaxUniqueBuyers the package has no cap, and Remaining and CapFull keep their defaults. A
// missing credit amount is shown as 0.
views::PackageOption PackageOptionOf(const sqlcgen::Package& p) {
  views::PackageOption o;
  o.ID = p.ID;
  o.Title = p.Title;
  o.Description = derefOr(p.Description, "");
  o.CreditAmount = intText(p.CreditAmount.value_or(0));
  o.PriceIDR = formatAmount(p.PriceIdr, "IDR");
  o.PriceUSD = formatAmount(p.PriceUsd, "USD");
  o.DiscountIDR = formatAmount(p.DiscountIdr, "IDR");
  o.DiscountUSD = formatAmount(p.DiscountUsd, "USD");
  if (p.MaxUniqueBuyers) {
    // Reserved slots count as taken. With a cap of 10, 7 buyers and 2 reserved slots, 1 is left;
    // with 8 buyers and 4 reserved the sum is -2 and is held at 0. The subtraction runs in 64 bits
    // so that it cannot overflow a narrower type.
    const std::int64_t left = std::max<std::int64_t>(
        0, std::int64_t{*p.MaxUniqueBuyers} - std::int64_t{p.UniqueBuyerCount} - std::int64_t{p.ReservedSlots});
    o.Remaining = intText(left);
    // A package that allows overselling stays open at 0 left, so the cap closes it only when
    // AllowOversell is off.
    o.CapFull = left == 0 && !p.AllowOversell;
  }
  o.ValidityDays = intText(p.ValidityDays);
  o.AllowOversell = p.AllowOversell;
  return o;
}

// 303 makes the browser follow with a GET, so reloading the page reached after a POST does not
// send the form again.
void SeeOther(ResponseWriter& w, std::string location) {
  w.Header().set(http::field::location, std::move(location));
  w.WriteHeader(303);
}

// Where a purchase without a gateway page leads: a manual one to its
// invoice, which says where to transfer and what to quote; any other back
// to the page it came from.
std::string checkoutResultPath(const sqlcgen::Transaction& t, std::string_view back) {
  // The "?notice=" is appended literally, so back has to be a path without a query of its own. The
  // code is looked up in checkoutNotices by the page that receives it.
  if (t.Category == sqlcgen::PaymentCategory::MANUAL) {
    return "/dashboard/transactions/" + t.ID + "?notice=" + std::string(codes::CheckoutCreated);
  }
  return std::string(back) + "?notice=" + std::string(codes::CheckoutCreated);
}

}  // namespace

// pages goes to the base class and ledger to this one, so moving both out of d is sound. ledger_
// may be null; creditPage and balanceChanges test it before use.
Handlers::Handlers(Deps d)
    : PageKit(std::move(d.pages)),
      ledger_(std::move(d.ledger)) {}


// Turns a payment error into a code the credit pages have a message for; an error matched by no
// test ends as codes::Server. The currency is compared exactly, so callers pass it in upper case:
// "idr" would get the general gateway code instead of the IDR one.
std::string_view checkoutErrorCode(const Error& err, std::string_view currency) {
  if (err.Is(payment::ErrSlotsExhausted)) return codes::CapReached;
  if (err.Is(payment::ErrUnsupportedCurrency)) return codes::Currency;
  if (err.Is(payment::ErrNotPurchasable) || err.Is(payment::ErrNotFound)) return codes::NotPayable;
  // Nothing can take the currency: the message names it, so the payer
  // knows to choose the other one.
  if (err.Is(payment::ErrNoActiveGateway)) {
    if (currency == "IDR") return codes::GatewayIDR;
    if (currency == "USD") return codes::GatewayUSD;
    return codes::Gateway;
  }
  if (err.Is(payment::ErrUnknownProvider) || err.Is(payment::ErrGatewayDisabled) ||
      err.Is(payment::ErrGatewayNotConfigured)) {
    return codes::Gateway;
  }
  return codes::Server;
}

// Fills the page in place and returns it even when a read fails: the failure is logged where
// handled, Tail.Error is set and the remaining sections are still loaded. Values the caller has
// already put in the Form fields win over the query.
Task<views::CreditPage> Handlers::creditPage(const Request& req, views::CreditPage page) {
  page.Tail = co_await userTail(req);
  if (page.Tail.Error.empty()) page.Tail.Error = CreditError(TrimSpace(req.Query("err")));
  if (page.Tail.Notice.empty()) {
    page.Tail.Notice = std::string(lookupMessage(checkoutNotices(), TrimSpace(req.Query("notice"))));
  }
  if (page.FormPackage.empty()) page.FormPackage = std::string(TrimSpace(req.Query("package_id")));
  if (page.FormCurrency.empty()) page.FormCurrency = ToUpperASCII(TrimSpace(req.Query("currency")));
  if (page.FormProvider.empty()) page.FormProvider = std::string(TrimSpace(req.Query("provider")));
  if (page.FormOrgID.empty()) page.FormOrgID = std::string(TrimSpace(req.Query("organization_id")));
  // Needs userTail to have run, since ActiveOrgID comes from it, and has to precede topupCardData,
  // which is given the chosen workspace.
  if (page.FormOrgID.empty()) page.FormOrgID = page.Tail.ActiveOrgID;
  page.RefreshSeconds = co_await dashboardRefreshSeconds();
  // The last fallback: neither the caller nor the query named a currency.
  if (page.FormCurrency.empty()) page.FormCurrency = "IDR";
  page.Topup = co_await topupCardData(page.Tail.Orgs, page.FormOrgID, false, "/dashboard/credit");

  // The page reads the payment tables directly: balance, packages on sale,
  // the usable gateways and the user's unpaid transactions.
  const auto* user = UserFrom(req);
  // Everything below is read by user ID, so without a user the page goes back with an error and no
  // balance, packages or pending rows.
  if (user == nullptr) {
    page.Tail.Error = CreditError(codes::Server);
    co_return page;
  }
  if (ledger_) {
    // The workspace comes from the request, not from FormOrgID: choosing another workspace in the
    // form does not change whose balance is shown.
    auto b = co_await ledger_->Balance(user->ID, orgIDFromRequest(req));
    if (!b) {
      log_->Error("credit: baca saldo gagal", {{"err", b.error()}, {"user_id", user->ID}});
      page.Tail.Error = CreditError(codes::Server);
    } else {
      const BalanceFigure f = balanceFigure(b->Balance);
      page.Balance = f.Full;
      page.BalanceUSD = f.USD;
      page.TotalPurchased = creditText(b->Row.TotalPurchased);
      page.TotalConsumed = creditText(b->Row.TotalConsumed);
    }
  }
  auto packages = co_await store_->Q().ListActivePackages();
  if (!packages) {
    log_->Error("credit: daftar paket gagal", {{"err", packages.error()}});
    page.Tail.Error = CreditError(codes::Server);
  } else {
    for (const auto& p : *packages) page.Packages.push_back(PackageOptionOf(p));
  }
  page.Gateways = co_await usableGateways("credit: daftar gateway gagal");
  // A failed count or list is not reported here; the pending section just stays empty.
  auto count = co_await store_->Q().CountTransactionsByUser(user->ID);
  if (count && *count > 0) {
    const sqlcgen::ListTransactionsByUserParams lp{.UserID = user->ID, .Limit = kPendingRows, .Offset = 0};
    auto rows = co_await store_->Q().ListTransactionsByUser(lp);
    if (rows) {
      for (const auto& t : *rows) {
        // The status test runs on the rows already fetched, so kPendingRows limits what is read,
        // not what is shown: 20 rows of which 3 are unpaid give 3 entries.
        if (t.Status != sqlcgen::TransactionStatus::PENDING && t.Status != sqlcgen::TransactionStatus::CHECKING) continue;
        auto r = transactionRowOf(t, false);
        // The live panel shows neither outcome nor category details.
        r.Category.clear();
        r.SuccessSource.clear();
        r.Resolution.clear();
        r.ActivatedAt.clear();
        r.LateArrival = false;
        page.Pending.push_back(std::move(r));
      }
    }
  }
  co_return page;
}

Task<void> Handlers::handleDashboardCredit(Request& req, ResponseWriter& w) {
  views::CreditPage empty;  // named: a braced temporary in co_await is destroyed twice
  const views::CreditPage p = co_await creditPage(req, std::move(empty));
  render(req, w, [&](std::string& out) { views::DashboardCredit(views::Html(out), p); });
}

Task<void> Handlers::handleDashboardCreditLive(Request& req, ResponseWriter& w) {
  w.Header().set(http::field::cache_control, "no-store");
  // htmx sends HX-Request with its own requests. Without it someone has opened the panel's address
  // directly, and a bare fragment would be of no use, so they are led to the full page.
  if (req.Header("HX-Request") != "true") {
    SeeOther(w, "/dashboard/credit");
    co_return;
  }
  views::CreditPage empty;  // named: a braced temporary in co_await is destroyed twice
  const views::CreditPage p = co_await creditPage(req, std::move(empty));
  render(req, w, [&](std::string& out) { views::CreditLive(views::Html(out), p); });
}

// Sends the buyer back to the credit page with the choices kept: the form is parsed again and its
// fields go into the query under the names creditPage reads. A posted currency of " idr " returns
// as "IDR".
void Handlers::creditPageError(ResponseWriter& w, const Request& req, std::string_view code) {
  // A code with no message would bring the buyer back to a page that shows no error, so it is
  // replaced by the general one.
  if (lookupMessage(creditErrorMessages(), code).empty()) code = codes::Server;
  const QueryValues form = ParseQuery(req.Body());
  QueryValues q;
  q["err"] = {std::string(code)};
  auto keep = [&](std::string_view name, bool upper) {
    std::string v(TrimSpace(formValue(form, name)));
    if (upper) v = ToUpperASCII(v);
    // Blank fields are left out, which lets creditPage apply its own defaults, such as IDR and the
    // active workspace.
    if (!v.empty()) q[std::string(name)] = {std::move(v)};
  };
  keep("package_id", false);
  keep("currency", true);
  keep("provider", false);
  keep("organization_id", false);
  SeeOther(w, "/dashboard/credit?" + EncodeQuery(q));
}

// Unlike creditPageError it carries only the code; the amount and currency typed are not kept. The
// "?" is added literally, so return_path should have no query.
void Handlers::redirectTopupError(ResponseWriter& w, std::string_view return_path, std::string_view code) {
  if (lookupMessage(creditErrorMessages(), code).empty()) code = codes::Server;
  SeeOther(w, localPath(return_path) + "?err=" + QueryEscape(code));
}

// Each check answers with a redirect and ends the call, so payment_ is reached only with a user, a
// workspace and an admitted action.
Task<void> Handlers::handleDashboardCreditCheckout(Request& req, ResponseWriter& w) {
  const auto* user = UserFrom(req);
  if (user == nullptr) {
    SeeOther(w, "/auth/sign-in");
    co_return;
  }
  const QueryValues form = ParseQuery(req.Body());
  const auto org = co_await orgIDForUser(req, user->ID);
  if (!org) {
    creditPageError(w, req, codes::NoOrg);
    co_return;
  }
  // Asked before Checkout, so a refused request starts no purchase.
  if (!co_await userActionAdmitted(user->ID)) {
    creditPageError(w, req, codes::TooMany);
    co_return;
  }
  payment::CheckoutInput in;
  in.UserID = user->ID;
  in.UserEmail = user->Email;
  in.OrganizationID = org;
  in.PackageID = formValue(form, "package_id");
  in.Currency = ToUpperASCII(TrimSpace(formValue(form, "currency")));
  in.Provider = std::string(TrimSpace(formValue(form, "provider")));
  // The gateway's page may be on another host, from where a relative path would not lead back to
  // this site.
  in.ReturnURL = absoluteURL(cfg_->AppURL, "/dashboard/credit");
  auto res = co_await payment_->Checkout(in);
  if (!res) {
    log_->Warn("checkout gagal", {{"err", res.error()}, {"package", in.PackageID}});
    creditPageError(w, req, checkoutErrorCode(res.error(), in.Currency));
    co_return;
  }
  // The audit record is written only once the checkout has succeeded. The amount goes in as text,
  // which keeps the decimal exact where a JSON number could be rounded.
  boost::json::object after;
  after["amount"] = res->Transaction.Amount.String();
  after["currency"] = res->Transaction.Currency;
  after["package_id"] = res->Package.ID;
  after["provider"] = in.Provider;
  co_await auditRecord(req, "transaction.checkout", "transaction", res->Transaction.ID, std::nullopt,
                       boost::json::serialize(after), "");
  // A URL in the intent means the payer continues on the gateway's page; an empty one means there
  // is none, and checkoutResultPath picks a page of this site.
  if (!res->Intent.CheckoutURL.empty()) {
    SeeOther(w, res->Intent.CheckoutURL);
    co_return;
  }
  SeeOther(w, checkoutResultPath(res->Transaction, "/dashboard/credit"));
}

// Follows the same path as the package checkout, but for a free amount, and returns to the page
// the form was on rather than always to the credit page.
Task<void> Handlers::handleDashboardTopup(Request& req, ResponseWriter& w) {
  const auto* user = UserFrom(req);
  if (user == nullptr) {
    SeeOther(w, "/auth/sign-in");
    co_return;
  }
  const std::string back = topupReturnPath(req);
  const auto org = co_await orgIDForUser(req, user->ID);
  if (!org) {
    redirectTopupError(w, back, codes::NoOrg);
    co_return;
  }
  const QueryValues form = ParseQuery(req.Body());
  const std::string currency = ToUpperASCII(TrimSpace(formValue(form, "currency")));
  const TopupConfig settings = co_await topupConfig();
  // The form supplies only the currency and the amount as typed. The amount charged and the credit
  // given both come from the settings, so a credit figure in the form has no effect. An amount
  // they refuse ends here, before the admission is asked.
  const auto resolved = settings.resolve(currency, formValue(form, "amount"));
  if (!resolved) {
    redirectTopupError(w, back, codes::Nominal);
    co_return;
  }
  if (!co_await userActionAdmitted(user->ID)) {
    redirectTopupError(w, back, codes::TooMany);
    co_return;
  }
  payment::TopupInput in;
  in.UserID = user->ID;
  in.UserEmail = user->Email;
  in.OrganizationID = org;
  in.Currency = currency;
  in.Amount = resolved->amount;
  in.Credit = resolved->credit;
  in.Title = topupTitle(currency, resolved->amount);
  in.Provider = std::string(TrimSpace(formValue(form, "provider")));
  in.ReturnURL = absoluteURL(cfg_->AppURL, back);
  auto res = co_await payment_->CheckoutTopup(in);
  if (!res) {
    log_->Warn("topup gagal", {{"err", res.error()}, {"currency", currency}, {"amount", in.Amount.String()}});
    redirectTopupError(w, back, checkoutErrorCode(res.error(), currency));
    co_return;
  }
  boost::json::object after;
  after["amount"] = res->Transaction.Amount.String();
  after["credit"] = res->Transaction.CreditAmount.String();
  after["currency"] = res->Transaction.Currency;
  after["provider"] = in.Provider;
  co_await auditRecord(req, "transaction.topup", "transaction", res->Transaction.ID, std::nullopt,
                       boost::json::serialize(after), "");
  if (!res->Intent.CheckoutURL.empty()) {
    SeeOther(w, res->Intent.CheckoutURL);
    co_return;
  }
  SeeOther(w, checkoutResultPath(res->Transaction, back));
}

Task<void> Handlers::handleDashboardTransactions(Request& req, ResponseWriter& w) {
  const auto* user = UserFrom(req);
  if (user == nullptr) {
    SeeOther(w, "/auth/sign-in");
    co_return;
  }
  views::TransactionsPage p;
  p.Tail = co_await userTail(req);
  // Captures p by reference and draws it as it stands when called, so the early error exit and the
  // normal end share it.
  auto show = [&] { render(req, w, [&](std::string& out) { views::DashboardTransactions(views::Html(out), p); }); };
  const auto [asked, per] = pageParams(req);
  // The count has to come first: the page number is settled against it, and the offset follows
  // from that page.
  auto count = co_await store_->Q().CountTransactionsByUser(user->ID);
  if (!count) {
    log_->Error("transaksi pengguna: hitung gagal", {{"err", count.error()}});
    p.Tail.Error = CreditError(codes::Server);
    show();
    co_return;
  }
  const int page = orderByPages(asked, per, *count);
  // Pages count from 1: with 20 rows a page, page 3 skips 40 and page 1 skips 0. The product is
  // taken in 64 bits before safeconv narrows it.
  const sqlcgen::ListTransactionsByUserParams lp{.UserID = user->ID,
                                                 .Limit = safeconv::Int32(per),
                                                 .Offset = safeconv::Int32(std::int64_t{per} * (page - 1))};
  auto rows = co_await store_->Q().ListTransactionsByUser(lp);
  if (!rows) {
    log_->Error("transaksi pengguna: daftar gagal", {{"err", rows.error()}});
    p.Tail.Error = CreditError(codes::Server);
  } else {
    for (const auto& t : *rows) {
      auto r = transactionRowOf(t, false);
      r.Category.clear();
      r.Resolution.clear();
      // A transaction without a workspace keeps what transactionRowOf set.
      if (t.OrganizationID) r.Workspace = co_await workspaceName(p.Tail.Orgs, *t.OrganizationID);
      p.Rows.push_back(std::move(r));
    }
  }
  p.Pager = paginationFor(req, "/dashboard/transactions", page, per, *count);
  // Reads p.Tail.Orgs, so it runs after userTail, and fills p, so it runs before show. Its
  // failures are only logged, and the transaction list is shown all the same.
  co_await balanceChanges(req, user->ID, p);
  show();
}

// The active workspace's balance changes and how they add up to its
// balance. Usage is listed on the usage page and counted here as one line;
// whatever the records do not explain (changes from before they were kept)
// is shown as its own line, so the sum always matches the balance.
Task<void> Handlers::balanceChanges(const Request& req, const std::string& user_id, views::TransactionsPage& p) {
  const std::optional<std::string> org_id = orgIDFromRequest(req);
  // With no active workspace or no ledger the summary and the changes stay empty.
  if (!org_id || !ledger_) co_return;
  for (const auto& o : p.Tail.Orgs) {
    if (o.ID == *org_id) p.OrgName = o.Name;
  }
  auto bal = co_await ledger_->Balance(user_id, org_id);
  if (!bal) {
    log_->Error("transaksi pengguna: baca saldo gagal", {{"err", bal.error()}});
    co_return;
  }
  const auto& q = store_->Q();
  auto sums = co_await q.SumCreditMovementsByOrg(*org_id);
  auto total = co_await q.CountBalanceChangesByOrg(*org_id);
  const sqlcgen::ListBalanceChangesByOrgParams lp{.OrganizationID = *org_id, .Limit = kBalanceChangeRows, .Offset = 0};
  auto rows = co_await q.ListBalanceChangesByOrg(lp);
  // All three reads are needed: the section is left out as a whole rather than shown with figures
  // that do not add up. The first error in read order is logged.
  if (!sums || !total || !rows) {
    log_->Error("transaksi pengguna: mutasi saldo gagal",
                {{"err", !sums ? sums.error() : !total ? total.error() : rows.error()}});
    co_return;
  }
  using decimal::Decimal;
  const Decimal purchased = bal->Row.TotalPurchased;
  const Decimal consumed = bal->Row.TotalConsumed;
  // Outgoing transfers and forfeits are stored as positive amounts, hence the minus. Purchases
  // 100, grants 20, incoming 5, outgoing 10, forfeits 0 and usage 40 make 75 known; with a balance
  // of 80, other is 5.
  const Decimal known = purchased + sums->Grants + sums->TransfersIn - sums->TransfersOut - sums->Forfeited - consumed;
  const Decimal other = bal->Balance - known;
  auto line = [&](std::string label, const Decimal& credits) {
    p.Summary.push_back({.Label = std::move(label), .Credit = creditText(credits), .USD = usdText(credits)});
  };
  // Each line carries the sign it has in the sum, so the lines above "Saldo" add up to it. A new
  // kind of movement needs a term in known and a line here, or it will show up under other
  // changes.
  line("Pembelian", purchased);
  line("Hibah admin", sums->Grants);
  line("Transfer masuk", sums->TransfersIn);
  line("Transfer keluar", -sums->TransfersOut);
  line("Pemakaian API", -consumed);
  // These two lines appear only when they are not zero; the five above are listed even at zero.
  if (!sums->Forfeited.IsZero()) line("Credit hangus (akun ditutup)", -sums->Forfeited);
  if (!other.IsZero()) line("Perubahan lain (sebelum tercatat)", other);
  line("Saldo", bal->Balance);
  // The total comes from its own query and may exceed the rows listed, which stop at
  // kBalanceChangeRows.
  p.ChangesTotal = *total;
  for (const auto& r : *rows) {
    views::BalanceChangeRow v;
    v.Kind = r.Kind;
    v.Negative = r.Amount.Sign() < 0;
    // Only the plus is added here; a negative amount gets no prefix. Zero counts as not negative
    // and is shown with a plus.
    const std::string sign = v.Negative ? "" : "+";
    v.Amount = sign + creditText(r.Amount);
    v.AmountUSD = sign + usdText(r.Amount);
    v.CreatedAt = formatClock(r.CreatedAt);
    if (r.Kind == "PURCHASE") {
      v.KindLabel = "Pembelian";
      v.Detail = r.Label;
    } else if (r.Kind == "GRANT") {
      v.KindLabel = "Hibah admin";
    } else if (r.Kind == "FORFEIT") {
      v.KindLabel = "Credit hangus";
      v.Detail = "akun ditutup karena tidak aktif";
    } else if (r.Kind == "TRANSFER_IN") {
      v.KindLabel = "Transfer masuk";
      v.Detail = r.Counterpart ? "dari " + *r.Counterpart : std::string();
    } else {
      // Takes any kind not named above, so a new kind needs its own branch before this one to
      // avoid being labelled an outgoing transfer.
      v.KindLabel = "Transfer keluar";
      v.Detail = r.Counterpart ? "ke " + *r.Counterpart : std::string();
    }
    p.Changes.push_back(std::move(v));
  }
}

// A workspace's name: from the user's own list, else (one the user has
// left) from the table.
Task<bool> Handlers::canViewTransaction(const Request& req, std::string_view user_id, const sqlcgen::Transaction& t) {
  (void)req;
  // The buyer may see the transaction whatever their memberships are now, and no query is needed.
  if (t.UserID == user_id) co_return true;
  // A purchase made for no workspace has no members to share it with, so only its buyer sees it.
  if (!t.OrganizationID) co_return false;
  const sqlcgen::GetMembershipParams mp{.OrganizationID = *t.OrganizationID, .UserID = std::string(user_id)};
  auto m = co_await store_->Q().GetMembership(mp);
  // Any membership is enough, whatever the role. A failed query counts as no membership, so an
  // error refuses access rather than granting it.
  co_return m.has_value();
}

Task<void> Handlers::handleDashboardInvoice(Request& req, ResponseWriter& w) {
  const auto* user = UserFrom(req);
  if (user == nullptr) {
    SeeOther(w, "/auth/sign-in");
    co_return;
  }
  auto tx = co_await store_->Q().GetTransactionByID(std::string(chiURLParam(req, "id")));
  if (!tx) {
    redirectError(w, req, "/dashboard/transactions", codes::TxNotFound);
    co_return;
  }
  const bool allowed = co_await canViewTransaction(req, user->ID, *tx);
  if (!allowed) {
    // The same code as for an unknown ID, so the answer does not reveal that the transaction
    // exists.
    redirectError(w, req, "/dashboard/transactions", codes::TxNotFound);
    co_return;
  }
  const sqlcgen::Transaction& t = *tx;
  views::InvoicePage p;
  p.Tail = co_await userTail(req);
  // The seller is whoever the settings name; a detail not set is left off
  // rather than made up.
  p.IssuerName = TrimSpace(co_await systemConfig(constants::KeyInvoiceIssuerName, ""));
  p.IssuerAddress = TrimSpace(co_await systemConfig(constants::KeyInvoiceIssuerAddress, ""));
  p.IssuerTaxID = TrimSpace(co_await systemConfig(constants::KeyInvoiceIssuerTaxID, ""));
  p.IssuerEmail = TrimSpace(co_await systemConfig(constants::KeyInvoiceIssuerContact, ""));
  p.BackHref = "/dashboard/transactions";
  p.InvoiceNumber = InvoiceNumber(t.ID, t.CreatedAt);
  p.Title = transactionTitle(t.PackageID.has_value(), t.Title, t.Currency, t.Amount + t.DiscountApplied);
  p.TransactionID = t.ID;
  p.Currency = t.Currency;
  p.Status = std::string(sqlcgen::ToString(t.Status));
  p.Category = std::string(sqlcgen::ToString(t.Category));
  if (t.CreditAmount.Sign() > 0) p.CreditAmount = topupCreditText(t.CreditAmount);
  // t.Amount is what is paid after the discount, so the list price is the two added together:
  // 90,000 paid with 10,000 off shows 100,000, a discount of 10,000 and a total of 90,000.
  p.Amount = formatAmount(t.Amount + t.DiscountApplied, t.Currency);
  p.Discount = formatAmount(t.DiscountApplied, t.Currency);
  p.HasDiscount = t.DiscountApplied.Sign() > 0;
  p.Total = formatAmount(t.Amount, t.Currency);
  p.CreatedAt = invoiceDate(t.CreatedAt);
  p.DueAt = formatClock(t.DueAt);
  p.ActivatedAt = t.ActivatedAt ? formatClock(*t.ActivatedAt) : "";
  if (t.SuccessSource) p.SuccessSource = std::string(sqlcgen::ToString(*t.SuccessSource));
  p.HasCheckout = t.CheckoutUrl && !t.CheckoutUrl->empty();
  if (p.HasCheckout) p.CheckoutURL = *t.CheckoutUrl;
  p.IsPaid = t.Status == sqlcgen::TransactionStatus::SUCCESS;

  // The lookups from here on only refine the page: when one fails, its field keeps the earlier
  // value or stays empty, and the invoice is still shown.
  if (t.PackageID) {
    if (auto pk = co_await store_->Q().GetPackageByID(*t.PackageID)) p.Title = pk->Title;
  }
  if (t.OrganizationID) {
    if (auto o = co_await store_->Q().GetOrganizationByID(*t.OrganizationID)) p.BillToName = o->Name;
  }
  // The buyer is the transaction's user, who may differ from the member viewing it. The name
  // billed is the workspace's, else the buyer's name, else their email.
  auto buyer = co_await store_->Q().GetUserByID(t.UserID);
  if (buyer) {
    if (p.BillToName.empty()) p.BillToName = derefOr(buyer->Name, buyer->Email);
    p.BillToEmail = buyer->Email;
  }
  if (t.GatewayConfigID) {
    if (auto g = co_await store_->Q().GetGatewayConfigByID(*t.GatewayConfigID)) p.ProviderName = g->DisplayName;
  }
  if (t.ProviderReference && !t.ProviderReference->empty()) {
    p.ProviderRef = *t.ProviderReference;
    p.HasProviderRef = true;
  }
  const bool unpaid = t.Status == sqlcgen::TransactionStatus::PENDING || t.Status == sqlcgen::TransactionStatus::CHECKING;
  // Transfer details are shown only while the payment is open; once it is settled or has failed
  // they would invite a second transfer.
  if (unpaid && t.Category == sqlcgen::PaymentCategory::MANUAL && t.GatewayConfigID) {
    if (auto configs = co_await payment_->Configs().List()) {
      for (const auto& c : *configs) {
        // Only the gateway this transaction was made with counts, so another manual account is not
        // shown. Its details are read from the current configuration, not from the transaction.
        if (c.ID != *t.GatewayConfigID || c.Provider != "manual") continue;
        const payment::ManualInstructions how = payment::ManualInstructionsOf(c);
        p.HasManual = true;
        p.ManualBank = how.Bank;
        p.ManualAccount = how.AccountNumber;
        p.ManualHolder = how.AccountHolder;
        p.ManualReference = how.Reference;
      }
    }
  }
  p.Notice = std::string(lookupMessage(checkoutNotices(), TrimSpace(req.Query("notice"))));
  render(req, w, [&](std::string& out) { views::DashboardInvoice(views::Html(out), p); });
}

// The handlers are bound to this object, so it has to outlive the routes. They still check for a
// user themselves.
void Handlers::Mount(RouteGroup& user) {
  user.Get("/dashboard/credit", Bind(this, &Handlers::handleDashboardCredit));
  user.Get("/api/system/dashboard/credit", Bind(this, &Handlers::handleDashboardCreditLive));
  user.Post("/dashboard/credit/checkout", Bind(this, &Handlers::handleDashboardCreditCheckout));
  user.Post("/dashboard/topup", Bind(this, &Handlers::handleDashboardTopup));
  user.Get("/dashboard/transactions", Bind(this, &Handlers::handleDashboardTransactions));
  user.Get("/dashboard/transactions/{id}", Bind(this, &Handlers::handleDashboardInvoice));
}

void Handlers::MountOpen(Router& r) {
  // Gives "/api/system/webhook/{provider}". The path is built from the shared constant so that the
  // route stays under the root the cross-site check leaves alone.
  std::string webhook(kPaymentWebhookRoot);
  webhook += "/{provider}";
  r.Post(webhook, Bind(this, &Handlers::handlePaymentWebhook));
}

}  // namespace qv::web::credit
