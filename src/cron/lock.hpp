// The per-job leader lock: one run of a job at a time across every process
// that schedules it (the cron runner and each gateway process).
//
// Before a run the process sets the Redis key <namespace>:job:lock:<name> to
// its owner token with SET NX and a time to live. Only the process that set
// it runs the job; a heartbeat renews the key every third of the time to
// live while the job runs, and the key is deleted when the job returns.
// Renewal and deletion compare the token first (the lock_renew and
// lock_release scripts), so a process whose key expired and was taken over
// can neither extend nor delete the new owner's key. Leadership is per run:
// the next tick is open to every process again.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"

namespace qv::redis {
class Client;
}

namespace qv::cron {

// What the lock needs of the key-value store.
class LockStore {
public:
  virtual ~LockStore() = default;
  // Deletes the key only while it still holds value.
  virtual Task<qv::Result<bool>> CompareAndDelete(std::string key, std::string value) = 0;
  // Gives the key a new time to live only while it still holds value.
  virtual Task<qv::Result<bool>> CompareAndExpire(std::string key, std::string value, Duration ttl) = 0;
  // The namespaced key of the three parts.
  virtual std::string Key(std::string_view a, std::string_view b, std::string_view c) const = 0;
  // Sets the key only when it does not exist; false when it does.
  virtual Task<qv::Result<bool>> SetStringNX(std::string key, std::string value, Duration ttl) = 0;
};

// The store over the process's Redis client; nothing for a null client.
std::shared_ptr<LockStore> RedisLockStore(std::shared_ptr<redis::Client> client);

class Locker {
public:
  // The work of one run. Its coroutine is cancelled (Asio cancellation: the
  // operation it awaits ends with ErrCanceled, and awaiting again throws
  // operation_aborted, taken as ErrCanceled) when the lock is lost or the
  // caller is cancelled; it is expected to return soon after.
  using Work = std::function<Task<qv::Result<void>>()>;

  struct Outcome {
    bool Ran = false;           // the work ran under the lock
    qv::Result<void> Err = {};  // see Do
  };

  Locker(std::shared_ptr<LockStore> store, Duration ttl, std::string id);

  // Runs work at most once, only while this process holds the job's key.
  //  - {false, ok}: another holder has the key; the work did not run.
  //  - {false, "cron: ambil lock <job>: <cause>"}: the store failed while
  //    taking the key; the work did not run.
  //  - {true, the work's result}: it ran. An exception escaping the work
  //    becomes "cron: job <job> panik: <what>"; a failed release becomes
  //    "cron: lepas lock <job>: <cause>" when the work had no error.
  // The key is released on every way out of a run, also when the caller
  // was cancelled: the release ignores the cancellation.
  Task<Outcome> Do(std::string job, Work work) const;

  // This process's owner token: host name, process id and a fresh row id.
  const std::string& ID() const noexcept { return id_; }
  Duration TTL() const noexcept { return ttl_; }
  // The job's lock key.
  std::string key(std::string_view job) const;

private:
  std::shared_ptr<LockStore> store_;
  Duration ttl_;
  std::string id_;
};

// A time to live of zero or less means 60 seconds; below 3 ms it is 3 ms, so
// the renewal period (a third) never reaches zero.
qv::Result<std::shared_ptr<Locker>> NewLocker(std::shared_ptr<LockStore> store, Duration ttl);

// The printed value of a caught exception ("panic"), for errors and logs.
std::string PanicText(const std::exception_ptr& e);

}  // namespace qv::cron
