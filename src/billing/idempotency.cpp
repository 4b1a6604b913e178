// Idempotency-Key bindings and stored answers of the ledger.
//
// A key binds, per user and owner (the organisation of the user's key, see
// OwnerTag), to the first request id that used it: any of the user's keys
// in that organisation replays it, a key of another organisation does not. A repeat
// gets the stored answer when there is one, a conflict while a call under
// the key is running, and otherwise runs again. Running again under the
// bound id is only right while that id was never settled: a call that
// already has its usage row (a stream, a failure after the upstream
// answered, a call the sweeper gave up on) would meet its own row at commit
// and be served free. Such a repeat is charged as a new call: it runs under
// its own new request id, and the key moves to it.
#include "billing/ledger.hpp"

namespace qv::billing {

Task<Result<std::optional<StoredResponse>>> Ledger::StoredResponse(std::string owner, std::string request_id) const {
  auto raw = co_await rdb_->GetString(keys(owner).Response(request_id));
  if (!raw) co_return Fail(raw.error());
  if (!*raw) co_return std::optional<billing::StoredResponse>();
  co_return DecodeStoredResponse(**raw);
}

Task<void> Ledger::StoreResponse(std::string owner, std::string request_id, int status, std::string content_type,
                                 std::string body) const {
  const billing::StoredResponse r{.Status = status, .ContentType = std::move(content_type), .Body = std::move(body)};
  if (auto saved = co_await rdb_->SetString(keys(owner).Response(request_id), EncodeStoredResponse(r), kCommitTTL);
      !saved) {
    log_->Warn("billing: simpan respons idempotent gagal", {{"request_id", request_id}, {"err", saved.error()}});
  }
  co_await ClearInflight(std::move(owner), std::move(request_id));
}

Task<void> Ledger::ClearInflight(std::string owner, std::string request_id) const {
  const std::vector<std::string> marks{keys(owner).Inflight(request_id)};
  (void)co_await rdb_->Del(marks);
}

Task<Result<bool>> Ledger::AlreadySettled(const std::string& request_id) const {
  auto row = co_await store_->Q().GetUsageLogByRequestID(request_id);
  if (row) co_return true;
  if (db::IsNoRows(row.error())) co_return false;
  co_return Fail(row.error());
}

redis::ScriptStep Ledger::FreshClaimStep(const std::string& owner, const std::string& user_id, const std::string& key,
                                         const std::string& request_id) const {
  const BillingKeys k = keys(owner);
  return redis::ScriptStep{
      .Keys = {k.Idem(user_id, key), k.Inflight(request_id)},
      .Args = {request_id, std::to_string(std::chrono::milliseconds(kCommitTTL).count()),
               std::to_string(std::chrono::milliseconds(kHoldTTL).count())},
  };
}

Task<Result<IdempotencyClaim>> Ledger::ClaimIdempotency(std::string owner, std::string user_id, std::string key,
                                                        std::string request_id) const {
  if (key.empty()) co_return IdempotencyClaim{.RequestID = request_id, .Stored = std::nullopt, .InFlight = false};
  const BillingKeys k = keys(owner);
  const std::string binding = k.Idem(user_id, key);

  // A repeat whose bound id moved on under it starts over; after a few
  // rounds it is answered as in flight, which it then is.
  for (int round = 0; round < 3; ++round) {
    auto read = co_await rdb_->GetString(binding);
    if (!read) co_return Fail(read.error());
    std::string bound = read->value_or("");
    if (bound.empty()) {
      auto set = co_await rdb_->SetStringNX(binding, request_id, kCommitTTL);
      if (!set) co_return Fail(set.error());
      if (*set) {
        bound = request_id;
      } else {
        auto again = co_await rdb_->GetString(binding);
        if (!again) co_return Fail(again.error());
        bound = again->value_or("");
        if (bound.empty()) bound = request_id;
      }
    }

    auto stored = co_await StoredResponse(owner, bound);
    if (!stored) co_return Fail(stored.error());
    if (*stored) co_return IdempotencyClaim{.RequestID = bound, .Stored = std::move(*stored)};

    const std::string mark = k.Inflight(bound);
    auto marked = co_await rdb_->SetStringNX(mark, "1", kHoldTTL);
    if (marked && !*marked) co_return IdempotencyClaim{.RequestID = bound, .Stored = std::nullopt, .InFlight = true};
    if (bound == request_id) co_return IdempotencyClaim{.RequestID = bound, .Stored = std::nullopt, .InFlight = false};
    if (!marked) co_return Fail(marked.error());

    // This claim now holds the bound id's mark, so no other claim of the key
    // runs or rebinds until it is let go.
    const std::vector<std::string> mark_keys{mark};
    auto let_go = [&]() -> Task<void> { (void)co_await rdb_->Del(mark_keys); };

    auto still = co_await rdb_->GetString(binding);
    if (!still) {
      co_await let_go();
      co_return Fail(still.error());
    }
    if (still->value_or("") != bound) {
      co_await let_go();
      continue;
    }
    // The first call may have stored its answer between the reads above.
    auto late = co_await StoredResponse(owner, bound);
    if (!late || *late) {
      co_await let_go();
      if (!late) co_return Fail(late.error());
      co_return IdempotencyClaim{.RequestID = bound, .Stored = std::move(*late)};
    }
    auto settled = co_await AlreadySettled(bound);
    if (!settled) {
      co_await let_go();
      co_return Fail(settled.error());
    }
    if (!*settled) co_return IdempotencyClaim{.RequestID = bound, .Stored = std::nullopt, .InFlight = false};

    // Charged as a new call: mark the new id first, so any claim that sees
    // the moved binding finds it running.
    if (auto own = co_await rdb_->SetString(k.Inflight(request_id), "1", kHoldTTL); !own) {
      co_await let_go();
      co_return Fail(own.error());
    }
    if (auto moved = co_await rdb_->SetString(binding, request_id, kCommitTTL); !moved) {
      co_await ClearInflight(owner, request_id);
      co_await let_go();
      co_return Fail(moved.error());
    }
    co_await let_go();
    co_return IdempotencyClaim{.RequestID = request_id, .Stored = std::nullopt, .InFlight = false};
  }
  co_return IdempotencyClaim{.RequestID = request_id, .Stored = std::nullopt, .InFlight = true};
}

}  // namespace qv::billing
