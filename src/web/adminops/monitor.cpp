// The live monitor at /admin/monitor with its live part
// (/api/system/admin/live): requests in flight from the live counters and
// every account's circuit from its Redis record. Only the account list is
// read from the database.
#include <chrono>
#include <string_view>
#include <unordered_map>

#include "web/kit/display_time.hpp"
#include "web/adminops/metrics.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"
#include "web/adminops/adminops.hpp"
#include "monitor/monitor.hpp"
#include "pool/pool.hpp"
#include "views/adminops/admin_monitor.hpp"
#include "platform/logger/logger.hpp"
#include "db/store.hpp"

namespace qv::web::adminops {
namespace {

// The counters read per family; the live part is polled every 5 seconds
// by every open monitor tab, so the read stays bounded.
constexpr int kCounterLimit = 200;

}  // namespace

std::string cooldownText(std::chrono::system_clock::time_point until, std::chrono::system_clock::time_point now) {
  if (until.time_since_epoch().count() == 0) return "";
  if (until <= now) return "berlalu";
  return timeOfDayText(std::chrono::time_point_cast<std::chrono::milliseconds>(until));
}

Task<views::AdminMonitorPage> Handlers::monitorPage(const Request& req) {
  views::AdminMonitorPage p;
  Tail tail = opsTail(req);
  p.Header = std::move(tail.Header);
  p.Error = std::move(tail.Error);
  auto accounts = co_await store_->Q().ListAiAccounts();
  if (!accounts) {
    log_->Error("monitor: daftar akun gagal", {{"err", accounts.error()}});
    p.Error = std::string(lookupMessage(adminErrors(), codes::Server));
    p.FiguresKnown = false;
    p.CircuitsKnown = false;
    co_return p;
  }
  std::vector<std::string> ids;
  ids.reserve(accounts->size());
  p.Accounts.reserve(accounts->size());
  for (const auto& a : *accounts) {
    views::MonitorAccount m;
    m.ID = a.ID;
    m.Name = a.Name;
    m.Architecture = a.WireFormat;
    m.Status = std::string(sqlcgen::ToString(a.Status));
    m.StatusTone = std::string(views::accountStatusTone(m.Status));
    ids.push_back(a.ID);
    p.Accounts.push_back(std::move(m));
  }

  // Without the counters (no Redis, or Redis unreadable) nothing is
  // known of the calls in flight: the page says so instead of showing an
  // idle gateway.
  const monitor::Figures figures = co_await monitor::ReadFigures(monitor_, kCounterLimit);
  p.FiguresKnown = figures.Known;
  if (figures.Err) {
    log_->Warn("monitor: baca counter gagal", {{"err", *figures.Err}});
    p.Degraded = true;
  }
  if (figures.Known) {
    p.Global = figures.Counts.Global;
    p.Models.reserve(figures.Counts.Models.size());
    for (const auto& b : figures.Counts.Models) p.Models.push_back({b.Key, b.Count});
    std::unordered_map<std::string_view, std::int64_t> live;
    for (const auto& b : figures.Counts.Accounts) live.emplace(b.Key, b.Count);
    for (auto& a : p.Accounts) {
      const auto it = live.find(a.ID);
      a.Live = it == live.end() ? 0 : it->second;
    }
  }

  // Likewise the circuits: an account without a circuit record is CLOSED
  // only when the records could be read.
  if (!pool_) {
    p.CircuitsKnown = false;
    co_return p;
  }
  pool::CircuitStatesResult circuits = co_await pool_->CircuitStates(std::move(ids));
  if (circuits.Err) {
    log_->Warn("monitor: baca circuit gagal", {{"err", *circuits.Err}});
    p.Degraded = true;
    p.CircuitsKnown = false;
  }
  const auto now = std::chrono::system_clock::now();
  for (auto& a : p.Accounts) {
    const auto it = circuits.States.find(a.ID);
    if (it == circuits.States.end()) {
      if (p.CircuitsKnown) {
        a.Circuit = "CLOSED";
        a.CircuitTone = "success";
      }
      continue;
    }
    a.Circuit = it->second.State;
    a.CircuitTone = std::string(views::circuitTone(a.Circuit));
    a.LastError = it->second.LastError;
    a.Cooldown = cooldownText(it->second.CooldownUntil, now);
  }
  co_return p;
}

Task<void> Handlers::handleAdminMonitor(Request& req, ResponseWriter& w) {
  const views::AdminMonitorPage p = co_await monitorPage(req);
  render(req, w, [&](std::string& out) { views::AdminMonitor(views::Html(out), p); });
}

Task<void> Handlers::handleAdminLive(Request& req, ResponseWriter& w) {
  w.Header().set(http::field::cache_control, "no-store");
  if (req.Header("HX-Request") != "true") {
    w.Header().set(http::field::location, "/admin/monitor");
    w.WriteHeader(303);
    co_return;
  }
  const views::AdminMonitorPage p = co_await monitorPage(req);
  render(req, w, [&](std::string& out) { views::MonitorLive(views::Html(out), p); });
}

}  // namespace qv::web::adminops
