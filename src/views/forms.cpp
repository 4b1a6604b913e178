/*
 * Writes the form controls that pages share. Each control sits inside its label element, which
 * ties the two together without an id. Apart from the checkbox, a field is written in a fixed
 * order: caption, control, hint where it takes one, then error. The error text acts twice, through
 * inputClass for the border and FieldError for the message, so both appear and vanish together.
 * Nothing is kept between calls; values and errors come from the caller each time.
 */
#include "views/forms.hpp"

#include "core/text.hpp"
#include "views/format.hpp"

namespace qv::views {

namespace {

constexpr std::string_view kHint = "mono mt-1 block text-[11px] text-[var(--fg-muted)]";

// The blank stands between the caption and the control, so the caller writes the control right
// after this call.
void Caption(Html h, std::string_view label) {
  h.el("span", {{"class", captionClass()}}, label);
  h.raw(" ");
}

// An empty hint writes no span at all, so no empty block with its top margin is left behind.
void HintLine(Html h, std::string_view hint) {
  if (!hint.empty()) h.el("span", {{"class", kHint}}, hint);
}

// The textarea shared by KeyLinesField and JSONField.
void MonoLinesField(Html h, std::string_view label, std::string_view name, std::string_view value,
                    std::string_view errText, std::string_view hint, std::string_view placeholder,
                    std::string_view rows) {
  h.el("label", {{"class", "block"}}, [&] {
    Caption(h, label);
    // A textarea takes its value as content, not as an attribute. Spell checking is off because
    // keys and JSON would be underlined as misspelt words.
    h.el("textarea",
         {{"name", name},
          {"rows", rows},
          {"placeholder", placeholder},
          {"spellcheck", "false"},
          {"class", Cx{inputClass(errText), "mono text-xs"}}},
         value);
    h.raw(" ");
    HintLine(h, hint);
    FieldError(h, errText);
  });
}

}  // namespace

// Both results are whole literals, so the view stays valid without a string being built. They
// differ only in the last class; a change to the shared part has to be made in both. Any non-empty
// error text counts, even a single blank.
std::string_view inputClass(std::string_view errText) noexcept {
  if (!errText.empty()) {
    return "w-full rounded border bg-[var(--bg)] px-3 py-2 text-sm outline-none focus:border-[var(--accent)] "
           "focus:ring-2 focus:ring-[var(--accent)]/30 border-[var(--color-status-danger)]";
  }
  // A ring as well as the border colour: a one-pixel change alone is easy to miss.
  return "w-full rounded border bg-[var(--bg)] px-3 py-2 text-sm outline-none focus:border-[var(--accent)] "
         "focus:ring-2 focus:ring-[var(--accent)]/30 border-[var(--border)]";
}

// A date input accepts only year-month-day and shows nothing for other text. A bare month
// therefore gets its first day: "2025-03" has 7 characters with "-" at index 4 and becomes
// "2025-03-01". The dash that orDash puts in for blank text counts as no date. Other text passes
// through trimmed and is not checked.
std::string dateInputValue(std::string_view value) {
  const auto v = TrimSpace(value);
  if (v.empty() || v == "—") return {};
  if (v.size() == 7 && v[4] == '-') return std::string(v) + "-01";
  return std::string(v);
}

// The two are independent: when both texts are set, both boxes appear, the notice first.
void Flash(Html h, std::string_view notice, std::string_view errText) {
  if (!notice.empty()) h.el("div", {{"class", authAlertClass("success")}}, notice);
  if (!errText.empty()) h.el("div", {{"class", authAlertClass("error")}}, errText);
}

void FieldError(Html h, std::string_view msg) {
  if (!msg.empty()) h.el("span", {{"class", "mt-1 block text-xs text-[var(--color-status-danger)]"}}, msg);
}

void TextField(Html h, std::string_view label, std::string_view name, std::string_view value,
               std::string_view errText, std::string_view hint) {
  h.el("label", {{"class", "block"}}, [&] {
    Caption(h, label);
    h.leaf("input", {{"name", name}, {"value", value}, {"class", inputClass(errText)}});
    h.raw(" ");
    HintLine(h, hint);
    FieldError(h, errText);
  });
}

void TextAreaField(Html h, std::string_view label, std::string_view name, std::string_view value,
                   std::string_view errText, std::string_view hint, std::string_view rows) {
  h.el("label", {{"class", "block"}}, [&] {
    Caption(h, label);
    h.el("textarea", {{"name", name}, {"rows", rows}, {"class", inputClass(errText)}}, value);
    h.raw(" ");
    HintLine(h, hint);
    FieldError(h, errText);
  });
}

void KeyLinesField(Html h, std::string_view label, std::string_view name, std::string_view value,
                   std::string_view errText, std::string_view hint, std::string_view placeholder,
                   std::string_view rows) {
  MonoLinesField(h, label, name, value, errText, hint, placeholder, rows);
}

// Nothing here parses the text, so malformed JSON is shown just as it was passed in.
void JSONField(Html h, std::string_view label, std::string_view name, std::string_view value,
               std::string_view errText, std::string_view hint, std::string_view placeholder, std::string_view rows) {
  MonoLinesField(h, label, name, value, errText, hint, placeholder, rows);
}

// Browsers leave an unticked box out of the submitted form, so the handler sees either name=on or
// no such field. HTML reads the mere presence of checked as ticked, which is why ticked is handed
// over as a bool and not as text.
void CheckboxField(Html h, std::string_view label, std::string_view name, bool ticked, std::string_view hint) {
  h.el("label", {{"class", "flex items-start gap-2"}}, [&] {
    h.leaf("input", {{"type", "checkbox"},
                     {"name", name},
                     {"value", "on"},
                     {"checked", ticked},
                     {"class", "mt-1 h-4 w-4 rounded border-[var(--border)]"}});
    h.el("span", {}, [&] {
      h.el("span", {{"class", "block text-sm"}}, label);
      h.raw(" ");
      if (!hint.empty()) h.el("span", {{"class", "mono block text-[11px] text-[var(--fg-muted)]"}}, hint);
    });
  });
}

void SelectField(Html h, std::string_view label, std::string_view name, std::string_view value,
                 std::string_view errText, std::string_view emptyLabel, std::span<const SelectOption> options) {
  h.el("label", {{"class", "block"}}, [&] {
    Caption(h, label);
    h.el("select", {{"name", name}, {"class", inputClass(errText)}}, [&] {
      // This entry submits an empty value and is preselected when value is empty. If value matches
      // no slug, nothing is marked and the browser falls back to the first option, which is this
      // one when it is written.
      if (!emptyLabel.empty()) {
        h.el("option", {{"value", ""}, {"selected", value.empty()}}, emptyLabel);
        h.raw(" ");
      }
      for (const auto& o : options) {
        h.el("option", {{"value", o.Slug}, {"selected", o.Slug == value}}, [&] {
          h.text(o.Label);
          // Label "Alpha" with slug "alpha" reads "Alpha (alpha)"; a hidden or empty slug leaves
          // the label alone, without empty brackets. The data goes through text, and raw is kept
          // for fixed characters.
          if (!o.HideSlug && !o.Slug.empty()) {
            h.raw(" (");
            h.text(o.Slug);
            h.raw(")");
          }
        });
      }
    });
    FieldError(h, errText);
  });
}

void DateField(Html h, std::string_view label, std::string_view name, std::string_view value,
               std::string_view errText, std::string_view hint) {
  h.el("label", {{"class", "block"}}, [&] {
    Caption(h, label);
    // The value is normalised here, so callers may pass a month or a displayed dash directly.
    h.leaf("input", {{"type", "date"},
                     {"name", name},
                     {"value", dateInputValue(value)},
                     {"class", Cx{inputClass(errText), "mono"}}});
    h.raw(" ");
    HintLine(h, hint);
    FieldError(h, errText);
  });
}

// Typing calls update of the qvlNumHint Alpine component, and the last span shows its pretty text
// while that is not empty. Both names must match the component. The input has no number type, so
// the browser submits the text as typed, digits or not.
void NumberField(Html h, std::string_view label, std::string_view name, std::string_view value,
                 std::string_view errText, std::string_view placeholder, std::string_view hint) {
  h.el("label", {{"class", "block"}, {"x-data", "qvlNumHint"}}, [&] {
    Caption(h, label);
    h.leaf("input", {{"name", name},
                     {"value", value},
                     {"placeholder", placeholder},
                     {"autocomplete", "off"},
                     {"class", Cx{inputClass(errText), "mono"}},
                     {"@input", "update($event.target.value)"}});
    h.raw(" ");
    HintLine(h, hint);
    h.raw(" ");
    // x-cloak stays on the element until Alpine has started, so that a style rule can keep the
    // empty line hidden until then.
    h.el("span", {{"class", "mono mt-1 block text-[11px] text-[var(--accent)]"},
                  {"x-show", "pretty"},
                  {"x-cloak", true},
                  {"x-text", "pretty"}});
    FieldError(h, errText);
  });
}

}  // namespace qv::views
