// The audit log viewer: the entries newest first, 25 a page, with a free
// text search and exact filters on action and target type, and the display
// form of the stored before and after values.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/text.hpp"
#include "db/store.hpp"
#include "web/adminops/rows.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"
#include "web/adminops/adminops.hpp"
#include "platform/safeconv/safeconv.hpp"
#include "views/html.hpp"
#include "platform/logger/logger.hpp"

namespace qv::web::adminops {
namespace json = boost::json;

namespace {

// Numbers as float64 in their shortest form: plain digits from 1e-6 up to
// below 1e21, exponent form outside that range.
void AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto r = exp ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                     : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void WriteSorted(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: {
      const auto& o = v.get_object();
      std::vector<std::pair<std::string_view, const json::value*>> items;
      items.reserve(o.size());
      for (const auto& kv : o) items.emplace_back(std::string_view(kv.key()), &kv.value());
      std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [k, val] : items) {
        if (!first) out.push_back(',');
        first = false;
        views::AppendJSString(out, k);
        out.push_back(':');
        WriteSorted(out, *val);
      }
      out.push_back('}');
      return;
    }
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        WriteSorted(out, e);
      }
      out.push_back(']');
      return;
    }
    case json::kind::string:
      views::AppendJSString(out, v.get_string());
      return;
    case json::kind::int64:
      AppendNumber(out, static_cast<double>(v.get_int64()));
      return;
    case json::kind::uint64:
      AppendNumber(out, static_cast<double>(v.get_uint64()));
      return;
    case json::kind::double_:
      AppendNumber(out, v.get_double());
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::null:
      out += "null";
      return;
  }
}

}  // namespace

std::string prettyJSON(std::string_view stored) {
  const std::string_view text = TrimSpace(stored);
  if (text.empty() || text == "null") return "";
  std::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::string(text);
  std::string out;
  WriteSorted(out, v);
  return out;
}

AuditDelta auditDelta(std::string_view before, std::string_view after) {
  AuditDelta d{prettyJSON(before), prettyJSON(after), false};
  d.Has = !d.Before.empty() || !d.After.empty();
  return d;
}

std::string auditTargetHref(std::string_view target_type, std::string_view target_id) {
  if (target_id.empty()) return "";
  if (target_type == "user") return "/admin/users/" + std::string(target_id);
  if (target_type == "model") return "/admin/models/" + std::string(target_id);
  if (target_type == "account") return "/admin/accounts/" + std::string(target_id);
  if (target_type == "mapping") return "/admin/mappings/" + std::string(target_id);
  return "";
}

views::AuditRow auditRowView(const sqlcgen::AdminAuditLog& row) {
  views::AuditRow r;
  r.ID = row.ID;
  r.Action = row.Action;
  r.ActionText = views::auditActionLabel(row.Action);
  r.TargetType = row.TargetType;
  r.TargetText = views::auditTargetLabel(row.TargetType);
  r.TargetID = derefOr(row.TargetID, "");
  r.TargetHref = auditTargetHref(row.TargetType, r.TargetID);
  r.Reason = derefOr(row.Reason, "");
  r.AdminEmail = derefOr(row.AdminID, "sistem");
  r.IP = derefOr(row.IpAddress, "");
  r.CreatedAt = formatClock(row.CreatedAt);
  auto d = auditDelta(row.Before, row.After);
  r.BeforeJSON = std::move(d.Before);
  r.AfterJSON = std::move(d.After);
  r.HasDelta = d.Has;
  return r;
}

Task<views::AdminAuditPage> Handlers::auditPage(const Request& req) {
  views::AdminAuditPage p;
  {
    Tail t = adminTail(req);
    p.Header = std::move(t.Header);
    p.Error = std::move(t.Error);
  }
  p.Query = std::string(TrimSpace(req.Query("q")));
  p.Action = std::string(TrimSpace(req.Query("action")));
  p.TargetType = std::string(TrimSpace(req.Query("target_type")));
  const std::string server_text(lookupMessage(adminErrors(), "server"));
  if (!store_) {
    p.Error = server_text;
    co_return p;
  }
  const auto& q = store_->Q();
  if (auto actions = co_await q.ListAuditActionCounts(); actions) {
    for (const auto& a : *actions) p.ActionOptions.push_back({a.Action, views::auditActionLabel(a.Action), a.Count});
  } else {
    log_->Error("admin audit: daftar aksi gagal", {{"err", actions.error()}});
  }
  if (auto types = co_await q.ListAuditTargetTypes(); types) {
    p.TargetOptions = std::move(*types);
  } else {
    log_->Error("admin audit: daftar target gagal", {{"err", types.error()}});
  }
  const auto [asked, per] = pageParams(req);
  sqlcgen::CountAdminAuditLogsFilteredParams cp;
  cp.Action = optionalString(p.Action);
  cp.TargetType = optionalString(p.TargetType);
  cp.Search = optionalString(p.Query);
  auto total = co_await q.CountAdminAuditLogsFiltered(cp);
  if (!total) {
    log_->Error("admin audit: hitung gagal", {{"err", total.error()}});
    p.Error = server_text;
    co_return p;
  }
  const int page = orderByPages(asked, per, *total);
  sqlcgen::ListAdminAuditLogsFilteredParams lp;
  lp.Limit = per;
  lp.Offset = safeconv::Int32FromInt64(static_cast<std::int64_t>(page - 1) * per);
  lp.Action = cp.Action;
  lp.TargetType = cp.TargetType;
  lp.Search = cp.Search;
  auto rows = co_await q.ListAdminAuditLogsFiltered(lp);
  if (!rows) {
    log_->Error("admin audit: daftar gagal", {{"err", rows.error()}});
    p.Error = server_text;
    co_return p;
  }
  for (const auto& r : *rows) p.Rows.push_back(auditRowView(r));
  p.Total = *total;
  p.Pager = paginationFor(req, "/admin/audit", page, per, *total);
  co_return p;
}

Task<void> Handlers::handleAdminAudit(Request& req, ResponseWriter& w) {
  auto p = co_await auditPage(req);
  render(req, w, [&](std::string& out) { views::AdminAudit(views::Html(out), p); });
}

}  // namespace qv::web::adminops
