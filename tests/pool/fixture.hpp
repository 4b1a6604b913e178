// A pool over a fresh migrated database, its own Redis namespace, the
// catalog service that writes its accounts and routes, and fake upstreams
// on loopback.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>
#include <vector>

#include "catalog/service/service.hpp"
#include "catalog/service/snapshot.hpp"
#include "db/testdb.hpp"
#include "fakes/upstream.hpp"
#include "pool/pool.hpp"
#include "pool/upstream.hpp"
#include "support/services.hpp"

namespace qv::pool::testing {

inline constexpr std::string_view kKeyList =
    "v1:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Every account's plain key; error texts must never show it.
inline constexpr std::string_view kAccountKey = "sk-test-secret-0123456789";

inline crypto::Keyring TestKeyring() { return crypto::ParseKeyring(kKeyList, "v1").value(); }

inline Task<void> Sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

// A chat request as the gateway hands it over.
inline wire::ChatPayload ChatRequest(bool stream = false) {
  wire::ChatPayload p;
  std::string body = R"({"model":"m","messages":[{"role":"user","content":"hi"}])";
  body += stream ? R"(,"stream":true})" : "}";
  p.Raw = json::Document::Parse(body).value();
  p.Model = "m";
  p.Stream = stream;
  p.Messages.push_back(wire::ChatMessage{"user", "hi", {}, "", ""});
  return p;
}

class PoolTest : public ::testing::Test {
protected:
  void SetUp() override {
    db_ = std::make_unique<qv::testing::TestDatabase>();
    store_ = db::New(db_->SharedPool());
    ns_ = qv::testing::UniqueNamespace("pool");
    auto c = Run(redis::Client::New(qv::testing::RedisURL(), ns_));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    rdb_ = *c;
    cat_ = catalog::New(store_, rdb_, TestKeyring());
    snapshot_ = std::make_shared<catalog::SnapshotCache>(store_, rdb_);
  }

  void TearDown() override {
    // Clean-up that the HTTP client posts when a body is cut short must
    // run before the context goes.
    Run(Sleep(std::chrono::milliseconds(50)));
    // Everything that lives on the database's context goes before it, so
    // a test may tear down and set up again.
    pool_.reset();
    poolLive_.reset();
    peer_.reset();
    snapshot_.reset();
    cat_.reset();
    if (rdb_) rdb_->Close();
    rdb_.reset();
    store_.reset();
    db_.reset();
  }

  template <class T>
  T Run(Task<T> t) {
    return db_->Run(std::move(t));
  }

  // Deletes every key in the client's namespace, then closes the client.
  void DropNamespace(redis::Client& rdb) {
    auto keys = Run(rdb.ScanKeys(rdb.Namespace() + ":*", 1 << 20));
    if (keys) (void)Run(rdb.Del(*keys));
    rdb.Close();
  }

  // The pool, with its candidates from the snapshot (loaded now) unless
  // from_database.
  std::shared_ptr<Service> MakePool(Options opts = {}, bool from_database = false,
                                    httpx::Transport transport = httpx::NewTransport()) {
    if (!from_database) {
      auto loaded = Run(snapshot_->Load());
      EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
      opts.Snapshot = snapshot_;
    }
    if (!opts.Now) opts.Now = [this] { return std::chrono::system_clock::now() + shift_; };
    // A worker's pool always has its live monitor, which brings it what
    // other workers know of the circuits.
    if (!opts.Live) opts.Live = monitor::New(rdb_).value();
    poolLive_ = opts.Live;
    // What the previous pool's peer said is said no more.
    if (peer_) {
      for (const auto& a : peer_->Live().OwnSuspects()) peer_->Live().Clear(a);
      EXPECT_TRUE(Run(peer_->Publish()).has_value());
    }
    // One upstream client for the pool, as a worker has.
    auto ex = Run([]() -> Task<boost::asio::any_io_executor> { co_return co_await boost::asio::this_coro::executor; }());
    auto p = New(store_, rdb_, cat_, httpx::New(ex, transport), nullptr, std::move(opts));
    EXPECT_TRUE(p.has_value()) << p.error().message();
    pool_ = p.value_or(nullptr);
    return pool_;
  }

  sqlcgen::Model CreateModel(std::string slug) {
    catalog::ModelBundle b;
    b.Model.Slug = slug;
    b.Model.DisplayName = "Model " + slug;
    b.Model.Active = true;
    b.Model.RateIn = decimal::Decimal::FromInt(1);
    b.Model.RateOut = decimal::Decimal::FromInt(2);
    auto r = Run(cat_->CreateModelBundle("admin-1", std::move(b)));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(sqlcgen::Model{});
  }

  sqlcgen::AiAccount CreateAccount(std::string name, std::string base_url, std::string wire = "openai-compatible",
                                   catalog::AccountInput extra = {}) {
    catalog::AccountInput in = std::move(extra);
    in.Name = std::move(name);
    in.WireFormat = std::move(wire);
    in.BaseURL = std::move(base_url);
    in.APIKey = std::string(kAccountKey);
    auto r = Run(cat_->CreateAccount(std::move(in)));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(sqlcgen::AiAccount{});
  }

  sqlcgen::AiAccountModel CreateRoute(const std::string& account_id, const std::string& model_id,
                                      wire::HeaderMap headers = {}) {
    catalog::MappingInput in;
    in.AiAccountID = account_id;
    in.ModelID = model_id;
    in.RemoteModelID = "remote-model";
    in.Active = true;
    in.CustomHeaders = std::move(headers);
    auto r = Run(cat_->CreateMapping("admin-1", std::move(in)));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(sqlcgen::AiAccountModel{});
  }

  // A model served by one account per fake, named acct-0, acct-1, ... in
  // the fakes' order. Returns the account ids.
  std::vector<std::string> ServeModel(const std::string& slug,
                                      const std::vector<std::unique_ptr<fakes::FakeUpstream>>& ups) {
    const auto model = CreateModel(slug);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < ups.size(); ++i) {
      const auto acct = CreateAccount("acct-" + std::to_string(i), ups[i]->URL());
      CreateRoute(acct.ID, model.ID);
      ids.push_back(acct.ID);
    }
    return ids;
  }

  static std::vector<std::unique_ptr<fakes::FakeUpstream>> Fakes(std::size_t n) {
    std::vector<std::unique_ptr<fakes::FakeUpstream>> ups;
    for (std::size_t i = 0; i < n; ++i) ups.push_back(std::make_unique<fakes::FakeUpstream>());
    return ups;
  }

  // The account's circuit record in Redis, when there is a readable one.
  std::optional<detail::CircuitRecord> Record(const std::string& account_id) {
    auto got = Run(rdb_->GetString(pool_->CircuitKey(account_id)));
    EXPECT_TRUE(got.has_value());
    if (!got || !*got) return std::nullopt;
    return detail::decodeCircuit(**got);
  }

  // Writes the record as another worker would, which then says in its
  // publication that the account's circuit needs a look; the pool's worker
  // reads that publication.
  void PutRecord(const std::string& account_id, const detail::CircuitRecord& rec) {
    auto set = Run(rdb_->SetString(pool_->CircuitKey(account_id), detail::encodeCircuit(rec), std::chrono::hours(1)));
    ASSERT_TRUE(set.has_value());
    if (!peer_) peer_ = monitor::New(rdb_).value();
    peer_->Live().Suspect(account_id);
    ASSERT_TRUE(Run(peer_->Publish()).has_value());
    if (poolLive_) {
      ASSERT_TRUE(Run(poolLive_->Refresh()).has_value());
    }
  }

  std::string Column(const std::string& account_id, const std::string& column) {
    return db_->Scalar("SELECT " + column + " FROM ai_accounts WHERE id = '" + account_id + "'");
  }

  std::int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (std::chrono::system_clock::now() + shift_).time_since_epoch())
        .count();
  }

  std::unique_ptr<qv::testing::TestDatabase> db_;
  std::shared_ptr<db::Store> store_;
  std::string ns_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<catalog::Service> cat_;
  std::shared_ptr<catalog::SnapshotCache> snapshot_;
  std::shared_ptr<Service> pool_;
  // The live monitor of the last pool made, and another worker's.
  std::shared_ptr<monitor::Service> poolLive_;
  std::shared_ptr<monitor::Service> peer_;
  // Added to the pool's clock.
  std::chrono::milliseconds shift_{0};
};

// The status and message of the UpstreamError in an error's chain.
inline std::pair<int, std::string> UpstreamOf(const Error& e) {
  const auto* u = e.As<wire::UpstreamError>();
  if (u == nullptr) return {-1, ""};
  return {u->Status, u->Message};
}

}  // namespace qv::pool::testing
