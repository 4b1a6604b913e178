// The annotations the query layer was generated from, held against a
// migrated database: every record against its table, every enum against
// its type, and every named query prepared and described by the server.
// A typo, a column out of order or a type that does not match fails here.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>
#include <set>

#include "db/sqlc/catalog.hpp"
#include "db/testdb.hpp"

namespace qv::sqlcgen::catalog {
namespace {

class Schema : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    db_ = new testing::TestDatabase();
    conn_ = PQconnectdb(db_->url().c_str());
    ASSERT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
    PGresult* r = PQexec(conn_, "SELECT oid, typname FROM pg_type");
    for (int i = 0; i < PQntuples(r); ++i) types_[std::stoul(PQgetvalue(r, i, 0))] = PQgetvalue(r, i, 1);
    PQclear(r);
    for (const auto& e : Enums()) enum_types_[std::string(e.name)] = std::string(e.sql_name);
  }
  static void TearDownTestSuite() {
    PQfinish(conn_);
    delete db_;
  }

  // Rows of a query with text parameters.
  static std::vector<std::vector<std::string>> Rows(const char* sql, std::vector<std::string> params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* r = PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    std::vector<std::vector<std::string>> out;
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(conn_);
    for (int i = 0; i < PQntuples(r); ++i) {
      out.emplace_back();
      for (int j = 0; j < PQnfields(r); ++j) out.back().emplace_back(PQgetvalue(r, i, j));
    }
    PQclear(r);
    return out;
  }

  // The server type names an annotated type may stand for. A parameter
  // may be wider than its annotation: the value then still fits.
  static std::set<std::string> TypesOf(std::string_view annotated, bool param) {
    std::string t(annotated);
    if (t.ends_with("?")) t.pop_back();
    if (t.ends_with("[]")) {
      std::set<std::string> out;
      for (const auto& e : TypesOf(t.substr(0, t.size() - 2), false)) out.insert("_" + e);
      return out;
    }
    if (t == "text") return {"text", "varchar", "bpchar"};
    if (t == "int16") return param ? std::set<std::string>{"int2", "int4", "int8"} : std::set<std::string>{"int2"};
    if (t == "int32") return param ? std::set<std::string>{"int4", "int8"} : std::set<std::string>{"int4"};
    if (t == "int64") return {"int8"};
    if (auto it = enum_types_.find(t); it != enum_types_.end()) return {it->second};
    return {t};  // bool, numeric, timestamptz, date, jsonb
  }

  static bool Nullable(std::string_view annotated) { return annotated.ends_with("?"); }

  static inline testing::TestDatabase* db_ = nullptr;
  static inline PGconn* conn_ = nullptr;
  static inline std::map<unsigned, std::string> types_;
  static inline std::map<std::string, std::string> enum_types_;
};

TEST_F(Schema, EnumsHoldTheirValuesInOrder) {
  for (const auto& e : Enums()) {
    const auto rows = Rows(
        "SELECT e.enumlabel FROM pg_enum e JOIN pg_type t ON t.oid = e.enumtypid "
        "WHERE t.typname = $1 ORDER BY e.enumsortorder",
        {std::string(e.sql_name)});
    std::vector<std::string> got, want(e.values.begin(), e.values.end());
    for (const auto& r : rows) got.push_back(r[0]);
    EXPECT_EQ(got, want) << e.sql_name;
  }
  EXPECT_EQ(Rows("SELECT count(*) FROM pg_type WHERE typtype = 'e'")[0][0], std::to_string(Enums().size()));
}

TEST_F(Schema, RecordsMatchTheirTablesColumnByColumn) {
  std::set<std::string> with_record;
  for (const auto& rec : Records()) {
    with_record.insert(std::string(rec.table));
    const auto cols = Rows(
        "SELECT column_name, udt_name, is_nullable, (column_default IS NOT NULL)::text "
        "FROM information_schema.columns "
        "WHERE table_schema = 'public' AND table_name = $1 ORDER BY ordinal_position",
        {std::string(rec.table)});
    ASSERT_EQ(cols.size(), rec.columns.size()) << rec.name;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const auto& c = rec.columns[i];
      EXPECT_EQ(cols[i][0], c.name) << rec.name << " column " << i + 1;
      EXPECT_TRUE(TypesOf(c.type, false).contains(cols[i][1])) << rec.name << "." << c.name << ": " << cols[i][1];
      EXPECT_EQ(cols[i][2] == "YES", Nullable(c.type)) << rec.name << "." << c.name;
      // A writer leaves out a column marked default: the database must fill it.
      if (c.filled) EXPECT_EQ(cols[i][3], "true") << rec.name << "." << c.name << " has no default";
    }
  }
  // Every table has a record, but the two that no query reads whole, the
  // catalog's one-value revision row, the audit log's counts (kept by its
  // triggers, read only added up), the daily, hourly and window sums of
  // the usage and request logs (read only added up) with their one-value
  // roll-up row, the ended sessions (only asked whether an id is there), a
  // user's last workspace (read only as its organisation), and the
  // runner's own.
  for (const auto& t : Rows("SELECT tablename FROM pg_tables WHERE schemaname = 'public'")) {
    if (t[0] == "api_request_logs" || t[0] == "mapping_rate_history" || t[0] == "catalog_revision" ||
        t[0] == "admin_audit_log_counts" || t[0] == "model_token_days" || t[0] == "usage_model_days" ||
        t[0] == "usage_account_days" || t[0] == "usage_user_days" || t[0] == "request_error_days" ||
        t[0] == "usage_user_windows" || t[0] == "usage_user_window_leaders" || t[0] == "usage_rollup" ||
        t[0] == "ended_sessions" || t[0] == "usage_hours" || t[0] == "user_workspaces" ||
        t[0] == "schema_migrations") {
      continue;
    }
    EXPECT_TRUE(with_record.contains(t[0])) << t[0];
  }
}

TEST_F(Schema, EveryQueryPreparesWithTheAnnotatedTypes) {
  for (const auto& q : Queries()) {
    const std::string name(q.name);
    PGresult* r = PQprepare(conn_, "", std::string(q.sql).c_str(), 0, nullptr);
    const bool prepared = PQresultStatus(r) == PGRES_COMMAND_OK;
    EXPECT_TRUE(prepared) << name << ": " << PQresultErrorMessage(r);
    PQclear(r);
    if (!prepared) continue;
    r = PQdescribePrepared(conn_, "");

    EXPECT_EQ(static_cast<std::size_t>(PQnparams(r)), q.params.size()) << name;
    for (int i = 0; i < PQnparams(r) && i < static_cast<int>(q.params.size()); ++i) {
      const std::string& got = types_[PQparamtype(r, i)];
      EXPECT_TRUE(TypesOf(q.params[i].type, true).contains(got))
          << name << " $" << i + 1 << " " << q.params[i].name << ": server says " << got;
    }

    const bool returns = q.kind == ":one" || q.kind == ":many";
    EXPECT_EQ(static_cast<std::size_t>(PQnfields(r)), returns ? q.columns.size() : 0u) << name;
    for (int i = 0; i < PQnfields(r) && i < static_cast<int>(q.columns.size()); ++i) {
      const auto& c = q.columns[i];
      const std::string& got = types_[PQftype(r, i)];
      if (!q.scalar) {
        EXPECT_EQ(PQfname(r, i), c.name) << name << " column " << i + 1;
      }
      EXPECT_TRUE(TypesOf(c.type, false).contains(got)) << name << "." << PQfname(r, i) << ": server says " << got;
      // A column read straight from a nullable table column must be
      // optional in the record.
      if (PQftable(r, i) != InvalidOid && !Nullable(c.type)) {
        const auto notnull = Rows("SELECT attnotnull FROM pg_attribute WHERE attrelid = $1 AND attnum = $2",
                                  {std::to_string(PQftable(r, i)), std::to_string(PQftablecol(r, i))});
        ASSERT_EQ(notnull.size(), 1u) << name;
        EXPECT_EQ(notnull[0][0], "t") << name << "." << c.name << " can be NULL";
      }
    }
    PQclear(r);
  }
}

}  // namespace
}  // namespace qv::sqlcgen::catalog
