/*
 * Renders the landing page to a string and looks for exact markup, so a changed class name or
 * attribute order fails here even when the page looks the same. The base URL line and the choice
 * of models are first tested as plain function results, then again through the rendered HTML. The
 * pipeline drawing is rendered on its own, and that string is then searched for inside the landing
 * and sign-in pages, which proves that both embed the same drawing. Catalog rows are built by
 * hand, so nothing is read from a database.
 */
#include "site/landing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "db/sqlc/queries.hpp"
#include "site/catalog_rows.hpp"
#include "views/signin/auth_pages.hpp"
#include "views/pipeline.hpp"
#include "views/render.hpp"

namespace qv::site {
namespace {

using views::test::Count;
using views::test::Render;

TEST(Landing, DiffPlusFromTheApplicationURL) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://gw.example.com", "+ base_url = \"https://gw.example.com/v1\""},
      {"  https://gw.example.com///  ", "+ base_url = \"https://gw.example.com/v1\""},
      {"https://gw.example.com/v1", "+ base_url = \"https://gw.example.com/v1\""},
      {"https://gw.example.com/v1/", "+ base_url = \"https://gw.example.com/v1\""},
      {"https://gw.example.com/api", "+ base_url = \"https://gw.example.com/api/v1\""},
      {"", "+ base_url = \"https://api.quorvel.example/v1\""},
      {" \t ", "+ base_url = \"https://api.quorvel.example/v1\""},
      {"///", "+ base_url = \"https://api.quorvel.example/v1\""},
  };
  // The URL is printed in quotes so that the empty and blank cases can be told apart in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(landingDiffPlus(c.url), c.want) << '"' << c.url << '"';
}

// The landing table is the public catalog's: only models that can be
// served now, in the catalog's order, at most eight, with the catalog's
// own price texts; the stream draws from the same models.
TEST(Landing, ModelsComeFromThePublicCatalog) {
  auto row = [](std::string slug, bool active, bool servable, std::string in, std::string out) {
    sqlcgen::ListPublicCatalogRow r;
    r.Slug = slug;
    r.DisplayName = "Model " + slug;
    r.Vendor = "Vendor";
    r.Active = active;
    r.Servable = servable;
    // Parse's result is dereferenced unchecked, so in and out must be valid decimal text.
    r.RateIn = *decimal::Decimal::Parse(in);
    r.RateOut = *decimal::Decimal::Parse(out);
    r.ContextWindow = 128000;
    return r;
  };
  // The two middle rows each fail just one of the flags, so a filter that tested only Active or
  // only Servable would let one of them through.
  std::vector<sqlcgen::ListPublicCatalogRow> rows{
      row("sold", true, true, "150", "600"),
      row("off", false, true, "1", "1"),
      row("no-route", true, false, "1", "1"),
      row("cheap", true, true, "0.075", "0.3"),
  };
  auto models = landingModelsFrom(rows);
  // ASSERT stops the test here, because the next lines index models[0] and models[1].
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].Slug, "sold");
  // The expected price comes from the catalog's own formatter, not from a literal, so the two
  // pages cannot drift apart in how they write a rate.
  EXPECT_EQ(models[0].RateIn, site::catalogRowView(rows[0]).RateIn);
  EXPECT_EQ(models[0].RateOut, site::catalogRowView(rows[0]).RateOut);
  EXPECT_EQ(models[1].Slug, "cheap");
  // The whole string is compared: key order and the absence of spaces count, and the rates must
  // stay out of it.
  EXPECT_EQ(landingStreamJSON(models), R"([{"slug":"sold","vendor":"Vendor"},{"slug":"cheap","vendor":"Vendor"}])");

  // Twelve more servable rows make fourteen candidates, enough to hit the cap. models was taken
  // before this and still has two entries, which the page check below relies on.
  for (int i = 0; i < 12; ++i) rows.push_back(row("m" + std::to_string(i), true, true, "1", "2"));
  EXPECT_EQ(landingModelsFrom(rows).size(), kLandingModels);

  // The page shows exactly these rows, or says the catalog has none.
  LandingData d{.Version = "0.1.0", .Models = models};
  const auto page = Render([&](views::Html h) { Landing(h, d); });
  EXPECT_EQ(Count(page, "data-slug=\""), 2);
  EXPECT_NE(page.find(models[0].RateIn), std::string::npos);
  // This name is in none of the rows, so finding it would mean the view carries models of its own.
  EXPECT_EQ(page.find("claude-3-5-sonnet"), std::string::npos);
  const auto none = Render([&](views::Html h) { Landing(h, LandingData{}); });
  EXPECT_NE(none.find("Belum ada model yang siap dipakai di katalog."), std::string::npos);
}

TEST(Landing, ButtonsBySignedInStateAndFixedParts) {
  LandingData d{.Version = "0.1.0", .SignUpOpen = true, .BaseURL = "https://gw.example.com/"};
  const auto out = Render([&](views::Html h) { Landing(h, d); });
  // d is changed step by step between renders: out is signed out with sign-up open, closed is
  // signed out with sign-up closed, and in is signed in with sign-up still closed.
  d.SignUpOpen = false;
  const auto closed = Render([&](views::Html h) { Landing(h, d); });
  d.SignedIn = true;
  const auto in = Render([&](views::Html h) { Landing(h, d); });

  // The frame's bar has its own buttons; count the page's hero and closing row.
  EXPECT_EQ(Count(out, ">Dapatkan API key</a>"), 3) << "bar, hero, call to action";
  EXPECT_EQ(Count(out, "href=\"/auth/sign-in\" class=\"rounded border"), 1) << "closing Masuk";
  // With sign-up closed no button leads to its refusal; each offers sign-in.
  EXPECT_EQ(Count(closed, "/auth/sign-up"), 0);
  // Comparing with the open page, not with a fixed number, keeps the check independent of how many
  // sign-in links the frame itself has.
  EXPECT_EQ(Count(closed, ">Masuk</a>"), Count(out, ">Masuk</a>") + 1) << "hero and closing row";
  EXPECT_EQ(Count(in, ">Dapatkan API key</a>"), 0);
  EXPECT_EQ(Count(in, ">Buka dashboard</a>"), 3);
  for (const auto* page : {&out, &in}) {
    EXPECT_NE(page->find(">Lihat cara kerjanya</a>"), std::string::npos);
    // An id has to occur once for a fragment link to have one target. The class is part of the
    // match, so the section's scroll margin is checked too.
    for (const char* id : {"id=\"cara-kerja\" class=\"lp-section scroll-mt-20\"",
                           "id=\"kemampuan\" class=\"lp-section scroll-mt-20\"",
                           "id=\"model\" class=\"lp-section scroll-mt-20\""}) {
      EXPECT_EQ(Count(*page, id), 1) << id;
    }
  }
  // The quotes arrive escaped because the line is page text, and the trailing slash of BaseURL is
  // gone before "/v1" is added.
  EXPECT_NE(out.find("+ base_url = &#34;https://gw.example.com/v1&#34;"), std::string::npos);
  EXPECT_NE(out.find(">Organisasi &amp; tim</h3>"), std::string::npos);
  EXPECT_NE(out.find("<span>Streaming SSE &amp; tool calls didukung penuh.</span>"), std::string::npos);
  // The copy button carries the whole four-line sample.
  EXPECT_NE(out.find("data-copy=\"curl -sS $BASE/chat/completions \\\n  -H &#34;Authorization: Bearer "
                     "$QUORVEL_KEY&#34; \\\n  -H &#34;Content-Type: application/json&#34; \\\n  -d "
                     "&#39;{&#34;model&#34;:&#34;gpt-4o-mini&#34;"),
            std::string::npos);
  EXPECT_NE(out.find("x-data=\"qvlStream\" data-models=\"[]\""), std::string::npos) << "no catalog, no models";
}

TEST(Landing, HeroShowsTheSignInPagesPipelineDrawing) {
  // No models here matches the default LandingData and AuthPageData below; with different models
  // the drawings would differ and the searches for the whole string would fail.
  const std::vector<std::string> none;
  const auto drawing = Render([&](views::Html h) { views::PipelineSVG(h, none); });
  // Asserted first because an empty drawing would make the searches below meaningless.
  ASSERT_NE(drawing.find("aria-label=\"Alur agregasi model ke endpoint\""), std::string::npos);
  // The arrow head is drawn in the brand palette's live colour.
  EXPECT_NE(drawing.find("<marker id=\"qvl-arrow\""), std::string::npos);
  EXPECT_NE(drawing.find("fill=\"var(--brand-live)\""), std::string::npos);

  const auto landing = Render([](views::Html h) { Landing(h, LandingData{.Version = "0.1.0"}); });
  EXPECT_EQ(Count(landing, drawing), 1);
  const auto card = landing.find("class=\"lp-visual reveal");
  const auto at = landing.find(drawing);
  const auto footer = landing.find(">model → gateway → pool akun → endpoint<");
  // find gives npos, the largest value, for a missing card or drawing, and either one makes this
  // comparison false.
  EXPECT_TRUE(card < at && at < footer) << "inside the hero card, above its footer line";

  const auto signIn = Render([](views::Html h) { views::SignInPage(h, views::AuthPageData{}); });
  EXPECT_EQ(Count(signIn, drawing), 1);
}

// The drawing's chips name what the catalog serves, three at most, and
// nothing else; the sign-in pages draw the same.
TEST(Landing, PipelineChipsComeFromTheCatalog) {
  const struct {
    std::vector<std::string> models;
    int chips;
  } cases[] = {{{}, 0}, {{"alpha-1", "beta-2"}, 2}, {{"a", "b", "c", "d"}, 3}};
  for (const auto& c : cases) {
    const auto drawing = Render([&](views::Html h) { views::PipelineSVG(h, c.models); });
    EXPECT_EQ(Count(drawing, "class=\"pipeline-chip\""), c.chips) << c.models.size();
    // The surrounding ">" and "</text>" keep a one-letter name such as "a" from matching elsewhere
    // in the markup. With four models, the first three are the ones expected.
    for (int i = 0; i < c.chips; ++i) EXPECT_NE(drawing.find(">" + c.models[i] + "</text>"), std::string::npos);
    for (const char* made_up : {"gpt-5", "claude-4", "llama-3"}) EXPECT_EQ(drawing.find(made_up), std::string::npos);
    EXPECT_EQ(drawing.find("style="), std::string::npos);
  }
  views::AuthPageData d;
  d.Models = {"alpha-1"};
  const auto signIn = Render([&](views::Html h) { views::SignInPage(h, d); });
  EXPECT_NE(signIn.find(">alpha-1</text>"), std::string::npos);
}

// The calls to action lead to sign-up only while visitors can sign up.
TEST(Landing, CallToActionFollowsSignUp) {
  // The flag is also the expected result for the sign-up link, while the sign-in link has to be
  // there in both cases.
  for (const bool open : {true, false}) {
    const auto landing = Render([&](views::Html h) { Landing(h, LandingData{.Version = "0.1.0", .SignUpOpen = open}); });
    EXPECT_EQ(landing.find("href=\"/auth/sign-up\"") != std::string::npos, open) << open;
    EXPECT_NE(landing.find("href=\"/auth/sign-in\""), std::string::npos) << open;
  }
}

}  // namespace
}  // namespace qv::site
