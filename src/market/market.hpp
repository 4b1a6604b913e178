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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// The credit rates of an entry's price texts; a text that does not read
// gives no rate.
Rates pricingRates(std::string_view prompt, std::string_view completion);

// Matching keys.
std::string vendorToken(std::string_view vendor);
std::vector<std::string> vendorPrefixes(std::string_view vendor);
std::string NormalizeKey(std::string_view id);

// Lookups over one list. Entries whose id is empty, holds ":" or starts
// with "~" are left out (variants and aliases of the source).
class Index {
public:
  static Index Build(std::vector<Model> entries);
  // The first entry with exactly this id.
  const Model* Find(std::string_view id) const;
  // (market id, state) of a catalog model.
  std::pair<std::string, std::string_view> Match(std::string_view slug, std::string_view vendor) const;

private:
  std::vector<Model> models_;
  std::map<std::string, std::size_t, std::less<>> byID_;
  std::map<std::string, std::vector<std::size_t>, std::less<>> byNorm_;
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

struct MarketOverview {
  std::vector<Row> Rows;          // catalog order: vendor, display name
  std::vector<Model> Unmapped;    // cached entries no model links to, by id
  std::vector<MarketOption> Options;  // linkable cached entries, by id
  bool HasCache = false;
  sqlcgen::Time FetchedAt{};      // zero when unknown
  std::int64_t TotalMarket = 0;   // every cached entry, skipped ones too
};

inline const Sentinel ErrModelNotFound{"market: model tidak ditemukan"};
inline const Sentinel ErrNoMarketPrice{"market: model belum punya harga pasar"};

// The largest source answer read.
inline constexpr std::size_t kMaxBody = 64u << 20;

class Client {
public:
  explicit Client(httpx::Client http) : http_(std::move(http)) {}
  // The source's list, in its order.
  Task<Result<std::vector<Model>>> FetchModels(std::string base_url) const;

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

  // Fetches the list, caches it and refreshes every model's link; gives
  // the number of entries fetched. A failed fetch changes nothing.
  Task<Result<std::int64_t>> Fetch(std::string base_url) const;
  struct Cached {
    std::vector<Model> Entries;
    sqlcgen::Time FetchedAt{};
  };
  // Nothing when there is no usable cached list.
  Task<std::optional<Cached>> CachedModels() const;
  Task<Result<MarketOverview>> Overview() const;
  // Links the model to the entry by hand; an empty id unlinks it.
  Task<Result<void>> Select(std::string model_id, std::string market_id) const;
  // The model's own markup; none returns it to the global one.
  Task<Result<void>> SetMarkup(std::string model_id, std::optional<Decimal> markup_percent) const;
  // Writes the model's target rates; gives its row as it was before.
  Task<Result<Row>> Apply(std::string model_id, Decimal global_markup, std::string admin_id) const;
  // Applies every matched row that would change; gives (applied, skipped).
  // The first failure stops the run; the models applied before it stay.
  struct Counts {
    int Applied = 0;
    int Skipped = 0;
  };
  Task<std::pair<Counts, std::optional<Error>>> ApplyAll(Decimal global_markup, std::string admin_id) const;

private:
  Task<Result<void>> cache(const std::vector<Model>& entries, sqlcgen::Time at) const;
  Task<Result<void>> refreshLinks(std::vector<Model> entries, sqlcgen::Time at) const;

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<redis::Client> rdb_;
  Client client_;
  std::shared_ptr<catalog::Service> catalog_;
  std::shared_ptr<logger::Logger> log_;
};

std::shared_ptr<Service> New(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb, Client client,
                             std::shared_ptr<catalog::Service> catalog, std::shared_ptr<logger::Logger> log = nullptr);

}  // namespace qv::market
