// Text-format conversions between PostgreSQL values and the C++ types of the
// query layer: parameters are encoded to text, result fields read from text.
// Used by the generated queries; the parse and format functions are also
// what tests check the formats with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "db/sqlc/models.hpp"
#include "platform/postgres/dbtx.hpp"

namespace qv::sqlcgen {

// "2024-10-01 12:34:56.789+00" (any offset, up to microseconds, which are
// cut to milliseconds) or a date "2024-10-01", read as the start of that day
// in UTC. Infinity and BC times are refused.
bool ParseTime(std::string_view s, Time& out) noexcept;
// "2024-10-01T12:34:56.789Z": read by the server in any session time zone.
std::string FormatTime(Time t);
// "2024-10-01", the UTC day of t.
std::string FormatDate(Time t);

// The elements of a one-dimensional array text ("{a,\"b c\"}"); false for a
// malformed text or a NULL element.
bool ParseArray(std::string_view s, std::vector<std::string>& out);
// The array text of the given elements, each quoted.
std::string FormatArray(const std::vector<std::string_view>& elems);

namespace detail {

using Args = std::vector<postgres::Param>;

inline postgres::Param EncodeText(std::string_view v) { return std::string(v); }
inline postgres::Param EncodeOptText(const std::optional<std::string_view>& v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}
// Raw JSON, where the empty text stands for NULL.
inline postgres::Param EncodeJSONOrNull(std::string_view v) {
  if (v.empty()) return std::nullopt;
  return std::string(v);
}
inline postgres::Param EncodeInt(std::int64_t v) { return std::to_string(v); }
inline postgres::Param EncodeOptInt(const std::optional<std::int64_t>& v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}
inline postgres::Param EncodeBool(bool v) { return std::string(v ? "t" : "f"); }
inline postgres::Param EncodeDecimal(const decimal::Decimal& v) { return v.String(); }
inline postgres::Param EncodeOptDecimal(const std::optional<decimal::Decimal>& v) {
  if (!v) return std::nullopt;
  return v->String();
}
inline postgres::Param EncodeTime(Time v) { return FormatTime(v); }
inline postgres::Param EncodeOptTime(const std::optional<Time>& v) {
  if (!v) return std::nullopt;
  return FormatTime(*v);
}
inline postgres::Param EncodeDate(Time v) { return FormatDate(v); }
inline postgres::Param EncodeOptDate(const std::optional<Time>& v) {
  if (!v) return std::nullopt;
  return FormatDate(*v);
}
template <class E>
postgres::Param EncodeEnum(E v) {
  return std::string(ToString(v));
}
template <class E>
postgres::Param EncodeOptEnum(const std::optional<E>& v) {
  if (!v) return std::nullopt;
  return std::string(ToString(*v));
}
postgres::Param EncodeTextArray(const std::vector<std::string>& v);
template <class E>
postgres::Param EncodeEnumArray(const std::vector<E>& v) {
  std::vector<std::string_view> names;
  names.reserve(v.size());
  for (E e : v) names.push_back(ToString(e));
  return FormatArray(names);
}

// Reads the fields of one result row in column order into typed values.
// The first failure stops the reading and is reported by Finish, naming the
// column.
class Reader {
public:
  Reader(const postgres::ResultSet& rs, int row) noexcept : rs_(rs), row_(row) {}

  void Read(std::string& v);
  void Read(std::optional<std::string>& v);
  void Read(std::int16_t& v);
  void Read(std::int32_t& v);
  void Read(std::optional<std::int32_t>& v);
  void Read(std::int64_t& v);
  void Read(bool& v);
  void Read(decimal::Decimal& v);
  void Read(std::optional<decimal::Decimal>& v);
  void Read(Time& v);
  void Read(std::optional<Time>& v);
  // Raw JSON of a nullable column: NULL reads as the empty text.
  void ReadJSONOrEmpty(std::string& v);

  template <class E>
    requires std::is_enum_v<E>
  void Read(E& v) {
    std::string_view text;
    if (Field(text, false) && !FromString(text, v)) BadEnum(text);
  }
  template <class E>
    requires std::is_enum_v<E>
  void Read(std::optional<E>& v) {
    std::string_view text;
    if (!Field(text, true) || null_) return;
    E e{};
    if (!FromString(text, e)) return BadEnum(text);
    v = e;
  }
  template <class E>
    requires std::is_enum_v<E>
  void Read(std::vector<E>& v) {
    std::vector<std::string> items;
    if (!ReadArray(items)) return;
    v.clear();
    v.reserve(items.size());
    for (const auto& s : items) {
      E e{};
      if (!FromString(s, e)) return BadEnum(s);
      v.push_back(e);
    }
  }

  // The first error, or an error when the row had other columns than read.
  Result<void> Finish();

private:
  // Advances to the next field; false when reading already failed or the
  // field is NULL where no NULL may be.
  bool Field(std::string_view& text, bool nullable);
  bool ReadArray(std::vector<std::string>& items);
  void Bad(std::string_view what);
  void BadEnum(std::string_view text);
  template <class T>
  void ReadOpt(std::optional<T>& v);

  const postgres::ResultSet& rs_;
  int row_;
  int col_ = -1;
  bool null_ = false;
  std::optional<Error> err_;
};

}  // namespace detail
}  // namespace qv::sqlcgen
