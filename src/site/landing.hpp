// The landing page at "/": fixed copy around four request values (signed-in
// state, the configured application URL, the version and the health
// probes), and the sample model table whose rows also feed the simulated
// request stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"
#include "views/public_shell.hpp"
#include "views/records.hpp"

namespace qv::site {

using views::Html;

struct LandingData {
  std::string Version{};
  std::vector<views::Probe> Probes{};  // postgres, redis, environment; the frame only
  bool SignedIn = false;
  std::string BaseURL{};  // APP_URL as configured; only the diff box reads it

  views::PublicShellData shell() const;
};

// One sample row of the landing model table.
struct LandingModel {
  std::string Slug{};
  std::string DisplayName{};
  std::string Vendor{};
  std::string Icon{};
  std::string RateIn{};  // dollars per 1M tokens, "," decimal mark, no "$"
  std::string RateOut{};
  std::string Context{};
  std::vector<std::string> Capabilities{};
};

// The eight sample rows, built afresh on every call.
std::vector<LandingModel> landingModels();

void Landing(Html h, const LandingData& d);
void landingHero(Html h, const LandingData& d);
void landingSpecsBand(Html h);
void landingHow(Html h, const LandingData& d);
void landingQuickstart(Html h);
void landingStream(Html h);
void landingFeatures(Html h);
void landingModelsTable(Html h);
void landingProof(Html h);
void landingCTA(Html h, const LandingData& d);

// The green line of the base-URL diff: `+ base_url = "<APP_URL>/v1"`.
std::string landingDiffPlus(std::string_view baseURL);
// The stream's model pool: [{"slug":..,"vendor":..},...].
std::string landingStreamJSON();

}  // namespace qv::site
