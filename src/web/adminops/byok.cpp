// The administrators' read-only overview of the users' own provider keys:
// the month's quota and fee policy, its totals and every key with its usage
// of the month. No key secret is ever read out here.
#include "billing/money/money.hpp"
#include "web/kit/money_text.hpp"
#include "wire/format.hpp"
#include "constants/constants.hpp"
#include "db/store.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"
#include "web/adminops/adminops.hpp"
#include "byok/byok.hpp"
#include "views/adminops/admin_byok.hpp"
#include "platform/logger/logger.hpp"
#include "platform/safeconv/safeconv.hpp"

namespace qv::web::adminops {

Task<void> Handlers::handleAdminByok(Request& req, ResponseWriter& w) {
  views::AdminByokPage p;
  const std::string period = byok::PeriodMonth();
  int quota = co_await systemConfigInt(constants::KeyBYOKQuotaPerMonth, 10000);
  if (quota < 1) quota = 10000;
  const decimal::Decimal fee = co_await byokFeePercent();
  p.Tail = opsTail(req);
  p.PeriodMonth = period;
  p.QuotaLimit = quota;
  p.FeePercent = money::FormatCreditTrim(fee) + "%";
  const std::string server_text(lookupMessage(adminErrors(), codes::Server));

  std::int64_t total = 0, active = 0;
  decimal::Decimal fees;
  const auto& q = store_->Q();
  if (auto n = co_await q.CountByokKeysAdmin(); n) {
    total = *n;
  } else {
    log_->Error("admin byok: hitung kredensial gagal", {{"err", n.error()}});
    p.Tail.Error = server_text;
  }
  if (auto n = co_await q.CountActiveUserProviderKeys(); n) {
    active = *n;
  } else {
    log_->Debug("admin byok: hitung kredensial aktif gagal", {{"err", n.error()}});
  }
  if (auto sum = co_await q.SumByokUsageByPeriod(period); sum) {
    p.PeriodReqs = sum->Requests;
    fees = sum->FeeCredits;
  } else {
    log_->Error("admin byok: jumlah pemakaian gagal", {{"err", sum.error()}});
  }
  p.PeriodFee = creditText(fees);
  p.PeriodFeeUSD = usdText(fees);
  p.Stats.push_back({.Label = "Total kredensial", .Value = intText(total), .Number = static_cast<double>(total)});
  p.Stats.push_back({.Label = "Aktif", .Value = intText(active), .Number = static_cast<double>(active)});
  p.Stats.push_back(
      {.Label = "Request bulan ini", .Value = intText(p.PeriodReqs), .Number = static_cast<double>(p.PeriodReqs)});
  // The fee card shows its dollar text as it is: a count-up would end on a
  // credit figure in place of the dollars.
  p.Stats.push_back({.Label = "Fee platform bulan ini", .Value = p.PeriodFeeUSD});

  // Every credential is reachable: the list pages instead of stopping at
  // its first rows.
  const auto [asked, per] = pageParams(req);
  const int page = orderByPages(asked, per, total);
  p.Pager = paginationFor(req, "/admin/byok", page, per, total);
  sqlcgen::ListByokKeysAdminParams lp;
  lp.PeriodMonth = period;
  lp.Limit = per;
  lp.Offset = safeconv::Int32FromInt64(static_cast<std::int64_t>(page - 1) * per);
  if (auto rows = co_await store_->Q().ListByokKeysAdmin(lp); rows) {
    for (const auto& k : *rows) {
      views::AdminByokRow r;
      r.ID = k.ID;
      r.Label = k.Label;
      r.ArchitectureLabel = wire::WireFormatLabel(k.WireFormat);
      r.ArchitectureIcon = wire::WireFormatIcon(k.WireFormat);
      r.OrgName = k.OrgName;
      r.Active = k.Active;
      r.RequestCount = k.RequestCount;
      r.QuotaLimit = k.QuotaLimit;
      r.FeeCredits = creditText(k.PlatformFeeCredits);
      r.FeeUSD = usdText(k.PlatformFeeCredits);
      r.CreatedAt = formatClock(k.CreatedAt);
      p.Rows.push_back(std::move(r));
    }
  } else {
    log_->Error("admin byok: daftar gagal", {{"err", rows.error()}});
    p.Tail.Error = server_text;
  }
  render(req, w, [&](std::string& out) { views::AdminByok(views::Html(out), p); });
}

}  // namespace qv::web::adminops
