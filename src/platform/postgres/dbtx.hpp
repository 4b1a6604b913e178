// What the query layer needs of a database handle: the pool and an open
// transaction both run one statement at a time through this interface.
//
// Values travel in PostgreSQL's text format in both directions; typed
// conversion is the query layer's job. Statements are prepared once per
// connection and reused, keyed by their text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"

namespace qv::postgres {

// A statement parameter: SQL NULL, or the value in text format.
using Param = std::optional<std::string>;

// What a one-row query returns when it finds no row. Callers test for it
// with db::IsNoRows; it is an outcome, not a failure.
inline const Sentinel ErrNoRows{"no rows in result set"};

// A whole statement result, as the server sent it.
class ResultSet {
public:
  ResultSet() = default;

  int Rows() const noexcept;
  int Columns() const noexcept;
  bool IsNull(int row, int col) const noexcept;
  // The field in text format; empty for NULL.
  std::string_view Value(int row, int col) const noexcept;
  std::string_view ColumnName(int col) const noexcept;
  // The completion text ("UPDATE 3") and the row count read from it.
  std::string_view CommandTag() const noexcept;
  std::int64_t RowsAffected() const noexcept;

  // Takes ownership of a libpq result (PGresult*).
  static ResultSet Adopt(void* pg_result);

private:
  std::shared_ptr<void> res_;
};

class DBTX {
public:
  virtual ~DBTX() = default;
  // Runs one statement with positional parameters ($1, $2, ...).
  virtual Task<Result<ResultSet>> Query(std::string_view sql, std::span<const Param> params) = 0;
};

}  // namespace qv::postgres
