/*
 * Turns the public catalog's query rows into the records the page shows. buildCatalogPage drives
 * it: it takes the filter entries from the facets of all rows, maps each row through
 * catalogRowView, and looks up the model whose panel starts open. The browser filters by comparing
 * option values with the rows' data attributes, so the two sides must be spelled alike. Nothing
 * here does I/O or keeps state between calls.
 */
#include "site/catalog_rows.hpp"

#include <chrono>

#include "billing/money/money.hpp"
#include "catalog/service/public_catalog.hpp"
#include "catalog/service/validation.hpp"
#include "core/text.hpp"
#include "views/format.hpp"
#include "views/icons.hpp"
#include "views/query.hpp"

namespace qv::site {

namespace {

constexpr std::string_view kCatalogPath = "/model/catalog";

std::string OptText(const std::optional<std::string>& s) { return s ? *s : std::string(); }

std::string OptDate(const std::optional<sqlcgen::Time>& t) { return t ? catalogIndoDate(*t) : std::string(); }

// The stored decimal as a plain sort key: "150", "0.5"; no exponent, no
// grouping, no trailing zeros.
std::string SortKey(const decimal::Decimal& d) { return money::TrimZeros(d.String()); }

}  // namespace

// Copies Version, Probes, SignedIn and SignUpOpen as they stand. buildCatalogPage leaves those
// four at their defaults, so the caller has to fill them before asking for the shell.
views::PublicShellData CatalogPage::shell() const {
  return views::PublicShellData{
      .Title = "Katalog model — QUORVEL",
      .Description = "Jelajahi seluruh model AI di QUORVEL: tarif per 1M token, ukuran konteks, kapabilitas, dan "
                     "status ketersediaan. Filter per vendor dan kapabilitas.",
      .Version = Version,
      .Probes = Probes,
      .SignedIn = SignedIn,
      .SignUpOpen = SignUpOpen,
      .Wide = true,
  };
}

std::string_view catalogBodyOpenAttr(const CatalogPage& p) noexcept { return p.Selected ? "1" : "0"; }

// The Value returned here must match a Value in catalogStatusOptions, or the status filter would
// miss the row. Any status other than the first two falls through to inactive.
CatalogStatus catalogStatusMeta(bool active, bool servable) noexcept {
  const auto status = catalog::PublicModelStatus(active, servable);
  if (status == "active") return {"active", "Siap dipakai", "success"};
  if (status == "noroute") return {"noroute", "Tanpa rute aktif", "warn"};
  return {"inactive", "Nonaktif", ""};
}

// Month and year only, the day being dropped: 17 May 2024 has month 5, so index 4, and gives "Mei
// 2024".
std::string catalogIndoDate(sqlcgen::Time t) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "Mei", "Jun",
                                                 "Jul", "Agu", "Sep", "Okt", "Nov", "Des"};
  // floor rather than a plain cast, so that a time before 1970 lands on its own day and not the
  // next.
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  std::string out(kMonths[static_cast<unsigned>(ymd.month()) - 1]);
  out += ' ';
  out += views::intStr(static_cast<int>(ymd.year()));
  return out;
}

// Fills everything but Href, which the callers set from the slug. Absent optional columns become
// empty strings.
CatalogRow catalogRowView(const sqlcgen::ListPublicCatalogRow& r) {
  CatalogRow v;
  v.Slug = r.Slug;
  v.DisplayName = r.DisplayName;
  v.Vendor = r.Vendor;
  v.Icon = OptText(r.Icon);
  v.Description = OptText(r.Description);
  v.RateIn = money::FormatRateAsUSD(r.RateIn);
  v.RateOut = money::FormatRateAsUSD(r.RateOut);
  // A zero image rate stays "", since a formatted zero would read as a price.
  if (!r.RatePerImage.IsZero()) v.RatePerImage = money::FormatRateAsUSD(r.RatePerImage);
  // Rates 0 and 0 with an image rate of 0.04 give true; with all three zero it is false, and the
  // model still reads as free.
  v.PerImageOnly = !r.RatePerImage.IsZero() && r.RateIn.IsZero() && r.RateOut.IsZero();
  // Without a known window both stay empty, so the sort key is "" and not "0".
  if (r.ContextWindow) {
    v.Context = views::CompactTokens(*r.ContextWindow);
    v.ContextSort = views::intStr(*r.ContextWindow);
  }
  if (r.MaxOutputTokens) v.MaxOutput = views::CompactTokens(*r.MaxOutputTokens);
  v.Capabilities.reserve(r.Capabilities.size());
  for (auto c : r.Capabilities) v.Capabilities.emplace_back(sqlcgen::ToString(c));
  v.ParameterCount = catalog::FormatParameterInput(r.ParameterCount);
  v.License = OptText(r.License);
  v.KnowledgeCutoff = OptDate(r.KnowledgeCutoff);
  v.ReleaseDate = OptDate(r.ReleaseDate);
  v.DocumentationURL = OptText(r.DocumentationUrl);

  const auto meta = catalogStatusMeta(r.Active, r.Servable);
  v.Status = meta.Value;
  v.StatusLabel = meta.Label;
  v.StatusTone = meta.Tone;
  v.Active = r.Active;
  v.Servable = r.Servable;

  std::string search = r.Slug + " " + r.DisplayName + " " + r.Vendor;
  if (r.Description) search += " " + *r.Description;
  v.Search = ToLowerASCII(search);
  // Trimmed and lower-cased for comparison, while Vendor keeps the stored spelling for display.
  v.VendorValue = ToLowerASCII(TrimSpace(r.Vendor));
  // Joined by single spaces with none in front: "a" and "b" give "a b". The names are the raw ones
  // that the capability filter's options also carry as values.
  for (const auto& c : v.Capabilities) {
    if (!v.CapsAttr.empty()) v.CapsAttr += ' ';
    v.CapsAttr += c;
  }
  v.RateInSort = SortKey(r.RateIn);
  v.RateOutSort = SortKey(r.RateOut);
  return v;
}

// A blank slug gives the bare catalog path, which serves as the link that closes the panel.
// Otherwise the slug is escaped, as it goes into a query string.
std::string catalogPageHref(std::string_view slug) {
  std::string out(kCatalogPath);
  if (TrimSpace(slug).empty()) return out;
  out += "?model=";
  views::AppendQueryEscaped(out, slug);
  return out;
}

// Trims the requested slug, then compares exactly, case included. A blank or unknown slug gives
// nullopt, so the page opens with its panel closed instead of failing.
std::optional<CatalogRow> selectedCatalogRow(std::span<const sqlcgen::ListPublicCatalogRow> rows,
                                             std::string_view slug) {
  const auto want = TrimSpace(slug);
  if (want.empty()) return std::nullopt;
  for (const auto& r : rows) {
    if (r.Slug != want) continue;
    auto v = catalogRowView(r);
    v.Href = catalogPageHref(v.Slug);
    return v;
  }
  return std::nullopt;
}

// The "all" entry must stay first: buildCatalogPage gives index 0 the total and looks up counts
// for the rest by Value.
std::vector<CatalogOption> catalogStatusOptions() {
  return {
      {.Value = "", .Label = "Semua"},
      {.Value = "active", .Label = "Siap dipakai", .Tone = "success"},
      {.Value = "noroute", .Label = "Tanpa rute", .Tone = "warn"},
      {.Value = "inactive", .Label = "Nonaktif", .Tone = "muted"},
  };
}

std::vector<CatalogOption> catalogSortOptions() {
  return {
      {.Value = "default", .Label = "Bawaan (aktif dulu)"},
      {.Value = "name", .Label = "Nama (A–Z)"},
      {.Value = "status", .Label = "Status"},
      {.Value = "price_asc", .Label = "Harga input termurah"},
      {.Value = "price_desc", .Label = "Harga input termahal"},
      {.Value = "context", .Label = "Konteks terbesar"},
  };
}

CatalogPage buildCatalogPage(const std::vector<sqlcgen::ListPublicCatalogRow>& rows, std::string_view model) {
  CatalogPage p;
  p.HasAnyModel = !rows.empty();
  p.TotalAll = static_cast<std::int64_t>(rows.size());

  const auto facets = catalog::BuildPublicFacets(rows);
  for (const auto& vendor : facets.Vendors) {
    // Lower-cased like a row's VendorValue, so the two compare equal; the label keeps its case.
    p.Vendors.push_back({.Value = ToLowerASCII(vendor), .Label = vendor});
  }
  p.VendorCount = static_cast<std::int64_t>(p.Vendors.size());
  for (const auto& cap : facets.Capabilities) {
    p.Capabilities.push_back({.Value = cap, .Label = views::PublicCapabilityLabel(cap)});
  }
  p.Statuses = catalogStatusOptions();
  p.Statuses[0].Count = p.TotalAll;
  for (std::size_t i = 1; i < p.Statuses.size(); ++i) {
    // A status no model has may be missing from the counts; its entry then keeps 0.
    if (auto it = facets.Counts.find(p.Statuses[i].Value); it != facets.Counts.end()) p.Statuses[i].Count = it->second;
  }
  p.Sorts = catalogSortOptions();

  // Rows keep the order they came in.
  p.Rows.reserve(rows.size());
  for (const auto& r : rows) {
    auto v = catalogRowView(r);
    v.Href = catalogPageHref(v.Slug);
    p.Rows.push_back(std::move(v));
  }
  // Searched in the full list and built as a second, separate copy of the row, so changing one
  // later does not change the other.
  p.Selected = selectedCatalogRow(rows, model);
  p.CloseHref = catalogPageHref("");
  return p;
}

}  // namespace qv::site
