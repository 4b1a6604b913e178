/*
 * Runs statements whose rows are not wanted: both functions await one query and pass on its error,
 * and QueryExecRows also returns the affected-row count.
 */
#include "db/sqlc/exec.hpp"

namespace qv::sqlcgen::detail {

Task<Result<void>> QueryExec(postgres::DBTX& db, std::string_view sql, Args args) {
  auto rs = co_await db.Query(sql, args);
  if (!rs) co_return Fail(std::move(rs.error()));
  co_return Ok();
}

Task<Result<std::int64_t>> QueryExecRows(postgres::DBTX& db, std::string_view sql, Args args) {
  auto rs = co_await db.Query(sql, args);
  if (!rs) co_return Fail(std::move(rs.error()));
  co_return rs->RowsAffected();
}

}  // namespace qv::sqlcgen::detail
