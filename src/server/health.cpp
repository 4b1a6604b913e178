// GET /api/system/health: whether this server reaches PostgreSQL and Redis,
// for load balancers (503 when anything is down) and for the status strip
// of the public pages; to a signed-in administrator also where they are,
// how the server is configured and what each check found.
#include <array>
#include <charconv>
#include <ctime>

#include "web/kit/messages.hpp"
#include "httpapi/redact.hpp"
#include "httpapi/session.hpp"
#include "server/server.hpp"

#include "billing/ledger.hpp"
#include "config/config.hpp"
#include "platform/postgres/pool.hpp"
#include "platform/redis/client.hpp"
#include "httpapi/version.hpp"
#include "platform/json/json.hpp"

namespace qv::server {

using namespace ::qv::httpapi;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCheckLimit = std::chrono::seconds(3);
constexpr std::string_view kDot = " \xC2\xB7 ";  // " · "

double MillisSince(Clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return static_cast<double>(us) / 1000.0;
}

std::string RFC3339Now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::array<char, 32> buf{};
  const auto n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf.data(), n);
}

std::optional<std::int64_t> Count(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

constexpr std::array<std::string_view, 3> kChecks = {"postgres", "redis", "environment"};

}  // namespace

Task<std::map<std::string, checkResult>> Server::runChecks() {
  std::map<std::string, checkResult> out;
  // Error texts could quote a connection string; none of its passwords may
  // reach the answer.
  std::vector<std::string> secrets = passwordsIn(cfg_->DatabaseURL);
  for (auto& s : passwordsIn(cfg_->RedisURL)) secrets.push_back(std::move(s));

  {
    checkResult r{"down", "pool tidak tersedia", 0};
    if (db_ != nullptr) {
      const auto start = Clock::now();
      postgres::Pool* pool = db_;
      auto ping = co_await WithTimeout<postgres::ResultSet>(kCheckLimit, pool->Query("SELECT 1", {}));
      if (!ping) {
        r.detail = scrubSecrets(ping.error().message(), secrets);
      } else {
        r.status = "ok";
        r.detail = "connected";
        auto counts = co_await WithTimeout<postgres::ResultSet>(
            kCheckLimit, pool->Query("SELECT (SELECT count(*) FROM users), (SELECT count(*) FROM system_configs)", {}));
        if (counts && counts->Rows() == 1 && counts->Columns() == 2) {
          const auto users = Count(counts->Value(0, 0));
          const auto configs = Count(counts->Value(0, 1));
          if (users && configs) {
            r.detail = "connected" + std::string(kDot) + "users=" + std::to_string(*users) + std::string(kDot) +
                       "system_configs=" + std::to_string(*configs);
          }
        }
      }
      r.durationMs = MillisSince(start);
    }
    out["postgres"] = std::move(r);
  }
  {
    checkResult r{"down", "client tidak tersedia", 0};
    if (rdb_) {
      const auto start = Clock::now();
      auto pong = co_await rdb_->Ping();
      if (!pong) {
        r.detail = scrubSecrets(pong.error().message(), secrets);
      } else {
        r.status = "ok";
        r.detail = "pong" + std::string(kDot) + "ns=" + rdb_->Namespace();
        // Charges of answered calls that wait in Redis for the database,
        // and those it refused for good: money an operator must watch.
        if (auto* ledger = services_ ? services_->ledger.get() : nullptr) {
          if (auto kept = co_await ledger->CountKept()) {
            r.detail += std::string(kDot) + "commit_kept=" + std::to_string(kept->Kept) + std::string(kDot) +
                        "commit_dead=" + std::to_string(kept->Dead);
          }
        }
      }
      r.durationMs = MillisSince(start);
    }
    out["redis"] = std::move(r);
  }
  out["environment"] = checkResult{
      "ok",
      "env=" + cfg_->AppEnv + std::string(kDot) + "devAuthBypass=" + (cfg_->DevAuthBypass ? "true" : "false") +
          std::string(kDot) + "clerk=" + (cfg_->ClerkEnabled() ? "true" : "false"),
      0};
  co_return out;
}

Task<void> Server::handleHealth(Request& req, ResponseWriter& w) {
  const auto checks = co_await runChecks();
  bool ok = true;
  for (const auto& [name, c] : checks) ok = ok && c.status == "ok";
  // Anyone may ask whether the server is up; where its databases live, how
  // many users it has and how it is configured are for its administrators.
  const sqlcgen::User* user = UserFrom(req);
  const bool details = user != nullptr && user->Role == sqlcgen::Role::ADMIN;

  std::string body;
  json::Writer j(body);  // escapes <, > and & like the answer always did
  j.BeginObject();
  j.Key("status");
  j.String(ok ? "ok" : "degraded");
  if (details) {
    j.Key("service");
    j.String(cfg_->AppName);
    j.Key("version");
    j.String(kVersion);
    j.Key("timestamp");
    j.String(RFC3339Now());
    j.Key("uptimeSeconds");
    j.Int(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count());
    j.Key("targets");
    j.BeginObject();
    j.Key("postgres");
    j.String(redactURL(cfg_->DatabaseURL));
    j.Key("redis");
    j.String(redactURL(cfg_->RedisURL));
    j.EndObject();
  }
  j.Key("checks");
  j.BeginObject();
  for (auto name : kChecks) {
    const auto& c = checks.at(std::string(name));
    j.Key(name);
    j.BeginObject();
    j.Key("status");
    j.String(c.status);
    if (details) {
      j.Key("detail");
      j.String(c.detail);
      j.Key("durationMs");
      j.Double(c.durationMs);
    }
    j.EndObject();
  }
  j.EndObject();
  j.EndObject();
  body.push_back('\n');

  w.Header().set(http::field::content_type, "application/json; charset=utf-8");
  w.Header().set(http::field::cache_control, "no-store");
  w.WriteHeader(ok ? 200 : 503);
  w.Write(body);
}

Task<std::vector<views::Probe>> Server::collectProbes() {
  const auto checks = co_await runChecks();
  std::vector<views::Probe> out;
  for (auto name : kChecks) {
    const auto& c = checks.at(std::string(name));
    out.push_back(views::Probe{std::string(web::lookupMessage(web::probeNames(), name)), c.status, c.detail, c.durationMs});
  }
  co_return out;
}

}  // namespace qv::server
