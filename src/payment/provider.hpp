// The adapter contract: every payment gateway is reached through one
// Provider, found by name in the Registry. Adapters hold no state; the
// service hands each call the gateway configuration and the shared HTTP
// client.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "db/store.hpp"
#include "payment/config.hpp"
#include "payment/errors.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/httpx/client.hpp"

namespace qv::payment {

// What a purchase asks a gateway for.
struct IntentInput {
  std::string TransactionID;
  std::string PackageTitle;
  decimal::Decimal Amount;  // major units (rupiah, dollars)
  std::string Currency;     // "IDR" or "USD"
  std::string UserEmail;
  std::string ReturnURL;
  std::string Method;
};

struct Intent {
  std::string ProviderReference;
  std::string CheckoutURL;  // empty when there is none (manual)
  std::string Raw;          // the gateway's answer or the adapter's own JSON
};

// URL query parameters: several values per key, keys sorted.
using Query = std::map<std::string, std::vector<std::string>>;

// One webhook delivery as received.
struct WebhookRequest {
  httpx::Headers Header;  // names matched without regard to case
  std::string Body;       // raw bytes, at most 512 KiB
  payment::Query Query;
  // The caller's address as the server sees it; empty when unknown (tools,
  // tests), and then deliveries it cannot verify are not counted.
  std::string RemoteAddress;
};

// Settlement state a delivery reports.
inline constexpr std::string_view StatusPaid = "paid";
inline constexpr std::string_view StatusFailed = "failed";
inline constexpr std::string_view StatusOther = "other";

struct Callback {
  std::string EventID;  // idempotency key within the provider
  std::string Type;
  std::string Status;   // StatusPaid, StatusFailed or StatusOther
  std::string OrderID;  // the transaction id sent at Create
  // The amount paid in major units (or, with MinorUnits, in the unit Create
  // asked the gateway for); none when the payload has none or it cannot be
  // read.
  std::optional<decimal::Decimal> Amount;
  // Amount is whole rupiah for IDR and hundredths otherwise, as the
  // checkout asked for it: the transaction's currency says which.
  bool MinorUnits = false;
  std::string Currency;  // three capitals or empty
  // The currency came with the signed payload (not from a setting), so a
  // payment can be held to it.
  bool CurrencyFromPayload = false;
  std::optional<sqlcgen::Time> PaidAt;
  std::string Raw;  // JSON kept in the webhook log
  // Why this verified delivery must settle nothing (a test-mode event
  // against a live configuration, or the other way round); "" when it may.
  std::string Ignore;
  // The configuration whose secret verified the delivery (set by the
  // service, not the adapter): only that configuration's purchases are
  // settled by it.
  std::string ConfigID;

  bool Paid() const noexcept { return Status == StatusPaid; }
};

class Provider {
public:
  virtual ~Provider() = default;
  virtual sqlcgen::PaymentCategory Category() const = 0;
  // Asks the gateway for a payment intent of one transaction.
  virtual Task<Result<Intent>> Create(const httpx::Client& http, const Config& cfg, IntentInput in) const = 0;
  virtual std::string Name() const = 0;
  // Verifies one delivery (signatures before anything is read) and reads it.
  virtual Result<Callback> Parse(const Config& cfg, const WebhookRequest& req) const = 0;
};

class Registry {
public:
  Registry() = default;
  // A name seen before keeps its position and gets the new adapter; an
  // absent adapter or an empty name is ignored.
  void Register(std::shared_ptr<const Provider> p);
  // Exact, case-sensitive; null when there is none.
  std::shared_ptr<const Provider> Get(std::string_view name) const;
  // The names in first-registration order.
  std::vector<std::string> Names() const { return order_; }

private:
  std::unordered_map<std::string, std::shared_ptr<const Provider>> byName_;
  std::vector<std::string> order_;
};

std::shared_ptr<Registry> NewRegistry();

// What the buyer of a manual gateway is told to do: the account to
// transfer to and what to quote with the transfer. A manual configuration
// carries them in its settings as "bank", "account_number",
// "account_holder" and "reference" (the last one free text, e.g. "tulis
// ID transaksi di berita transfer").
struct ManualInstructions {
  std::string Bank;
  std::string AccountNumber;
  std::string AccountHolder;
  std::string Reference;

  bool Empty() const noexcept {
    return Bank.empty() && AccountNumber.empty() && AccountHolder.empty() && Reference.empty();
  }
};
// The instructions of a configuration, trimmed; empty for one that is not
// of the manual adapter.
ManualInstructions ManualInstructionsOf(const Config& cfg);

// The adapters.
std::shared_ptr<const Provider> NewPakasir();
std::shared_ptr<const Provider> NewLemonSqueezy();
std::shared_ptr<const Provider> NewManual();

}  // namespace qv::payment
