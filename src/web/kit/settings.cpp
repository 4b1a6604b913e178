#include "web/kit/settings.hpp"

#include "web/kit/display_time.hpp"

#include <algorithm>

#include "constants/constants.hpp"
#include "core/text.hpp"
#include "db/store.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"

namespace qv::web {

namespace {

constexpr auto kRedisLife = std::chrono::seconds(60);
constexpr auto kLocalLife = std::chrono::seconds(5);

}  // namespace

Settings::Settings(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                   std::shared_ptr<logger::Logger> log, std::shared_ptr<std::atomic<std::uint64_t>> generation)
    : store_(std::move(store)), rdb_(std::move(rdb)), log_(std::move(log)), generation_(std::move(generation)) {
  if (!generation_) generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
}

Task<std::string> Settings::systemConfig(std::string_view key_view, std::string_view def_view) {
  const std::string key(key_view);
  const std::string def(def_view);
  const auto now = std::chrono::steady_clock::now();

  const std::uint64_t gen = generation_->load(std::memory_order_acquire);
  if (gen != seen_) {
    cache_.clear();
    seen_ = gen;
  }
  if (auto it = cache_.find(key); it != cache_.end() && now - it->second.at < kLocalLife) {
    co_return it->second.value.value_or(def);
  }
  // Every page formats its times in the display zone, and nearly every
  // request reads some setting: a stale zone is looked up with it, in the
  // shared cache only, so the hot path never reaches the table for it.
  if (key != constants::KeyDisplayTimeZone && rdb_) {
    const std::string zone_key(constants::KeyDisplayTimeZone);
    const auto zone = cache_.find(zone_key);
    if (zone == cache_.end() || now - zone->second.at >= kLocalLife) {
      auto cached = co_await rdb_->GetString(rdb_->Key("sysconfig", zone_key));
      if (cached && *cached && !(*cached)->empty()) {
        useDisplayZone(**cached);
        if (generation_->load(std::memory_order_acquire) == seen_) cache_[zone_key] = Cached{**cached, now};
      }
    }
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
  if (!known) {
    if (key == constants::KeyDisplayTimeZone) useDisplayZone(def);
    co_return def;
  }
  // The generation may have moved while this read was away; then what was
  // read may predate the change, so it is not kept.
  if (generation_->load(std::memory_order_acquire) == seen_) {
    cache_[key] = Cached{found, now};
  }
  if (key == constants::KeyDisplayTimeZone) useDisplayZone(found.value_or(def));
  co_return found.value_or(def);
}

Task<int> Settings::systemConfigInt(std::string_view key, int def) {
  const std::string v = co_await systemConfig(key, std::to_string(def));
  co_return constants::IntSetting(v, def);
}

Task<std::int64_t> Settings::systemConfigInt64(std::string_view key, std::int64_t def) {
  const std::string v = co_await systemConfig(key, std::to_string(def));
  co_return constants::Int64Setting(v, def);
}

Task<std::vector<std::int64_t>> Settings::systemConfigIntList(std::string_view key, std::string_view def) {
  const std::string v = co_await systemConfig(key, def);
  co_return constants::IntListSetting(v);
}

Task<int> Settings::rateLimitPerMinute() { return systemConfigInt(constants::KeyRateLimitPerMinute, 75); }

Task<int> Settings::dashboardRefreshSeconds() {
  const int n = co_await systemConfigInt(constants::KeyDashboardRefreshSeconds, 60);
  if (n == 0) co_return 0;  // no automatic refresh
  co_return std::clamp(n, 10, 3600);
}

Task<decimal::Decimal> Settings::byokFeePercent() {
  std::string text = co_await systemConfig(constants::KeyBYOKPlatformFeePercent, "5");
  auto d = decimal::Decimal::Parse(TrimSpace(text));
  if (!d || d->Sign() < 0) co_return decimal::Decimal::FromInt(5);
  co_return std::move(*d);
}

Task<std::pair<Duration, Duration>> Settings::paymentWindows() {
  int window = co_await systemConfigInt(constants::KeyPaymentWindowMinutes, 120);
  int grace = co_await systemConfigInt(constants::KeyWebhookGraceMinutes, 60);
  Duration w = window <= 0 ? Duration(std::chrono::hours(2)) : Duration(std::chrono::minutes(window));
  Duration g = grace < 0 ? Duration(0) : Duration(std::chrono::minutes(grace));
  co_return std::pair{w, g};
}

Task<void> Settings::invalidateSystemConfig(std::string_view key) {
  if (rdb_) {
    const std::vector<std::string> keys{rdb_->Key("sysconfig", key)};
    (void)co_await rdb_->Del(keys);
  }
  // After the delete: a worker that read the old entry before it and keeps
  // it only now sees the new generation and throws its copy away.
  generation_->fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace qv::web
