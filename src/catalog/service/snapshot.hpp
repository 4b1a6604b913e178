// The catalog as the gateway reads it on every call: an immutable,
// in-process snapshot of every model with its servable routes (rates
// resolved, account data and request settings decoded), so that resolving
// a model slug costs a hash lookup and no database round trip.
//
// How changes travel: every successful change through the catalog service
// increases the Redis counter <ns>:catalog:version after its transaction
// commits. Each process runs one SnapshotCache whose watch loop reads that
// counter every poll interval (250 ms by default) and, when it differs from
// the version its snapshot was built at, reads the catalog again (two
// queries) and publishes the new snapshot. A change therefore reaches every
// process, the one that made it included, within one poll interval plus
// the rebuild. The counter is read before the catalog, so a snapshot never
// claims a version newer than what it holds. Rows written without the
// counter (the seed command, the pool's circuit mirror) are picked up by
// the periodic rebuild (every 60 s by default), or sooner by increasing the
// counter (VersionKey).
//
// Threads: a snapshot never changes once published; the cache swaps the
// whole snapshot. Readers on any thread get a shared_ptr that keeps their
// snapshot alive across suspensions; each thread keeps its own reference
// block, so readers on different workers never write a shared cache line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "db/sqlc/queries.hpp"
#include "db/store.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"
#include "wire/format.hpp"

namespace qv::crypto {
class Keyring;
}

namespace qv::catalog {

// The Redis key of the catalog version counter.
std::string VersionKey(const redis::Client& rdb);

// The prices of calls over one route: the model's rates, each replaced by
// the route's own rate of the same component when that is set.
struct RouteRates {
  decimal::Decimal In;
  decimal::Decimal Out;
  decimal::Decimal PerImage;
};

// One route that may carry a call: active model, active route, ACTIVE
// account (the circuit is the pool's to judge).
struct SnapshotRoute {
  // Exactly what ListPoolCandidates gives for the route.
  sqlcgen::ListPoolCandidatesRow Row;
  // The account's wire format ("openai-compatible" for an unknown name).
  const wire::WireFormat* Wire = nullptr;
  // The route's headers with the account's written over them.
  wire::HeaderMap Headers;
  std::vector<std::string> StripBodyKeys;
  std::vector<std::string> StripHeaders;
  RouteRates Rates;
  // The account's key opened with the snapshot's keyring (or why it could
  // not be), so that a call does not open it again; empty when the
  // snapshot was built without a keyring. Lives only as long as the
  // snapshot and is never written anywhere.
  std::optional<Result<std::string>> OpenedKey;
};

struct ModelEntry {
  sqlcgen::Model Model;  // active or not, as GetModelBySlug gives it
  // By account name (then account id); empty for an inactive model.
  std::vector<SnapshotRoute> Routes;
  // The model's output limit from its details, when they name one.
  std::optional<std::int32_t> OutputLimit;
  // Per component, the highest rate any of Routes bills (the model's own
  // without routes): what a call may be charged at, whichever route serves.
  RouteRates HighestRates;
};

class Snapshot {
public:
  // Every model, and the servable routes of every model (any order).
  static std::shared_ptr<const Snapshot> Build(std::int64_t version, std::vector<sqlcgen::Model> models,
                                               std::vector<sqlcgen::ListSnapshotRoutesRow> routes,
                                               std::vector<sqlcgen::ListModelOutputLimitsRow> limits = {},
                                               const crypto::Keyring* keys = nullptr);

  // The model of exactly this slug (case-sensitive), or null.
  const ModelEntry* Find(std::string_view slug) const noexcept;
  std::int64_t Version() const noexcept { return version_; }
  std::size_t Size() const noexcept { return by_slug_.size(); }

private:
  struct SlugHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::int64_t version_ = 0;
  std::unordered_map<std::string, ModelEntry, SlugHash, std::equal_to<>> by_slug_;
};

struct SnapshotOptions {
  // How often the version counter is read.
  std::chrono::milliseconds poll{250};
  // A snapshot older than this is rebuilt even when the counter has not
  // moved (or cannot be read).
  std::chrono::milliseconds max_age{60'000};
  // Opens every account's key once per snapshot (see SnapshotRoute); null
  // leaves the keys to be opened per call.
  std::shared_ptr<const crypto::Keyring> keys;
};

class SnapshotCache {
public:
  // rdb may be null: then only the periodic rebuild picks up changes.
  SnapshotCache(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                std::shared_ptr<logger::Logger> log = nullptr, SnapshotOptions opts = {});
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  // Reads the version and the catalog and publishes a new snapshot. The
  // server awaits it once at start; a failure keeps the snapshot it had.
  Task<Result<void>> Load();

  // The watch loop: until Stop() or cancellation, reads the version every
  // poll interval and loads when it moved or the snapshot is too old.
  // Failures are logged at warn level and retried on the next round.
  Task<void> Run();
  void Stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }

  // The current snapshot; null before the first successful Load. No lock
  // and no shared counter on the way.
  std::shared_ptr<const Snapshot> Current() const;

  // The entry of the slug, keeping its snapshot alive; null when the slug
  // is unknown (or nothing is loaded yet).
  std::shared_ptr<const ModelEntry> Lookup(std::string_view slug) const;

private:
  Task<std::optional<std::int64_t>> readVersion() const;
  void publish(std::uint64_t ticket, std::shared_ptr<const Snapshot> snap);

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<logger::Logger> log_;
  SnapshotOptions opts_;
  const std::uint64_t id_;  // tells this cache's per-thread slots apart

  mutable std::mutex mu_;  // guards current_ while it is replaced or copied
  std::shared_ptr<const Snapshot> current_;
  std::uint64_t published_ticket_ = 0;
  std::atomic<std::uint64_t> next_load_{0};
  std::atomic<std::uint64_t> generation_{0};  // raised on every publish
  std::atomic<std::int64_t> built_at_ns_{0};  // steady clock, of the last successful load
  std::atomic<bool> stopped_{false};
};

}  // namespace qv::catalog
