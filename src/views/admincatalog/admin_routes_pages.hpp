// The route console's pages: the list of every route and the form of a new
// or an existing route.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "views/admincatalog/admin_models.hpp"
#include "views/admincatalog/admin_routes_table.hpp"
#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

struct MappingsPage {
  views::Tail Tail{};
  std::vector<MappingRow> Mappings{};
  // Declared for the page family; the list page neither fills nor shows them.
  std::vector<SelectOption> Accounts{};
  std::vector<SelectOption> Models{};
  std::string Search{};
};

struct MappingFormPage {
  views::Tail Tail{};
  bool IsNew = false;
  MappingFormValues Mapping{};
  // Form field name to message; "_" holds a message of no field.
  std::map<std::string, std::string> Errors{};
  std::vector<SelectOption> Accounts{};
  std::vector<SelectOption> Models{};
  // The stored route as a table row (edit page and failed update); not shown.
  std::optional<MappingRow> Preview{};
};

void AdminMappings(Html h, const MappingsPage& p);
void AdminMappingForm(Html h, const MappingFormPage& p);

// "/admin/mappings" for a new route, "/admin/mappings/{id}" otherwise.
std::string mappingFormAction(const MappingFormPage& p);

}  // namespace qv::views
