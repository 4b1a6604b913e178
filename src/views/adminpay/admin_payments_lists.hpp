// The administrators' read-mostly payment lists: every transaction with
// its status filter, count cards and bypass form, the review queue and the
// webhook log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"
#include "views/topup_card.hpp"

namespace qv::views {

// One count card: a status and how many rows have it.
struct StatusStat {
  std::string Status{};
  std::int64_t Total = 0;
};

struct AdminTransactionsPage {
  views::Tail Tail{};
  std::vector<TransactionRow> Rows{};
  Pagination Pager{};
  std::vector<StatusStat> Stats{};
  std::vector<std::string> Statuses{};
};

struct WebhookRow {
  std::string ID{};
  std::string Provider{};
  std::string EventID{};
  std::string Type{};
  std::string Status{};
  std::string TransactionID{};
  std::string ErrorMessage{};
  std::string ReceivedAt{};
};

struct AdminWebhooksPage {
  views::Tail Tail{};
  std::vector<WebhookRow> Rows{};
  Pagination Pager{};
  std::vector<StatusStat> Stats{};
};

struct PackageChoice {
  std::string ID{};
  std::string Label{};
};

struct AdminReviewPage {
  views::Tail Tail{};
  std::vector<TransactionRow> Rows{};
  std::vector<PackageChoice> Packages{};
};

std::string_view webhookStatusLabel(std::string_view status) noexcept;
std::string_view webhookTone(std::string_view status) noexcept;

void AdminTransactions(Html h, const AdminTransactionsPage& p);
void AdminWebhooks(Html h, const AdminWebhooksPage& p);
void AdminReview(Html h, const AdminReviewPage& p);

}  // namespace qv::views
