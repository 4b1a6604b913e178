#include "views/html.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// The escaper works on sixteen bytes at a time, checks a value of up to 128
// bytes sixteen at a time with a last load that ends at its end, finishes a short tail with
// loads that overlap what came before, and escapes very long values in
// pieces; the page's string grows while a tag is written. Checked against
// byte-by-byte escaping at every length and position around those edges.
std::string EscapedByteByByte(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

TEST(HtmlBuilder, EveryLengthAndPositionEscapesLikeByteByByte) {
  std::vector<std::string> values;
  for (std::size_t n = 0; n <= 136; ++n) {
    values.emplace_back(n, 'a');
    for (std::size_t at = 0; at < n; ++at) {
      for (const char c : {'&', '\'', '<', '>', '"', '='}) {
        std::string v(n, 'a');
        v[at] = c;
        values.push_back(v);
      }
    }
  }
  for (const std::size_t n : {1000u, 5000u, 70000u, 140001u}) {
    std::string v;
    for (std::size_t i = 0; i < n; ++i) v += (i % 7 == 0) ? '<' : (i % 11 == 0 ? '\'' : 'a');
    values.push_back(v);
    values.emplace_back(n, '"');  // five times longer once escaped
  }
  for (const auto& v : values) {
    const auto want = EscapedByteByByte(v);
    ASSERT_EQ(Render([&](Html h) { h.text(v); }), want) << v.size();
    ASSERT_EQ(Render([&](Html h) { h.el("p", {{"title", v}, {"class", Cx{"x", v}}}, v); }),
              "<p title=\"" + want + "\" class=\"x" + (v.empty() ? "" : " " + want) + "\">" + want + "</p>")
        << v.size();
    // Appended after what the page holds already, into a string that must grow.
    std::string page = "<!doctype html>";
    Html(page).el("td", {}, [&] { Html(page).text(v); });
    ASSERT_EQ(page, "<!doctype html><td>" + want + "</td>") << v.size();
  }
}

TEST(HtmlBuilder, ShortValuesIgnoreTheBytesAroundThem) {
  // A short value is read sixteen bytes at a time when they stay in one
  // page, a longer one in steps and a last load that ends at its end. Markup characters
  // right after the value must not be escaped into the output, and a value
  // that ends just before an unreadable page must be read without touching
  // it.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto* mem = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
  std::memset(mem, '<', page);
  for (std::size_t n = 1; n < 136; ++n) {
    for (const std::size_t gap : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{15}, std::size_t{40}}) {
      char* v = mem + page - gap - n;
      for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<char>('a' + i % 26);
      if (n > 3) v[n / 2] = '"';
      const std::string_view value(v, n);
      const auto want = EscapedByteByByte(value);
      ASSERT_EQ(Render([&](Html h) { h.el("p", {{"title", value}}, value); }),
                "<p title=\"" + want + "\">" + want + "</p>")
          << n << " " << gap;
      std::memset(v, '<', n);
    }
  }
  munmap(mem, 2 * page);
}

TEST(HtmlBuilder, LongValuesAreWrittenWhole) {
  // Values far longer than a tag usually is, written as an attribute and as
  // text, in an element holding text and one holding children.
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

// A Tag made beforehand writes what open() and el() write with the same
// attributes, whatever the values hold: they are escaped and links checked
// when the Tag is made, and the text of each use is escaped as it is
// written (a text longer than one go included).
TEST(HtmlBuilder, PremadeTagsWriteWhatTheirAttributesWould) {
  std::string huge(70'000, 'a');
  for (std::size_t i = 0; i < huge.size(); i += 97) huge[i] = '<';
  const ContextCase cases[] = {
      {"script end tag", "</script><script>alert(1)</script>", ""},
      {"attribute break-out", R"(" onmouseover="alert(1))", ""},
      {"unsafe link", "javascript:alert(1)", ""},
      {"quotes and ampersand", "it's & \"x\"", ""},
      {"empty", "", ""},
      {"longer than one go", huge, ""},
  };
  for (const auto& c : cases) {
    const std::string& v = c.input;
    const Tag tag("td", {{"class", v}, {"href", v}, {"data-x", Cat{v, "/x"}}, {"title", Cx{"a", v}}, {"hidden", true}});
    const auto byName = [&](Html h) {
      h.el("td", {{"class", v}, {"href", v}, {"data-x", Cat{v, "/x"}}, {"title", Cx{"a", v}}, {"hidden", true}}, v);
    };
    const std::string want = Render(byName);
    EXPECT_EQ(Render([&](Html h) { h.el(tag, v); }), want) << c.name;
    EXPECT_EQ(Render([&](Html h) { h.el(tag, [&] { h.text(v); }); }), want) << c.name;
    EXPECT_EQ(Render([&](Html h) {
                h.open(tag);
                h.text(v);
                h.close(tag);
              }),
              want)
        << c.name;
    EXPECT_EQ(test::Count(want, "<script"), 0) << c.name;
    EXPECT_EQ(test::Count(want, "href=\"javascript:"), 0) << c.name;
  }
  EXPECT_EQ(Render([](Html h) { h.el(Tag("a", {{"href", "javascript:x"}, {"title", "\" x=\""}}), "<b>"); }),
            "<a href=\"about:invalid#blocked\" title=\"&#34; x=&#34;\">&lt;b&gt;</a>");
}

TEST(HtmlBuilder, LinksFromPiecesAreCheckedAsTheWholeLink) {
  const ContextCase cases[] = {
      {"scheme split over pieces", "java|script:alert(1)", "about:invalid#blocked"},
      {"allowed scheme split", "ht|tps://example.com/a", "https://example.com/a"},
      {"long unknown scheme", "javascriptxyz|:x", "about:invalid#blocked"},
      {"slash before colon in a later piece", "abcdefghijkl|/x:y", "abcdefghijkl/x:y"},
      {"no colon anywhere", "/admin/users/|c1&2", "/admin/users/c1&amp;2"},
      {"escaped after the check", "https:|//x/\"><script>", "https://x/&#34;&gt;&lt;script&gt;"},
  };
  for (const auto& c : cases) {
    const auto bar = c.input.find('|');
    const std::string a = c.input.substr(0, bar), b = c.input.substr(bar + 1);
    EXPECT_EQ(Render([&](Html h) { h.el("a", {{"href", Cat{a, b}}}); }), "<a href=\"" + c.want + "\"></a>") << c.name;
  }
}

// Constant values are copied without the scan for markup characters, so
// the compile-time check is all that keeps them out.
static_assert(!detail::HoldsEscaped(""));
static_assert(!detail::HoldsEscaped("py-2 pr-3 text-[var(--fg-muted)]/60 hover:bg-x"));
static_assert(detail::HoldsEscaped("\" onmouseover=\"alert(1)"));
static_assert(detail::HoldsEscaped("x'"));
static_assert(detail::HoldsEscaped("</script>"));
static_assert(detail::HoldsEscaped("a>b"));
static_assert(detail::HoldsEscaped("&amp;"));

// A literal of n letters, made at compile time so that Lit takes it.
template <std::size_t N>
struct Letters {
  char s[N + 1];
  constexpr Letters() : s{} {
    for (std::size_t i = 0; i < N; ++i) s[i] = static_cast<char>('a' + i % 26);
  }
};
template <std::size_t N>
inline constexpr Letters<N> kLetters{};

template <std::size_t... N>
void ExpectConstantsCopiedWhole(std::index_sequence<N...>) {
  (
      [] {
        const Lit v(kLetters<N>.s);
        const std::string want(kLetters<N>.s, N);
        ASSERT_EQ(Render([&](Html h) { h.el("p", {{"class", v}, {"id", "x"}}); }),
                  "<p class=\"" + want + "\" id=\"x\"></p>")
            << N;
      }(),
      ...);
}

TEST(HtmlBuilder, ConstantValuesAreCopiedWholeAndLinksStillChecked) {
  // Every length around the sixteen-byte steps of the copy.
  ExpectConstantsCopiedWhole(std::make_index_sequence<150>());
  // A constant link is no exception to the link check.
  EXPECT_EQ(Render([](Html h) { h.el("a", {{"href", Lit("javascript:alert(1)")}}); }),
            "<a href=\"about:invalid#blocked\"></a>");
  EXPECT_EQ(Render([](Html h) { h.el("a", {{"href", Lit("/admin/users")}}); }), "<a href=\"/admin/users\"></a>");
  // Written into a page that must grow to hold it.
  std::string page(15, 'x');
  page.shrink_to_fit();
  Html(page).el("i", {{"class", Lit("border-b border-[var(--border)]/60 align-top px-2 py-1 text-xs")}});
  EXPECT_EQ(page, std::string(15, 'x') + "<i class=\"border-b border-[var(--border)]/60 align-top px-2 py-1 text-xs\"></i>");
}

TEST(HtmlBuilder, SanitizeURLReturnsTheInputOrTheInertLink) {
  EXPECT_EQ(SanitizeURL(""), "");
  EXPECT_EQ(SanitizeURL(":x"), kInvalidURL);
  EXPECT_EQ(SanitizeURL("https:"), "https:");
  EXPECT_EQ(u("/a b").str(), "/a b");
}

}  // namespace
}  // namespace qv::views
