// A migrated database and a Redis client under a namespace of its own, both
// on one io_context, for the tests of the services that use the two
// together. The namespace's keys are deleted when the object goes away.
// Engine(true) puts the client on the test Redis Cluster.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/store.hpp"
#include "db/testdb.hpp"
#include "platform/redis/client.hpp"
#include "support/services.hpp"

namespace qv::testing {

class Engine {
public:
  Engine() : Engine(false) {}
  explicit Engine(bool on_cluster) {
    store = db::New(db.SharedPool());
    redis::Options o;
    o.cluster = on_cluster;
    auto c = db.Run(redis::Client::New(on_cluster ? RedisClusterURL() : RedisURL(), UniqueNamespace("engine"), o));
    if (!c) {
      ADD_FAILURE() << "redis: " << c.error().message();
      return;
    }
    rdb = *c;
  }
  ~Engine() {
    if (!rdb) return;
    auto keys = db.Run(rdb->ScanKeys(rdb->Namespace() + ":*", 1 << 20));
    // One key at a time: on a cluster they lie in many slots.
    if (keys) {
      for (const auto& k : *keys) (void)db.Run(rdb->Del({k}));
    }
    rdb->Close();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  template <class T>
  T Run(boost::asio::awaitable<T> t) {
    return db.Run(std::move(t));
  }

  // A key's value; "" when it has none.
  std::string Get(const std::string& key) {
    auto v = Run(rdb->GetString(key));
    EXPECT_TRUE(v.has_value());
    return v && *v ? **v : "";
  }

  TestDatabase db;
  std::shared_ptr<db::Store> store;
  std::shared_ptr<redis::Client> rdb;
};

}  // namespace qv::testing
