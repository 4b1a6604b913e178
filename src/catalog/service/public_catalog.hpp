// The public catalog as visitors see it: each model's public status and the
// filter facets of a list of rows. Pure computations over the rows of
// ListPublicCatalog.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlc/queries.hpp"

namespace qv::catalog {

// "inactive" (switched off, whatever its routes), "active" (on and
// servable) or "noroute" (on, without an active route on an ACTIVE
// account).
std::string_view PublicModelStatus(bool active, bool servable) noexcept;
std::string_view PublicModelStatus(const sqlcgen::ListPublicCatalogRow& row) noexcept;

struct PublicFacets {
  // Distinct trimmed vendors (letter case ignored, written as first met),
  // sorted by their lower-cased form.
  std::vector<std::string> Vendors;
  // Distinct capability names, upper-case, in byte order.
  std::vector<std::string> Capabilities;
  // "active", "noroute" and "inactive", always present.
  std::map<std::string, std::int64_t, std::less<>> Counts;
};

PublicFacets BuildPublicFacets(const std::vector<sqlcgen::ListPublicCatalogRow>& rows);

}  // namespace qv::catalog
