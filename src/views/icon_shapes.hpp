// Shape tables of the inline outline icons (generated data in icon_shapes.cpp).
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::views::detail {

// One icon: its name and the SVG child elements that draw it on a 24-unit grid.
struct IconShape {
  std::string_view name;
  std::string_view shapes;
};

// Both tables are sorted by name.
extern const IconShape kModelIconShapes[];
extern const std::size_t kModelIconShapesCount;
extern const IconShape kCapabilityIconShapes[];
extern const std::size_t kCapabilityIconShapesCount;

}  // namespace qv::views::detail
