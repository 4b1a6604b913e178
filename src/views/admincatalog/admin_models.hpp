// The admin model pages: the paged model list and the model form, which is
// both the new-model page and the page of one model (its form, technical
// details, routes, add-route form and rate history).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "views/admincatalog/admin_common.hpp"
#include "views/admincatalog/admin_routes_table.hpp"
#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

struct ModelRow {
  std::string ID{}, Slug{}, DisplayName{}, Vendor{};
  bool Active = false;
  std::string RateIn{}, RateOut{}, RatePerImage{};  // dollars, as typed in forms
  std::int64_t MappingCount = 0;
  std::string Icon{};
  std::vector<std::string> Capabilities{};
  std::int64_t TotalTokens = 0;
};

struct ModelsPage {
  views::Tail Tail;
  std::vector<ModelRow> Models{};
  std::string Search{};
  views::Pagination Pagination;
};

struct ModelFormValues {
  std::string ID{}, Slug{}, DisplayName{}, Vendor{}, Description{};
  bool Active = false;
  std::string RateIn{}, RateOut{}, RatePerImage{};
};

struct ModelDetailValues {
  std::string ContextWindow{}, MaxOutputTokens{}, ParameterCount{}, License{}, KnowledgeCutoff{}, ReleaseDate{},
      DocumentationURL{}, Icon{};
  std::vector<std::string> Capabilities{};
};

struct RateRow {
  std::string At{}, RateIn{}, RateOut{}, RatePerImage{}, Source{}, ChangedBy{};
};

// The values of a route form (here: the model page's add-route form).
struct MappingFormValues {
  std::string ID{}, AiAccountID{}, ModelID{}, RemoteModelID{};
  bool Active = false;
  std::string Headers{}, RateIn{}, RateOut{}, RatePerImage{};
};

struct ModelFormPage {
  views::Tail Tail;
  bool IsNew = false;
  ModelFormValues Model;
  ModelDetailValues Detail;
  std::map<std::string, std::string, std::less<>> Errors{};
  std::vector<CapabilityOption> Capabilities{};
  std::vector<IconOption> IconOptions{};
  // The model's routes as the route console's table shows them.
  std::int64_t MappingCount = 0;
  std::vector<MappingRow> Mappings{};
  std::vector<RateRow> RateHistory{};
  std::vector<SelectOption> Accounts{};
  std::string MappingAccountID{}, MappingRemoteModelID{};
  MappingFormValues RouteDraft;
  // The add-route form's messages, kept apart from the model form's, whose
  // fields share their names.
  std::map<std::string, std::string, std::less<>> RouteErrors{};
};

std::string modelFormAction(const ModelFormPage& p);
void AdminModels(Html h, const ModelsPage& p);
void AdminModelForm(Html h, const ModelFormPage& p);

}  // namespace qv::views
