// What the credit pages compute without the server: the top-up settings
// and the rule that turns a posted amount into an amount and a credit, the
// texts of amounts and credit estimates, the invoice number and date, the
// return address handed to a gateway, and the return path of a top-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/sqlc/models.hpp"
#include "web/kit/page_helpers.hpp"
#include "httpapi/request.hpp"
#include "platform/decimal/decimal.hpp"
#include "views/topup_card.hpp"

namespace qv::web {

// The effective top-up settings, corrected after reading.
struct TopupConfig {
  std::int64_t idrPerUsd = 18000;
  std::vector<std::int64_t> nominalsIdr{};
  std::vector<std::int64_t> nominalsUsd{};
  std::int64_t minIdr = 10000;
  std::int64_t maxIdr = 1000000;
  std::int64_t minUsd = 5;
  std::int64_t maxUsd = 100;

  // Limits below their floor take the built-in values; a maximum below its
  // minimum becomes the minimum.
  void correct();

  // A posted amount ("100.000", "100,000", " 100 000 ", "+12500") in the
  // currency ("IDR" or "USD", exactly) as the amount and its credit; nothing
  // for an amount that is not a positive whole number within the limits.
  struct Resolved {
    decimal::Decimal amount;
    decimal::Decimal credit;
  };
  std::optional<Resolved> resolve(std::string_view currency, std::string_view amount_text) const;
};

// The preferred amount when within the limits, else the first preset (even
// one outside them), else the minimum.
std::int64_t topupDefault(const std::vector<std::int64_t>& presets, std::int64_t preferred, std::int64_t min,
                          std::int64_t max);
views::TopupNominal topupNominalView(std::int64_t amount, std::string_view currency, std::int64_t rate);
// "≈ 5.555,56 credit": two places at most, no trailing zeros.
std::string topupCreditText(const decimal::Decimal& credit);
// "≈ 5.555": the whole credit, rounded down.
std::string topupCreditShort(const decimal::Decimal& credit);
// "Top-up 100.000 IDR", "Top-up 1.500 USD": the whole amount written as
// every payment amount is.
std::string topupTitle(std::string_view currency, const decimal::Decimal& amount);

// The name a payment is listed under: its package's title, or for a
// top-up (no package) its title as topupTitle writes it now, whatever an
// older version stored.
std::string transactionTitle(bool has_package, std::string_view stored, std::string_view currency,
                             const decimal::Decimal& amount);

// "INV-202603-1A2B3C4D": local year and month of creation, the id's last
// eight characters in capitals.
std::string InvoiceNumber(std::string_view id, sqlcgen::Time created);
// "05 Mar 2026" in local time; "—" for the zero time.
std::string invoiceDate(sqlcgen::Time t);

// One listed transaction (a row of the user's or of the admin list) as the
// transaction tables show it. The admin form adds the buyer's e-mail and
// offers bypass while the payment is open, failed or held for review, and
// the review link while held.
template <class Row>
views::TransactionRow transactionRowOf(const Row& t, bool admin) {
  views::TransactionRow r;
  r.ID = t.ID;
  r.PackageTitle = transactionTitle(t.PackageID.has_value(), t.PackageTitle, t.Currency, t.Amount + t.DiscountApplied);
  if constexpr (requires { t.UserEmail; }) r.UserEmail = t.UserEmail;
  r.Currency = t.Currency;
  r.Amount = formatAmount(t.Amount, t.Currency);
  r.Status = std::string(sqlcgen::ToString(t.Status));
  r.Category = std::string(sqlcgen::ToString(t.Category));
  if (t.SuccessSource) r.SuccessSource = std::string(sqlcgen::ToString(*t.SuccessSource));
  if (t.Resolution) r.Resolution = std::string(sqlcgen::ToString(*t.Resolution));
  r.CheckoutURL = derefOr(t.CheckoutUrl, "");
  r.HasCheckout = t.CheckoutUrl && !t.CheckoutUrl->empty();
  r.CreatedAt = formatClock(t.CreatedAt);
  r.DueAt = formatClock(t.DueAt);
  r.ActivatedAt = t.ActivatedAt ? formatClock(*t.ActivatedAt) : "";
  r.LateArrival = t.LateArrival;
  r.HoldsSlot = t.HoldsSlot;
  if (admin) {
    using S = sqlcgen::TransactionStatus;
    r.CanBypass = t.Status == S::PENDING || t.Status == S::CHECKING || t.Status == S::FAILED || t.Status == S::ADMIN_REVIEW;
    r.CanReview = t.Status == S::ADMIN_REVIEW;
  }
  return r;
}

// The credit pages' code for a failed checkout or top-up in a currency:
// "cap-reached", "currency", "not-payable", "gateway-idr" or "gateway-usd"
// (no active gateway takes the currency), "gateway", else "server".
std::string_view checkoutErrorCode(const Error& err, std::string_view currency);

// "/dashboard/credit" when the form's `return` says so, else "/dashboard".
std::string topupReturnPath(const Request& req);

// The address of a path of this site as its public address (APP_URL)
// names it. Never from the request's Host or forwarded headers: a payment
// provider sends the payer back there, so whoever sends the request must
// not choose it.
std::string absoluteURL(std::string_view app_url, std::string_view path);

}  // namespace qv::web
