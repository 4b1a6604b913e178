// Runtime settings as a worker reads them, through two caches: Redis,
// shared by every process on the namespace (entries live 60 seconds; one
// miss reloads every row), and in front of it the worker's own copy of
// what it read in the last few seconds, so a hot setting (the rate limit,
// read on every API call) costs no round trip. A change made here drops
// the Redis entry and every worker's copies of this process at once;
// other processes see it when their entries expire.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/duration.hpp"
#include "platform/decimal/decimal.hpp"

namespace qv::db {
class Store;
}
namespace qv::logger {
class Logger;
}
namespace qv::redis {
class Client;
}

namespace qv::web {

class Settings {
public:
  // generation is shared by every worker of the process: a change bumps
  // it, and each worker drops its copies when it sees a new value. Any of
  // store and rdb may be absent.
  Settings(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb, std::shared_ptr<logger::Logger> log,
           std::shared_ptr<std::atomic<std::uint64_t>> generation);

  // A setting's text, or the default when it has no row; typed forms give
  // the default for text that does not parse.
  Task<std::string> systemConfig(std::string_view key, std::string_view def);
  Task<int> systemConfigInt(std::string_view key, int def);
  Task<std::int64_t> systemConfigInt64(std::string_view key, std::int64_t def);
  Task<std::vector<std::int64_t>> systemConfigIntList(std::string_view key, std::string_view def);
  Task<int> rateLimitPerMinute();
  // 0 (no automatic refresh), else clamped to 10..3600 seconds.
  Task<int> dashboardRefreshSeconds();
  // The platform fee of own-key calls beyond their quota, in percent (5
  // when unreadable or negative).
  Task<decimal::Decimal> byokFeePercent();
  // How long a new payment may stay unpaid, and how late its webhook may
  // still come (2 h / 1 h when unusable).
  Task<std::pair<Duration, Duration>> paymentWindows();
  // Makes the next read of the key go to the database (this process at
  // once; other processes when their cache entry expires).
  Task<void> invalidateSystemConfig(std::string_view key);

private:
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;

  struct Cached {
    std::optional<std::string> value;  // nothing: the key has no row
    std::chrono::steady_clock::time_point at;
  };
  std::unordered_map<std::string, Cached> cache_;
  std::uint64_t seen_ = 0;  // the generation cache_ belongs to
};

}  // namespace qv::web
