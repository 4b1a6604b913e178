// Model, navigation and capability icons.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "views/html.hpp"

namespace qv::views {

// The icon of a model, account or navigation entry: "asset:<file>" draws
// /static/icons/<file> as an image; any other value names an outline icon
// (optionally "lucide:<name>"); unknown and empty values draw "bot".
void ModelIcon(Html h, std::string_view icon, std::string_view sizeClass);

// "/static/icons/<file>" for a usable "asset:" value, else "".
std::string assetIconURL(std::string_view icon);
// The outline-icon name of a value: trimmed, "lucide:" dropped, lower-cased;
// "bot" when nothing is left.
std::string lucideIconName(std::string_view icon);

// A capability (TEXT, IMAGE, ... in any letter case) as a small tinted glyph
// with its title.
void CapabilityIcon(Html h, std::string_view capability, std::string_view sizeClass);
// A row of capability glyphs; nothing for an empty list.
void CapabilityIconStrip(Html h, std::span<const std::string> capabilities);

std::string capabilityTitle(std::string_view capability);
inline std::string PublicCapabilityLabel(std::string_view capability) { return capabilityTitle(capability); }
std::string_view capabilityIconName(std::string_view capability) noexcept;
std::string_view capabilityIconTone(std::string_view capability) noexcept;
std::string capabilityChipClass(std::string_view capability);

}  // namespace qv::views
