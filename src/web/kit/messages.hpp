// The sentences that pages show for the short codes in their query
// (`notice` after a success, `err` after a failure), per page family, and
// the display names of the health probes. Built once at first use, with the
// merges that give the admin pages the package and payment codes and the
// user pages the checkout and credit codes; read-only afterwards.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/decimal/decimal.hpp"

namespace qv::web {

using MessageTable = std::map<std::string, std::string, std::less<>>;

// The codes the signed-in user's pages carry in their query ("notice" after
// a success, "err" after a failure), each written once for the handler that
// sends it and the table that gives its sentence.
namespace codes {
inline constexpr std::string_view Server = "server";
inline constexpr std::string_view NotFound = "not-found";
// Sign-in.
inline constexpr std::string_view PasswordUpdated = "password-updated";
// Checkout, top-up and transactions.
inline constexpr std::string_view CheckoutCreated = "checkout-created";
inline constexpr std::string_view CheckoutRetry = "checkout-retry";
inline constexpr std::string_view NoOrg = "no-org";
inline constexpr std::string_view CapReached = "cap-reached";
inline constexpr std::string_view NotPayable = "not-payable";
inline constexpr std::string_view Nominal = "nominal";
inline constexpr std::string_view Currency = "currency";
inline constexpr std::string_view Gateway = "gateway";
inline constexpr std::string_view GatewayIDR = "gateway-idr";
inline constexpr std::string_view GatewayUSD = "gateway-usd";
inline constexpr std::string_view TxNotFound = "tx-not-found";
inline constexpr std::string_view TooMany = "too-many";
// API keys.
inline constexpr std::string_view KeyCreated = "key-created";
inline constexpr std::string_view KeyRevoked = "key-revoked";
inline constexpr std::string_view KeyRevokedPending = "key-revoked-pending";
inline constexpr std::string_view KeyRenamed = "key-renamed";
inline constexpr std::string_view KeyDeleted = "key-deleted";
inline constexpr std::string_view NotRevoked = "not-revoked";
inline constexpr std::string_view KeyLimit = "key-limit";
inline constexpr std::string_view KeyName = "name";
// The workspace switch refused an organisation the user is not in.
inline constexpr std::string_view NotMember = "org";
}  // namespace codes

// The table's sentence for a code; empty for a code it does not hold.
std::string_view lookupMessage(const MessageTable& table, std::string_view code);

// Admin consoles (with the credit-package and payment admin codes merged in).
const MessageTable& adminNotices();
const MessageTable& adminErrors();
// Settings editor.
const MessageTable& configNotices();
const MessageTable& configErrors();
// Admin credit-package page.
const MessageTable& packageNotices();
const MessageTable& packageErrors();
// Admin gateway, transaction, review and webhook pages.
const MessageTable& paymentAdminNotices();
const MessageTable& paymentAdminErrors();
// The user's own provider keys page.
const MessageTable& byokNotices();
const MessageTable& byokErrors();
// API-key pages and every signed-in user page (with the checkout and credit
// codes merged in).
const MessageTable& keyNotices();
const MessageTable& keyErrors();
// Credit page.
const MessageTable& checkoutNotices();
const MessageTable& creditErrorMessages();
// "postgres" -> "Postgres", "redis" -> "Redis", "environment" -> "Environment".
const MessageTable& probeNames();

// The largest markup percentage an administrator may set.
inline constexpr decimal::Decimal maxMarkupPercent = decimal::Decimal::FromInt(1000);

// Amounts grouped by "." every three digits ("1.250.000") or by ","
// ("1,250,000"); the credit-package form drops the separators of such text.
bool matchesDotThousands(std::string_view text);
bool matchesCommaThousands(std::string_view text);

}  // namespace qv::web
