// The usage row of a commit, as every writer of it takes it: the row
// itself, and its columns as members of a JSON object named as the columns
// (the group write's entries, the commits kept in Redis), written straight
// as text and read back from a parsed object. The columns come from the
// table's one definition, so a column added there reaches every writer or
// fails to compile.
#pragma once

#include <initializer_list>
#include <string_view>

#include "db/sqlc/models.hpp"

namespace boost::json {
class object;
}
namespace qv::json {
class Writer;
}

namespace qv::billing {

struct CommitInput;

// The usage row a commit writes, counts saturated to 32 bits; its id and
// credits are left empty, as each write decides them.
sqlcgen::UsageLog UsageRowOf(const CommitInput& in);
// The fields of the commit that its usage row holds, taken from row.
void TakeUsageRow(sqlcgen::UsageLog&& row, CommitInput& in);

// Writes the columns a writer gives of row as members of the object w has
// open, but those named in skip: enums by their names, credits as exact
// decimal text, NULL as null.
void WriteUsageColumns(const sqlcgen::UsageLog& row, json::Writer& w,
                       std::initializer_list<std::string_view> skip = {});
// Reads what WriteUsageColumns wrote back into row; a member missing or null
// leaves its field as it is, and a count beyond 32 bits is saturated.
// False at the first member of the wrong type or value.
bool GetUsageColumns(const boost::json::object& o, sqlcgen::UsageLog& row);

}  // namespace qv::billing
