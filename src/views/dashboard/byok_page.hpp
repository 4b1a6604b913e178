// The page of the active workspace's own provider keys ("BYOK"): the list
// with this month's use against the free quota, the edit form of each key
// and the add form.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

struct ByokKeyRow {
  std::string ID{};
  std::string Label{};
  std::string Architecture{};  // the stored wire-format name
  std::string ArchitectureLabel{};
  std::string Masked{};
  std::string BaseURL{};
  bool Active = false;
  std::int64_t UsageCount = 0;
  std::int64_t QuotaLimit = 0;
};

struct ByokWireFormatOption {
  std::string Name{};
  std::string Label{};
  std::string KeyHint{};
};

struct ByokPage {
  UserTail Tail{};
  std::vector<ByokKeyRow> Keys{};
  std::vector<ByokWireFormatOption> WireFormats{};
  std::map<std::string, std::string> Errors{};
  std::string FormLabel{};
  std::string FormWireFormat{};
  std::string FormBaseURL{};
  bool FormActive = false;
  std::string PeriodMonth{};
  std::int64_t QuotaLimit = 0;
  bool HasOrg = false;
};

// " — " and the hint, or "" for no hint.
std::string providerHint(std::string_view hint);
// "Nonaktifkan" for an active key, "Aktifkan" for an inactive one.
std::string_view toggleLabel(bool active) noexcept;

void DashboardByok(Html h, const ByokPage& p);

}  // namespace qv::views
