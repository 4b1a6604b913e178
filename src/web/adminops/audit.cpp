// The audit log viewer: the entries newest first, 25 a page, with a free
// text search and exact filters on action and target type, and the display
// form of the stored before and after values.
#include <unordered_map>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/text.hpp"
#include "httpapi/query.hpp"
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
  // The catalog pages write "ai_account" and "ai_account_model"; the short
  // names stay for entries written before.
  if (target_type == "account" || target_type == "ai_account") return "/admin/accounts/" + std::string(target_id);
  if (target_type == "mapping" || target_type == "ai_account_model") {
    return "/admin/mappings/" + std::string(target_id);
  }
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
  // The address the entry kept, else the account's id (entries written
  // before addresses were kept), else the system.
  r.AdminEmail = derefOr(row.AdminEmail, derefOr(row.AdminID, "sistem"));
  r.IP = derefOr(row.IpAddress, "");
  r.CreatedAt = formatClock(row.CreatedAt);
  auto d = auditDelta(row.Before, row.After);
  r.BeforeJSON = std::move(d.Before);
  r.AfterJSON = std::move(d.After);
  r.HasDelta = d.Has;
  return r;
}

namespace {

// The link from one page of the log to the next or the previous carries
// the last entry of the page it was made on ("at": page, time in ms and id,
// joined by "."), so the page beside it starts from that entry instead of
// counting off every entry before it.
struct AuditCursor {
  int Page = 0;
  sqlcgen::Time At{};
  std::string ID;
};

std::optional<AuditCursor> parseAuditCursor(std::string_view text) {
  const auto dot1 = text.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const auto dot2 = text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || dot2 + 1 >= text.size()) return std::nullopt;
  AuditCursor c;
  std::int64_t ms = 0;
  const auto page = text.substr(0, dot1);
  const auto at = text.substr(dot1 + 1, dot2 - dot1 - 1);
  if (std::from_chars(page.data(), page.data() + page.size(), c.Page).ec != std::errc{} || c.Page < 1) {
    return std::nullopt;
  }
  if (std::from_chars(at.data(), at.data() + at.size(), ms).ec != std::errc{}) return std::nullopt;
  c.At = sqlcgen::Time(std::chrono::milliseconds(ms));
  c.ID = std::string(text.substr(dot2 + 1));
  return c;
}

// A search counts its matches only this many pages past the one asked for:
// enough for the pager, without reading every match of a common word.
constexpr std::int64_t kSearchPagesAhead = 4;

std::string auditCursorText(int page, const sqlcgen::AdminAuditLog& last) {
  return std::to_string(page) + "." + std::to_string(last.CreatedAt.time_since_epoch().count()) + "." + last.ID;
}

}  // namespace

Task<views::AdminAuditPage> Handlers::auditPage(const Request& req) {
  views::AdminAuditPage p;
  {
    Tail t = opsTail(req);
    p.Header = std::move(t.Header);
    p.Error = std::move(t.Error);
  }
  p.Query = std::string(TrimSpace(searchText(req)));
  p.Action = std::string(TrimSpace(req.Query("action")));
  p.TargetType = std::string(TrimSpace(req.Query("target_type")));
  const std::string server_text(lookupMessage(adminErrors(), codes::Server));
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
  if (cp.Search && !cp.Search->empty()) {
    const std::int64_t cap = (static_cast<std::int64_t>(asked) - 1 + kSearchPagesAhead) * per + 1;
    cp.Cap = safeconv::Int32FromInt64(std::min<std::int64_t>(cap, std::numeric_limits<std::int32_t>::max()));
  }
  auto counted = co_await q.CountAdminAuditLogsFiltered(cp);
  if (!counted) {
    log_->Error("admin audit: hitung gagal", {{"err", counted.error()}});
    p.Error = server_text;
    co_return p;
  }
  // A count that reached its cap is a lower bound: the pages up to it are
  // known to be full, and the end of the matches is not known.
  const bool more = cp.Cap && *counted >= *cp.Cap;
  const std::int64_t total = more ? *counted - 1 : *counted;
  const int page = orderByPages(asked, per, total);

  // The page's entries are read from whichever is nearest: the start of
  // the log, its end, or the entry the link came from.
  const std::int64_t first = static_cast<std::int64_t>(page - 1) * per;  // newest-first index
  const std::int64_t end = std::min(first + per, total);
  enum class From { Start, End, Below, Above } from = From::Start;
  std::int64_t skip = first;
  if (const std::int64_t from_end = total - end; !more && from_end < skip) {
    from = From::End;
    skip = from_end;
  }
  const auto cursor = parseAuditCursor(req.Query("at"));
  if (cursor && cursor->Page != page) {
    // The cursor is the last entry of its page: the pages after it start
    // right below it; above it are first the rest of its own page.
    const std::int64_t own =
        std::clamp<std::int64_t>(total - static_cast<std::int64_t>(cursor->Page - 1) * per, 1, per);
    const std::int64_t from_cursor = page > cursor->Page
                                         ? static_cast<std::int64_t>(page - cursor->Page - 1) * per
                                         : static_cast<std::int64_t>(cursor->Page - page - 1) * per + own - 1;
    if (from_cursor < skip) {
      from = page > cursor->Page ? From::Below : From::Above;
      skip = from_cursor;
    }
  }
  Result<std::vector<sqlcgen::AdminAuditLog>> rows = Fail("unread");
  if (from == From::Start || from == From::Below) {
    sqlcgen::ListAdminAuditLogsBeforeParams lp;
    lp.Limit = per;
    lp.Offset = safeconv::Int32FromInt64(skip);
    lp.Action = cp.Action;
    lp.TargetType = cp.TargetType;
    lp.Search = cp.Search;
    if (from == From::Below) {
      lp.BeforeAt = cursor->At;
      lp.BeforeID = cursor->ID;
    }
    rows = co_await q.ListAdminAuditLogsBefore(lp);
  } else {
    sqlcgen::ListAdminAuditLogsAfterParams lp;
    lp.Limit = from == From::End ? safeconv::Int32FromInt64(end - first) : per;
    lp.Offset = safeconv::Int32FromInt64(skip);
    lp.Action = cp.Action;
    lp.TargetType = cp.TargetType;
    lp.Search = cp.Search;
    if (from == From::Above) {
      lp.AfterAt = cursor->At;
      lp.AfterID = cursor->ID;
    }
    rows = co_await q.ListAdminAuditLogsAfter(lp);
    if (rows) std::reverse(rows->begin(), rows->end());
  }
  if (!rows) {
    log_->Error("admin audit: daftar gagal", {{"err", rows.error()}});
    p.Error = server_text;
    co_return p;
  }
  for (const auto& r : *rows) p.Rows.push_back(auditRowView(r));
  // The people and things the page names, by what they are called; an id
  // whose row is gone stays as it is.
  {
    std::vector<std::string> ids;
    for (const auto& r : *rows) {
      if (r.AdminID) ids.push_back(*r.AdminID);
      if (r.TargetID) ids.push_back(*r.TargetID);
    }
    if (!ids.empty()) {
      if (auto names = co_await q.AuditSubjectNames(ids); names) {
        std::unordered_map<std::string, std::string> by_id;
        for (auto& n : *names) by_id.emplace(std::move(n.ID), std::move(n.Name));
        for (std::size_t i = 0; i < rows->size(); ++i) {
          const auto& raw = (*rows)[i];
          auto& view = p.Rows[i];
          // The address recorded with the entry wins; older entries hold only an id.
          if (raw.AdminID && !raw.AdminEmail) {
            if (const auto it = by_id.find(*raw.AdminID); it != by_id.end()) view.AdminEmail = it->second;
          }
          if (const auto it = by_id.find(view.TargetID); it != by_id.end()) view.TargetName = it->second;
        }
      } else {
        log_->Warn("admin audit: nama gagal", {{"err", names.error()}});
      }
    }
  }
  p.Total = total;
  p.Pager = paginationFor(req, "/admin/audit", page, per, total);
  p.Pager.More = more;
  QueryValues kept = ParseQuery(p.Pager.Query);
  kept.erase("at");
  if (!rows->empty()) kept["at"] = {auditCursorText(page, rows->back())};
  p.Pager.Query = EncodeQuery(kept);
  co_return p;
}

Task<void> Handlers::handleAdminAudit(Request& req, ResponseWriter& w) {
  auto p = co_await auditPage(req);
  render(req, w, [&](std::string& out) { views::AdminAudit(views::Html(out), p); });
}

}  // namespace qv::web::adminops
