// The account pool: turns a request for one model into one open response
// from an upstream provider account.
//
// For a model slug it takes the servable routes from the catalog snapshot
// (or, without a loaded snapshot, from the database), keeps those whose
// account circuit allows a call, puts first the account put first least
// often in the last 300 seconds (ties to the earliest by account name),
// builds the request in that account's wire format and sends it; on
// failure it goes on to the next account, at most three attempts, one
// after the other. An upstream refusal of the request itself (400, 422)
// ends the relay at once and is not held against the account; so does an
// answer that did not begin within the upstream client's answer limit (the
// caller has waited that long already), which is held against it.
//
// The choice is made in the worker, with no Redis round trip: each worker
// counts the accounts it puts first (monitor::Board) and publishes the
// counts with its live figures once a second, so the count a choice reads
// is every other worker's as last published plus this worker's own.
//
// The circuit breaker (circuit.cpp, lua/pool_circuit.lua) keeps one JSON
// record per account in Redis, <ns>:{<account>}:circuit (its probe marker
// <ns>:{<account>}:probe, in the same hash slot), mirrored into the
// account's row, and changes it in one script step at a time:
//   - other failures (5xx, transport, timeouts) are counted; the fifth in
//     a row opens the circuit for 60 seconds; a success resets the count;
//   - any other 4xx, and a 5xx whose body says the request is invalid (the
//     provider's own invalid-request answer), is not counted;
//   - 401/403 (or a key that cannot be opened) opens it for 24 hours and
//     disables the account;
//   - 429 opens it for the upstream's Retry-After, kept within 30..300 s;
//   - once the cooldown has passed the circuit is half open: one call in
//     all processes goes as the probe (its marker holds the others back
//     for 10 s at most); the probe's success closes the circuit and counts
//     from zero, its failure opens it for the cooldown again;
//   - while open, no other call's outcome changes it, and a call that
//     began before the circuit last closed again counts nothing.
// Redis is the authority; a missing record is rebuilt from the row. A call
// reads no circuit while every candidate is plainly closed: its row reads
// CLOSED and no worker knows of a failure or an open circuit on it. A
// worker that records such an outcome (or meets it in a circuit it reads)
// suspects the account at once and says so in its publication; until its
// look at the record (once a second, RefreshCircuits) finds it closed with
// no failure, every worker reads that account's circuit before a call.
// Another worker's failure therefore reaches this one about a second late.
//
// A Call hands back the upstream response with its body unread: the caller
// reads it (whole or as a stream), closes it and, for a pool call, reports
// the outcome once with Finish. Calls with a user's own provider key
// (ChatBYOK, ImageBYOK) go once, straight to the user's provider, with no
// circuit and no Finish.
//
// One service belongs to one worker; every request task of that worker
// shares it. Its only mutable state is the worker's board (the live
// monitor's, or its own without one).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/service/snapshot.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "db/sqlc/queries.hpp"
#include "db/store.hpp"
#include "monitor/monitor.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/httpx/client.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"
#include "pool/upstream.hpp"
#include "wire/format.hpp"
#include "wire/payload.hpp"

namespace qv::catalog {
class Service;
}

namespace qv::pool {

// The model has no candidate that may be tried (also what an
// UnavailableError is, by identity).
inline const Sentinel ErrModelUnavailable{"pool: model tidak tersedia"};
// The upstream refused the request itself (400 or 422); the error carries
// the upstream's UpstreamError (status and message).
inline const Sentinel ErrBadRequest{"pool: permintaan ke upstream tidak sah"};

// Every attempt failed (or none could be made). Travels in a qv::Error that
// is ErrModelUnavailable by identity; the last attempt's error is kept here,
// not in the error's chain.
struct UnavailableError {
  int Attempts = 0;
  std::optional<qv::Error> Err;
  // The account whose failure that was; empty when none was tried.
  std::string AccountID;

  // The upstream's error inside Err, or null.
  const wire::UpstreamError* Upstream() const noexcept;
};

// "pool: model tidak tersedia setelah N percobaan[: <last error>]".
qv::Error MakeUnavailableError(int attempts, std::optional<qv::Error> last, std::string account_id = {});

// One relayed request. Move-only: it owns the open upstream response.
struct Call {
  httpx::Response Response;  // status below 400, body unread
  // The format that built the request; read the body with its parsers.
  const wire::WireFormat* Wire = nullptr;
  std::string AccountID;    // empty for an own-key call
  std::string AccountName;  // empty for an own-key call
  std::string MappingID;    // empty for an own-key call
  std::string RemoteModelID;
  // The account's wire_format as stored (an unknown name stays, though the
  // "openai-compatible" format built the request); for an own-key call the
  // registry name used.
  std::string Architecture;
  std::string ModelID;
  std::string ModelSlug;
  catalog::RouteRates Rates;
  int Attempts = 0;  // the attempt that succeeded, from 1; 0 for an own-key call
  std::int64_t TTFBMs = 0;  // from just before sending to the response head
  std::chrono::system_clock::time_point StartedAt{};
  bool BYOK = false;
  std::string BYOKKeyID;
  std::string BYOKPeriodMonth;
  std::int32_t BYOKQuotaLimit = 0;
  decimal::Decimal BYOKFeePercent;
  // A pool chat call with live counters (Options::Live): the call's count
  // on its account, taken when the account was tried; it counts the call
  // out when dropped or Done. Inactive otherwise.
  monitor::LiveCall Live;

  // Whether Service::Finish has anything to record for an end that
  // succeeded (ok) or failed: never for an own-key call, nor for a success
  // of a call picked with its circuit plainly closed and clean.
  bool FinishRecords(bool ok) const noexcept { return !BYOK && route_ != nullptr && !(ok && clean_); }

private:
  friend class Service;
  // The candidate that answered; Finish records against it.
  std::shared_ptr<const catalog::SnapshotRoute> route_;
  // The pick found the account's circuit plainly closed with no failures
  // and its stored state clean: a success has nothing to reset.
  bool clean_ = false;
  // The call is the probe of a half-open circuit.
  bool probe_ = false;
};

// What a relay with a user's own provider key needs.
struct BYOKRequest {
  std::string ModelID;
  std::string ModelSlug;
  std::string RemoteModelID;  // blank: ModelSlug
  bool Reasoning = false;      // the model reasons (see wire::WireFormatInput)
  const wire::ChatPayload* Chat = nullptr;  // ChatBYOK
  std::string WireFormat;
  std::string APIKey;   // the plain key, for this call only
  std::string BaseURL;  // blank: the format's default
  catalog::RouteRates Rates;
  const wire::ImagePayload* Image = nullptr;  // ImageBYOK
  std::string KeyID;
  std::string PeriodMonth;  // "YYYY-MM"
  std::int32_t QuotaLimit = 0;
  decimal::Decimal FeePercent;
};

// An account's circuit as the admin monitor shows it.
struct CircuitInfo {
  std::string State = "CLOSED";
  std::chrono::system_clock::time_point CooldownUntil{};  // the epoch: none
  std::int64_t Failures = 0;
  std::string LastError;

  bool operator==(const CircuitInfo&) const = default;
};

// What CircuitStates gives: the states read, and the Redis error that
// ended the reading early (the accounts after it are missing).
struct CircuitStatesResult {
  std::map<std::string, CircuitInfo> States;
  std::optional<qv::Error> Err;
};

struct Options {
  // Candidates come from here when it has a snapshot; otherwise from the
  // database.
  std::shared_ptr<catalog::SnapshotCache> Snapshot;
  // Let own-key base URLs reach loopback, private and link-local addresses
  // (an operator's own model servers). Off by default.
  bool AllowPrivateBaseURL = false;
  // The worker's live monitor. When set, a chat call is counted in on each
  // account it is tried on, out again when that attempt fails or the relay
  // gives up, and the Call of the account that answered carries the count
  // (Call::Live). Image calls are not counted. Its board also carries the
  // selection counts and suspected circuits to the other workers.
  std::shared_ptr<monitor::Service> Live;
  // The clock of cooldowns and call times (tests move it).
  std::function<std::chrono::system_clock::time_point()> Now;
};

class Service : public std::enable_shared_from_this<Service> {
public:
  Service(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
          std::shared_ptr<catalog::Service> cat, std::optional<httpx::Client> client,
          std::shared_ptr<logger::Logger> log, std::string circuit_script, Options opts);

  // A chat or completion request for the model slug. ErrModelUnavailable
  // when no candidate may be tried; "pool: baca kandidat: ..." when the
  // candidates cannot be read; the ErrBadRequest error of an upstream
  // refusal; the UntranslatableError of a request no tried account's format
  // can express; an UnavailableError when the attempts ran out.
  Task<Result<Call>> Chat(std::string slug, const wire::ChatPayload& payload);
  // The same for an image generation.
  Task<Result<Call>> GenerateImage(std::string slug, const wire::ImagePayload& payload);


  // Reports the end of a pool call once, when its body has been read (Ok)
  // or has failed (the error): success resets the account's failures (and,
  // for the probe, closes its circuit), failure counts one failure against
  // it with the error's text. A failure while the caller's task is
  // cancelled, or that is the cancellation (ErrCanceled anywhere along its
  // chain), records nothing: a client that went away says nothing about
  // the account. Never for an own-key call.
  Task<void> Finish(const Call& call, Result<void> end);

  // The models that have an active route on an ACTIVE account, whatever
  // their circuits.
  Task<Result<std::vector<sqlcgen::ListServableModelsRow>>> ServableModels();

  // One attempt with the user's own key: no circuit, no counter, no second
  // attempt.
  Task<Result<Call>> ChatBYOK(BYOKRequest req);
  Task<Result<Call>> ImageBYOK(BYOKRequest req);

  // The Redis circuit record of each account (never the row): an account
  // without a readable record reads CLOSED. A Redis error ends the loop and
  // comes back with the map built so far.
  Task<CircuitStatesResult> CircuitStates(std::vector<std::string> account_ids);

  // Reads the circuit record of each account this worker suspects and
  // stops suspecting those that read closed with no failure (or have no
  // record). Run before each publication of the live figures.
  Task<void> RefreshCircuits();

  // Keys, for tests and tools.
  std::string CircuitKey(std::string_view account) const;
  std::string ProbeKey(std::string_view account) const;

private:
  // The pick benchmark (bench/pool) drives candidates and order directly.
  friend struct PickBench;

  using RoutePtr = std::shared_ptr<const catalog::SnapshotRoute>;
  // A route whose account may be tried, and whether this call is the
  // account's recovery probe.
  struct Candidate {
    RoutePtr route;
    bool probe = false;
  };
  // What the circuit says of one account for this call.
  struct Admission {
    bool allowed = false;
    bool probe = false;
    // The record reads closed with no failure counted.
    bool clean = false;
  };
  // The request of one relay: a chat or an image payload.
  struct Payload {
    const wire::ChatPayload* chat = nullptr;
    const wire::ImagePayload* image = nullptr;
  };

  // The candidates that may be tried and the order to try them in
  // (positions in cands).
  struct Picked {
    std::vector<Candidate> cands;
    std::vector<std::size_t> order;
    // Always false: a call is counted in live when an account is tried.
    bool counted = false;
    // Chosen with every circuit plainly closed, none read.
    bool unrecorded = false;
  };

  // The candidates, their order and the attempts over them, in one
  // coroutine: a call's relay awaits no more layers than it must.
  Task<Result<Call>> relay(std::string slug, Payload payload);
  Task<void> finish(const Call& call, Result<void> end);
  Task<CircuitStatesResult> circuitStates(std::vector<std::string> account_ids);
  Task<Result<std::vector<RoutePtr>>> routes(const std::string& slug);
  // The model's routes from the loaded snapshot, without a suspension;
  // false when there is no snapshot (routes then reads the database).
  bool snapshotRoutes(const std::string& slug, std::vector<RoutePtr>& rows) const;
  // The candidates let through and their order: the one put first least
  // often lately first (and counted as put first), the rest in row order.
  // live is unused: calls are counted in as they are tried.
  Task<Picked> pick(const std::string& slug, std::vector<RoutePtr> rows, bool live);
  // pick's common case, decided without a suspension: every circuit is
  // plainly closed. False (rows untouched) when one needs a look.
  bool pickPlain(const std::string& slug, std::vector<RoutePtr>& rows, Picked& out);
  Task<std::vector<Candidate>> admit(std::vector<RoutePtr> rows);
  // The 1-based position of the candidate put first least often lately
  // (the earliest on a tie), counted as put first.
  std::size_t choose(const std::string& slug, const std::vector<Candidate>& cands);
  // The row reads CLOSED and no worker suspects the account's circuit.
  bool plainlyClosed(const catalog::SnapshotRoute& r);
  monitor::Board& board() noexcept { return opts_.Live ? opts_.Live->Live() : own_board_; }
  // One attempt on a candidate: its request built in the account's format
  // and sent. The call that answered is made in out, in the relay's own
  // frame, rather than moved up through each await.
  Task<Result<void>> attempt(const Candidate& c, Payload payload, std::optional<Call>& out);

  // Circuit breaker (circuit.cpp).
  // True when the row's mirror reads CLOSED (a missing record then means
  // CLOSED too).
  static bool mirrorClosed(const catalog::SnapshotRoute& r);
  // mirrorClosed with no failures counted and no cooldown in the stored row.
  static bool cleanMirror(const catalog::SnapshotRoute& r);
  // What each account's circuit says of this call, one script step per
  // account (its keys share one slot), which also hands out the probe of a
  // circuit that has cooled down; by the row alone when Redis does not
  // answer.
  Task<std::vector<Admission>> admitCircuits(const std::vector<RoutePtr>& rows);
  std::vector<Admission> admitByRow(const std::vector<RoutePtr>& rows) const;
  // A probe whose outcome says nothing of the account (a refused request,
  // a caller gone) lets the next caller probe at once.
  Task<void> releaseProbe(const std::string& account);
  // started is when the call began (the epoch: now).
  Task<void> recordSuccess(const catalog::SnapshotRoute& r, bool probe, std::chrono::system_clock::time_point started);
  Task<void> recordFailure(bool probe, detail::FailKind kind, std::string message,
                           std::chrono::milliseconds cooldown, const catalog::SnapshotRoute& r,
                           std::chrono::system_clock::time_point started = {});
  Task<void> mirror(const std::string& account, bool disable, const detail::CircuitRecord& rec);

  Task<Result<Call>> byokRelay(BYOKRequest req, Payload payload);
  httpx::Client upstream(const boost::asio::any_io_executor& ex) const;
  std::chrono::system_clock::time_point now() const;

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<catalog::Service> cat_;
  std::optional<httpx::Client> client_;
  std::shared_ptr<logger::Logger> log_;
  std::string circuit_script_;
  Options opts_;
  // The worker's board when there is no live monitor: selection counts and
  // suspected circuits of this worker alone.
  monitor::Board own_board_;
};

// The settings of the pool's upstream client: connecting and the TLS
// handshake stay short; an answer may take `answer` to begin (a whole
// answer's header block, or a stream's header block and first piece), and
// may then fall silent for `idle` at most.
httpx::Transport UpstreamTransport(std::chrono::nanoseconds answer, std::chrono::nanoseconds idle);

// The pool over the store, the Redis client, the catalog service (whose
// keyring opens the accounts' keys) and the worker's upstream HTTP client
// (absent: each call makes one). Fails with the script loader's error when
// "pool_circuit.lua" cannot be read (the server then runs without a pool).
Result<std::shared_ptr<Service>> New(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                                     std::shared_ptr<catalog::Service> cat, std::optional<httpx::Client> client,
                                     std::shared_ptr<logger::Logger> log = nullptr, Options opts = {});

}  // namespace qv::pool
