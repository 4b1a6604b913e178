// The live monitor: how many relayed chat calls are running right now, in
// total, per upstream account (or per user's own provider key) and per
// model. The counters live in Redis only:
//   <ns>:live:global
//   <ns>:live:account:<account key>   (account id, or "byok:<key id>")
//   <ns>:live:model:<slug>
// Each is a decimal integer that never goes below 0 and lives 6 hours after
// its last change, so a count left behind by a process that died mid-call
// fades on its own (or at the next Reconcile).
//
// The service holds no state beyond its script text and is shared by every
// task. Redis failures are returned, never logged here.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"

namespace qv::monitor {

// One counter as the admin monitor shows it: the model slug or the account
// key, without the key's prefix.
struct Bucket {
  std::string Key;
  std::int64_t Count = 0;

  bool operator==(const Bucket&) const = default;
};

// The three counters one change touched, after it.
struct Counts {
  std::int64_t Global = 0;
  std::int64_t Account = 0;
  std::int64_t Model = 0;

  bool operator==(const Counts&) const = default;
};

// What Read gives: the global count and the positive model and account
// counters, each list by count (largest first), then key.
struct Reading {
  std::int64_t Global = 0;
  std::vector<Bucket> Models;
  std::vector<Bucket> Accounts;
};

// What the admin monitor can tell of the calls in flight. Without a counter
// service, or when Redis cannot be read, nothing is known: the figures are
// then unknown, never zeros that would read as an idle gateway.
struct Figures {
  bool Known = false;
  Reading Counts;            // only when Known
  std::optional<Error> Err;  // why the counters could not be read; absent without a service

  // An account key's count: 0 for a key without a counter; nothing while
  // unknown.
  std::optional<std::int64_t> Account(std::string_view key) const;
};

// What Reconcile did.
struct ReconcileResult {
  std::int64_t Global = 0;      // the global count afterwards
  std::int64_t AccountSum = 0;  // sum of the positive account counters
  std::int64_t Deleted = 0;     // counters at 0 or below that were removed
  bool Corrected = false;       // the global count was set to the sum
};

// The life every counter gets at every change.
inline constexpr std::chrono::hours kCounterLife{6};
// How long the counting-out of a call may take once its request is over.
inline constexpr std::chrono::seconds kLeaveTimeout{5};

class LiveCall;

class Service : public std::enable_shared_from_this<Service> {
public:
  Service(std::shared_ptr<redis::Client> rdb, std::shared_ptr<logger::Logger> log, std::string script);

  // Counts a call as started / ended. An empty slug or account key changes
  // nothing and gives three zeros.
  Task<Result<Counts>> Enter(std::string slug, std::string account);
  Task<Result<Counts>> Leave(std::string slug, std::string account);

  // Enter, and a guard that counts the call out again when it is dropped
  // (or Done is called), on every way out of the request. The counting out
  // runs as a task of its own on the guard's executor, with its own
  // 5-second limit: a client that goes away, which cancels the request's
  // task, still leaves the counters as they were before the call. Enter is
  // awaited to its answer even then, so a count raised on the server always
  // gets its guard. A failed
  // Enter is logged at debug level ("monitor: enter gagal") and gives a
  // guard that does nothing; a failed Leave is logged the same way
  // ("monitor: leave gagal").
  Task<LiveCall> Track(std::string slug, std::string account);
  // The guard of a call already counted in by another step (the account
  // pool counts a chat call in with its choice of account): it only counts
  // the call out, as Track's guard does.
  LiveCall Adopt(boost::asio::any_io_executor ex, std::string slug, std::string account);

  // The global count; 0 for a missing key.
  Task<Result<std::int64_t>> Global();

  // The global count and the positive model and account counters, each
  // family scanned up to limit keys (200 when limit <= 0). When more keys
  // match than the limit, which of them are read is not defined.
  Task<Result<Reading>> Read(int limit);

  // Removes counters at 0 or below and sets the global count to the sum of
  // the account counters when it differs; each family is scanned up to
  // limit keys (2000 when limit < 1). Not atomic: a call that starts
  // between a counter's read and its removal loses its count (its Leave
  // then stops at 0).
  Task<Result<ReconcileResult>> Reconcile(int limit);

  // Keys, exposed for the admin pages and tests.
  std::string GlobalKey() const;
  std::string AccountKey(std::string_view account) const;
  std::string ModelKey(std::string_view slug) const;

private:
  friend class LiveCall;

  Task<Result<Counts>> bump(int delta, std::string slug, std::string account);
  // Leave under its own time limit, failures logged; run detached.
  static Task<void> leaveDetached(std::shared_ptr<Service> self, std::string slug, std::string account);
  Task<Result<std::vector<Bucket>>> readCounters(std::string pattern, int limit);
  // Removes the counters of keys at 0 or below; adds up the positive ones.
  Task<Result<void>> sweepFamily(const std::vector<std::string>& keys, std::int64_t& sum, std::int64_t& deleted);

  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<logger::Logger> log_;
  std::string script_;
  std::chrono::milliseconds ttl_;
};

// The counters for the admin monitor (Read, each family up to limit keys);
// svc may be null.
Task<Figures> ReadFigures(std::shared_ptr<Service> svc, int limit);

// The counter key without its prefix: the part after the last ":model:",
// else after the last ":account:", else the key itself.
std::string shortKey(std::string_view key);

// The live monitor over the Redis client, or the script loader's error when
// "live.lua" cannot be read (the server then runs without it). A null
// logger means the process default.
Result<std::shared_ptr<Service>> New(std::shared_ptr<redis::Client> rdb, std::shared_ptr<logger::Logger> log = nullptr);

// One running call, counted in. Moves; counts out once, when Done is called
// or the last owner drops it.
class LiveCall {
public:
  LiveCall() = default;
  LiveCall(LiveCall&& o) noexcept;
  LiveCall& operator=(LiveCall&& o) noexcept;
  LiveCall(const LiveCall&) = delete;
  LiveCall& operator=(const LiveCall&) = delete;
  ~LiveCall();

  // Starts the counting out now (detached, as on drop).
  void Done();
  // The counting out as a step of the caller's own script (lua/lib/live.lua)
  // instead: the guard counts out no more. Nothing when it was not counting.
  std::optional<redis::ScriptStep> TakeLeave();
  // True while the call is counted in.
  bool Active() const noexcept { return svc_ != nullptr; }

private:
  friend class Service;
  LiveCall(std::shared_ptr<Service> svc, boost::asio::any_io_executor ex, std::string slug, std::string account)
      : svc_(std::move(svc)), ex_(std::move(ex)), slug_(std::move(slug)), account_(std::move(account)) {}

  std::shared_ptr<Service> svc_;
  boost::asio::any_io_executor ex_;
  std::string slug_;
  std::string account_;
};

}  // namespace qv::monitor
