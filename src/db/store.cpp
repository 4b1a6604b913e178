#include "db/store.hpp"

namespace qv::db {
namespace {

// Keeps the transaction's queries alive for as long as fn runs.
Task<Result<void>> WithQueries(const Store::TxFunc& fn, postgres::DBTX& tx) {
  sqlcgen::Queries q(tx);
  co_return co_await fn(q);
}

}  // namespace

Task<Result<void>> Store::Tx(TxFunc fn) const {
  co_return co_await pool_->Tx([&fn](postgres::DBTX& tx) { return WithQueries(fn, tx); });
}

std::shared_ptr<Store> New(std::shared_ptr<postgres::Pool> pool) { return std::make_shared<Store>(std::move(pool)); }

}  // namespace qv::db
