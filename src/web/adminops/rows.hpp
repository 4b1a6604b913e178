// Pure pieces of the admin operations pages (users, audit log) that the
// handlers share and the tests reach directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlc/models.hpp"
#include "views/adminops/admin_audit.hpp"
#include "views/adminops/admin_users.hpp"

namespace qv::web::adminops {

// "CLOSED" when the account has a closing time, else "DISABLED" when it has
// a disabling time, else "ACTIVE"; and the label of each.
std::string userStatus(const sqlcgen::User& u);
std::string userStatusLabel(std::string_view status);

// One user as the admin pages show them; limit is the global per-minute
// limit shown when the user has no override of 1 or more.
views::AdminUserRow adminUserRowView(int limit, const sqlcgen::User& u);

// The user's violations as the detail page lists them, same order.
std::vector<views::ViolationRow> userViolationRows(const std::vector<sqlcgen::RateLimitViolation>& rows,
                                                       const sqlcgen::User& u);

// "kata kunci: <q>", or "seluruh pengguna" for an empty search.
std::string hintForQuery(std::string_view q);

// A stored audit snapshot for display: "" for nothing or null; a JSON
// object compact with its keys sorted at every level and <, >, & escaped;
// anything else trimmed as stored.
std::string prettyJSON(std::string_view stored);

struct AuditDelta {
  std::string Before;
  std::string After;
  bool Has = false;
};
AuditDelta auditDelta(std::string_view before, std::string_view after);

// The admin page of an audit target, or "" when the console has none.
std::string auditTargetHref(std::string_view target_type, std::string_view target_id);

views::AuditRow auditRowView(const sqlcgen::AdminAuditLog& row);

// Absent for the empty text.
inline std::optional<std::string> optionalString(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace qv::web::adminops
