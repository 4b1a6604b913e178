// The application object of `quorvel serve`.
//
// One Server per worker: it builds and owns the worker's services (over
// its database pool share and Redis client), the families of handlers
// that use them, and the root of the route table with the global
// middleware. What the workers share (start time, request ids, the static
// files, the settings cache's generation) lives in SharedState.
//
// A service whose prerequisite this process lacks (no database, no Redis,
// no usable keyring, scripts that did not load) is an empty pointer here.
// A family of handlers takes the services it cannot work without by
// reference, so it cannot be built without them: New builds it, and routes
// mounts it, only when they exist. Where a family works on without a
// service (answering 503 for the calls that need it, or leaving a section
// of a page empty), its struct says so with a pointer.
//
// Adding a service: declare its field below (a forward declaration is
// enough here), build it in New at its place in the wiring order, and hand
// it to the families that use it. Adding routes: in the family's Mount.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/duration.hpp"
#include "httpapi/client_ip.hpp"
#include "httpapi/request.hpp"
#include "httpapi/request_id.hpp"
#include "httpapi/response.hpp"
#include "httpapi/router.hpp"
#include "httpapi/static_files.hpp"
#include "views/records.hpp"

namespace qv::apikey {
class Service;
class KeyCache;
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
struct ChargeQueue;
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
namespace qv::cron {
class Scheduler;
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
namespace qv::postgres {
class Pool;
}
namespace qv::ratelimit {
class Service;
}
namespace qv::redis {
class Client;
}
namespace qv::web {
class Settings;
class Activity;
struct PageDeps;
}
namespace qv::web::api {
class Handlers;
}
namespace qv::web::publicsite {
class Handlers;
}
namespace qv::web::signin {
class Handlers;
}
namespace qv::web::dashboard {
class Handlers;
}
namespace qv::web::credit {
class Handlers;
}
namespace qv::web::admincatalog {
class Handlers;
}
namespace qv::web::adminops {
class Handlers;
}
namespace qv::web::adminpay {
class Handlers;
}

namespace qv::server {

using httpapi::Handler;
using httpapi::Middleware;
using httpapi::Request;
using httpapi::ResponseWriter;

// What every worker's Server shares. Fixed at start, except the settings
// generation, which a settings change bumps so every worker drops its
// copies.
struct SharedState {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  httpapi::RequestIDs requestIDs;
  httpapi::StaticFiles staticFiles = httpapi::StaticFiles::Embedded();
  std::atomic<std::uint64_t> settingsGeneration{0};

  // The process's catalog snapshot, made by the first worker that asks;
  // StartBackground loads it and keeps it current. With keys, each snapshot
  // opens the accounts' keys once.
  std::shared_ptr<catalog::SnapshotCache> Snapshot(const std::shared_ptr<db::Store>& store,
                                                   const std::shared_ptr<redis::Client>& rdb,
                                                   const std::shared_ptr<logger::Logger>& log,
                                                   std::shared_ptr<const crypto::Keyring> keys = nullptr);
  // The queue of charged commits every worker's ledger shares, so that an
  // organisation's calls are written together whichever worker served them.
  // The one given by SetCharges, or else one made by the first worker that
  // asks.
  std::shared_ptr<billing::ChargeQueue> Charges();
  // Gives the queue (one with its own writer's loop); call before the
  // workers' Servers are made.
  void SetCharges(std::shared_ptr<billing::ChargeQueue> charges);
  // The process's verified API keys, which every worker's key service
  // shares; its subscription runs on the executor of the first worker that
  // asks. Empty when the subscription cannot be made (every call then
  // reads Redis).
  std::shared_ptr<apikey::KeyCache> Keys(const config::Config& cfg, const redis::Client& rdb,
                                         const boost::asio::any_io_executor& ex,
                                         const std::shared_ptr<logger::Logger>& log);

private:
  std::mutex snapshotMu_;  // guards snapshot_, charges_ and keys_
  std::shared_ptr<catalog::SnapshotCache> snapshot_;
  std::shared_ptr<billing::ChargeQueue> charges_;
  std::shared_ptr<apikey::KeyCache> keys_;
  bool keysTried_ = false;
};

struct Deps {
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<logger::Logger> log;  // empty: the process default
  std::shared_ptr<db::Store> store;     // always given by serve
  std::shared_ptr<redis::Client> rdb;   // always given by serve
  // The worker's executor: its outbound HTTP clients and detached tasks
  // run there.
  boost::asio::any_io_executor executor;
  std::shared_ptr<SharedState> shared;  // empty: a state of its own
};

// One health check.
struct checkResult {
  std::string status;  // "ok" or "down"
  std::string detail;
  double durationMs = 0;
};

class Server : public std::enable_shared_from_this<Server> {
public:
  // Builds the services in the order of the fields below, then the
  // families of handlers; a service whose prerequisite fails is logged and
  // left absent, never an error.
  static std::shared_ptr<Server> New(Deps d);
  ~Server();

  // The one handler of the HTTP server: the global middleware around the
  // route table. Chain puts the same middleware around another router.
  Handler Router();
  Handler Chain(std::shared_ptr<httpapi::Router> mux);
  // The answer to a gateway API call that the connection cap refuses (the
  // HTTP server's busy handler): 503 in the caller's shape.
  static Handler Busy();

  // The in-process scheduled jobs; returns at once, they stop with stop.
  void StartBackground(std::stop_token stop);
  // This worker's publication of its live figures, once a second on its
  // own loop; every worker runs one. Returns at once; it stops with stop.
  void StartLive(std::stop_token stop);

  // The worker's runtime settings (the payment service's windows read
  // them too).
  web::Settings& settings() const noexcept { return *settings_; }

  // Health: GET /api/system/health, and the same checks as the public
  // frame shows them.
  Task<std::map<std::string, checkResult>> runChecks();
  Task<void> handleHealth(Request& req, ResponseWriter& w);
  Task<std::vector<views::Probe>> collectProbes();

  // Static files under /static/; with a file, that one file (the site's
  // icon at /favicon.ico).
  Handler staticHandler(std::string file = {}) const;
  Task<void> handleNotFound(Request& req, ResponseWriter& w);

  // The guards of the signed-in and the administrator route groups. On a
  // server without the sign-in service they answer 503.
  Middleware requireUser();
  Middleware requireAdmin();

  const config::Config& cfg() const noexcept { return *cfg_; }
  const std::shared_ptr<auth::Service>& authService() const noexcept { return auth_; }
  const std::shared_ptr<org::Service>& orgService() const noexcept { return org_; }
  const std::shared_ptr<SharedState>& shared() const noexcept { return shared_; }
  // What the page families' kit uses (tests build a kit of their own
  // from it).
  web::PageDeps pageDeps() const;

private:
  Server();

  void routes(httpapi::Router& r);
  Task<void> serveHTTP(const httpapi::Router& mux, Request& req, ResponseWriter& w);
  bool answerFault(Request& req, ResponseWriter& w, int status);
  // Puts the signed-in user and the active organisation into the request.
  Task<void> loadSession(Request& req, ResponseWriter& w);
  // The guard in place of one whose service this server runs without.
  Middleware unavailable(std::string_view service);
  // The in-process jobs of StartBackground, on this worker.
  Task<void> runBackground(std::stop_token stop);

  // Fields in wiring order: New builds them top to bottom, each from the
  // ones above it.
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<db::Store> store_;
  postgres::Pool* db_ = nullptr;  // the store's pool, for the health check
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<web::Settings> settings_;
  std::shared_ptr<web::Activity> activity_;
  std::shared_ptr<crypto::Keyring> keyring_;
  std::shared_ptr<apikey::Service> keys_;
  std::shared_ptr<auth::Service> auth_;
  std::shared_ptr<monitor::Service> monitor_;
  std::shared_ptr<catalog::Service> catalog_;
  std::shared_ptr<audit::Writer> audit_;
  std::shared_ptr<audit::UserLimit> userActions_;
  std::shared_ptr<byok::Service> byok_;
  std::shared_ptr<market::Service> market_;
  std::shared_ptr<catalog::SnapshotCache> snapshot_;
  std::shared_ptr<pool::Service> pool_;
  std::shared_ptr<ratelimit::Service> rate_;
  std::shared_ptr<billing::Ledger> ledger_;
  std::shared_ptr<admission::Service> admission_;
  std::shared_ptr<org::Service> org_;
  std::shared_ptr<payment::Service> payment_;
  std::chrono::steady_clock::time_point started_;
  // Whose forwarded headers name the client (TRUSTED_PROXIES).
  httpapi::TrustedProxies trustedProxies_;

  // The families of handlers, each holding the services it uses.
  std::unique_ptr<web::api::Handlers> api_;
  std::unique_ptr<web::publicsite::Handlers> publicsite_;
  std::unique_ptr<web::signin::Handlers> signin_;
  std::unique_ptr<web::dashboard::Handlers> dashboard_;
  std::unique_ptr<web::credit::Handlers> credit_;
  std::unique_ptr<web::admincatalog::Handlers> admincatalog_;
  std::unique_ptr<web::adminops::Handlers> adminops_;
  std::unique_ptr<web::adminpay::Handlers> adminpay_;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<SharedState> shared_;

  std::shared_ptr<cron::Scheduler> jobs_;
  std::optional<std::stop_callback<std::function<void()>>> jobsStop_;
  std::optional<std::stop_callback<std::function<void()>>> snapshotStop_;
};

}  // namespace qv::server
