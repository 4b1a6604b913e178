// The administrators' credit packages at /admin/packages: the paged list
// with its figure cards and the create-or-edit form, its save, the on/off
// toggle and the delete of a package no transaction refers to.
#include <boost/json.hpp>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <limits>

#include "billing/money/money.hpp"
#include "core/text.hpp"
#include "db/store.hpp"
#include "web/adminpay/payments.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"
#include "httpapi/query.hpp"
#include "web/adminpay/adminpay.hpp"
#include "httpapi/session.hpp"
#include "platform/id/id.hpp"
#include "platform/safeconv/safeconv.hpp"
#include "views/adminpay/admin_payments_packages.hpp"
#include "platform/logger/logger.hpp"

namespace qv::web::adminpay {
namespace {

namespace json = boost::json;
using decimal::Decimal;

// Moves credit packages between the database and one admin screen. A stored row goes out as form
// text through FormFrom and comes back through FormFromRequest and parsePackageForm, so the text
// helpers and the parsers have to agree on the formats they exchange. Problems with the input
// gather in one PackageErrors map keyed by field name, and a save reaches its write query only
// while that map is empty. Create, update, toggle and delete each run their query and an audit
// entry in the same transaction, then redirect to the list. The mount function at the end also
// registers the transaction, review and webhook routes.
constexpr std::string_view kPackagesBase = "/admin/packages";
// Rows listed under a form that came back with errors. That page sets no pager, so packages past
// the first 50 do not appear on it.
constexpr int kFormPageRows = 50;

std::string AdminServerText() { return std::string(lookupMessage(adminErrors(), codes::Server)); }

// Two fixed decimals, so a stored dollar price put back into the form passes parseMoney's limit of
// two decimals.
std::string MoneyField(const Decimal& d) { return d.StringFixed(2); }

// An unset value becomes an empty text. For the buyer cap parsePackageForm reads that empty text
// back as "no cap", so opening and saving a package keeps it uncapped.
std::string Int32Field(const std::optional<std::int32_t>& v) { return v ? itoa(*v) : std::string(); }

// A decimal's plain text without trailing fractional zeros.
std::string Plain(const Decimal& d) { return money::TrimZeros(d.String()); }

// The literal Z in the pattern is true only because gmtime_r breaks the time down in UTC; a switch
// to local time would mislabel the value. The result has whole seconds.
std::string RFC3339(sqlcgen::Time t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The form writes and reads times in UTC, so what is shown is what a save
// stores again whatever the server's zone.
std::string FormTime(sqlcgen::Time t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  // This is the first shape parseSaleStart tries. It carries no zone, and a time without a zone is
  // read as UTC there, which matches gmtime_r here.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M", &tm);
  return buf;
}

// Slots held by unfinished checkouts count like buyers: with a cap of 10, 8 buyers and 2 reserved
// slots make it full. A package without a cap is not full, and AllowOversell plays no part in the
// answer. The sum is taken in 64 bits because two 32-bit counts could overflow.
bool CapFull(const sqlcgen::Package& p) {
  return p.MaxUniqueBuyers &&
         std::int64_t{p.UniqueBuyerCount} + std::int64_t{p.ReservedSlots} >= std::int64_t{*p.MaxUniqueBuyers};
}

// The package as JSON for the audit entry. Before and after images both come from here, so they
// share the same keys and can be compared field by field. Unset optional values are written as
// empty text rather than left out, which is why credit_amount and max_unique_buyers are strings
// while validity_days is a number.
std::string Snapshot(const sqlcgen::Package& p) {
  json::object o;
  o["id"] = p.ID;
  o["title"] = p.Title;
  o["description"] = p.Description.value_or("");
  o["active"] = p.Active;
  o["price_idr"] = Plain(p.PriceIdr);
  o["price_usd"] = Plain(p.PriceUsd);
  o["discount_idr"] = Plain(p.DiscountIdr);
  o["discount_usd"] = Plain(p.DiscountUsd);
  o["credit_amount"] = Int32Field(p.CreditAmount);
  o["validity_days"] = p.ValidityDays;
  o["sale_start"] = p.SaleStart ? RFC3339(*p.SaleStart) : "";
  o["max_unique_buyers"] = Int32Field(p.MaxUniqueBuyers);
  o["allow_oversell"] = p.AllowOversell;
  o["unique_buyer_count"] = p.UniqueBuyerCount;
  o["reserved_slots"] = p.ReservedSlots;
  return json::serialize(o);
}

views::AdminPackageForm BlankForm() {
  views::AdminPackageForm f;
  f.Active = true;
  // The same 30 days that parsePackageForm falls back to when the field is left empty; change both
  // together.
  f.ValidityDays = "30";
  return f;
}

// Fills the edit form from a stored row. The non-empty ID it carries is what makes the later save
// an update instead of a create.
views::AdminPackageForm FormFrom(const sqlcgen::Package& p) {
  views::AdminPackageForm f;
  f.ID = p.ID;
  f.Title = p.Title;
  f.Description = p.Description.value_or("");
  f.Active = p.Active;
  f.AllowOversell = p.AllowOversell;
  f.PriceIDR = MoneyField(p.PriceIdr);
  f.PriceUSD = MoneyField(p.PriceUsd);
  f.DiscountIDR = MoneyField(p.DiscountIdr);
  f.DiscountUSD = MoneyField(p.DiscountUsd);
  f.CreditAmount = Int32Field(p.CreditAmount);
  f.ValidityDays = itoa(p.ValidityDays);
  f.SaleStart = p.SaleStart ? FormTime(*p.SaleStart) : "";
  f.MaxUniqueBuyers = Int32Field(p.MaxUniqueBuyers);
  return f;
}

// Reads the posted body with the query-string parser, as both use the same name=value encoding.
// The texts are only trimmed, not checked, so a rejected form can be shown again as it was typed.
views::AdminPackageForm FormFromRequest(const Request& req) {
  const QueryValues form = ParseQuery(req.Body());
  auto v = [&](std::string_view name) { return std::string(TrimSpace(formValue(form, name))); };
  views::AdminPackageForm f;
  f.ID = v("id");
  f.Title = v("title");
  f.Description = v("description");
  // Browsers leave an unticked checkbox out of the post, so a missing or blank value means off and
  // any other text means on.
  f.Active = !v("active").empty();
  f.AllowOversell = !v("allow_oversell").empty();
  f.PriceIDR = v("price_idr");
  f.PriceUSD = v("price_usd");
  f.DiscountIDR = v("discount_idr");
  f.DiscountUSD = v("discount_usd");
  f.CreditAmount = v("credit_amount");
  f.ValidityDays = v("validity_days");
  f.SaleStart = v("sale_start");
  f.MaxUniqueBuyers = v("max_unique_buyers");
  return f;
}

std::size_t Runes(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). "é" is 0xC3 0xA9:
  // the first byte counts, the second masks to 0x80 and does not, giving one character.
  for (const unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

Handlers::Handlers(Deps d)
    : PageKit(std::move(d.pages)),
      keyring_(std::move(d.keyring)) {}

void Handlers::Mount(RouteGroup& admin) {
  mountAdminPayments(admin);
  mountAdminGateways(admin);
}


std::string normalizeMoney(std::string_view text) {
  std::string s;
  for (const char c : TrimSpace(text)) {
    if (c != ' ') s += c;
  }
  auto without = [&](char drop) {
    std::string out;
    for (const char c : s) {
      if (c != drop) out += c;
    }
    return out;
  };
  // Both thousands checks have to run before the comma is replaced. Afterwards "1,500" would
  // already be "1.500" and its separator could no longer be told from a decimal point.
  if (matchesDotThousands(s)) return without('.');
  if (matchesCommaThousands(s)) return without(',');
  std::replace(s.begin(), s.end(), ',', '.');
  return s;
}

namespace {

// A dollar amount as typed: "." is the decimal point; "," groups thousands
// where it stands between a digit and exactly three digits (then the end
// or the point), as the top-up reads it, and is the decimal point
// anywhere else.
std::string dollarText(std::string_view typed) {
  std::string s;
  for (const char c : TrimSpace(typed)) {
    if (c != ' ') s += c;
  }
  // An index past the end counts as "not a digit", so the grouping test below can look three
  // places ahead without its own bounds checks.
  auto digit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != ',') {
      out += s[i];
      continue;
    }
    // "1,234,567" loses both commas, because each is followed by three digits and then a comma or
    // the end. In "12,5" the comma becomes a point, giving 12.5. "1,2345" becomes "1.2345", which
    // parseMoney then refuses for having more than two decimals.
    const bool grouping = i > 0 && digit(i - 1) && digit(i + 1) && digit(i + 2) && digit(i + 3) &&
                          (i + 4 == s.size() || s[i + 4] == ',' || s[i + 4] == '.');
    if (!grouping) out += '.';
  }
  return out;
}

// Digits after the decimal point of a plain number text.
std::size_t decimalPlaces(std::string_view s) {
  // A text without a point has 0 places; for "1.50" the size is 4 and the point is at 1, so the
  // result is 4 - 1 - 1 = 2.
  const auto dot = s.find('.');
  return dot == std::string_view::npos ? 0 : s.size() - dot - 1;
}

}  // namespace

Decimal parseMoney(std::string_view text, PackageErrors& errs, std::string_view field, std::string_view label,
                   std::string_view currency) {
  // Only the exact text "USD" selects the dollar rules; any other currency is read and limited as
  // rupiah.
  const bool dollars = currency == "USD";
  const std::string s = dollars ? dollarText(text) : normalizeMoney(text);
  // An empty amount is a plain zero with no message. parsePackageForm relies on this to let one of
  // the two prices stay blank.
  if (s.empty()) return Decimal{};
  auto d = Decimal::Parse(s);
  if (!d) {
    errs[std::string(field)] = std::string(label) + " harus angka.";
    return Decimal{};
  }
  if (d->Sign() < 0) {
    errs[std::string(field)] = std::string(label) + " tidak boleh negatif.";
    return Decimal{};
  }
  // A dollar price has cents at most: "1.000" is neither a thousand nor
  // silently one dollar.
  if (dollars && decimalPlaces(s) > 2) {
    errs[std::string(field)] = std::string(label) + " maksimal 2 angka desimal (tulis 1000 atau 1.00).";
    return Decimal{};
  }
  // The columns hold 12 whole digits for rupiah and 8 for dollars.
  const Decimal limit = *Decimal::Parse(dollars ? "100000000" : "1000000000000");
  // Compares the value rounded to cents, since a number just under the limit can round up onto it:
  // 999999999999.995 rupiah becomes 1000000000000.00, one digit too many. The value returned below
  // is the unrounded one.
  if (d->Round(2) >= limit) {
    errs[std::string(field)] = std::string(label) + " terlalu besar.";
    return Decimal{};
  }
  return *d;
}

std::optional<std::int64_t> parseIntField(std::string_view text, std::string_view field, PackageErrors& errs) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  // std::from_chars accepts a leading minus but no plus, so a single plus is taken off first. A
  // second one, as in "++5", is still refused below.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end pointer has to reach the end of the text; otherwise "12abc" would be accepted as 12.
  if (digits.empty() || digits.front() == '+' || ec != std::errc{} || end != digits.data() + digits.size()) {
    errs[std::string(field)] = "Nilai harus bilangan bulat.";
    return std::nullopt;
  }
  // Every whole-number field of a package is a 32-bit column.
  if (v > std::numeric_limits<std::int32_t>::max()) {
    errs[std::string(field)] = "Nilai terlalu besar (maksimal 2.147.483.647).";
    return std::nullopt;
  }
  // Only the upper bound was checked, so negative numbers are returned. A caller has to apply its
  // own minimum before narrowing to 32 bits, as parsePackageForm does for each of its three
  // fields.
  return v;
}

// Tries the accepted shapes one after another until one consumes the whole text, then checks the
// calendar and clock values and converts to UTC. An empty text means no scheduled start and sets
// no message.
std::optional<sqlcgen::Time> parseSaleStart(std::string_view text, PackageErrors& errs) {
  const std::string s(TrimSpace(text));
  if (s.empty()) return std::nullopt;
  int Y = 0, M = 0, D = 0, h = 0, m = 0, sec = 0, n = 0;
  char sign = 0;
  int oh = 0, om = 0;
  auto whole = [&](int consumed) { return consumed == static_cast<int>(s.size()); };
  // The fixed dash positions force a four-character year and two-character month; sscanf widths
  // alone are upper limits and would let shorter fields through.
  auto date = [&] { return s.size() >= 10 && s[4] == '-' && s[7] == '-'; };
  bool ok = false;
  long offset = 0;
  if (date()) {
    n = 0;
    // %n stores how many characters were consumed and does not count towards the return value.
    // "2026-01-31T09:00:30" also yields five fields here, but only 16 of its 19 characters are
    // used, so it falls through to the next pattern.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d%n", &Y, &M, &D, &h, &m, &n) == 5 && whole(n)) {
      // n is set back to 0 before each new attempt. If a pattern reads all its numbers and then
      // fails on a literal such as the Z, %n is not reached, and the 0 makes whole() refuse it
      // instead of judging by an earlier attempt's count.
      ok = true;
    } else if (n = 0; std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) == 6 &&
                      whole(n)) {
      ok = true;
    } else if (n = 0; std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &Y, &M, &D, &h, &m, &sec, &n) == 6 &&
                      whole(n)) {
      ok = true;
    } else if (n = 0; std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &sign,
                                  &oh, &om, &n) == 9 &&
                      whole(n) && (sign == '+' || sign == '-')) {
      ok = true;
      // The sign covers hours and minutes together: "-03:30" gives -(3 * 3600 + 30 * 60) = -12600
      // seconds.
      offset = (sign == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
    } else if (n = 0; std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) == 6 &&
                      whole(n)) {
      ok = true;
    } else if (n = 0; s.size() == 10 && std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &Y, &M, &D, &n) == 3 && whole(n)) {
      ok = true;
      h = m = sec = 0;
    }
  }
  using namespace std::chrono;
  const year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // ymd.ok() turns down dates that do not exist, such as 2026-02-30. Second 60 is let through for
  // leap seconds and rolls over into the next minute in the sum below.
  if (!ok || !ymd.ok() || h > 23 || m > 59 || sec > 60) {
    errs["sale_start"] = "Format jadwal tidak dikenal (contoh: 2026-01-31T09:00).";
    return std::nullopt;
  }
  // The offset is subtracted to get from local time to UTC: 09:00 at +07:00 is 09:00 minus 25200
  // seconds, or 02:00 UTC.
  const auto t = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} - seconds{offset};
  return time_point_cast<milliseconds>(t);
}

// Checks all fields without stopping at the first problem, so the form can show its messages
// together. The returned parameters are fit for storing only when errs is still empty, because a
// failed field keeps a zero or unset value.
sqlcgen::CreatePackageParams parsePackageForm(bool editing, const views::AdminPackageForm& f,
                                              const sqlcgen::Package& current, PackageErrors& errs) {
  sqlcgen::CreatePackageParams p;
  p.ID = f.ID;
  p.Title = f.Title;
  if (f.Title.empty()) {
    errs["title"] = "Nama paket wajib diisi.";
  } else if (Runes(f.Title) > 160) {
    errs["title"] = "Nama paket maksimal 160 karakter.";
  }
  if (!f.Description.empty()) p.Description = f.Description;
  p.Active = f.Active;
  p.AllowOversell = f.AllowOversell;
  p.PriceIdr = parseMoney(f.PriceIDR, errs, "price_idr", "Harga IDR");
  p.PriceUsd = parseMoney(f.PriceUSD, errs, "price_usd", "Harga USD", "USD");
  p.DiscountIdr = parseMoney(f.DiscountIDR, errs, "discount_idr", "Diskon IDR");
  p.DiscountUsd = parseMoney(f.DiscountUSD, errs, "discount_usd", "Diskon USD", "USD");
  // parseMoney returns 0 for an amount it refused. Without the two contains checks a mistyped
  // price next to a valid discount of 5 would also be reported as a discount above the price.
  if (!errs.contains("price_idr") && !errs.contains("discount_idr") && p.DiscountIdr > p.PriceIdr) {
    errs["discount_idr"] = "Diskon IDR melebihi harga.";
  }
  if (!errs.contains("price_usd") && !errs.contains("discount_usd") && p.DiscountUsd > p.PriceUsd) {
    errs["discount_usd"] = "Diskon USD melebihi harga.";
  }
  // One currency is enough: a price of 0 in the other is accepted as long as this one is above
  // zero.
  if (p.PriceIdr.Sign() <= 0 && p.PriceUsd.Sign() <= 0) errs["price_idr"] = "Isi minimal satu harga (IDR atau USD).";

  if (f.CreditAmount.empty()) {
    errs["credit_amount"] = "Jumlah credit wajib diisi (paket hanya menjual credit).";
  } else if (auto v = parseIntField(f.CreditAmount, "credit_amount", errs)) {
    if (*v <= 0) {
      errs["credit_amount"] = "Jumlah credit minimal 1.";
    } else {
      p.CreditAmount = safeconv::Int32(*v);
    }
  }
  // Stays in force when the field is empty, since parseIntField then returns nothing and sets no
  // message. An explicit 0 is accepted and replaces it.
  p.ValidityDays = 30;
  if (auto v = parseIntField(f.ValidityDays, "validity_days", errs)) {
    if (*v < 0) {
      errs["validity_days"] = "Masa berlaku tidak boleh negatif.";
    } else {
      p.ValidityDays = safeconv::Int32(*v);
    }
  }
  p.SaleStart = parseSaleStart(f.SaleStart, errs);
  if (!f.MaxUniqueBuyers.empty()) {
    if (auto v = parseIntField(f.MaxUniqueBuyers, "max_unique_buyers", errs)) {
      std::int64_t min = 1;
      // The cap may not drop below the places already taken. With 7 buyers and 2 reserved slots
      // the minimum is 9, so 8 is refused; a new package, or one without buyers or slots, needs at
      // least 1.
      if (editing) min = std::max<std::int64_t>(1, std::int64_t{current.UniqueBuyerCount} + current.ReservedSlots);
      if (*v < min) {
        errs["max_unique_buyers"] =
            "Batas pembeli unik minimal " + intText(min) + " (pembeli + slot tertahan saat ini).";
      } else {
        p.MaxUniqueBuyers = safeconv::Int32(*v);
      }
    }
  }
  return p;
}

// Builds one table row and runs a count query for it, so a list costs one extra query per package.
// p is held by reference across the await, so the caller has to keep the row alive until the task
// finishes, as both list loops do.
Task<views::PackageRow> Handlers::packageRow(const sqlcgen::Package& p) {
  views::PackageRow r;
  r.ID = p.ID;
  r.Title = p.Title;
  r.Active = p.Active;
  r.DiscountIDR = MoneyField(p.DiscountIdr);
  r.DiscountUSD = MoneyField(p.DiscountUsd);
  r.PriceIDRLabel = formatAmount(p.PriceIdr, "IDR");
  r.PriceUSDLabel = formatAmount(p.PriceUsd, "USD");
  r.DiscountIDRLabel = formatAmount(p.DiscountIdr, "IDR");
  r.DiscountUSDLabel = formatAmount(p.DiscountUsd, "USD");
  r.CreditAmount = Int32Field(p.CreditAmount);
  r.ValidityDays = itoa(p.ValidityDays);
  r.SaleStart = p.SaleStart ? formatClock(*p.SaleStart) : "";
  r.MaxUniqueBuyers = Int32Field(p.MaxUniqueBuyers);
  r.AllowOversell = p.AllowOversell;
  r.UniqueBuyerCount = p.UniqueBuyerCount;
  r.ReservedSlots = p.ReservedSlots;
  if (p.MaxUniqueBuyers) {
    // Stops at 0 when more places are taken than the cap allows: a cap of 10 with 9 buyers and 3
    // reserved slots would otherwise show -2. Without a cap the field is left as it was created.
    r.Remaining = itoa(std::max<std::int64_t>(
        0, std::int64_t{*p.MaxUniqueBuyers} - p.UniqueBuyerCount - std::int64_t{p.ReservedSlots}));
  }
  r.CapFull = CapFull(p);
  // A failed count leaves the row in the list with 0 transactions.
  if (auto n = co_await store_->Q().CountTransactionsByPackage(std::string_view(p.ID))) {
    r.Transactions = *n;
  } else {
    log_->Error("paket: hitung transaksi gagal", {{"err", n.error()}, {"package_id", p.ID}});
  }
  co_return r;
}

// Gathers the count, one page of rows, the figures and perhaps a package to edit, then renders
// once at the end. A failed query is logged and puts a message on the page instead of ending the
// request, so the parts that could be read still appear.
Task<void> Handlers::handleAdminPackages(Request& req, ResponseWriter& w) {
  views::AdminPackagesPage page;
  page.Tail = adminTail(req);
  page.Form = BlankForm();
  auto show = [&] { render(req, w, [&](std::string& out) { views::AdminPackages(views::Html(out), page); }); };
  std::int64_t total = 0;
  if (auto n = co_await store_->Q().CountPackages()) {
    total = *n;
  } else {
    log_->Error("paket: hitung daftar gagal", {{"err", n.error()}});
    page.Tail.Error = AdminServerText();
  }
  const auto [asked, per] = pageParams(req);
  const int pg = orderByPages(asked, per, total);
  // The offset is multiplied out in 64 bits before it is narrowed: page 3 at 20 rows per page
  // skips 20 * 2 = 40 rows.
  const sqlcgen::ListPackagesParams lp{.Limit = safeconv::Int32(per),
                                       .Offset = safeconv::Int32(std::int64_t{per} * (pg - 1))};
  auto rows = co_await store_->Q().ListPackages(lp);
  std::int64_t active = 0, full = 0, reserved = 0;
  if (!rows) {
    log_->Error("paket: daftar gagal", {{"err", rows.error()}});
    page.Tail.Error = AdminServerText();
  } else {
    for (const auto& p : *rows) {
      // These three sums cover only the rows of the page being shown, while total counts the whole
      // table.
      active += p.Active ? 1 : 0;
      full += CapFull(p) ? 1 : 0;
      reserved += p.ReservedSlots;
      page.Rows.push_back(co_await packageRow(p));
    }
  }
  page.Pager = paginationFor(req, kPackagesBase, pg, per, total);
  page.Stats = {{"Total paket", intText(total), "termasuk nonaktif"},
                {"Aktif di halaman ini", intText(active), "boleh dibeli pengguna"},
                {"Cap penuh", intText(full), "pembeli unik maksimum tercapai"},
                {"Slot ditahan", intText(reserved), "checkout belum selesai"}};
  const std::string edit(TrimSpace(req.Query("edit")));
  // With ?edit=<id> the blank form is replaced by the stored package. If it cannot be read the
  // form stays blank, so saving it would create a new package.
  if (!edit.empty()) {
    auto p = co_await store_->Q().GetPackageByID(edit);
    if (p) {
      page.Form = FormFrom(*p);
    } else if (db::IsNoRows(p.error())) {
      page.Tail.Error = std::string(lookupMessage(packageErrors(), codes::admin::PackageNotFound));
    } else {
      log_->Error("paket: baca paket gagal", {{"err", p.error()}, {"package_id", edit}});
      page.Tail.Error = AdminServerText();
    }
  }
  show();
}

// Serves both create and update; a posted id decides which. The order is: load the stored row when
// editing, check the form, then write and redirect. A form with errors is answered directly with
// the page, because a redirect would lose what was typed.
Task<void> Handlers::handleAdminPackageSave(Request& req, ResponseWriter& w) {
  const views::AdminPackageForm f = FormFromRequest(req);
  const bool editing = !f.ID.empty();
  // Stays empty for a create, where parsePackageForm does not look at it. For an update it sets
  // the lowest allowed buyer cap and later serves as the "before" image of the audit entry.
  sqlcgen::Package current{};
  if (editing) {
    auto p = co_await store_->Q().GetPackageByID(f.ID);
    if (!p) {
      if (db::IsNoRows(p.error())) {
        redirectError(w, req, kPackagesBase, codes::admin::PackageNotFound);
      } else {
        log_->Error("paket: baca paket gagal", {{"err", p.error()}, {"package_id", f.ID}});
        redirectError(w, req, kPackagesBase, codes::Server);
      }
      co_return;
    }
    current = std::move(*p);
  }
  PackageErrors errs;
  sqlcgen::CreatePackageParams params = parsePackageForm(editing, f, current, errs);
  if (!errs.empty()) {
    views::AdminPackagesPage page;
    page.Tail = adminTail(req);
    // Puts back the typed texts rather than the parsed values, so the wrong entries stay visible
    // beside their messages.
    page.Form = f;
    page.Errors = std::move(errs);
    const sqlcgen::ListPackagesParams lp{.Limit = kFormPageRows, .Offset = 0};
    if (auto rows = co_await store_->Q().ListPackages(lp)) {
      for (const auto& p : *rows) page.Rows.push_back(co_await packageRow(p));
    } else {
      // A failed list is only logged here: the form and its messages are still worth showing
      // without the table.
      log_->Error("paket: daftar gagal", {{"err", rows.error()}});
    }
    // The status has to be set before render writes the body, since a response sends its status
    // line first.
    w.WriteHeader(422);
    render(req, w, [&](std::string& out) { views::AdminPackages(views::Html(out), page); });
    co_return;
  }
  if (editing) {
    const sqlcgen::UpdatePackageParams up{.ID = f.ID,
                                          .Title = params.Title,
                                          .Description = params.Description,
                                          .Active = params.Active,
                                          .PriceIdr = params.PriceIdr,
                                          .PriceUsd = params.PriceUsd,
                                          .DiscountIdr = params.DiscountIdr,
                                          .DiscountUsd = params.DiscountUsd,
                                          .CreditAmount = params.CreditAmount,
                                          .ValidityDays = params.ValidityDays,
                                          .SaleStart = params.SaleStart,
                                          .MaxUniqueBuyers = params.MaxUniqueBuyers,
                                          .AllowOversell = params.AllowOversell};
    // The audit entry is written through the same transaction, and its failure becomes the
    // transaction's result, so an update that could not be recorded is reported as failed. The
    // "after" image is the row the query returned, not the form's values.
    auto done = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
      auto row = co_await q.UpdatePackage(up);
      if (!row) co_return Fail(row.error());
      co_return co_await auditIn(q, req, "package.update", "package", row->ID, Snapshot(current), Snapshot(*row), "");
    });
    if (!done) {
      redirectFailure(w, req, kPackagesBase, done.error(), codes::Server, "paket: ubah gagal",
                      {{"err", done.error()}, {"package_id", f.ID}});
      co_return;
    }
    redirectNotice(w, req, kPackagesBase, codes::admin::PackageUpdated, false);
    co_return;
  }
  // The form's id is empty on this path, so parsePackageForm copied an empty ID into params. It
  // has to be replaced before the insert.
  params.ID = id::New();
  auto done = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto row = co_await q.CreatePackage(params);
    if (!row) co_return Fail(row.error());
    // The missing "before" image marks this entry as a creation; a delete leaves out the "after"
    // image instead.
    co_return co_await auditIn(q, req, "package.create", "package", row->ID, std::nullopt, Snapshot(*row), "");
  });
  if (!done) {
    redirectFailure(w, req, kPackagesBase, done.error(), codes::Server, "paket: buat gagal", {{"err", done.error()}});
    co_return;
  }
  redirectNotice(w, req, kPackagesBase, codes::admin::PackageCreated, false);
}

// Loads the package named in the route for toggle and delete. When it returns nothing it has
// already sent the redirect, so the caller must return without writing another answer.
Task<std::optional<sqlcgen::Package>> Handlers::packageForAction(const Request& req, ResponseWriter& w) {
  const std::string id(chiURLParam(req, "id"));
  auto p = co_await store_->Q().GetPackageByID(id);
  if (p) co_return std::move(*p);
  if (db::IsNoRows(p.error())) {
    redirectError(w, req, kPackagesBase, codes::admin::PackageNotFound);
  } else {
    log_->Error("paket: baca paket gagal", {{"err", p.error()}, {"package_id", id}});
    redirectError(w, req, kPackagesBase, codes::Server);
  }
  co_return std::nullopt;
}

Task<void> Handlers::handleAdminPackageToggle(Request& req, ResponseWriter& w) {
  const auto before = co_await packageForAction(req, w);
  if (!before) co_return;
  // The new state is the opposite of the row just read and is sent as a fixed value; the query is
  // not asked to flip the column itself.
  const sqlcgen::SetPackageActiveParams sp{.ID = before->ID, .Active = !before->Active};
  auto done = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    auto after = co_await q.SetPackageActive(sp);
    if (!after) co_return Fail(after.error());
    co_return co_await auditIn(q, req, "package.toggle", "package", before->ID, Snapshot(*before), Snapshot(*after),
                               "");
  });
  if (!done) {
    redirectFailure(w, req, kPackagesBase, done.error(), codes::Server, "paket: ubah status gagal",
                    {{"err", done.error()}, {"package_id", before->ID}});
    co_return;
  }
  redirectNotice(w, req, kPackagesBase, codes::admin::PackageToggled, false);
}

Task<void> Handlers::handleAdminPackageDelete(Request& req, ResponseWriter& w) {
  const auto before = co_await packageForAction(req, w);
  if (!before) co_return;
  auto n = co_await store_->Q().CountTransactionsByPackage(std::string_view(before->ID));
  // Unlike packageRow, which shows 0 when the count fails, this has to stop: taking an unknown
  // count for 0 could delete a package that transactions still refer to.
  if (!n) {
    log_->Error("paket: hitung transaksi gagal", {{"err", n.error()}, {"package_id", before->ID}});
    redirectError(w, req, kPackagesBase, codes::Server);
    co_return;
  }
  if (*n > 0) {
    redirectError(w, req, kPackagesBase, codes::admin::PackageHasTransactions);
    co_return;
  }
  auto done = co_await store_->Tx([&](sqlcgen::Queries& q) -> Task<Result<void>> {
    if (auto d = co_await q.DeletePackage(before->ID); !d) co_return Fail(d.error());
    // The row is gone by now, so the audit entry draws on the copy read at the start, which keeps
    // the deleted values on record.
    co_return co_await auditIn(q, req, "package.delete", "package", before->ID, Snapshot(*before), std::nullopt, "");
  });
  if (!done) {
    redirectFailure(w, req, kPackagesBase, done.error(), codes::Server, "paket: hapus gagal",
                    {{"err", done.error()}, {"package_id", before->ID}});
    co_return;
  }
  redirectNotice(w, req, kPackagesBase, codes::admin::PackageDeleted, false);
}

// Patterns inside each router are relative to the path it is mounted under, so "/{id}/toggle"
// answers at /admin/packages/{id}/toggle. The name in braces has to stay "id", because
// packageForAction looks the parameter up by that name.
void Handlers::mountAdminPayments(RouteGroup& admin) {
  auto packages = std::make_shared<httpapi::Router>();
  packages->Get("/", Bind(this, &Handlers::handleAdminPackages));
  packages->Post("/", Bind(this, &Handlers::handleAdminPackageSave));
  packages->Post("/{id}/toggle", Bind(this, &Handlers::handleAdminPackageToggle));
  packages->Post("/{id}/delete", Bind(this, &Handlers::handleAdminPackageDelete));
  // This path has to match kPackagesBase, where the handlers redirect after each action.
  admin.Mount("/admin/packages", std::move(packages));
  auto transactions = std::make_shared<httpapi::Router>();
  transactions->Get("/", Bind(this, &Handlers::handleAdminTransactions));
  transactions->Post("/{id}/bypass", Bind(this, &Handlers::handleAdminTransactionBypass));
  admin.Mount("/admin/transactions", std::move(transactions));
  auto review = std::make_shared<httpapi::Router>();
  review->Get("/", Bind(this, &Handlers::handleAdminReview));
  review->Post("/{id}/resolve", Bind(this, &Handlers::handleAdminReviewResolve));
  admin.Mount("/admin/review", std::move(review));
  admin.Get("/admin/webhooks", Bind(this, &Handlers::handleAdminWebhooks));
}

}  // namespace qv::web::adminpay
