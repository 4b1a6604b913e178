// How long the dashboard's pages take to render from a full record, without
// any read: the overview (5 cards, 5 models, 8 requests, the quick key card
// with 5 keys), its live part, and the usage page (8 cards, 10 models, 25
// history rows), and the quick start page with 22 and with 500 models.
// Prints the mean microseconds of each, for run.sh to set against the
// handlers' latency.
#include <chrono>
#include <cstdio>
#include <string>

#include "views/dashboard/dashboard_overview.hpp"
#include "views/dashboard/quickstart_page.hpp"
#include "views/dashboard/usage_page.hpp"

namespace {

using namespace qv::views;

// The index drives what differs between rows: the model digit wraps at ten, so row 12 names
// bench-model-002, and even rows count as streamed while odd ones do not.
UsageRow Row(int i) {
  return {.ID = "usage-" + std::to_string(i), .RequestID = "req-" + std::to_string(i), .CreatedAt = "14 Dec 19:07",
          .ModelSlug = "bench-model-00" + std::to_string(i % 10), .ModelName = "Bench Model " + std::to_string(i % 10),
          .Icon = "lucide:bot", .AccountName = "bench account", .TokensIn = 1200 + i, .TokensOut = 300 + i,
          .Credits = "250", .CreditsUSD = "$0,25", .Streamed = i % 2 == 0, .BillingMode = "AUTO", .ModeLabel = "Auto",
          .Outcome = "SUCCESS", .OutcomeLabel = "Berhasil", .Duration = "840 ms"};
}

// Keep i between 0 and 9, as the callers do: the slug has a fixed "00" before the number, so 10
// would give four digits. Requests fall as i grows, which puts the rows in descending order, and
// only row 0 has zero failures.
UsageModelRow Model(int i) {
  return {.ID = "m" + std::to_string(i), .Slug = "bench-model-00" + std::to_string(i),
          .DisplayName = "Bench Model " + std::to_string(i), .Icon = "lucide:bot", .Requests = 100000 - i,
          .TokensIn = 120000000, .TokensOut = 30000000, .Credits = "25.000", .CreditsUSD = "$25,00",
          .Failures = i, .Share = "20.0%"};
}

// Needs at least one model, because the selected slug is read from the front of the list and
// front() on an empty vector is undefined.
QuickstartPage Quickstart(const UserTail& tail, int models) {
  QuickstartPage p;
  p.Tail = tail;
  p.BaseURL = "http://127.0.0.1/v1";
  for (int i = 0; i < models; ++i) {
    char slug[32];
    // Padding to three digits keeps slugs the same length for up to 1,000 models, and model 0
    // becomes the bench-model-000 that the curl text names.
    std::snprintf(slug, sizeof slug, "bench-model-%03d", i);
    p.Models.push_back({.Slug = slug, .DisplayName = "Bench Model " + std::to_string(i), .Icon = "lucide:bot",
                        .Capabilities = {"TEXT", "TOOL"}});
  }
  p.SelectedSlug = p.Models.front().Slug;
  p.HasKey = true;
  p.CurlOpenAI = "curl -sS http://127.0.0.1/v1/chat/completions -d '{\"model\":\"bench-model-000\"}'";
  p.CurlAnthropic = p.CurlGoogle = p.CurlModels = p.CurlOpenAI;
  return p;
}

// Calls f 2,000 times on one string and divides the total time by the rounds, so 0.5 s in all
// gives 250 microseconds.
template <class F>
double MeanMicros(F&& f) {
  constexpr int kRounds = 2000;
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // Each round must start empty, or the pages would pile up in the buffer. Clearing rather than
    // making a new string normally keeps its capacity, so later rounds seldom pay for growth.
    out.clear();
    f(out);
  }
  const std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
  return d.count() / kRounds;
}

}  // namespace

int main() {
  DashboardData d;
  d.Email = "bench@example.test";
  d.Role = "USER";
  d.OrgName = "Bench";
  d.Orgs = {{"o1", "Bench", "bench", "PERSONAL", "OWNER"}};
  d.ActiveOrgID = "o1";
  d.WindowLabel = "30 hari terakhir";
  d.RefreshSeconds = 60;
  for (const char* label : {"Saldo credit", "Request", "Credit terpakai", "Token", "API key aktif"}) {
    d.Stats.push_back({.Label = label, .Value = "1.234.567", .Hint = "30 hari terakhir", .Number = 1234567});
  }
  for (int i = 0; i < 5; ++i) d.Models.push_back(Model(i));
  for (int i = 0; i < 8; ++i) d.Recent.push_back(Row(i));
  d.Topup = {.Action = "/dashboard/topup", .ReturnTo = "/dashboard", .Compact = true};
  // Seven active keys against the five listed below agree with HasMore.
  d.QuickKey = {.Action = "/api/system/dashboard/key", .DefaultName = "My API", .ActiveCount = 7, .MaxActive = 20,
                .HasMore = true};
  for (int i = 0; i < 5; ++i) d.QuickKey.Keys.push_back({"k" + std::to_string(i), "key", "sk-qv-abcd1234…", "3 jam lalu"});

  UsagePage u;
  // Copies the address and workspaces out of d, so those must be filled in first.
  u.Tail = {.Email = d.Email, .Role = "USER", .ActiveOrgID = "o1", .Orgs = d.Orgs};
  u.RefreshSeconds = 60;
  u.WindowLabel = d.WindowLabel;
  u.Requests = 500000;
  u.SeriesJSON = R"({"labels":["01 Dec"],"series":[1.5],"tokens":[1000]})";
  for (int i = 0; i < 10; ++i) u.Models.push_back(Model(i));
  for (int i = 0; i < 25; ++i) u.Rows.push_back(Row(i));
  // The figures agree with each other: 1,000,000 rows at 25 a page make 40,000 pages, and page 1
  // holds the 25 rows added above.
  u.Pager = {.Page = 1, .PerPage = 25, .Total = 1000000, .Pages = 40000, .BaseURL = "/dashboard/usage"};

  std::printf("overview %.1f\n", MeanMicros([&](std::string& out) { DashboardIndex(Html(out), d); }));
  std::printf("fragment %.1f\n", MeanMicros([&](std::string& out) { DashboardLive(Html(out), d); }));
  std::printf("usage %.1f\n", MeanMicros([&](std::string& out) { DashboardUsage(Html(out), u); }));
  for (int n : {22, 500}) {
    // Built outside the timed lambda, so only rendering is measured, not filling the model list.
    const auto q = Quickstart(u.Tail, n);
    std::printf("quickstart%d %.1f\n", n, MeanMicros([&](std::string& out) { DashboardQuickstart(Html(out), q); }));
  }
}
