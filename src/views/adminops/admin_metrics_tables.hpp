// The tables that the admin overview and metrics pages share: what went
// wrong (incidents, API errors, rate-limit violations per tier and one by
// one), sales per currency and status, usage per AI account and per user,
// and the window choices of the metrics page. Rows arrive display-ready;
// these components only write markup.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "views/format.hpp"
#include "views/html.hpp"

namespace qv::views {

// The frame of every admin table: a box that scrolls sideways, one
// full-width table, the header cells, then the rows that body writes.
template <class Body>
void AdminTable(Html h, std::initializer_list<std::string_view> heads, Body&& body) {
  h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
    h.el("table", {{"class", "w-full text-sm"}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
          for (const auto head : heads) h.el(thTag(), head);
        });
      });
      h.el("tbody", {}, body);
    });
  });
}

// Non-successful requests of one model and outcome.
struct IncidentRow {
  std::string ModelSlug{};
  std::string DisplayName{};
  std::string Outcome{};  // as stored: "ERROR", "ABORTED", ...
  std::string OutcomeLabel{};
  std::int64_t Count = 0;
  std::int64_t Failovers = 0;
  std::string LastSeen{};
};

// Failed API requests of one model, error code and type.
struct ApiErrorRow {
  std::string ModelSlug{};
  std::string ErrorCode{};
  std::string ErrorType{};
  std::string Label{};
  std::int64_t Count = 0;
  std::string LastSeen{};
};

// Rate-limit violations of one tier.
struct ViolationTierRow {
  std::string Tier{};
  std::string Label{};
  std::int64_t Count = 0;
  std::int64_t Users = 0;
};

// One rate-limit violation.
struct ViolationRow {
  std::string ID{};
  std::string UserID{};
  std::string UserEmail{};
  std::string UserName{};
  std::string KeyName{};
  std::string Tier{};
  std::int64_t LimitPerMinute = 0;
  std::int64_t WindowCount = 0;
  std::int64_t CooldownSeconds = 0;
  std::string CooldownUntil{};
  std::string Origin{};
  std::string OriginLabel{};
  std::string CreatedAt{};
};

// Transactions of one currency and status.
struct SalesRow {
  std::string Currency{};
  std::string Status{};
  std::string StatusLabel{};
  std::int64_t Count = 0;
  std::string Net{};
  std::string NetLabel{};  // currency, a blank and Net
};

// One AI account's usage over the window.
struct AccountUsageRow {
  std::string ID{};
  std::string Name{};
  std::string Architecture{};
  std::string Icon{};
  std::string Status{};
  std::string StatusLabel{};
  std::int64_t Requests = 0;
  std::int64_t TokensIn = 0;
  std::int64_t TokensOut = 0;
  std::string Credits{};
  std::string CreditsUSD{};
  std::string Cost{};
  std::string CostUSD{};
  std::string Margin{};
  std::string MarginUSD{};
  std::int64_t Failures = 0;
  std::int64_t ByokRequests = 0;
  std::string AvgDuration{};
};

// One user's usage over the window.
struct TopUserRow {
  std::string ID{};
  std::string Email{};
  std::string Name{};
  std::string RoleLabel{};
  std::int64_t Requests = 0;
  std::int64_t Tokens = 0;
  std::string Credits{};
  std::string CreditsUSD{};
};

void IncidentTable(Html h, std::span<const IncidentRow> rows);
void ApiErrorTable(Html h, std::span<const ApiErrorRow> rows);
void ViolationTierTable(Html h, std::span<const ViolationTierRow> rows);
// The user column (linked to the user's admin page) only with showUser.
void ViolationTable(Html h, std::span<const ViolationRow> rows, bool showUser);
void SalesTable(Html h, std::span<const SalesRow> rows);
void AccountUsageTable(Html h, std::span<const AccountUsageRow> rows);
void TopUserTable(Html h, std::span<const TopUserRow> rows);
// One window choice: the label alone when key is the current one, else a
// link to base + "?window=" + key.
void windowLink(Html h, std::string_view base, std::string_view key, std::string_view label,
                std::string_view current);

// The admin pages' warning that the development sign-in bypass is on:
// "... login sebagai <email><tail>" (tail "." or " (ADMIN).").
void AdminBypassBanner(Html h, std::string_view email, std::string_view tail);

// Label of a transaction status on the admin pages (exact match; other
// statuses unchanged).
std::string txStatusLabel(std::string_view status);
// "API" and "DASHBOARD" as shown; other origins unchanged.
std::string LabelOrigin(std::string_view origin);

}  // namespace qv::views
