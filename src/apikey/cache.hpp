// The verified keys a process remembers, shared by the API-key services of
// all its workers, so that a call whose key was verified before asks Redis
// nothing.
//
// Every writer that revokes, renames or deletes a key, or disables, closes
// or changes its owner, publishes on the invalidation channel after its
// database write ("k:<key hash>" or "u:<user id>"). The cache drops what a
// message names, and drops everything when its subscription starts afresh.
// It answers only while the subscription vouches for every message
// published more than kTrust ago, so a revoked key or a disabled owner is
// refused everywhere within a second even when the connection to Redis
// fails silently. An entry lives no longer than the Redis entry it was
// read from (or would have been written to), so a change made behind the
// services' back is seen no later than before.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "apikey/apikey.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/logger/logger.hpp"

namespace qv::redis {
class Subscriber;
}

namespace qv::apikey {

// How old the subscription's proof may be while the cache answers.
inline constexpr std::chrono::milliseconds kTrust{800};
// How long the cache remembers when an invalidation came: longer than any
// principal cached in Redis lives (45 seconds).
inline constexpr std::chrono::minutes kInvalidationMemory{2};

class KeyCache {
public:
  using Clock = std::chrono::steady_clock;
  // The time before which every invalidation published has been applied.
  using Vouch = std::function<Clock::time_point()>;

  explicit KeyCache(Vouch vouched) : vouched_(std::move(vouched)) {}
  ~KeyCache();
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // A cache fed by a subscription to channel on the server of redis_url.
  // The subscription's connection runs on ex.
  static Result<std::shared_ptr<KeyCache>> Start(const boost::asio::any_io_executor& ex, std::string_view redis_url,
                                                 std::string channel, std::shared_ptr<logger::Logger> log);

  // The principal of a key hash, while the entry lives and the subscription
  // vouches for the cache.
  std::optional<Principal> Find(std::string_view hash, Clock::time_point now) const;

  // Taken before a key is read from Redis or the database: Put keeps what
  // was read only when no invalidation came in between.
  std::uint64_t Epoch() const noexcept { return epoch_.load(std::memory_order_acquire); }
  void Put(const std::string& hash, const Principal& p, Clock::time_point until, std::uint64_t epoch);

  // Whether a principal cached in Redis, verified at `verified` (wall
  // clock), may be served: not when an invalidation of its key or owner,
  // or of everything (a subscription started afresh, as after Redis came
  // back with an older snapshot), came after it was verified, nor while the
  // subscription does not vouch for the invalidations the cache knows.
  bool Trusts(std::string_view hash, std::string_view user_id, std::chrono::system_clock::time_point verified,
              Clock::time_point now) const;

  // Applies one invalidation message; an unknown one drops everything.
  void Apply(std::string_view message);
  void Clear();

  // The messages writers publish.
  static std::string KeyMessage(std::string_view hash) { return "k:" + std::string(hash); }
  static std::string OwnerMessage(std::string_view user_id) { return "u:" + std::string(user_id); }

private:
  struct Entry {
    Principal principal;
    Clock::time_point until;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> entries;
  };
  static constexpr std::size_t kShards = 16;
  // Entries one shard keeps; past it the shard starts empty again.
  static constexpr std::size_t kShardEntries = 1 << 14;

  Shard& ShardOf(std::string_view hash) const;
  void Drop(const std::function<bool(const std::string&, const Entry&)>& gone);

  // Notes an invalidation of a key (or an owner) now, forgetting those
  // older than kInvalidationMemory.
  using Noted = std::unordered_map<std::string, std::chrono::system_clock::time_point, StringHash, std::equal_to<>>;
  void Note(Noted& where, std::string_view what);

  Vouch vouched_;
  mutable std::mutex notedMu_;
  Noted keysNoted_, ownersNoted_;
  std::chrono::system_clock::time_point allNoted_{};
  mutable std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> epoch_{0};
  std::shared_ptr<redis::Subscriber> sub_;
};

}  // namespace qv::apikey
