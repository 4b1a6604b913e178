// From catalog query rows to the catalog's display records: the row view,
// the page link of a model, the selected model, the status mapping, the
// fixed option tables and the whole page record.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlc/queries.hpp"
#include "site/catalog_records.hpp"

namespace qv::site {

// Every field of the display row but Href.
CatalogRow catalogRowView(const sqlcgen::ListPublicCatalogRow& r);

// "/model/catalog", or with the slug (untrimmed) as the form-encoded
// `model` parameter when the slug is not blank.
std::string catalogPageHref(std::string_view slug);

// The row whose stored slug equals the trimmed slug exactly, with Href set;
// nothing for a blank slug or no match.
std::optional<CatalogRow> selectedCatalogRow(std::span<const sqlcgen::ListPublicCatalogRow> rows,
                                             std::string_view slug);

// "Mei 2024": the short Indonesian month and the year, in UTC.
std::string catalogIndoDate(sqlcgen::Time t);

struct CatalogStatus {
  std::string_view Value;
  std::string_view Label;
  std::string_view Tone;
};
CatalogStatus catalogStatusMeta(bool active, bool servable) noexcept;

// Fresh copies of the four status segments and the six sort choices.
std::vector<CatalogOption> catalogStatusOptions();
std::vector<CatalogOption> catalogSortOptions();

// The whole page record over the catalog rows (in query order) with the
// model named by `model` selected.
CatalogPage buildCatalogPage(const std::vector<sqlcgen::ListPublicCatalogRow>& rows, std::string_view model);

}  // namespace qv::site
