// Side-bar navigation tables and the administrators' command palette.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"

namespace qv::views {

struct NavItem {
  std::string_view Label;
  std::string_view Href;
  std::string_view Icon;  // outline-icon name without "lucide:"
  int Phase = 0;          // not 0: shown dimmed and not linked
};

struct NavGroup {
  std::string_view Label;  // empty: no heading
  std::span<const NavItem> Items;
};

struct PaletteItem {
  std::string_view Label;
  std::string_view Group;
  std::string_view Href;
  std::string_view Hint;
};

// The admin groups for the role "admin" (exactly), the user navigation for
// any other role.
std::span<const NavGroup> navFor(std::string_view role) noexcept;
std::span<const NavGroup> adminNavGroups() noexcept;
std::span<const NavGroup> userNav() noexcept;
// The admin items of every group, in group order.
std::vector<NavItem> adminNav();

// The admin pages (group "Halaman") followed by the fixed shortcuts ("Aksi").
std::vector<PaletteItem> paletteItems();
// paletteItems as a JSON array of {"label","group","href","hint"} objects.
std::string paletteJSON();
// The palette dialog; the shell places it on admin pages only.
void CommandPalette(Html h);

}  // namespace qv::views
