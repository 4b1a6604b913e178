// Build-time generator of the typed query layer.
//
//   sqlgen <out_dir> <records.def> <queries.sql>...
//
// records.def declares the enum types and the row records of the tables
// (see its header). Each .sql file holds named queries:
//
//   -- name: GetUserByID :one            kind: :one :many :exec :execrows
//   -- params: id text                   parameters in $n order (repeatable)
//   -- result: User                      a record, or one scalar type, or
//   -- row: id text, count int64, ...User   the query's own <Name>Row record
//   SELECT {User} FROM users WHERE id = $1;
//
// In the SQL, {Record} and {alias.Record} stand for the record's column list,
// {Record:written} and {alias.Record:written} for the columns a writer gives
// (those marked default in records.def left out); inside quotes, comments
// and dollar-quoted bodies braces are left alone.
// Types are those of records.def. The output is models.hpp/.cpp (enums and
// records), queries.hpp/.cpp (Params, rows and the Queries methods) and
// catalog.cpp (what the schema test checks against the database).
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/sqltext.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Die(const std::string& where, const std::string& msg) {
  std::cerr << "sqlgen: " << where << ": " << msg << "\n";
  std::exit(1);
}

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> SplitWS(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ',') {
      out.push_back(Trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!Trim(cur).empty()) out.push_back(Trim(cur));
  return out;
}

// ai_account_id -> AiAccountID, image_url -> ImageUrl.
std::string FieldName(const std::string& column) {
  std::string out;
  std::string part;
  auto flush = [&] {
    if (part.empty()) return;
    if (part == "id") {
      out += "ID";
    } else {
      part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
      out += part;
    }
    part.clear();
  };
  for (char c : column) {
    if (c == '_') {
      flush();
    } else {
      part += c;
    }
  }
  flush();
  return out;
}

struct Enum {
  std::string name;
  std::string sql;
  std::vector<std::string> values;
};

struct Type {
  std::string base;  // text int16 int32 int64 bool numeric timestamptz date jsonb, or an enum name
  bool array = false;
  bool nullable = false;
  std::string text;  // as written
};

struct Column {
  std::string name;
  Type type;
  bool filled = false;  // the database fills it when a writer leaves it out
};

struct Record {
  std::string name;
  std::string table;  // empty for a query's own row
  std::vector<Column> columns;
};

enum class Kind { One, Many, Exec, ExecRows };

struct Query {
  std::string name;
  Kind kind = Kind::Exec;
  std::string kind_text;
  std::vector<Column> params;
  std::string result_record;          // a shared record
  std::optional<Type> result_scalar;  // one column of a scalar type
  std::optional<Record> row;          // the query's own row record
  std::string sql;
  std::string where;
};

const std::set<std::string> kScalars = {"text",    "int16",       "int32", "int64", "bool",
                                        "numeric", "timestamptz", "date",  "jsonb"};

class Generator {
public:
  void ReadRecords(const fs::path& file);
  void ReadQueries(const fs::path& file);
  void Check();
  void Write(const fs::path& out_dir);

private:
  Type ParseType(const std::string& text, const std::string& where) const;
  std::vector<Column> ParseColumns(const std::string& list, const std::string& where) const;
  std::string ExpandColumns(const std::string& sql, const std::string& where) const;
  std::string CppType(const Type& t) const;
  std::string ArgType(const Type& t) const;
  std::string EncodeCall(const Type& t, const std::string& expr) const;
  std::string ReadCall(const Type& t, const std::string& expr) const;
  const Record& RecordOf(const Query& q) const;
  std::string ResultType(const Query& q) const;
  std::string ScannerName(const Query& q) const;
  std::string StructOf(const std::string& name, const std::vector<Column>& fields) const;
  // "Task<Result<T>> Name(args) const", with the class prefix for a definition.
  std::string Signature(const Query& q, std::string_view prefix) const;

  std::string ModelsHpp() const;
  std::string ModelsCpp() const;
  std::string QueriesHpp() const;
  std::string QueriesCpp() const;
  std::string CatalogCpp() const;

  std::vector<Enum> enums_;
  std::map<std::string, std::size_t> enum_index_;
  std::vector<Record> records_;
  std::map<std::string, std::size_t> record_index_;
  std::vector<Query> queries_;
};

Type Generator::ParseType(const std::string& text, const std::string& where) const {
  Type t;
  t.text = text;
  std::string s = text;
  if (!s.empty() && s.back() == '?') {
    t.nullable = true;
    s.pop_back();
  }
  if (s.size() > 2 && s.ends_with("[]")) {
    t.array = true;
    s.resize(s.size() - 2);
  }
  t.base = s;
  const bool is_enum = enum_index_.contains(s);
  if (!is_enum && !kScalars.contains(s)) Die(where, "unknown type " + text);
  if (t.array && (t.nullable || (!is_enum && s != "text"))) Die(where, "unsupported array type " + text);
  return t;
}

std::vector<Column> Generator::ParseColumns(const std::string& list, const std::string& where) const {
  std::vector<Column> out;
  for (const auto& item : SplitComma(list)) {
    if (item.starts_with("...")) {
      const auto it = record_index_.find(item.substr(3));
      if (it == record_index_.end()) Die(where, "unknown record " + item.substr(3));
      for (const auto& c : records_[it->second].columns) out.push_back(c);
      continue;
    }
    const auto w = SplitWS(item);
    if (w.size() != 2) Die(where, "expected \"<name> <type>\", got \"" + item + "\"");
    out.push_back({w[0], ParseType(w[1], where)});
  }
  return out;
}

void Generator::ReadRecords(const fs::path& file) {
  std::ifstream in(file);
  if (!in) Die(file.string(), "cannot read");
  Record* current = nullptr;
  int line_no = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    const std::string where = file.filename().string() + ":" + std::to_string(line_no);
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.starts_with("enum ")) {
      current = nullptr;
      const auto colon = t.find(':');
      if (colon == std::string::npos) Die(where, "enum without values");
      const auto head = SplitWS(t.substr(5, colon - 5));
      if (head.size() != 2) Die(where, "expected \"enum <Name> <sql_type>:\"");
      Enum e{head[0], head[1], SplitWS(t.substr(colon + 1))};
      if (e.values.empty()) Die(where, "enum without values");
      enum_index_[e.name] = enums_.size();
      enums_.push_back(std::move(e));
    } else if (t.starts_with("record ")) {
      const auto head = SplitWS(t.substr(7));
      if (head.size() != 2) Die(where, "expected \"record <Name> <table>\"");
      if (record_index_.contains(head[0])) Die(where, "record declared twice: " + head[0]);
      record_index_[head[0]] = records_.size();
      records_.push_back({head[0], head[1], {}});
      current = &records_.back();
    } else {
      if (current == nullptr) Die(where, "column outside a record");
      const auto w = SplitWS(t);
      if (w.size() != 2 && (w.size() != 3 || w[2] != "default")) Die(where, "expected \"<column> <type> [default]\"");
      current->columns.push_back({w[0], ParseType(w[1], where), w.size() == 3});
    }
  }
}

std::string Generator::ExpandColumns(const std::string& sql, const std::string& where) const {
  std::string out;
  std::size_t i = 0;
  while (i < sql.size()) {
    if (const std::size_t skip = qv::sqltext::SkipNonCode(sql, i); skip != i) {
      out += sql.substr(i, skip - i);
      i = skip;
      continue;
    }
    const auto close = sql[i] == '{' ? sql.find('}', i) : std::string::npos;
    if (close == std::string::npos) {
      out += sql[i++];
      continue;
    }
    const std::string inner = sql.substr(i + 1, close - i - 1);
    std::string alias;
    std::string name = inner;
    if (const auto dot = inner.find('.'); dot != std::string::npos) {
      alias = inner.substr(0, dot);
      name = inner.substr(dot + 1);
    }
    bool written_only = false;
    if (name.ends_with(":written")) {
      name.resize(name.size() - 8);
      written_only = true;
    }
    const auto it = record_index_.find(name);
    if (name.empty() || !std::isupper(static_cast<unsigned char>(name[0])) || it == record_index_.end()) {
      if (!name.empty() && std::isupper(static_cast<unsigned char>(name[0]))) {
        Die(where, "unknown record {" + inner + "}");
      }
      out += sql[i++];
      continue;
    }
    bool first = true;
    for (const auto& c : records_[it->second].columns) {
      if (written_only && c.filled) continue;
      if (!first) out += ", ";
      first = false;
      if (!alias.empty()) out += alias + ".";
      out += c.name;
    }
    i = close + 1;
  }
  return out;
}

void Generator::ReadQueries(const fs::path& file) {
  std::ifstream in(file);
  if (!in) Die(file.string(), "cannot read");
  const std::string topic = file.filename().string();
  std::vector<Query> found;
  std::string body;
  int line_no = 0;
  bool in_header = false;

  auto finish = [&] {
    if (found.empty()) return;
    Query& q = found.back();
    // Comments after the statement belong to the next query.
    std::vector<std::string> lines;
    std::istringstream in_body(body);
    for (std::string l; std::getline(in_body, l);) lines.push_back(l);
    while (!lines.empty() && (Trim(lines.back()).empty() || Trim(lines.back()).starts_with("--"))) lines.pop_back();
    std::string sql;
    for (const auto& l : lines) sql += l + "\n";
    sql = Trim(sql);
    while (!sql.empty() && (sql.back() == ';' || std::isspace(static_cast<unsigned char>(sql.back())))) sql.pop_back();
    if (sql.empty()) Die(q.where, "query without SQL");
    q.sql = "-- name: " + q.name + " " + q.kind_text + "\n" + ExpandColumns(sql, q.where);
    body.clear();
  };

  for (std::string line; std::getline(in, line);) {
    ++line_no;
    const std::string t = Trim(line);
    const std::string where = topic + ":" + std::to_string(line_no);
    if (t.starts_with("-- name:")) {
      finish();
      const auto w = SplitWS(t.substr(8));
      if (w.size() != 2) Die(where, "expected \"-- name: <Name> :<kind>\"");
      Query q;
      q.name = w[0];
      q.kind_text = w[1];
      q.where = where;
      if (w[1] == ":one") q.kind = Kind::One;
      else if (w[1] == ":many") q.kind = Kind::Many;
      else if (w[1] == ":exec") q.kind = Kind::Exec;
      else if (w[1] == ":execrows") q.kind = Kind::ExecRows;
      else Die(where, "unknown kind " + w[1]);
      found.push_back(std::move(q));
      in_header = true;
      continue;
    }
    if (found.empty()) continue;  // file comment before the first query
    Query& q = found.back();
    if (in_header && t.starts_with("-- params:")) {
      for (auto& c : ParseColumns(t.substr(10), where)) q.params.push_back(std::move(c));
      continue;
    }
    if (in_header && t.starts_with("-- result:")) {
      const std::string r = Trim(t.substr(10));
      if (record_index_.contains(r)) q.result_record = r;
      else q.result_scalar = ParseType(r, where);
      continue;
    }
    if (in_header && t.starts_with("-- row:")) {
      if (!q.row) q.row = Record{q.name + "Row", "", {}};
      for (auto& c : ParseColumns(t.substr(7), where)) q.row->columns.push_back(std::move(c));
      continue;
    }
    if (in_header && t.starts_with("--")) continue;  // the query's own comment
    in_header = false;
    body += line;
    body += '\n';
  }
  finish();
  for (auto& q : found) queries_.push_back(std::move(q));
}

void Generator::Check() {
  std::set<std::string> names;
  for (const auto& r : records_) names.insert(r.name);
  for (const auto& q : queries_) {
    if (!names.insert(q.name).second) Die(q.where, "name used twice: " + q.name);
    const int results = (q.result_record.empty() ? 0 : 1) + (q.result_scalar ? 1 : 0) + (q.row ? 1 : 0);
    const bool returns = q.kind == Kind::One || q.kind == Kind::Many;
    if (returns && results != 1) Die(q.where, q.name + ": give exactly one of result: or row:");
    if (!returns && results != 0) Die(q.where, q.name + ": an exec query returns no rows");
    if (q.row) {
      if (!names.insert(q.row->name).second) Die(q.where, "name used twice: " + q.row->name);
    }
    // Every $n of the statement must be declared, and nothing more.
    int highest = 0;
    for (std::size_t i = 0; i + 1 < q.sql.size(); ++i) {
      if (q.sql[i] != '$' || !std::isdigit(static_cast<unsigned char>(q.sql[i + 1]))) continue;
      highest = std::max(highest, std::atoi(q.sql.c_str() + i + 1));
    }
    if (highest != static_cast<int>(q.params.size())) {
      Die(q.where, q.name + ": the statement uses $1..$" + std::to_string(highest) + " but " +
                       std::to_string(q.params.size()) + " params are declared");
    }
    std::set<std::string> fields;
    for (const auto& p : q.params) {
      if (!fields.insert(FieldName(p.name)).second) Die(q.where, q.name + ": parameter name used twice: " + p.name);
    }
  }
}

std::string Generator::CppType(const Type& t) const {
  std::string base;
  if (t.base == "text" || t.base == "jsonb") base = "std::string";
  else if (t.base == "int16") base = "std::int16_t";
  else if (t.base == "int32") base = "std::int32_t";
  else if (t.base == "int64") base = "std::int64_t";
  else if (t.base == "bool") base = "bool";
  else if (t.base == "numeric") base = "decimal::Decimal";
  else if (t.base == "timestamptz" || t.base == "date") base = "Time";
  // Qualified, because records name fields after their enum types
  // (User::Role of type Role).
  else base = "sqlcgen::" + t.base;
  if (t.array) return "std::vector<" + base + ">";
  // A nullable JSON column is raw JSON text, empty for NULL.
  if (t.nullable && t.base != "jsonb") return "std::optional<" + base + ">";
  return base;
}

// The parameter type of a method with a single argument: texts are viewed,
// the rest passed by value or const reference.
std::string Generator::ArgType(const Type& t) const {
  if (t.array) return "const " + CppType(t) + "&";
  if (t.base == "text" || t.base == "jsonb") {
    return t.nullable && t.base == "text" ? "std::optional<std::string_view>" : "std::string_view";
  }
  if (t.base == "numeric") return "const " + CppType(t) + "&";
  return CppType(t);
}

std::string Generator::EncodeCall(const Type& t, const std::string& expr) const {
  if (t.array) return (t.base == "text" ? "EncodeTextArray(" : "EncodeEnumArray(") + expr + ")";
  if (t.base == "jsonb") return (t.nullable ? "EncodeJSONOrNull(" : "EncodeText(") + expr + ")";
  std::string fn;
  if (enum_index_.contains(t.base)) fn = "Enum";
  else if (t.base == "text") fn = "Text";
  else if (t.base == "bool") fn = "Bool";
  else if (t.base == "numeric") fn = "Decimal";
  else if (t.base == "timestamptz") fn = "Time";
  else if (t.base == "date") fn = "Date";
  else fn = "Int";
  return std::string("Encode") + (t.nullable ? "Opt" : "") + fn + "(" + expr + ")";
}

std::string Generator::ReadCall(const Type& t, const std::string& expr) const {
  if (t.base == "jsonb" && t.nullable) return "in.ReadJSONOrEmpty(" + expr + ")";
  return "in.Read(" + expr + ")";
}

const Record& Generator::RecordOf(const Query& q) const {
  if (q.row) return *q.row;
  return records_[record_index_.at(q.result_record)];
}

std::string Generator::ResultType(const Query& q) const {
  switch (q.kind) {
    case Kind::Exec:
      return "void";
    case Kind::ExecRows:
      return "std::int64_t";
    case Kind::One:
      return q.result_scalar ? CppType(*q.result_scalar) : RecordOf(q).name;
    case Kind::Many:
      return "std::vector<" + (q.result_scalar ? CppType(*q.result_scalar) : RecordOf(q).name) + ">";
  }
  return "void";
}

std::string Generator::ScannerName(const Query& q) const {
  if (!q.result_scalar) return "Scan" + RecordOf(q).name;
  std::string n = q.result_scalar->text;
  for (auto& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return "ScanScalar_" + n;
}

std::string Generator::StructOf(const std::string& name, const std::vector<Column>& fields) const {
  std::string out = "struct " + name + " {\n";
  for (const auto& f : fields) out += "  " + CppType(f.type) + " " + FieldName(f.name) + "{};\n";
  return out + "};\n\n";
}

std::string Generator::Signature(const Query& q, std::string_view prefix) const {
  std::string out = "Task<Result<" + ResultType(q) + ">> " + std::string(prefix) + q.name + "(";
  if (q.params.size() == 1) out += ArgType(q.params[0].type) + " " + q.params[0].name;
  if (q.params.size() > 1) out += "const " + q.name + "Params& arg";
  return out + ") const";
}

constexpr const char* kBanner = "// Generated by tools/sqlgen from src/db/sqlc/records.def and src/db/queries. Do not edit.\n";

std::string Generator::ModelsHpp() const {
  std::ostringstream o;
  o << kBanner << "#pragma once\n\n"
    << "#include <chrono>\n#include <concepts>\n#include <cstdint>\n#include <optional>\n#include <string>\n"
    << "#include <string_view>\n#include <type_traits>\n#include <vector>\n\n"
    << "#include \"platform/decimal/decimal.hpp\"\n\n"
    << "namespace qv::sqlcgen {\n\n"
    << "// A timestamptz value: a UTC point in time to the millisecond. A date\n"
    << "// column reads as the start of its day.\n"
    << "using Time = std::chrono::sys_time<std::chrono::milliseconds>;\n\n"
    << "// jsonb columns are raw JSON text as the server returns it; a nullable\n"
    << "// one is the empty text for NULL. A record's fields follow its table's\n"
    << "// columns in order.\n\n";
  for (const auto& e : enums_) {
    o << "// The database enum " << e.sql << ", values in declaration order.\n"
      << "enum class " << e.name << " : std::uint8_t {";
    for (std::size_t i = 0; i < e.values.size(); ++i) o << (i ? ", " : " ") << e.values[i];
    o << " };\n"
      << "std::string_view ToString(" << e.name << " v) noexcept;\n"
      << "bool FromString(std::string_view s, " << e.name << "& out) noexcept;\n\n";
  }
  for (const auto& r : records_) {
    o << "// A row of " << r.table << ".\n" << StructOf(r.name, r.columns);
  }
  // Code that writes a row as one value (a JSON object named as the
  // columns, say) takes the columns from here, so a column added to the
  // table cannot be left out of it.
  for (const auto& r : records_) {
    o << "// Calls f(column, field) for each column of a row of " << r.table
      << " that a writer gives\n// (the database fills the others), in the table's order.\n"
      << "template <class Row, class F>\n  requires std::same_as<std::remove_const_t<Row>, " << r.name << ">\n"
      << "void ForEachWrittenColumn(Row& r, F&& f) {\n";
    for (const auto& c : r.columns) {
      if (!c.filled) o << "  f(std::string_view(\"" << c.name << "\"), r." << FieldName(c.name) << ");\n";
    }
    o << "}\n\n";
  }
  o << "}  // namespace qv::sqlcgen\n";
  return o.str();
}

std::string Generator::ModelsCpp() const {
  std::ostringstream o;
  o << kBanner << "#include \"db/sqlc/models.hpp\"\n\nnamespace qv::sqlcgen {\n\n";
  for (const auto& e : enums_) {
    o << "std::string_view ToString(" << e.name << " v) noexcept {\n  switch (v) {\n";
    for (const auto& v : e.values) o << "    case " << e.name << "::" << v << ": return \"" << v << "\";\n";
    o << "  }\n  return {};\n}\n\n";
    o << "bool FromString(std::string_view s, " << e.name << "& out) noexcept {\n";
    for (const auto& v : e.values) {
      o << "  if (s == \"" << v << "\") { out = " << e.name << "::" << v << "; return true; }\n";
    }
    o << "  return false;\n}\n\n";
  }
  o << "}  // namespace qv::sqlcgen\n";
  return o.str();
}

std::string Generator::QueriesHpp() const {
  std::ostringstream o;
  o << kBanner << "#pragma once\n\n"
    << "#include <cstdint>\n#include <optional>\n#include <string>\n#include <string_view>\n#include <vector>\n\n"
    << "#include \"core/async.hpp\"\n#include \"core/error.hpp\"\n#include \"db/sqlc/models.hpp\"\n"
    << "#include \"platform/postgres/dbtx.hpp\"\n\n"
    << "namespace qv::sqlcgen {\n\n";
  for (const auto& q : queries_) {
    if (q.row) o << StructOf(q.row->name, q.row->columns);
    if (q.params.size() > 1) o << StructOf(q.name + "Params", q.params);
  }
  o << "// The named queries, bound to a database handle: the pool, or an open\n"
    << "// transaction. A Queries is a small value; the handle must outlive every\n"
    << "// task started through it. A :one query that finds no row fails with\n"
    << "// postgres::ErrNoRows; a :many query returns an empty list instead.\n"
    << "//\n"
    << "// A query of several parameters takes a named Params value: g++ 12\n"
    << "// destroys an aggregate built in braces inside a co_await expression\n"
    << "// twice, so the temporary form is refused at compile time.\n"
    << "class Queries {\npublic:\n"
    << "  explicit Queries(postgres::DBTX& db) noexcept : db_(&db) {}\n\n";
  std::string topic;
  for (const auto& q : queries_) {
    const std::string t = q.where.substr(0, q.where.find(':'));
    if (t != topic) {
      o << "  // " << t << "\n";
      topic = t;
    }
    o << "  " << Signature(q, "") << ";\n";
    if (q.params.size() > 1) {
      o << "  Task<Result<" << ResultType(q) << ">> " << q.name << "(" << q.name << "Params&&) const = delete;\n";
    }
  }
  o << "\nprivate:\n  postgres::DBTX* db_;\n};\n\n"
    << "inline Queries New(postgres::DBTX& db) noexcept { return Queries(db); }\n\n"
    << "}  // namespace qv::sqlcgen\n";
  return o.str();
}

std::string Generator::QueriesCpp() const {
  std::ostringstream o;
  o << kBanner << "#include \"db/sqlc/queries.hpp\"\n\n#include \"db/sqlc/exec.hpp\"\n\n"
    << "namespace qv::sqlcgen {\nnamespace {\n\nusing namespace detail;\n\n";
  // One scanner per record and scalar type that some query returns.
  std::set<std::string> done;
  for (const auto& q : queries_) {
    if (q.kind != Kind::One && q.kind != Kind::Many) continue;
    const std::string name = ScannerName(q);
    if (!done.insert(name).second) continue;
    if (q.result_scalar) {
      o << "Result<" << CppType(*q.result_scalar) << "> " << name << "(const postgres::ResultSet& rs, int row) {\n"
        << "  Reader in(rs, row);\n  " << CppType(*q.result_scalar) << " v{};\n  "
        << ReadCall(*q.result_scalar, "v") << ";\n"
        << "  if (auto r = in.Finish(); !r) return Fail(std::move(r.error()));\n  return v;\n}\n\n";
      continue;
    }
    const Record& r = RecordOf(q);
    o << "Result<" << r.name << "> " << name << "(const postgres::ResultSet& rs, int row) {\n"
      << "  Reader in(rs, row);\n  " << r.name << " v;\n";
    for (const auto& c : r.columns) o << "  " << ReadCall(c.type, "v." + FieldName(c.name)) << ";\n";
    o << "  if (auto r = in.Finish(); !r) return Fail(std::move(r.error()));\n  return v;\n}\n\n";
  }
  o << "}  // namespace\n\n";
  for (const auto& q : queries_) {
    o << Signature(q, "Queries::") << " {\n  static constexpr std::string_view kSQL = R\"__sql__(" << q.sql << ")__sql__\";\n";
    o << "  Args args;\n";
    if (!q.params.empty()) o << "  args.reserve(" << q.params.size() << ");\n";
    for (const auto& p : q.params) {
      const std::string expr = q.params.size() == 1 ? p.name : "arg." + FieldName(p.name);
      o << "  args.push_back(" << EncodeCall(p.type, expr) << ");\n";
    }
    switch (q.kind) {
      case Kind::Exec:
        o << "  return QueryExec(*db_, kSQL, std::move(args));\n";
        break;
      case Kind::ExecRows:
        o << "  return QueryExecRows(*db_, kSQL, std::move(args));\n";
        break;
      case Kind::One:
        o << "  return QueryOne(*db_, kSQL, std::move(args), &" << ScannerName(q) << ");\n";
        break;
      case Kind::Many:
        o << "  return QueryMany(*db_, kSQL, std::move(args), &" << ScannerName(q) << ");\n";
        break;
    }
    o << "}\n\n";
  }
  o << "}  // namespace qv::sqlcgen\n";
  return o.str();
}

std::string Generator::CatalogCpp() const {
  std::ostringstream o;
  o << kBanner << "#include \"db/sqlc/catalog.hpp\"\n\nnamespace qv::sqlcgen::catalog {\nnamespace {\n\n";
  auto columns = [&](const std::string& var, const std::vector<Column>& cols) {
    o << "constexpr Column " << var << "[] = {";
    for (const auto& c : cols) {
      o << "{\"" << c.name << "\", \"" << c.type.text << (c.filled ? "\", true}, " : "\", false}, ");
    }
    if (cols.empty()) o << "{\"\", \"\", false}";
    o << "};\n";
  };
  for (const auto& e : enums_) {
    o << "constexpr std::string_view kEnum" << e.name << "[] = {";
    for (const auto& v : e.values) o << "\"" << v << "\", ";
    o << "};\n";
  }
  for (const auto& r : records_) columns("kRecord" + r.name, r.columns);
  for (const auto& q : queries_) {
    columns("kParams" + q.name, q.params);
    if (q.result_scalar) columns("kColumns" + q.name, {Column{"", *q.result_scalar}});
    else if (q.kind == Kind::One || q.kind == Kind::Many) columns("kColumns" + q.name, RecordOf(q).columns);
    else columns("kColumns" + q.name, {});
  }
  // Constant-initialised: as dynamic initialisers the tables cost seconds
  // of optimiser time.
  o << "\nconstexpr Enum kEnums[] = {\n";
  for (const auto& e : enums_) o << "  {\"" << e.name << "\", \"" << e.sql << "\", kEnum" << e.name << "},\n";
  o << "};\n\nconstexpr Record kRecords[] = {\n";
  for (const auto& r : records_) {
    o << "  {\"" << r.name << "\", \"" << r.table << "\", kRecord" << r.name << "},\n";
  }
  o << "};\n\nconstexpr Query kQueries[] = {\n";
  for (const auto& q : queries_) {
    const std::size_t ncols = q.result_scalar ? 1 : (q.kind == Kind::One || q.kind == Kind::Many) ? RecordOf(q).columns.size() : 0;
    o << "  {\"" << q.name << "\", \"" << q.kind_text << "\", R\"__sql__(" << q.sql << ")__sql__\", "
      << "std::span<const Column>(kParams" << q.name << ", " << q.params.size() << "), "
      << "std::span<const Column>(kColumns" << q.name << ", " << ncols << "), "
      << (q.result_scalar ? "true" : "false") << "},\n";
  }
  o << "};\n\n}  // namespace\n\n"
    << "std::span<const Enum> Enums() { return kEnums; }\n"
    << "std::span<const Record> Records() { return kRecords; }\n"
    << "std::span<const Query> Queries() { return kQueries; }\n\n"
    << "}  // namespace qv::sqlcgen::catalog\n";
  return o.str();
}

// Only touch an output that changed, so an unchanged query costs no rebuild.
void WriteIfChanged(const fs::path& path, const std::string& text) {
  {
    std::ifstream old(path, std::ios::binary);
    if (old) {
      std::string prev((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
      if (prev == text) return;
    }
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) Die(path.string(), "cannot write");
}

void Generator::Write(const fs::path& out_dir) {
  fs::create_directories(out_dir);
  WriteIfChanged(out_dir / "models.hpp", ModelsHpp());
  WriteIfChanged(out_dir / "models.cpp", ModelsCpp());
  WriteIfChanged(out_dir / "queries.hpp", QueriesHpp());
  WriteIfChanged(out_dir / "queries.cpp", QueriesCpp());
  WriteIfChanged(out_dir / "catalog.cpp", CatalogCpp());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: sqlgen <out_dir> <records.def> <queries.sql>...\n";
    return 2;
  }
  Generator g;
  g.ReadRecords(argv[2]);
  std::vector<fs::path> files(argv + 3, argv + argc);
  std::sort(files.begin(), files.end());
  for (const auto& f : files) g.ReadQueries(f);
  g.Check();
  g.Write(argv[1]);
  return 0;
}
