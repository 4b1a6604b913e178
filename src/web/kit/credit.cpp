// The top-up settings, the amount rule of the top-up action, the top-up
// card's data and the texts of amounts, credits and invoices.
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "billing/money/money.hpp"
#include "constants/constants.hpp"
#include "core/text.hpp"
#include "web/kit/credit.hpp"
#include "web/kit/money_text.hpp"

#include "web/kit/display_time.hpp"
#include "web/kit/page_helpers.hpp"
#include "httpapi/query.hpp"
#include "web/kit/page_kit.hpp"
#include "httpapi/session.hpp"
#include "payment/payment.hpp"

namespace qv::web {
namespace {

// These stand in twice: topupConfig passes them as fallbacks for its settings, and correct uses
// the rate and the two minimums again when a stored value is zero or negative.
constexpr std::int64_t kDefaultRate = 18000;
constexpr std::int64_t kDefaultMinIdr = 10000;
constexpr std::int64_t kDefaultMaxIdr = 1000000;
constexpr std::int64_t kDefaultMinUsd = 5;
constexpr std::int64_t kDefaultMaxUsd = 100;

// Digits grouped by "." every three from the right, sign kept in front.
std::string Group(std::string_view digits) {
  // The sign is taken off before counting; left in, "-123456" would count as seven characters and
  // come out as "-.123.456".
  bool neg = false;
  if (!digits.empty() && digits.front() == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A dot goes in wherever the digits still to come are a multiple of three: "1234567" gets one
    // before the 2 and one before the 5, giving "1.234.567". The check on i keeps "123" from
    // starting with a dot.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return neg ? "-" + out : out;
}

}  // namespace

// Makes the settings usable whatever was stored: afterwards the rate and the minimums are positive
// and no maximum lies below its minimum. Each minimum must be settled before its maximum is
// compared with it. A maximum that is too low rises to the minimum, not to its default: 50000 and
// 20000 become 50000 and 50000.
void TopupConfig::correct() {
  if (idrPerUsd <= 0) idrPerUsd = kDefaultRate;
  if (minIdr <= 0) minIdr = kDefaultMinIdr;
  if (maxIdr < minIdr) maxIdr = minIdr;
  if (minUsd <= 0) minUsd = kDefaultMinUsd;
  if (maxUsd < minUsd) maxUsd = minUsd;
}

// Turns the typed amount into a whole number of the currency and its credit, or nothing when the
// text, the range or the currency does not fit. The limits and the rate are used as they stand, so
// correct must have run before.
std::optional<TopupConfig::Resolved> TopupConfig::resolve(std::string_view currency,
                                                          std::string_view amount_text) const {
  // "." "," and " " group thousands: each counts only between a digit and
  // exactly three digits, so "100.000" is a hundred thousand while "7.5"
  // and "25.000,5" (a decimal point, not a grouping) are refused, never
  // read as 75 or 250005.
  const std::string_view text = TrimSpace(amount_text);
  // Answers false past the end of the text, so the look-ahead below needs no length checks of its
  // own.
  auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  std::string digits;
  digits.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '.' && c != ',' && c != ' ') {
      digits += c;
      continue;
    }
    // In "1.000.000" the first dot has a digit before it, three after it and then another dot, so
    // it passes. In "25.000,5" the dot passes but the comma has one digit after it, which refuses
    // the whole text.
    if (i == 0 || !digit(i - 1) || !digit(i + 1) || !digit(i + 2) || !digit(i + 3) || digit(i + 4)) {
      return std::nullopt;
    }
  }
  if (digits.empty()) return std::nullopt;
  std::string_view rest = digits;
  if (rest.front() == '+') rest.remove_prefix(1);  // from_chars takes "-" but not "+"
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  // Letters and other signs got through the loop above and are caught here, because from_chars
  // must consume everything. Numbers too large for 64 bits fail through ec, and zero and negative
  // amounts through the last test.
  if (ec != std::errc{} || end != rest.data() + rest.size() || v <= 0) return std::nullopt;
  if (currency == "IDR") {
    // Both limits are themselves allowed.
    if (v < minIdr || v > maxIdr) return std::nullopt;
    const auto amount = decimal::Decimal::FromInt(v);
    return Resolved{amount, money::IDRToCredit(amount, decimal::Decimal::FromInt(idrPerUsd))};
  }
  if (currency == "USD") {
    if (v < minUsd || v > maxUsd) return std::nullopt;
    const auto amount = decimal::Decimal::FromInt(v);
    return Resolved{amount, money::USDToCredit(amount)};
  }
  return std::nullopt;
}

// Picks the amount the card starts with: the preferred one when it lies within the limits, both
// ends included, otherwise the first preset, otherwise the minimum. With a minimum of 150000, a
// preferred 100000 gives way to the first preset.
std::int64_t topupDefault(const std::vector<std::int64_t>& presets, std::int64_t preferred, std::int64_t min,
                          std::int64_t max) {
  if (min <= preferred && preferred <= max) return preferred;
  if (!presets.empty()) return presets.front();
  return min;
}

// Writes credit with a dot between thousands, a decimal comma and no trailing zeros: 1234.50 is
// fixed to "1234.50", its fraction shrinks to "5", and the result is "≈ 1.234,5 credit". A
// fraction of "00" vanishes together with its comma.
std::string topupCreditText(const decimal::Decimal& credit) {
  const std::string fixed = credit.StringFixed(2);
  const auto dot = fixed.find('.');
  std::string whole = fixed.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : fixed.substr(dot + 1);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string out = "≈ " + Group(whole);
  if (!frac.empty()) out += "," + frac;
  return out + " credit";
}

std::string topupCreditShort(const decimal::Decimal& credit) {
  std::int64_t whole = credit.ToInt64();
  // For example -2.5 is cut to -2 and then lowered to -3, while an exact -2 stays as it is.
  if (credit.Sign() < 0 && decimal::Decimal::FromInt(whole) != credit) --whole;  // down, not toward zero
  return "≈ " + intText(whole);
}

// Any currency other than "IDR" is converted as USD, and the rate then plays no part.
views::TopupNominal topupNominalView(std::int64_t amount, std::string_view currency, std::int64_t rate) {
  const auto a = decimal::Decimal::FromInt(amount);
  const bool idr = currency == "IDR";
  const auto credit = idr ? money::IDRToCredit(a, decimal::Decimal::FromInt(rate)) : money::USDToCredit(a);
  return {.Raw = amount,
          .Display = intText(amount),
          .Label = paymentText(a, currency),
          .Credit = topupCreditText(credit),
          .CreditShort = topupCreditShort(credit)};
}

// The amount is cut to whole units before it is formatted, so a fraction does not appear in the
// title.
std::string topupTitle(std::string_view currency, const decimal::Decimal& amount) {
  return "Top-up " + paymentText(decimal::Decimal::FromInt(amount.ToInt64()), currency);
}

std::string transactionTitle(bool has_package, std::string_view stored, std::string_view currency,
                             const decimal::Decimal& amount) {
  if (has_package) return std::string(stored);
  return topupTitle(currency, amount);
}

// Built from the display-zone month of creation and the last eight characters of the id, so the
// same record yields the same number each time without it being stored. An id ending in "c3d4e5f6"
// created in March 2025 gives "INV-202503-C3D4E5F6"; a shorter id is used whole.
std::string InvoiceNumber(std::string_view id, sqlcgen::Time created) {
  const std::chrono::year_month_day ymd{displayDay(created)};
  char ym[32];
  std::snprintf(ym, sizeof ym, "%04d%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
  const std::string_view tail = id.size() > 8 ? id.substr(id.size() - 8) : id;
  return "INV-" + std::string(ym) + "-" + ToUpperASCII(tail);
}

std::string invoiceDate(sqlcgen::Time t) {
  // A default-constructed time stands for no date and shows as a dash.
  if (t == sqlcgen::Time{}) return "—";
  return dateText(t);
}

// The submitted value is compared but never passed on: the result is one of two fixed paths, and a
// missing or different value leads to the dashboard.
std::string topupReturnPath(const Request& req) {
  const QueryValues form = ParseQuery(req.Body());
  if (TrimSpace(formValue(form, "return")) == "/dashboard/credit") return "/dashboard/credit";
  return "/dashboard";
}

// The base loses its trailing slashes and nothing is put in their place, so path has to bring its
// own leading slash.
std::string absoluteURL(std::string_view app_url, std::string_view path) {
  std::string_view base = TrimSpace(app_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

Task<TopupConfig> PageKit::topupConfig() {
  using namespace constants;
  auto listDefault = [](std::string_view key) { return SystemConfigDefault(key).value_or(""); };
  TopupConfig c;
  c.idrPerUsd = co_await systemConfigInt64(KeyTopupIDRPerUSD, kDefaultRate);
  c.nominalsIdr = co_await systemConfigIntList(KeyTopupNominalsIDR, listDefault(KeyTopupNominalsIDR));
  c.nominalsUsd = co_await systemConfigIntList(KeyTopupNominalsUSD, listDefault(KeyTopupNominalsUSD));
  c.minIdr = co_await systemConfigInt64(KeyTopupMinIDR, kDefaultMinIdr);
  c.maxIdr = co_await systemConfigInt64(KeyTopupMaxIDR, kDefaultMaxIdr);
  c.minUsd = co_await systemConfigInt64(KeyTopupMinUSD, kDefaultMinUsd);
  c.maxUsd = co_await systemConfigInt64(KeyTopupMaxUSD, kDefaultMaxUsd);
  // Runs after the last read, since it compares the limits with each other; resolve and
  // topupCardData count on its result.
  c.correct();
  co_return c;
}

// A gateway has to be both active and enabled. A failed read is logged under the caller's message
// and gives an empty list, which leaves both currencies disabled on the top-up card.
Task<std::vector<views::GatewayOption>> PageKit::usableGateways(std::string_view log_message) {
  std::vector<views::GatewayOption> out;
  // Through the payment service's cached store.
  auto list = co_await payment_->Configs().List();
  if (!list) {
    log_->Error(log_message, {{"err", list.error()}});
    co_return out;
  }
  for (const auto& g : *list) {
    if (!g.Active || !g.Enabled) continue;
    out.push_back({.Provider = g.Provider,
                   .DisplayName = g.DisplayName,
                   .Category = std::string(sqlcgen::ToString(g.Category))});
  }
  co_return out;
}

Task<views::TopupCardData> PageKit::topupCardData(std::vector<views::OrgOption> orgs, std::string default_org,
                                                 bool compact, std::string return_to) {
  const TopupConfig c = co_await topupConfig();
  views::TopupCardData d;
  d.Orgs = std::move(orgs);
  d.DefaultOrgID = std::move(default_org);
  d.Action = "/dashboard/topup";
  d.ReturnTo = std::move(return_to);
  d.Compact = compact;
  d.IDRMin = c.minIdr;
  d.IDRMax = c.maxIdr;
  d.USDMin = c.minUsd;
  d.USDMax = c.maxUsd;
  d.IdrPerUsd = c.idrPerUsd;
  d.IDRDefault = topupDefault(c.nominalsIdr, 100000, c.minIdr, c.maxIdr);
  d.USDDefault = topupDefault(c.nominalsUsd, 10, c.minUsd, c.maxUsd);
  std::vector<views::GatewayOption> usable = co_await usableGateways("topup: daftar gateway gagal");
  // The category decides which currency a gateway serves and thereby which currencies the card
  // offers. A manual gateway opens both, and one of any other category is left off the card.
  for (auto& o : usable) {
    if (o.Category == "DOMESTIC") {
      d.IDREnabled = true;
      o.Currency = "IDR";
    } else if (o.Category == "INTERNATIONAL") {
      d.USDEnabled = true;
      o.Currency = "USD";
    } else if (o.Category == "MANUAL") {
      d.IDREnabled = d.USDEnabled = true;
      o.Currency = "BOTH";
    } else {
      continue;
    }
    d.Gateways.push_back(std::move(o));
  }
  // Nominals are built after the gateways have been sorted out, because a currency that no gateway
  // serves gets none.
  if (d.IDREnabled) {
    for (const auto n : c.nominalsIdr) d.IDRNominals.push_back(topupNominalView(n, "IDR", c.idrPerUsd));
  }
  if (d.USDEnabled) {
    for (const auto n : c.nominalsUsd) d.USDNominals.push_back(topupNominalView(n, "USD", c.idrPerUsd));
  }
  co_return d;
}

}  // namespace qv::web
