// The services of one worker's Server, in the order BuildServices makes
// them: each from the ones above it.
//
// A Ref is a service every family that uses it cannot work without; a
// family takes it by Ref or reference, so leaving it out does not compile.
// A std::shared_ptr is a service that is optional by design: it is absent
// on a running server for the reason its comment gives, and each family
// that uses one says what it does without it.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "core/ref.hpp"

namespace qv::apikey {
class Service;
}
namespace qv::audit {
class Writer;
class UserLimit;
}
namespace qv::auth {
class Service;
}
namespace qv::billing {
class Ledger;
}
namespace qv::byok {
class Service;
}
namespace qv::catalog {
class Service;
class SnapshotCache;
}
namespace qv::admission {
class Service;
}
namespace qv::config {
struct Config;
}
namespace qv::crypto {
class Keyring;
}
namespace qv::db {
class Store;
}
namespace qv::logger {
class Logger;
}
namespace qv::market {
class Service;
}
namespace qv::monitor {
class Service;
}
namespace qv::org {
class Service;
}
namespace qv::payment {
class Service;
}
namespace qv::pool {
class Service;
}
namespace qv::ratelimit {
class Service;
}
namespace qv::redis {
class Client;
}

namespace qv::server {

struct SharedState;

struct Services {
  // The worker's share of the database pool.
  Ref<db::Store> store;
  // Optional: ENCRYPTION_KEYS did not load. serve refuses such a
  // configuration; other builders of a Server may lack the keys, and every
  // service below that seals or opens a secret is then absent with it.
  std::shared_ptr<crypto::Keyring> keyring;
  // Optional: needs the keyring and Redis (API keys are verified through
  // Redis and their provider secrets sealed).
  std::shared_ptr<apikey::Service> keys;
  // Sessions, cookies, the guards of the signed-in and admin pages.
  Ref<auth::Service> auth;
  // Optional: its scripts did not load into Redis (or there is no Redis).
  std::shared_ptr<monitor::Service> monitor;
  // Optional: needs the keyring (upstream accounts' keys are sealed).
  std::shared_ptr<catalog::Service> catalog;
  // Every audited admin and user action's entry.
  Ref<audit::Writer> audit;
  // Optional: its script did not load; users' actions are then not
  // counted.
  std::shared_ptr<audit::UserLimit> userActions;
  // Optional: need the catalog, so the keyring.
  std::shared_ptr<byok::Service> byok;
  std::shared_ptr<market::Service> market;
  // Optional: the process's catalog snapshot and the account pool need the
  // catalog and Redis; the pool also its scripts.
  std::shared_ptr<catalog::SnapshotCache> snapshot;
  std::shared_ptr<pool::Service> pool;
  // Optional: each needs its scripts loaded into Redis. Without the rate
  // limiter the API's calls go unlimited; without the ledger (or the pool)
  // it answers 503; without admission it asks the steps one by one.
  std::shared_ptr<ratelimit::Service> rate;
  std::shared_ptr<billing::Ledger> ledger;
  std::shared_ptr<admission::Service> admission;
  // Organisations and payments.
  Ref<org::Service> org;
  Ref<payment::Service> payment;
};

// What the services are built from: the worker's configuration, logger,
// database and Redis (absent on a Server made without one), executor and
// the process's shared state.
struct ServiceInputs {
  const std::shared_ptr<const config::Config>& cfg;
  const std::shared_ptr<logger::Logger>& log;
  const Ref<db::Store>& store;
  const std::shared_ptr<redis::Client>& rdb;
  const boost::asio::any_io_executor& executor;
  SharedState& shared;
};

// Builds them in the order of the fields; an optional one whose
// prerequisite fails is logged and left absent, never an error.
Services BuildServices(const ServiceInputs& in);

}  // namespace qv::server
