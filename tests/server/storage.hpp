// A Server on a migrated test database and the test Redis server, under a
// namespace of its own. One database per test program; each test starts
// from empty settings and users.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "db/testdb.hpp"
#include "httpapi/helpers.hpp"
#include "config/config.hpp"
#include "db/store.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"
#include "server/server.hpp"
#include "server/kit.hpp"
#include "support/services.hpp"

namespace qv::server::testing {
using namespace ::qv::httpapi;
using namespace ::qv::httpapi::testing;

class Storage : public ::testing::Test {
protected:
  static void SetUpTestSuite() { db_ = new qv::testing::TestDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  void SetUp() override {
    Sql("DELETE FROM system_configs");
    Sql("DELETE FROM users");
    ns_ = qv::testing::UniqueNamespace("httpapi");
    auto c = Run(redis::Client::New(qv::testing::RedisURL(), ns_));
    ASSERT_TRUE(c) << c.error().message();
    rdb_ = *c;
    executor_ = Run([]() -> Task<boost::asio::any_io_executor> { co_return co_await boost::asio::this_coro::executor; }());
    server_ = NewServer();
    kit_ = KitOf(*server_);
  }
  void TearDown() override {
    kit_.reset();
    server_.reset();
    if (rdb_) rdb_->Close();
    // The closed connections (the key cache's subscription among them)
    // finish on the loop: their last waits end there, so nothing they hold
    // outlives the test, even when no test runs after this one.
    Run([]() -> Task<void> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(use_nothrow);
    }());
  }

  // Another Server: of this process (sharing its state) or of another.
  std::shared_ptr<Server> NewServer(std::shared_ptr<SharedState> shared = nullptr,
                                    std::shared_ptr<redis::Client> rdb = nullptr, bool with_redis = true) {
    auto cfg = TestConfig();
    cfg.DatabaseURL = db_->url();
    cfg.RedisURL = qv::testing::RedisURL();
    return Server::New(Deps{std::make_shared<const config::Config>(cfg), logs_.Logger(),
                            db::New(db_->SharedPool()), with_redis ? (rdb ? rdb : rdb_) : nullptr, executor_,
                            std::move(shared)});
  }

  template <class T>
  T Run(Task<T> t) {
    return db_->Run(std::move(t));
  }

  // One statement on the test database's pool (fixtures and checks).
  postgres::ResultSet Sql(const std::string& sql, std::vector<postgres::Param> params = {}) {
    auto r = Run([](postgres::Pool& p, std::string sql, std::vector<postgres::Param> params)
                     -> Task<Result<postgres::ResultSet>> { co_return co_await p.Query(sql, params); }(
        db_->Pool(), sql, std::move(params)));
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? *r : postgres::ResultSet{};
  }

  // Stores a setting's row directly, as another process would.
  void SetRow(const std::string& key, const std::string& value) {
    Sql("INSERT INTO system_configs (key, value, value_type, source) VALUES ($1, $2, 'int', 'test') "
        "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
        {key, value});
  }

  static inline qv::testing::TestDatabase* db_ = nullptr;
  std::string ns_;
  std::shared_ptr<redis::Client> rdb_;
  boost::asio::any_io_executor executor_;
  LogLines logs_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<Kit> kit_;  // the kit of server_
};

}  // namespace qv::server::testing
