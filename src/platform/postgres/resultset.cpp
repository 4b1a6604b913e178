#include <libpq-fe.h>

#include <charconv>

#include "platform/postgres/dbtx.hpp"

namespace qv::postgres {
namespace {

const PGresult* Res(const std::shared_ptr<void>& p) { return static_cast<const PGresult*>(p.get()); }

}  // namespace

ResultSet ResultSet::Adopt(void* pg_result) {
  ResultSet rs;
  if (pg_result != nullptr) rs.res_.reset(pg_result, [](void* r) { PQclear(static_cast<PGresult*>(r)); });
  return rs;
}

int ResultSet::Rows() const noexcept { return res_ ? PQntuples(Res(res_)) : 0; }

int ResultSet::Columns() const noexcept { return res_ ? PQnfields(Res(res_)) : 0; }

bool ResultSet::IsNull(int row, int col) const noexcept {
  return !res_ || PQgetisnull(Res(res_), row, col) != 0;
}

std::string_view ResultSet::Value(int row, int col) const noexcept {
  if (!res_) return {};
  const PGresult* r = Res(res_);
  // NULL reads as "" (libpq's empty text), a cell out of range as nothing.
  return {PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col))};
}

std::string_view ResultSet::ColumnName(int col) const noexcept {
  if (!res_) return {};
  const char* name = PQfname(Res(res_), col);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

std::string_view ResultSet::CommandTag() const noexcept {
  if (!res_) return {};
  return PQcmdStatus(const_cast<PGresult*>(Res(res_)));
}

std::int64_t ResultSet::RowsAffected() const noexcept {
  // The count is the tag's last word when that word is a number
  // ("INSERT 0 5", "UPDATE 3", "SELECT 2"); "CREATE TABLE" has none.
  const std::string_view tag = CommandTag();
  const auto space = tag.rfind(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view word = tag.substr(space + 1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec != std::errc() || end != word.data() + word.size()) return 0;
  return n;
}

}  // namespace qv::postgres
