// One worker's board of live figures: the calls it has in flight (in all,
// per model and per account), how often it put each account first for a
// model lately, and the accounts whose circuit it knows to need a look;
// beside them, the same figures of every other worker as last published.
//
// A worker counts on its own board only, on its own loop, with no Redis
// round trip; its publisher writes the board's fields once a second and
// brings back everyone else's (monitor::Service). Not thread-safe: one
// board belongs to one single-threaded loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qv::monitor {

// How long a selection count lasts after it last rose.
inline constexpr std::chrono::seconds kPickWindow{300};

class Board {
public:
  using Clock = std::chrono::steady_clock;
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // A call counted in / out. Out never goes below 0. Empty texts count
  // nothing.
  void Enter(std::string_view slug, std::string_view account);
  void Leave(std::string_view slug, std::string_view account);

  // The account put first for the model: its selection count rises by one
  // and lasts kPickWindow from now.
  void Pick(std::string_view slug, std::string_view account, Clock::time_point now);
  // The deployment's selection count: this worker's (unless lapsed) and
  // every other worker's as last published.
  std::int64_t Picks(std::string_view slug, std::string_view account, Clock::time_point now) const;

  // The account's circuit needs a look before a call (a failure or an open
  // circuit was seen), or no more (it read closed with no failure).
  void Suspect(std::string_view account);
  void Clear(std::string_view account);
  // By this worker, or by any other in its last publication.
  bool Suspected(std::string_view account) const;
  // The accounts this worker suspects.
  std::vector<std::string> OwnSuspects() const;

  // This worker's figures as fields of its publication (in-flight figures
  // above 0, selection counts not lapsed, suspects).
  Fields Publication(Clock::time_point now) const;
  // Everyone else's publications, replacing the last ones.
  void SetOthers(const std::vector<Fields>& others);

  // The calls in flight, deployment-wide: every other worker's as last
  // published plus this worker's now.
  std::int64_t Global() const;
  std::int64_t Model(std::string_view slug) const;
  std::int64_t Account(std::string_view account) const;
  // Every model and account with a count above 0, with its count.
  std::vector<std::pair<std::string, std::int64_t>> Models() const;
  std::vector<std::pair<std::string, std::int64_t>> Accounts() const;

private:
  struct Pick_ {
    std::int64_t count = 0;
    Clock::time_point last{};
  };
  using Counts = std::unordered_map<std::string, std::int64_t>;

  static std::string pickKey(std::string_view slug, std::string_view account);
  static void move(Counts& m, std::string_view key, int delta);
  static std::int64_t at(const Counts& m, std::string_view key);
  static std::vector<std::pair<std::string, std::int64_t>> merged(const Counts& own, const Counts& others);

  std::int64_t global_ = 0;
  Counts models_;
  Counts accounts_;
  std::unordered_map<std::string, Pick_> picks_;
  std::unordered_set<std::string> suspects_;

  std::int64_t othersGlobal_ = 0;
  Counts othersModels_;
  Counts othersAccounts_;
  Counts othersPicks_;
  std::unordered_set<std::string> othersSuspects_;
};

}  // namespace qv::monitor
