// The route widgets of the catalog console: one route as the pages show it,
// the route table of the model, account and all-routes pages, and the
// inline rate cell that edits one rate of a route or a model in place.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "views/html.hpp"

namespace qv::views {

// One route (a row of ai_account_models) ready for display. Rates are
// dollar texts (RateInputValue of the stored credits); an empty rate means
// the route has no override and the model's rate applies.
struct MappingRow {
  std::string ID{};
  std::string AccountID{};
  std::string AccountName{};
  std::string AccountIcon{};
  std::string Architecture{};
  std::string ArchitectureLabel{};
  std::string AccountStatus{};
  std::string CircuitState{};
  std::string CooldownUntil{};
  std::string ModelID{};
  std::string ModelSlug{};
  std::string ModelName{};
  std::string ModelIcon{};
  std::string RemoteModelID{};
  bool Active = false;
  std::string RateIn{};
  std::string RateOut{};
  std::string RatePerImage{};
};

// The routes as a table with their status switch, breaker state, three
// rate cells and the test, edit and delete actions; "Belum ada pemetaan."
// when there are none.
void MappingTable(Html h, std::span<const MappingRow> rows, bool showModel, bool showAccount);

// One rate of a route (kind "mapping") or a model (any other kind) as a
// form that posts itself when the value changes and is replaced by the
// answer. field is "in", "out" or "per_image"; dollarMark writes "$" first.
// A refusal is shown under the input, which keeps the typed value.
void InlineRateCell(Html h, std::string_view kind, std::string_view id, std::string_view field,
                    std::string_view value, bool dollarMark, std::string_view refusal = {});

// Where a rate cell posts: /admin/mappings/{id}/rate for kind "mapping",
// /admin/models/{id}/rate otherwise.
std::string inlineRateEndpoint(std::string_view kind, std::string_view id);
// The tooltip of a rate cell's input.
std::string_view rateFieldLabel(std::string_view field) noexcept;

}  // namespace qv::views
