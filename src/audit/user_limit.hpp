// How many audited actions one user may take in a window. Every such
// action writes an entry into the admin audit log, so a user who repeats
// one (a workspace rename in a loop) would otherwise fill the log that
// administrators read. Past the limit the action is refused: an action
// without its entry is never an option.
//
// The count lives in Redis (a fixed window that starts with the user's
// first action), so it holds across every server process. Redis trouble
// refuses nothing and is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"

namespace qv::audit {

struct UserLimits {
  std::int64_t PerWindow = 20;
  std::chrono::milliseconds Window = std::chrono::minutes(10);
};

class UserLimit {
public:
  // Fails when the counting script is missing from the build.
  static Result<std::shared_ptr<UserLimit>> New(std::shared_ptr<redis::Client> rdb, std::shared_ptr<logger::Logger> log,
                                                UserLimits limits = {});

  // Counts one action of the user; false when it is past the limit.
  Task<bool> Admit(std::string_view user_id) const;

  const UserLimits& Limits() const noexcept { return limits_; }

private:
  UserLimit() = default;

  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<logger::Logger> log_;
  UserLimits limits_;
  std::string script_;
};

}  // namespace qv::audit
