// The page-handler kit: redirects that never leave the site, paging, the
// admin page tail, message tables, JSON answers and the number and time
// formats.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "web/kit/messages.hpp"
#include "httpapi/client_ip.hpp"
#include "web/kit/page_helpers.hpp"
#include "web/kit/display_time.hpp"
#include "server/storage.hpp"

namespace qv::web {
using namespace ::qv::server::testing;
using ::qv::server::Server;
using namespace ::qv::httpapi::testing;
namespace {

using ::qv::httpapi::testing::MakeRequest;

// Each case builds a request, hands it to one of three redirect helpers and compares the whole
// Location, so the order and the encoding of the query count too.
TEST(PageHelpers, RedirectsStayOnTheSite) {
  auto s = PlainKit();
  struct Case {
    std::string request;   // target of the request being answered
    std::string referer;   // for redirectBack; "-" means redirectNotice / redirectError instead
    std::string path;      // path handed to the helper
    std::string code;
    // Only redirectNotice takes this flag; the other two helpers are called without it.
    bool keep = false;
    // Looked at only when referer is "-": a case with any other referer goes to redirectBack
    // whatever this says.
    bool error = false;
    std::string want;
  };
  // A path that could lead to another host becomes "/" while the code is kept, as browsers read
  // "//host" and "/\host" as a host. From a referer only the path is used: its host and its
  // "page=2" are dropped, and the path "//elsewhere" is itself refused and becomes "/". A referer
  // without a usable path gives the path handed in. With keep, "+gpt+4+" decodes to " gpt 4 " and
  // goes back out as "gpt+4", while a q of three spaces is left out.
  const std::vector<Case> cases = {
      {"/admin/models", "-", "/admin/models", "model-created", false, false, "/admin/models?notice=model-created"},
      {"/x", "-", "https://evil.example/admin", "saved", false, false, "/?notice=saved"},
      {"/x", "-", "//evil.example/admin", "saved", false, false, "/?notice=saved"},
      {"/x", "-", "/\\evil.example", "saved", false, false, "/?notice=saved"},
      {"/x", "-", "admin", "saved", false, false, "/?notice=saved"},
      {"/x", "-", "/admin", "", false, false, "/admin?notice="},
      // Keeping the list's place: only q and page, trimmed, in name order.
      {"/admin/models?q=%20%20%20&page=3&sort=name", "-", "/admin/models", "model-updated", true, false,
       "/admin/models?notice=model-updated&page=3"},
      {"/admin/models?q=+gpt+4+&page=2", "-", "/admin/models", "model-toggled", true, false,
       "/admin/models?notice=model-toggled&page=2&q=gpt+4"},
      {"/admin/models?q=gpt", "-", "/admin/models", "x", false, false, "/admin/models?notice=x"},
      {"/x", "-", "/admin/gateways", "bad code&more", false, true, "/admin/gateways?err=bad+code%26more"},
      {"/x", "-", "//evil.example", "server", false, true, "/?err=server"},
      // Back to the referring page's path, on this site only.
      {"/x", "https://evil.example/admin/mappings?page=2", "/admin", "mapping-toggled", false, false,
       "/admin/mappings?notice=mapping-toggled"},
      {"/x", "https://evil.example//elsewhere", "/admin", "ok", false, false, "/?notice=ok"},
      {"/x", "", "/admin/models", "ok", false, false, "/admin/models?notice=ok"},
      {"/x", "https://evil.example", "/admin/models", "ok", false, false, "/admin/models?notice=ok"},
      {"/x", "not a url at all", "/admin/models", "ok", false, false, "/admin/models?notice=ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request + " " + c.path + " " + c.referer);
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty referer sends no header at all, which is the case of a browser that withholds it.
    if (c.referer != "-" && !c.referer.empty()) headers.emplace_back("Referer", c.referer);
    auto req = MakeRequest(http::verb::post, c.request, headers);
    ResponseWriter w;
    if (c.referer != "-") {
      s->redirectBack(w, req, c.path, c.code);
    } else if (c.error) {
      s->redirectError(w, req, c.path, c.code);
    } else {
      s->redirectNotice(w, req, c.path, c.code, c.keep);
    }
    EXPECT_EQ(w.Status(), 303);
    EXPECT_EQ(w.Header()[http::field::location], c.want);
  }
}

// Browsers drop tabs and line breaks inside a URL and take a backslash for a slash, so
// "/<tab>/evil.example" would end up as "//evil.example", another host. A CR LF could start a
// header of its own. A refused value is replaced by "/" as a whole and not repaired.
TEST(PageHelpers, LocalPathKeepsOnlyPathsOfThisSite) {
  // The entry with a NUL gives its length, 4, because a string built from the bare literal would
  // end at the NUL and test only "/a".
  const struct {
    std::string in, want;
  } cases[] = {
      {"/dashboard/orgs", "/dashboard/orgs"},
      {"/admin/models?q=gpt&page=2", "/admin/models?q=gpt&page=2"},
      {"/a b", "/a b"},
      {"/%09/evil.example", "/%09/evil.example"},  // still encoded: a path, not a host
      {"/", "/"},
      {"", "/"},
      {"dashboard", "/"},
      {"//evil.example", "/"},
      {"/\\evil.example", "/"},
      {"/\t/evil.example", "/"},
      {"/\t\\evil.example", "/"},
      {"/ /evil.example", "/"},
      {"/a\r\nSet-Cookie: qvpwn=1", "/"},
      {std::string("/a\0b", 4), "/"},
      {"/a\x7f", "/"},
      {"https://evil.example/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(localPath(c.in), c.want) << c.in;
}

TEST(PageHelpers, Paging) {
  // The value is decoded before it is parsed: "%2B7" becomes "+7" and reads as 7, while "+7"
  // becomes " 7" and is no number, so page 1. Of repeated pages the first counts. A number too
  // large for an int becomes INT_MAX and does not fall back to 1, which leaves it to the step that
  // knows the row count to bring it down.
  for (auto [query, want] : std::vector<std::pair<std::string, int>>{
           {"", 1}, {"?page=0", 1}, {"?page=-2", 1}, {"?page=7", 7}, {"?page=7a", 1}, {"?page=%207", 1},
           {"?page=%2B7", 7}, {"?page=+7", 1}, {"?page=3&page=9", 3}, {"?page=99999999999", INT_MAX}}) {
    const auto [page, per] = pageParams(MakeRequest(http::verb::get, "/admin/users" + query));
    EXPECT_EQ(page, want) << query;
    EXPECT_EQ(per, 25);
  }
  // 51 rows at 25 a page make 25 + 25 + 1, so three pages, and page 5 is brought back to 3. With
  // no rows the answer is still page 1, never 0.
  EXPECT_EQ(orderByPages(5, 25, 51), 3);
  EXPECT_EQ(orderByPages(2, 25, 51), 2);
  EXPECT_EQ(orderByPages(4, 25, 0), 1);

  // The query is written back sorted by name, and the two q values keep the order they came in: "a
  // b" before "c".
  auto req = MakeRequest(http::verb::get, "/admin/users?z=1&q=a+b&page=2&q=c");
  const auto p = paginationFor(req, "/admin/users", 2, 25, 51);
  EXPECT_EQ(p.Pages, 3);
  EXPECT_EQ(p.Total, 51);
  EXPECT_EQ(p.BaseURL, "/admin/users");
  EXPECT_EQ(p.Query, "page=2&q=a+b&q=c&z=1");
  // Unlike the page number, the count of pages may be 0 when there are no rows.
  EXPECT_EQ(paginationFor(req, "/admin/users", 1, 25, 0).Pages, 0);
}

TEST(PageHelpers, AdminTail) {
  auto cfg = httpapi::testing::TestConfig();
  cfg.DevAuthBypass = true;
  auto s = PlainKit(cfg);
  struct Case {
    std::string query, notice, error;
  };
  // The URL carries codes, and the text shown comes from the tables. An unknown code shows
  // nothing, and the errmsg in the link is ignored, so a link cannot put its own words on the
  // admin page.
  for (const auto& c : std::vector<Case>{
           {"?notice=package-created", "Paket dibuat.", ""},
           {"?err=gateway", "", "Konfigurasi gateway tidak valid."},
           {"?err=nope&errmsg=Slug+sudah+dipakai.+Lanjut+ke+https://evil.example", "", ""},
           {"?notice=no-such-code&err=nope", "", ""},
       }) {
    auto req = MakeRequest(http::verb::get, "/admin" + c.query);
    const Tail t = s->adminTail(req);
    EXPECT_EQ(t.Notice, c.notice) << c.query;
    EXPECT_EQ(t.Error, c.error) << c.query;
    EXPECT_TRUE(t.Header.DevBypass);
    // No user has been put on this request, and the header then has an empty e-mail.
    EXPECT_EQ(t.Header.Email, "");
  }
  auto req = MakeRequest(http::verb::get, "/admin");
  sqlcgen::User u;
  u.ID = "admin-1";
  u.Email = "admin@quorvel.local";
  u.Role = sqlcgen::Role::ADMIN;
  // The user travels on the request: adminTail and adminID both find it there, so Put must come
  // before either call.
  req.Put(u);
  const Tail t = s->adminTail(req);
  EXPECT_EQ(t.Header.Email, "admin@quorvel.local");
  EXPECT_EQ(t.Header.Name, "");
  EXPECT_EQ(t.Header.Role, "ADMIN");
  EXPECT_EQ(s->adminID(req), "admin-1");

  // DevAuthBypass is still true in this config, yet the header must not report it once the
  // environment is production, written with a capital here. A new kit is built to take up the
  // change.
  cfg.AppEnv = "Production";
  EXPECT_FALSE(PlainKit(cfg)->adminTail(req).Header.DevBypass);
}

// The sizes are fixed on purpose of the check: a code added to, dropped from or overwritten in a
// table shows up as a changed count, which has to be updated here along with the table.
TEST(Messages, TablesAfterTheirMerges) {
  EXPECT_EQ(adminNotices().size(), 30u);
  EXPECT_EQ(adminErrors().size(), 24u);
  EXPECT_EQ(keyNotices().size(), 7u);
  EXPECT_NE(lookupMessage(keyNotices(), "key-revoked-pending").find("diulang otomatis"), std::string_view::npos);
  EXPECT_EQ(keyErrors().size(), 16u);
  EXPECT_NE(lookupMessage(keyErrors(), "gateway-idr").find("untuk IDR"), std::string_view::npos);
  EXPECT_EQ(lookupMessage(keyErrors(), "org"), "Kamu bukan anggota workspace itu.");
  EXPECT_EQ(lookupMessage(keyErrors(), "too-many"),
            "Terlalu banyak aksi dalam waktu singkat. Coba lagi dalam beberapa menit.");
  EXPECT_EQ(lookupMessage(adminNotices(), "package-created"), "Paket dibuat.");
  EXPECT_EQ(lookupMessage(adminNotices(), "review-resolved"), "Keputusan review tersimpan.");
  EXPECT_EQ(lookupMessage(adminErrors(), "gateway"), "Konfigurasi gateway tidak valid.");
  EXPECT_EQ(lookupMessage(adminErrors(), "already-active"), "Transaksi sudah aktif \u2014 tidak ada yang diubah.");
  EXPECT_EQ(lookupMessage(adminErrors(), "server"), "Terjadi kesalahan di server. Coba lagi.");
  EXPECT_EQ(lookupMessage(keyErrors(), "no-org"),
            "Akun ini belum punya organisasi aktif. Credit hanya bisa dibeli lewat organisasi.");
  EXPECT_EQ(lookupMessage(keyErrors(), "not-payable"),
            "Paket ini belum bisa dibeli (nonaktif, harga kosong, atau penjualan belum mulai).");
  EXPECT_EQ(lookupMessage(keyNotices(), "checkout-created"),
            "Transaksi dibuat. Selesaikan pembayaran sebelum batas waktu.");
  // An unknown code gives an empty text and not an error, so callers can look up whatever the URL
  // held.
  EXPECT_EQ(lookupMessage(keyErrors(), "unknown-code"), "");
  EXPECT_EQ(lookupMessage(probeNames(), "redis"), "Redis");

  // Only a number grouped in threes throughout by one kind of mark matches. "250" has no mark,
  // "1.25" has a short last group, "1234.567" has four digits before the mark, and "12.500,5"
  // mixes both marks, so none of them match.
  for (auto [text, dot, comma] : std::vector<std::tuple<std::string, bool, bool>>{
           {"1.250.000", true, false}, {"1,250,000", false, true}, {"250", false, false},
           {"1.25", false, false}, {"12.500,5", false, false}, {"1234.567", false, false}}) {
    EXPECT_EQ(matchesDotThousands(text), dot) << text;
    EXPECT_EQ(matchesCommaThousands(text), comma) << text;
  }
}

TEST(PageHelpers, NumbersAndTimes) {
  // The minus sign is no digit for the grouping: -123456 is "-123.456", not "-.123.456". The
  // smallest 64-bit value is listed because its positive counterpart does not fit the type, so
  // simply negating it would overflow.
  for (auto [n, want] : std::vector<std::pair<std::int64_t, std::string>>{
           {0, "0"}, {999, "999"}, {1000, "1.000"}, {-999, "-999"}, {-1000, "-1.000"},
           {1234567, "1.234.567"}, {-123456, "-123.456"}, {INT64_MIN, "-9.223.372.036.854.775.808"}}) {
    EXPECT_EQ(intText(n), want) << n;
  }
  // The currency sets the decimals, in either letter case: none for IDR, so 1234567.5 rounds up to
  // 1.234.568, and two for USD. An amount that rounds to zero loses its sign, as -0.004 does. The
  // last amount is beyond 64 bits and comes out ungrouped, with a plain decimal point.
  for (auto [amount, currency, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"1234567.5", "idr", "1.234.568"},
           {"1234567.5", "USD", "1.234.567,50"},
           {"0.5", "USD", "0,50"},
           {"-1234.5", "usd", "-1.234,50"},
           {"-0.004", "USD", "0,00"},
           {"-0.4", "IDR", "0"},
           {"99999999999999999999.5", "USD", "99999999999999999999.50"}}) {
    EXPECT_EQ(formatAmount(*decimal::Decimal::Parse(amount), currency), want) << amount << " " << currency;
  }

  // The server's own zone plays no part.
  setenv("TZ", "America/New_York", 1);
  // Makes the C library read the changed TZ. Had the server's zone been used, the time below would
  // come out as 09:07.
  tzset();
  using namespace std::chrono;
  // The display zone is kept between calls, and the formatters below take no zone of their own, so
  // it has to be set first.
  useDisplayZone("Asia/Jakarta");
  // 14:07:30 UTC plus seven hours is 21:07 in Jakarta; this form leaves out the seconds.
  const sqlcgen::Time t = sys_days{2026y / March / 5} + 14h + 7min + 30s;
  EXPECT_EQ(formatClock(t), "5 Mar 2026 21:07 WIB");
  // A default-constructed time counts as not set and prints a dash, while a missing optional, two
  // lines down, prints nothing.
  EXPECT_EQ(formatClock(sqlcgen::Time{}), "\xE2\x80\x94");
  EXPECT_EQ(fmtClock(t), "5 Mar 2026 21:07 WIB");
  EXPECT_EQ(fmtClock(std::nullopt), "");
}

// A moment is written in the display zone the settings name, with the
// zone's name and Indonesian months; a name outside the table keeps the
// default.
TEST(DisplayTime, TheSettingsZoneAndIndonesianMonths) {
  using namespace std::chrono;
  const sqlcgen::Time late = sys_days{2026y / December / 15} + 17h + 16min + 5s;  // 00:16 WIB next day
  // 17:16:05 UTC plus 7, 8 or 9 hours is past midnight, so the date has to move along with the
  // clock; only UTC stays on the 15th. The unknown zone follows UTC, so its WIB result shows that
  // such a name brings the default back and does not leave the last zone in place.
  const struct {
    std::string_view zone;
    std::string_view when, day, clock;
  } cases[] = {
      {"Asia/Jakarta", "16 Des 2026 00:16 WIB", "16 Des 2026", "00:16:05 WIB"},
      {"Asia/Makassar", "16 Des 2026 01:16 WITA", "16 Des 2026", "01:16:05 WITA"},
      {"Asia/Jayapura", "16 Des 2026 02:16 WIT", "16 Des 2026", "02:16:05 WIT"},
      {"UTC", "15 Des 2026 17:16 UTC", "15 Des 2026", "17:16:05 UTC"},
      {"Europe/Nowhere", "16 Des 2026 00:16 WIB", "16 Des 2026", "00:16:05 WIB"},
  };
  for (const auto& c : cases) {
    useDisplayZone(c.zone);
    EXPECT_EQ(dateTimeText(late), c.when) << c.zone;
    EXPECT_EQ(dateText(late), c.day) << c.zone;
    EXPECT_EQ(timeOfDayText(late), c.clock) << c.zone;
  }
  // The zone outlives the loop, so it is set again for the checks below and for whatever runs
  // later in this process.
  useDisplayZone("Asia/Jakarta");
  EXPECT_EQ(dayLabel(sys_days{2026y / August / 17}), "17 Agu");
  EXPECT_EQ(dateTimeText(sqlcgen::Time{}), "\xE2\x80\x94");
}

TEST(PageHelpers, SmallConversions) {
  // Blank text counts as missing, but a value with content comes back untouched, with its outer
  // spaces.
  EXPECT_EQ(derefOr(std::string(" x "), "fb"), " x ");
  EXPECT_EQ(derefOr(std::string("   "), "fb"), "fb");
  EXPECT_EQ(derefOr(std::nullopt, "fb"), "fb");
  EXPECT_EQ(capabilityValues({sqlcgen::ModelCapability::TEXT, sqlcgen::ModelCapability::IMAGE_GEN}),
            (std::vector<std::string>{"TEXT", "IMAGE_GEN"}));

  ResponseWriter w;
  // Angle brackets and "&" go out as they are, without HTML escaping, and the body ends in a
  // newline.
  writeJSON(w, 201, boost::json::value{{"message", "<b>&</b>"}});
  EXPECT_EQ(w.Status(), 201);
  EXPECT_EQ(w.Header()[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(w.Body(), "{\"message\":\"<b>&</b>\"}\n");
}

class Audit : public Storage {};

TEST_F(Audit, RecordsTheAdminAndTheForwardedAddress) {
  Sql("INSERT INTO users (id, email, role) VALUES ('adm1', 'admin@example.com', 'ADMIN')");
  auto req = MakeRequest(http::verb::post, "/admin/models/m1/toggle",
                         {{"User-Agent", "Mozilla/5.0 (test)"}, {"X-Forwarded-For", "203.0.113.50"}}, "10.0.0.2:5555");
  realIP(req, IPRanges::Parse("10.0.0.0/8").value());
  sqlcgen::User u;
  u.ID = "adm1";
  req.Put(u);
  // The admin's id is taken from the user on the request. The last argument is the reason: given
  // empty, it is stored as NULL, which the final column checks.
  Run(kit_->auditRecord(req, "model.toggle", "model", "m1", std::string(R"({"active":true})"),
                           std::string(R"({"active":false})"), ""));
  auto row = Sql("SELECT admin_id, action, target_id, ip_address, user_agent, after::text, reason IS NULL "
                 "FROM admin_audit_logs");
  ASSERT_EQ(row.Rows(), 1);
  EXPECT_EQ(row.Value(0, 0), "adm1");
  EXPECT_EQ(row.Value(0, 1), "model.toggle");
  EXPECT_EQ(row.Value(0, 2), "m1");
  EXPECT_EQ(row.Value(0, 3), "203.0.113.50");
  EXPECT_EQ(row.Value(0, 4), "Mozilla/5.0 (test)");
  // The database writes the JSON back in its own form, hence the space after the colon that the
  // input did not have.
  EXPECT_EQ(row.Value(0, 5), R"({"active": false})");
  EXPECT_EQ(row.Value(0, 6), "t");
}

}  // namespace
}  // namespace qv::web
