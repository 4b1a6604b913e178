// The dashboard's own components: the token cell, the usage tables' cells,
// the quick key card and the quick start class lists.
#include <gtest/gtest.h>

#include "views/dashboard/quick_key_card.hpp"
#include "views/dashboard/quickstart_page.hpp"
#include "views/render.hpp"
#include "views/dashboard/usage_page.hpp"
#include "views/usage_tables.hpp"

namespace qv::views {
namespace {

using test::Count;
using test::Render;

bool Has(const std::string& s, std::string_view needle) { return s.find(needle) != std::string::npos; }

TEST(TokenPair, CompactAndFull) {
  struct Case {
    std::int64_t in, out;
    bool compact;
    const char* shortText;  // nullptr when not compact
    const char* full;
  };
  // Compact shortens each side by itself: 1500 becomes "1,5k" and 1000 becomes "1k", while 999
  // stays as it is. The third row has the same kind of numbers without compact and must come out
  // as plain text.
  const Case cases[] = {
      {1500, 250000, true, "1,5k / 250k", "1.500 / 250.000"},
      {999, 1000, true, "999 / 1k", "999 / 1.000"},
      {999, 1000, false, nullptr, "999 / 1.000"},
  };
  for (const auto& c : cases) {
    auto html = Render([&](Html h) { TokenPair(h, c.in, c.out, c.compact); });
    // The angle brackets tie the match to visible text; in the compact form the full numbers also
    // stand in the title attribute, which would satisfy a looser search.
    EXPECT_TRUE(Has(html, std::string(">") + c.full + "<")) << html;
    if (c.shortText != nullptr) {
      EXPECT_TRUE(Has(html, std::string("x-show=\"!full\">") + c.shortText + "<")) << html;
      EXPECT_TRUE(Has(html, "x-data=\"qvlNum\"")) << html;
      EXPECT_TRUE(Has(html, std::string("title=\"") + c.full + "\"")) << html;
    } else {
      EXPECT_FALSE(Has(html, "qvlNum")) << html;
    }
  }
}

TEST(UsageTable, CellsOfOneRow) {
  // Account and Duration are left unset on purpose; the checks below look at how the cells fill
  // those gaps.
  UsageRow r{.CreatedAt = "05 Mar 14:07", .ModelSlug = "gpt-x", .ModelName = "GPT X", .Icon = "   ",
             .TokensIn = 10, .TokensOut = 20, .Credits = "12", .CreditsUSD = "$0,01", .Streamed = true,
             .BillingMode = "AUTO", .ModeLabel = "Auto", .Outcome = "ERROR", .OutcomeLabel = "Galat"};
  std::vector<UsageRow> rows{r};
  // The first flag adds the account column. With it on, a row without an account shows a dash;
  // with it off, the heading goes too.
  auto html = Render([&](Html h) { UsageTable(h, rows, true, false); });
  EXPECT_TRUE(Has(html, ">Akun<"));
  EXPECT_TRUE(Has(html, ">—<")) << "no account";
  EXPECT_TRUE(Has(html, "gpt-x · stream"));
  // The dot between mode and duration is written only when there is a duration, so just the blank
  // remains here.
  EXPECT_TRUE(Has(html, ">Auto </div>")) << "no duration: the mode alone";
  rows[0].Duration = "1234 ms";
  html = Render([&](Html h) { UsageTable(h, rows, false, false); });
  EXPECT_TRUE(Has(html, "Auto · 1234 ms"));
  EXPECT_FALSE(Has(html, ">Akun<"));

  // An empty span gives the message alone, without a table or its headings.
  auto empty = Render([&](Html h) { UsageTable(h, std::span<const UsageRow>(), true, true); });
  EXPECT_TRUE(Has(empty, "Belum ada pemakaian tercatat pada jendela ini."));
  EXPECT_FALSE(Has(empty, "<table"));
}

TEST(UsageModelTable, ShareBarAndLinks) {
  // The share is text with a decimal comma, but an SVG width needs a point: "75,0%" becomes 75.0
  // on a scale of 100. The second share has more text after its percent sign and must not be taken
  // for 25.
  std::vector<UsageModelRow> rows{
      {.ID = "m1", .Slug = "a", .DisplayName = "A", .Requests = 3, .Failures = 2, .Share = "75,0%"},
      {.ID = "m2", .Slug = "b", .DisplayName = "B", .Share = "25%; background:url(x)"},
  };
  auto html = Render([&](Html h) { UsageModelTable(h, rows, true, false); });
  EXPECT_TRUE(Has(html, "<rect width=\"75.0\" height=\"1\""));
  EXPECT_TRUE(Has(html, ">75,0%<"));
  EXPECT_EQ(Count(html, "viewBox=\"0 0 100 1\""), 1) << "a share that is not a percentage draws no bar";
  // The bar is drawn with SVG attributes, so no share text can end up in a style attribute.
  EXPECT_EQ(Count(html, "style="), 0);
  EXPECT_TRUE(Has(html, "href=\"/admin/models/m1\""));
  EXPECT_TRUE(Has(html, "2 gagal"));
  // The same rows without the first flag must carry no links to the admin pages.
  auto plain = Render([&](Html h) { UsageModelTable(h, rows, false, false); });
  EXPECT_FALSE(Has(plain, "/admin/models/"));
}

TEST(UsageStats, FailureToneAndBlankDuration) {
  struct Case {
    std::int64_t failures;
    const char* tone;
  };
  // The values sit on the edges of the tones: no failures is ok, 4 is still warn and 5 is already
  // danger, with the page's other fields at their defaults.
  for (const auto& c : {Case{0, "ok"}, Case{4, "warn"}, Case{5, "danger"}}) {
    UsagePage p;
    p.Failures = c.failures;
    auto cards = usageStats(p);
    // Must hold before the cards are read by index below.
    ASSERT_EQ(cards.size(), 8U);
    EXPECT_EQ(cards[5].Label, "Gagal");
    EXPECT_EQ(cards[5].Tone, c.tone) << c.failures;
    // A page without a measured duration shows a dash, not a zero.
    EXPECT_EQ(cards[4].Value, "—");
  }
}

TEST(QuickKeyCard, RowsCounterAndReveal) {
  // Key k1 has no last-used text, so it reads "belum dipakai". ActiveCount equals WorkspaceCount
  // and HasMore is unset, so neither the "all workspaces" remark nor the "showing" line may
  // appear.
  QuickKeyCardData c{.Action = "/api/system/dashboard/key", .DefaultName = "My API",
                     .Keys = {{"k1", "alpha", "sk-qv-…", ""}, {"k2", "beta", "sk-qv-abcd1234…", "baru saja"}},
                     .ActiveCount = 2, .WorkspaceCount = 2, .MaxActive = 20};
  auto html = Render([&](Html h) { QuickKeyCard(h, c); });
  EXPECT_TRUE(html.starts_with("<section id=\"quick-key-card\""));
  EXPECT_TRUE(Has(html, "2 / 20 aktif"));
  EXPECT_TRUE(Has(html, "belum dipakai"));
  EXPECT_TRUE(Has(html, "baru saja"));
  // The revoke address is the card's Action followed by the key's ID.
  EXPECT_TRUE(Has(html, "hx-post=\"/api/system/dashboard/key/k1/revoke\""));
  EXPECT_FALSE(Has(html, "Menampilkan"));
  EXPECT_FALSE(Has(html, "tampil sekali"));
  EXPECT_FALSE(Has(html, "cursor-not-allowed"));
  EXPECT_FALSE(Has(html, "semua workspace"));

  // The rows and "Menampilkan" count the active workspace's keys; the limit
  // counts every workspace's, and says so.
  c.NewKey = "sk-qv-<secret>";
  c.HasMore = true;
  c.ActiveCount = 20;
  c.WorkspaceCount = 7;
  // The same data object is changed step by step. Now 2 rows stand for 7 keys in this workspace,
  // while 20 of 20 across all of them reaches the limit and brings up the warning.
  html = Render([&](Html h) { QuickKeyCard(h, c); });
  EXPECT_TRUE(Has(html, "sk-qv-&lt;secret&gt;"));
  EXPECT_TRUE(Has(html, "Menampilkan 2 dari 7 kunci aktif. "));
  EXPECT_TRUE(Has(html, "20 / 20 aktif"));
  EXPECT_TRUE(Has(html, "semua workspace"));
  EXPECT_TRUE(Has(html, "Batas 20 kunci aktif tercapai. Cabut kunci lama lebih dulu."));
  EXPECT_EQ(quickKeyPrimaryClass(true),
            "rounded bg-[var(--accent)] px-3 py-2 text-sm font-medium text-[var(--bg)] transition-opacity "
            "hover:opacity-90 cursor-not-allowed opacity-60");

  // NewKey and the counts keep their values, so the text for a card without keys depends on the
  // list alone.
  c.Keys.clear();
  html = Render([&](Html h) { QuickKeyCard(h, c); });
  EXPECT_TRUE(Has(html, "No keys yet. Your first key unlocks /v1."));
}

}  // namespace
}  // namespace qv::views
