// The database of a process: the pool and the generated queries bound to
// it, with a transaction wrapper. Built once at start and shared by every
// service.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>

#include "core/async.hpp"
#include "core/error.hpp"
#include "db/sqlc/queries.hpp"
#include "platform/postgres/pool.hpp"

namespace qv::db {

class Store {
public:
  explicit Store(std::shared_ptr<postgres::Pool> pool) : pool_(std::move(pool)), q_(*pool_) {}

  // The queries on the pool.
  const sqlcgen::Queries& Q() const noexcept { return q_; }
  // The pool itself, for the few places that run a statement directly.
  postgres::Pool& Pool() const noexcept { return *pool_; }

  using TxFunc = std::function<Task<Result<void>>(sqlcgen::Queries&)>;

  // Runs fn with queries bound to one transaction: committed when fn
  // succeeds, rolled back when it fails (its error comes back unchanged),
  // throws or is cancelled. The queries must not be used after fn returns.
  Task<Result<void>> Tx(TxFunc fn) const;

private:
  std::shared_ptr<postgres::Pool> pool_;
  sqlcgen::Queries q_;
};

std::shared_ptr<Store> New(std::shared_ptr<postgres::Pool> pool);

// A caller's step inside a service's transaction, given what the change
// wrote (an administrator's audit entry, say): its failure rolls the
// change back. Empty when the caller has nothing to add.
template <class... Args>
using TxHook = std::function<Task<Result<void>>(const sqlcgen::Queries&, const Args&...)>;

// Runs hook, when there is one, inside the change's transaction.
template <class... Args>
Task<Result<void>> RunHook(const TxHook<Args...>& hook, const sqlcgen::Queries& q,
                           const std::type_identity_t<Args>&... args) {
  if (!hook) co_return Ok();
  co_return co_await hook(q, args...);
}

// True when err is, or wraps, the no-rows outcome of a one-row query.
inline bool IsNoRows(const Error& err) noexcept { return err.Is(postgres::ErrNoRows); }

}  // namespace qv::db
