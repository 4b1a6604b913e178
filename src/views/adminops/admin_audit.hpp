// The audit log page of the admin console, and the display labels of the
// audit vocabulary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

// One action code of the whole log with its label and number of entries.
struct AuditActionOption {
  std::string Action{};
  std::string Label{};
  std::int64_t Count = 0;
};

// One audit entry as displayed.
struct AuditRow {
  std::string ID{};
  std::string Action{};
  std::string ActionText{};
  std::string TargetType{};
  std::string TargetText{};
  std::string TargetID{};
  std::string TargetName{};  // what the target is called, when it still exists
  std::string TargetHref{};
  std::string Reason{};
  std::string AdminEmail{};  // the acting user's address (their id once gone), or "sistem"
  std::string IP{};
  std::string CreatedAt{};
  std::string BeforeJSON{};
  std::string AfterJSON{};
  bool HasDelta = false;
};

struct AdminAuditPage {
  AdminHeader Header{};
  std::string Error{};
  std::string Query{};
  std::string Action{};
  std::string TargetType{};
  std::vector<AuditRow> Rows{};
  Pagination Pager{};
  std::vector<AuditActionOption> ActionOptions{};
  std::vector<std::string> TargetOptions{};
  std::int64_t Total = 0;
};

// Display labels of action codes and target types; an unknown value comes
// back unchanged.
std::string auditActionLabel(std::string_view code);
std::string auditTargetLabel(std::string_view targetType);
inline std::string LabelAuditAction(std::string_view code) { return auditActionLabel(code); }
inline std::string LabelAuditTarget(std::string_view targetType) { return auditTargetLabel(targetType); }

void AdminAudit(Html h, const AdminAuditPage& p);

}  // namespace qv::views
