/*
 * Checks list paging, the query strings behind its links, and the searchable model picker. Pager
 * draws a summary and up to two links, whose addresses come from pagerURL: it keeps the list's
 * other parameters and replaces the page. ParseQuery and EncodeQuery are tested as a pair, since
 * reading a query and writing it back may change its form. The picker test follows its options
 * from JSON text to the escaped attribute that holds them.
 */
#include "views/pager.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "views/forms.hpp"
#include "views/query.hpp"
#include "views/render.hpp"

namespace qv::views {
namespace {

using test::Count;
using test::Render;

TEST(Pager, Edges) {
  const struct {
    const char* name;
    int page, pages;
    std::int64_t total;
    const char* summary;  // "" when nothing is drawn
    const char* prev;
    const char* next;
  } cases[] = {
      {"no pages", 1, 0, 0, "", "", ""},
      {"one page", 1, 1, 10, "", "", ""},
      {"first", 1, 3, 60, "Halaman 1 / 3 · 60 baris", "", "/x?page=2"},
      {"middle", 2, 3, 60, "Halaman 2 / 3 · 60 baris", "/x?page=1", "/x?page=3"},
      {"last", 3, 3, 60, "Halaman 3 / 3 · 60 baris", "/x?page=2", ""},
      {"past the last", 5, 3, 60, "Halaman 5 / 3 · 60 baris", "/x?page=4", ""},
      {"total in full digits", 1, 2, 1234567, "Halaman 1 / 2 · 1234567 baris", "", "/x?page=2"},
  };
  for (const auto& c : cases) {
    // Pages is taken as given, not worked out from Total and PerPage: 1234567 rows still show as 2
    // pages.
    const Pagination p{.Page = c.page, .PerPage = 25, .Total = c.total, .Pages = c.pages, .BaseURL = "/x"};
    const auto html = Render([&](Html h) { Pager(h, p); });
    // With fewer than two pages the output is completely empty, so there is no markup to search.
    if (*c.summary == 0) {
      EXPECT_EQ(html, "") << c.name;
      continue;
    }
    EXPECT_NE(html.find(std::string("<span class=\"mono\">") + c.summary + "</span>"), std::string::npos)
        << c.name << "\n" << html;
    const auto prev = html.find("← Sebelumnya");
    const auto next = html.find("Berikutnya →");
    // The label must be present exactly when a link is expected. Page 5 of 3 keeps its way back to
    // page 4 but offers no next page.
    EXPECT_EQ(prev != std::string::npos, *c.prev != 0) << c.name;
    EXPECT_EQ(next != std::string::npos, *c.next != 0) << c.name;
    if (*c.prev) {
      EXPECT_NE(html.find(std::string("href=\"") + c.prev + "\""), std::string::npos) << c.name;
    }
    if (*c.next) {
      EXPECT_NE(html.find(std::string("href=\"") + c.next + "\""), std::string::npos) << c.name;
    }
    if (*c.prev && *c.next) {
      EXPECT_LT(prev, next) << c.name;
    }
  }
}

TEST(Pager, LinksKeepTheListQuery) {
  const struct {
    const char* name;
    const char* query;
    const char* want;
  } cases[] = {
      {"empty", "", "/admin/users?page=3"},
      {"search kept, page replaced", "page=2&q=ali", "/admin/users?page=3&q=ali"},
      {"names sorted, values of one name in order", "z=1&status=a&status=b&page=9",
       "/admin/users?page=3&status=a&status=b&z=1"},
      {"escaping", "q=a+b%26c&t=%E2%9C%93", "/admin/users?page=3&q=a+b%26c&t=%E2%9C%93"},
      {"bad escape drops the whole query", "q=ali&x=%zz", "/admin/users?page=3"},
      {"semicolon drops the whole query", "q=ali;x=1", "/admin/users?page=3"},
  };
  for (const auto& c : cases) {
    const Pagination p{.Page = 2, .PerPage = 25, .Total = 100, .Pages = 4, .BaseURL = "/admin/users", .Query = c.query};
    // The target page is the argument 3, not p.Page, which is 2. For the third row, page=9 is
    // replaced and the names are sorted to page, status, z, while a stays before b.
    EXPECT_EQ(pagerURL(p, 3), c.want) << c.name;
  }
  const Pagination p{.Page = 2, .Pages = 3, .BaseURL = "/x", .Query = "q=ali"};
  const auto html = Render([&](Html h) { Pager(h, p); });
  // pagerURL returns a bare &, which becomes &amp; only when written into the attribute.
  EXPECT_NE(html.find("href=\"/x?page=3&amp;q=ali\""), std::string::npos) << html;
  // A base URL of an unsafe scheme never becomes a live link.
  const Pagination evil{.Page = 1, .Pages = 2, .BaseURL = "javascript:alert(1)//"};
  EXPECT_NE(Render([&](Html h) { Pager(h, evil); }).find("href=\"about:invalid#blocked\""), std::string::npos);
}

TEST(Pager, QueryRoundTrip) {
  const auto parsed = ParseQuery("a=1&&b=x+y&c");
  ASSERT_TRUE(parsed.has_value());
  // The empty piece between the two & signs is skipped, leaving a, b and c. Stopping here on a
  // wrong size keeps the indexing below in range.
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[1].second, "x y");
  EXPECT_EQ((*parsed)[2].first, "c");
  // A name without = has an empty value and gains the sign when written back, so c becomes c=.
  EXPECT_EQ(EncodeQuery(*parsed), "a=1&b=x+y&c=");
  // An escape cut short after one hex digit makes the whole parse fail instead of returning some
  // of the pairs.
  EXPECT_FALSE(ParseQuery("a=%4").has_value());
}

TEST(ModelSearchPicker, StateExpressionAndMarkup) {
  std::vector<SelectOption> options;
  // The label holds markup and quotes, so it must pass through JSON escaping and then attribute
  // escaping.
  options.push_back({.Slug = "gpt-4o", .Label = "GPT </script> \"4o\""});
  options.push_back({.Slug = "claude", .Label = "Claude", .HideSlug = true});
  const auto items = modelPickerItems(options);
  // Labels here never get the slug appended, even for the first option, which does not set
  // HideSlug.
  EXPECT_EQ(items, "[{\"value\":\"gpt-4o\",\"label\":\"GPT \\u003c/script\\u003e \\\"4o\\\"\"},"
                   "{\"value\":\"claude\",\"label\":\"Claude\"}]");
  EXPECT_EQ(modelPickerItems({}), "[]");

  const auto html = Render([&](Html h) { ModelSearchPicker(h, "Model", "model_id", "claude", "Pilih model", options); });
  EXPECT_EQ(html.find("</script>"), std::string::npos) << html;
  // The colon makes this a binding: the script fills in the value in the browser, starting from
  // data-value on the outer element.
  EXPECT_NE(html.find("<input type=\"hidden\" name=\"model_id\" :value=\"value\">"), std::string::npos) << html;
  EXPECT_EQ(html.find("name=\"model_id\" value="), std::string::npos) << "the hidden input has no server-side value";
  EXPECT_NE(html.find("x-data=\"qvlModelPicker\" data-value=\"claude\" data-items=\"[{&#34;value&#34;:&#34;gpt-4o&#34;"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("x-cloak @click.outside=\"close()\""), std::string::npos);
  // Pilih model is passed as the error, so the control has the error look and the message closes
  // the markup below.
  EXPECT_NE(html.find(std::string(inputClass("x")) + " flex items-center"), std::string::npos);
  EXPECT_NE(html.find("Tidak ada model yang cocok."), std::string::npos);
  EXPECT_TRUE(html.ends_with("Pilih model</span></div>")) << html;
}

}  // namespace
}  // namespace qv::views
