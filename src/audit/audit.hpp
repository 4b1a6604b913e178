// The admin audit trail: one row per administrative action, member change,
// checkout or top-up, and per account closed by the close-inactive job.
// Every text is made storable before it is written (NUL and bytes that are
// not UTF-8 become U+FFFD), so what a caller typed never costs the entry.
// An action that must not stand without its entry writes it with Write in
// its own transaction; Record is for entries written after the fact, whose
// failure is logged and returned.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/error.hpp"
#include "db/store.hpp"
#include "platform/logger/logger.hpp"

namespace qv::audit {

struct Entry {
  std::string AdminID{};     // the acting user; empty for the system (jobs)
  std::string AdminEmail{};  // their address at the time, kept when the account goes
  std::string Action{};      // dotted action name, "model.create"; nothing is written without one
  std::string TargetType{};  // kind of object acted on, stored as given
  std::string TargetID{};
  std::string Reason{};
  // The object's state before and after the action, as JSON text (for
  // example boost::json::serialize of a value). Absent, or text that is not
  // JSON, stores NULL.
  std::optional<std::string> Before{};
  std::optional<std::string> After{};
  std::string IP{};         // the client address; a port after it is not stored; cut to 64 bytes
  std::string UserAgent{};  // stored cut to 255 bytes
};

// s as a text column can hold it: NUL and each run of bytes that are not
// UTF-8 become U+FFFD.
std::string Storable(std::string_view s);

class Writer {
public:
  Writer(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log);

  // Inserts the entry on the store's pool, outside any transaction of the
  // caller. Empty texts other than the target type store NULL. A failure
  // is logged at error level and returned. The entry is copied before
  // this returns.
  Task<Result<void>> Record(const Entry& e) const;
  // g++ 12 destroys an aggregate built in braces inside a co_await
  // expression twice: name the entry first.
  Task<Result<void>> Record(Entry&&) const = delete;

  // Inserts the entry with q, the queries of the caller's transaction, so
  // that the action and its entry commit together; the failure comes back
  // (the caller rolls back) and is logged. An entry without an action is
  // refused.
  Task<Result<void>> Write(const sqlcgen::Queries& q, const Entry& e) const;
  Task<Result<void>> Write(const sqlcgen::Queries& q, Entry&&) const = delete;

private:
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<logger::Logger> log_;
};

// A writer on the store; a null logger means the process default.
std::shared_ptr<Writer> New(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log = nullptr);

}  // namespace qv::audit
