// One libpq connection in non-blocking mode, its socket watched by Asio.
// Internal to the postgres package: the pool hands a Conn to one task at a
// time, so a Conn is never used concurrently.
#pragma once

#include <libpq-fe.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/postgres/config.hpp"
#include "platform/postgres/dbtx.hpp"

namespace qv::postgres::detail {

class Conn {
public:
  using Clock = std::chrono::steady_clock;

  // Connects without blocking the calling thread: host names are resolved
  // by Asio, and the startup exchange is driven by socket readiness. The
  // session's time zone is UTC.
  static Task<Result<std::unique_ptr<Conn>>> Open(boost::asio::any_io_executor ex, const ConnConfig& cfg);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement as a prepared statement, preparing it on first use
  // on this connection.
  Task<Result<ResultSet>> Exec(std::string_view sql, std::span<const Param> params);
  // Runs one statement once, without keeping it prepared.
  Task<Result<ResultSet>> ExecOnce(std::string_view sql, std::span<const Param> params);
  // An empty statement: one round trip that proves the session answers.
  Task<Result<void>> Ping();

  // Idle, healthy and in no transaction: fit to go back to the pool.
  bool Reusable() const noexcept;
  // Left by its caller in a state the pool can still clean up: a statement
  // cut short (its result still due), or an open transaction.
  bool Recoverable() const noexcept;
  // Brings a recoverable connection back to idle: finishes sending what
  // was cut short, asks the server to stop the statement and waits for
  // that, reads and drops what is still due and rolls back an open
  // transaction. The caller bounds it (WithTimeout) and closes the
  // connection on failure.
  Task<Result<void>> Recover();
  // Inside a transaction block (open or failed).
  bool InTransaction() const noexcept;
  // Checks an idle connection without waiting: true when the server has
  // closed it (or sent something it should not have), which marks it broken.
  bool PeerClosed() noexcept;
  // Marks the connection unfit for reuse; the pool closes it on release.
  void Discard() noexcept { broken_ = true; }
  bool Broken() const noexcept { return broken_; }

  Clock::time_point created() const noexcept { return created_; }
  Clock::time_point last_used() const noexcept { return last_used_; }

private:
  Conn(boost::asio::any_io_executor ex, PGconn* pg);

  // What one round trip sends.
  struct Request {
    enum Kind { Prepare, Prepared, Once, Empty } kind;
    const char* name = nullptr;  // statement name: Prepare, Prepared
    const char* sql = nullptr;   // statement text: Prepare, Once
    int nparams = 0;
    const char* const* values = nullptr;
  };

  // Statement text → server-side statement name. Statement texts come from
  // the program, never from input, so the set is small and fixed.
  using Statements = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

  // The prepared statement of this text, or null.
  Statements::value_type* FindStatement(std::string_view sql);
  Task<Result<ResultSet>> Roundtrip(Request req, bool touch);
  Task<Result<void>> Flush(bool cancelable);
  Task<Result<PGresult*>> Collect(bool cancelable);
  bool TlsPending() const noexcept;
  Error Broken(std::string_view context);
  void Abandon();

  PGconn* pg_;
  boost::asio::generic::stream_protocol::socket sock_;
  Statements statements_;
  // Statements found before, by where their text lay. The program's
  // statement texts are constants, so a text comes at the same address
  // every time; a hit then costs one comparison of the text rather than
  // hashing it (most are hundreds of bytes). Another text met at a known
  // address only misses. Emptied whenever a statement is dropped.
  struct Seen {
    const char* text = nullptr;
    Statements::value_type* statement = nullptr;
  };
  std::array<Seen, 32> seen_{};
  std::uint64_t next_statement_ = 0;
  bool broken_ = false;
  // A statement was cut short by its caller; see Recoverable.
  bool interrupted_ = false;
  Clock::time_point created_;
  Clock::time_point last_used_;
};

}  // namespace qv::postgres::detail
