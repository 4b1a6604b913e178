/*
 * Reads the single catalog_revision row and parses its text as an integer, turning each failure
 * into nullopt.
 */
#include "site/catalog_revision.hpp"

#include <charconv>
#include <string_view>

namespace qv::site {

Task<std::optional<std::int64_t>> CatalogRevision(postgres::Pool* db) {
  if (db == nullptr) co_return std::nullopt;
  auto rs = co_await db->Query("SELECT revision FROM catalog_revision WHERE id = 1", {});
  if (!rs || rs->Rows() != 1 || rs->IsNull(0, 0)) co_return std::nullopt;
  const std::string_view text = rs->Value(0, 0);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "12x" would parse as 12 and stop at the x; the end check refuses such partial reads.
  if (ec != std::errc{} || end != text.data() + text.size()) co_return std::nullopt;
  co_return v;
}

}  // namespace qv::site
