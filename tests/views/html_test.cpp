#include "views/html.hpp"

#include <gtest/gtest.h>

#include "views/render.hpp"

namespace qv::views {
namespace {

using test::Render;

struct ContextCase {
  const char* name;
  std::string input;
  std::string want;
};

TEST(HtmlEscape, TextAndAttributeContextsNeverLetMarkupThrough) {
  const ContextCase cases[] = {
      {"script end tag", "</script><script>alert(1)</script>",
       "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"attribute break-out", R"(" onmouseover="alert(1))", "&#34; onmouseover=&#34;alert(1)"},
      {"single quotes", "it's 'x'", "it&#39;s &#39;x&#39;"},
      {"ampersand entity", "&amp; & &lt;", "&amp;amp; &amp; &amp;lt;"},
      {"plain utf-8", "Rp 1.000 · é 日本", "Rp 1.000 · é 日本"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render([&](Html h) { h.text(c.input); }), c.want) << c.name;
    EXPECT_EQ(Render([&](Html h) { h.el("b", {{"title", c.input}}); }), "<b title=\"" + c.want + "\"></b>")
        << c.name;
    EXPECT_EQ(Render([&](Html h) { h.el("b", {}, c.input); }), "<b>" + c.want + "</b>") << c.name;
  }
}

TEST(HtmlEscape, LinksOfUnsafeSchemesBecomeInert) {
  const ContextCase cases[] = {
      {"javascript", "javascript:alert(1)", "about:invalid#blocked"},
      {"upper case", "JaVaScRiPt:alert(1)", "about:invalid#blocked"},
      {"leading blank", " javascript:alert(1)", "about:invalid#blocked"},
      {"tab in scheme", "java\tscript:alert(1)", "about:invalid#blocked"},
      {"data", "data:text/html,<script>x</script>", "about:invalid#blocked"},
      {"vbscript", "vbscript:x", "about:invalid#blocked"},
      {"query colon without slash", "?next=javascript:x", "about:invalid#blocked"},
      {"https", "https://example.com/a?b=1&c=2", "https://example.com/a?b=1&amp;c=2"},
      {"HTTP upper", "HTTP://example.com", "HTTP://example.com"},
      {"mailto", "mailto:a@b.c", "mailto:a@b.c"},
      {"tel", "tel:+62123", "tel:+62123"},
      {"ftps", "ftps://files.example", "ftps://files.example"},
      {"relative path", "/admin/models/abc?x=1", "/admin/models/abc?x=1"},
      {"colon after slash", "/search?q=a:b", "/search?q=a:b"},
      {"relative no colon", "page?x=1", "page?x=1"},
      {"quote in path", "/a\"onclick=x", "/a&#34;onclick=x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render([&](Html h) { h.el("a", {{"href", c.input}}); }), "<a href=\"" + c.want + "\"></a>") << c.name;
    EXPECT_EQ(Render([&](Html h) { h.el("form", {{"action", c.input}}); }), "<form action=\"" + c.want + "\"></form>")
        << c.name;
    EXPECT_EQ(Render([&](Html h) { h.el("a", {{"href", u(c.input)}}); }), "<a href=\"" + c.want + "\"></a>")
        << c.name;
  }
  // A link built from pieces is checked as a whole, not piece by piece.
  EXPECT_EQ(Render([](Html h) { h.el("a", {{"href", Cat{"java", "script:alert(1)"}}}); }),
            "<a href=\"about:invalid#blocked\"></a>");
  // Other attributes are data, not links: escaped but left as they are.
  EXPECT_EQ(Render([](Html h) { h.el("b", {{"data-x", "javascript:x"}}); }), "<b data-x=\"javascript:x\"></b>");
}

TEST(HtmlEscape, TrustedURLSkipsTheCheckButIsStillEscaped) {
  const auto url = SafeURL::Trusted("javascript:void(0)&x");
  EXPECT_EQ(Render([&](Html h) { h.el("a", {{"href", url}}); }), "<a href=\"javascript:void(0)&amp;x\"></a>");
}

TEST(HtmlEscape, ScriptContextIsAJSONStringWithoutRawMarkupCharacters) {
  const ContextCase cases[] = {
      {"script end tag", "</script><b>", R"("\u003c/script\u003e\u003cb\u003e")"},
      {"quotes and backslash", "a\"b\\c'd", R"("a\"b\\c'd")"},
      {"ampersand", "a&b", R"("a\u0026b")"},
      {"controls and NUL", std::string("a\nb\tc\x01", 7), R"("a\nb\tc\u0001\u0000")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"invalid utf-8", "a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
      {"surrogate encoded in utf-8", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"valid utf-8 kept", "é日本😀", "\"é日本😀\""},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsQuote(c.input), c.want) << c.name;
    const auto page = Render([&](Html h) {
      h.raw("<script>var v = ");
      h.js(c.input);
      h.raw(";</script>");
    });
    EXPECT_EQ(page, "<script>var v = " + c.want + ";</script>") << c.name;
  }
  // Inside an attribute the JSON literal is escaped once more and reads back
  // unchanged in the browser.
  EXPECT_EQ(Render([](Html h) { h.el("div", {{"x-data", "{ v: " + jsQuote("<a href='x'>") + " }"}}); }),
            "<div x-data=\"{ v: &#34;\\u003ca href=&#39;x&#39;\\u003e&#34; }\"></div>");
}

TEST(HtmlBuilder, ClassesFlagsAndChildren) {
  EXPECT_EQ(Render([](Html h) { h.el("i", {{"class", Cx{"a", "", "b <c>", ""}}}); }), "<i class=\"a b &lt;c&gt;\"></i>");
  EXPECT_EQ(Render([](Html h) { h.el("i", {{"class", Cx{"", ""}}}); }), "<i class=\"\"></i>");
  EXPECT_EQ(Render([](Html h) { h.el("i", {{"class", Cat{"a ", "", "b"}}}); }), "<i class=\"a b\"></i>");
  EXPECT_EQ(Render([](Html h) {
              h.leaf("input", {{"type", "checkbox"}, {"checked", true}, {"disabled", false}, {"x-cloak", true}});
            }),
            "<input type=\"checkbox\" checked x-cloak>");

  // Children run where the component places them, and nothing is written
  // for an empty Children.
  auto frame = [](Html h, Children children) { h.el("section", {}, [&] { children(); }); };
  EXPECT_EQ(Render([&](Html h) { frame(h, [&] { h.el("p", {}, "x"); }); }), "<section><p>x</p></section>");
  EXPECT_EQ(Render([&](Html h) { frame(h, {}); }), "<section></section>");

  EXPECT_EQ(Render([](Html h) {
              h.raw("<hr>");
              h.raw(Raw::Trusted("<br>"));
              h.num(-1234567);
            }),
            "<hr><br>-1234567");
}

TEST(HtmlBuilder, LongValuesAreWrittenWhole) {
  // Tags are assembled in a fixed buffer; values that do not fit take the
  // direct way and must come out the same.
  for (const std::size_t n : {10u, 200u, 1000u, 1100u, 5000u}) {
    std::string value, want;
    for (std::size_t i = 0; i < n; ++i) {
      value += (i % 7 == 0) ? '<' : 'a';
      want += (i % 7 == 0) ? "&lt;" : "a";
    }
    EXPECT_EQ(Render([&](Html h) { h.el("p", {{"title", value}}, value); }),
              "<p title=\"" + want + "\">" + want + "</p>")
        << n;
    EXPECT_EQ(Render([&](Html h) { h.el("p", {{"title", value}}, [&] { h.text(value); }); }),
              "<p title=\"" + want + "\">" + want + "</p>")
        << n;
  }
}

TEST(HtmlBuilder, SanitizeURLReturnsTheInputOrTheInertLink) {
  EXPECT_EQ(SanitizeURL(""), "");
  EXPECT_EQ(SanitizeURL(":x"), kInvalidURL);
  EXPECT_EQ(SanitizeURL("https:"), "https:");
  EXPECT_EQ(u("/a b").str(), "/a b");
}

}  // namespace
}  // namespace qv::views
