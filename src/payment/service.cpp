/*
 * Turns a package purchase or a credit top-up into a stored transaction plus a gateway payment
 * intent, and serves the read queries over transactions, packages and webhook events. Both
 * checkouts follow one path: check the input, choose a gateway, compute the deadlines, insert the
 * transaction, then ask the gateway and store its answer. The insert comes before the gateway
 * call, so a refusal by the gateway leaves a row that still has to be failed. The clock and the
 * payment windows are replaceable functions with defaults set at construction.
 */
#include <algorithm>
#include <chrono>

#include "core/text.hpp"
#include "payment/helpers.hpp"
#include "payment/payment.hpp"
#include "platform/crypto/keyring.hpp"
#include "platform/id/id.hpp"
#include "platform/safeconv/safeconv.hpp"

namespace qv::payment {

namespace {

using std::chrono::system_clock;

// Drops anything below a millisecond, so sale starts and deadlines are compared and stored at that
// precision.
Time toTime(system_clock::time_point t) { return std::chrono::time_point_cast<std::chrono::milliseconds>(t); }

// Lets requestIntent store a missing checkout address as absent instead of as an empty string.
std::optional<std::string> nonBlank(std::string_view s) {
  auto t = TrimSpace(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string categoryText(sqlcgen::PaymentCategory c) { return std::string(sqlcgen::ToString(c)); }

// The credit a package grants: its credit_amount when set and above 0.
Decimal creditsOf(const sqlcgen::Package& p) {
  if (p.CreditAmount && *p.CreditAmount > 0) return Decimal::FromInt(*p.CreditAmount);
  return Decimal();
}

// Whatever is not exactly "IDR" gets the dollar price, so the currency must already be upper case
// and accepted by CategoryForCurrency.
std::pair<Decimal, Decimal> packagePrice(const sqlcgen::Package& p, std::string_view currency) {
  if (currency == "IDR") return {p.PriceIdr, p.DiscountIdr};
  return {p.PriceUsd, p.DiscountUsd};
}

// Two hours to pay, then one hour of grace. It is a coroutine so that it fits the same slot as a
// function given to SetWindows.
Task<std::pair<Duration, Duration>> defaultWindows() {
  co_return std::pair<Duration, Duration>{std::chrono::hours(2), std::chrono::hours(1)};
}

}  // namespace

// Normalizes its own copy, so " idr " is DOMESTIC, while the error quotes the input as it came.
Result<sqlcgen::PaymentCategory> CategoryForCurrency(std::string_view currency) {
  const std::string c = ToUpperASCII(TrimSpace(currency));
  if (c == "IDR") return sqlcgen::PaymentCategory::DOMESTIC;
  if (c == "USD") return sqlcgen::PaymentCategory::INTERNATIONAL;
  return Fail(wrapf(ErrUnsupportedCurrency, Quote(currency)));
}

std::shared_ptr<payment::Registry> DefaultRegistry() {
  auto r = NewRegistry();
  r->Register(NewPakasir());
  r->Register(NewLemonSqueezy());
  r->Register(NewManual());
  return r;
}

std::shared_ptr<Service> Service::New(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                                      std::shared_ptr<const crypto::Keyring> keyring, httpx::Client http,
                                      std::shared_ptr<logger::Logger> log) {
  return NewWithRegistry(std::move(store), std::move(rdb), std::move(keyring), nullptr, std::move(http),
                         std::move(log));
}

// A null registry means the default adapters, and a null log is replaced too; New relies on the
// former.
std::shared_ptr<Service> Service::NewWithRegistry(std::shared_ptr<db::Store> store,
                                                  std::shared_ptr<redis::Client> rdb,
                                                  std::shared_ptr<const crypto::Keyring> keyring,
                                                  std::shared_ptr<payment::Registry> reg, httpx::Client http,
                                                  std::shared_ptr<logger::Logger> log) {
  std::shared_ptr<Service> s(new Service());
  s->log_ = logger::OrDefault(std::move(log));
  s->store_ = std::move(store);
  s->rdb_ = std::move(rdb);
  // Built from the members because the store, client and log parameters were moved from above;
  // these assignments must stay ahead of it.
  s->configs_ = std::make_shared<ConfigStore>(s->store_, s->rdb_, std::move(keyring), s->log_);
  s->reg_ = reg ? std::move(reg) : DefaultRegistry();
  s->http_.emplace(std::move(http));
  s->now_ = [] { return system_clock::now(); };
  s->windows_ = defaultWindows;
  return s;
}

// An empty function is ignored, since deadlines calls windows_ without checking it.
void Service::SetWindows(WindowFunc f) {
  if (f) windows_ = std::move(f);
}

// Also drives webhook timing: the same clock measures how long a delivery took. An empty one is
// ignored for the same reason as in SetWindows.
void Service::SetClock(Clock now) {
  if (now) now_ = std::move(now);
}

// A named provider must be enabled but need not be active; the automatic choice demands both.
// Names match exactly after trimming, and the first fitting configuration in the list's order
// decides.
Task<Result<Config>> Service::selectGateway(sqlcgen::PaymentCategory category, std::string provider) const {
  auto all = co_await configs_->List();
  if (!all) co_return Fail(all.error());
  const std::string name(TrimSpace(provider));
  if (!name.empty()) {
    bool any = false;
    for (auto& c : *all) {
      if (c.Provider != name) continue;
      any = true;
      // A manual configuration passes for either currency; another one must be of the currency's
      // own category.
      if (c.Category != category && c.Category != sqlcgen::PaymentCategory::MANUAL) continue;
      if (!c.Enabled) co_return Fail(wrapf(ErrGatewayDisabled, name));
      co_return std::move(c);
    }
    // Tells a provider that exists but serves the other category apart from one with no
    // configuration: a USD purchase naming a DOMESTIC-only provider ends here.
    if (any) co_return Fail(wrapf(ErrUnknownProvider, name + " tidak melayani " + categoryText(category)));
    co_return Fail(wrapf(ErrUnknownProvider, name));
  }
  // "Otomatis": the first active gateway of the currency's own category,
  // else an active manual one, which takes either currency.
  for (const auto want : {category, sqlcgen::PaymentCategory::MANUAL}) {
    for (auto& c : *all) {
      // The whole list is searched for the currency's category first, so on an IDR purchase a
      // manual gateway listed first still loses to a later DOMESTIC one.
      if (c.Category == want && c.Active && c.Enabled) co_return std::move(c);
    }
  }
  co_return Fail(wrapf(ErrNoActiveGateway, categoryText(category)));
}

// Both checkouts call this before inserting anything, so a refusal here leaves no transaction
// behind.
Task<Result<Service::chosenGateway>> Service::chooseGateway(sqlcgen::PaymentCategory category,
                                                           std::string provider) const {
  auto cfg = co_await selectGateway(category, std::move(provider));
  if (!cfg) co_return Fail(cfg.error());
  auto adapter = reg_->Get(cfg->Provider);
  // A stored configuration can name a provider the registry lacks, for instance when
  // NewWithRegistry was given a smaller one.
  if (!adapter) co_return Fail(wrapf(ErrUnknownProvider, "adapter " + cfg->Provider + " tidak terdaftar"));
  // A manual gateway makes the purchase MANUAL whatever its currency.
  const auto txCategory = cfg->Category == sqlcgen::PaymentCategory::MANUAL ? sqlcgen::PaymentCategory::MANUAL
                                                                             : category;
  co_return chosenGateway{std::move(*cfg), std::move(adapter), txCategory};
}

// The grace runs from the due time, not from now: with the default windows, a checkout at 10:00 is
// due at 12:00 and fails automatically at 13:00.
Task<std::pair<Time, Time>> Service::deadlines(std::chrono::system_clock::time_point now) const {
  auto [window, grace] = co_await windows_();
  const Time due = toTime(now) + std::chrono::duration_cast<std::chrono::milliseconds>(window);
  co_return std::pair<Time, Time>{due, due + std::chrono::duration_cast<std::chrono::milliseconds>(grace)};
}

// Expects tx to be stored already. On success it writes the same values to the row and to tx, so
// the caller can return tx without reading it again.
Task<Result<Intent>> Service::requestIntent(const chosenGateway& gw, sqlcgen::Transaction& tx, IntentInput in,
                                            std::string_view failure_log) const {
  auto intent = co_await gw.Adapter->Create(*http_, gw.Cfg, std::move(in));
  if (!intent) {
    // The row exists by now, so it is failed instead of being left open. The result of failPending
    // is dropped: the caller gets the gateway's error either way.
    log_->Error(failure_log, {{"err", intent.error()}, {"transaction", tx.ID}, {"provider", gw.Cfg.Provider}});
    (void)co_await failPending(tx.ID);
    co_return Fail(intent.error());
  }
  // The buyer's browser is sent to this address: whatever an adapter
  // returns counts only as a plain web address, else as none.
  intent->CheckoutURL = checkoutAddress(intent->CheckoutURL);
  // An adapter without a reference of its own gets the transaction id, which the gateway was given
  // as well.
  const std::string reference = intent->ProviderReference.empty() ? tx.ID : intent->ProviderReference;
  // The configuration id matters for settlement: a webhook finds its transaction by order id and
  // configuration id together.
  const sqlcgen::SetTransactionIntentParams sp{tx.ID, gw.Cfg.ID, reference, nonBlank(intent->CheckoutURL)};
  if (auto set = co_await store_->Q().SetTransactionIntent(sp); !set) co_return Fail(set.error());
  tx.GatewayConfigID = gw.Cfg.ID;
  tx.ProviderReference = reference;
  tx.CheckoutUrl = nonBlank(intent->CheckoutURL);
  co_return std::move(*intent);
}

// Reserves a place and inserts the row in one database transaction, so a failed insert also undoes
// the reservation. A package without a cap skips straight to the insert.
Task<Result<sqlcgen::Transaction>> Service::createWithSlot(std::string buyer_id, sqlcgen::CreateTransactionParams row,
                                                           const sqlcgen::Package& pkg) const {
  // Lives outside the lambda because the lambda returns only success or failure; it is read after
  // the transaction has succeeded.
  sqlcgen::Transaction created;
  auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    bool reserved = false;
    if (pkg.MaxUniqueBuyers) {
      // A buyer holds one place of a capped package however often they
      // check out: a new checkout takes over the place of their open one
      // (which stays payable, and is counted against the cap if it is paid
      // after all). Their checkouts of the package go one at a time, so two
      // at once cannot both reserve.
      const sqlcgen::LockBuyerCheckoutParams lp{buyer_id, pkg.ID};
      if (auto locked = co_await q.LockBuyerCheckout(lp); !locked) co_return Fail(locked.error());
      const sqlcgen::HasSuccessfulPurchaseParams hp{pkg.ID, buyer_id};
      auto owns = co_await q.HasSuccessfulPurchase(hp);
      if (!owns) co_return Fail(owns.error());
      // Someone who already bought the package is one of its unique buyers, so a repeat purchase
      // neither takes over nor reserves a place.
      if (!*owns) {
        const sqlcgen::TakeOpenSlotOfBuyerParams tp{buyer_id, pkg.ID};
        auto taken = co_await q.TakeOpenSlotOfBuyer(tp);
        if (taken) {
          reserved = true;
        } else if (!db::IsNoRows(taken.error())) {
          // No rows only means there is no open checkout to take over, and the code goes on to
          // reserve; another error aborts everything.
          co_return Fail(taken.error());
        }
      }
      if (!*owns && !reserved) {
        auto slot = co_await q.ReservePackageSlot(pkg.ID);
        if (!slot) {
          // No rows here means the cap is reached, which the buyer sees as a full package and not
          // as a database failure.
          if (db::IsNoRows(slot.error())) co_return Fail(wrapf(ErrSlotsExhausted, "paket " + pkg.Title + " sudah penuh"));
          co_return Fail(slot.error());
        }
        reserved = true;
      }
    }
    // Replaces the false that Checkout passed in. It stays false for an uncapped package and for a
    // buyer who already owns it.
    row.HoldsSlot = reserved;
    auto t = co_await q.CreateTransaction(row);
    if (!t) co_return Fail(t.error());
    created = std::move(*t);
    co_return Ok();
  });
  if (!tx) co_return Fail(tx.error());
  co_return created;
}

Task<Result<CheckoutResult>> Service::Checkout(CheckoutInput in) const {
  if (!store_) co_return Fail("payment: store tidak tersedia");
  // The normalized text is kept because it also picks the price, goes into the row and is sent to
  // the gateway.
  const std::string currency = ToUpperASCII(TrimSpace(in.Currency));
  auto category = CategoryForCurrency(currency);
  if (!category) co_return Fail(category.error());
  auto pkg = co_await store_->Q().GetPackageByID(in.PackageID);
  if (!pkg) {
    if (db::IsNoRows(pkg.error())) co_return Fail(wrapf(ErrNotFound, "paket"));
    co_return Fail(pkg.error());
  }
  if (!pkg->Active) co_return Fail(wrapf(ErrNotPurchasable, "paket nonaktif"));
  const auto now = now_();
  // A package without a start is on sale at once, and one starting this very millisecond is too.
  // The same reading of the clock sets the deadlines below.
  if (pkg->SaleStart && *pkg->SaleStart > toTime(now)) {
    co_return Fail(wrapf(ErrNotPurchasable, "penjualan belum dimulai"));
  }
  auto [price, discount] = packagePrice(*pkg, currency);
  Decimal amount = price - discount;
  // A discount that reaches the price is refused like a missing price: 50000 less 60000 gives
  // -10000, is raised to 0 and fails the next check. 50000 less 10000 goes on as 40000.
  if (amount.Sign() < 0) amount = Decimal();
  if (amount.Sign() <= 0) co_return Fail(wrapf(ErrNotPurchasable, "harga " + currency + " belum diisi"));

  auto gw = co_await chooseGateway(*category, in.Provider);
  if (!gw) co_return Fail(gw.error());
  const auto [due, autoFail] = co_await deadlines(now);
  // Made here because the row and the gateway must share it: the order id in a later webhook leads
  // back to this row.
  const std::string txID = id::New();
  // Values go by position, so they must follow the field order of the params. The amount is the
  // discounted sum, which a paid webhook is later compared with.
  sqlcgen::CreateTransactionParams row{txID,       in.UserID, in.OrganizationID, pkg->ID, gw->Category,
                                       gw->Cfg.ID, currency,  amount,            discount, false,
                                       due,        autoFail,  creditsOf(*pkg),   pkg->Title};
  auto created = co_await createWithSlot(in.UserID, std::move(row), *pkg);
  if (!created) co_return Fail(created.error());

  IntentInput intentIn{txID, pkg->Title, amount, currency, in.UserEmail, in.ReturnURL, in.Method};
  // Runs after the database transaction has ended, so a slow gateway holds no lock on the buyer's
  // checkout.
  auto intent = co_await requestIntent(*gw, *created, std::move(intentIn), "payment: gateway gagal membuat pembayaran");
  if (!intent) co_return Fail(intent.error());

  CheckoutResult out;
  out.Transaction = std::move(*created);
  out.Package = std::move(*pkg);
  out.Intent = std::move(*intent);
  out.Category = gw->Category;
  // The price before discount; the sum actually asked for is the transaction's amount.
  out.Price = price;
  out.Discount = discount;
  co_return out;
}

// Amount, credit and title come from the caller instead of a package, so there is no place to
// reserve and a single insert is enough.
Task<Result<TopupResult>> Service::CheckoutTopup(TopupInput in) const {
  if (!store_) co_return Fail("payment: store tidak tersedia");
  const std::string currency = ToUpperASCII(TrimSpace(in.Currency));
  auto category = CategoryForCurrency(currency);
  if (!category) co_return Fail(category.error());
  // Settlement insists on a reported sum only for transactions above 0, so an amount of 0 must not
  // get into a row.
  if (in.Amount.Sign() <= 0) co_return Fail(wrapf(ErrNotPurchasable, "nominal top-up"));
  if (in.Credit.Sign() <= 0) co_return Fail(wrapf(ErrNotPurchasable, "credit top-up"));
  auto gw = co_await chooseGateway(*category, in.Provider);
  if (!gw) co_return Fail(gw.error());
  const auto [due, autoFail] = co_await deadlines(now_());
  const std::string txID = id::New();
  // No package and a zero discount: the amount is asked for in full.
  const sqlcgen::CreateTransactionParams row{txID,       in.UserID, in.OrganizationID, std::nullopt, gw->Category,
                                             gw->Cfg.ID, currency,  in.Amount,         Decimal(),    false,
                                             due,        autoFail,  in.Credit,         in.Title};
  auto created = co_await store_->Q().CreateTransaction(row);
  if (!created) co_return Fail(created.error());

  IntentInput intentIn{txID, in.Title, in.Amount, currency, in.UserEmail, in.ReturnURL, in.Method};
  auto intent =
      co_await requestIntent(*gw, *created, std::move(intentIn), "payment: gateway gagal membuat pembayaran top-up");
  if (!intent) co_return Fail(intent.error());

  TopupResult out;
  out.Transaction = std::move(*created);
  out.Intent = std::move(*intent);
  out.Category = gw->Category;
  co_return out;
}

// Reads.

Task<Result<std::vector<sqlcgen::ListTransactionsRow>>> Service::Transactions(
    std::optional<sqlcgen::TransactionStatus> status, std::int32_t limit, std::int32_t offset) const {
  // The params put limit and offset before status, unlike this method. Both are 32-bit integers,
  // so swapping them would still compile.
  const sqlcgen::ListTransactionsParams p{limit, offset, status};
  co_return co_await store_->Q().ListTransactions(p);
}

// Give it the same status as Transactions when the total is meant for paging that list.
Task<Result<std::int64_t>> Service::CountTransactions(std::optional<sqlcgen::TransactionStatus> status) const {
  co_return co_await store_->Q().CountTransactionsFiltered(status);
}

Task<Result<std::vector<sqlcgen::ListTransactionsByUserRow>>> Service::TransactionsByUser(std::string user_id,
                                                                                         std::int32_t limit,
                                                                                         std::int32_t offset) const {
  const sqlcgen::ListTransactionsByUserParams p{user_id, limit, offset};
  co_return co_await store_->Q().ListTransactionsByUser(p);
}

Task<Result<std::int64_t>> Service::CountTransactionsByUser(std::string user_id) const {
  co_return co_await store_->Q().CountTransactionsByUser(user_id);
}

// Passes on the rows the query returns, in their order; a status missing from them is not filled
// in with 0.
Task<Result<std::vector<StatusCount>>> Service::Stats() const {
  auto rows = co_await store_->Q().CountTransactionsByStatus();
  if (!rows) co_return Fail(rows.error());
  std::vector<StatusCount> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(StatusCount{r.Status, r.Total});
  co_return out;
}

Task<Result<std::vector<sqlcgen::ListReviewTransactionsRow>>> Service::ReviewQueue() const {
  co_return co_await store_->Q().ListReviewTransactions();
}

Task<Result<std::vector<sqlcgen::WebhookEvent>>> Service::WebhookEvents(std::int64_t limit,
                                                                       std::int64_t offset) const {
  // The query takes 32-bit values while callers pass 64-bit ones, hence the conversion through
  // safeconv.
  const sqlcgen::ListWebhookEventsParams p{safeconv::Int32FromInt64(limit), safeconv::Int32FromInt64(offset)};
  co_return co_await store_->Q().ListWebhookEvents(p);
}

Task<Result<std::int64_t>> Service::CountWebhookEvents() const { co_return co_await store_->Q().CountWebhookEvents(); }

// Being listed does not settle whether a package can be bought: Checkout reads it again and checks
// its active flag, sale start and price.
Task<Result<std::vector<sqlcgen::Package>>> Service::ActivePackages() const {
  co_return co_await store_->Q().ListActivePackages();
}

}  // namespace qv::payment
