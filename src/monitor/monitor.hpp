// The live monitor: how many relayed chat calls are running right now, in
// total, per upstream account (or per user's own provider key) and per
// model, across every process of the deployment.
//
// Each worker counts its own calls in memory (Board), with no Redis round
// trip per call. Once a second its publisher writes the worker's figures
// as one hash, <ns>:{<worker id>}:live, which lives 3 seconds (a dead
// process's figures fade on their own), and reads every worker's hash back
// (SCAN over every primary) into the deployment-wide view. What other
// workers count therefore reaches this one about a second late; this
// worker's own calls count at once. The same publication carries the
// account pool's selection counts and the accounts whose circuit needs a
// look (pool.hpp).
//
// One Service belongs to one worker and its single-threaded loop: counting
// and publishing run there, never from another thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <stop_token>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "monitor/board.hpp"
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
  std::int64_t Global = 0;      // the calls in flight afterwards
  std::int64_t AccountSum = 0;  // sum of the positive account counts
  std::int64_t Deleted = 0;     // publications removed (always 0: they fade)
  bool Corrected = false;       // never: there is no shared count to correct
};

// How often a worker publishes, and how long a publication lives.
inline constexpr std::chrono::seconds kPublishEvery{1};
inline constexpr std::chrono::seconds kPublicationLife{3};

class LiveCall;

class Service : public std::enable_shared_from_this<Service> {
public:
  Service(std::shared_ptr<redis::Client> rdb, std::shared_ptr<logger::Logger> log, std::string script);

  // Counts a call as started / ended on this worker; the deployment-wide
  // counts afterwards (other workers as last read). An empty slug or
  // account key changes nothing and gives three zeros. Never fails.
  Task<Result<Counts>> Enter(std::string slug, std::string account);
  Task<Result<Counts>> Leave(std::string slug, std::string account);

  // Enter, and a guard that counts the call out again when it is dropped
  // (or Done is called), on every way out of the request: a client that
  // goes away, or a handler that throws, still counts out exactly once.
  Task<LiveCall> Track(std::string slug, std::string account);
  // The same without a coroutine: the call is counted in now.
  LiveCall Count(std::string slug, std::string account);
  // The guard of a call already counted in: it only counts the call out.
  LiveCall Adopt(boost::asio::any_io_executor ex, std::string slug, std::string account);

  // The calls in flight, deployment-wide, after a fresh read of every
  // publication.
  Task<Result<std::int64_t>> Global();

  // Reads every publication afresh (up to limit workers; 200 when
  // limit <= 0) and gives the deployment-wide figures: the calls in flight
  // and the positive model and account counts, each list by count (largest
  // first), then key.
  Task<Result<Reading>> Read(int limit);

  // Nothing left to repair: publications fade on their own. Reports the
  // deployment-wide figures as Read sees them.
  Task<Result<ReconcileResult>> Reconcile(int limit);

  // This worker's board: its own counts and the others' as last read.
  Board& Live() noexcept { return board_; }

  // Writes this worker's publication (removes it when there is nothing to
  // say).
  Task<Result<void>> Publish();
  // Reads every other worker's publication into the board.
  Task<Result<void>> Refresh();
  // Publishes and refreshes once a second on ex until stop is requested
  // (or the service is gone); before each publication, tick runs (the
  // account pool's look at the circuits it suspects). Failures are logged
  // at debug level ("monitor: publikasi gagal") and the loop goes on.
  void Start(boost::asio::any_io_executor ex, std::stop_token stop, std::function<Task<void>()> tick = {});

  // This worker's publication key.
  const std::string& PublicationKey() const noexcept { return key_; }

private:
  friend class LiveCall;

  Counts counts(std::string_view slug, std::string_view account) const;
  Task<Result<std::vector<Board::Fields>>> collect(int limit);
  static Task<void> loop(std::weak_ptr<Service> weak, std::stop_token stop, std::function<Task<void>()> tick);

  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<logger::Logger> log_;
  std::string script_;
  std::string key_;
  std::string registry_;
  std::string life_arg_;
  Board board_;
};

// The figures for the admin monitor (Read, up to limit publications); svc
// may be null.
Task<Figures> ReadFigures(std::shared_ptr<Service> svc, int limit);

// The live monitor of one worker over its Redis client, or the script
// loader's error when "live_publish.lua" cannot be read (the server then runs
// without it). A null logger means the process default.
Result<std::shared_ptr<Service>> New(std::shared_ptr<redis::Client> rdb, std::shared_ptr<logger::Logger> log = nullptr);

// One running call, counted in. Moves; counts out once, when Done is called
// or the last owner drops it, on the worker that counted it in.
class LiveCall {
public:
  LiveCall() = default;
  LiveCall(LiveCall&& o) noexcept;
  LiveCall& operator=(LiveCall&& o) noexcept;
  LiveCall(const LiveCall&) = delete;
  LiveCall& operator=(const LiveCall&) = delete;
  ~LiveCall();

  // Counts the call out now (as on drop).
  void Done();
  // Counts the call out now. Calls are counted in memory, so there is no
  // step for a caller's script: always nothing.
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
