// Sign-in attempts counted in Redis, so that guessing a password is slow
// and a guesser still cannot keep the account's owner out:
//  - per account at one client address (10 in 15 minutes);
//  - per client address, over every account (50; IPv6 by its /64, which
//    one machine usually holds whole);
//  - per account over every address (100). Past this bound an address that
//    has made 3 or more attempts at the account in its window is held back;
//    an address that has made fewer, the owner's usual one among them, is
//    still checked. A guesser with many addresses then gets 3 guesses from
//    each instead of 10, and the right password from an address without
//    recent failures for that account always gets through.
// An attempt is counted before its password is checked, checking and
// counting in one Redis step, so a burst of simultaneous guesses checks no
// more passwords than the limit; an attempt the password pool refuses for
// load counts too. A right password gives its attempt back and clears the
// account's count at that address. Past a limit the sign-in is refused
// without looking at the password until the counter's window ends: a wait,
// never a lock that outlives it.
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
  std::int64_t PerAccountAddress = 10;
  std::int64_t PerAddress = 50;
  std::int64_t PerAccount = 100;
  // PerAccountAddress while PerAccount is reached.
  std::int64_t PerAccountAddressPastBound = 3;
  std::chrono::milliseconds Window = std::chrono::minutes(15);
};

class SignInThrottle {
public:
  // Fails when a counting script is missing from the build. cluster: the
  // client is on a Redis Cluster, which never held the counters' old names.
  static Result<std::shared_ptr<SignInThrottle>> New(std::shared_ptr<redis::Client> rdb, ThrottleLimits limits = {},
                                                     bool cluster = false);

  // Counts an attempt at the account from the client address: nothing when
  // it was counted and its password may be checked, else how long until it
  // could be. An error when Redis did not answer: the attempt was not
  // counted and must not be checked.
  Task<Result<std::optional<std::chrono::milliseconds>>> Admit(std::string_view email, std::string_view client) const;
  // The admitted attempt's password was right.
  Task<void> Succeeded(std::string_view email, std::string_view client) const;

  // The counter key of a client address: the address, IPv6 cut to its /64.
  static std::string AddressBucket(std::string_view client);

private:
  SignInThrottle() = default;
  std::vector<std::string> keys(std::string_view email, std::string_view client) const;

  std::shared_ptr<redis::Client> rdb_;
  ThrottleLimits limits_;
  std::string attemptScript_;
  std::string successScript_;
  bool cluster_ = false;
};

}  // namespace qv::auth
