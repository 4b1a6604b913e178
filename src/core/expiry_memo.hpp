// Remembers, per key, until when something done for that key needs no
// doing again: a once-a-minute stamp skips its round trip while the key's
// time has not run out. Safe to share between threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv {

class ExpiryMemo {
public:
  using Clock = std::chrono::steady_clock;

  // Keys kept at most; past it, the expired ones are dropped first.
  explicit ExpiryMemo(std::size_t capacity = 4096) : capacity_(capacity) {}

  // True while the key's time set by Mark has not run out at now.
  bool Fresh(const std::string& key, Clock::time_point now) const {
    std::lock_guard lock(mu_);
    auto it = until_.find(key);
    return it != until_.end() && now < it->second;
  }

  void Mark(const std::string& key, Clock::time_point until, Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (until_.size() >= capacity_ && !until_.contains(key)) {
      std::erase_if(until_, [&](const auto& e) { return e.second <= now; });
      // Still full of live keys: the oldest knowledge goes, which only
      // costs that key one round trip more.
      if (until_.size() >= capacity_) until_.clear();
    }
    until_[key] = until;
  }

private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> until_;
};

}  // namespace qv
