// Model, navigation and capability icons.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// A row of capability glyphs; nothing for an empty list. With a sprite the
// glyphs are references into it.
class IconSprite;
void CapabilityIconStrip(Html h, std::span<const std::string> capabilities, IconSprite* sprite = nullptr);

// Icons of a long list drawn once per page. Each icon the list uses is one
// <symbol> in a hidden sprite (Write), and every place it appears is a small
// <svg> holding <use href="#icon-..."/>, which the browser draws exactly as
// the inline icon of ModelIcon and CapabilityIcon. Outline icons only: an
// "asset:" model icon stays an image. Write the sprite anywhere in the same
// document, before or after the references.
class IconSprite {
public:
  // As views::ModelIcon, by reference.
  void ModelIcon(Html h, std::string_view icon, std::string_view sizeClass);
  // As views::CapabilityIcon, by reference.
  void CapabilityIcon(Html h, std::string_view capability, std::string_view sizeClass);
  // The hidden sprite with every icon referenced so far; nothing when none was.
  void Write(Html h) const;

private:
  struct Symbol {
    std::string_view id;      // from the icon tables, never from data
    std::string_view shapes;  // static text of the tables
    bool capability;
  };
  std::string_view Use(std::string_view name, std::string_view shapes, bool capability);
  std::vector<Symbol> used_;
};

std::string capabilityTitle(std::string_view capability);
inline std::string PublicCapabilityLabel(std::string_view capability) { return capabilityTitle(capability); }
std::string_view capabilityIconName(std::string_view capability) noexcept;
std::string_view capabilityIconTone(std::string_view capability) noexcept;
std::string capabilityChipClass(std::string_view capability);

}  // namespace qv::views
