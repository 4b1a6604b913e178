// The runtime settings an administrator may edit, in the order the settings
// editor shows them, and the check of a new value.
#pragma once

#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace qv::web {

struct configSpec {
  std::string Key;
  std::string ValueType;  // "int", "csv" or "url"
  std::string Unit;
  std::string Description;
};

// The sixteen editable settings, as a fresh list the caller may change.
std::vector<configSpec> configSpecs();

// The registry row of a key (exact match), or nothing for an unlisted key.
std::optional<configSpec> configSpecByKey(std::string_view key);

// Whether a new value (already trimmed by the editor) is acceptable for the
// key: the market source must be an http(s) URL, the top-up presets a list
// of positive amounts, the market markup 0..1000 (decimals allowed),
// percentages 0..100, top-up amounts and the rate 1..1,000,000,000, the
// default rate limit and the payment window 1..100,000 (their readers take
// anything below as "use the default"), and every other integer setting
// (and any unlisted key) 0..100,000.
bool validConfigValue(std::string_view key, std::string_view value);

// The range validConfigValue accepts for the key, as the editor's refusal
// names it ("bilangan bulat 1\u2013100.000", or the list of allowed values
// for a setting with a fixed set).
std::string configRangeText(std::string_view key);
// The fixed set of values of a setting that has one (the display time
// zone), as (value, label) pairs in the editor's order; empty for a setting
// taking free input.
std::vector<std::pair<std::string, std::string>> configChoices(std::string_view key);
// The setting a minimum or maximum must stay ordered with: the partner's
// key, and true when key is the minimum (its value may not exceed the
// partner's).
std::optional<std::pair<std::string, bool>> configBoundPartner(std::string_view key);
// Comma-separated amounts, each (trimmed) a whole number above 0; the
// empty text is one empty item and fails.
bool validNominalList(std::string_view text);

// A URL with the scheme http or https (any letter case) and a host.
bool validHTTPURL(std::string_view text);

// A markup percentage as people type it (money parsing: blanks trimmed,
// "_" dropped, "," as the decimal point, blank as 0) from 0 to 1000.
bool validMarkup(std::string_view text);

}  // namespace qv::web
