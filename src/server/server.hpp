// The application object of `quorvel serve`.
//
// One Server per worker: it builds and owns the worker's services (over
// its database pool share and Redis client, see services.hpp), the
// families of handlers that use them, and the root of the route table with
// the global middleware. What the workers share (start time, request ids,
// the static files, the settings cache's generation) lives in SharedState.
//
// A family of handlers takes the services it cannot work without by Ref or
// reference, so it cannot be built without them; the services optional by
// design it takes as pointers and says what it does without them. serve
// always gives a database, so every family exists there; a Server made
// without one (the HTTP kit's tests and benchmark) has the open routes and
// the guards only.
//
// Adding a service: declare its field in Services at its place in the
// wiring order, build it in BuildServices, and hand it to the families that
// use it. Adding routes: in the family's Mount.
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
#include "server/services.hpp"
#include "views/records.hpp"

namespace qv::apikey {
class KeyCache;
}
namespace qv::billing {
struct ChargeQueue;
}
namespace qv::cron {
class Scheduler;
}
namespace qv::postgres {
class Pool;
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
  // Always given by serve. Without a store the Server has no services
  // and no page family; without Redis the services that need it are
  // absent.
  std::shared_ptr<db::Store> store;
  std::shared_ptr<redis::Client> rdb;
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
  // Builds the services (BuildServices), then the families of handlers; a
  // service optional by design whose prerequisite fails is logged and left
  // absent, never an error.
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
  // server without a database they answer 503.
  Middleware requireUser();
  Middleware requireAdmin();

  const config::Config& cfg() const noexcept { return *cfg_; }
  // Null on a server without a database.
  auth::Service* authService() const noexcept { return services_ ? services_->auth.get() : nullptr; }
  org::Service* orgService() const noexcept { return services_ ? services_->org.get() : nullptr; }
  const std::shared_ptr<SharedState>& shared() const noexcept { return shared_; }
  // What the page families' kit uses (tests build a kit of their own
  // from it); there on a server with a database.
  web::PageDeps pageDeps() const;

private:
  explicit Server(Deps& d);

  void routes(httpapi::Router& r);
  Task<void> serveHTTP(const httpapi::Router& mux, Request& req, ResponseWriter& w);
  bool answerFault(Request& req, ResponseWriter& w, int status);
  // Puts the signed-in user and the active organisation into the request.
  Task<void> loadSession(Request& req, ResponseWriter& w);
  // The guard in place of one whose service this server runs without.
  Middleware unavailable(std::string_view service);
  // The in-process jobs of StartBackground, on this worker.
  Task<void> runBackground(std::stop_token stop);

  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<logger::Logger> log_;
  postgres::Pool* db_ = nullptr;  // the store's pool, for the health check
  std::shared_ptr<redis::Client> rdb_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<SharedState> shared_;
  std::chrono::steady_clock::time_point started_;
  // Whose forwarded headers name the client (TRUSTED_PROXIES).
  httpapi::TrustedProxies trustedProxies_;
  // The runtime settings and activity stamps of this worker, made before
  // any service: the payment service's windows read the settings.
  Ref<web::Settings> settings_;
  Ref<web::Activity> activity_;
  // The services, when the worker has its database (always in serve).
  std::optional<Services> services_;

  // The families of handlers, each holding the services it uses.
  std::unique_ptr<web::api::Handlers> api_;
  std::unique_ptr<web::publicsite::Handlers> publicsite_;
  std::unique_ptr<web::signin::Handlers> signin_;
  std::unique_ptr<web::dashboard::Handlers> dashboard_;
  std::unique_ptr<web::credit::Handlers> credit_;
  std::unique_ptr<web::admincatalog::Handlers> admincatalog_;
  std::unique_ptr<web::adminops::Handlers> adminops_;
  std::unique_ptr<web::adminpay::Handlers> adminpay_;

  std::shared_ptr<cron::Scheduler> jobs_;
  std::optional<std::stop_callback<std::function<void()>>> jobsStop_;
  std::optional<std::stop_callback<std::function<void()>>> snapshotStop_;
};

}  // namespace qv::server
