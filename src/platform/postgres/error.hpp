// The typed payload of an error the server reported for a statement, so
// callers can tell a unique violation or a serialization failure apart
// from other failures:
//   if (auto* se = err.As<qv::postgres::ServerError>(); se && se->sqlstate == "23505") ...
#pragma once

#include <string>

namespace qv::postgres {

struct ServerError {
  std::string sqlstate;    // five-character code, "23505"
  std::string message;     // the server's primary message
  std::string constraint;  // the violated constraint, when the server names one
};

}  // namespace qv::postgres
