// The sign-in service on a migrated test database and the test Redis
// server under a namespace of its own; each test starts without users.
#pragma once

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "db/testdb.hpp"
#include "support/services.hpp"

namespace qv::auth::testing {

class AuthDB : public ::testing::Test {
protected:
  static void SetUpTestSuite() { db_ = new qv::testing::TestDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    db_->Exec("TRUNCATE users, organizations, organization_members, organization_invites, user_credit_balances CASCADE");
    ns_ = qv::testing::UniqueNamespace("auth");
    auto c = Run(redis::Client::New(qv::testing::RedisURL(), ns_));
    ASSERT_TRUE(c) << c.error().message();
    rdb_ = *c;
    store_ = db::New(db_->SharedPool());
    svc_ = Service::New(std::make_shared<const config::Config>(cfg_), logger::Logger::New(logger::Level::Error, false,
                                                                                         [](std::string_view) {}),
                        store_, rdb_);
  }
  void TearDown() override {
    if (rdb_) rdb_->Close();
  }

  template <class T>
  T Run(Task<T> t) {
    return db_->Run(std::move(t));
  }
  std::string Scalar(const std::string& sql) { return db_->Scalar(sql); }

  // A user with a password, made the way the system makes users.
  sqlcgen::User MakeUser(const std::string& email, const std::string& password = "") {
    auto u = Run(svc_->ProvisionUser(email, "", "", std::nullopt));
    EXPECT_TRUE(u) << u.error().message();
    if (!password.empty()) {
      auto r = Run(svc_->SetPassword(u->ID, password));
      EXPECT_TRUE(r) << r.error().message();
    }
    return *u;
  }

  static inline qv::testing::TestDatabase* db_ = nullptr;
  config::Config cfg_;
  std::string ns_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<Service> svc_;
};

}  // namespace qv::auth::testing
