// Records and small widgets shared by the admin catalog pages (models,
// accounts, routes): the icon and capability choices, the connection-test
// result box, and the label and class helpers of their tables and forms.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

// One choice of the icon picker; Value is "", "lucide:<name>" or
// "asset:<file>".
struct IconOption {
  std::string Value{};
  std::string Label{};
  std::string Kind{};  // "lucide" or "asset"
};

// One capability chip of the model form.
struct CapabilityOption {
  std::string Value{};
  std::string Label{};
  bool Checked = false;
};

// One connection-test result as the result box shows it.
struct ConnectionTestView {
  bool OK = false;
  std::string Title{};
  std::string Message{};
  std::int64_t LatencyMS = 0;
  std::string Status{};  // decimal HTTP status, empty when none arrived
  std::string Sent{};     // what went to the upstream ("POST <url> · model <id>"); empty when nothing did
  std::string Checked{};  // what a second look found, when the answer left the cause open
  // The account whose test needs a model named: the box then asks for one.
  std::string AskModelFor{};
};

// The classes of a result box in the success or the danger tone.
std::string testResultClass(bool ok);
// The result box of one connection test.
void TestResultView(Html h, const ConnectionTestView& v);

// A button that asks for the source models of the account chosen in its
// form's field `select` and puts the answer into #target, followed by that
// box; nothing is sent while no account is chosen.
void SourceModelsButton(Html h, std::string_view select, std::string_view target);

// Chips of toggle checkboxes posting one `name` value per ticked option.
void MultiChoiceChips(Html h, std::string_view label, std::string_view name,
                      std::span<const CapabilityOption> options, std::string_view errText);
// Searchable icon grid setting the hidden input `name`.
void IconPicker(Html h, std::string_view label, std::string_view name, std::string_view value,
                std::string_view errText, std::span<const IconOption> options);
// Every option's search text, in order, as a JSON array for the picker's
// script.
std::string iconPickerHay(std::span<const IconOption> options);
// The lower-cased search text of one option.
std::string iconOptionHay(std::string_view value, std::string_view label, std::string_view kind);
std::string iconTileClassExpr(std::string_view value);

std::string_view titleFor(bool isNew, std::string_view newTitle, std::string_view existingTitle) noexcept;
std::string_view iconBtnClass(std::string_view tone) noexcept;
std::string_view boolLabel(bool flag) noexcept;
std::string_view toggleVerb(bool flag) noexcept;
std::string_view boolStatus(bool flag) noexcept;
std::string spanFor(bool a, bool b);
const std::vector<std::string>& vendorSuggestions();

}  // namespace qv::views
