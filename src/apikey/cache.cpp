#include "apikey/cache.hpp"

#include "platform/redis/subscriber.hpp"

namespace qv::apikey {

KeyCache::~KeyCache() {
  if (sub_) sub_->Close();
}

Result<std::shared_ptr<KeyCache>> KeyCache::Start(const boost::asio::any_io_executor& ex, std::string_view redis_url,
                                                  std::string channel, std::shared_ptr<logger::Logger> log) {
  // The subscriber and the cache point at each other: the cache asks it for
  // its proof, it hands the cache the messages. The subscriber holds the
  // cache weakly, so the cache (and with it the subscriber) goes with its
  // last user.
  auto slot = std::make_shared<std::weak_ptr<redis::Subscriber>>();
  auto cache = std::make_shared<KeyCache>([slot] {
    auto s = slot->lock();
    return s ? s->Vouched() : Clock::time_point{};
  });
  std::weak_ptr<KeyCache> weak = cache;
  redis::Subscriber::Handlers h;
  h.message = [weak](std::string_view m) {
    if (auto c = weak.lock()) c->Apply(m);
  };
  h.subscribed = [weak, log = logger::OrDefault(std::move(log))] {
    if (auto c = weak.lock()) {
      c->Clear();
      log->Debug("apikey: cache kunci mulai baru");
    }
  };
  auto sub = redis::Subscriber::Start(ex, redis_url, std::move(channel), std::move(h));
  if (!sub) return Fail(sub.error());
  *slot = *sub;
  cache->sub_ = std::move(*sub);
  return cache;
}

KeyCache::Shard& KeyCache::ShardOf(std::string_view hash) const {
  return shards_[StringHash{}(hash) % kShards];
}

std::optional<Principal> KeyCache::Find(std::string_view hash, Clock::time_point now) const {
  if (now - vouched_() > kTrust) return std::nullopt;
  Shard& s = ShardOf(hash);
  std::lock_guard lock(s.mu);
  auto it = s.entries.find(hash);
  if (it == s.entries.end() || it->second.until <= now) return std::nullopt;
  return it->second.principal;
}

void KeyCache::Put(const std::string& hash, const Principal& p, Clock::time_point until, std::uint64_t epoch) {
  Shard& s = ShardOf(hash);
  std::lock_guard lock(s.mu);
  // Checked under the shard's lock, which every invalidation takes after
  // moving the epoch: a read that began before an invalidation is never
  // kept after it.
  if (epoch_.load(std::memory_order_acquire) != epoch) return;
  if (s.entries.size() >= kShardEntries) s.entries.clear();
  s.entries.insert_or_assign(hash, Entry{p, until});
}

void KeyCache::Drop(const std::function<bool(const std::string&, const Entry&)>& gone) {
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    std::erase_if(s.entries, [&](const auto& kv) { return gone(kv.first, kv.second); });
  }
}

void KeyCache::Note(Noted& where, std::string_view what) {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(notedMu_);
  if (where.size() >= kShardEntries) {
    std::erase_if(where, [&](const auto& kv) { return now - kv.second > kInvalidationMemory; });
    // Still crowded: everything counts as invalidated now instead, which
    // keeps the record (and the scans under the lock the requests take)
    // small at the price of a few more database reads.
    if (where.size() >= kShardEntries / 2) {
      allNoted_ = now;
      keysNoted_.clear();
      ownersNoted_.clear();
    }
  }
  where.insert_or_assign(std::string(what), now);
}

bool KeyCache::Trusts(std::string_view hash, std::string_view user_id, std::chrono::system_clock::time_point verified,
                      Clock::time_point now) const {
  if (now - vouched_() > kTrust) return false;
  std::lock_guard lock(notedMu_);
  if (verified <= allNoted_) return false;
  if (auto it = keysNoted_.find(hash); it != keysNoted_.end() && verified <= it->second) return false;
  if (auto it = ownersNoted_.find(user_id); it != ownersNoted_.end() && verified <= it->second) return false;
  return true;
}

void KeyCache::Apply(std::string_view message) {
  if (message.starts_with("k:")) {
    const std::string_view hash = message.substr(2);
    Note(keysNoted_, hash);
    epoch_.fetch_add(1, std::memory_order_acq_rel);
    Shard& s = ShardOf(hash);
    std::lock_guard lock(s.mu);
    if (auto it = s.entries.find(hash); it != s.entries.end()) s.entries.erase(it);
    return;
  }
  if (message.starts_with("u:")) {
    const std::string_view user = message.substr(2);
    Note(ownersNoted_, user);
    Drop([user](const std::string&, const Entry& e) { return e.principal.UserID == user; });
    return;
  }
  Clear();
}

void KeyCache::Clear() {
  {
    std::lock_guard lock(notedMu_);
    allNoted_ = std::chrono::system_clock::now();
    keysNoted_.clear();
    ownersNoted_.clear();
  }
  Drop([](const std::string&, const Entry&) { return true; });
}

}  // namespace qv::apikey
