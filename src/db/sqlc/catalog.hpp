// What the generator was told about every enum, record and query, kept so
// that the schema test can hold it against a migrated database. Linked only
// by tests (library qv_sqlcgen_catalog).
#pragma once

#include <span>
#include <string_view>

namespace qv::sqlcgen::catalog {

// A column or parameter: its name and its type as written in the
// annotations ("text?", "int32", "ModelCapability[]", "Role").
struct Column {
  std::string_view name;
  std::string_view type;
  bool filled;  // marked default: the database fills it
};

struct Enum {
  std::string_view name;
  std::string_view sql_name;
  std::span<const std::string_view> values;
};

struct Record {
  std::string_view name;
  std::string_view table;
  std::span<const Column> columns;
};

struct Query {
  std::string_view name;
  std::string_view kind;  // ":one", ":many", ":exec", ":execrows"
  std::string_view sql;
  std::span<const Column> params;
  std::span<const Column> columns;  // empty for the exec kinds
  bool scalar;                      // one unnamed column
};

std::span<const Enum> Enums();
std::span<const Record> Records();
std::span<const Query> Queries();

}  // namespace qv::sqlcgen::catalog
