/*
 * Asks the store whether any days are due and sums them only then; errors pass up.
 */
#include "db/usage_days.hpp"

namespace qv::db {

Task<Result<void>> RollUpUsageDays(const Store& store) {
  auto due = co_await store.Q().UsageDaysDue();
  if (!due) co_return Fail(due.error());
  if (!*due) co_return Ok();
  co_return co_await store.Q().RollUpUsageDays();
}

}  // namespace qv::db
