// The price source client, the cache of its list, the links of catalog
// models to its entries and the applying of marked-up prices.
#include "market/market.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <system_error>
#include <unordered_set>

#include "catalog/service/service.hpp"
#include "core/blocking.hpp"
#include "core/text.hpp"
#include "db/sqlc/convert.hpp"
#include "market/source.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a new/delete mismatch
// once it inlines their release into these coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv::market {
namespace {

// Set on each of the three cache keys. Without a new fetch the list runs out of Redis, and Source
// then finds nothing.
constexpr std::chrono::seconds kCacheTTL{600};
// A refresh matches this many models at a time, with other work let in
// between.
constexpr std::size_t kMatchSlice = 2'000;

// Work on a whole list at once (indexing it, writing and reading its
// cached form) takes tens of milliseconds for 20,000 entries: it runs on
// this helper thread while the worker's loop goes on serving.
boost::asio::thread_pool& helper() {
  // Made on first use. With a single thread the list jobs run one after another, so two large
  // lists are never indexed or decoded at the same moment by this process.
  static boost::asio::thread_pool pool(1);
  return pool;
}

// Lets the other tasks of this executor run before going on.
Task<void> yieldToOthers() {
  auto ex = co_await boost::asio::this_coro::executor;
  // A post queues the rest of the coroutine behind work that is already waiting, where a dispatch
  // could go on at once without letting anything in.
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

sqlcgen::Time now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

// Lets Select store an unlinked model with an absent market id instead of an empty text.
std::optional<std::string> nonEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// An absent rate becomes an empty text, so the rate arrays of refreshLinks keep one item for each
// model.
std::string textOf(const std::optional<Decimal>& d) { return d ? d->String() : std::string(); }

// A model row of the market queries (they share their columns).
template <class R>
Row rowOf(R& m) {
  // The texts are moved out of m, so callers must take what they need from the Row afterwards.
  Row r;
  r.ModelID = std::move(m.ID);
  r.Slug = std::move(m.Slug);
  r.DisplayName = std::move(m.DisplayName);
  r.Vendor = std::move(m.Vendor);
  r.Active = m.Active;
  r.CurrentIn = m.RateIn;
  r.CurrentOut = m.RateOut;
  r.CurrentPerImage = m.RatePerImage;
  // A model without a link state is shown as unmatched, and a missing market id becomes the empty
  // text that Row::Matched tests.
  r.State = m.MatchState ? std::move(*m.MatchState) : std::string(kUnmatched);
  r.MarketID = m.MarketID.value_or("");
  r.MarkupPercent = m.MarkupPercent;
  // A market rate of 0 stored by an earlier fetch is no price either (see
  // pricingRates).
  const auto priced = [](const std::optional<Decimal>& rate) {
    // For example, a stored input rate of 0 beside an output rate of 15 leaves MarketIn absent.
    // Matched() is then false, and neither Apply nor ApplyAll writes a price of 0 to the model.
    return rate && rate->Sign() > 0 ? rate : std::nullopt;
  };
  r.MarketIn = priced(m.MarketRateIn);
  r.MarketOut = priced(m.MarketRateOut);
  r.MarketPerImage = priced(m.MarketRatePerImage);
  return r;
}

}  // namespace

Task<Result<std::vector<Model>>> Client::FetchModels(std::string base_url) const {
  // Same path as FetchListing, leaving out the count of listed entries, so a caller that must know
  // about a cut list needs FetchListing.
  auto listing = co_await FetchListing(std::move(base_url));
  if (!listing) co_return Fail(listing.error());
  co_return std::move(listing->Entries);
}

Task<Result<Client::Listing>> Client::FetchListing(std::string base_url) const {
  // base is a view into base_url, which lives in the coroutine's frame across the waits. Trailing
  // slashes are cut so that the path below is joined with exactly one.
  std::string_view base = TrimSpace(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) co_return Fail(Error::New("market: base URL kosong"));
  httpx::Request req;
  req.url = std::string(base) + "/api/v1/models";
  req.headers.Add("Accept", "application/json");
  auto res = co_await http_.Send(std::move(req));
  if (!res) co_return Fail(Error::Wrapped("market: hubungi sumber: " + res.error().message(), res.error()));
  // Leaving this function drops the response, which ends its transfer.
  if (res->status != 200) {
    // The reason comes from Beast's table for the code, not from the server's own text: 503 reads
    // "503 Service Unavailable".
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(res->status));
    co_return Fail(Error::New("market: sumber membalas " + std::to_string(res->status) + " " + std::string(reason)));
  }
  // Each piece is decoded as it arrives, so neither the whole body nor a
  // tree of it is ever held, and no piece keeps the loop for long.
  SourceDecoder decoder(SourceDecoder::Shape::Answer);
  std::size_t read = 0;
  for (;;) {
    auto piece = co_await res->Read();
    if (!piece) co_return Fail(Error::Wrapped("market: baca respons: " + piece.error().message(), piece.error()));
    // An empty piece marks the end of the body.
    if (piece->empty()) break;
    read += piece->size();
    // The size is checked before the piece is decoded. A body of exactly 67,108,864 bytes still
    // passes; one byte more fails the whole fetch.
    if (read > kMaxBody) co_return Fail(Error::New("market: baca respons: jawaban melebihi 64 MiB"));
    if (auto w = decoder.Write(*piece); !w) {
      co_return Fail(Error::Wrapped("market: baca respons: " + w.error().message(), w.error()));
    }
  }
  auto entries = decoder.Finish();
  if (!entries) co_return Fail(Error::Wrapped("market: baca respons: " + entries.error().message(), entries.error()));
  // An empty list counts as a failure, so Fetch stops here and the stored links and the cache stay
  // as they were.
  if (entries->empty()) co_return Fail(Error::New("market: sumber tidak mengembalikan model"));
  // Seen() also counts entries that were not kept, which is what SourceList::Cut compares against.
  co_return Listing{std::move(*entries), decoder.Seen()};
}

Client NewClient(boost::asio::any_io_executor ex) {
  return Client(httpx::NewWithTimeout(std::move(ex), std::chrono::seconds(20)));
}

Service::Service(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb, Client client,
                 std::shared_ptr<catalog::Service> catalog, std::shared_ptr<logger::Logger> log)
    : store_(std::move(store)),
      rdb_(std::move(rdb)),
      client_(std::move(client)),
      catalog_(std::move(catalog)),
      log_(log ? std::move(log) : logger::Default()) {}

std::shared_ptr<Service> New(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb, Client client,
                             std::shared_ptr<catalog::Service> catalog, std::shared_ptr<logger::Logger> log) {
  return std::make_shared<Service>(std::move(store), std::move(rdb), std::move(client), std::move(catalog),
                                   std::move(log));
}

void Service::keep(std::shared_ptr<const SourceList> list) const {
  // The lock covers only the swap of the pointer. A page still using the previous list keeps it
  // alive through its own shared pointer.
  std::lock_guard lock(mu_);
  source_ = std::move(list);
}

Task<Result<std::int64_t>> Service::Fetch(std::string base_url) const {
  auto listing = co_await client_.FetchListing(std::move(base_url));
  if (!listing) co_return Fail(listing.error());
  // One time serves for the links and for the cached stamp, so both can be traced to the same
  // fetch.
  const sqlcgen::Time at = now();
  const std::size_t listed = listing->Listed;
  // std::function needs a copyable callable, so the entries are held by a shared pointer. The job
  // moves them out and must therefore run only once.
  auto fetched = std::make_shared<std::vector<Model>>(std::move(listing->Entries));
  std::function<std::shared_ptr<const SourceList>()> make = [fetched, at, listed] {
    return SourceList::Make(std::move(*fetched), at, sqlcgen::FormatTime(at), listed);
  };
  auto made = co_await RunBlocking(helper(), std::move(make));
  if (!made) co_return Fail(made.error());
  std::shared_ptr<const SourceList> list = std::move(*made);
  // The cache follows the links: a refresh that fails leaves both as they
  // were, so the page never offers prices the links do not hold.
  if (auto r = co_await refreshLinks(*list, at); !r) co_return Fail(r.error());
  // The links are already stored at this point, so a failed cache write is only logged and the
  // fetch still succeeds.
  if (auto c = co_await cache(list); !c) {
    log_->Warn("market: gagal menulis cache", {{"err", c.error()}});
  }
  // Counted before the list is moved away in the next step.
  const auto count = static_cast<std::int64_t>(list->Index.Entries().size());
  // Kept even when the cache write failed: Source hands this copy out only while Redis returns the
  // same stamp.
  keep(std::move(list));
  co_return count;
}

Task<Result<void>> Service::cache(std::shared_ptr<const SourceList> list) const {
  if (!rdb_) co_return Ok();
  const std::string models_key = rdb_->Key("market", "models");
  const std::string at_key = rdb_->Key("market", "fetched-at");
  // The job holds its own reference to the list, which stays valid on the helper thread.
  std::function<std::string()> encode = [list] { return EncodeSource(list->Index.Entries()); };
  auto encoded = co_await RunBlocking(helper(), std::move(encode));
  if (!encoded) co_return Fail(encoded.error());
  // The list goes first and the stamp last. Source reads the stamp before the list, so with the
  // stamp written first a reader could take the old list and keep it under the new stamp until the
  // next fetch.
  if (auto r = co_await rdb_->SetString(models_key, *encoded, kCacheTTL); !r) co_return Fail(r.error());
  const std::string listed_key = rdb_->Key("market", "listed");
  if (auto r = co_await rdb_->SetString(listed_key, std::to_string(list->Listed), kCacheTTL); !r) {
    co_return Fail(r.error());
  }
  co_return co_await rdb_->SetString(at_key, list->Stamp, kCacheTTL);
}

// The stamp in Redis acts as the version of the list: a small read tells whether this process's
// decoded copy is still current, and only a changed stamp costs reading and decoding the whole
// list.
Task<std::shared_ptr<const SourceList>> Service::Source() const {
  if (!rdb_) co_return nullptr;
  const std::string at_key = rdb_->Key("market", "fetched-at");
  auto at = co_await rdb_->GetString(at_key);
  // A failed read and a missing key both give an empty stamp, which never matches the held copy.
  const std::string stamp = at && *at ? **at : std::string();
  {
    std::lock_guard lock(mu_);
    // No wait happens inside this scope, so the mutex is never held while the coroutine is
    // suspended.
    if (source_ && !stamp.empty() && source_->Stamp == stamp) co_return source_;
  }
  const std::string models_key = rdb_->Key("market", "models");
  auto raw = co_await rdb_->GetString(models_key);
  if (!raw || !*raw) {
    // A list that is gone or cannot be read also drops the decoded copy, so its memory is released
    // once no page uses it.
    keep(nullptr);
    co_return nullptr;
  }
  sqlcgen::Time t{};
  // A stamp that does not parse leaves the time at zero, meaning unknown; the list itself can
  // still be used.
  if (!stamp.empty() && !sqlcgen::ParseTime(stamp, t)) t = sqlcgen::Time{};
  // How many the source listed; unknown (an older cache) counts the kept.
  std::size_t listed = 0;
  const std::string listed_key = rdb_->Key("market", "listed");
  if (auto n = co_await rdb_->GetString(listed_key); n && *n) {
    std::uint64_t v = 0;
    const auto& txt = **n;
    // Text without a leading number, or one too large for 64 bits, leaves listed at 0.
    if (std::from_chars(txt.data(), txt.data() + txt.size(), v).ec == std::errc{}) listed = static_cast<std::size_t>(v);
  }
  // The text can be large, so it is moved to shared storage that the copyable job can own.
  auto text = std::make_shared<std::string>(std::move(**raw));
  // Named before the wait: g++ 12 destroys a temporary argument of a
  // co_await expression twice.
  std::function<std::shared_ptr<const SourceList>()> decode = [text, t, stamp,
                                                               listed]() -> std::shared_ptr<const SourceList> {
    SourceDecoder decoder(SourceDecoder::Shape::Cache);
    if (!decoder.Write(*text)) return nullptr;
    auto entries = decoder.Finish();
    // A cached form that is broken or empty is treated like no cache and raises no error.
    if (!entries || entries->empty()) return nullptr;
    return SourceList::Make(std::move(*entries), t, stamp, listed);
  };
  auto made = co_await RunBlocking(helper(), std::move(decode));
  if (!made || !*made) co_return nullptr;
  // Without a stamp no later call could tell whether the copy is current, so it is returned but
  // not kept.
  if (!stamp.empty()) keep(*made);
  co_return *made;
}

Task<std::optional<Service::Cached>> Service::CachedModels() const {
  auto list = co_await Source();
  if (!list) co_return std::nullopt;
  // Copies the entries, so the result does not depend on the shared list staying alive.
  co_return Cached{list->Index.Entries(), list->FetchedAt};
}

// Matches the whole catalog in memory and collects the outcome in parallel arrays, then writes
// once. Models that are skipped are simply absent from the arrays.
Task<Result<void>> Service::refreshLinks(const SourceList& list, sqlcgen::Time at) const {
  const Index& ix = list.Index;
  const bool cut = list.Cut();
  auto models = co_await store_->Q().ListMarketMatchInputs();
  if (!models) co_return Fail(models.error());
  sqlcgen::UpsertModelMarketLinksParams p;
  p.FetchedAt = at;
  for (std::size_t i = 0; i < models->size(); ++i) {
    // With 5,000 models it pauses twice, before models 2,000 and 4,000 counted from 0.
    if (i > 0 && i % kMatchSlice == 0) co_await yieldToOthers();
    const auto& m = (*models)[i];
    auto [market_id, state] = ix.Match(m.Slug, m.Vendor);
    std::string st(state);
    // A manual choice outlives every fetch while it names an entry.
    if (m.MatchState == kManual && m.MarketID && !m.MarketID->empty()) {
      // The stored choice replaces whatever Match found, and only its rates are looked up anew.
      market_id = *m.MarketID;
      st = std::string(kManual);
    }
    // Null for a model without a match and also for a manual choice the list no longer has. From a
    // complete list, that manual link is written again with its id but without rates, so it cannot
    // be applied.
    const Model* entry = market_id.empty() ? nullptr : ix.Find(market_id);
    // Of a list cut at its limit only the kept part is known: a link to an
    // entry that is not in it stays as it is (rates included) rather than
    // being dropped for an entry that may sit past the cut.
    if (cut && entry == nullptr && m.MarketID && !m.MarketID->empty() && ix.Find(*m.MarketID) == nullptr) continue;
    Rates rates;
    if (entry != nullptr) rates = pricingRates(entry->Pricing.Prompt, entry->Pricing.Completion);
    // All five arrays must grow together, since the same position in each describes one model.
    p.ModelIds.push_back(m.ID);
    p.MarketIds.emplace_back(TrimSpace(market_id));
    p.MatchStates.push_back(std::move(st));
    p.RatesIn.push_back(textOf(rates.In));
    p.RatesOut.push_back(textOf(rates.Out));
  }
  // One statement: every link of the fetch changes, or none does.
  co_return co_await store_->Q().UpsertModelMarketLinks(p);
}

Task<Result<MarketOverview>> Service::Overview() const {
  sqlcgen::ListMarketRowsParams all;
  // The largest value the limit can hold, to get the whole catalog through the query that Page
  // uses for single pages.
  all.Limit = INT32_MAX;
  auto rows = co_await store_->Q().ListMarketRows(all);
  if (!rows) co_return Fail(rows.error());
  MarketOverview ov;
  std::unordered_set<std::string_view> linked;
  // The reserve is needed for more than speed: linked holds views into the MarketID texts of these
  // rows, and a growing vector would move the rows and leave those views dangling.
  ov.Rows.reserve(rows->size());
  for (auto& m : *rows) {
    ov.Rows.push_back(rowOf(m));
    if (!ov.Rows.back().MarketID.empty()) linked.insert(ov.Rows.back().MarketID);
  }
  // Without a cached list the rows are still returned, with HasCache false and the market figures
  // at 0.
  if (auto list = co_await Source()) {
    ov.HasCache = true;
    ov.FetchedAt = list->FetchedAt;
    ov.TotalMarket = static_cast<std::int64_t>(list->Index.Entries().size());
    ov.ListedMarket = static_cast<std::int64_t>(list->Listed);
    // Options points into the shared list, so ids, names and unmapped entries are copied into the
    // overview, which does not hold that list.
    for (const Model* e : list->Options) {
      ov.Options.push_back(MarketOption{e->ID, e->Name});
      if (!linked.contains(e->ID)) ov.Unmapped.push_back(*e);
    }
  }
  co_return ov;
}

Task<Result<MarketPage>> Service::Page(PageQuery q) const {
  const std::string search(TrimSpace(q.Search));
  // Figures, total and rows come from separate queries. The figures take no search text, so they
  // stay the same while the total follows the search.
  auto figures = co_await store_->Q().MarketFigures(q.GlobalMarkup);
  if (!figures) co_return Fail(figures.error());
  auto total = co_await store_->Q().CountMarketRows(search);
  if (!total) co_return Fail(total.error());
  MarketPage out;
  out.Models = figures->Models;
  out.Matched = figures->Matched;
  out.Changed = figures->Changed;
  out.Total = *total;
  // Rounds up: 101 rows give (101 + 49) / 50 = 3 pages. No rows give 0, raised to 1 so that the
  // clamp below has a valid range.
  const std::int64_t pages = std::max<std::int64_t>(1, (out.Total + kPageSize - 1) / kPageSize);
  // With 3 pages, a request for page 9 shows page 3 and one for page 0 shows page 1.
  out.Page = std::clamp<std::int64_t>(q.Page, 1, pages);
  sqlcgen::ListMarketRowsParams p;
  p.Search = search;
  // Page 3 starts at offset 100. The cap keeps the narrowing to 32 bits from overflowing.
  p.Offset = static_cast<std::int32_t>(std::min<std::int64_t>((out.Page - 1) * kPageSize, INT32_MAX));
  p.Limit = static_cast<std::int32_t>(kPageSize);
  auto rows = co_await store_->Q().ListMarketRows(p);
  if (!rows) co_return Fail(rows.error());
  out.Rows.reserve(rows->size());
  for (auto& m : *rows) out.Rows.push_back(rowOf(m));

  // Held in the result itself because Unmapped stores bare pointers into this list.
  out.Source = co_await Source();
  if (out.Source) {
    // The rows above cover one page only, so the ids linked anywhere in the catalog need a query
    // of their own. The set below views these texts, and linked outlives it.
    auto linked = co_await store_->Q().ListLinkedMarketIDs();
    if (!linked) co_return Fail(linked.error());
    std::unordered_set<std::string_view> ids;
    for (const auto& id : *linked) {
      if (id) ids.insert(*id);
    }
    for (const Model* e : out.Source->Options) {
      if (!ids.contains(e->ID)) out.Unmapped.push_back(e);
    }
  }
  co_return out;
}

Task<Result<void>> Service::Select(std::string model_id, std::string market_id, TxHook hook) const {
  const std::string id(TrimSpace(market_id));
  std::string state(kUnmatched);
  Rates rates;
  if (!id.empty()) {
    // A chosen id is stored as manual even when the cached list does not have it or there is no
    // cache. It then carries no rates, and a later Fetch fills them in if its list has the entry.
    state = std::string(kManual);
    // Only an exact id that the index would offer carries prices.
    if (auto list = co_await Source()) {
      if (const auto* e = list->Index.Find(id)) rates = pricingRates(e->Pricing.Prompt, e->Pricing.Completion);
    }
  }
  const sqlcgen::Time at = now();
  // The new link or the changed one: both statements take the same values.
  auto fill = [&](auto& p) {
    // The markup is left out on purpose of both statements: changing the entry is separate from
    // SetMarkup, and a new link starts without a markup of its own.
    p.ModelID = model_id;
    p.MarketID = nonEmpty(id);
    p.MatchState = state;
    p.MarketRateIn = rates.In;
    p.MarketRateOut = rates.Out;
    p.FetchedAt = at;
  };
  co_return co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto link = co_await q.GetModelMarketLink(model_id);
    if (!link) {
      // Only a missing row leads to an insert. Another error ends the transaction, as it does not
      // tell whether a link exists.
      if (!db::IsNoRows(link.error())) co_return Fail(link.error());
      sqlcgen::UpsertModelMarketLinkParams p;
      fill(p);
      if (auto r = co_await q.UpsertModelMarketLink(p); !r) co_return Fail(r.error());
    } else {
      sqlcgen::UpdateModelMarketSelectionParams p;
      fill(p);
      if (auto r = co_await q.UpdateModelMarketSelection(p); !r) co_return Fail(r.error());
    }
    // Runs after the write and on the same transaction, so the hook's own queries see the new
    // link.
    co_return co_await db::RunHook(hook, q, model_id);
  });
}

Task<Result<void>> Service::SetMarkup(std::string model_id, std::optional<Decimal> markup_percent,
                                      TxHook hook) const {
  // An absent markup skips the range check, since it clears the model's own value.
  if (markup_percent && !ValidMarkup(*markup_percent)) co_return Fail(ErrBadMarkup);
  co_return co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto link = co_await q.GetModelMarketLink(model_id);
    if (!link) {
      if (!db::IsNoRows(link.error())) co_return Fail(link.error());
      sqlcgen::UpsertModelMarketLinkParams p;
      p.ModelID = model_id;
      // A model can get a markup before it has a link: the new row then has no market id and no
      // rates, so it does not count as matched.
      p.MatchState = std::string(kUnmatched);
      p.MarkupPercent = markup_percent;
      if (auto r = co_await q.UpsertModelMarketLink(p); !r) co_return Fail(r.error());
    } else {
      sqlcgen::SetModelMarketMarkupParams p;
      p.ModelID = model_id;
      p.MarkupPercent = markup_percent;
      if (auto r = co_await q.SetModelMarketMarkup(p); !r) co_return Fail(r.error());
    }
    co_return co_await db::RunHook(hook, q, model_id);
  });
}

Task<Result<Row>> Service::Apply(std::string model_id, Decimal global_markup, std::string admin_id,
                                 ApplyHook hook) const {
  if (!ValidMarkup(global_markup)) co_return Fail(ErrBadMarkup);
  auto stored = co_await store_->Q().GetMarketRow(model_id);
  if (!stored) {
    if (db::IsNoRows(stored.error())) co_return Fail(ErrModelNotFound);
    co_return Fail(stored.error());
  }
  // Taken before the change. The hook and the caller both get this copy, so they can compare the
  // old rates with the new ones.
  Row row = rowOf(*stored);
  if (!row.Matched()) co_return Fail(ErrNoMarketPrice);
  const auto t = row.Target(global_markup);
  catalog::TxHook entry;
  // Wrapped only when a hook was given; otherwise entry would look set and would call an empty
  // function.
  if (hook) {
    // The references to hook and row stay valid because this coroutine waits below until the
    // catalog is done with entry.
    entry = [&hook, &row](const sqlcgen::Queries& q, const std::string&) -> Task<Result<void>> {
      co_return co_await hook(q, row);
    };
  }
  auto saved = co_await catalog_->ApplyMarketRate(model_id, t.In, t.Out, t.PerImage, admin_id, std::move(entry));
  if (!saved) co_return Fail(saved.error());
  co_return row;
}

// First sorts the rows into skipped ones and targets in memory, then hands all targets to the
// catalog in one call. The counts are completed only after that call succeeds.
Task<std::pair<Service::Counts, std::optional<Error>>> Service::ApplyAll(Decimal global_markup,
                                                                       std::string admin_id,
                                                                       ApplyAllHook hook) const {
  using Out = std::pair<Counts, std::optional<Error>>;
  if (!ValidMarkup(global_markup)) co_return Out{Counts{}, Error(ErrBadMarkup)};
  sqlcgen::ListMarketRowsParams all;
  all.Limit = INT32_MAX;
  auto rows = co_await store_->Q().ListMarketRows(all);
  if (!rows) co_return Out{Counts{}, rows.error()};
  Counts c;
  std::vector<catalog::ModelRateTarget> targets;
  for (auto& m : *rows) {
    const Row r = rowOf(m);
    // Of 10 rows, 3 without a price and 5 already at their target give Skipped 8 and leave 2
    // targets.
    if (!r.Matched() || !r.HasDelta(global_markup)) {
      ++c.Skipped;
      continue;
    }
    const auto t = r.Target(global_markup);
    targets.push_back(catalog::ModelRateTarget{r.ModelID, catalog::ModelRates{t.In, t.Out, t.PerImage}});
  }
  if (targets.empty()) {
    if (hook) {
      // The catalog is not called when there are no targets, so the hook gets a transaction of its
      // own here, with Applied at 0 and the skipped rows counted.
      auto tx = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> { co_return co_await hook(q, c); });
      if (!tx) co_return Out{Counts{}, tx.error()};
    }
    co_return Out{std::move(c), std::nullopt};
  }
  catalog::Service::RatesHook entry;
  if (hook) {
    entry = [&hook, &c](const sqlcgen::Queries& q,
                        const std::vector<catalog::RateChange>& changes) -> Task<Result<void>> {
      // Built from the changes the catalog passes in, because c gets its Applied and Changed only
      // after the call has returned.
      const Counts done{static_cast<int>(changes.size()), c.Skipped, changes};
      co_return co_await hook(q, done);
    };
  }
  auto changed = co_await catalog_->ApplyMarketRates(std::move(targets), admin_id, std::move(entry));
  // Returns fresh counts instead of c, whose Skipped is already filled in.
  if (!changed) co_return Out{Counts{}, changed.error()};
  // Counts the changes the catalog reports, not the targets sent, and must be read before the list
  // is moved on the next line.
  c.Applied = static_cast<int>(changed->size());
  c.Changed = std::move(*changed);
  co_return Out{std::move(c), std::nullopt};
}

}  // namespace qv::market
