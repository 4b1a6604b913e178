// How the generated queries run: one statement through the handle, then the
// rows scanned into records. Included by the generated source only.
#pragma once

#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "db/sqlc/convert.hpp"
#include "platform/postgres/dbtx.hpp"

namespace qv::sqlcgen::detail {

template <class T>
using Scanner = Result<T> (*)(const postgres::ResultSet& rs, int row);

// The first row, or postgres::ErrNoRows.
template <class T>
Task<Result<T>> QueryOne(postgres::DBTX& db, std::string_view sql, Args args, Scanner<T> scan) {
  auto rs = co_await db.Query(sql, args);
  if (!rs) co_return Fail(std::move(rs.error()));
  if (rs->Rows() == 0) co_return Fail(postgres::ErrNoRows);
  co_return scan(*rs, 0);
}

// Every row; an empty list when there is none, nothing when a row cannot be
// read.
template <class T>
Task<Result<std::vector<T>>> QueryMany(postgres::DBTX& db, std::string_view sql, Args args, Scanner<T> scan) {
  auto rs = co_await db.Query(sql, args);
  if (!rs) co_return Fail(std::move(rs.error()));
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(rs->Rows()));
  for (int i = 0; i < rs->Rows(); ++i) {
    auto v = scan(*rs, i);
    if (!v) co_return Fail(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  co_return out;
}

Task<Result<void>> QueryExec(postgres::DBTX& db, std::string_view sql, Args args);

// The number of rows the statement changed.
Task<Result<std::int64_t>> QueryExecRows(postgres::DBTX& db, std::string_view sql, Args args);

}  // namespace qv::sqlcgen::detail
