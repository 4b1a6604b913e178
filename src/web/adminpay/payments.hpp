// The parts of the payment admin pages that need no server: the transaction
// rows, statuses and audit snapshot, and the reading and checking of the
// credit-package form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/sqlc/models.hpp"
#include "db/sqlc/queries.hpp"
#include "platform/decimal/decimal.hpp"
#include "views/adminpay/admin_payments_packages.hpp"
#include "views/topup_card.hpp"

namespace qv::web::adminpay {

// The admin pages' code for a failed bypass or review resolution:
// "reason", "already-active", "not-payable", else "server".
std::string_view txErrorCode(const Error& err);

// The three review resolutions, and whether a text is one of them exactly.
bool validResolution(std::string_view s);

// The six transaction statuses in their order, and whether a text is one
// of them exactly.
std::vector<std::string> transactionStatuses();
bool validTransactionStatus(std::string_view s);
// One transaction of the admin list; bypass is offered while unpaid, failed
// or held for review, the review link while held.
views::TransactionRow adminTransactionRow(const sqlcgen::ListTransactionsRow& t);
views::TransactionRow adminTransactionRow(const sqlcgen::ListReviewTransactionsRow& t);
// Status, amount, currency and flags of a transaction as JSON for the audit
// log; nothing for a row without id.
std::optional<std::string> transactionSnapshot(const sqlcgen::Transaction& t);

// Form field name to message.
using PackageErrors = std::map<std::string, std::string, std::less<>>;

// An amount as typed, made readable: blanks dropped, "15.000" and "1,500"
// lose their thousands separators, any other "," becomes the point.
std::string normalizeMoney(std::string_view text);
// 0 for an empty text; a message under `field` ("<label> harus angka.",
// "<label> tidak boleh negatif.", "<label> terlalu besar." past the
// column's range) and 0 for a bad one. Rupiah read as normalizeMoney
// reads them; dollars take "." as the decimal point and "," as a thousands
// separator only before exactly three digits, and at most two decimals.
decimal::Decimal parseMoney(std::string_view text, PackageErrors& errs, std::string_view field,
                            std::string_view label, std::string_view currency = "IDR");
// Nothing without a message for an empty text; nothing and a message for
// text that is not a whole number or is past a 32-bit column's range.
std::optional<std::int64_t> parseIntField(std::string_view text, std::string_view field, PackageErrors& errs);
// 2026-01-31T09:00, ...T09:00:00, RFC 3339 with a zone, "2026-01-31 09:00:00"
// or the date alone; without a zone the time is UTC.
std::optional<sqlcgen::Time> parseSaleStart(std::string_view text, PackageErrors& errs);
// The writable columns of a package from the form, every failing field's
// message in errs. `current` (the stored row when editing) sets the lowest
// buyer cap allowed.
sqlcgen::CreatePackageParams parsePackageForm(bool editing, const views::AdminPackageForm& f,
                                              const sqlcgen::Package& current, PackageErrors& errs);

}  // namespace qv::web::adminpay
