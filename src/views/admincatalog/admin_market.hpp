// The market price console page: figures, the source form, a page of
// catalog models (with a search) with their links, target rates and
// markups, and the market entries no model uses yet. Plain forms only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

// One catalog model; rates are dollars per million tokens, already
// formatted.
struct MarketRow {
  std::string ModelID{};
  std::string Slug{};
  std::string DisplayName{};
  std::string Vendor{};
  bool Active = false;
  std::string CurrentIn{};
  std::string CurrentOut{};
  std::string MarketID{};
  std::string StateLabel{};
  std::string StateTone{};
  std::string MarketIn{};  // target rates with the applicable markup
  std::string MarketOut{};
  std::string MarkupValue{};  // the model's own markup; empty: global
  bool HasMarket = false;
  std::string DeltaIn{};
  std::string DeltaInTone{};  // "same", "down" or "up"
  std::string DeltaOut{};
  std::string DeltaOutTone{};
};

struct MarketOption {
  std::string ID{};
  std::string Name{};
};

struct MarketUnmapped {
  std::string ID{};
  std::string Name{};
  std::string RateIn{};
  std::string RateOut{};
};

struct AdminMarketPage {
  views::Tail Tail{};
  std::string SourceURL{};
  std::string GlobalMarkup{};
  // What a refused fetch form held, shown in its fields in place of the
  // stored values.
  std::optional<std::string> TypedSource{};
  std::optional<std::string> TypedMarkup{};
  std::string FetchedAt{};
  bool HasCache = false;
  std::int64_t TotalMarket = 0;
  // Entries the source listed; above TotalMarket when the list was cut at
  // its limit.
  std::int64_t ListedMarket = 0;
  std::int64_t Matched = 0;
  std::int64_t Unmatched = 0;
  std::int64_t DeltaCount = 0;
  std::string Search{};  // the search of the rows, as typed
  Pagination Pager{};    // the rows' page
  std::vector<MarketRow> Rows{};  // one page of them
  std::vector<MarketOption> Options{};
  std::vector<MarketUnmapped> Unmapped{};  // the first page of them
  std::int64_t UnmappedTotal = 0;          // all that the search names
};

void AdminMarket(Html h, const AdminMarketPage& p);

// "tersimpan di cache" or "belum dimuat": the hint of the entry count.
std::string_view marketCacheHint(bool hasCache) noexcept;
// The text colour of a rate difference: a rise ("up") in the danger colour,
// a fall ("down") in the success colour, anything else muted.
std::string_view deltaClass(std::string_view direction) noexcept;

}  // namespace qv::views
