// The built front end and the static folder as they are embedded in the
// program.
#include <gtest/gtest.h>

#include <string>

#include "platform/embed/embed.hpp"

namespace {

TEST(StaticFiles, FrontEndBuildIsEmbedded) {
  const auto js = qv::embed::Find("static/app.js");
  const auto css = qv::embed::Find("static/app.css");
  ASSERT_TRUE(js.has_value()) << "static/app.js missing: run scripts/frontend.sh";
  ASSERT_TRUE(css.has_value()) << "static/app.css missing: run scripts/frontend.sh";
  // The libraries and the own script are in the bundle.
  for (const char* name : {"qvlCatalog", "qvlStamp", "qvl_theme", "htmx:afterSwap", "quorvelTheme"}) {
    EXPECT_NE(js->find(name), std::string::npos) << name;
  }
  // The utility build found classes in the C++ views, and the own layer
  // follows it.
  for (const char* rule : {".bg-\\[var\\(--panel\\)\\]", ".h-dvh", ".nav-indicator", "[x-cloak]", "oklch(55% .24 293)",
                           ".catalog-row-sel", ".htmx-indicator"}) {
    EXPECT_NE(css->find(rule), std::string::npos) << rule;
  }
}

TEST(StaticFiles, RobotsAndIcons) {
  const auto robots = qv::embed::Find("static/robots.txt");
  ASSERT_TRUE(robots.has_value());
  EXPECT_EQ(*robots, "User-agent: *\nDisallow: /dashboard\nDisallow: /admin\nDisallow: /api/\n");
  EXPECT_EQ(robots->size(), 68u);

  int svgs = 0;
  for (const auto& f : qv::embed::All()) {
    if (f.path.starts_with("static/icons/") && f.path.ends_with(".svg")) {
      ++svgs;
      EXPECT_TRUE(f.data.starts_with("<svg")) << f.path;
    }
  }
  EXPECT_EQ(svgs, 37);
  for (const char* name : {"generic.svg", "openai.svg", "deepinfra-color.svg", "z-ai.svg", "SOURCES.md"}) {
    EXPECT_TRUE(qv::embed::Find(std::string("static/icons/") + name).has_value()) << name;
  }
}

}  // namespace
