// The global middleware every request passes, in this order: request id,
// client address, request log, X-Request-Id, fault recovery, security
// headers, session loading, no-store for signed-in answers; then the
// route's guard and its handler; then, on an HTML answer, the page policy.
#include <exception>

#include "auth/auth.hpp"
#include "core/text.hpp"
#include "httpapi/client_ip.hpp"
#include "httpapi/gateway_roots.hpp"
#include "httpapi/http_server.hpp"
#include "server/error_pages.hpp"
#include "server/page_policy.hpp"
#include "server/server.hpp"
#include "web/api/api.hpp"

#include "config/config.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"
#include "httpapi/session.hpp"

namespace qv::server {

using namespace ::qv::httpapi;

namespace {

using Clock = std::chrono::steady_clock;

void securityHeaders(ResponseWriter& w) {
  auto& h = w.Header();
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Frame-Options", "DENY");
  h.set("Referrer-Policy", "strict-origin-when-cross-origin");
}

// An HTML answer gets the site's Content-Security-Policy; the sign-up page
// the one that lets the identity service's form run. Other answers need
// none: a browser applies a policy only to a document.
void pagePolicy(const Request& req, ResponseWriter& w, const config::Config* cfg) {
  if (w.Sent()) return;
  const auto& h = w.Header();
  const auto type = h.find(http::field::content_type);
  if (type == h.end()) return;
  const std::string_view media(type->value().data(), type->value().size());
  constexpr std::string_view kHTML = "text/html";
  if (media.size() < kHTML.size() || !EqualFoldASCII(media.substr(0, kHTML.size()), kHTML)) return;
  if (cfg != nullptr && req.Path() == "/auth/sign-up") {
    w.Header().set("Content-Security-Policy", SignUpPolicy(cfg->ClerkPublishableKey));
    return;
  }
  w.Header().set("Content-Security-Policy", PagePolicy());
}

// A handler's fault, written through the logger like every other record
// so it carries the request id and reaches the same output.
void logFault(logger::Logger& log, const Request& req, std::string_view what) {
  log.Error("http: handler gagal", {{"method", req.MethodText()},
                                    {"path", req.Path()},
                                    {"remote_addr", req.remote_addr},
                                    {"request_id", req.request_id},
                                    {"err", what}});
}

// The request's record, written once its answer is complete.
void logRequest(logger::Logger& log, const Request& req, const ResponseWriter& w, Clock::duration took) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  const double ms = static_cast<double>(us) / 1000.0;
  if (req.caller_request_id.empty()) {
    log.Info("http", {{"method", req.MethodText()},
                      {"path", req.Path()},
                      {"status", w.Status()},
                      {"bytes", w.Bytes()},
                      {"duration_ms", ms},
                      {"request_id", req.request_id}});
  } else {
    log.Info("http", {{"method", req.MethodText()},
                      {"path", req.Path()},
                      {"status", w.Status()},
                      {"bytes", w.Bytes()},
                      {"duration_ms", ms},
                      {"request_id", req.request_id},
                      {"caller_request_id", req.caller_request_id}});
  }
}

bool WantsUpgrade(const Request& req) {
  const std::string_view conn = req.Header("Connection");
  for (std::size_t i = 0; i + 7 <= conn.size(); ++i) {
    if (EqualFoldASCII(conn.substr(i, 7), "upgrade")) return true;
  }
  return false;
}

}  // namespace

Handler Server::Router() {
  auto mux = std::make_shared<httpapi::Router>();
  routes(*mux);
  return Chain(std::move(mux));
}

Handler Server::Busy() { return web::api::handleBusy; }

Handler Server::Chain(std::shared_ptr<httpapi::Router> mux) {
  return [self = shared_from_this(), mux = std::move(mux)](Request& req, ResponseWriter& w) {
    return self->serveHTTP(*mux, req, w);
  };
}

Task<void> Server::serveHTTP(const httpapi::Router& mux, Request& req, ResponseWriter& w) {
  // 1. Request id: always a new one of our own. A caller's usable own id is
  //    kept beside it, to be echoed and logged, never to key anything.
  req.request_id = shared_->requestIDs.Next();
  if (const auto given = req.Header("X-Request-Id"); UsableRequestID(given)) {
    req.caller_request_id = std::string(given);
  }
  // 2. Client address.
  realIP(req, trustedProxies_);
  // 3. Request log: timed from here, written after the answer is complete.
  const auto start = Clock::now();
  // 4. X-Request-Id on the answer.
  w.Header().set("X-Request-Id", req.EchoedRequestID());
  // 5. Fault recovery.
  bool abort = false;
  try {
    // 6. Security headers.
    securityHeaders(w);
    // 7. Session loading: the signed-in user and the active organisation
    //    go into the request. The gateway API authenticates by key alone,
    //    so a cookie sent along with a call costs it no read.
    if (services_ && !UnderGatewayRoot(req.Path())) co_await loadSession(req, w);
    // 8. What a signed-in user is shown is theirs alone: neither a shared
    //    cache nor the back button of a shared machine may keep it. Answers
    //    that are the same for everyone (static files) say so themselves.
    if (UserFrom(req) != nullptr) w.Header().set(http::field::cache_control, "no-store");
    co_await mux.Serve(req, w);
    pagePolicy(req, w, cfg_.get());
  } catch (const AbortHandler&) {
    abort = true;
  } catch (const std::exception& e) {
    logFault(*log_, req, e.what());
    abort = !answerFault(req, w, 500);
  } catch (...) {
    logFault(*log_, req, "pengecualian tak dikenal");
    abort = !answerFault(req, w, 500);
  }
  // The request's record is built only when info records are written.
  if (log_->Enabled(logger::Level::Info)) logRequest(*log_, req, w, Clock::now() - start);
  if (abort) throw AbortHandler{};
}

bool Server::answerFault(Request& req, ResponseWriter& w, int status) {
  // Part of a streamed answer is out already: its status cannot change, so
  // the connection is dropped rather than ended as if all went well. A
  // request that asked to switch protocols gets no answer either.
  if (w.Sent() || WantsUpgrade(req)) return false;
  w.Reset();
  // A signed-in user's fault page stays out of caches like the page it
  // replaces.
  if (UserFrom(req) != nullptr) w.Header().set(http::field::cache_control, "no-store");
  w.Header().set("X-Request-Id", req.EchoedRequestID());
  securityHeaders(w);
  w.WriteHeader(status);
  return true;
}

Task<void> Server::loadSession(Request& req, ResponseWriter& w) {
  auth::Service& sessions = *services_->auth;
  auto resolved = co_await sessions.ResolveUser(CookieValue(req, auth::kSessionCookie));
  if (resolved.stale) ClearSessionCookie(*cfg_, w);
  if (!resolved.user) co_return;
  auto org = co_await sessions.ResolveActiveOrg(*resolved.user, CookieValue(req, auth::kActiveOrgCookie));
  WithUser(req, std::move(*resolved.user));
  if (org) WithOrg(req, std::move(*org));
}

Middleware Server::unavailable(std::string_view service) {
  return [this, service](Handler) -> Handler {
    return [this, service](Request& req, ResponseWriter& w) -> Task<void> {
      log_->Error("layanan tidak tersedia", {{"layanan", service}, {"path", req.Path()},
                                            {"request_id", req.request_id}});
      if (!answerFault(req, w, 503)) throw AbortHandler{};
      co_return;
    };
  };
}

Middleware Server::requireUser() {
  if (!services_) return unavailable("auth");
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](Request& req, ResponseWriter& w) -> Task<void> {
      if (UserFrom(req) == nullptr) {
        Unauthorized(req, w);
        co_return;
      }
      co_await next(req, w);
    };
  };
}

Middleware Server::requireAdmin() {
  if (!services_) return unavailable("auth");
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](Request& req, ResponseWriter& w) -> Task<void> {
      const sqlcgen::User* user = UserFrom(req);
      if (user == nullptr) {
        Unauthorized(req, w);
        co_return;
      }
      if (user->Role != sqlcgen::Role::ADMIN) {
        if (wantsJSON(req)) {
          writeJSONError(w, 403, "forbidden: butuh role ADMIN");
        } else if (WantsPage(req)) {
          WriteErrorPage(w, 403);
        } else {
          w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
          w.Header().set("X-Content-Type-Options", "nosniff");
          w.WriteHeader(403);
          w.Write("403 forbidden — butuh role ADMIN\n");
        }
        co_return;
      }
      // Sessions are judged without Redis, so while it does not answer the
      // console can still be read, with a notice. A change waits: nearly
      // every one clears or announces a cache kept there (the catalog
      // snapshot, the key caches, the settings, the gateways'
      // configurations), which the other processes would then miss.
      if (rdb_) {
        if (auto up = co_await rdb_->Ping(); !up) {
          if (req.Verb() != Method::GET && req.Verb() != Method::HEAD) {
            log_->Warn("aksi admin ditolak: redis tidak terjangkau", {{"err", up.error()}, {"path", req.Path()}});
            RedisNeeded(req, w);
            co_return;
          }
          req.Put(RedisUnavailable{});
        }
      }
      co_await next(req, w);
    };
  };
}

}  // namespace qv::server
