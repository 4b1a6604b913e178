// The runtime settings editor of the admin console.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

// One editable setting as its form shows it.
struct ConfigRow {
  std::string Key{};
  std::string Label{};
  std::string Value{};
  std::string ValueType{};
  std::string Unit{};
  std::string Source{};  // "default bawaan", "system_configs" or "system_configs (<source>)"
  std::string Description{};
  std::string UpdatedAt{};
  bool Overridden = false;  // the key has a stored row
  // A setting with a fixed set of values is chosen from it: (value, label).
  std::vector<std::pair<std::string, std::string>> Choices{};
};

// One built-in constant of the defaults table (the settings editor shows
// it; the admin overview repeats it).
struct ConfigDefault {
  std::string Name{};
  std::string Value{};
  std::string Where{};
};

// The ten fixed rows of the defaults table.
const std::vector<ConfigDefault>& adminConfigDefaults();

// The display label of a setting key; an unknown key is shown as itself.
std::string configLabel(std::string_view key);
inline std::string LabelConfig(std::string_view key) { return configLabel(key); }

struct AdminConfigPage {
  AdminHeader Header{};
  std::string Error{};
  std::string Notice{};
  std::vector<ConfigRow> Rows{};
  std::vector<ConfigDefault> Defaults{};
};

void AdminConfig(Html h, const AdminConfigPage& p);

}  // namespace qv::views
