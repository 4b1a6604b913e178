// A catalog service over a fresh migrated database and its own Redis
// namespace, with helpers to make rows and read back what was stored.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>

#include "catalog/service/service.hpp"
#include "catalog/service/snapshot.hpp"
#include "db/testdb.hpp"
#include "support/services.hpp"

namespace qv::catalog::testing {

// The label before the colon is the version TestKeyring asks for, which is why sealed account keys
// are expected to start with enc:v1:.
inline constexpr std::string_view kKeyList =
    "v1:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

inline crypto::Keyring TestKeyring() { return crypto::ParseKeyring(kKeyList, "v1").value(); }

inline decimal::Decimal Dec(std::string_view s) { return decimal::Decimal::Parse(s).value(); }

// Service calls are coroutines; tests drive them one at a time through Run, so a test body reads
// as plain sequential code.
class CatalogTest : public ::testing::Test {
protected:
  // The order matters: NewRedis runs on db_ and uses ns_, so both must be set before it, and the
  // service takes the store and client made just above.
  void SetUp() override {
    db_ = std::make_unique<qv::testing::TestDatabase>();
    store_ = db::New(db_->SharedPool());
    ns_ = qv::testing::UniqueNamespace("catalog");
    rdb_ = NewRedis();
    svc_ = New(store_, rdb_, TestKeyring());
  }

  void TearDown() override {
    // Clean-up that the HTTP client posts when a body is cut short must
    // run before the context goes, or its transfer outlives the test.
    Run([]() -> Task<void> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(use_nothrow);
    }());
    // The service is dropped before the clients it was given are closed, and db_, on which those
    // clients were opened, outlives them all.
    svc_.reset();
    for (auto& c : clients_) c->Close();
    clients_.clear();
    rdb_.reset();
  }

  // Another Redis client on the same namespace, as another process has.
  std::shared_ptr<redis::Client> NewRedis() {
    auto c = Run(redis::Client::New(qv::testing::RedisURL(), ns_));
    // gtest evaluates the streamed part just on failure, so error() is not read from a successful
    // result.
    EXPECT_TRUE(c.has_value()) << c.error().message();
    // Kept here so that TearDown also closes clients a test made for itself.
    clients_.push_back(*c);
    return *c;
  }

  template <class T>
  T Run(Task<T> t) {
    return db_->Run(std::move(t));
  }

  std::string Scalar(const std::string& sql) const { return db_->Scalar(sql); }
  // std::stoll throws on text that does not start with a number, so the query has to select an
  // integer such as count(*).
  std::int64_t Count(const std::string& sql) const { return std::stoll(db_->Scalar(sql)); }
  void Exec(const std::string& sql) const { db_->Exec(sql); }

  // An unset key and a failed read both give 0, so tests compare with an earlier reading, such as
  // v0 + 1, rather than with a fixed number.
  std::int64_t Version() {
    auto v = Run(rdb_->GetInt(VersionKey(*rdb_)));
    return v && *v ? **v : 0;
  }

  ModelInput Model(std::string slug, std::string rate_in = "1") {
    ModelInput in;
    in.Slug = slug;
    in.DisplayName = "Model " + slug;
    in.Vendor = "Acme";
    in.Active = true;
    in.RateIn = Dec(rate_in);
    in.RateOut = Dec("2");
    return in;
  }

  sqlcgen::Model CreateModel(std::string slug, std::string rate_in = "1") {
    // Detail stays unset; a test that needs capabilities builds its own bundle.
    ModelBundle b;
    b.Model = Model(std::move(slug), std::move(rate_in));
    auto r = Run(svc_->CreateModelBundle("admin-1", std::move(b)));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // After a failure the caller gets a default row, and the test goes on with empty ids instead
    // of reading an absent value.
    return r.value_or(sqlcgen::Model{});
  }

  // With the default wire format and an empty base there is no address to send to, so tests that
  // talk to an upstream pass one.
  AccountInput Account(std::string name, std::string wire = "openai-compatible", std::string base = "") {
    AccountInput in;
    in.Name = std::move(name);
    in.WireFormat = std::move(wire);
    in.BaseURL = std::move(base);
    in.APIKey = "sk-test-secret-0123456789";
    return in;
  }

  sqlcgen::AiAccount CreateAccount(AccountInput in) {
    auto r = Run(svc_->CreateAccount(std::move(in)));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(sqlcgen::AiAccount{});
  }

  sqlcgen::AiAccountModel CreateRoute(const std::string& account_id, const std::string& model_id,
                                      std::string remote = "remote-model") {
    MappingInput in;
    in.AiAccountID = account_id;
    in.ModelID = model_id;
    in.RemoteModelID = std::move(remote);
    in.Active = true;
    auto r = Run(svc_->CreateMapping("admin-1", std::move(in)));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(sqlcgen::AiAccountModel{});
  }

  // Declared first and so destroyed last, after the store, clients and service that were built on
  // it.
  std::unique_ptr<qv::testing::TestDatabase> db_;
  std::shared_ptr<db::Store> store_;
  std::string ns_;
  std::shared_ptr<redis::Client> rdb_;
  std::vector<std::shared_ptr<redis::Client>> clients_;
  std::shared_ptr<Service> svc_;
};

// The field messages of a failed result's ValidationError; empty when the
// result is no validation failure.
template <class T>
std::map<std::string, std::string, std::less<>> FieldsOf(const Result<T>& r) {
  if (r.has_value()) return {};
  // The map is returned by value because callers pass temporary results, whose error is gone once
  // the statement ends.
  const ValidationError* v = AsValidationError(r.error());
  return v ? v->Fields : std::map<std::string, std::string, std::less<>>{};
}

}  // namespace qv::catalog::testing
