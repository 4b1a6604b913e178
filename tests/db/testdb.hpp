// A fresh database with a pool on it, for the tests of the database layer
// and its users. The pool lives on the object's io_context; run tasks with
// Run().
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

#include "platform/postgres/pool.hpp"
#include "support/async.hpp"
#include "support/services.hpp"

namespace qv::testing {

class TestDatabase {
public:
  // migrated: apply every built-in migration first.
  explicit TestDatabase(bool migrated = true);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  template <class T>
  T Run(boost::asio::awaitable<T> t) {
    return RunAsync(io_, std::move(t));
  }

  postgres::Pool& Pool() { return *pool_; }
  const std::shared_ptr<postgres::Pool>& SharedPool() { return pool_; }
  // A pool of its own on this database, already closed: every query on it
  // fails, as with a database that cannot answer.
  std::shared_ptr<postgres::Pool> ClosedPool();
  // Runs SQL outside the pool (fixtures and checks); fails the test on error.
  void Exec(const std::string& sql) const { db_.Exec(sql); }
  // The first field of the first row of a query run outside the pool;
  // "NULL" for SQL NULL, "" when there is no row.
  std::string Scalar(const std::string& sql) const;
  const std::string& url() const { return db_.url(); }
  const std::string& name() const { return db_.name(); }

private:
  TempDatabase db_;
  boost::asio::io_context io_;
  std::shared_ptr<postgres::Pool> pool_;
};

}  // namespace qv::testing
