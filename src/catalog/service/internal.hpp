// Helpers shared by the service's own sources; not for callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/service/inputs.hpp"
#include "core/async.hpp"
#include "core/text.hpp"
#include "db/sqlc/queries.hpp"
#include "platform/safeconv/safeconv.hpp"

namespace qv::catalog::detail {

// The trimmed text, or NULL when that is empty.
inline std::optional<std::string> TrimmedOrNull(std::string_view s) {
  const std::string_view t = TrimSpace(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Limit and offset of page `page` (from 1) of `per_page` rows, held within
// the 32-bit range.
struct PageWindow {
  std::int32_t Limit;
  std::int32_t Offset;
};

inline PageWindow Window(std::int64_t page, std::int64_t per_page) {
  // (page - 1) * per_page without overflow: saturate through 128 bits.
  const __int128 offset = static_cast<__int128>(per_page) * (static_cast<__int128>(page) - 1);
  std::int32_t off;
  if (offset > INT32_MAX) {
    off = INT32_MAX;
  } else if (offset < INT32_MIN) {
    off = INT32_MIN;
  } else {
    off = static_cast<std::int32_t>(offset);
  }
  return {safeconv::Int32(per_page), off};
}

inline constexpr std::string_view kRateComponent = "Komponen tarif tidak dikenal.";

// The message of the first of a model's three rates that the catalog
// cannot store, or empty when all fit.
inline std::string_view RatesProblem(const ModelRates& r) {
  for (const auto* rate : {&r.In, &r.Out, &r.PerImage}) {
    if (const auto problem = RateProblem(*rate); !problem.empty()) return problem;
  }
  return {};
}

// Sets the rate that `component` names ("in", "out" or "per_image") and
// keeps the other two; false for any other name.
template <class Rate>
bool SetRateComponent(std::string_view component, const decimal::Decimal& rate, Rate& in, Rate& out,
                      Rate& per_image) {
  if (component == "in") {
    in = rate;
  } else if (component == "out") {
    out = rate;
  } else if (component == "per_image") {
    per_image = rate;
  } else {
    return false;
  }
  return true;
}

// Appends one route history row with the route's rates as they are now.
Task<Result<void>> insertMappingHistory(const sqlcgen::Queries& q, sqlcgen::RateChangeSource source,
                                        const sqlcgen::AiAccountModel& route, std::string_view admin_id);

// Inserts the route of `in` for `model_id` (the input's own model id is not
// read) and its "CREATE" history row, on the caller's transaction.
Task<Result<sqlcgen::AiAccountModel>> insertMappingTx(const sqlcgen::Queries& q, const MappingInput& in,
                                                      std::string_view model_id, std::string_view admin_id);

}  // namespace qv::catalog::detail
