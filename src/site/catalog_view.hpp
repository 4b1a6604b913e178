// The public model catalog's markup: the page with its heading, filter bar
// and empty states, the table, and the detail panel. The page is the
// contract with the browser component qvlCatalog, which filters, sorts and
// swaps panels on the data attributes written here.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "site/catalog_records.hpp"
#include "views/html.hpp"
#include "views/icons.hpp"

namespace qv::site {

using views::Html;

// The whole page in the public frame.
void ModelCatalog(Html h, const CatalogPage& p);
// The detail panel alone, as /model/catalog/panel answers it.
void CatalogPanelFragment(Html h, const CatalogRow& row, std::string_view closeHref);

void catalogHead(Html h, const CatalogPage& p);
void catalogFilters(Html h, const CatalogPage& p);
void catalogNoResult(Html h);
void catalogEmpty(Html h);
// The :class expression of one status segment ("" is the "all" segment).
std::string catalogSegExpr(std::string_view value);

// Table.
void catalogTable(Html h, const CatalogPage& p);
std::string catalogRowClass(const CatalogRow& row, const std::optional<CatalogRow>& selected);
std::string_view catalogStatusRank(std::string_view status) noexcept;
void catalogStatusDot(Html h, const CatalogRow& row);
std::string_view catalogDotClass(std::string_view tone);
void catalogStatusIcon(Html h, std::string_view status);
// With a sprite the glyphs are references into it (the table's rows);
// without one they are drawn inline (the panel, which arrives alone).
void catalogCapabilityChips(Html h, std::span<const std::string> capabilities, views::IconSprite* sprite = nullptr);

// Detail panel.
void catalogPanel(Html h, const CatalogRow& row, std::string_view closeHref);
void catalogSpec(Html h, std::string_view label, std::string_view value);
void catalogStatusPill(Html h, const CatalogRow& row);
std::string_view catalogStatusPillClass(std::string_view tone);
std::string_view specOr(std::string_view value) noexcept;
std::string_view statusNote(std::string_view status) noexcept;
std::string_view statusNoteClass(std::string_view tone);

}  // namespace qv::site
