// The records of the public model catalog: the page, one model's display
// row and one entry of a filter or sort control. Handlers fill them; the
// catalog components only read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "views/public_shell.hpp"
#include "views/records.hpp"

namespace qv::site {

// One entry of a filter or sort control.
struct CatalogOption {
  std::string Value{};  // what the browser filter compares, or the sort key
  std::string Label{};
  std::string Desc{};  // not shown
  std::string Icon{};  // not shown
  std::string Tone{};  // dot of a status segment: "success", "warn", "muted"; "" none
  std::int64_t Count = 0;
};

// One model as the table and the detail panel show it. Every text is final
// display text; "" means absent.
struct CatalogRow {
  std::string Slug{};
  std::string DisplayName{};
  std::string Vendor{};  // as stored, untrimmed
  std::string Icon{};
  std::string Description{};
  std::string RateIn{};
  std::string RateOut{};
  std::string RatePerImage{};  // "" when the model has no per-image price
  // Priced per image alone (both token rates zero): the table shows the
  // image price where the token prices would read as free.
  bool PerImageOnly{};
  std::string Context{};
  std::string MaxOutput{};
  std::vector<std::string> Capabilities{};
  std::string Href{};  // set by the caller of catalogRowView
  std::string ParameterCount{};
  std::string License{};
  std::string KnowledgeCutoff{};
  std::string ReleaseDate{};
  std::string DocumentationURL{};
  std::string Status{};  // "active", "noroute" or "inactive"
  std::string StatusLabel{};
  std::string StatusTone{};  // "success", "warn" or ""
  bool Active = false;
  bool Servable = false;
  // Data attributes the browser filters and sorts on.
  std::string Search{};
  std::string VendorValue{};
  std::string CapsAttr{};
  std::string RateInSort{};
  std::string RateOutSort{};
  std::string ContextSort{};
};

// The catalog page.
struct CatalogPage {
  std::string Version{};
  std::vector<views::Probe> Probes{};
  bool SignedIn = false;
  bool SignUpOpen = false;  // visitors can make their own account
  std::vector<CatalogOption> Vendors{};
  std::vector<CatalogOption> Capabilities{};
  std::vector<CatalogOption> Statuses{};
  std::vector<CatalogOption> Sorts{};
  std::vector<CatalogRow> Rows{};
  std::optional<CatalogRow> Selected{};  // the model whose panel arrives open
  std::string CloseHref{};
  std::int64_t TotalAll = 0;
  std::int64_t VendorCount = 0;
  bool HasAnyModel = false;

  views::PublicShellData shell() const;
  std::string_view selectedSlug() const noexcept { return Selected ? std::string_view(Selected->Slug) : ""; }
};

// The page body's data-open: "1" with a selected model, else "0".
std::string_view catalogBodyOpenAttr(const CatalogPage& p) noexcept;

}  // namespace qv::site
