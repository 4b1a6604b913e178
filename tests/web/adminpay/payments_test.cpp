// The payment administration pages through the whole route table: the
// credit packages list, its form checks and its actions with their audit
// records.
#include <gtest/gtest.h>

#include "web/adminpay/payments.hpp"
#include "server/dashboard_client.hpp"

namespace qv::web::adminpay {
using namespace ::qv::server::testing;
using ::qv::server::Server;
using namespace ::qv::httpapi::testing;
namespace {

using decimal::Decimal;

// Checks parseMoney with its default currency, called without a currency argument as for rupiah
// prices. A dot or comma before exactly three digits groups thousands, while a comma or dot before
// fewer digits is the decimal point, so "1,500" gives 1500 and "1,5" gives 1.5. Empty text is zero
// with no error, which leaves it to the form to decide whether a price is required. The last two
// rows fix the upper bound: 999999999999 passes and one more is refused.
TEST(PackageForm, MoneyAsTyped) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;  // nothing: refused
    std::string_view message;
  } cases[] = {
      {"15.000", "15000", ""},
      {"15000", "15000", ""},
      {"15 000", "15000", ""},
      {"1,500", "1500", ""},
      {"1,5", "1.5", ""},
      {"1.50", "1.5", ""},
      {"1.234.567", "1234567", ""},
      {"", "0", ""},
      {"1.234,56", std::nullopt, "Harga IDR harus angka."},
      {"abc", std::nullopt, "Harga IDR harus angka."},
      {"-5", std::nullopt, "Harga IDR tidak boleh negatif."},
      {"999.999.999.999,99", std::nullopt, "Harga IDR harus angka."},
      {"999.999.999.999", "999999999999", ""},
      {"1.000.000.000.000", std::nullopt, "Harga IDR terlalu besar."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    // A fresh error map for each case, so the empty check below speaks for this text alone and not
    // for one before it.
    PackageErrors errs;
    const Decimal d = parseMoney(tc.text, errs, "price_idr", "Harga IDR");
    if (tc.want) {
      EXPECT_TRUE(errs.empty());
      EXPECT_EQ(d, *Decimal::Parse(*tc.want));
    } else {
      EXPECT_EQ(errs["price_idr"], tc.message);
      // A refused amount must come back as zero and not as a half-read number, because
      // parsePackageForm goes on to compare prices and discounts after an error.
      EXPECT_TRUE(d.IsZero());
    }
  }
}

// Dollars take "." as the decimal point; "," groups thousands only before
// exactly three digits, as a top-up amount is read.
TEST(PackageForm, DollarsAsTyped) {
  // The same text can mean something else here than in rupiah. "1.000" is read as three decimal
  // places and refused with a hint, where MoneyAsTyped expects 15.000 to be fifteen thousand.
  // "9,99" still passes as 9.99, since a comma not followed by exactly three digits is a decimal
  // point. The bound lies between 99999999.99 and 100,000,000.
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;  // nothing: refused
    std::string_view message;
  } cases[] = {
      {"1.000", std::nullopt, "Harga USD maksimal 2 angka desimal (tulis 1000 atau 1.00)."},
      {"1,000", "1000", ""},
      {"1,000.50", "1000.5", ""},
      {"9.99", "9.99", ""},
      {"9,99", "9.99", ""},
      {"1 000", "1000", ""},
      {"1.000,50", std::nullopt, "Harga USD harus angka."},
      {"99999999.99", "99999999.99", ""},
      {"100,000,000", std::nullopt, "Harga USD terlalu besar."},
      {"-1", std::nullopt, "Harga USD tidak boleh negatif."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    PackageErrors errs;
    const Decimal d = parseMoney(tc.text, errs, "price_usd", "Harga USD", "USD");
    if (tc.want) {
      // The message is streamed only when the check fails, so looking up the key here cannot add
      // an entry to errs before it is tested for emptiness.
      EXPECT_TRUE(errs.empty()) << errs["price_usd"];
      EXPECT_EQ(d, *Decimal::Parse(*tc.want));
    } else {
      EXPECT_EQ(errs["price_usd"], tc.message);
      EXPECT_TRUE(d.IsZero());
    }
  }
}

// Checks which shapes of sale start parseSaleStart takes and that it reads them as UTC. A time
// without a zone is taken as UTC, an offset is subtracted, and a date alone means midnight. 09:00
// at +07:00 therefore becomes 02:00. A day that is not in the calendar, such as 30 February, and
// text left over after a valid time are both refused.
TEST(PackageForm, SaleStartShapes) {
  using namespace std::chrono;
  // Builds a UTC time on 31 January 2026, the day every accepted case uses, so only the clock time
  // varies between rows.
  const auto at = [](int h, int m, int s) {
    return time_point_cast<milliseconds>(sys_days{year{2026} / 1 / 31} + hours{h} + minutes{m} + seconds{s});
  };
  struct Case {
    std::string_view text;
    std::optional<sqlcgen::Time> want;
  } cases[] = {
      {"2026-01-31T09:00", at(9, 0, 0)},
      {"2026-01-31T09:00:30", at(9, 0, 30)},
      {"2026-01-31T09:00:00Z", at(9, 0, 0)},
      {"2026-01-31T09:00:00+07:00", at(2, 0, 0)},
      {"2026-01-31 09:00:00", at(9, 0, 0)},
      {"2026-01-31", at(0, 0, 0)},
      {"31/01/2026", std::nullopt},
      {"2026-02-30", std::nullopt},
      {"2026-01-31T09:00junk", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    PackageErrors errs;
    const auto got = parseSaleStart(tc.text, errs);
    EXPECT_EQ(got, tc.want);
    // The error and the value exclude each other: sale_start has an error exactly when no time
    // came back. A refused date can therefore not pass for a start that was left blank.
    EXPECT_EQ(errs.contains("sale_start"), !tc.want.has_value());
  }
}

// Feeds parsePackageForm several bad fields in one go and expects a message for each, so one error
// must not stop the checks after it. The later rounds sit on the edges of each limit, where an
// off-by-one would show.
TEST(PackageForm, ChecksEveryFieldAtOnce) {
  // Every value is just outside its rule: the title is one character over 160, a price of 0 counts
  // as no price, and the discount of 5 exceeds that price of 0. The cap of 9 is one short of what
  // the current package below already holds.
  views::AdminPackageForm f{.Title = std::string(161, 'a'),
                            .PriceIDR = "0",
                            .DiscountIDR = "5",
                            .CreditAmount = "1.5",
                            .ValidityDays = "-1",
                            .MaxUniqueBuyers = "9"};
  sqlcgen::Package current{};
  // 7 buyers and 3 held slots make 10 places already taken, so a cap of 9 is refused and 10 is the
  // lowest allowed.
  current.UniqueBuyerCount = 7;
  current.ReservedSlots = 3;
  PackageErrors errs;
  parsePackageForm(true, f, current, errs);
  EXPECT_EQ(errs["title"], "Nama paket maksimal 160 karakter.");
  EXPECT_EQ(errs["price_idr"], "Isi minimal satu harga (IDR atau USD).");
  EXPECT_EQ(errs["discount_idr"], "Diskon IDR melebihi harga.");
  EXPECT_EQ(errs["credit_amount"], "Nilai harus bilangan bulat.");
  EXPECT_EQ(errs["validity_days"], "Masa berlaku tidak boleh negatif.");
  EXPECT_EQ(errs["max_unique_buyers"], "Batas pembeli unik minimal 10 (pembeli + slot tertahan saat ini).");

  // 160 accented letters, a discount equal to the price, the minimum cap.
  std::string title;
  // Each "é" takes two bytes in UTF-8, so this title is 320 bytes long but 160 characters. It
  // passes only if the limit counts characters.
  for (int i = 0; i < 160; ++i) title += "é";
  // Price and discount are typed differently but both read as 15000, and a discount may equal the
  // price. A credit amount of 0 is a whole number, so it gets past that check and fails on the
  // minimum of 1. ValidityDays is left blank and falls back to 30.
  f = {.Title = title, .PriceIDR = "15.000", .DiscountIDR = "15000", .CreditAmount = "0", .MaxUniqueBuyers = "10"};
  errs.clear();
  auto p = parsePackageForm(true, f, current, errs);
  EXPECT_FALSE(errs.contains("title"));
  EXPECT_FALSE(errs.contains("discount_idr"));
  EXPECT_FALSE(errs.contains("max_unique_buyers"));
  EXPECT_EQ(errs["credit_amount"], "Jumlah credit minimal 1.");
  EXPECT_EQ(p.ValidityDays, 30);
  EXPECT_EQ(p.MaxUniqueBuyers, 10);

  // Whole numbers past their 32-bit columns are refused, not saturated.
  f = {.Title = "x", .PriceIDR = "1", .CreditAmount = "2147483648", .ValidityDays = "2147483647",
       .MaxUniqueBuyers = "99999999999"};
  errs.clear();
  // 2147483647 is the largest 32-bit signed value and is kept as it is; 2147483648 is one too
  // many. This round passes an empty current package, so no existing buyers affect the cap.
  p = parsePackageForm(false, f, {}, errs);
  EXPECT_EQ(errs["credit_amount"], "Nilai terlalu besar (maksimal 2.147.483.647).");
  EXPECT_EQ(errs["max_unique_buyers"], "Nilai terlalu besar (maksimal 2.147.483.647).");
  EXPECT_FALSE(errs.contains("validity_days"));
  EXPECT_EQ(p.ValidityDays, 2147483647);

  // A dollar price alone satisfies the rule of at least one price. A blank credit amount gets its
  // own message, different from the one for a typed 0. With no buyers and no held slots the lowest
  // cap is still 1, not 0.
  f = {.Title = "x", .PriceUSD = "2", .CreditAmount = "", .MaxUniqueBuyers = "0"};
  errs.clear();
  parsePackageForm(false, f, {}, errs);
  EXPECT_EQ(errs["credit_amount"], "Jumlah credit wajib diisi (paket hanya menjual credit).");
  EXPECT_EQ(errs["max_unique_buyers"], "Batas pembeli unik minimal 1 (pembeli + slot tertahan saat ini).");
  EXPECT_FALSE(errs.contains("price_idr"));
}

// Gives each package test an empty package table, an empty audit log, one administrator and one
// ordinary user. Tests can then count rows or read a single audit entry without filtering out
// those of others.
class AdminPackages : public Dashboard {
protected:
  void SetUp() override {
    Dashboard::SetUp();
    // CASCADE also empties the tables that refer to packages by foreign key; without it PostgreSQL
    // refuses to truncate a referenced table.
    Sql("TRUNCATE packages CASCADE");
    Sql("DELETE FROM admin_audit_logs");
    admin_ = Provision("admin@x.io");
    Sql("UPDATE users SET role = 'ADMIN' WHERE id = $1", {admin_.row.ID});
    user_ = Provision("user@x.io");
  }

  // Inserts a package directly, past the form and its audit entry. The id doubles as the title,
  // and age is in seconds before now, so a larger age means an older package and a later place in
  // the list.
  std::string AddPackage(const std::string& id, int age = 0) {
    Sql("INSERT INTO packages (id, title, price_idr, credit_amount, created_at) "
        "VALUES ($1, $1, 15000, 1000, now() - ($2 || ' seconds')::interval)",
        {id, std::to_string(age)});
    return id;
  }

  // Reads one value from the audit entry of an action. The column is placed into the query as SQL
  // text, not bound, so a caller can pass an expression such as before->>'title'. It suits actions
  // that a test has carried out once, since nothing here chooses between several entries.
  std::string Audit(const std::string& action, const std::string& column) {
    return Scalar("SELECT " + column + " FROM admin_audit_logs WHERE action = $1", {action});
  }

  User admin_, user_;
};

TEST_F(AdminPackages, OnlyAdministratorsReachThePage) {
  EXPECT_NE(Get(user_, "/admin/packages").status, 200);
  auto a = Get(admin_, "/admin/packages");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("Belum ada paket. Tambahkan lewat form di samping."));
  EXPECT_TRUE(a.has("name=\"validity_days\""));
  // The path with a trailing slash must reach the same page.
  EXPECT_EQ(Get(admin_, "/admin/packages/").status, 200);
}

// Shows that the list runs from newest to oldest, that a page number past the end falls back to
// the last page, and that the edit parameter fills the form.
TEST_F(AdminPackages, ListPagesAndCountsCaps) {
  for (int i = 0; i < 30; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "pk-%02d", i);
    AddPackage(id, i);  // pk-00 is the newest
  }
  // 8 buyers and 2 held slots fill the cap of 10, so the page must show nothing left. Overselling
  // is switched on to show that it does not hide the full cap.
  Sql("UPDATE packages SET max_unique_buyers = 10, unique_buyer_count = 8, reserved_slots = 2, allow_oversell = true "
      "WHERE id = 'pk-00'");
  auto a = Get(admin_, "/admin/packages");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("cap penuh"));
  EXPECT_TRUE(a.has("sisa 0"));
  EXPECT_TRUE(a.has("2 slot ditahan"));
  // Thirty packages do not reach nine pages, so this shows the last one: it has the oldest
  // package, pk-29, and not the newest, pk-00.
  a = Get(admin_, "/admin/packages?page=9");
  EXPECT_TRUE(a.has(">pk-29<"));
  EXPECT_FALSE(a.has(">pk-00<"));

  // The stored price goes back into the form with two digits after the point, a shape that
  // parseMoney reads as decimals and not as a thousands group.
  a = Get(admin_, "/admin/packages?edit=pk-03");
  EXPECT_TRUE(a.has("value=\"15000.00\""));
  EXPECT_TRUE(a.has("value=\"0.00\""));
  EXPECT_TRUE(a.has("Mengubah "));
  a = Get(admin_, "/admin/packages?edit=nope");
  EXPECT_TRUE(a.has("Paket tidak ditemukan."));
}

// Follows the one save address through its outcomes: without an id it creates, with a known id it
// updates, with bad fields it shows the form again, and with an unknown id it redirects with an
// error.
TEST_F(AdminPackages, SaveCreatesUpdatesOrShowsTheFormAgain) {
  // %2C is an encoded comma, so the dollar price is typed as 1,5 and stored as 1.50. The blank
  // validity becomes 30 days and the bare date becomes midnight UTC, as the query below reads
  // back.
  auto a = Post(admin_, "/admin/packages",
                "title=Starter&price_idr=15.000&price_usd=1%2C5&credit_amount=1000&validity_days=&active=on"
                "&sale_start=2026-01-31");
  ASSERT_EQ(a.status, 303);
  EXPECT_EQ(a.location, "/admin/packages?notice=package-created");
  const std::string id = Scalar("SELECT id FROM packages WHERE title = 'Starter'");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Scalar("SELECT price_idr::text || ' ' || price_usd::text || ' ' || validity_days || ' ' || "
                   "to_char(sale_start AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI') FROM packages"),
            "15000.00 1.50 30 2026-01-31 00:00");
  EXPECT_EQ(Audit("package.create", "target_id"), id);

  // The active field is left out, as a browser does for an unticked checkbox, so saving switches
  // the package off. An update therefore takes the whole form and does not keep old values for
  // absent fields.
  a = Post(admin_, "/admin/packages", "id=" + id + "&title=Starter+2&price_idr=20000&credit_amount=2000");
  EXPECT_EQ(a.location, "/admin/packages?notice=package-updated");
  EXPECT_EQ(Scalar("SELECT title || ' ' || active FROM packages"), "Starter 2 false");
  EXPECT_EQ(Audit("package.update", "before->>'title'"), "Starter");
  EXPECT_EQ(Audit("package.update", "after->>'title'"), "Starter 2");

  // The unreadable price counts as zero and no dollar price is given, so the page asks for at
  // least one price. The answer is a 422 with the typed description still in the form, and the row
  // count below proves nothing was saved.
  a = Post(admin_, "/admin/packages", "title=&price_idr=abc&credit_amount=5&description=kept+text");
  EXPECT_EQ(a.status, 422);
  EXPECT_TRUE(a.has("Nama paket wajib diisi."));
  EXPECT_TRUE(a.has("Isi minimal satu harga (IDR atau USD)."));
  EXPECT_TRUE(a.has("kept text"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM packages"), "1");

  // An id that matches no package must not fall through to creating one.
  a = Post(admin_, "/admin/packages", "id=missing&title=x&price_idr=1&credit_amount=1");
  EXPECT_EQ(a.location, "/admin/packages?err=package-not-found");
}

TEST_F(AdminPackages, ToggleAndDelete) {
  const std::string id = AddPackage("pk-a");
  auto a = Post(admin_, "/admin/packages/pk-a/toggle");
  EXPECT_EQ(a.location, "/admin/packages?notice=package-toggled");
  // A boolean read on its own arrives as PostgreSQL's short "f", while one joined to text, as in
  // the update test above, reads "false".
  EXPECT_EQ(Scalar("SELECT active FROM packages WHERE id = 'pk-a'"), "f");
  EXPECT_FALSE(Audit("package.toggle", "after::text").empty());

  // A package whose only transaction expired unpaid still cannot go.
  Sql("INSERT INTO transactions (id, user_id, package_id, category, currency, amount, status, due_at, auto_fail_at) "
      "VALUES ('tx-1', $1, 'pk-a', 'DOMESTIC', 'IDR', 15000, 'FAILED', now(), now())",
      {user_.row.ID});
  // Any transaction blocks the delete, whatever its status; here it is a FAILED one. Once the row
  // is gone, the same request succeeds.
  a = Post(admin_, "/admin/packages/pk-a/delete");
  EXPECT_EQ(a.location, "/admin/packages?err=package-has-transactions");
  Sql("DELETE FROM transactions");
  a = Post(admin_, "/admin/packages/pk-a/delete");
  EXPECT_EQ(a.location, "/admin/packages?notice=package-deleted");
  EXPECT_EQ(Scalar("SELECT count(*) FROM packages"), "0");
  // The deleted row can no longer be read from packages, so the audit entry must carry what it
  // held.
  EXPECT_FALSE(Audit("package.delete", "before::text").empty());
  EXPECT_EQ(Post(admin_, "/admin/packages/pk-a/toggle").location, "/admin/packages?err=package-not-found");
}

}  // namespace
}  // namespace qv::web::adminpay

namespace qv::web::adminpay {
using namespace ::qv::server::testing;
using ::qv::server::Server;
using namespace ::qv::httpapi::testing;
namespace {

// Sets up an administrator and a buyer for the transaction, review and webhook pages, with
// packages and webhook events emptied first. Tests add their transactions through Tx.
class AdminPaymentLists : public Dashboard {
protected:
  void SetUp() override {
    Dashboard::SetUp();
    Sql("TRUNCATE packages, webhook_events CASCADE");
    admin_ = Provision("admin@x.io");
    Sql("UPDATE users SET role = 'ADMIN' WHERE id = $1", {admin_.row.ID});
    buyer_ = Provision("buyer@x.io");
  }

  // Inserts a rupiah transaction for the buyer, created age seconds ago. It has no package,
  // organization or credit amount, so tests that go on to settle one fill those in with an UPDATE.
  void Tx(const std::string& id, const std::string& status, int age = 0) {
    Sql("INSERT INTO transactions (id, user_id, category, currency, amount, status, due_at, auto_fail_at, created_at, "
        "title) VALUES ($1, $2, 'DOMESTIC', 'IDR', 150000, $3::transaction_status, now(), now(), "
        "now() - ($4 || ' seconds')::interval, 'Top-up Rp150.000')",
        {id, buyer_.row.ID, status, std::to_string(age)});
  }

  // Bypass and review resolutions need the payment service; a server built
  // without it refuses them before reading the form.
  bool HasPayments() {
    // The probe names a transaction that no test inserts and a resolution that does not exist, so
    // it is turned down even when the service is there and changes nothing. Only the err=server
    // answer means the service is absent.
    return Post(admin_, "/admin/review/none/resolve", "resolution=x").location != "/admin/review?err=server";
  }

  User admin_, buyer_;
};

TEST_F(AdminPaymentLists, TransactionsFilterPagesAndOffersBypass) {
  auto a = Get(admin_, "/admin/transactions");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("Belum ada transaksi."));
  EXPECT_TRUE(a.has("/admin/transactions?status=REFUNDED"));
  EXPECT_TRUE(a.has("lg:grid-cols-5\"></div>"));  // no count cards

  // These are 100 to 126 seconds old, so tx-p126 is the oldest of all. The three added below are
  // only seconds old and lead the first page.
  for (int i = 0; i < 27; ++i) Tx("tx-p" + std::to_string(100 + i), "PENDING", 100 + i);
  Tx("tx-refund", "REFUNDED", 1);
  Tx("tx-success", "SUCCESS", 2);
  Tx("tx-review", "ADMIN_REVIEW", 3);

  // A status is trimmed but must match in case: "+REFUNDED+" filters, while "refunded" is unknown
  // and shows the unfiltered list. Page 999 falls back to the last page and page 0 to the first.
  struct Case {
    std::string query;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"?status=REFUNDED", {"tx-refund"}, {"tx-success", "tx-p100"}},
      {"?status=+REFUNDED+", {"tx-refund"}, {"tx-success"}},
      {"?status=refunded", {"tx-refund", "tx-success"}, {}},
      {"?page=999", {"tx-p126"}, {"tx-refund"}},
      {"?page=0", {"tx-refund"}, {"tx-p126"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    a = Get(admin_, "/admin/transactions" + tc.query);
    ASSERT_EQ(a.status, 200);
    // The angle brackets make the id match only as the full text of an element, so an id inside a
    // link or form address does not count as a listed row.
    for (const auto& s : tc.shown) EXPECT_TRUE(a.has(">" + s + "<")) << s;
    for (const auto& s : tc.hidden) EXPECT_FALSE(a.has(">" + s + "<")) << s;
  }
  a = Get(admin_, "/admin/transactions");
  EXPECT_TRUE(a.has("buyer@x.io"));
  // A transaction under review can still be marked paid by hand, but one already paid or refunded
  // must not offer it.
  EXPECT_TRUE(a.has("/admin/transactions/tx-review/bypass"));
  EXPECT_TRUE(a.has("href=\"/admin/review\""));
  EXPECT_FALSE(a.has("/admin/transactions/tx-success/bypass"));
  EXPECT_FALSE(a.has("/admin/transactions/tx-refund/bypass"));
  EXPECT_FALSE(a.has("/dashboard/transactions/"));  // no invoice links for admins
  EXPECT_TRUE(a.has("Dana dikembalikan"));

}

TEST_F(AdminPaymentLists, BypassMarksPaidWithAReasonAndAudits) {
  if (!HasPayments()) GTEST_SKIP() << "no payment service";
  Tx("tx-1", "PENDING");
  Sql("UPDATE transactions SET organization_id = $1, credit_amount = 8000", {buyer_.org});
  struct Case {
    // A reason of three spaces is trimmed to nothing and refused. An unknown transaction gets the
    // same not-payable answer as one that cannot be paid. Neither may touch tx-1, which the status
    // check after the loop confirms.
    std::string target, body, location;
  } cases[] = {
      {"/admin/transactions/tx-1/bypass", "reason=+++", "/admin/transactions?err=reason"},
      {"/admin/transactions/tx-none/bypass", "reason=paid", "/admin/transactions?err=not-payable"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Post(admin_, tc.target, tc.body).location, tc.location) << tc.target;
  EXPECT_EQ(Scalar("SELECT status FROM transactions WHERE id = 'tx-1'"), "PENDING");

  // The spaces around the reason are trimmed before it is stored, both on the transaction and in
  // the audit entry.
  auto a = Post(admin_, "/admin/transactions/tx-1/bypass", "reason=+paid+by+transfer+");
  EXPECT_EQ(a.location, "/admin/transactions?notice=tx-bypassed");
  EXPECT_EQ(Scalar("SELECT status || ' ' || success_source || ' ' || bypass_reason FROM transactions"),
            "SUCCESS ADMIN_BYPASS paid by transfer");
  // The ? operator asks whether a JSON key exists. False means the earlier snapshot leaves
  // success_source out altogether, which differs from holding it as null.
  EXPECT_EQ(Scalar("SELECT (before->>'status') || ' ' || (before ? 'success_source')::text || ' ' || "
                   "(after->>'status') || ' ' || (after->>'success_source') || ' ' || reason "
                   "FROM admin_audit_logs WHERE action = 'payment.transaction.bypass' AND target_id = 'tx-1'"),
            "PENDING false SUCCESS ADMIN_BYPASS paid by transfer");
  // A second bypass finds it paid already, and says so.
  EXPECT_EQ(Post(admin_, "/admin/transactions/tx-1/bypass", "reason=again").location,
            "/admin/transactions?err=already-active");
}

TEST_F(AdminPaymentLists, ReviewResolutionChecksItsFormAndAudits) {
  if (!HasPayments()) GTEST_SKIP() << "no payment service";
  Tx("tx-r", "ADMIN_REVIEW");
  struct Case {
    // The first row has both a wrong-case resolution and a blank reason and reports the
    // resolution, so that is checked first. A package switch that names no package is refused as
    // not payable. The transaction must stay under review through all three for the refund below
    // to work.
    std::string body, location;
  } cases[] = {
      {"resolution=refund_manual&reason=", "/admin/review?err=resolution"},
      {"resolution=REFUND_MANUAL&reason=++", "/admin/review?err=reason"},
      {"resolution=SWITCH_PACKAGE&reason=x", "/admin/review?err=not-payable"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Post(admin_, "/admin/review/tx-r/resolve", tc.body).location, tc.location) << tc.body;
  }
  auto a = Post(admin_, "/admin/review/tx-r/resolve", "resolution=REFUND_MANUAL&reason=refunded+by+bank");
  EXPECT_EQ(a.location, "/admin/review?notice=review-resolved");
  EXPECT_EQ(Scalar("SELECT status FROM transactions WHERE id = 'tx-r'"), "REFUNDED");
  EXPECT_EQ(Scalar("SELECT (before->>'status') || ' ' || (after->>'status') || ' ' || (after->>'resolution') "
                   "FROM admin_audit_logs WHERE action = 'payment.review.refund_manual'"),
            "ADMIN_REVIEW REFUNDED REFUND_MANUAL");
}

// Every payment action stands only with its audit entry: with the entries
// of the family refused by the database, each is taken back whole and the
// admin is told.
TEST_F(AdminPaymentLists, ActionsStandOnlyWithTheirAuditEntry) {
  if (!HasPayments()) GTEST_SKIP() << "no payment service";
  Sql("DELETE FROM payment_gateway_configs");
  Sql("INSERT INTO packages (id, title, price_idr, credit_amount) VALUES ('pk-a', 'Starter', 15000, 1000)");
  // The gateway is made through the page while audit entries can still be written, so the update,
  // toggle, activate and delete cases have a row to act on.
  ASSERT_EQ(Post(admin_, "/admin/gateways", "category=MANUAL&provider=manual&display_name=Kasir&enabled=on").location,
            "/admin/gateways?notice=gateway-saved");
  const std::string gw = Scalar("SELECT id FROM payment_gateway_configs");
  Tx("tx-b", "PENDING");
  Tx("tx-r", "ADMIN_REVIEW");
  Tx("tx-f", "ADMIN_REVIEW");
  Sql("UPDATE transactions SET organization_id = $1, credit_amount = 8000", {buyer_.org});
  // Joins everything these actions could change into one string: packages, gateways, transaction
  // statuses, credit balances and the number of audit entries. The ORDER BY keeps the text the
  // same for the same rows, so a plain comparison reveals any leftover change.
  const auto state = [&] {
    return Scalar("SELECT string_agg(id || title || active::text, ',' ORDER BY id) FROM packages") + "|" +
           Scalar("SELECT string_agg(id || display_name || enabled::text || is_active::text, ',' ORDER BY id) "
                  "FROM payment_gateway_configs") +
           "|" + Scalar("SELECT string_agg(id || status::text, ',' ORDER BY id) FROM transactions") + "|" +
           Scalar("SELECT coalesce(sum(balance), 0)::text FROM user_credit_balances") + "|" +
           Scalar("SELECT count(*) FROM admin_audit_logs");
  };
  // NOT VALID adds the constraint without checking rows already in the table, so entries written
  // earlier do not stop it. New rows are still checked, and that makes the audit insert fail
  // inside each action.
  Sql("ALTER TABLE admin_audit_logs ADD CONSTRAINT refuse_payments CHECK (action NOT LIKE 'package.%' AND "
      "action NOT LIKE 'payment.%') NOT VALID");
  const std::string before = state();
  // The cases share the same rows and run in order, which works only because each one is undone.
  // Were the package delete to stick, for example, its state check would fail at once. A new
  // payment action with an audit entry belongs in this table.
  struct Case {
    std::string name, path, body, location;
  } cases[] = {
      {"package create", "/admin/packages", "title=Baru&price_idr=1000&credit_amount=10", "/admin/packages?err=audit"},
      {"package update", "/admin/packages", "id=pk-a&title=Ganti&price_idr=1000&credit_amount=10",
       "/admin/packages?err=audit"},
      {"package toggle", "/admin/packages/pk-a/toggle", "", "/admin/packages?err=audit"},
      {"package delete", "/admin/packages/pk-a/delete", "", "/admin/packages?err=audit"},
      {"gateway create", "/admin/gateways", "category=DOMESTIC&provider=manual&display_name=Baru&enabled=on",
       "/admin/gateways?err=audit"},
      {"gateway update", "/admin/gateways", "id=" + gw + "&category=MANUAL&provider=manual&display_name=Ganti",
       "/admin/gateways?err=audit"},
      {"gateway toggle", "/admin/gateways/" + gw + "/toggle", "", "/admin/gateways?err=audit"},
      {"gateway activate", "/admin/gateways/" + gw + "/activate", "", "/admin/gateways?err=audit"},
      {"gateway delete", "/admin/gateways/" + gw + "/delete", "", "/admin/gateways?err=audit"},
      {"bypass", "/admin/transactions/tx-b/bypass", "reason=paid", "/admin/transactions?err=audit"},
      {"review refund", "/admin/review/tx-r/resolve", "resolution=REFUND_MANUAL&reason=bank",
       "/admin/review?err=audit"},
      {"review activate", "/admin/review/tx-f/resolve", "resolution=FORCE_ACTIVATE&reason=ok",
       "/admin/review?err=audit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post(admin_, c.path, c.body).location, c.location) << c.name;
    EXPECT_EQ(state(), before) << c.name;
  }
  EXPECT_TRUE(Get(admin_, "/admin/review?err=audit").has("Aksi dibatalkan: jejak auditnya tidak dapat ditulis."));
  Sql("ALTER TABLE admin_audit_logs DROP CONSTRAINT refuse_payments");
  // The same actions go through once their entries can be written.
  EXPECT_EQ(Post(admin_, "/admin/review/tx-f/resolve", "resolution=FORCE_ACTIVATE&reason=ok").location,
            "/admin/review?notice=review-resolved");
  EXPECT_EQ(Post(admin_, "/admin/gateways/" + gw + "/toggle").location, "/admin/gateways?notice=gateway-toggled");
  EXPECT_EQ(Scalar("SELECT count(*) FROM admin_audit_logs WHERE action IN ('payment.review.force_activate', "
                   "'payment.gateway.toggle')"),
            "2");
}

// Checks the empty and filled states of the review queue and the webhook log.
TEST_F(AdminPaymentLists, ReviewQueueAndWebhookLog) {
  auto a = Get(admin_, "/admin/review");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("Tidak ada transaksi menunggu keputusan."));
  Tx("tx-review", "ADMIN_REVIEW");
  Sql("UPDATE transactions SET late_arrival = true");
  // The review form must offer inactive packages too, so this one is switched off and still
  // expected among the options.
  Sql("INSERT INTO packages (id, title, active) VALUES ('pk-off', 'Paket Mati', false)");
  a = Get(admin_, "/admin/review/");
  EXPECT_TRUE(a.has("/admin/review/tx-review/resolve"));
  EXPECT_TRUE(a.has("pembayaran telat"));
  EXPECT_TRUE(a.has("<option value=\"pk-off\">Paket Mati</option>"));

  a = Get(admin_, "/admin/webhooks");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("Belum ada webhook masuk."));
  // The first event has no transaction and an error message of spaces only, the second has both
  // filled in. The dash expected below stands in for a value with nothing to show.
  Sql("INSERT INTO webhook_events (id, provider, event_id, type, status, transaction_id, error_message, payload) "
      "VALUES ('we-1', 'pakasir', 'ev-1', 'payment.completed', 'IGNORED', NULL, '  ', '{}'), "
      "('we-2', 'pakasir', 'ev-2', 'payment.completed', 'PROCESSED', 'tx-review', 'ok', '{}')");
  a = Get(admin_, "/admin/webhooks");
  EXPECT_TRUE(a.has("Diabaikan"));
  EXPECT_TRUE(a.has("Diproses"));
  EXPECT_TRUE(a.has(">tx-review<"));
  EXPECT_TRUE(a.has(">—<"));
  EXPECT_TRUE(a.has(">event<"));
}

}  // namespace
}  // namespace qv::web::adminpay
