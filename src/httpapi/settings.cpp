// Runtime settings through two caches: Redis, shared by every process on
// the namespace (entries live 60 seconds; one miss reloads every row), and
// in front of it each worker's own copy of what it read in the last few
// seconds, so a hot setting (the rate limit, read on every API call) costs
// no round trip. A change made here drops the Redis entry and every
// worker's copies of this process at once; other processes see it when
// their entries expire.
#include <algorithm>

#include "constants/constants.hpp"
#include "httpapi/server.hpp"

namespace qv::httpapi {

namespace {

constexpr auto kRedisLife = std::chrono::seconds(60);
constexpr auto kLocalLife = std::chrono::seconds(5);

}  // namespace

Task<std::string> Server::systemConfig(std::string_view key_view, std::string_view def_view) {
  const std::string key(key_view);
  const std::string def(def_view);
  const auto now = std::chrono::steady_clock::now();

  const std::uint64_t gen = shared_->settingsGeneration.load(std::memory_order_acquire);
  if (gen != settingsGeneration_) {
    settings_.clear();
    settingsGeneration_ = gen;
  }
  if (auto it = settings_.find(key); it != settings_.end() && now - it->second.at < kLocalLife) {
    co_return it->second.value.value_or(def);
  }

  std::optional<std::string> found;
  bool known = false;
  if (rdb_) {
    auto cached = co_await rdb_->GetString(rdb_->Key("sysconfig", key));
    if (cached && *cached && !(*cached)->empty()) {
      found = std::move(**cached);
      known = true;
    }
  }
  if (!known && store_) {
    auto rows = co_await store_->Q().ListSystemConfigs();
    if (!rows) {
      log_->Warn("sysconfig: baca DB gagal", {{"err", rows.error()}});
      co_return def;
    }
    for (const auto& row : *rows) {
      if (rdb_) {
        // A failed refresh only costs the next reader a database read.
        (void)co_await rdb_->SetString(rdb_->Key("sysconfig", row.Key), row.Value, kRedisLife);
      }
      if (row.Key == key) found = row.Value;
    }
    known = true;
  }
  if (!known) co_return def;
  // The generation may have moved while this read was away; then what was
  // read may predate the change, so it is not kept.
  if (shared_->settingsGeneration.load(std::memory_order_acquire) == settingsGeneration_) {
    settings_[key] = CachedSetting{found, now};
  }
  co_return found.value_or(def);
}

Task<int> Server::systemConfigInt(std::string_view key, int def) {
  const std::string v = co_await systemConfig(key, std::to_string(def));
  co_return constants::IntSetting(v, def);
}

Task<std::int64_t> Server::systemConfigInt64(std::string_view key, std::int64_t def) {
  const std::string v = co_await systemConfig(key, std::to_string(def));
  co_return constants::Int64Setting(v, def);
}

Task<std::vector<std::int64_t>> Server::systemConfigIntList(std::string_view key, std::string_view def) {
  const std::string v = co_await systemConfig(key, def);
  co_return constants::IntListSetting(v);
}

Task<int> Server::rateLimitPerMinute() { return systemConfigInt(constants::KeyRateLimitPerMinute, 75); }

Task<int> Server::dashboardRefreshSeconds() {
  const int n = co_await systemConfigInt(constants::KeyDashboardRefreshSeconds, 60);
  co_return std::clamp(n, 10, 3600);
}

Task<void> Server::invalidateSystemConfig(std::string_view key) {
  if (rdb_) {
    const std::vector<std::string> keys{rdb_->Key("sysconfig", key)};
    (void)co_await rdb_->Del(keys);
  }
  // After the delete: a worker that read the old entry before it and keeps
  // it only now sees the new generation and throws its copy away.
  shared_->settingsGeneration.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace qv::httpapi
