// Market prices for the catalog: a public price list (OpenRouter's list
// form: GET <base>/api/v1/models, prices in US dollars per token as text)
// is fetched, kept in Redis for ten minutes, and every catalog model is
// linked to at most one of its entries, automatically by slug and vendor or
// by an administrator's choice. Applying copies an entry's prices, with a
// markup, into the model's rates through the catalog service; the gateway
// only ever reads those rates.
//
// Rates are credits per million tokens (per image for the image rate); one
// credit is 0.001 US dollar. Markups are percentages.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/service/inputs.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "db/sqlc/models.hpp"
#include "db/store.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/httpx/client.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"

namespace qv::catalog {
class Service;
}

namespace qv::market {

using decimal::Decimal;

// One entry of the source's list, as sent (prices are dollars per token).
struct Pricing {
  std::string Prompt{};
  std::string Completion{};
};
struct Model {
  std::string ID{};
  std::string Name{};
  std::string CanonicalSlug{};
  market::Pricing Pricing{};
};

struct MarketOption {
  std::string ID{};
  std::string Name{};
};

// How a model came to its link.
inline constexpr std::string_view kMatched = "MATCHED";      // found automatically
inline constexpr std::string_view kManual = "MANUAL";        // chosen by an administrator
inline constexpr std::string_view kAmbiguous = "AMBIGUOUS";  // several entries fit
inline constexpr std::string_view kUnmatched = "UNMATCHED";  // none fits

std::string_view StateLabel(std::string_view state) noexcept;
std::string_view StateTone(std::string_view state) noexcept;

// Markups of the consoles lie within 0..1000 percent.
inline constexpr Decimal kMaxMarkupPercent = Decimal::FromInt(1000);
bool ValidMarkup(const Decimal& markup_percent) noexcept;

// Dollars per token as credits per million tokens (× 1e9, 6 places).
Decimal MarketRateCredit(const Decimal& usd_per_token);
// The rate with the markup added, rounded to 6 places; no markup or 0
// gives the rate rounded.
Decimal WithMarkup(const Decimal& rate, const std::optional<Decimal>& markup_percent);

struct Rates {
  std::optional<Decimal> In;
  std::optional<Decimal> Out;
  std::optional<Decimal> PerImage;  // the source carries no image price
};
// The credit rates of an entry's price texts. A text that does not read,
// or whose rate is 0, negative or too large for a stored rate, gives no
// rate: such an entry is never priced.
Rates pricingRates(std::string_view prompt, std::string_view completion);

// Matching keys.
std::string vendorToken(std::string_view vendor);
std::vector<std::string> vendorPrefixes(std::string_view vendor);
std::string NormalizeKey(std::string_view id);

// Whether an entry id may be linked: not empty, no ":" (variants), no
// leading "~" (aliases), and short enough for a stored link (200
// characters).
bool Linkable(std::string_view id) noexcept;

// Lookups over one list. Entries that are not Linkable are left out.
class Index {
public:
  static Index Build(std::vector<Model> entries);
  // The first entry with exactly this id.
  const Model* Find(std::string_view id) const;
  // (market id, state) of a catalog model.
  std::pair<std::string, std::string_view> Match(std::string_view slug, std::string_view vendor) const;
  const std::vector<Model>& Entries() const noexcept { return models_; }

private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  std::vector<Model> models_;
  Map<std::size_t> byID_;
  Map<std::vector<std::size_t>> byNorm_;
};
inline Index BuildIndex(std::vector<Model> entries) { return Index::Build(std::move(entries)); }

// One catalog model with its link.
struct Row {
  std::string ModelID{};
  std::string Slug{};
  std::string DisplayName{};
  std::string Vendor{};
  bool Active = false;
  Decimal CurrentIn{};
  Decimal CurrentOut{};
  Decimal CurrentPerImage{};
  std::string MarketID{};
  std::string State{};
  std::optional<Decimal> MarkupPercent{};  // absent: the global markup
  std::optional<Decimal> MarketIn{};
  std::optional<Decimal> MarketOut{};
  std::optional<Decimal> MarketPerImage{};

  bool Matched() const noexcept { return !MarketID.empty() && MarketIn && MarketOut; }
  // The rates applying would write (matched rows only): market rates with
  // the row's markup, else the global one; the current image rate when the
  // market has none.
  struct Targets {
    Decimal In, Out, PerImage;
  };
  Targets Target(const Decimal& global_markup) const;
  bool HasDelta(const Decimal& global_markup) const;
};

// A fetched list as this process holds it: the entries (at most
// kMaxEntries, in source order) with their lookups, and the linkable ones
// in id order. Shared read-only by every page built from it.
struct SourceList {
  market::Index Index;
  std::vector<const Model*> Options;  // Linkable entries, by id (byte order)
  sqlcgen::Time FetchedAt{};          // zero when unknown
  std::string Stamp;                  // the fetch time as cached
  std::size_t Listed = 0;             // entries the source listed, those past the limit included

  // Whether the source listed more entries than were kept.
  bool Cut() const noexcept { return Listed > Index.Entries().size(); }

  // listed below the number of entries (0 when unknown) counts them.
  static std::shared_ptr<const SourceList> Make(std::vector<Model> entries, sqlcgen::Time at, std::string stamp,
                                                std::size_t listed = 0);
};

struct MarketOverview {
  std::vector<Row> Rows;          // catalog order: vendor, display name
  std::vector<Model> Unmapped;    // cached entries no model links to, by id
  std::vector<MarketOption> Options;  // linkable cached entries, by id
  bool HasCache = false;
  sqlcgen::Time FetchedAt{};      // zero when unknown
  std::int64_t TotalMarket = 0;   // every cached entry, skipped ones too
  std::int64_t ListedMarket = 0;  // entries the source listed, those past the limit included
};

// Rows of the market page.
inline constexpr std::int64_t kPageSize = 50;

struct PageQuery {
  std::string Search;     // trimmed; matched literally in slug, name, vendor, market id
  std::int64_t Page = 1;  // from 1; a page past the last shows the last
  Decimal GlobalMarkup;
};

// One page of the market console with the figures of the whole catalog.
struct MarketPage {
  std::vector<Row> Rows;       // at most kPageSize, catalog order
  std::int64_t Page = 1;       // the page shown
  std::int64_t Total = 0;      // models matching the search
  std::int64_t Models = 0;     // the whole catalog
  std::int64_t Matched = 0;    // models with a market price
  std::int64_t Changed = 0;    // matched models whose targets differ from their rates
  // The cached list (null without one) and its entries no model links to,
  // by id; they point into Source.
  std::shared_ptr<const SourceList> Source;
  std::vector<const Model*> Unmapped;
};

inline const Sentinel ErrModelNotFound{"market: model tidak ditemukan"};
inline const Sentinel ErrNoMarketPrice{"market: model belum punya harga pasar"};
inline const Sentinel ErrBadMarkup{"market: markup harus 0–1000 persen"};

// The largest source answer read, and the most entries kept of it.
inline constexpr std::size_t kMaxBody = 64u << 20;
inline constexpr std::size_t kMaxEntries = 20'000;

class Client {
public:
  explicit Client(httpx::Client http) : http_(std::move(http)) {}
  // The source's list, in its order, at most kMaxEntries of it. The answer
  // is decoded piece by piece as it arrives.
  Task<Result<std::vector<Model>>> FetchModels(std::string base_url) const;
  // The same list with the number of entries the source listed, those
  // past kMaxEntries included.
  struct Listing {
    std::vector<Model> Entries;
    std::size_t Listed = 0;
  };
  Task<Result<Listing>> FetchListing(std::string base_url) const;

private:
  httpx::Client http_;
};

// The client of the price sources: a 20-second limit on each call.
Client NewClient(boost::asio::any_io_executor ex);

class Service {
public:
  // rdb may be null: nothing is cached then. A null logger is the process
  // default.
  Service(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb, Client client,
          std::shared_ptr<catalog::Service> catalog, std::shared_ptr<logger::Logger> log);

  // Fetches the list, refreshes every model's link in one transaction and
  // then caches the list; gives the number of entries kept. A failed fetch
  // or refresh changes nothing, the cache included. When the source lists
  // more than kMaxEntries, a linked model that matches nothing kept keeps
  // its link: its entry may well sit past the limit.
  Task<Result<std::int64_t>> Fetch(std::string base_url) const;
  struct Cached {
    std::vector<Model> Entries;
    sqlcgen::Time FetchedAt{};
  };
  // Nothing when there is no usable cached list.
  Task<std::optional<Cached>> CachedModels() const;
  // The cached list as this process holds it; null when there is none.
  Task<std::shared_ptr<const SourceList>> Source() const;
  // Every model at once.
  Task<Result<MarketOverview>> Overview() const;
  // One page of models with the figures of the whole catalog.
  Task<Result<MarketPage>> Page(PageQuery q) const;
  // The hooks of the changes below run last inside the change's
  // transaction (an administrator's audit entry): their failure takes the
  // change back. TxHook is the catalog's own (it gets the model id).
  using TxHook = db::TxHook<std::string>;
  // Links the model to the entry by hand; an empty id unlinks it.
  Task<Result<void>> Select(std::string model_id, std::string market_id, TxHook hook = {}) const;
  // The model's own markup (within 0..1000, else ErrBadMarkup); none
  // returns it to the global one.
  Task<Result<void>> SetMarkup(std::string model_id, std::optional<Decimal> markup_percent,
                               TxHook hook = {}) const;
  // Writes the model's target rates; gives its row as it was before. A
  // global markup outside 0..1000 is ErrBadMarkup and writes nothing. The
  // hook gets the row as it was before.
  using ApplyHook = db::TxHook<Row>;
  Task<Result<Row>> Apply(std::string model_id, Decimal global_markup, std::string admin_id,
                          ApplyHook hook = {}) const;
  // Applies every matched row that would change, all in one transaction:
  // on any failure nothing is applied and the counts are 0. Changed lists
  // each model applied with its rates before and after.
  struct Counts {
    int Applied = 0;
    int Skipped = 0;
    std::vector<catalog::RateChange> Changed;
  };
  // The hook gets the counts; it runs also when nothing was to change.
  using ApplyAllHook = db::TxHook<Counts>;
  Task<std::pair<Counts, std::optional<Error>>> ApplyAll(Decimal global_markup, std::string admin_id,
                                                         ApplyAllHook hook = {}) const;

private:
  Task<Result<void>> cache(std::shared_ptr<const SourceList> list) const;
  Task<Result<void>> refreshLinks(const SourceList& list, sqlcgen::Time at) const;
  // Holds list as this process's copy of the cache.
  void keep(std::shared_ptr<const SourceList> list) const;

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<redis::Client> rdb_;
  Client client_;
  std::shared_ptr<catalog::Service> catalog_;
  std::shared_ptr<logger::Logger> log_;
  // The decoded cache, rebuilt only when the cached fetch time changes.
  mutable std::mutex mu_;
  mutable std::shared_ptr<const SourceList> source_;
};

std::shared_ptr<Service> New(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb, Client client,
                             std::shared_ptr<catalog::Service> catalog, std::shared_ptr<logger::Logger> log = nullptr);

}  // namespace qv::market
