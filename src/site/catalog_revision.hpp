// The catalog's revision: one row that every transaction writing models,
// their details, routes, or an account's existence or status rewrites
// through triggers (see the "catalog_revision" migration). Its value is
// the writing transaction's id, unique within the database cluster, so two
// equal revisions mean the same catalog even across the databases of one
// cluster. Pages built from the catalog are kept under it: read it before
// the catalog, and a kept page never claims more than it shows.
#pragma once

#include <cstdint>
#include <optional>

#include "core/async.hpp"
#include "platform/postgres/pool.hpp"

namespace qv::site {

// The revision, or nothing without a pool or when it cannot be read (then
// nothing may be kept or taken from a cache).
Task<std::optional<std::int64_t>> CatalogRevision(postgres::Pool* db);

}  // namespace qv::site
