#include "site/landing.hpp"

#include <gtest/gtest.h>

#include <string>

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
  for (const auto& c : cases) EXPECT_EQ(landingDiffPlus(c.url), c.want) << '"' << c.url << '"';
}

TEST(Landing, StreamPoolAndSampleRows) {
  const auto pool = landingStreamJSON();
  EXPECT_TRUE(pool.starts_with(R"([{"slug":"gpt-4o-mini","vendor":"OpenAI"},{"slug":"claude-3-5-sonnet",)"
                               R"("vendor":"Anthropic"},{"slug")"))
      << pool;
  EXPECT_TRUE(pool.ends_with(R"({"slug":"grok-2","vendor":"xAI"}])")) << pool;
  auto rows = landingModels();
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[2].RateIn, "0,075");
  rows[0].Capabilities.clear();
  EXPECT_EQ(landingModels()[0].Capabilities.size(), 3u) << "each call builds its rows afresh";
}

TEST(Landing, ButtonsBySignedInStateAndFixedParts) {
  LandingData d{.Version = "0.1.0", .BaseURL = "https://gw.example.com/"};
  const auto out = Render([&](views::Html h) { Landing(h, d); });
  d.SignedIn = true;
  const auto in = Render([&](views::Html h) { Landing(h, d); });

  // The frame's bar has its own buttons; count the page's hero and closing row.
  EXPECT_EQ(Count(out, ">Dapatkan API key</a>"), 3) << "bar, hero, call to action";
  EXPECT_EQ(Count(out, "href=\"/auth/sign-in\" class=\"rounded border"), 1) << "closing Masuk";
  EXPECT_EQ(Count(in, ">Dapatkan API key</a>"), 0);
  EXPECT_EQ(Count(in, ">Buka dashboard</a>"), 3);
  for (const auto* page : {&out, &in}) {
    EXPECT_NE(page->find(">Lihat cara kerjanya</a>"), std::string::npos);
    for (const char* id : {"id=\"cara-kerja\" class=\"lp-section scroll-mt-20\"",
                           "id=\"kemampuan\" class=\"lp-section scroll-mt-20\"",
                           "id=\"model\" class=\"lp-section scroll-mt-20\""}) {
      EXPECT_EQ(Count(*page, id), 1) << id;
    }
  }
  EXPECT_NE(out.find("+ base_url = &#34;https://gw.example.com/v1&#34;"), std::string::npos);
  EXPECT_NE(out.find(">Organisasi &amp; tim</h3>"), std::string::npos);
  EXPECT_NE(out.find("<span>Streaming SSE &amp; tool calls didukung penuh.</span>"), std::string::npos);
  // The copy button carries the whole four-line sample.
  EXPECT_NE(out.find("data-copy=\"curl -sS $BASE/chat/completions \\\n  -H &#34;Authorization: Bearer "
                     "$QUORVEL_KEY&#34; \\\n  -H &#34;Content-Type: application/json&#34; \\\n  -d "
                     "&#39;{&#34;model&#34;:&#34;gpt-4o-mini&#34;"),
            std::string::npos);
  EXPECT_NE(out.find("x-data=\"qvlStream\" data-models=\"[{&#34;slug&#34;:&#34;gpt-4o-mini&#34;"), std::string::npos);
  EXPECT_EQ(Count(out, "<td class=\"py-3 pr-4 text-sm tnum mono\">$0,075</td>"), 1);
}

TEST(Landing, HeroShowsTheSignInPagesPipelineDrawing) {
  const auto drawing = Render([](views::Html h) { views::PipelineSVG(h); });
  ASSERT_NE(drawing.find("aria-label=\"Alur agregasi model ke endpoint\""), std::string::npos);
  // The arrow head is drawn in the brand palette's live colour.
  EXPECT_NE(drawing.find("<marker id=\"qvl-arrow\""), std::string::npos);
  EXPECT_NE(drawing.find("fill=\"var(--brand-live)\""), std::string::npos);

  const auto landing = Render([](views::Html h) { Landing(h, LandingData{.Version = "0.1.0"}); });
  EXPECT_EQ(Count(landing, drawing), 1);
  const auto card = landing.find("class=\"lp-visual reveal");
  const auto at = landing.find(drawing);
  const auto footer = landing.find(">model → gateway → pool akun → endpoint<");
  EXPECT_TRUE(card < at && at < footer) << "inside the hero card, above its footer line";

  const auto signIn = Render([](views::Html h) { views::SignInPage(h, views::AuthPageData{}); });
  EXPECT_EQ(Count(signIn, drawing), 1);
}

}  // namespace
}  // namespace qv::site
