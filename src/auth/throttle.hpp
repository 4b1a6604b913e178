// Failed sign-ins counted in Redis, per account (its e-mail address) and
// per client address (IPv6 by its /64, which one machine usually holds
// whole). Past a limit the sign-in is refused without looking at the
// password until the counter's window ends: a wait, never a lock that
// outlives it. A success clears the account's counter only, so one known
// password cannot reset the count of an address guessing at others.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"
#include "platform/redis/client.hpp"

namespace qv::auth {

struct ThrottleLimits {
  std::int64_t PerAccount = 10;
  std::int64_t PerAddress = 50;
  std::chrono::milliseconds Window = std::chrono::minutes(15);
};

class SignInThrottle {
public:
  // Fails when the counting script is missing from the build.
  static Result<std::shared_ptr<SignInThrottle>> New(std::shared_ptr<redis::Client> rdb, ThrottleLimits limits = {});

  // How long the account or the address must still wait; nothing when
  // neither is over its limit. Redis trouble waits for nothing: the
  // password check still costs what it costs.
  Task<std::optional<std::chrono::milliseconds>> Wait(std::string_view email, std::string_view client) const;
  Task<void> Failed(std::string_view email, std::string_view client) const;
  Task<void> Succeeded(std::string_view email) const;

  // The counter key of a client address: the address, IPv6 cut to its /64.
  static std::string AddressBucket(std::string_view client);

private:
  SignInThrottle() = default;
  std::string accountKey(std::string_view email) const;
  std::string addressKey(std::string_view client) const;

  std::shared_ptr<redis::Client> rdb_;
  ThrottleLimits limits_;
  std::string failScript_;
};

}  // namespace qv::auth
