// The credit side of every gateway call.
//
// Before a call the ledger places a hold of the estimated cost in Redis, so
// that concurrent calls of one organisation cannot together spend more than
// its balance; after the call it commits the real cost in one database
// transaction (the usage row and the debit, or the monthly count and the
// platform fee of a call made with the organisation's own provider key)
// and releases the hold. The same type keeps the idempotency bindings and
// stored answers of API calls, and sweeps holds whose calls never settled.
//
// Request ids given to the ledger key everything it writes (holds, usage
// rows, bindings, stored answers): they must be made by the server for each
// call (id::New), never taken from the client.
//
// One instance may be shared by every task of a process. Its only state in
// memory is the queue of charged commits waiting to be written together
// (see Commit), which the ledgers of a process's workers may share.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "billing/rates.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "db/store.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"

namespace qv::billing {

// The owner whose tag every billing key of a call carries: its
// organisation, or its user when the call has none.
std::string_view OwnerTag(std::string_view user_id, const std::optional<std::string>& org_id);

// Where the billing keys of one owner live. Every key a call's scripts
// touch carries the owner's tag ("<ns>:{<owner>}:billing:..."), so they
// share one hash slot of a cluster, and the open holds and kept commits are
// listed per owner. Legacy gives instead the untagged keys an earlier
// release wrote, with one set of holds, of kept commits and of dead
// letters for all organisations: they are only drained, never written anew.
class BillingKeys {
public:
  BillingKeys(const redis::Client& rdb, std::string_view owner, bool legacy = false)
      : rdb_(&rdb), owner_(owner), legacy_(legacy) {}

  const std::string& Owner() const noexcept { return owner_; }
  bool Legacy() const noexcept { return legacy_; }

  // The owner's held counter and consumed mark.
  std::string Held() const { return owned("held"); }
  std::string Consumed() const { return owned("consumed"); }
  // The owner's open holds: a hash of each hold's value under its request
  // id (see HoldFields). It has no lifetime: Redis drops it with its last
  // field. Legacy gives a key that is never written.
  std::string Open() const { return owned("open"); }
  // The sorted sets of kept commits and dead letters, and the one of open
  // holds an earlier release kept (each hold's value under Hold, its member
  // holdMember, its score the hold's expiry).
  std::string Holds() const { return listed("holds"); }
  std::string KeptSet() const { return listed("kept"); }
  std::string DeadSet() const { return listed("dead"); }
  // One request's keys.
  // A hold's value as an earlier release kept it; once released with its
  // commit, that release's committed mark.
  std::string Hold(std::string_view req) const { return of("hold", req); }
  // The information an earlier release kept beside a hold's value.
  std::string HoldInfo(std::string_view req) const { return of("holdinfo", req); }
  // The committed mark of a call without an organisation (no hold).
  std::string Committed(std::string_view req) const { return of("committed", req); }
  std::string Kept(std::string_view req) const { return of("kept", req); }
  std::string KeptRefused(std::string_view req) const { return of("keptrefused", req); }
  std::string Dead(std::string_view req) const { return of("dead", req); }
  std::string Inflight(std::string_view req) const { return of("inflight", req); }
  std::string Response(std::string_view req) const { return of("idemresp", req); }
  // A user's Idempotency-Key binding.
  std::string Idem(std::string_view user, std::string_view key) const;

private:
  std::string owned(std::string_view what) const;
  std::string listed(std::string_view what) const;
  std::string of(std::string_view what, std::string_view req) const;

  const redis::Client* rdb_;
  std::string owner_;
  bool legacy_;
};

// What a hold is for; kept in the hold's value for the sweeper.
struct HoldInfo {
  std::string RequestID;
  std::string UserID;
  std::string OrgID;
  std::string APIKeyID;  // may be empty
  std::string ModelID;
  bool Streamed = false;
  // Credits, decimal text: the most asked. The hold's value keeps the
  // amount held instead; read back, this is that amount.
  std::string Estimate;
  // Credit a writer takes off the balance outside a commit (a transfer),
  // not a call: nothing is written for it when it is swept.
  bool Withdrawal = false;
  // A streamed call's record of what it has delivered so far (a commit as
  // EncodeCommitInput writes it; see Ledger::RecordDelivered); empty until
  // the first record.
  std::string Delivered;
};

// The part of a commit that belongs to a call made with the organisation's
// own provider key.
struct BYOK {
  std::string ProviderKeyID;
  std::string PeriodMonth;  // "2025-03"
  std::int32_t QuotaLimit = 0;  // free requests per key and month; 0 = no fee ever
  Decimal FeePercent;
};

// The charged commits waiting for their organisation's next group write
// (see Ledger::Commit). The ledgers of every worker of a process share one,
// so that an organisation's calls are written together whichever worker
// served them, and its balance row is locked by one writer at a time
// instead of one per worker.
//
// A queue may be given a writer: a loop of the process's own for group
// writes (its executor) and the store opened on it. A run of writes starts
// on the loop of the commit that found no write under way, with that
// ledger's store; with a writer, the writes that follow go on on its loop,
// where their answers are taken at once instead of behind the calls of a
// busy worker.
struct ChargeQueue;
struct ChargeWriter {
  boost::asio::any_io_executor Executor;
  std::shared_ptr<db::Store> Store;
};
std::shared_ptr<ChargeQueue> NewChargeQueue(std::optional<ChargeWriter> writer = std::nullopt);
// The queue's process stops: its settlements retry at once from now on
// (Ledger::Draining).
void BeginDrain(ChargeQueue& queue);
// The settlements under way with the ledgers of the queue (Ledger::Settling).
std::size_t Unsettled(const ChargeQueue& queue);
// The commits (as EncodeCommitInput writes them) of answered calls that
// are neither written nor kept in Redis: what a stopping process must
// leave in its log, as nothing else holds them.
std::vector<std::string> Unkept(const ChargeQueue& queue);
// The requests whose commits the ledgers of the queue kept in Redis and
// have not written since: what a stopping process hands on to the next
// one (or the sweeper), in request order.
std::vector<std::string> KeptHere(const ChargeQueue& queue);

// Everything a commit writes. Integer counts are stored saturated to 32 bits.
struct CommitInput {
  std::string RequestID;
  std::string UserID;
  std::optional<std::string> OrgID;  // absent: nothing is debited and no hold released
  std::optional<std::string> APIKeyID;
  std::string ModelID;
  std::optional<std::string> AiAccountID;
  std::optional<std::string> ProviderKeyID;
  bool Streamed = false;
  sqlcgen::UsageOutcome Outcome = sqlcgen::UsageOutcome::SUCCESS;
  sqlcgen::UsageSource UsageSource = sqlcgen::UsageSource::PROVIDER;
  sqlcgen::CommitTrigger CommitTrigger = sqlcgen::CommitTrigger::ON_FINISH;
  sqlcgen::BillingMode BillingMode = sqlcgen::BillingMode::AUTO;
  std::int64_t TokensIn = 0;
  std::int64_t TokensOut = 0;
  std::int64_t CacheReadTokens = 0;
  std::int64_t CacheWriteTokens = 0;
  std::int64_t CacheWriteHourTokens = 0;  // of CacheWriteTokens; priced, not stored apart
  std::int64_t Images = 0;
  billing::Rates Rates;
  std::int64_t FailoverAttempts = 0;
  std::optional<std::int64_t> TtfbMs;
  std::optional<std::int64_t> DurationMs;
  std::optional<std::string> ErrorMessage;
  bool NoCharge = false;  // ignored on the provider-key path
  std::optional<billing::BYOK> BYOK;  // with a non-empty ProviderKeyID: the provider-key path

  // What the usage costs at Rates, cache tokens included, before NoCharge
  // and any own key's fee: the one price every charge of a call is taken from.
  Decimal UsageCost() const {
    return Rates.Cost(TokenCounts{TokensIn, TokensOut, CacheReadTokens, CacheWriteTokens, CacheWriteHourTokens},
                      Images);
  }
};

struct CommitResult {
  sqlcgen::UsageLog Row;
  // True when this commit wrote the row; false when the request was
  // committed before (Row is then the stored row and nothing was charged).
  bool Committed = false;
  // The balance row's total consumed right after this commit's debit;
  // absent when nothing was debited.
  std::optional<Decimal> Consumed;
};

// Who ends the hold of a new commit: the commit itself before it returns,
// or the caller with ReleaseStep, in a script that ends the call.
enum class HoldRelease { Now, ByCaller };

// How long an answered call's first commit may run before a copy of it is
// kept in Redis: a database that stalls may not even answer the commit's
// cancellation, and the process may be stopped meanwhile.
inline constexpr std::chrono::seconds kKeepAfter{1};
// How many times the database may refuse a kept commit for good (a
// constraint it breaks) before the commit moves to its dead-letter key
// (BillingKeys::Dead, listed in its owner's DeadSet) and its hold ends.
// A sweep may try a commit twice (its kept commits, then its holds).
inline constexpr int kKeptRefusalsToMove = 10;

struct BalanceResult {
  Decimal Balance;
  sqlcgen::UserCreditBalance Row;
};

// An answer kept for replay to a repeated Idempotency-Key.
struct StoredResponse {
  int Status = 0;
  std::string ContentType;
  std::string Body;

  bool operator==(const StoredResponse&) const = default;
};

struct IdempotencyClaim {
  // The id the call runs under (and answers in X-Request-Id).
  std::string RequestID;
  // The stored answer to replay; the call is not run again.
  std::optional<billing::StoredResponse> Stored;
  // A call under this key is still running: refuse with a conflict.
  bool InFlight = false;
};

class Ledger {
public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Loads the hold and release scripts; their loading error comes back
  // unchanged (the server then runs without a ledger).
  // charges: the process's shared queue of charged commits; empty gives
  // the ledger one of its own.
  static Result<std::shared_ptr<Ledger>> New(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                                             std::shared_ptr<logger::Logger> log,
                                             std::shared_ptr<ChargeQueue> charges = nullptr);

  // Replaces the wall clock (tests). Call before the ledger is shared.
  void SetClock(Clock now) { now_ = std::move(now); }

  // The organisation's credit and its balance row, created on first use.
  // No organisation: 0, an empty row and no error.
  Task<Result<BalanceResult>> Balance(std::string user_id, std::optional<std::string> org_id) const;
  // The organisation's credit and balance row when the row exists; nothing
  // when it does not or there is no organisation. Writes nothing.
  Task<Result<std::optional<BalanceResult>>> ReadBalance(std::optional<std::string> org_id) const;

  // Holds estimate against balance (just read with Balance) for
  // info.OrgID, which must not be empty. False when the organisation's
  // open holds leave too little; an estimate of 0 or less is granted
  // without touching Redis. consumed: the balance row's total consumed as
  // read with the balance; charges settled since that the read did not
  // see are then taken off the balance first. read_at: when the balance
  // read began; charges settled well before it count as seen, whatever the
  // row's total consumed says (it falls when the database is restored).
  Task<Result<bool>> Reserve(Decimal balance, Decimal estimate, HoldInfo info,
                             std::optional<Decimal> consumed = std::nullopt,
                             std::optional<std::chrono::system_clock::time_point> read_at = std::nullopt) const;
  // Reserve of whatever the open holds leave of the balance, up to most and
  // not below least (in one step, so calls at the same time never share
  // credit): the amount held (0 when most is not above 0), or nothing when
  // even least is not left. The hold's value records the amount held.
  Task<Result<std::optional<Decimal>>> ReserveUpTo(
      Decimal balance, Decimal most, Decimal least, HoldInfo info, std::optional<Decimal> consumed = std::nullopt,
      std::optional<std::chrono::system_clock::time_point> read_at = std::nullopt) const;
  // ReserveUpTo as a step of the caller's own script (lua/lib/hold.lua),
  // all or nothing without least; nothing when the estimate holds nothing.
  std::optional<redis::ScriptStep> HoldStep(
      const Decimal& balance, const Decimal& estimate, const HoldInfo& info, const std::optional<Decimal>& consumed,
      std::optional<std::chrono::system_clock::time_point> read_at = std::nullopt,
      const std::optional<Decimal>& least = std::nullopt) const;

  // Ends the request's hold and gives the amount released (0 when there
  // was none, or when the organisation id is empty).
  Task<Result<Decimal>> Release(std::string org_id, std::string request_id) const;

  // Holds amount for a writer about to take it off the organisation's
  // balance outside a commit (a transfer), checked in one step against the
  // open holds of its calls: false when they leave too little. balance and
  // consumed: the balance row as the writer read it, locked to the end of
  // its transaction. The writer ends the hold with EndWithdrawal; should it
  // never do so, the sweeper ends it a minute later.
  Task<Result<bool>> HoldWithdrawal(std::string org_id, std::string withdrawal_id, Decimal balance, Decimal amount,
                                    Decimal consumed, std::string user_id) const;

  // Writes the request's usage row and charges it, in one transaction, and
  // then releases its hold. A request committed before is returned with
  // Committed false and charged nothing. Charged calls of one organisation
  // that come while its previous write is under way wait for it and are
  // then written together: their rows and one debit of their sum in one
  // statement, so the balance row is locked once per group, not per call.
  Task<Result<CommitResult>> Commit(CommitInput in, HoldRelease release = HoldRelease::Now) const;
  // Commit within limit, for an answered call: one still running after
  // keep_after, or once the process stops, has a copy kept (Keep) by a
  // task of its own meanwhile, dropped again once the commit is written. A
  // commit that returns in time costs nothing more. The caller's
  // cancellation reaches neither the commit nor the wait for it: a caller
  // cancelled meanwhile still has its answer (and Asio's throw on awaiting
  // in a cancelled task holds off until it has).
  static Task<Result<CommitResult>> CommitKeeping(std::shared_ptr<const Ledger> ledger,
                                                  std::shared_ptr<const CommitInput> in,
                                                  HoldRelease release, std::chrono::steady_clock::duration limit,
                                                  std::chrono::steady_clock::duration keep_after = kKeepAfter);
  // The release of a new commit's hold with the organisation's consumed
  // mark, as a step of the caller's own script (lua/billing_release.lua):
  // for a call this process admitted, whose hold this release placed.
  redis::ScriptStep ReleaseStep(const std::string& org_id, const std::string& request_id,
                                const CommitResult& committed) const;

  // Binds an Idempotency-Key of a user to the first request that used it,
  // for 24 hours, under the owner (OwnerTag) of the user's key: any key of
  // the user within one organisation replays it. See IdempotencyClaim for
  // the three outcomes. An empty key gives request_id and nothing else.
  Task<Result<IdempotencyClaim>> ClaimIdempotency(std::string owner, std::string user_id, std::string key,
                                                  std::string request_id) const;
  // The claim of a key not bound yet, as a step of the caller's own script:
  // it binds the key to request_id and marks the request in flight, and
  // changes nothing when the key is bound already (the caller then claims
  // it with ClaimIdempotency). Keys: the binding and the mark; arguments:
  // the request id and the two lifetimes in milliseconds.
  redis::ScriptStep FreshClaimStep(const std::string& owner, const std::string& user_id, const std::string& key,
                                   const std::string& request_id) const;
  // The answer stored for a request of the owner, if any; a value that does
  // not decode counts as none.
  Task<Result<std::optional<billing::StoredResponse>>> StoredResponse(std::string owner, std::string request_id) const;
  // Keeps an answer relayed whole for 24 hours and ends the in-flight mark.
  Task<void> StoreResponse(std::string owner, std::string request_id, int status, std::string content_type,
                           std::string body) const;
  // Ends the in-flight mark of a request whose answer is not stored.
  Task<void> ClearInflight(std::string owner, std::string request_id) const;

  // Keeps the commit of an answered call that could not be written, beside
  // its hold, until Kept: the next process to start (WriteKept) or the
  // sweeper writes it if this one cannot.
  Task<Result<void>> Keep(const CommitInput& in) const;
  // Drops a kept commit that has been written (in: the commit Keep kept).
  Task<Result<void>> Kept(const CommitInput& in) const;
  // Marks a commit that could not be kept, or was kept, as written after
  // all (see Unkept and KeptHere).
  void Written(const std::string& request_id) const;
  // How many commits are kept waiting to be written, and how many the
  // database refused for good (the dead letters an operator decides on).
  struct KeptCounts {
    std::int64_t Kept = 0;
    std::int64_t Dead = 0;
  };
  Task<Result<KeptCounts>> CountKept() const;
  // Writes every kept commit (each releases its hold) and drops it; one the
  // database refuses, or one this build cannot read, stays for the next
  // run. Gives the number written. The kept commits of every owner are
  // found by their sets (see Owners), and those an earlier release kept
  // under its untagged keys as well.
  Task<Result<int>> WriteKept() const;

  // Counts an answered call's settlement (its commit, its retries and the
  // script that ends it) as under way in this process until the returned
  // token goes.
  std::shared_ptr<void> Settling() const;
  // True once the process stops: settlements still retrying try again at
  // once instead of waiting.
  bool Draining() const;

  // Records in the hold of delivered.RequestID what its stream has
  // delivered so far (delivered: the commit of it as the call's own would
  // be written), and gives the hold kHoldTTL from now before it expires.
  // One Redis command; false when the hold has ended (nothing is written).
  Task<Result<bool>> RecordDelivered(const CommitInput& delivered) const;

  // Writes the kept commits, then settles every hold whose expiry has
  // passed, owner by owner, in each owner's hash of open holds and the
  // sorted set of holds an earlier release placed (and those an even
  // earlier one listed in its one set of holds): a request never committed
  // gets an aborted usage row, charged what its stream's last record says
  // it delivered (once: the call's own commit, should it come after all,
  // finds the row and charges nothing), or uncharged without a record;
  // then the release. A hold whose call's commit is kept but still cannot
  // be written stays. Gives the number of holds released.
  Task<Result<int>> Sweep() const;
  // Gives every open hold value an earlier release placed under its own
  // key and that has no expiry (or is lost) its lifetime again; a lost
  // value is restored from the information kept beside it, or written as
  // "0". Holds in an owner's hash have no lifetime to repair. Gives the
  // number of holds repaired or about to expire.
  Task<Result<int>> Reconcile() const;

  // The owners that have a set of the given kind ("open", "holds", "kept"
  // or "dead") now: found by a scan of every primary for the sets' keys. An
  // owner's set exists only while it lists something (Redis drops an empty
  // one), so the scan finds the owners with open holds, not every owner
  // there is, and the call's scripts write no key shared by all owners.
  Task<Result<std::vector<std::string>>> Owners(std::string_view kind) const;

private:
  Ledger(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb, std::shared_ptr<logger::Logger> log,
         std::string hold_script, std::string release_script, std::string keep_script, std::string kept_done_script,
         std::shared_ptr<ChargeQueue> charges);

  BillingKeys keys(std::string_view owner, bool legacy = false) const { return BillingKeys(*rdb_, owner, legacy); }

  std::int64_t NowMillis() const;
  std::optional<redis::ScriptStep> holdStep(const Decimal& balance, const Decimal& estimate, const HoldInfo& info,
                                            const std::optional<Decimal>& consumed, Duration expiry,
                                            std::optional<std::chrono::system_clock::time_point> read_at,
                                            const std::optional<Decimal>& least) const;
  // Adds to a release step the rise of the organisation's consumed mark to
  // the total a commit left on its balance row.
  void raiseConsumed(redis::ScriptStep& step, const BillingKeys& k, const Decimal& consumed) const;
  // Release of a hold of this release or an earlier one, and with
  // committed set, the organisation's consumed mark in the same step.
  Task<Result<Decimal>> release(const BillingKeys& k, const std::string& org_id, const std::string& request_id,
                                const CommitResult* committed) const;
  // Commit of an input shared with the caller, which keeps reading it
  // while the commit runs (CommitKeeping); the answer is put in out, which
  // must outlive the task, instead of passed back through each awaiting
  // frame (a usage row is some forty columns).
  Task<void> commit(std::shared_ptr<const CommitInput> held, HoldRelease release_by,
                    std::optional<Result<CommitResult>>& out) const;
  Task<Result<CommitResult>> CommitOnce(const CommitInput& in, bool check_refs) const;
  // Puts the grouped write's answer in out; leaves it empty when the group
  // was not written (the caller then commits on its own).
  Task<void> CommitCharged(const CommitInput& in, const Decimal& cost, std::optional<Result<CommitResult>>& out) const;
  Task<Result<bool>> AlreadySettled(const std::string& request_id) const;
  // An open hold's value, from the owner's hash or, where an earlier
  // release placed it, its own key: nothing when it is in neither.
  Task<Result<std::optional<std::string>>> holdValue(const BillingKeys& k, const std::string& request_id) const;
  // What an open hold is for, from its value, or from the information an
  // earlier release kept beside a bare amount; nothing when neither reads.
  Task<std::optional<HoldInfo>> holdInfo(const BillingKeys& k, const std::string& request_id) const;
  // False when the hold must stay: its call's commit is kept and could not
  // be written.
  Task<bool> AbortOrphan(const BillingKeys& k, const std::string& org_id, const std::string& request_id) const;
  // Settles the expired holds of one owner's hash (see Sweep).
  Task<Result<int>> sweepOpen(const BillingKeys& k, std::int64_t now) const;
  // Settles the expired holds of one sorted set of an earlier release.
  Task<Result<int>> sweepHolds(const BillingKeys& set, const std::string& now) const;
  // Settles one expired hold: true when it was released.
  Task<bool> sweepOne(const BillingKeys& k, const std::string& org_id, const std::string& request_id) const;
  // Writes the kept commits of one set (see WriteKept); refused counts the
  // refusals of the run.
  Task<Result<int>> writeKeptSet(const BillingKeys& set, int& refused) const;
  // Gives the open holds of one set their lifetimes again (see Reconcile).
  Task<int> reconcileHolds(const BillingKeys& set) const;
  void noteUnkept(const std::string& request_id, std::string commit) const;
  void noteKept(const std::string& request_id) const;
  // Gives a hold the sweeper leaves, and its call's kept commit, their
  // lifetimes again.
  Task<void> holdStays(const BillingKeys& k, const std::string& request_id) const;
  // Counts a refusal for good of a kept commit; at kKeptRefusalsToMove it
  // moves aside and its hold ends.
  Task<void> refusedForGood(const BillingKeys& k, const CommitInput& in, const Error& err) const;
  // A kept commit as read back: none, one, or one this build cannot read
  // (written by a newer one, say), which must stay for a process that can.
  struct KeptCopy {
    enum class State { Absent, Present, Unreadable } State = State::Absent;
    CommitInput In;
  };
  Task<Result<KeptCopy>> kept(const BillingKeys& k, const std::string& request_id) const;
  // Writes one kept commit and drops it: true when it is written (or was
  // gone already), false when the database refused it.
  Task<Result<bool>> writeKept(const BillingKeys& k, const std::string& request_id) const;
  // Drops a kept commit of k's owner once written.
  Task<Result<void>> keptDone(const BillingKeys& k, const std::string& request_id) const;

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<logger::Logger> log_;
  std::string holdScript_;
  std::string releaseScript_;
  std::string keepScript_;
  std::string holdStayScript_;
  std::string keptRefusedScript_;
  std::string keptDoneScript_;
  std::string deliveredScript_;
  std::string holdReadScript_;
  Clock now_;
  std::shared_ptr<ChargeQueue> charges_;
};

// Ends a withdrawal's hold. When its amount was taken off the balance
// (taken), the hold stays kWithdrawalGrace longer: a call that read the
// balance before the withdrawal and places its hold now still finds the
// amount held instead of spending it a second time.
Task<void> EndWithdrawal(std::shared_ptr<const Ledger> ledger, std::string org_id, std::string withdrawal_id,
                         bool taken);

// The amount a hold step granted, from the hold script's reply (the
// micro-credits held as decimal text, or the integer 0 when refused):
// nothing when it was refused or the reply is not one of those.
std::optional<Decimal> HoldGranted(const redis::Reply& reply);
// The same from the micro-credits as decimal text.
std::optional<Decimal> HoldGranted(std::string_view micro_text);

// "<org>|<request>", the member of the set of holds, and back: split at the
// first "|"; ok is false when there is none.
std::string holdMember(std::string_view org_id, std::string_view request_id);
struct SplitMember {
  std::string OrgID;
  std::string RequestID;
  bool ok = false;
};
SplitMember splitMember(std::string_view member);

// A hold's value, a field of its owner's hash of open holds, is
// "<micro-credits>|<expiry>|<flags>|<user>|<api key>|<model>" (expiry:
// Unix ms, when the sweeper may settle it; flags: s streamed, w
// withdrawal), with a stream's record of what it delivered after a
// newline. An earlier release kept "<micro-credits>|<flags>|..." under a
// key of its own, its expiry as its score in a sorted set; flags are never
// digits, an expiry always is. HoldFields gives what follows the amount,
// which the hold script writes after the amount it grants.
std::string HoldFields(const HoldInfo& info, std::int64_t expires_at);
// An open hold read back from its value, of either layout (RequestID and
// OrgID left empty: its key names them); nothing when the value is a bare
// amount (an earlier release kept its information under HoldInfo), a
// committed mark, or not a hold's.
struct HoldValue {
  std::int64_t Micro = 0;
  // Unix ms; absent in the layout of an earlier release.
  std::optional<std::int64_t> ExpiresAt;
  HoldInfo Info;
};
std::optional<HoldValue> DecodeHoldValue(std::string_view value);
// The information an earlier release kept beside a hold's bare amount, as
// JSON; nothing when the text is not one.
std::optional<HoldInfo> DecodeHoldInfo(std::string_view text);

// A commit as kept in Redis and back; nothing when the text is not one.
std::string EncodeCommitInput(const CommitInput& in);
std::optional<CommitInput> DecodeCommitInput(std::string_view text);

std::string EncodeStoredResponse(const StoredResponse& r);
std::optional<StoredResponse> DecodeStoredResponse(std::string_view text);

// How long a hold guards the start of a call: its expiry score, and the
// lifetime of an in-flight mark.
inline constexpr std::chrono::minutes kHoldTTL{10};

// Lifetime of a kept commit, and of a hold's value and the set of holds
// where an earlier release kept them: far past the hold's expiry, so the
// sweeper still finds what to take off the organisation's held counter
// when a call never ended.
inline constexpr std::chrono::hours kHoldKeep{24};
// How long a withdrawal's hold outlives its transaction: far longer than a
// call takes from its balance read to its hold (both have a time limit).
inline constexpr std::chrono::seconds kWithdrawalGrace{10};
// The expiry score of a withdrawal's hold, for the sweeper.
inline constexpr std::chrono::minutes kWithdrawalTTL{1};
// Lifetime of the idempotency bindings and stored answers.
inline constexpr std::chrono::hours kCommitTTL{24};
// Lifetime of the committed mark of a call without an organisation. No
// code reads it: it tells an operator which usage row settled the call
// while its commit may still be retried; every second longer costs memory
// at every such call.
inline constexpr std::chrono::minutes kCommittedMarkTTL{2};
// An organisation's consumed mark lives as long as the release script that
// sets it says (lua/lib/release.lua).
// How much earlier than a balance read began a consumed mark must have been
// set to count as seen by it: room for the clocks of the process and of
// Redis to differ.
inline constexpr std::chrono::seconds kConsumedMarkClockMargin{1};

}  // namespace qv::billing
