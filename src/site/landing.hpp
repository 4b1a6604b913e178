// The landing page at "/": fixed copy around a few request values (signed-in
// state, the configured application URL, the version and the health
// probes), and the model table taken from the public catalog, whose rows
// also feed the simulated request stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"
#include "views/public_shell.hpp"
#include "views/records.hpp"

namespace qv::sqlcgen {
struct ListPublicCatalogRow;
}

namespace qv::site {

using views::Html;

// One model of the landing table, as the public catalog sells it.
struct LandingModel {
  std::string Slug{};
  std::string DisplayName{};
  std::string Vendor{};
  std::string Icon{};
  std::string RateIn{};  // the catalog's text: "$0,15"
  std::string RateOut{};
  std::string Context{};
  std::vector<std::string> Capabilities{};
};

struct LandingData {
  std::string Version{};
  std::vector<views::Probe> Probes{};  // postgres, redis, environment; the frame only
  bool SignedIn = false;
  bool SignUpOpen = false;  // visitors can make their own account
  std::string BaseURL{};  // APP_URL as configured; only the diff box reads it
  std::vector<LandingModel> Models{};  // from the public catalog; may be empty

  views::PublicShellData shell() const;
};

// How many catalog models the landing table shows.
inline constexpr std::size_t kLandingModels = 8;

// The first kLandingModels models of the public catalog that can be served
// now, in the catalog's order, with the catalog's own price texts.
std::vector<LandingModel> landingModelsFrom(const std::vector<sqlcgen::ListPublicCatalogRow>& rows);

void Landing(Html h, const LandingData& d);
void landingHero(Html h, const LandingData& d);
void landingSpecsBand(Html h);
void landingHow(Html h, const LandingData& d);
void landingQuickstart(Html h);
void landingStream(Html h, const LandingData& d);
void landingFeatures(Html h);
void landingModelsTable(Html h, const LandingData& d);
void landingProof(Html h);
void landingCTA(Html h, const LandingData& d);

// The green line of the base-URL diff: `+ base_url = "<APP_URL>/v1"`.
std::string landingDiffPlus(std::string_view baseURL);
// The stream's model pool: [{"slug":..,"vendor":..},...].
std::string landingStreamJSON(const std::vector<LandingModel>& models);

}  // namespace qv::site
