// The admin audit trail: one row per administrative action, member change,
// checkout or top-up, and per account closed by the close-inactive job.
// Writing the trail never fails or blocks the action it records: a failed
// write is logged and forgotten.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "db/store.hpp"
#include "platform/logger/logger.hpp"

namespace qv::audit {

struct Entry {
  std::string AdminID{};     // the acting user; empty for the system (jobs)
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

class Writer {
public:
  Writer(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log);

  // Inserts the entry on the store's pool, outside any transaction of the
  // caller. Empty texts other than the target type store NULL. Failures
  // are logged at error level, never returned. The entry is copied before
  // this returns.
  Task<void> Record(const Entry& e) const;
  // g++ 12 destroys an aggregate built in braces inside a co_await
  // expression twice: name the entry first.
  Task<void> Record(Entry&&) const = delete;

private:
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<logger::Logger> log_;
};

// A writer on the store; a null logger means the process default.
std::shared_ptr<Writer> New(std::shared_ptr<db::Store> store, std::shared_ptr<logger::Logger> log = nullptr);

}  // namespace qv::audit
