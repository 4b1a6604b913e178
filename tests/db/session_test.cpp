// Values travel as text, so what a query returns must not depend on how
// the server, the database or the role formats a session's text: a pooled
// session pins every setting the conversions rely on.
#include <gtest/gtest.h>

#include "db/store.hpp"
#include "db/testdb.hpp"

namespace qv::db {
namespace {

using testing::TestDatabase;

TEST(Session, RoleSettingsDoNotChangeWhatQueriesReturn) {
  TestDatabase db;
  struct Setting {
    std::string name, role_value, pinned;
  } settings[] = {
      {"DateStyle", "SQL, DMY", "ISO, MDY"},
      {"IntervalStyle", "sql_standard", "postgres"},
      {"client_encoding", "LATIN1", "UTF8"},
      {"standard_conforming_strings", "off", "on"},
      {"TimeZone", "Asia/Jakarta", "UTC"},
  };
  for (const auto& s : settings) {
    db.Exec("ALTER ROLE CURRENT_USER IN DATABASE " + db.name() + " SET " + s.name + " = '" + s.role_value + "'");
    // A session of its own takes the role's value: the fixture holds.
    EXPECT_EQ(db.Scalar("SHOW " + s.name), s.role_value) << s.name;
  }

  // The test database's pool was opened before: a new one meets the role.
  auto pool = db.Run(postgres::New(db.url(), 2));
  ASSERT_TRUE(pool) << pool.error().message();
  auto store = New(*pool);
  for (const auto& s : settings) {
    auto rs = db.Run((*pool)->Query("SHOW " + s.name, {}));
    ASSERT_TRUE(rs) << s.name << ": " << rs.error().message();
    EXPECT_EQ(rs->Value(0, 0), s.pinned) << s.name;
  }

  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  sqlcgen::CreateUserParams u;
  u.ID = "u1";
  u.Email = "siti@contoh.id";
  u.Name = "Siti \xE6\x97\xA5\xE6\x9C\xAC";  // not representable in LATIN1
  u.Role = sqlcgen::Role::USER;
  auto created = db.Run(store->Q().CreateUser(u));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Name, u.Name);
  EXPECT_GT(created->CreatedAt, before);
  EXPECT_LT(created->CreatedAt, std::chrono::system_clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(created->UpdatedAt, created->CreatedAt);

  // A date written and read back, day and month not swapped.
  db.Exec("INSERT INTO models (id, slug, display_name) VALUES ('m1', 'gpt', 'GPT')");
  sqlcgen::UpsertModelDetailParams d;
  d.ID = "d1";
  d.ModelID = "m1";
  d.KnowledgeCutoff = sqlcgen::Time{std::chrono::sys_days{std::chrono::year{2024} / 10 / 2}};
  auto detail = db.Run(store->Q().UpsertModelDetail(d));
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(detail->KnowledgeCutoff, d.KnowledgeCutoff);
  (*pool)->Close();
}

}  // namespace
}  // namespace qv::db
