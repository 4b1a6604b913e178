// The live monitor at /admin/monitor: requests in flight over the whole
// gateway, per AI account and per model, and every account's circuit
// breaker. The live part refreshes itself every 5 seconds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

// A model with requests in flight.
struct MonitorBucket {
  std::string Name{};
  std::int64_t Count = 0;
};

struct MonitorAccount {
  std::string ID{};
  std::string Name{};
  std::string Architecture{};
  std::string Status{};
  std::string StatusTone{};
  std::string Circuit{};  // empty while unknown
  std::string CircuitTone{};
  std::string Cooldown{};  // "14:07:30", "berlalu" or empty
  std::int64_t Live = 0;
  std::string LastError{};
};

struct AdminMonitorPage {
  AdminHeader Header{};
  std::string Error{};
  std::int64_t Global = 0;
  std::vector<MonitorBucket> Models{};
  std::vector<MonitorAccount> Accounts{};
  bool Degraded = false;  // some live data was unreadable
  // Whether the live counters and the circuits could be read at all: what
  // cannot be read is shown as unavailable, never as zeros or CLOSED.
  bool FiguresKnown = true;
  bool CircuitsKnown = true;
};

// Badge tones of an account status and of a circuit state.
std::string_view accountStatusTone(std::string_view status) noexcept;
std::string_view circuitTone(std::string_view circuit) noexcept;
// Accounts with requests in flight; accounts whose circuit is exactly OPEN.
std::int64_t countLiveAccounts(std::span<const MonitorAccount> accounts) noexcept;
std::int64_t countOpenAccounts(std::span<const MonitorAccount> accounts) noexcept;

void monitorCard(Html h, std::string_view label, std::string_view value, std::string_view hint, bool live);
void AdminMonitor(Html h, const AdminMonitorPage& p);
// The live part alone.
void MonitorLive(Html h, const AdminMonitorPage& p);

}  // namespace qv::views
