// The API keys page of a signed-in user: the list of their keys with a
// status filter, the create form and the show-once box of a new key.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"
#include "views/key_row.hpp"
#include "views/records.hpp"

namespace qv::views {

// One own provider key a BYOK key may be bound to.
struct KeyOption {
  std::string ID{};
  std::string Label{};
};

// One status chip of the list.
struct KeyFilter {
  std::string_view Value;
  std::string_view Label;
};

inline constexpr std::array<KeyFilter, 3> keyFilters = {{{"", "Semua"}, {"active", "Aktif"}, {"revoked", "Dicabut"}}};

struct KeysPage {
  UserTail Tail{};
  std::vector<KeyRow> Keys{};
  std::string NewKey{};  // the whole key of a create in this request; shown once
  std::map<std::string, std::string> Errors{};
  std::string FormName{};
  std::string FormBillingMode{};
  std::vector<std::string> BillingModes{};
  std::vector<std::string> KeyTypes{};
  std::string FormKeyType{};
  std::string FormProviderKeyID{};
  std::vector<KeyOption> ByokKeys{};
  bool HasByokKeys = false;
  std::string Filter{};  // "active", "revoked" or "" (all)
  int ActiveCount = 0;
  int MaxActive = 20;
  std::string RenameID{};
  // For an owner or admin of the active organisation: the keys other
  // members charge to it, which they may revoke.
  bool ManagesOrg = false;
  std::vector<KeyRow> MemberKeys{};
};

// The text trimmed and lower-cased when it is "active" or "revoked", else "".
std::string NormalizeKeyStatus(std::string_view status);
// Whether a key of that revoked state passes the filter.
bool KeyMatchesStatus(std::string_view status, bool revoked) noexcept;
// The list's address under a filter.
std::string keyFilterHref(std::string_view status);
// The list's address with `status` (when set) and, given two extras, the
// first as a parameter name with the second as its value.
std::string keyStatusQueryHref(std::string_view status, std::initializer_list<std::string_view> extra);

void keyFilterChip(Html h, const KeyFilter& f, std::string_view current);
void DashboardKeys(Html h, const KeysPage& p);

}  // namespace qv::views
