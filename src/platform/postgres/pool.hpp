// The PostgreSQL connection pool: libpq in non-blocking mode, each socket
// watched by Asio, so no statement ever blocks a loop thread.
//
// Connections are made lazily up to the maximum and kept at least at the
// minimum (refilled as soon as one is closed); one is closed when it
// reaches its lifetime or has been idle too long, and idle ones are probed,
// one at a time, on every health-check period. A task that finds every
// connection busy waits its turn (first come, first served) until one is
// free, it is cancelled or its WithTimeout deadline passes. Connections are
// opened by the pool's own tasks, so one that a cancelled caller asked for
// still serves the next. A connection left mid-statement or inside a
// transaction by a cancelled caller is cleaned up in the background (the
// statement stopped, the transaction rolled back) and kept; one whose state
// is unknown (a broken socket) is closed, never reused.
//
// A pool may be used from any thread. In a server, each worker makes its
// own pool, with its share of the maximum, on its own io_context.
//
// Every session pins ISO dates, UTF-8, standard strings and UTC. Values
// travel as text both ways.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "platform/postgres/dbtx.hpp"
#include "platform/postgres/error.hpp"

namespace qv::postgres {

// COMMIT of a transaction that had already failed: the server rolled it back.
inline const Sentinel ErrTxCommitRollback{"commit unexpectedly resulted in rollback"};

class Pool final : public DBTX {
public:
  struct Impl;
  explicit Pool(std::shared_ptr<Impl> impl);
  // Closes the pool.
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes a connection, runs the statement, gives the connection back.
  Task<Result<ResultSet>> Query(std::string_view sql, std::span<const Param> params) override;

  using TxFunc = std::function<Task<Result<void>>(DBTX&)>;

  // Runs fn inside one transaction on one connection. fn's DBTX belongs to
  // the calling task and must not be used after Tx returns.
  //  - BEGIN fails: that error, unchanged.
  //  - fn returns an error: ROLLBACK, and fn's error unchanged.
  //  - fn throws: ROLLBACK, and the exception goes on to the caller.
  //  - the calling task is cancelled: the transaction is rolled back in the
  //    background (the connection is kept when that works, closed when not)
  //    and the result is fn's error or ErrCanceled.
  //  - otherwise COMMIT, and its result; ErrTxCommitRollback when fn let a
  //    failed statement pass, so the server rolled back instead.
  Task<Result<void>> Tx(TxFunc fn);

  // Closes idle connections now and busy ones as they come back; waiting
  // and later calls fail. Safe to call more than once, and from any thread.
  void Close();

private:
  std::shared_ptr<Impl> impl_;
};

// Opens a pool on a database URL (postgres://... or key=value, by libpq's
// rules) and checks it with a ping within 5 seconds. A maximum above 0
// replaces the URL's pool_max_conns, which in turn replaces the default
// (the number of CPUs, at least 4); a minimum above 0 replaces 1; the
// lifetime (30m), idle time (5m) and health-check period (1m) are replaced
// by positive arguments. The other pool options a URL may carry are
// checked and then ignored.
Task<Result<std::shared_ptr<Pool>>> NewWithOptions(std::string url, std::int32_t max_conns, std::int32_t min_conns,
                                                   Duration lifetime, Duration idle_time, Duration health_period);

// NewWithOptions with the last four settings left at their defaults.
Task<Result<std::shared_ptr<Pool>>> New(std::string url, std::int32_t max_conns);

}  // namespace qv::postgres
