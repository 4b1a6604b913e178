// The seed on a migrated test database that every test empties first, with
// a development configuration and a row count of every table.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "db/testdb.hpp"
#include "platform/logger/logger.hpp"
#include "seed/seed.hpp"

namespace qv::seed::testing {

inline const std::string kKeys = "v1:" + std::string(64, 'a') + ",v2:" + std::string(64, 'b');

class SeedDB : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    db_ = new qv::testing::TestDatabase();
    // Every log line at every level, to show what the seed lets out.
    logger::SetDefault(logger::Logger::New(logger::Level::Debug, false, [](std::string_view line) {
      logged_ += line;
    }));
    tables_ = db_->Scalar(
        "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
        "WHERE schemaname = 'public' AND tablename <> 'schema_migrations'");
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    db_->Exec("TRUNCATE " + tables_ + " CASCADE");
    logged_.clear();
    store_ = db::New(db_->SharedPool());
    cfg_.AppEnv = "development";
    cfg_.EncryptionKeys = kKeys;
    cfg_.EncryptionActiveKey = "v2";
    cfg_.SeedDevPassword = "kata-sandi-dev-123";
  }

  // The whole seed with the current configuration; its output in out_.
  Result<void> SeedAll() {
    out_.str("");
    auto cfg = std::make_shared<const config::Config>(cfg_);
    return db_->Run(seedAll(cfg, store_, out_));
  }

  template <class T>
  T Run(Task<T> t) {
    return db_->Run(std::move(t));
  }
  std::string Scalar(const std::string& sql) { return db_->Scalar(sql); }
  void Exec(const std::string& sql) { db_->Exec(sql); }

  // Rows of every table of the schema.
  std::map<std::string, std::string> RowCounts() {
    std::map<std::string, std::string> out;
    std::stringstream names(tables_);
    for (std::string t; std::getline(names, t, ',');) out[t] = Scalar("SELECT count(*) FROM " + t);
    return out;
  }

  static inline qv::testing::TestDatabase* db_ = nullptr;
  static inline std::string tables_;
  static inline std::string logged_;
  config::Config cfg_;
  std::shared_ptr<db::Store> store_;
  std::ostringstream out_;
};

}  // namespace qv::seed::testing
