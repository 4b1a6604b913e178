// The payment service: sells credit through the payment gateways and
// administers the payments behind it.
//
// A purchase (Checkout for a credit package, CheckoutTopup for a nominal
// top-up) writes a PENDING transaction with its deadlines, reserves a buyer
// slot where the package caps its buyers, and asks the gateway's adapter for
// a payment intent whose checkout address the buyer is sent to. A
// transaction becomes SUCCESS, and its workspace's credit grows, only
// through activation, in one database transaction and at most once: a paid
// webhook, an administrator's Bypass and ResolveReview all pass through it.
// Row locks are always taken transaction row, then package row, then the
// organisation's balance row.
//
// The service has no mutable state of its own: any number of tasks and the
// job runner may call it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "db/store.hpp"
#include "payment/config.hpp"
#include "payment/errors.hpp"
#include "payment/provider.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/httpx/client.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"

namespace qv::crypto {
class Keyring;
}

namespace qv::payment {

using Decimal = decimal::Decimal;
using Time = sqlcgen::Time;

// The payment window (creation to due_at) and the webhook grace (due_at to
// auto_fail_at), asked once per purchase.
using WindowFunc = std::function<Task<std::pair<Duration, Duration>>()>;
// The service's clock (tests replace it).
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct StatusCount {
  sqlcgen::TransactionStatus Status{};
  std::int64_t Total = 0;
};

struct CheckoutInput {
  std::string UserID;
  std::optional<std::string> OrganizationID;  // the workspace credited
  std::string UserEmail;
  std::string PackageID;
  std::string Currency;  // trimmed and upper-cased before use
  std::string Provider;  // empty: the category's active gateway
  std::string Method;    // handed to the adapter unchanged
  std::string ReturnURL;
};

struct CheckoutResult {
  sqlcgen::Transaction Transaction;
  sqlcgen::Package Package;
  payment::Intent Intent;
  sqlcgen::PaymentCategory Category{};
  Decimal Price;
  Decimal Discount;
};

struct TopupInput {
  std::string UserID;
  std::optional<std::string> OrganizationID;
  std::string UserEmail;
  std::string Currency;
  Decimal Amount;  // the nominal to pay
  Decimal Credit;  // the credit added on success
  std::string Title;
  std::string Provider;
  std::string Method;
  std::string ReturnURL;
};

struct TopupResult {
  sqlcgen::Transaction Transaction;
  payment::Intent Intent;
  sqlcgen::PaymentCategory Category{};
};

// What a webhook delivery came to. DUPLICATE is answered for a repeated
// delivery and never stored.
struct WebhookResult {
  sqlcgen::WebhookEventStatus Status{};
  std::string EventID;
  std::optional<std::string> TransactionID;
  std::string Message;
  // An unverified delivery from an address that sent too many of them in
  // the window: neither recorded nor looked at further.
  bool Throttled = false;
};

// Unverified deliveries an address may send per window before they are
// turned away unrecorded; a gateway's own retries are signed and never
// counted.
inline constexpr std::int64_t kUnverifiedPerWindow = 20;
inline constexpr std::chrono::seconds kUnverifiedWindow{60};

// "IDR" gives DOMESTIC, "USD" INTERNATIONAL (after trimming and
// upper-casing); anything else ErrUnsupportedCurrency.
Result<sqlcgen::PaymentCategory> CategoryForCurrency(std::string_view currency);

// The Pakasir, Lemon Squeezy and manual adapters, in that order.
std::shared_ptr<payment::Registry> DefaultRegistry();

// The gateways' HTTP client: a 20-second limit on each call.
httpx::Client NewHTTPClient(boost::asio::any_io_executor ex);

class Service {
public:
  // keyring may be absent: gateway secrets then cannot be opened. A null
  // registry becomes DefaultRegistry(), a null logger the process default.
  static std::shared_ptr<Service> New(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                                      std::shared_ptr<const crypto::Keyring> keyring, httpx::Client http,
                                      std::shared_ptr<logger::Logger> log);
  static std::shared_ptr<Service> NewWithRegistry(std::shared_ptr<db::Store> store,
                                                  std::shared_ptr<redis::Client> rdb,
                                                  std::shared_ptr<const crypto::Keyring> keyring,
                                                  std::shared_ptr<payment::Registry> reg, httpx::Client http,
                                                  std::shared_ptr<logger::Logger> log);

  // Installs the window function (an empty one is ignored). Call before the
  // service is shared.
  void SetWindows(WindowFunc f);
  // Replaces the system clock (tests). Call before the service is shared.
  void SetClock(Clock now);

  const ConfigStore& Configs() const noexcept { return *configs_; }
  const payment::Registry& Registry() const noexcept { return *reg_; }

  // Purchases.
  Task<Result<CheckoutResult>> Checkout(CheckoutInput in) const;
  Task<Result<TopupResult>> CheckoutTopup(TopupInput in) const;

  // Administration. The hook runs last inside the change's transaction,
  // with the transaction as locked before it and as it leaves it (the
  // administrator's audit entry): its failure takes the change back.
  using AdminHook = db::TxHook<sqlcgen::Transaction, sqlcgen::Transaction>;  // before, after
  Task<Result<sqlcgen::Transaction>> Bypass(std::string transaction_id, std::string admin_id, std::string reason,
                                            AdminHook hook = {}) const;
  Task<Result<sqlcgen::Transaction>> ResolveReview(std::string transaction_id, std::string admin_id,
                                                   sqlcgen::TransactionResolution resolution,
                                                   std::string target_package_id, std::string reason,
                                                   AdminHook hook = {}) const;
  // Fails unpaid transactions whose auto_fail_at has passed (at most limit;
  // 0 or below means 200); the number actually failed.
  Task<Result<std::int64_t>> ExpireDue(int limit) const;

  // One webhook delivery. An error only for an unknown provider, a provider
  // without a usable configuration, or a storage or activation failure.
  Task<Result<WebhookResult>> HandleWebhook(std::string provider, WebhookRequest req) const;

  // Reads for the pages.
  Task<Result<std::vector<sqlcgen::ListTransactionsRow>>> Transactions(
      std::optional<sqlcgen::TransactionStatus> status, std::int32_t limit, std::int32_t offset) const;
  Task<Result<std::int64_t>> CountTransactions(std::optional<sqlcgen::TransactionStatus> status) const;
  Task<Result<std::vector<sqlcgen::ListTransactionsByUserRow>>> TransactionsByUser(std::string user_id,
                                                                                  std::int32_t limit,
                                                                                  std::int32_t offset) const;
  Task<Result<std::int64_t>> CountTransactionsByUser(std::string user_id) const;
  Task<Result<std::vector<StatusCount>>> Stats() const;
  Task<Result<std::vector<sqlcgen::ListReviewTransactionsRow>>> ReviewQueue() const;
  Task<Result<std::vector<sqlcgen::WebhookEvent>>> WebhookEvents(std::int64_t limit, std::int64_t offset) const;
  Task<Result<std::int64_t>> CountWebhookEvents() const;
  Task<Result<std::vector<sqlcgen::Package>>> ActivePackages() const;

private:
  // What activation is asked to do: a paid webhook (source GATEWAY), a
  // bypass (Bypass set) or a review resolution (Resolution set, maybe a
  // package to switch to).
  struct activateInput {
    std::string TransactionID;
    sqlcgen::SuccessSource Source{};
    std::optional<Time> PaidAt;  // absent: now
    struct bypassFields {
      std::string Reason;
      std::string AdminID;
    };
    std::optional<bypassFields> Bypass;
    std::optional<sqlcgen::TransactionResolution> Resolution;
    std::optional<std::string> ResolutionReason;
    std::optional<std::string> ResolvedByID;
    std::optional<std::string> SwitchPackageID;
    AdminHook Hook;
  };
  struct activated {
    sqlcgen::Transaction Transaction;
    sqlcgen::Package Package;
    bool PastCap = false;  // counted past a full buyer cap
  };
  struct claimed;
  struct settled;

  Service() = default;
  Task<Result<Config>> selectGateway(sqlcgen::PaymentCategory category, std::string provider) const;
  // The gateway configuration for a purchase, its adapter and the
  // transaction's category.
  struct chosenGateway {
    Config Cfg;
    std::shared_ptr<const Provider> Adapter;
    sqlcgen::PaymentCategory Category{};
  };
  Task<Result<chosenGateway>> chooseGateway(sqlcgen::PaymentCategory category, std::string provider) const;
  // due_at and auto_fail_at of a purchase made at now.
  Task<std::pair<Time, Time>> deadlines(std::chrono::system_clock::time_point now) const;
  // Asks the adapter for the intent and stores it on tx; a refusal fails tx.
  Task<Result<Intent>> requestIntent(const chosenGateway& gw, sqlcgen::Transaction& tx, IntentInput in,
                                     std::string_view failure_log) const;
  Task<Result<sqlcgen::Transaction>> createWithSlot(std::string buyer_id,
                                                    sqlcgen::CreateTransactionParams row,
                                                    const sqlcgen::Package& pkg) const;
  // Moves the transaction to FAILED and gives its slot back; false when its
  // status allows no failure (expiring: only an unpaid one past its time).
  Task<Result<bool>> failPending(std::string transaction_id, bool expiring = false) const;
  Task<Result<bool>> failPendingIn(const sqlcgen::Queries& q, const std::string& transaction_id,
                                   bool expiring = false) const;
  // One database transaction around activateLocked. On ErrAlreadyActive
  // the error carries the unchanged transaction and its package as an
  // `activated` payload.
  Task<Result<activated>> activate(activateInput in) const;
  // Activation of t, whose row the caller's database transaction holds
  // locked. ErrAlreadyActive, ErrNotPurchasable and ErrNeedsReview come
  // before anything is written.
  Task<Result<activated>> activateLocked(const sqlcgen::Queries& q, const sqlcgen::Transaction& t,
                                         const activateInput& in) const;
  void logOversell(const std::string& package_id, const std::string& transaction_id) const;
  Task<Result<claimed>> claimEvent(const sqlcgen::Queries& q, const std::string& provider,
                                   const std::string& event_id, const std::string& type,
                                   sqlcgen::WebhookEventStatus status, std::string payload) const;
  Task<Result<void>> finishEvent(const sqlcgen::Queries& q, const std::string& row_id,
                                 sqlcgen::WebhookEventStatus status, std::optional<std::string> transaction_id,
                                 std::string_view message, std::chrono::system_clock::time_point start) const;
  // Counts an unverified delivery of its address; false when the address
  // is over kUnverifiedPerWindow. Redis trouble lets it through.
  Task<bool> admitUnverified(const std::string& address) const;
  // Records a delivery its adapter refused under its unverified id.
  Task<Result<WebhookResult>> rejectDelivery(const std::string& provider, const WebhookRequest& req,
                                             const Error& why, std::chrono::system_clock::time_point start) const;
  // Claims a verified delivery and settles its transaction, all inside the
  // caller's database transaction: a failure anywhere rolls the claim back
  // with everything else, so the gateway's retry is processed afresh.
  Task<Result<settled>> settle(const sqlcgen::Queries& q, const std::string& provider, const Callback& cb,
                               std::chrono::system_clock::time_point start) const;

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<ConfigStore> configs_;
  std::shared_ptr<payment::Registry> reg_;
  std::optional<httpx::Client> http_;
  std::shared_ptr<logger::Logger> log_;
  Clock now_;
  WindowFunc windows_;
};

// The stored form of a delivery that was not verified: "unverified:" and
// 32 hex digits of SHA-256 over provider, "|", body and the sorted query.
std::string unverifiedEventID(std::string_view provider, std::string_view body, const Query& query);
// Both amounts rounded to 2 places are equal.
bool amountMatches(const Decimal& transaction_amount, const Decimal& event_amount);

}  // namespace qv::payment
