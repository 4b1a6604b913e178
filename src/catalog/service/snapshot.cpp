/*
 * Builds immutable catalog snapshots and keeps the newest one available to readers on any thread.
 * Run polls the Redis counter and calls Load when the version differs or the snapshot is too old;
 * Load reads the database, Snapshot::Build joins the rows into one entry per slug, and publish
 * swaps the result in under mu_. Readers go through Current or Lookup, which compare generation_
 * with a per-thread slot and take the lock only after a new publish. Run waits before its first
 * check, so a caller that needs data at once awaits Load first.
 */
#include "catalog/service/snapshot.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "catalog/service/probe.hpp"
#include "platform/crypto/keyring.hpp"

namespace qv::catalog {
namespace {

// Ids are handed out once per process, so a thread's slot left by a destroyed cache cannot match a
// later cache, even one built at the same address.
std::atomic<std::uint64_t> next_cache_id{1};

// The steady clock keeps the age test in Run independent of changes to the system time.
std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Moves the row's columns into out.Row first and decodes from there afterwards. Code added below
// the moves must read c, because the strings of r have been moved from.
SnapshotRoute MakeRoute(sqlcgen::ListSnapshotRoutesRow&& r) {
  SnapshotRoute out;
  auto& c = out.Row;
  c.MappingID = std::move(r.MappingID);
  c.RemoteModelID = std::move(r.RemoteModelID);
  c.MappingHeaders = std::move(r.MappingHeaders);
  c.MappingRateIn = std::move(r.MappingRateIn);
  c.MappingRateOut = std::move(r.MappingRateOut);
  c.MappingRatePerImage = std::move(r.MappingRatePerImage);
  c.AccountID = std::move(r.AccountID);
  c.AccountName = std::move(r.AccountName);
  c.WireFormat = std::move(r.WireFormat);
  c.BaseUrl = std::move(r.BaseUrl);
  c.ApiKey = std::move(r.ApiKey);
  c.AccountHeaders = std::move(r.AccountHeaders);
  c.StripBodyKeys = std::move(r.StripBodyKeys);
  c.StripHeaders = std::move(r.StripHeaders);
  c.CircuitState = r.CircuitState;
  c.CooldownUntil = r.CooldownUntil;
  c.FailureCount = r.FailureCount;
  c.ModelSlug = std::move(r.ModelSlug);
  c.ModelID = std::move(r.ModelID);
  c.ModelRateIn = std::move(r.ModelRateIn);
  c.ModelRateOut = std::move(r.ModelRateOut);
  c.ModelRatePerImage = std::move(r.ModelRatePerImage);
  c.ModelReasoning = r.ModelReasoning;

  // Only the address is kept, so the resolved format has to outlive every snapshot that points to
  // it.
  out.Wire = &wire::ResolveWireFormat(c.WireFormat);
  out.Headers = MergeRouteHeaders(c.MappingHeaders, c.AccountHeaders);
  out.StripBodyKeys = wire::StringListFrom(c.StripBodyKeys);
  out.StripHeaders = wire::StringListFrom(c.StripHeaders);
  // Each component falls back on its own: with a route rate of 3 in and none out, over model rates
  // 2 and 8, the result is 3 in and 8 out. A route rate set to zero counts as set.
  out.Rates.In = c.MappingRateIn.value_or(c.ModelRateIn);
  out.Rates.Out = c.MappingRateOut.value_or(c.ModelRateOut);
  out.Rates.PerImage = c.MappingRatePerImage.value_or(c.ModelRatePerImage);
  return out;
}

}  // namespace

std::string VersionKey(const redis::Client& rdb) { return rdb.Key("catalog", "version"); }

// Models go in before routes, since a route is attached by looking up its model's slug. Once the
// route loop starts nothing is inserted into by_slug_, so its iterators stay valid.
std::shared_ptr<const Snapshot> Snapshot::Build(std::int64_t version, std::vector<sqlcgen::Model> models,
                                                std::vector<sqlcgen::ListSnapshotRoutesRow> routes,
                                                std::vector<sqlcgen::ListModelOutputLimitsRow> limits,
                                                const crypto::Keyring* keys) {
  auto snap = std::make_shared<Snapshot>();
  snap->version_ = version;
  snap->by_slug_.reserve(models.size());
  // The keys are views into the rows of limits, which must stay unchanged while this map is in
  // use.
  std::unordered_map<std::string_view, std::int32_t> limit_of;
  limit_of.reserve(limits.size());
  for (const auto& l : limits) {
    if (l.MaxOutputTokens) limit_of.emplace(l.ModelID, *l.MaxOutputTokens);
  }
  for (auto& m : models) {
    // Slug, limit and rates are taken before m is moved into the entry. If two models carried the
    // same slug, the later one would replace the earlier.
    std::string slug = m.Slug;
    ModelEntry e;
    if (auto it = limit_of.find(m.ID); it != limit_of.end()) e.OutputLimit = it->second;
    e.HighestRates = RouteRates{m.RateIn, m.RateOut, m.RatePerImage};
    e.Model = std::move(m);
    snap->by_slug_.insert_or_assign(std::move(slug), std::move(e));
  }
  // An account serves several models: its key is opened once.
  std::unordered_map<std::string, Result<std::string>> opened;
  for (auto& r : routes) {
    auto it = snap->by_slug_.find(std::string_view(r.ModelSlug));
    // Routes of an unknown or inactive model are dropped, so an inactive model can be found but
    // has nothing to serve it.
    if (it == snap->by_slug_.end() || !it->second.Model.Active) continue;
    SnapshotRoute& route = it->second.Routes.emplace_back(MakeRoute(std::move(r)));
    if (keys == nullptr) continue;
    // The sealed text is the cache key, so routes with the same one share a single Decrypt. A
    // failure is remembered too, and each route gets its own copy of the result.
    auto o = opened.find(route.Row.ApiKey);
    if (o == opened.end()) o = opened.emplace(route.Row.ApiKey, keys->Decrypt(route.Row.ApiKey)).first;
    route.OpenedKey = o->second;
  }
  for (auto& [slug, e] : snap->by_slug_) {
    if (!e.Routes.empty()) {
      // Starts from the first route and not from the model, whose own rate may be one that no
      // route bills. Components are compared separately: routes with 2 in, 9 out and 3 in, 4 out
      // give 3 in and 9 out, a pair that neither route has.
      e.HighestRates = e.Routes.front().Rates;
      for (const auto& r : e.Routes) {
        e.HighestRates.In = std::max(e.HighestRates.In, r.Rates.In);
        e.HighestRates.Out = std::max(e.HighestRates.Out, r.Rates.Out);
        e.HighestRates.PerImage = std::max(e.HighestRates.PerImage, r.Rates.PerImage);
      }
    }
    // Gives a fixed order whatever order the rows came in; routes of the same account keep their
    // incoming order.
    std::stable_sort(e.Routes.begin(), e.Routes.end(), [](const SnapshotRoute& a, const SnapshotRoute& b) {
      if (a.Row.AccountName != b.Row.AccountName) return a.Row.AccountName < b.Row.AccountName;
      return a.Row.AccountID < b.Row.AccountID;
    });
  }
  return snap;
}

// The pointer leads into this snapshot and is valid only while the snapshot lives;
// SnapshotCache::Lookup ties the two together.
const ModelEntry* Snapshot::Find(std::string_view slug) const noexcept {
  auto it = by_slug_.find(slug);
  return it == by_slug_.end() ? nullptr : &it->second;
}

SnapshotCache::SnapshotCache(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                             std::shared_ptr<logger::Logger> log, SnapshotOptions opts)
    : store_(std::move(store)),
      rdb_(std::move(rdb)),
      log_(logger::OrDefault(std::move(log))),
      opts_(opts),
      id_(next_cache_id.fetch_add(1, std::memory_order_relaxed)) {}

// No value means the version is unknown, because there is no Redis or the read failed. A counter
// that does not exist yet is a known version, 0.
Task<std::optional<std::int64_t>> SnapshotCache::readVersion() const {
  if (!rdb_) co_return std::nullopt;
  const std::string key = VersionKey(*rdb_);
  auto v = co_await rdb_->GetInt(key);
  if (!v) {
    log_->Warn("catalog: baca versi cache gagal", {{"err", v.error()}});
    co_return std::nullopt;
  }
  co_return v->value_or(0);
}

Task<Result<void>> SnapshotCache::Load() {
  // The counter first: a change that commits after it was read raises it
  // again, so the next round sees a newer version and reloads.
  const std::uint64_t ticket = next_load_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto version = co_await readVersion();
  auto models = co_await store_->Q().ListModels();
  if (!models) co_return Fail(models.error());
  auto routes = co_await store_->Q().ListSnapshotRoutes();
  if (!routes) co_return Fail(routes.error());
  auto limits = co_await store_->Q().ListModelOutputLimits();
  if (!limits) co_return Fail(limits.error());
  // With the version unknown, the new snapshot keeps the number of the current one, or 0 if there
  // is none. If that was 7 and the counter later reads 8, Run loads again; if it still reads 7,
  // nothing has moved.
  std::int64_t v = 0;
  if (version) {
    v = *version;
  } else if (auto cur = Current()) {
    v = cur->Version();
  }
  publish(ticket, Snapshot::Build(v, std::move(*models), std::move(*routes), std::move(*limits), opts_.keys.get()));
  co_return Ok();
}

void SnapshotCache::publish(std::uint64_t ticket, std::shared_ptr<const Snapshot> snap) {
  std::lock_guard lock(mu_);
  // Two loads that overlap may finish out of order: the one that started
  // last wins. (Versions may go back, when Redis lost the counter.)
  if (ticket < published_ticket_) return;
  published_ticket_ = ticket;
  current_ = std::move(snap);
  built_at_ns_.store(SteadyNanos(), std::memory_order_relaxed);
  // Raised while mu_ is held, so that Current, which reads current_ and the generation under the
  // same lock, gets a matching pair.
  generation_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const Snapshot> SnapshotCache::Current() const {
  // Each thread holds its own reference to the published snapshot, behind a
  // reference block of its own: handing out copies then only touches this
  // thread's counter. One cache per process is the normal case, so the
  // list stays at one entry.
  struct Slot {
    std::uint64_t owner;
    std::uint64_t generation;
    std::shared_ptr<const Snapshot> snap;
  };
  // Slots are never removed before the thread ends, and a thread that stops calling keeps its last
  // snapshot alive, opened keys included. The function must not suspend while it uses them, as a
  // coroutine may resume on another thread.
  thread_local std::vector<Slot> slots;

  const std::uint64_t gen = generation_.load(std::memory_order_acquire);
  Slot* slot = nullptr;
  for (auto& s : slots) {
    if (s.owner == id_) {
      slot = &s;
      break;
    }
  }
  if (slot != nullptr && slot->generation == gen) return slot->snap;
  if (slot == nullptr) slot = &slots.emplace_back(Slot{id_, 0, nullptr});

  std::shared_ptr<const Snapshot> shared;
  {
    std::lock_guard lock(mu_);
    shared = current_;
    // Read again under the lock, because a publish may have come in since gen was loaded and the
    // number must belong to the snapshot just copied.
    slot->generation = generation_.load(std::memory_order_relaxed);
  }
  if (!shared) {
    slot->snap = nullptr;
    return nullptr;
  }
  // The holder owns one reference to the published snapshot and has a reference count of its own.
  // The aliasing pointer shares that count but points at the snapshot, so readers see an ordinary
  // shared_ptr.
  auto holder = std::make_shared<const std::shared_ptr<const Snapshot>>(std::move(shared));
  slot->snap = std::shared_ptr<const Snapshot>(holder, holder->get());
  return slot->snap;
}

std::shared_ptr<const ModelEntry> SnapshotCache::Lookup(std::string_view slug) const {
  auto snap = Current();
  if (!snap) return nullptr;
  const ModelEntry* e = snap->Find(slug);
  if (e == nullptr) return nullptr;
  // Points at the entry but owns the snapshot, so the entry stays valid after the cache has moved
  // on.
  return std::shared_ptr<const ModelEntry>(std::move(snap), e);
}

Task<void> SnapshotCache::Run() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!stopped_.load(std::memory_order_relaxed)) {
    timer.expires_after(opts_.poll);
    auto [ec] = co_await timer.async_wait(use_nothrow);
    // Stop only sets the flag and does not cut the wait short, so the loop may take up to one more
    // poll interval to end.
    if (ec || stopped_.load(std::memory_order_relaxed)) break;

    auto version = co_await readVersion();
    auto cur = Current();
    const auto age = std::chrono::nanoseconds(SteadyNanos() - built_at_ns_.load(std::memory_order_relaxed));
    // Tests for a difference, not an increase: if Redis loses the counter and it reads 0 against a
    // snapshot at 12, that also causes a reload. An unknown version never counts as moved, which
    // leaves the age limit to decide.
    const bool moved = version && (!cur || *version != cur->Version());
    if (!moved && cur && age < opts_.max_age) continue;
    // A failed load changes neither the version nor the build time, so the same condition holds
    // and the load is tried again after the next wait.
    if (auto r = co_await Load(); !r) log_->Warn("catalog: muat ulang snapshot gagal", {{"err", r.error()}});
  }
}

}  // namespace qv::catalog
