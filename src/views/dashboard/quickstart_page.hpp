// The quick start page at /dashboard/quickstart: the base URL for an SDK,
// example calls in the three wire formats for a picked model, the models
// that can be served now and short integration notes. Picking a model
// swaps #quickstart-config in place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

struct QuickstartModel {
  std::string Slug{};
  std::string DisplayName{};
  std::string Icon{};
  std::vector<std::string> Capabilities{};
};

struct QuickstartPage {
  UserTail Tail{};
  std::string BaseURL{};
  std::vector<QuickstartModel> Models{};
  std::string SelectedSlug{};
  bool HasKey = false;
  std::string CurlOpenAI{};
  std::string CurlAnthropic{};
  std::string CurlGoogle{};
  std::string CurlModels{};
  // The part a model pick replaces, as QuickstartConfig wrote it for the
  // same inputs (kept from an earlier view); when set it is written as it
  // stands and the fields above but Tail are not read.
  std::string_view ConfigHTML{};
};

void DashboardQuickstart(Html h, const QuickstartPage& p);
// The part a model pick replaces.
void QuickstartConfig(Html h, const QuickstartPage& p);
// A link that picks the model: a plain navigation, or through htmx a swap
// of #quickstart-config and a new address in the history.
void quickstartPicker(Html h, std::string_view slug, std::string_view cls, Children children);
std::string quickstartPillClass(bool chosen);
std::string quickstartRowClass(bool chosen);

}  // namespace qv::views
