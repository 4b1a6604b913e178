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
// An action taken back because its audit entry could not be written.
inline constexpr std::string_view Audit = "audit";
}  // namespace codes

// The codes the admin pages carry in their query, one definition each for
// the handler that sends it and the table that gives its sentence. Codes
// the user pages share (server, not-found, not-payable, the API-key
// notices, audit) are the ones above.
namespace codes::admin {
// Catalog console (models, accounts, mappings, market prices).
inline constexpr std::string_view ModelCreated = "model-created";
inline constexpr std::string_view ModelUpdated = "model-updated";
inline constexpr std::string_view ModelDetail = "model-detail";
inline constexpr std::string_view ModelToggled = "model-toggled";
inline constexpr std::string_view ModelDeleted = "model-deleted";
inline constexpr std::string_view ModelInUse = "model-in-use";
inline constexpr std::string_view AccountCreated = "account-created";
inline constexpr std::string_view AccountUpdated = "account-updated";
inline constexpr std::string_view AccountToggled = "account-toggled";
inline constexpr std::string_view AccountRotated = "account-rotated";
inline constexpr std::string_view AccountCircuit = "account-circuit";
inline constexpr std::string_view AccountDeleted = "account-deleted";
inline constexpr std::string_view RotateKey = "rotate-key";
inline constexpr std::string_view BadKey = "bad-key";
inline constexpr std::string_view MappingCreated = "mapping-created";
inline constexpr std::string_view MappingUpdated = "mapping-updated";
inline constexpr std::string_view MappingToggled = "mapping-toggled";
inline constexpr std::string_view MappingDeleted = "mapping-deleted";
inline constexpr std::string_view LastRoute = "last-route";
inline constexpr std::string_view Duplicate = "duplicate";
inline constexpr std::string_view Validation = "validation";
inline constexpr std::string_view MarketFetched = "market-fetched";
inline constexpr std::string_view MarketMapped = "market-mapped";
inline constexpr std::string_view MarketMarkup = "market-markup";
inline constexpr std::string_view MarketApplied = "market-applied";
inline constexpr std::string_view MarketAppliedAll = "market-applied-all";
inline constexpr std::string_view MarketSource = "market-source";
inline constexpr std::string_view MarketFetch = "market-fetch";
inline constexpr std::string_view MarketSelect = "market-select";
inline constexpr std::string_view MarketBadmarkup = "market-badmarkup";
inline constexpr std::string_view MarketBadmodel = "market-badmodel";
inline constexpr std::string_view MarketNomatch = "market-nomatch";
inline constexpr std::string_view MarketApply = "market-apply";
// Runtime settings editor.
inline constexpr std::string_view ConfigSaved = "config-saved";
inline constexpr std::string_view ConfigReset = "config-reset";
inline constexpr std::string_view ConfigKey = "key";
inline constexpr std::string_view ConfigValue = "value";
// Credit packages.
inline constexpr std::string_view PackageCreated = "package-created";
inline constexpr std::string_view PackageUpdated = "package-updated";
inline constexpr std::string_view PackageToggled = "package-toggled";
inline constexpr std::string_view PackageDeleted = "package-deleted";
inline constexpr std::string_view PackageNotFound = "package-not-found";
inline constexpr std::string_view PackageHasTransactions = "package-has-transactions";
// Payment gateways, transactions and reviews.
inline constexpr std::string_view GatewaySaved = "gateway-saved";
inline constexpr std::string_view GatewayToggled = "gateway-toggled";
inline constexpr std::string_view GatewayActivated = "gateway-activated";
inline constexpr std::string_view GatewayDeleted = "gateway-deleted";
inline constexpr std::string_view GatewayConfig = "gateway";
inline constexpr std::string_view GatewayInUse = "gateway-in-use";
inline constexpr std::string_view TxBypassed = "tx-bypassed";
inline constexpr std::string_view ReviewResolved = "review-resolved";
inline constexpr std::string_view Reason = "reason";
inline constexpr std::string_view Resolution = "resolution";
inline constexpr std::string_view AlreadyActive = "already-active";
// Users and their actions.
inline constexpr std::string_view UserRole = "role";
inline constexpr std::string_view Enabled = "enabled";
inline constexpr std::string_view Disabled = "disabled";
inline constexpr std::string_view UserClosed = "closed";
inline constexpr std::string_view LastAdmin = "last-admin";
inline constexpr std::string_view RateLimit = "rate-limit";
inline constexpr std::string_view RateOff = "rate-off";
inline constexpr std::string_view TierReset = "tier-reset";
inline constexpr std::string_view Grant = "grant";
inline constexpr std::string_view GrantOrg = "grant-org";
inline constexpr std::string_view GrantDb = "grant-db";
inline constexpr std::string_view KeyName = "key-name";
inline constexpr std::string_view KeyCreate = "key-create";
inline constexpr std::string_view KeyRevoke = "key-revoke";
inline constexpr std::string_view UserNoOrg = "org";
inline constexpr std::string_view ResetLink = "reset-link";
inline constexpr std::string_view ResetClosed = "reset-closed";
}  // namespace codes::admin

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
