/*
 * Renders form components into strings and checks the markup they produce. Fields that take text,
 * dates, numbers or choices share inputClass for their look, so one table runs them all through
 * the states without an error, with an error and with a blank error. The other tests cover what
 * differs between components: escaping, exact whitespace, which option is selected and how dates
 * are normalised. Each Render call yields a separate string, so no state passes between tests.
 */
#include "views/forms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "views/format.hpp"
#include "views/render.hpp"

namespace qv::views {
namespace {

using test::Count;
using test::Render;

// Border classes that tell a normal field from one in error.
constexpr std::string_view kOK = "border-[var(--border)]";
constexpr std::string_view kBad = "border-[var(--color-status-danger)]";

TEST(Forms, FlashBoxes) {
  EXPECT_EQ(Render([](Html h) { Flash(h, "", ""); }), "");
  const auto both = Render([](Html h) { Flash(h, "Tersimpan", "Gagal <x>"); });
  // The notice comes before the error, and the message is escaped.
  EXPECT_LT(both.find("Tersimpan"), both.find("Gagal &lt;x&gt;"));
  EXPECT_NE(both.find(authAlertClass("success")), std::string::npos);
  EXPECT_NE(both.find(authAlertClass("error")), std::string::npos);
  EXPECT_EQ(Count(Render([](Html h) { Flash(h, "", "e"); }), "<div"), 1);
  EXPECT_EQ(Count(Render([](Html h) { Flash(h, " ", ""); }), "<div"), 1) << "a notice of blanks is not empty";
  EXPECT_EQ(Render([](Html h) { FieldError(h, ""); }), "");
}

// The lambdas capture nothing, so they convert to plain function pointers. Each row fixes every
// argument but the error, and suffix holds the classes the field adds after inputClass.
TEST(Forms, ErrorStateOfEveryTextLikeField) {
  using Field = void (*)(Html, std::string_view err);
  const struct {
    const char* name;
    Field field;
    const char* suffix;
  } fields[] = {
      {"TextField", [](Html h, std::string_view e) { TextField(h, "L", "n", "v", e, ""); }, ""},
      {"TextAreaField", [](Html h, std::string_view e) { TextAreaField(h, "L", "n", "v", e, "", "3"); }, ""},
      {"KeyLinesField", [](Html h, std::string_view e) { KeyLinesField(h, "L", "n", "v", e, "", "p", "3"); },
       " mono text-xs"},
      {"JSONField", [](Html h, std::string_view e) { JSONField(h, "L", "n", "v", e, "", "p", "3"); }, " mono text-xs"},
      {"DateField", [](Html h, std::string_view e) { DateField(h, "L", "n", "2025-03-05", e, ""); }, " mono"},
      {"NumberField", [](Html h, std::string_view e) { NumberField(h, "L", "n", "1k", e, "", ""); }, " mono"},
      {"SelectField", [](Html h, std::string_view e) { SelectField(h, "L", "n", "", e, "", {}); }, ""},
  };
  for (const auto& f : fields) {
    const auto ok = Render([&](Html h) { f.field(h, ""); });
    const auto bad = Render([&](Html h) { f.field(h, "Wajib diisi"); });
    const auto spaces = Render([&](Html h) { f.field(h, " "); });
    // The closing quote in the searched text proves that nothing follows the suffix in the class
    // attribute.
    EXPECT_NE(ok.find(std::string(inputClass("")) + f.suffix + "\""), std::string::npos) << f.name << "\n" << ok;
    // Any non-empty text selects the error look, so "x" stands for the real message here.
    EXPECT_NE(bad.find(std::string(inputClass("x")) + f.suffix + "\""), std::string::npos) << f.name << "\n" << bad;
    EXPECT_NE(bad.find("<span class=\"mt-1 block text-xs text-[var(--color-status-danger)]\">Wajib diisi</span>"),
              std::string::npos)
        << f.name;
    // The text colour belongs to the message line, so its absence shows that no empty error line
    // is written.
    EXPECT_EQ(ok.find("text-[var(--color-status-danger)]"), std::string::npos) << f.name;
    EXPECT_NE(spaces.find(kBad), std::string::npos) << f.name << ": blanks count as an error";
  }
  // The border class comes last, which is why each suffix above begins with a space.
  EXPECT_TRUE(inputClass("").ends_with(kOK));
}

TEST(Forms, ValuesAreEscapedInAttributesAndTextareas) {
  const std::string hostile = "</textarea><script>x</script>\"&";
  const auto input = Render([&](Html h) { TextField(h, "L", "n", hostile, "", ""); });
  const auto area = Render([&](Html h) { TextAreaField(h, "L", "n", hostile, "", "", "3"); });
  for (const auto& html : {input, area}) {
    EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
    // The text area has exactly one closing tag, its own; a second would mean that the value had
    // ended the element early.
    EXPECT_EQ(Count(html, "</textarea>"), html == area ? 1 : 0) << html;
    EXPECT_NE(html.find("&lt;/textarea&gt;&lt;script&gt;x&lt;/script&gt;&#34;&amp;"), std::string::npos) << html;
  }
}

TEST(Forms, TextFieldMarkupAndWhitespace) {
  // The single spaces between the label text, the input and the hint are part of the expected
  // output, so a change in whitespace fails this test.
  EXPECT_EQ(Render([](Html h) { TextField(h, "Nama", "name", "Ali", "", "Petunjuk"); }),
            "<label class=\"block\"><span class=\"mb-1 block text-xs tracking-wider text-[var(--fg-muted)] "
            "uppercase\">Nama</span> <input name=\"name\" value=\"Ali\" class=\"" +
                std::string(inputClass("")) +
                "\"> <span class=\"mono mt-1 block text-[11px] text-[var(--fg-muted)]\">Petunjuk</span></label>");
  const auto number = Render([](Html h) { NumberField(h, "Kuota", "quota", "", "", "1000", ""); });
  EXPECT_NE(number.find("<label class=\"block\" x-data=\"qvlNumHint\">"), std::string::npos);
  EXPECT_NE(number.find("x-show=\"pretty\" x-cloak x-text=\"pretty\""), std::string::npos) << "preview without hint";
  EXPECT_NE(number.find("autocomplete=\"off\""), std::string::npos);
  // Without a type attribute browsers treat the input as text, so it can hold a value such as 1k
  // that a numeric input would reject.
  EXPECT_EQ(number.find("type="), std::string::npos);
}

TEST(Forms, SelectFieldChoices) {
  // One option shows its slug after the label, one hides it, and one has an empty slug.
  const std::vector<SelectOption> options = {
      {.Slug = "a", .Label = "Alpha"},
      {.Slug = "b", .Label = "Beta", .HideSlug = true},
      {.Slug = "", .Label = "Tanpa slug"},
  };
  // The empty placeholder text adds no option of its own, so the count equals the three choices.
  const auto none = Render([&](Html h) { SelectField(h, "L", "n", "", "", "", options); });
  EXPECT_EQ(Count(none, "<option"), 3);
  EXPECT_NE(none.find(">Alpha (a)</option>"), std::string::npos);
  EXPECT_NE(none.find(">Beta</option>"), std::string::npos);
  // A choice with an empty slug matches an empty value like any other.
  EXPECT_NE(none.find("<option value=\"\" selected>Tanpa slug</option>"), std::string::npos) << none;
  EXPECT_NE(none.find("</select></label>"), std::string::npos) << "nothing after the select but the error line";

  const auto empty = Render([&](Html h) { SelectField(h, "L", "n", "", "", "Pilih", options); });
  // The placeholder goes before the choices, has an empty value and is selected when the field's
  // value is empty.
  EXPECT_NE(empty.find("<option value=\"\" selected>Pilih</option> <option value=\"a\">"), std::string::npos) << empty;

  const auto chosen = Render([&](Html h) { SelectField(h, "L", "n", "b", "", "Pilih", options); });
  EXPECT_NE(chosen.find("<option value=\"b\" selected>"), std::string::npos);
  EXPECT_EQ(Count(chosen, " selected"), 1);

  const auto unknown = Render([&](Html h) { SelectField(h, "L", "n", "zzz", "", "Pilih", options); });
  // An unknown value marks nothing, not even the placeholder. A drop-down then shows its first
  // option, here Pilih, so the stored value is not visible to the user.
  EXPECT_EQ(Count(unknown, " selected"), 0);
}

TEST(Forms, CheckboxAndDate) {
  const auto off = Render([](Html h) { CheckboxField(h, "Aktif", "active", false, ""); });
  const auto on = Render([](Html h) { CheckboxField(h, "Aktif", "active", true, "Petunjuk"); });
  EXPECT_EQ(off.find("checked"), std::string::npos);
  // The whole sequence is matched because "checked" alone could also be found elsewhere, for
  // example within a class name.
  EXPECT_NE(on.find("value=\"on\" checked class="), std::string::npos) << on;
  // A hint under a checkbox must not take on the error colour.
  EXPECT_EQ(on.find("danger"), std::string::npos);

  const struct {
    const char* in;
    const char* want;
  } dates[] = {{" 2025-03 ", "2025-03-01"}, {"—", ""},         {" ", ""},
               {"2025-03-05", "2025-03-05"}, {"2025/03", "2025/03"}, {"2025-3", "2025-3"}};
  // Blanks are trimmed, a year and month gets day 01, and a lone dash becomes empty. Text of
  // another shape passes through unchanged: 2025-3 is not completed because its month has one
  // digit.
  for (const auto& d : dates) EXPECT_EQ(dateInputValue(d.in), d.want) << d.in;
  // DateField applies the same conversion to its value, since a browser's date input needs a full
  // date.
  EXPECT_NE(Render([](Html h) { DateField(h, "L", "until", "2025-03", "", ""); }).find("value=\"2025-03-01\""),
            std::string::npos);
}

}  // namespace
}  // namespace qv::views
