// Form fields and the flash block. Each field writes a caption, the control,
// an optional hint line and the field's error line; `errText` is the page's
// validation message for the field, or "".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "views/format.hpp"
#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

// Class list of every text-like control; the danger border when errText is
// not empty.
std::string_view inputClass(std::string_view errText) noexcept;
// A value as a date input accepts it: trimmed, "" for blank or "—", and a
// year-month ("2025-03") completed with "-01".
std::string dateInputValue(std::string_view value);

// The success notice and the error text as alert boxes.
void Flash(Html h, std::string_view notice, std::string_view errText);
// The error line of one field; nothing for an empty message.
void FieldError(Html h, std::string_view msg);

void TextField(Html h, std::string_view label, std::string_view name, std::string_view value,
               std::string_view errText, std::string_view hint);
void TextAreaField(Html h, std::string_view label, std::string_view name, std::string_view value,
                   std::string_view errText, std::string_view hint, std::string_view rows);
// One entry per line (body keys or header names).
void KeyLinesField(Html h, std::string_view label, std::string_view name, std::string_view value,
                   std::string_view errText, std::string_view hint, std::string_view placeholder,
                   std::string_view rows);
// A JSON object.
void JSONField(Html h, std::string_view label, std::string_view name, std::string_view value,
               std::string_view errText, std::string_view hint, std::string_view placeholder, std::string_view rows);
// Submits "on" when ticked and nothing otherwise; no error line.
void CheckboxField(Html h, std::string_view label, std::string_view name, bool ticked, std::string_view hint);
void SelectField(Html h, std::string_view label, std::string_view name, std::string_view value,
                 std::string_view errText, std::string_view emptyLabel, std::span<const SelectOption> options);
void DateField(Html h, std::string_view label, std::string_view name, std::string_view value,
               std::string_view errText, std::string_view hint);
// Text input for counts that accepts shorthand (1.5k, 2m) with a live preview.
void NumberField(Html h, std::string_view label, std::string_view name, std::string_view value,
                 std::string_view errText, std::string_view placeholder, std::string_view hint);

// A control under its caption, both in one label.
template <class F>
void Labelled(Html h, std::string_view caption, F&& control) {
  h.el("label", {{"class", "block"}}, [&] {
    h.el("span", {{"class", captionClass()}}, caption);
    control();
  });
}

}  // namespace qv::views
