/*
 * Renders single components to strings and compares them either whole or by fragments, so a change
 * to a class list or attribute order can fail a test even when the page looks the same. Most tests
 * are tables of inputs with the expected markup, covering escaping, fallbacks and empty values.
 * The icon tests also read the embedded files and the generated shape tables, and use the "bot"
 * drawing as the reference for names without a shape.
 */
#include "views/components.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/embed/embed.hpp"
#include "views/icon_shapes.hpp"
#include "views/icons.hpp"
#include "views/render.hpp"

namespace qv::views {
namespace {

using test::Count;
using test::Render;

TEST(Components, CardHeadingOnlyWithATitle) {
  // The whole output is compared, which proves that an empty title leaves no heading element at
  // all.
  EXPECT_EQ(Render([](Html h) { Card(h, "", [&] { h.el("p", {}, "isi"); }); }),
            "<section class=\"min-w-0 rounded-lg border border-[var(--border)] bg-[var(--panel)] p-5\"><p>isi</p>"
            "</section>");
  // An empty body is allowed, and the title is escaped like any other text.
  const auto titled = Render([](Html h) { Card(h, "Kunci <API>", {}); });
  EXPECT_NE(titled.find(">Kunci &lt;API&gt;</h2>"), std::string::npos) << titled;
}

// The choice has an order: a ValueFull that differs from Value gives the toggle, even when Number
// is set; otherwise a Number gives the count-up; otherwise the figure is plain text.
TEST(Components, StatCardVChoosesToggleCountUpOrPlainFigure) {
  struct Case {
    const char* name;
    StatView s;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  };
  // The size rows follow the longest word of the short text: "credit" (6 characters) keeps
  // text-2xl, "$1.234,5" (8) gets text-xl, "$0,0000048" (10) text-lg and "999.999.999" (11)
  // text-base. The longer full value does not count: "3.512,40" has 8 characters, yet its card
  // stays at text-2xl. Among tones, "ok" gives the success colour while "success" gives none.
  const Case cases[] = {
      {"full value equal to short, no number: plain",
       {.Label = "L", .Value = "12", .Tone = "ok", .ValueFull = "12"},
       {"<div class=\"tnum mt-2 font-semibold [overflow-wrap:anywhere] text-2xl text-[var(--color-status-success)]\">12</div>"},
       {"qvlNum", "qvlCount"}},
      {"full value differs: toggle even with a number",
       {.Label = "L", .Value = "$1,2", .ValueFull = "$1,234", .Number = 5},
       {"x-data=\"qvlNum\"", "title=\"$1,234\"",
        "class=\"cursor-pointer text-left transition-colors hover:opacity-80 tnum mt-2 font-semibold [overflow-wrap:anywhere] block text-2xl \"",
        "<span x-show=\"!full\">$1,2</span> <span x-show=\"full\" x-cloak>$1,234</span>"},
       {"qvlCount"}},
      {"number: count-up to the rounded raw number, display text kept",
       {.Label = "L", .Value = "0,12 %", .Number = 0.12345, .Decimals = 2, .Prefix = "$", .Suffix = " k"},
       {"x-data=\"qvlCount\" data-to=\"0.12\" data-dec=\"2\" data-prefix=\"$\" data-suffix=\" k\"",
        "<span x-text=\"display\">0,12 %</span>"},
       {"qvlNum"}},
      {"figure tone 'success' is not a figure colour",
       {.Label = "L", .Value = "1", .Tone = "success"},
       {"<div class=\"tnum mt-2 font-semibold [overflow-wrap:anywhere] text-2xl\">1</div>"},
       {"status-success"}},
      {"hint only when set",
       {.Label = "L", .Value = "1", .Hint = "naik <5%>"},
       {"<div class=\"mono mt-1 text-[11px] text-[var(--fg-muted)]\">naik &lt;5%&gt;</div>"},
       {}},
      // A figure fits the narrowest card (about 100 px): its size follows
      // its longest word, and it may break between words.
      {"short words keep the large size", {.Label = "L", .Value = "3,5k credit", .ValueFull = "3.512,40 credit"},
       {"block text-2xl"}, {"text-xl", "text-lg", "text-base"}},
      {"a sub-cent dollar figure is smaller", {.Label = "L", .Value = "$0,0000048"},
       {"[overflow-wrap:anywhere] text-lg\">$0,0000048<"}, {"text-2xl"}},
      {"nine digits smaller still", {.Label = "L", .Value = "999.999.999", .Number = 999999999},
       {"[overflow-wrap:anywhere] text-base\""}, {"text-2xl"}},
      {"eight characters", {.Label = "L", .Value = "$1.234,5"}, {"text-xl\">$1.234,5<"}, {}},
  };
  for (const auto& c : cases) {
    const auto html = Render([&](Html h) { StatCardV(h, c.s); });
    // Fragments are matched exactly, quotes and blanks included; the case name and the whole
    // output are printed because a missing fragment alone says little.
    for (const auto& w : c.want) EXPECT_NE(html.find(w), std::string::npos) << c.name << "\nwant " << w << "\nin " << html;
    for (const auto& a : c.absent) EXPECT_EQ(html.find(a), std::string::npos) << c.name << "\nabsent " << a;
  }
  // A card without a hint has three div elements, so an empty hint div would show up as a fourth.
  EXPECT_EQ(Count(Render([](Html h) { StatCardV(h, {.Label = "L", .Value = "1"}); }), "<div"), 3);
}

TEST(Components, TogglesAndCopyButton) {
  const struct {
    const char* email;
    // The short form is the part before the @. An address without one, or with nothing before it,
    // is shown whole, since cutting "@x.y" would leave nothing to click.
    const char* shown;
  } emails[] = {{"ali@example.com", "ali"}, {"no-at", "no-at"}, {"@x.y", "@x.y"}};
  for (const auto& e : emails) {
    const auto html = Render([&](Html h) { EmailToggle(h, e.email, "hidden lg:inline"); });
    EXPECT_NE(html.find(std::string("<span x-show=\"!full\">") + e.shown + "</span>"), std::string::npos) << html;
    EXPECT_NE(html.find(std::string("<span x-show=\"full\" x-cloak>") + e.email + "</span>"), std::string::npos);
    // The caller's class goes last in the attribute, after the fixed ones.
    EXPECT_NE(html.find("hover:text-[var(--fg)] hidden lg:inline\""), std::string::npos) << html;
  }

  // Empty input still gives a complete button with both attributes present.
  const auto empty = Render([](Html h) { CopyValue(h, "", ""); });
  EXPECT_NE(empty.find("data-copy=\"\""), std::string::npos);
  EXPECT_NE(empty.find("title=\"Salin \""), std::string::npos);
  // The extra class follows the fixed list directly, so an empty one leaves
  // the trailing blank.
  EXPECT_NE(empty.find("hover:text-[var(--fg)] \""), std::string::npos) << empty;

  // The value is written into an attribute, so its quote must be escaped as well as its angle
  // brackets; a raw quote would end data-copy early.
  const auto hostile = Render([](Html h) { CopyValue(h, "\"><script>", "x"); });
  EXPECT_EQ(hostile.find("<script>"), std::string::npos) << hostile;
  EXPECT_NE(hostile.find("data-copy=\"&#34;&gt;&lt;script&gt;\""), std::string::npos) << hostile;
}

TEST(Components, ChartPanelKinds) {
  // Kinds are matched exactly. An empty or unknown kind, including "MONEY" in capitals, takes the
  // "Request" label, but data-kind still carries the kind as it was given.
  const struct {
    const char* kind;
    const char* label;
  } kinds[] = {{"money", "Credit"}, {"sales", "Transaksi sukses"}, {"tokens", "Token"}, {"", "Request"},
               {"MONEY", "Request"}};
  for (const auto& k : kinds) {
    EXPECT_EQ(chartLabel(k.kind), k.label) << k.kind;
    const auto html = Render([&](Html h) { ChartPanel(h, "T", "c", "{}", k.kind, ""); });
    // The chart is the script's component; the page only says what to draw.
    EXPECT_NE(html.find(std::string("x-data=\"qvlChart\" data-kind=\"") + k.kind + "\" data-label=\"" + k.label + "\""),
              std::string::npos)
        << html;
  }
  const auto html = Render([](Html h) { ChartPanel(h, "Credit", "usage-chart", R"({"labels":["01 Mar"]})", "money", ""); });
  // The JSON travels in an attribute with its quotes as &#34;. The browser turns them back when it
  // parses the page, so the script reads the original text.
  EXPECT_NE(html.find("data-series=\"{&#34;labels&#34;:[&#34;01 Mar&#34;]}\""), std::string::npos) << html;
  EXPECT_NE(html.find("<canvas x-ref=\"canvas\" id=\"usage-chart\" role=\"img\" aria-label=\"Credit\"></canvas>"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("mono text-[11px]"), std::string::npos) << "no hint span for an empty hint";
}

TEST(Components, SmallPieces) {
  EXPECT_EQ(Render([](Html h) { IndikatorRefresh(h, "dash-skel"); }),
            "<div id=\"dash-skel\" class=\"htmx-indicator skeleton mb-3 h-1 w-full\"></div>");
  EXPECT_EQ(Render([](Html h) { StempelDiperbarui(h); }),
            "<span class=\"mono text-[11px] text-[var(--fg-muted)]\" x-data x-text=\"$store.qvlStamp.label()\"></span>");
  const auto badge = Render([](Html h) { ToggleStatusBadge(h, u("javascript:x"), "AKTIF", "success", "Klik"); });
  // A javascript: address must not reach the form's action; a fixed dead address takes its place.
  EXPECT_NE(badge.find("<form method=\"post\" action=\"about:invalid#blocked\" class=\"inline-flex\">"),
            std::string::npos)
      << badge;
  const auto theme = Render([](Html h) { ThemeToggle(h); });
  EXPECT_EQ(Count(theme, "<svg"), 3);
  EXPECT_EQ(Count(theme, "x-cloak"), 2);
}

TEST(Icons, AssetValuesAndOutlineNames) {
  // A built-in icon is linked under its current version, which may be
  // cached for good; a file the program lacks keeps its plain name.
  const auto* file = qv::embed::FindFile("static/icons/openai.svg");
  // Stops the test here, because the next line reads the file's hash through this pointer.
  ASSERT_NE(file, nullptr);
  const std::string openai = "/static/icons/openai." + std::string(file->hash) + ".svg";
  // The name is compared only where no URL is expected. "asset:" is case-sensitive, so
  // "Asset:openai.svg" gets no URL and is merely lowercased as a name. Blanks around the whole
  // value and after the prefix are dropped for the URL. A lowercase "lucide:" is stripped,
  // "Lucide:" is kept as part of the name, and a name that ends up empty becomes "bot".
  const struct {
    const char* icon;
    std::string url;
    const char* name;
  } cases[] = {
      {"asset:openai.svg", openai, "asset:openai.svg"},
      {"  asset:openai.svg  ", openai, "asset:openai.svg"},
      {"asset: openai.svg", openai, "asset: openai.svg"},
      {"asset:not-built-in.svg", "/static/icons/not-built-in.svg", "asset:not-built-in.svg"},
      {"asset:", "", "asset:"},
      {"asset:../x.svg", "", "asset:../x.svg"},
      {"asset:a\\b.svg", "", "asset:a\\b.svg"},
      {"Asset:openai.svg", "", "asset:openai.svg"},
      {"KEY-ROUND", "", "key-round"},
      {" lucide: key-round ", "", "key-round"},
      {"Lucide:key-round", "", "lucide:key-round"},
      {"", "", "bot"},
      {"lucide:", "", "bot"},
  };
  // The paths "../x.svg" and "a\b.svg" must give no URL, so those values are treated as outline
  // names instead.
  for (const auto& c : cases) {
    EXPECT_EQ(assetIconURL(c.icon), c.url) << c.icon;
    if (c.url.empty()) {
      EXPECT_EQ(lucideIconName(c.icon), c.name) << c.icon;
    }
  }

  // The image fills a span that carries the caller's size classes, and the blanks around the value
  // do not reach the src.
  const auto img = Render([](Html h) { ModelIcon(h, " asset:openai.svg ", "h-5 w-5"); });
  EXPECT_EQ(img,
            "<span class=\"inline-flex shrink-0 items-center justify-center h-5 w-5\"><img src=\"" + openai + "\" "
            "alt=\"\" class=\"block h-full w-full min-h-[1px] min-w-[1px] object-contain\"></span>");

  const auto bot = Render([](Html h) { ModelIcon(h, "", "h-4 w-4"); });
  const auto key = Render([](Html h) { ModelIcon(h, " lucide: KEY-ROUND", "h-4 w-4"); });
  // Needed for the checks below: if key-round had no shape it would be drawn as bot too, and
  // comparing two spellings of it would prove nothing.
  EXPECT_NE(bot, key);
  EXPECT_EQ(key, Render([](Html h) { ModelIcon(h, "key-round", "h-4 w-4"); }));
  // Whatever has no shape is drawn as bot. "Lucide:key-round" is among them because its capital
  // keeps the prefix in the name.
  for (const char* fallback : {"asset:../x.svg", "Lucide:key-round", "no-such-icon", "bot"}) {
    EXPECT_EQ(Render([&](Html h) { ModelIcon(h, fallback, "h-4 w-4"); }), bot) << fallback;
  }
  EXPECT_NE(bot.find("class=\"h-4 w-4 shrink-0\""), std::string::npos) << bot;
  EXPECT_NE(bot.find("stroke-width=\"1.75\""), std::string::npos);
  // Every name the navigation and theme switch use has a shape of its own.
  for (const char* name : {"layout-dashboard", "menu", "x", "sun", "moon", "monitor", "audio", "trash-2", "filter"}) {
    EXPECT_NE(Render([&](Html h) { ModelIcon(h, name, "h-4 w-4"); }), bot) << name;
  }
}

// The shape tables are generated from the icon set's files; an element that
// lost its attributes on the way draws nothing (a slash without its line).
TEST(Icons, EveryGeneratedShapeKeepsItsGeometry) {
  struct Table {
    const detail::IconShape* rows;
    std::size_t count;
  } tables[] = {{detail::kModelIconShapes, detail::kModelIconShapesCount},
                {detail::kCapabilityIconShapes, detail::kCapabilityIconShapesCount}};
  // Walks every row of both tables, so a newly generated icon is covered without touching the
  // test.
  for (const auto& t : tables) {
    for (std::size_t i = 0; i < t.count; ++i) {
      const std::string_view shapes = t.rows[i].shapes;
      // Each tag runs from < to the next > and must contain an equals sign: a path with its d
      // attribute passes, a bare line element fails. A closing tag has none either, so the tables
      // may hold only self-closed elements.
      for (std::size_t at = shapes.find('<'); at != std::string_view::npos; at = shapes.find('<', at + 1)) {
        const auto end = shapes.find('>', at);
        ASSERT_NE(end, std::string_view::npos) << t.rows[i].name;
        EXPECT_NE(shapes.substr(at, end - at).find('='), std::string_view::npos)
            << t.rows[i].name << ": " << shapes.substr(at, end - at + 1);
      }
    }
  }
  // One full element as a sample, checked in the rendered icon and not just in the table.
  const auto slash = Render([](Html h) { ModelIcon(h, "circle-slash", "h-4 w-4"); });
  EXPECT_NE(slash.find("<line x1=\"9\" x2=\"15\" y1=\"15\" y2=\"9\"/>"), std::string::npos) << slash;
}

// "vision" stands for a capability the program does not know: its title is the raw value, its icon
// is "unknown" and its colours are the muted ones.
TEST(Icons, Capabilities) {
  EXPECT_EQ(capabilityTitle("image_gen"), "Generasi gambar");
  EXPECT_EQ(capabilityTitle("vision"), "vision");
  EXPECT_EQ(capabilityIconName("vision"), "unknown");
  EXPECT_EQ(capabilityIconTone("vision"), "text-[var(--fg-muted)] bg-[var(--border)]");
  EXPECT_EQ(capabilityIconName("reasoning"), "brain");
  EXPECT_EQ(capabilityChipClass("TEXT"), "border-[var(--border)] text-sky-600 bg-sky-500/10 dark:text-sky-400");
  EXPECT_EQ(PublicCapabilityLabel("TOOL"), "Tool/function calling");

  const auto unknown = Render([](Html h) { CapabilityIcon(h, "vision", "h-3 w-3"); });
  // The drawing for an unknown capability is a circle with a plus in it, and the raw value remains
  // readable in the title.
  EXPECT_NE(unknown.find("<circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M12 8v8\"/><path d=\"M8 12h8\"/>"),
            std::string::npos)
      << unknown;
  EXPECT_NE(unknown.find("title=\"vision\""), std::string::npos);

  // No capabilities means no output at all, not an empty wrapper.
  EXPECT_EQ(Render([](Html h) { CapabilityIconStrip(h, {}); }), "");
  // Duplicates are not merged: two equal entries draw two icons.
  const std::vector<std::string> twice = {"TEXT", "TEXT"};
  const auto strip = Render([&](Html h) { CapabilityIconStrip(h, twice); });
  EXPECT_EQ(Count(strip, "title=\"Teks\""), 2);
  EXPECT_EQ(Count(strip, "class=\"h-3.5 w-3.5 m-0.5\""), 2);
}

}  // namespace
}  // namespace qv::views
