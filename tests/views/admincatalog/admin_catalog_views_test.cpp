// The admin catalog widgets: the icon picker's search texts and the data
// it writes into front-end expressions, the capability chips, and the
// wire-format summary line.
#include <gtest/gtest.h>

#include "views/admincatalog/admin_accounts.hpp"
#include "views/admincatalog/admin_common.hpp"
#include "views/admincatalog/admin_market.hpp"
#include "views/render.hpp"

namespace qv::views {
namespace {

using test::Count;
using test::Render;

TEST(AdminCatalogViews, IconPickerGroupsAndEscapes) {
  // The search text is value, lowercased label and the value after its prefix, joined by blanks.
  // An empty value leaves its blanks in place, hence the leading and trailing one here.
  EXPECT_EQ(iconOptionHay("", "Ikon bawaan", "lucide"), " ikon bawaan ");
  EXPECT_EQ(iconOptionHay("lucide:brain", "lucide:brain", "lucide"), "lucide:brain lucide:brain brain");

  // One option for each group. The empty value goes under "Bawaan" although its group field says
  // lucide, and the asset name holds the characters that matter in HTML and in a string literal.
  const std::vector<IconOption> options{
      {"", "Ikon bawaan", "lucide"}, {"lucide:bot", "lucide:bot", "lucide"}, {"asset:a\"<&'.svg", "asset:x", "asset"}};
  // The current value is hostile too: its quote and closing tag would end the attribute if written
  // raw.
  const std::string html = Render([&](Html h) { IconPicker(h, "Ikon", "icon", "x\"</div>", "", options); });
  // One caption per non-empty group, in order.
  const auto bawaan = html.find(">Bawaan<"), lucide = html.find(">Lucide<"), aset = html.find(">Aset<");
  ASSERT_NE(bawaan, std::string::npos);
  EXPECT_LT(bawaan, lucide);
  EXPECT_LT(lucide, aset);
  // Data never leaves its attribute or its string literal.
  EXPECT_EQ(html.find("</div>\""), std::string::npos);
  EXPECT_EQ(html.find("<&"), std::string::npos);
  EXPECT_NE(html.find(R"(choose(&#34;asset:a\&#34;\u003c\u0026&#39;.svg&#34;))"), std::string::npos);

  // No options: no group and the no-match line only.
  const std::string empty = Render([&](Html h) { IconPicker(h, "Ikon", "icon", "", "", {}); });
  EXPECT_EQ(Count(empty, ">Bawaan<") + Count(empty, ">Lucide<") + Count(empty, ">Aset<"), 0);
  EXPECT_NE(empty.find("Tidak ada ikon yang cocok."), std::string::npos);
}

TEST(AdminCatalogViews, ChipsAndWireFormatSummary) {
  // The third field preselects a chip, so two inputs share the name and one of them is checked.
  const std::vector<CapabilityOption> caps{{"TEXT", "Teks", true}, {"NEW", "New", false}};
  const std::string html = Render([&](Html h) { MultiChoiceChips(h, "Kapabilitas", "capabilities", caps, "bad"); });
  EXPECT_EQ(Count(html, R"(name="capabilities")"), 2);
  EXPECT_EQ(Count(html, " checked"), 1);
  EXPECT_NE(html.find("bad"), std::string::npos);

  const std::vector<WireFormatOption> wf{{"openai", "OpenAI", "Desc", "https://api.example/v1", "sk-…", "gpt-x", ""},
                                         {"bare", "Bare", "", "", "", "", ""}};
  // Only filled fields get a part and a separator, so an entry with nothing but a value and a
  // label gives an empty string rather than stray dots.
  EXPECT_EQ(wireFormatSummary(wf, "openai"),
            "Desc · Base URL bawaan: https://api.example/v1 · Kunci biasanya sk-… · Contoh model: gpt-x");
  EXPECT_EQ(wireFormatSummary(wf, "bare"), "");
  // The lookup goes by the exact value; the label "OpenAI" finds nothing.
  EXPECT_EQ(wireFormatSummary(wf, "OpenAI"), "");
}

// The notice depends on fewer entries being kept than were listed: 20000 of 20003 shows it once, 6
// of 6 does not. The number quoted is the listed total, with a dot between thousands.
TEST(AdminCatalogViews, MarketPageSaysWhenTheListWasCut) {
  struct Case {
    std::string name;
    bool cached;
    std::int64_t kept, listed;
    bool said;
  } cases[] = {
      {"cut", true, 20000, 20003, true},
      {"whole", true, 6, 6, false},
      {"no cache", false, 0, 0, false},
  };
  for (const auto& c : cases) {
    AdminMarketPage p;
    p.HasCache = c.cached;
    p.TotalMarket = c.kept;
    p.ListedMarket = c.listed;
    const std::string html = Render([&](Html h) { AdminMarket(h, p); });
    EXPECT_EQ(Count(html, "data-market-cut"), c.said ? 1 : 0) << c.name;
    if (c.said) EXPECT_NE(html.find("20.003 entri"), std::string::npos) << c.name << html;
  }
}

}  // namespace
}  // namespace qv::views
