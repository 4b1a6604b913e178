// One API key as the key lists show it: the user's own page and the
// admin's view of a user.
#pragma once

#include <string>

namespace qv::views {

// One key of the list (also used by the administrators' user page).
struct KeyRow {
  std::string ID{};
  std::string Name{};
  std::string Prefix{};  // the display form: stored prefix and "…"
  std::string BillingMode{};
  std::string KeyType{};
  std::string LastUsedAt{};
  std::string LastUsedRel{};
  std::string CreatedAt{};
  std::string CreatedRel{};
  bool Revoked = false;
  std::string RevokedAt{};
  std::string RevokedRel{};
  std::string OwnerEmail{};  // set only where keys of several people are listed
};

}  // namespace qv::views
