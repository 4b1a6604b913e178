// Records that page handlers fill and the kit renders: page tails, the
// pager's position, the choices of select lists and pickers, figure cards
// and health probes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::views {

// One workspace of the signed-in user.
struct OrgOption {
  std::string ID{};
  std::string Name{};
  std::string Slug{};
  std::string Type{};  // "PERSONAL" or "ORG"
  std::string Role{};  // the user's role in it
};

// The signed-in administrator as the admin pages show them.
struct AdminHeader {
  std::string Email{};
  std::string Name{};
  std::string Role{};
  bool DevBypass = false;
};

// The common tail of every admin page.
struct Tail {
  AdminHeader Header;
  std::string Notice{};
  std::string Error{};
};

// The common tail of every signed-in user page.
struct UserTail {
  std::string Email{};
  std::string Name{};
  std::string Role{};
  std::string ActiveOrgID{};
  std::vector<OrgOption> Orgs{};
  bool DevBypass = false;
  std::string Notice{};
  std::string Error{};
};

// Where a paged list stands.
struct Pagination {
  int Page = 1;
  int PerPage = 0;
  std::int64_t Total = 0;
  int Pages = 0;
  std::string BaseURL{};  // path of the list page, without query
  std::string Query{};    // the list request's query, form-encoded, without "?"
  // Total is a lower bound: the list was counted only so far, and more rows
  // follow (the pages shown are the ones known to exist).
  bool More = false;
};

// One choice of a select list or of the model search picker.
struct SelectOption {
  std::string Slug{};
  std::string Label{};
  std::string WireFormat{};
  std::string DefaultBaseURL{};
  std::string KeyHint{};
  std::string Icon{};
  bool HideSlug = false;
};

// One figure card.
struct StatView {
  std::string Label{};
  std::string Value{};
  std::string Hint{};
  std::string Tone{};  // "ok", "warn", "danger" or "accent"
  std::string ValueFull{};
  double Number = 0;  // count-up target; 0 means none
  int Decimals = 0;
  std::string Prefix{};
  std::string Suffix{};
};

// One health probe as the public pages show it.
struct Probe {
  std::string Name{};
  std::string Status{};
  std::string Detail{};
  double DurationMs = 0;
};

}  // namespace qv::views
