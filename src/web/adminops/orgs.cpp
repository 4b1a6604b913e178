// The organisation browser of the admin console: counts, a searchable
// list of the newest organisations and one picked organisation's members
// and balance. Reads only.
#include "billing/money/money.hpp"
#include "web/kit/money_text.hpp"
#include "core/text.hpp"
#include "db/store.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"
#include "web/adminops/adminops.hpp"
#include "org/org.hpp"
#include "views/adminops/admin_orgs.hpp"
#include "platform/logger/logger.hpp"
#include "platform/safeconv/safeconv.hpp"

namespace qv::web::adminops {

namespace {
// Applied once to p.Query, before the matching count and the list query, so both work on the same
// shortened text.
constexpr std::size_t kMaxOrgSearch = 255;
}

// Loads one organisation for the detail panel of handleAdminOrgs. Only a failed organisation
// lookup makes the result a failure; the owner, member and balance reads are each optional, and
// one that fails leaves its fields at their defaults without a log line.
Task<Result<views::AdminOrgDetail>> Handlers::adminOrgDetail(const Request& req, std::string org_id) {
  (void)req;
  const auto& q = store_->Q();
  auto org = co_await q.GetOrganizationByID(org_id);
  if (!org) co_return Fail(org.error());
  views::AdminOrgDetail d;
  d.ID = org->ID;
  d.Name = org->Name;
  d.Slug = org->Slug;
  d.Type = std::string(sqlcgen::ToString(org->Type));
  d.CreatedAt = formatClock(org->CreatedAt);
  if (auto owner = co_await q.GetUserByID(org->OwnerID); owner) d.OwnerEmail = owner->Email;
  if (auto members = co_await org_->Members(org->ID); members) {
    for (const auto& m : *members) {
      views::OrgMemberRow r;
      r.UserID = m.UserID;
      r.Email = m.Email;
      r.Name = derefOr(m.Name, "");
      r.Role = std::string(sqlcgen::ToString(m.role));
      r.JoinedAt = fmtClock(m.JoinedAt);
      // Taken from the membership role, not from org->OwnerID, which decides only OwnerEmail
      // above. The flag and that address therefore come from two separate records.
      r.IsOwner = r.Role == "OWNER";
      d.Members.push_back(std::move(r));
    }
    // Set only after the member list was read, so it equals the number of rows shown: 3 members
    // give 3.
    d.MemberCount = static_cast<std::int64_t>(d.Members.size());
  }
  if (auto bal = co_await q.GetCreditBalanceByOrg(org->ID); bal) {
    d.Balance.Balance = creditText(bal->Balance);
    // The dollar figure is derived from the same balance row as the credit text, so the two
    // describe one amount.
    d.Balance.BalanceUSD = balanceFigure(bal->Balance).USD;
    d.Balance.TotalPurchased = creditText(bal->TotalPurchased);
    d.Balance.TotalConsumed = creditText(bal->TotalConsumed);
  }
  co_return d;
}

Task<void> Handlers::handleAdminOrgs(Request& req, ResponseWriter& w) {
  views::AdminOrgsPage p;
  p.Tail = opsTail(req);
  // A search longer than any name, slug or address cannot match, and its
  // pattern would cost a scan of every row: it is cut.
  p.Query = std::string(CutUTF8(searchText(req), kMaxOrgSearch));
  const auto& q = store_->Q();
  // These cards don't follow the typed search. If the total can't be read, no card is added; if
  // only a per-type count fails, its card shows 0.
  if (auto total = co_await q.CountOrganizationsAdmin(""); total) {
    auto personal = co_await q.CountOrganizationsByType(sqlcgen::OrganizationType::PERSONAL);
    auto team = co_await q.CountOrganizationsByType(sqlcgen::OrganizationType::ORG);
    const std::int64_t np = personal ? *personal : 0;
    const std::int64_t nt = team ? *team : 0;
    p.Stats.push_back({.Label = "Total organisasi", .Value = intText(*total), .Number = static_cast<double>(*total)});
    p.Stats.push_back({.Label = "Personal", .Value = intText(np), .Number = static_cast<double>(np)});
    p.Stats.push_back({.Label = "Tim", .Value = intText(nt), .Number = static_cast<double>(nt)});
  }
  // Every organisation is reachable: the list pages instead of stopping
  // at its first rows.
  const auto [asked, per] = pageParams(req);
  // The count must come before the list, because orderByPages needs it to settle the page. A
  // failed count leaves 0 here, and the list query still runs.
  std::int64_t matching = 0;
  if (auto n = co_await q.CountOrganizationsAdmin(p.Query); n) matching = *n;
  const int page = orderByPages(asked, per, matching);
  p.Pager = paginationFor(req, "/admin/orgs", page, per, matching);
  sqlcgen::ListOrganizationsAdminParams lp;
  lp.Search = p.Query;
  lp.Limit = per;
  // Uses the settled page, not the asked one, so the rows agree with the pager. Page 3 at 25 rows
  // gives (3 - 1) × 25 = 50 rows skipped. The product is formed in 64 bits before it is narrowed
  // to the 32-bit parameter.
  lp.Offset = safeconv::Int32FromInt64(static_cast<std::int64_t>(page - 1) * per);
  if (auto rows = co_await q.ListOrganizationsAdmin(lp); rows) {
    for (const auto& o : *rows) {
      views::AdminOrgRow r;
      r.ID = o.ID;
      r.Name = o.Name;
      r.Slug = o.Slug;
      r.Type = std::string(sqlcgen::ToString(o.Type));
      r.OwnerEmail = derefOr(o.OwnerEmail, "\xE2\x80\x94");
      r.MemberCount = o.MemberCount;
      r.CreatedAt = formatClock(o.CreatedAt);
      p.Rows.push_back(std::move(r));
    }
  } else {
    // The one failed read on this page that is logged and shown to the admin; the cards, pager and
    // detail panel are still rendered.
    log_->Error("admin orgs: daftar gagal", {{"err", rows.error()}});
    p.Tail.Error = std::string(lookupMessage(adminErrors(), codes::Server));
  }
  // The picked organisation is loaded by id alone, so it need not be on the current page or match
  // the search. If the lookup fails, Detail stays unset and the list renders as usual.
  if (const std::string id = req.Query("id"); !id.empty()) {
    if (auto d = co_await adminOrgDetail(req, id); d) p.Detail = std::move(*d);
  }
  render(req, w, [&](std::string& out) { views::AdminOrgs(views::Html(out), p); });
}

}  // namespace qv::web::adminops
