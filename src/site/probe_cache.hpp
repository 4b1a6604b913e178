// The health probes the public pages show, read at most once per period.
//
// Every view of "/" and "/model/catalog" shows the same three probes (a
// PostgreSQL ping and count, a Redis ping, the environment); running them
// anew per view would make every visitor cost the database a count of two
// tables. The cache keeps the last result for a few seconds; when it is
// stale, one caller refreshes it while the others keep getting the stale
// probes, and only while no result exists at all do they wait for that
// refresh. /api/system/health does not go through it and stays live.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "core/async.hpp"
#include "views/records.hpp"

namespace qv::site {

class ProbeCache {
public:
  using Clock = std::chrono::steady_clock;
  using Probes = std::vector<views::Probe>;
  using Refresh = std::function<Task<Probes>()>;

  static constexpr Clock::duration kDefaultPeriod = std::chrono::seconds(3);

  explicit ProbeCache(Clock::duration period = kDefaultPeriod) : period_(period) {}
  ProbeCache(const ProbeCache&) = delete;
  ProbeCache& operator=(const ProbeCache&) = delete;

  // The cached probes, refreshed through refresh when older than the
  // period. A refresh whose caller was cancelled is not kept.
  Task<Probes> Get(Refresh refresh);

private:
  const Clock::duration period_;
  std::mutex mu_;
  std::optional<Probes> value_;
  Clock::time_point at_{};
  bool refreshing_ = false;
};

}  // namespace qv::site
