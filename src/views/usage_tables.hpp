// The two usage tables: the history (one line per relayed request) and the
// per-model table (one line per model over a window, with its share of the
// credits), and the token cell both use.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "views/html.hpp"

namespace qv::views {

// One usage log line as displayed.
struct UsageRow {
  std::string ID{};
  std::string RequestID{};
  std::string CreatedAt{};
  std::string ModelSlug{};
  std::string ModelName{};
  std::string Icon{};
  std::string AccountName{};
  std::int64_t TokensIn = 0;
  std::int64_t TokensOut = 0;
  std::string Credits{};
  std::string CreditsUSD{};
  bool Streamed = false;
  std::string BillingMode{};
  std::string ModeLabel{};
  std::string Outcome{};
  std::string OutcomeLabel{};
  std::string Duration{};  // "1234 ms", or empty
};

// One model's usage over a window as displayed.
struct UsageModelRow {
  std::string ID{};
  std::string Slug{};
  std::string DisplayName{};
  std::string Icon{};
  std::int64_t Requests = 0;
  std::int64_t TokensIn = 0;
  std::int64_t TokensOut = 0;
  std::string Credits{};
  std::string CreditsUSD{};
  std::int64_t Failures = 0;
  std::string Share{};  // "42.5%", or empty
};

// The history table; the account column only with showAccount.
void UsageTable(Html h, std::span<const UsageRow> rows, bool showAccount, bool compactTokens);
// The per-model table; model names link to the admin model page with
// adminLink.
void UsageModelTable(Html h, std::span<const UsageModelRow> rows, bool adminLink, bool compactTokens);
// "in / out": compact counts with a click toggle to the full ones, or the
// full counts alone.
void TokenPair(Html h, std::int64_t in, std::int64_t out, bool compact);

}  // namespace qv::views
