/*
 * Opens a pool on a temporary database and, when asked, migrates it before the test body runs.
 * Failures are reported to GoogleTest instead of thrown, and a pool that could not be opened stays
 * null. Scalar() goes past the pool on a connection of its own.
 */
#include "testdb.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "db/migrate/migrate.hpp"

namespace qv::testing {

std::shared_ptr<postgres::Pool> TestDatabase::ClosedPool() {
  // The URL is a parameter and not a capture, so the coroutine's own frame keeps it alive across
  // the co_await.
  auto pool = Run([](std::string url) -> Task<std::shared_ptr<postgres::Pool>> {
    auto p = co_await postgres::New(std::move(url), 1);
    co_return p ? std::move(*p) : nullptr;
  }(db_.url()));
  if (pool) pool->Close();
  return pool;
}

TestDatabase::TestDatabase(bool migrated) {
  pool_ = Run([](std::string url) -> Task<std::shared_ptr<postgres::Pool>> {
    auto p = co_await postgres::New(std::move(url), 4);
    if (!p) {
      ADD_FAILURE() << "open pool: " << p.error().message();
      co_return nullptr;
    }
    co_return std::move(*p);
  }(db_.url()));
  if (!pool_ || !migrated) return;
  auto migrations = migrate::Embedded();
  if (!migrations) {
    ADD_FAILURE() << migrations.error().message();
    return;
  }
  auto r = Run(migrate::Up(*pool_, *migrations));
  if (!r) ADD_FAILURE() << "migrate: " << r.error().message();
}

TestDatabase::~TestDatabase() {
  if (pool_) pool_->Close();
}

std::string TestDatabase::Scalar(const std::string& sql) const {
  PGconn* c = PQconnectdb(db_.url().c_str());
  PGresult* r = PQexec(c, sql.c_str());
  std::string out;
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << PQerrorMessage(c) << "\n" << sql;
  } else if (PQntuples(r) > 0) {
    // PQgetvalue gives an empty string for NULL too, so PQgetisnull has to tell the two apart.
    out = PQgetisnull(r, 0, 0) ? "NULL" : PQgetvalue(r, 0, 0);
  }
  PQclear(r);
  PQfinish(c);
  return out;
}

}  // namespace qv::testing
