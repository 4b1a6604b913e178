// The organisation browser of the admin console.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "views/html.hpp"
#include "views/org_rows.hpp"
#include "views/records.hpp"

namespace qv::views {

struct AdminOrgRow {
  std::string ID{};
  std::string Name{};
  std::string Slug{};
  std::string Type{};  // "PERSONAL" or "ORG"
  std::string OwnerEmail{};
  std::int64_t MemberCount = 0;
  std::string CreatedAt{};
};

// Inherits the row's fields, so DetailBlock reads the name, slug, owner and type straight from the
// detail.
struct AdminOrgDetail : AdminOrgRow {
  std::vector<OrgMemberRow> Members{};
  OrgBalanceView Balance{};
};

// Everything AdminOrgs needs for one rendering. Empty Rows shows a message, empty Stats drops the
// figure grid, and an unset Detail leaves out the block below the list.
struct AdminOrgsPage {
  views::Tail Tail{};
  std::vector<AdminOrgRow> Rows{};
  std::optional<AdminOrgDetail> Detail{};
  std::string Query{};  // as received, untrimmed
  std::vector<StatView> Stats{};
  Pagination Pager{};
};

void AdminOrgs(Html h, const AdminOrgsPage& p);

}  // namespace qv::views
