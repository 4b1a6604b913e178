/*
 * Turns catalog rows into what visitors see and filter by: a status for a row and, in one pass
 * over a list, the vendors, capabilities and status counts. The facet pass takes its count keys
 * from the same status function, so a new status word must also be seeded there to be present at
 * zero.
 */
#include "catalog/service/public_catalog.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"

namespace qv::catalog {

std::string_view PublicModelStatus(bool active, bool servable) noexcept {
  if (!active) return "inactive";
  return servable ? "active" : "noroute";
}

std::string_view PublicModelStatus(const sqlcgen::ListPublicCatalogRow& row) noexcept {
  return PublicModelStatus(row.Active, row.Servable);
}

PublicFacets BuildPublicFacets(const std::vector<sqlcgen::ListPublicCatalogRow>& rows) {
  PublicFacets f;
  f.Counts = {{"active", 0}, {"noroute", 0}, {"inactive", 0}};
  // Lower-cased vendor to the text as first met; the map's order is the
  // required order (byte order of the lower-cased forms).
  std::map<std::string, std::string> vendors;
  std::set<std::string> capabilities;
  for (const auto& row : rows) {
    // " Acme " followed by "ACME" gives one entry, "Acme"; a blank vendor gives none.
    if (const std::string_view v = TrimSpace(row.Vendor); !v.empty()) vendors.try_emplace(ToLowerASCII(v), v);
    for (auto c : row.Capabilities) capabilities.insert(ToUpperASCII(sqlcgen::ToString(c)));
    ++f.Counts[std::string(PublicModelStatus(row))];
  }
  f.Vendors.reserve(vendors.size());
  for (auto& [lower, text] : vendors) f.Vendors.push_back(std::move(text));
  f.Capabilities.assign(capabilities.begin(), capabilities.end());
  return f;
}

}  // namespace qv::catalog
