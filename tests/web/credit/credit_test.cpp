// The credit pages through the whole route table: the credit page and its
// live panel, the top-up settings and card data, the checkout and top-up
// actions, the transaction history and the invoice; and the amount rule and
// texts they share.
#include <gtest/gtest.h>

#include "web/kit/credit.hpp"
#include "server/dashboard_client.hpp"
#include "payment/config.hpp"

namespace qv::web::credit {
using namespace ::qv::server::testing;
using ::qv::server::Server;
using namespace ::qv::httpapi::testing;
namespace {

using decimal::Decimal;
using ::qv::httpapi::testing::MakeRequest;

// Dereferences the parse result unchecked, so pass only literals that are well-formed decimals.
Decimal D(std::string_view s) { return *Decimal::Parse(s); }

// Runs each text through resolve with the default settings. The credit figures show the
// conversion: 100000 IDR at 18000 per dollar is 5.555… dollars, and a dollar gives 1000 credit,
// hence 5555.555…; 10 USD gives 10000. That long value is compared as it stands, so resolve must
// not round it to the precision used for storage or display.
TEST(TopupAmount, ResolveReadsGroupedWholeAmountsWithinTheLimits) {
  TopupConfig c;  // rate 18000, IDR 10000..1000000, USD 5..100
  // An empty `amount` means the text must be refused. An empty `credit` only means that the row
  // does not check the credit.
  struct Case {
    std::string_view currency, text;
    std::optional<std::string_view> amount, credit;
  } cases[] = {
      {"IDR", "100.000", "100000", "5555.5555555555555555555555555555555555556"},
      {"IDR", " 100,000 ", "100000", std::nullopt},
      {"IDR", "100 000", "100000", std::nullopt},
      {"IDR", "12.500", "12500", std::nullopt},
      {"IDR", "+10000", "10000", std::nullopt},
      {"IDR", "1000000", "1000000", std::nullopt},
      {"USD", "10", "10", "10000"},
      {"USD", "5", "5", "5000"},
      {"USD", "100", "100", "100000"},
      {"IDR", "9999", std::nullopt, std::nullopt},
      {"IDR", "1000001", std::nullopt, std::nullopt},
      {"IDR", "-10000", std::nullopt, std::nullopt},
      {"IDR", "abc", std::nullopt, std::nullopt},
      {"IDR", "", std::nullopt, std::nullopt},
      {"IDR", "1e5", std::nullopt, std::nullopt},
      {"IDR", "99999999999999999999999", std::nullopt, std::nullopt},
      {"idr", "100000", std::nullopt, std::nullopt},
      {"EUR", "10", std::nullopt, std::nullopt},
      {"USD", "101", std::nullopt, std::nullopt},
      // A separator groups exactly three digits after a digit; anything
      // else is a decimal point or a slip, never a bigger amount.
      {"IDR", "1.000.000", "1000000", std::nullopt},
      {"IDR", "1000.000", "1000000", std::nullopt},
      {"USD", "7.5", std::nullopt, std::nullopt},
      {"USD", "7,50", std::nullopt, std::nullopt},
      {"IDR", "25.000,5", std::nullopt, std::nullopt},
      {"IDR", "100.0000", std::nullopt, std::nullopt},
      {"IDR", "100..000", std::nullopt, std::nullopt},
      {"IDR", "100. 000", std::nullopt, std::nullopt},
      {"IDR", ".100000", std::nullopt, std::nullopt},
      {"IDR", "+.100000", std::nullopt, std::nullopt},
      {"IDR", "100000.", std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.currency) + " '" + std::string(tc.text) + "'");
    const auto r = c.resolve(tc.currency, tc.text);
    // A mismatch ends the test here rather than going on. Past this line both sides hold a value
    // or neither does, which is what lets `*tc.amount` be read once `r` is known to hold one.
    ASSERT_EQ(r.has_value(), tc.amount.has_value());
    if (!r) continue;
    EXPECT_EQ(r->amount, D(*tc.amount));
    if (tc.credit) EXPECT_EQ(r->credit, D(*tc.credit));
  }
}

// Covers how out-of-range settings are pulled back and which amount a top-up form starts with.
TEST(TopupAmount, CorrectionsAndDefaults) {
  // The order inside correct() matters: the maximum is held against the corrected minimum. Here
  // 500 is above the given minimum of 0 and would pass, but once the minimum is back at 10000 it
  // is too low and is raised to 10000. The dollar pair goes the same way: 0 becomes 5, then 3
  // becomes 5.
  TopupConfig c{.idrPerUsd = -5, .minIdr = 0, .maxIdr = 500, .minUsd = 0, .maxUsd = 3};
  c.correct();
  EXPECT_EQ(c.idrPerUsd, 18000);
  EXPECT_EQ(c.minIdr, 10000);
  EXPECT_EQ(c.maxIdr, 10000);  // below the minimum: only one amount is valid
  EXPECT_EQ(c.minUsd, 5);
  EXPECT_EQ(c.maxUsd, 5);

  // The arguments are the presets, the preferred amount and the two limits. A preferred amount
  // within the limits wins even when it is no preset, as 100000 does first. Outside them the first
  // preset is taken, and with no presets the minimum, 200000 in the last call.
  const std::vector<std::int64_t> presets{10000, 25000};
  EXPECT_EQ(topupDefault(presets, 100000, 10000, 1000000), 100000);
  EXPECT_EQ(topupDefault(presets, 100000, 200000, 1000000), 10000);  // first preset, though refused later
  EXPECT_EQ(topupDefault({}, 100000, 200000, 1000000), 200000);
}

// The long text rounds to two decimals, halves away from zero for 0.005, and drops trailing zeros,
// so 2.004 reads as 2. The short text rounds down to a whole number: 5555.99 stays 5.555, and
// -1234.5 becomes -1.235, which plain truncation would show as -1.234. Dots group thousands and
// the comma marks decimals.
TEST(TopupAmount, Texts) {
  struct Case {
    std::string_view credit, text, shortText;
  } cases[] = {
      {"5555.5555", "≈ 5.555,56 credit", "≈ 5.555"},
      {"10000", "≈ 10.000 credit", "≈ 10.000"},
      {"12.5", "≈ 12,5 credit", "≈ 12"},
      {"0.004", "≈ 0 credit", "≈ 0"},
      {"0.005", "≈ 0,01 credit", "≈ 0"},
      {"2.004", "≈ 2 credit", "≈ 2"},
      {"-1234.5", "≈ -1.234,5 credit", "≈ -1.235"},
      {"5555.99", "≈ 5.555,99 credit", "≈ 5.555"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.credit);
    EXPECT_EQ(topupCreditText(D(tc.credit)), tc.text);
    EXPECT_EQ(topupCreditShort(D(tc.credit)), tc.shortText);
  }
  // A payment amount reads one way per currency wherever it is shown.
  EXPECT_EQ(topupTitle("IDR", D("100000")), "Top-up 100.000 IDR");
  // Dollars keep two decimals even when whole, while rupiah show none.
  EXPECT_EQ(topupTitle("USD", D("1500")), "Top-up 1.500,00 USD");
  // With false as the first argument the stored title is ignored and rebuilt from currency and
  // amount, so "Rp100.000" turns into "100.000 IDR". With true the stored title is kept as it is.
  EXPECT_EQ(transactionTitle(false, "Top-up Rp100.000", "IDR", D("100000.00")), "Top-up 100.000 IDR");
  EXPECT_EQ(transactionTitle(true, "Paket Hemat", "IDR", D("100000")), "Paket Hemat");

  // Label carries the currency and Display leaves it out. The credit texts come from the rate
  // given here: 100000 / 18000 × 1000 is 5555.56 when rounded and 5555 when cut.
  const auto n = topupNominalView(100000, "IDR", 18000);
  EXPECT_EQ(n.Label, "100.000 IDR");
  EXPECT_EQ(n.Display, "100.000");
  EXPECT_EQ(n.Credit, "≈ 5.555,56 credit");
  EXPECT_EQ(n.CreditShort, "≈ 5.555");
  EXPECT_EQ(topupNominalView(10, "USD", 18000).Label, "10,00 USD");
}

// The number joins the year and month with the last eight characters of the id in upper case: the
// id ending in "nopqr1a2" gives NOPQR1A2. An id shorter than eight characters is used whole, as
// with abc12.
TEST(Invoice, NumberAndDate) {
  // Noon keeps the expected day the same under a moderate time zone offset; a time near midnight
  // would make the date check depend on the zone.
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 15} + std::chrono::hours{12};
  const sqlcgen::Time at = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  EXPECT_EQ(InvoiceNumber("cm0abcdefghijklmnopqr1a2", at), "INV-202603-NOPQR1A2");
  EXPECT_EQ(InvoiceNumber("abc12", at), "INV-202603-ABC12");
  EXPECT_EQ(invoiceDate(at), "15 Mar 2026");
  // A default Time counts as no date and prints a dash instead of a day in 1970.
  EXPECT_EQ(invoiceDate(sqlcgen::Time{}), "—");
}

TEST(ReturnAddress, AlwaysThePublicAddress) {
  const struct {
    std::string app, path, want;
  } cases[] = {
      {"https://pay.example.com", "/dashboard/credit", "https://pay.example.com/dashboard/credit"},
      {"https://pay.example.com/", "/dashboard", "https://pay.example.com/dashboard"},
      {" http://localhost:3000// ", "/dashboard/credit", "http://localhost:3000/dashboard/credit"},
      {"https://example.com/quorvel", "/dashboard", "https://example.com/quorvel/dashboard"},
  };
  for (const auto& tc : cases) EXPECT_EQ(absoluteURL(tc.app, tc.path), tc.want) << tc.app;
}

// The form value is decoded and trimmed, then compared with the credit page's path as a whole. In
// the second row each plus decodes to a space, which the trim removes. An absolute URL, another
// dashboard page and a missing field all fall back to /dashboard, so the form cannot choose a
// foreign host to redirect to.
TEST(TopupReturn, OnlyTheCreditPageElseTheDashboard) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"return=%2Fdashboard%2Fcredit", "/dashboard/credit"},
      {"return=+%2Fdashboard%2Fcredit+", "/dashboard/credit"},
      {"return=https%3A%2F%2Fevil.example%2Fdashboard%2Fcredit", "/dashboard"},
      {"return=%2Fdashboard%2Fkeys", "/dashboard"},
      {"", "/dashboard"},
  };
  for (const auto& tc : cases) {
    auto req = MakeRequest(http::verb::post, "/dashboard/topup", {}, "203.0.113.7:1", tc.body);
    EXPECT_EQ(topupReturnPath(req), tc.want) << tc.body;
  }
}

// Fixture with two users and helpers that write packages, gateways and transactions straight into
// the tables. Rows made this way skip the checks and side effects of the real actions, so a test
// sets whatever state it needs and then looks at what the pages and actions make of it.
class Credit : public Dashboard {
protected:
  // The base runs first because Sql and Provision work on what it sets up. CASCADE also empties
  // the tables that refer to packages or gateway configurations by foreign key, which keeps rows
  // of an earlier test out of these pages.
  void SetUp() override {
    Dashboard::SetUp();
    Sql("TRUNCATE packages, payment_gateway_configs CASCADE");
    buyer_ = Provision("buyer@x.io");
    other_ = Provision("other@x.io");
  }

  // A gateway is usable only when it is both active and enabled; the tests switch off one at a
  // time. When a page or card has already been read in the same test, call DropGatewayCache after
  // the insert, or the cached configurations may hide the new row.
  void Gateway(const std::string& id, const std::string& category, const std::string& provider, bool active,
               bool enabled) {
    Sql("INSERT INTO payment_gateway_configs (id, category, provider, display_name, is_active, enabled) "
        "VALUES ($1, $2::payment_category, $3, $4, $5, $6)",
        {id, category, provider, "GW " + provider, active ? "true" : "false", enabled ? "true" : "false"});
  }

  // Each package costs 150000 IDR or 9.5 USD and gives 10000 credit. No cap is passed as an empty
  // string, which NULLIF turns into NULL, meaning unlimited; an empty description becomes NULL
  // likewise, but one of blanks is stored as blanks. Buyers and reserved slots both count against
  // the cap, so 7 and 3 fill a cap of 10.
  void Package(const std::string& id, const std::string& title, std::optional<int> cap = std::nullopt,
               int buyers = 0, int reserved = 0, bool oversell = false, const std::string& description = "") {
    Sql("INSERT INTO packages (id, title, description, price_idr, price_usd, credit_amount, max_unique_buyers, "
        "unique_buyer_count, reserved_slots, allow_oversell) VALUES ($1, $2, NULLIF($3, ''), 150000, 9.5, 10000, "
        "NULLIF($4, '')::int, $5::int, $6::int, $7::bool)",
        {id, title, description, cap ? std::to_string(*cap) : "", std::to_string(buyers), std::to_string(reserved),
         oversell ? "true" : "false"});
  }

  // One transaction of the user, `age` seconds old.
  void Tx(const std::string& id, const User& u, const std::string& status, int age = 0,
          const std::string& package = "", const std::string& amount = "100000", const std::string& discount = "0",
          const std::string& currency = "IDR") {
    // `amount` is what is left after the discount: 90000 with a discount of 10000 stands for a
    // price of 100000. An empty package becomes NULL, which makes the row a top-up. Title and
    // credit are fixed whatever the amount, so a test that changes the amount must not expect the
    // credit to follow. The age moves created_at only; both deadlines stay ahead of now.
    Sql("INSERT INTO transactions (id, user_id, organization_id, package_id, category, currency, amount, "
        "discount_applied, status, due_at, auto_fail_at, created_at, title, credit_amount) "
        "VALUES ($1, $2, $3, NULLIF($4, ''), 'DOMESTIC', $8, $5::numeric, $6::numeric, $7::transaction_status, "
        "now() + interval '1 hour', now() + interval '2 hours', now() - ($9 || ' seconds')::interval, "
        "'Top-up Rp100.000', 5555.555556)",
        {id, u.row.ID, u.org, package, amount, discount, status, currency, std::to_string(age)});
  }

  // Purchases need the payment service; a server built without it answers
  // every action with the server error before looking at the form.
  bool HasPayments() {
    // The form names a workspace that does not exist and no amount, so it creates nothing when
    // payments are present. Any redirect other than the server error means that the service looked
    // at the form.
    return Post(buyer_, "/dashboard/topup", "organization_id=none").location != "/dashboard?err=server";
  }

  // Gateway changes made here reach the pages past the configuration cache.
  void DropGatewayCache() {
    // A store of the test's own clears the entry through rdb_, so the next read of the
    // configurations goes back to the table.
    const payment::ConfigStore configs(db::New(db_->SharedPool()), rdb_, nullptr, logs_.Logger());
    Run(configs.Invalidate());
  }

  // Sends the HX-Request value exactly as given, since the tests depend on its spelling. Of the
  // response headers, the answer keeps the location and Cache-Control; a test that needs another
  // has to add it here.
  Answer Htmx(const User& u, const std::string& target, const std::string& value) {
    std::vector<std::pair<std::string, std::string>> headers{{"Cookie", Cookie(u)}, {"HX-Request", value}};
    auto req = MakeRequest(http::verb::get, target, std::move(headers));
    ResponseWriter w;
    Run(chain_(req, w));
    return {w.Status(), w.Body(), std::string(w.Header()[http::field::location]),
            {{"Cache-Control", std::string(w.Header()[http::field::cache_control])}}};
  }

  // Builds the card data straight from kit_ without rendering a page. The workspace list is empty
  // because the tests look only at currencies, presets and gateways.
  views::TopupCardData Card() {
    std::vector<views::OrgOption> none;
    return Run(kit_->topupCardData(std::move(none), "", false, "/dashboard/credit"));
  }

  // Provisioned anew in SetUp. Each has a workspace of its own, so `other_.org` serves as one the
  // buyer does not belong to.
  User buyer_, other_;
};

// Adds gateways step by step and reads the card after each step. A currency is offered only while
// a usable gateway takes it.
TEST_F(Credit, TopupSettingsAndCardFollowTheUsableGateways) {
  auto c = Run(kit_->topupConfig());
  EXPECT_EQ(c.idrPerUsd, 18000);
  EXPECT_EQ(c.nominalsIdr, (std::vector<std::int64_t>{10000, 25000, 50000, 100000, 1000000}));
  EXPECT_EQ(c.nominalsUsd, (std::vector<std::int64_t>{5, 10, 25, 50, 100}));
  EXPECT_EQ(c.minIdr, 10000);
  EXPECT_EQ(c.maxUsd, 100);

  // With no gateways the preset lists are empty, yet the default amounts are still filled in.
  auto d = Card();
  EXPECT_FALSE(d.IDREnabled);
  EXPECT_FALSE(d.USDEnabled);
  EXPECT_TRUE(d.IDRNominals.empty());
  EXPECT_EQ(d.IDRDefault, 100000);
  EXPECT_EQ(d.USDDefault, 10);

  // Only g1 is usable, and it serves dollars alone. The two domestic rows each miss one of the two
  // flags, so rupiah stay off and the card lists a single gateway.
  Gateway("g1", "INTERNATIONAL", "lemonsqueezy", true, true);
  Gateway("g2", "DOMESTIC", "pakasir", true, false);  // disabled
  Gateway("g3", "DOMESTIC", "other", false, true);    // not the active one
  DropGatewayCache();
  d = Card();
  EXPECT_FALSE(d.IDREnabled);
  EXPECT_TRUE(d.USDEnabled);
  EXPECT_TRUE(d.IDRNominals.empty());
  ASSERT_EQ(d.USDNominals.size(), 5u);
  ASSERT_EQ(d.Gateways.size(), 1u);
  EXPECT_EQ(d.Gateways[0].Currency, "USD");

  // A manual gateway takes both currencies, so this one row is enough to open rupiah, while
  // dollars stay on.
  Gateway("g4", "MANUAL", "manual", true, true);
  DropGatewayCache();
  d = Card();
  EXPECT_TRUE(d.IDREnabled);
  EXPECT_TRUE(d.USDEnabled);
  EXPECT_EQ(d.IDRNominals.size(), 5u);
}

// Three packages cover the cap display: 7 buyers and 3 reserved fill a cap of 10, overselling
// keeps a package open past its cap, and no cap means no limit. The query carries the form state
// back after a refusal: package, currency and provider are selected again, and "usd" matches the
// USD option in spite of its case.
TEST_F(Credit, PageShowsPackagesCapsGatewaysAndQueryState) {
  Package("p-full", "Paket Penuh", 10, 7, 3);
  Package("p-over", "Paket Oversell", 10, 8, 5, true);
  Package("p-free", "Paket Bebas", std::nullopt, 0, 0, false, "   ");
  Gateway("g1", "MANUAL", "manual", true, true);

  auto a = Get(buyer_, "/dashboard/credit?err=cap-reached&currency=usd&package_id=p-over&provider=manual");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("Kuota pembeli paket ini sudah penuh."));
  EXPECT_TRUE(a.has(">penuh<"));
  EXPECT_TRUE(a.has(">sisa 0<"));  // 10 - 8 - 5 is held at 0
  EXPECT_TRUE(a.has("value=\"p-over\" selected"));
  EXPECT_TRUE(a.has("value=\"USD\" selected"));
  EXPECT_TRUE(a.has("value=\"manual\" selected"));
  EXPECT_TRUE(a.has("GW manual · transfer manual, admin mengonfirmasi"));
  // The query names no workspace, so the buyer's own one is selected.
  EXPECT_TRUE(a.has("value=\"" + buyer_.org + "\" selected"));
  // A description of blanks counts as none; otherwise the page would show an empty paragraph.
  EXPECT_FALSE(a.has("<p class=\"mt-2 text-xs text-[var(--fg-muted)]\">   </p>"));

  // An unknown error code shows no message at all, not even the general server error, and does not
  // keep the notice beside it from showing.
  a = Get(buyer_, "/dashboard/credit?notice=checkout-created&err=no-such-code");
  EXPECT_TRUE(a.has("Transaksi dibuat. Selesaikan pembayaran sebelum batas waktu."));
  EXPECT_FALSE(a.has("Terjadi kesalahan di server"));
}

// The gateway is enabled but not active, so it cannot take a payment. The packages stay listed;
// only the form gives way to the message.
TEST_F(Credit, BuyCardEmptyWithoutAUsableGateway) {
  Package("p1", "Paket Satu");
  Gateway("g1", "DOMESTIC", "pakasir", false, true);
  auto a = Get(buyer_, "/dashboard/credit");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("Paket Satu"));
  EXPECT_TRUE(a.has("Belum ada gateway pembayaran aktif. Hubungi admin."));
  EXPECT_FALSE(a.has("Buat pembayaran"));
}

// With no package on sale the card says so instead of offering a form
// whose every answer is a refusal.
TEST_F(Credit, PackageFormOnlyWhileAPackageIsOnSale) {
  Gateway("g1", "MANUAL", "manual", true, true);
  auto a = Get(buyer_, "/dashboard/credit");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("Belum ada paket yang dijual saat ini."));
  EXPECT_FALSE(a.has("action=\"/dashboard/credit/checkout\""));
  // No cache is cleared between the two loads, so a package put on sale must show up on the very
  // next page.
  Package("p1", "Paket Satu");
  a = Get(buyer_, "/dashboard/credit");
  EXPECT_FALSE(a.has("Belum ada paket yang dijual saat ini."));
  EXPECT_TRUE(a.has("action=\"/dashboard/credit/checkout\""));
}

// The panel takes the newest twenty transactions first and keeps the unpaid ones after that.
// Nineteen paid rows and tx-checking fill the twenty, so the pending row, 1000 seconds old, is the
// twenty-first and drops out although it is unpaid. Filtering first would bring it back.
TEST_F(Credit, LivePanelListsOnlyUnpaidAmongTheNewestTwenty) {
  Package("p1", "Paket Satu");
  Tx("tx-old-pending", buyer_, "PENDING", 1000);  // pushed out by twenty newer ones
  for (int i = 0; i < 19; ++i) Tx("tx-s" + std::to_string(i), buyer_, "SUCCESS", 100 + i);
  Tx("tx-checking", buyer_, "CHECKING", 1);
  Tx("tx-other", other_, "PENDING", 1);

  auto a = Htmx(buyer_, "/api/system/dashboard/credit", "true");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_FALSE(a.has("<html"));
  EXPECT_TRUE(a.has("Menunggu pembayaran"));
  EXPECT_TRUE(a.has("tx-checking"));
  EXPECT_FALSE(a.has("tx-old-pending"));
  // As a substring this also covers tx-s10 to tx-s18.
  EXPECT_FALSE(a.has("tx-s1"));
  EXPECT_FALSE(a.has("tx-other"));

  // Only the exact value "true" gets the fragment. Anything else is sent to the full page, so a
  // browser that opens this address directly does not end up on bare markup, and the redirect must
  // not be stored either.
  for (const std::string v : {"TRUE", ""}) {
    a = Htmx(buyer_, "/api/system/dashboard/credit", v);
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.location, "/dashboard/credit");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
  }
  a = Htmx(other_, "/api/system/dashboard/credit", "true");
  EXPECT_TRUE(a.has("tx-other"));
  // Once its last unpaid transaction has failed, the panel loses its heading too instead of
  // showing an empty list.
  Sql("UPDATE transactions SET status = 'FAILED' WHERE id = 'tx-other'");
  a = Htmx(other_, "/api/system/dashboard/credit", "true");
  EXPECT_FALSE(a.has("Menunggu pembayaran"));
}

TEST_F(Credit, CheckoutThroughTheManualGatewayIsRecordedAndAudited) {
  if (!HasPayments()) GTEST_SKIP() << "no payment service";
  Package("p1", "Paket Satu");
  Gateway("g1", "MANUAL", "manual", true, true);
  // The two literals join into one JSON object. The update needs no WHERE because g1 is the only
  // row. The reference text is shown on the invoice with the transaction id appended, which is how
  // a transfer can be matched to its purchase.
  Sql(R"(UPDATE payment_gateway_configs SET config = '{"bank":"BCA","account_number":"0123456789",)"
      R"("account_holder":"PT Contoh Niaga","reference":"Tulis ID transaksi di berita transfer"}')");
  // No workspace is sent, so the purchase goes to the buyer's own. The lower-case currency is
  // normalised before it is recorded, as the audit entry's "IDR" shows.
  auto a = Post(buyer_, "/dashboard/credit/checkout", "package_id=p1&currency=idr&provider=manual");
  ASSERT_EQ(a.status, 303);
  const std::string tx = Scalar("SELECT id FROM transactions WHERE user_id = $1", {buyer_.row.ID});
  ASSERT_FALSE(tx.empty());
  // The buyer lands on the purchase's invoice, which says how to pay it.
  EXPECT_EQ(a.location, "/dashboard/transactions/" + tx + "?notice=checkout-created");
  EXPECT_EQ(Scalar("SELECT organization_id || ' ' || status || ' ' || amount::text FROM transactions"),
            buyer_.org + " PENDING 150000.00");
  EXPECT_EQ(Scalar("SELECT after->>'package_id' || ' ' || (after->>'currency') || ' ' || (after->>'provider') "
                   "FROM admin_audit_logs WHERE action = 'transaction.checkout' AND target_id = $1",
                   {tx}),
            "p1 IDR manual");
  a = Get(buyer_, a.location);
  EXPECT_TRUE(a.has("Transaksi dibuat. Selesaikan pembayaran sebelum batas waktu."));
  EXPECT_TRUE(Get(buyer_, "/dashboard/credit").has("Menunggu pembayaran"));
  // `a` is still the invoice; the credit page fetched just above was a separate answer.
  for (const std::string& want : {std::string("Cara membayar"), std::string("BCA"), std::string("0123456789"),
                                  std::string("PT Contoh Niaga"), "Tulis ID transaksi di berita transfer (ID transaksi: " + tx + ")",
                                  std::string("150.000")}) {
    EXPECT_TRUE(a.has(want)) << want;
  }
  // Paid, the invoice no longer asks for a transfer.
  Sql("UPDATE transactions SET status = 'SUCCESS', activated_at = now() WHERE id = $1", {tx});
  a = Get(buyer_, "/dashboard/transactions/" + tx);
  EXPECT_FALSE(a.has("Cara membayar"));
}

// A refusal redirects with the form's fields in the query, so the buyer need not fill them in
// again. The keys come in alphabetical order, fields that were not sent are left out, and the
// currency is in upper case, so "eur" returns as EUR. An unknown provider and a known but inactive
// one share the code `gateway`.
TEST_F(Credit, CheckoutFailuresComeBackWithTheirCodeAndTheForm) {
  if (!HasPayments()) GTEST_SKIP() << "no payment service";
  Package("p-full", "Paket Penuh", 10, 7, 3);
  Package("p1", "Paket Satu");
  Gateway("g1", "MANUAL", "manual", true, true);
  Gateway("g2", "DOMESTIC", "pakasir", false, false);
  struct Case {
    std::string body, location;
  } cases[] = {
      {"package_id=p-full&currency=IDR&provider=manual&organization_id=" + buyer_.org,
       "/dashboard/credit?currency=IDR&err=cap-reached&organization_id=" + buyer_.org +
           "&package_id=p-full&provider=manual"},
      {"package_id=p1&currency=eur", "/dashboard/credit?currency=EUR&err=currency&package_id=p1"},
      {"package_id=p1&currency=IDR&provider=nowhere", "/dashboard/credit?currency=IDR&err=gateway&package_id=p1&provider=nowhere"},
      {"package_id=p1&currency=IDR&provider=pakasir", "/dashboard/credit?currency=IDR&err=gateway&package_id=p1&provider=pakasir"},
      {"package_id=gone&currency=IDR", "/dashboard/credit?currency=IDR&err=not-payable&package_id=gone"},
      {"package_id=p1&currency=IDR&organization_id=" + other_.org,
       "/dashboard/credit?currency=IDR&err=no-org&organization_id=" + other_.org + "&package_id=p1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    const auto a = Post(buyer_, "/dashboard/credit/checkout", tc.body);
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.location, tc.location);
  }
  // A refusal must leave nothing behind: no transaction, and no slot still reserved. A slot kept
  // by mistake would push the count from 3 to 4 and take a place from a real buyer.
  EXPECT_EQ(Scalar("SELECT count(*) FROM transactions"), "0");
  EXPECT_EQ(Scalar("SELECT reserved_slots FROM packages WHERE id = 'p-full'"), "3");
  // Following the first redirect shows that the query really restores the form, with the full
  // package still selected.
  const auto a = Get(buyer_, cases[0].location);
  EXPECT_TRUE(a.has("Kuota pembeli paket ini sudah penuh."));
  EXPECT_TRUE(a.has("value=\"p-full\" selected"));
}

// The refusals come first, so the table is still empty when the accepted top-ups begin and the
// first of them can be read back without a filter. In the first row "9.999" is 9999, one below the
// minimum; the third sends a foreign return address and so ends on /dashboard.
TEST_F(Credit, TopupResolvesTheAmountAndReturnsToItsPage) {
  if (!HasPayments()) GTEST_SKIP() << "no payment service";
  Gateway("g1", "MANUAL", "manual", true, true);
  struct Case {
    std::string body, location;
  } cases[] = {
      {"return=+%2Fdashboard%2Fcredit+&currency=IDR&amount=9.999", "/dashboard/credit?err=nominal"},
      {"return=%2Fdashboard%2Fcredit&currency=EUR&amount=10", "/dashboard/credit?err=nominal"},
      {"return=https%3A%2F%2Fevil.example&currency=USD&amount=101", "/dashboard?err=nominal"},
      {"currency=USD&amount=7.5&provider=manual", "/dashboard?err=nominal"},  // not 75 dollars
      {"currency=IDR&amount=25.000%2C5&provider=manual", "/dashboard?err=nominal"},
      {"currency=IDR&amount=100000&organization_id=" + other_.org, "/dashboard?err=no-org"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    EXPECT_EQ(Post(buyer_, "/dashboard/topup", tc.body).location, tc.location);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM transactions"), "0");

  // A manual top-up leads to its invoice, which says how to pay it.
  auto a = Post(buyer_, "/dashboard/topup", "return=%2Fdashboard%2Fcredit&currency=idr&amount=100.000&provider=manual");
  const std::string first = Scalar("SELECT id FROM transactions");
  EXPECT_EQ(a.location, "/dashboard/transactions/" + first + "?notice=checkout-created");
  // This gateway has no bank details configured, so the invoice falls back to a general
  // instruction that still gives the transaction id to quote.
  EXPECT_TRUE(Get(buyer_, a.location).has("Cantumkan ID transaksi " + first + " di berita transfer."));
  // The amount "100.000" is read as 100000. Its credit, 5555.555…, is stored with six decimals,
  // rounded up in the last to 5555.555556, and the audit entry must give the same figure. The
  // title is in the current form, and there is no package.
  EXPECT_EQ(Scalar("SELECT title || ' ' || amount::text || ' ' || credit_amount::text || ' ' || "
                   "(package_id IS NULL) FROM transactions"),
            "Top-up 100.000 IDR 100000.00 5555.555556 true");
  EXPECT_EQ(Scalar("SELECT after->>'credit' FROM admin_audit_logs WHERE action = 'transaction.topup'"),
            "5555.555556");
  // "Otomatis" (no gateway named) takes the manual gateway for dollars too,
  // when it is the one active.
  a = Post(buyer_, "/dashboard/topup", "currency=USD&amount=10");
  // Two transactions exist by now, so the currency picks out the new one.
  const std::string dollars = Scalar("SELECT id FROM transactions WHERE currency = 'USD'");
  EXPECT_EQ(a.location, "/dashboard/transactions/" + dollars + "?notice=checkout-created");
  EXPECT_TRUE(Get(buyer_, a.location).has("Transaksi dibuat. Selesaikan pembayaran sebelum batas waktu."));
  EXPECT_EQ(Scalar("SELECT gateway_config_id FROM transactions WHERE id = $1", {dollars}), "g1");

  // With nothing active for a currency, the refusal names the currency.
  Sql("UPDATE payment_gateway_configs SET is_active = false");
  // The purchases above have read the configurations; without this the cached, still active
  // gateway could go on being used.
  DropGatewayCache();
  // No provider is named, so the code is gateway-idr rather than the plain `gateway` that a named
  // provider gets at checkout.
  const auto none = Post(buyer_, "/dashboard/topup", "return=%2Fdashboard%2Fcredit&currency=IDR&amount=100000");
  EXPECT_EQ(none.location, "/dashboard/credit?err=gateway-idr");
  EXPECT_TRUE(Get(buyer_, none.location).has("Belum ada gateway aktif untuk IDR."));
}

// Each purchase writes an audit entry: a buyer past the per-user limit of
// audited actions is refused with a message and nothing is created.
TEST_F(Credit, PurchasesPastTheUserActionLimitAreRefused) {
  if (!HasPayments()) GTEST_SKIP() << "no payment service";
  Package("p1", "Paket Satu");
  Gateway("g1", "MANUAL", "manual", true, true);
  // Writes the counter directly instead of making twenty purchases. The key has to be built just
  // as the server builds it, from the user's id, or the limit would not be reached and both posts
  // would go through.
  const std::string key = rdb_->Key("audit", "user-actions", buyer_.row.ID);
  ASSERT_TRUE(Run(rdb_->SetString(key, "20", std::chrono::minutes(10))));
  struct Case {
    std::string path, body, location;
  } cases[] = {
      {"/dashboard/credit/checkout", "package_id=p1&currency=IDR&provider=manual",
       "/dashboard/credit?currency=IDR&err=too-many&package_id=p1&provider=manual"},
      {"/dashboard/topup", "return=%2Fdashboard%2Fcredit&currency=IDR&amount=100.000&provider=manual",
       "/dashboard/credit?err=too-many"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    EXPECT_EQ(Post(buyer_, tc.path, tc.body).location, tc.location);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM transactions"), "0");
  // The refused attempts are not audited either.
  EXPECT_EQ(Scalar("SELECT count(*) FROM admin_audit_logs WHERE admin_id = $1", {buyer_.row.ID}), "0");
  EXPECT_TRUE(Get(buyer_, cases[1].location).has("Terlalu banyak aksi dalam waktu singkat"));

  // Another buyer is counted apart.
  const auto other = Post(other_, "/dashboard/topup", "currency=IDR&amount=100.000&provider=manual");
  EXPECT_NE(other.location.find("notice=checkout-created"), std::string::npos) << other.location;
}

// Twenty-six rows are one more than the first page holds, so the oldest falls onto the second. A
// page past the end shows the last one, and zero, negative or non-numeric values show the first.
TEST_F(Credit, HistoryPagesTheBuyersOwnTransactions) {
  auto a = Get(buyer_, "/dashboard/transactions");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("Belum ada transaksi."));

  for (int i = 0; i < 26; ++i) {
    char id[16];
    // Two digits give ids of equal length, so no id is the beginning of another.
    std::snprintf(id, sizeof id, "tx-%02d", i);
    Tx(id, buyer_, "SUCCESS", i * 10);  // tx-00 is the newest
  }
  Tx("tx-theirs", other_, "SUCCESS");
  struct Case {
    std::string query;
    bool newest, oldest;
  } cases[] = {
      {"", true, false}, {"?page=2", false, true}, {"?page=9", false, true},
      {"?page=0", true, false}, {"?page=-1", true, false}, {"?page=abc", true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    a = Get(buyer_, "/dashboard/transactions" + tc.query);
    ASSERT_EQ(a.status, 200);
    // The angle brackets match the id as an element's whole text, not as part of a link.
    EXPECT_EQ(a.has(">tx-00<"), tc.newest);
    EXPECT_EQ(a.has(">tx-25<"), tc.oldest);
    EXPECT_FALSE(a.has("tx-theirs"));
    EXPECT_TRUE(a.has("/dashboard/transactions/tx-"));
  }
}

// An invoice opens for the buyer and for members of the workspace it belongs to. The first one is
// pending and discounted: 90000 to pay plus 10000 off gives the 100.000 shown as the price.
TEST_F(Credit, InvoiceForTheBuyerAndMembersOnly) {
  Package("p1", "Paket Diskon");
  Tx("tx-inv", buyer_, "PENDING", 0, "p1", "90000", "10000");
  // The checkout address is what the pay button leads to; Tx leaves it unset.
  Sql("UPDATE transactions SET checkout_url = 'https://pay.example/x' WHERE id = 'tx-inv'");

  auto a = Get(buyer_, "/dashboard/transactions/tx-inv");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("Paket Diskon"));
  EXPECT_TRUE(a.has("100.000 IDR"));  // before the discount
  EXPECT_TRUE(a.has("− 10.000 IDR"));
  EXPECT_TRUE(a.has("90.000 IDR"));
  EXPECT_TRUE(a.has("≈ 5.555,56 credit"));
  EXPECT_TRUE(a.has("Bayar sekarang"));
  EXPECT_TRUE(a.has("Batas bayar"));
  EXPECT_TRUE(a.has("Transaksi berstatus Menunggu bayar."));
  // The closing tag narrows this to an element ending in that word. A pending invoice without a
  // reference has no such block.
  EXPECT_FALSE(a.has("Pembayaran</div>"));

  // A stranger and a missing id get the same answer.
  for (const std::string id : {"tx-inv", "tx-none"}) {
    a = Get(other_, "/dashboard/transactions/" + id);
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.location, "/dashboard/transactions?err=tx-not-found");
  }
  a = Get(other_, "/dashboard/transactions?err=tx-not-found");
  EXPECT_TRUE(a.has("Transaksi tidak ditemukan atau bukan milikmu."));

  // A member of the workspace, in any role, may open it.
  Sql("INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('m-x', $1, $2, 'MEMBER')",
      {buyer_.org, other_.row.ID});
  a = Get(other_, "/dashboard/transactions/tx-inv");
  EXPECT_EQ(a.status, 200);

  // Paid, without discount, with a reference only.
  Tx("tx-paid", buyer_, "SUCCESS", 0, "", "25", "0", "USD");
  Sql("UPDATE transactions SET provider_reference = 'REF-1', activated_at = now() WHERE id = 'tx-paid'");
  a = Get(buyer_, "/dashboard/transactions/tx-paid");
  EXPECT_TRUE(a.has("25,00 USD"));
  EXPECT_FALSE(a.has("Diskon"));
  EXPECT_FALSE(a.has("belum menjadi bukti pembayaran"));
  EXPECT_TRUE(a.has("Diaktifkan"));
  EXPECT_TRUE(a.has("REF-1"));
  EXPECT_TRUE(a.has("Pembayaran"));
}

// The overview reuses the title rule and the top-up form of the credit pages.
TEST_F(Credit, DashboardOverviewShowsTransactionsAndTheTopupCard) {
  Gateway("g1", "DOMESTIC", "pakasir", true, true);
  Tx("tx-dash", buyer_, "PENDING");
  auto a = Get(buyer_, "/dashboard");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("Top-up 100.000 IDR")) << "a stored title of an older form reads as titles do now";
  EXPECT_TRUE(a.has("Menunggu bayar"));
  EXPECT_TRUE(a.has("action=\"/dashboard/topup\""));
  // The form names the page it stands on, so a refused top-up comes back here and not to the
  // credit page.
  EXPECT_TRUE(a.has("name=\"return\" value=\"/dashboard\""));
}

}  // namespace
}  // namespace qv::web::credit

namespace qv::web::credit {
namespace {

// The transactions page accounts for every change of the active workspace's
// balance: a purchase, an administrator's grant and a transfer out are each
// listed, and the summary lines add up to the balance, with usage as one line.
TEST_F(Credit, TransactionsPageAddsUpToTheBalance) {
  auto admin = Provision("root@x.io");
  Sql("UPDATE users SET role = 'ADMIN' WHERE id = $1", {admin.row.ID});
  auto made = Post(buyer_, "/dashboard/orgs", "name=Tim+Hemat");
  ASSERT_EQ(made.status, 303);
  const std::string team = Scalar("SELECT id FROM organizations WHERE name = 'Tim Hemat'");
  // The conflict clause keeps a balance row that creating the team may already have made.
  Sql("INSERT INTO user_credit_balances (id, user_id, organization_id) VALUES ('bal-team', $1, $2) "
      "ON CONFLICT (organization_id) DO NOTHING",
      {buyer_.row.ID, team});

  // A paid purchase as activation leaves it, and some usage.
  Tx("tx-paid", buyer_, "SUCCESS");
  // Balance and totals move together, as the page explains the balance from its records:
  // 5555.555556 bought less 55.555556 used leaves 5500. The grant of 1000 and the transfer of 500
  // below then bring it to 6000. A balance changed without its totals would appear as the
  // unexplained line that the end of this test provokes.
  Sql("UPDATE user_credit_balances SET balance = balance + 5555.555556 - 55.555556, "
      "total_purchased = total_purchased + 5555.555556, total_consumed = total_consumed + 55.555556 "
      "WHERE organization_id = $1",
      {buyer_.org});
  EXPECT_EQ(Post(admin, "/admin/users/" + buyer_.row.ID + "/grant", "amount=1000&reason=promo").location,
            "/admin/users/" + buyer_.row.ID + "?notice=grant");
  EXPECT_EQ(Post(buyer_, "/dashboard/orgs/" + buyer_.org + "/transfer", "to_org_id=" + team + "&amount_credit=500")
                .location,
            "/dashboard/orgs?notice=transferred");

  // The new team became the active workspace: its page lists none of the
  // personal workspace's changes until the user switches back.
  const auto onTeam = Get(buyer_, "/dashboard/transactions");
  ASSERT_EQ(onTeam.status, 200);
  EXPECT_FALSE(onTeam.has(R"(data-kind="GRANT")"));
  EXPECT_FALSE(onTeam.has(R"(data-kind="PURCHASE")"));
  EXPECT_EQ(Post(buyer_, "/org/switch", "org_id=" + buyer_.org + "&next=%2Fdashboard%2Ftransactions").location,
            "/dashboard/transactions");

  const auto a = Get(buyer_, "/dashboard/transactions");
  ASSERT_EQ(a.status, 200);
  // Credits are rounded to two decimals for display, and the dollar values follow at 1000 credit
  // to the dollar: 5555.56 credit reads +$5,56 and the transfer of 500 reads -$0,50.
  for (const char* want :
       {"Pembelian", "5.555,56 credit", "Hibah admin", "1.000 credit", "Transfer keluar", "-500 credit",
        "Pemakaian API", "-55,56 credit", "6.000 credit", R"(data-kind="PURCHASE")", R"(data-kind="GRANT")",
        R"(data-kind="TRANSFER_OUT")", "ke Tim Hemat", "+$5,56", "-$0,50"}) {
    EXPECT_TRUE(a.has(want)) << want;
  }
  EXPECT_FALSE(a.has("Perubahan lain")) << "every change is on record";
  EXPECT_EQ(Scalar("SELECT balance::text FROM user_credit_balances WHERE organization_id = $1", {buyer_.org}),
            "6000.000000");
  // The other workspace holds the other side.
  EXPECT_EQ(Scalar("SELECT kind || ' ' || amount::text FROM credit_movements WHERE organization_id = $1", {team}),
            "TRANSFER_IN 500.000000");

  // A change made outside the records shows as its own line, so the sum
  // still matches.
  Sql("UPDATE user_credit_balances SET balance = balance + 1 WHERE organization_id = $1", {buyer_.org});
  // One credit on top of 6000 has no record behind it, so the extra line carries the difference
  // and the total reads 6.001.
  const auto b = Get(buyer_, "/dashboard/transactions");
  EXPECT_TRUE(b.has("Perubahan lain (sebelum tercatat)"));
  EXPECT_TRUE(b.has("6.001 credit"));
}

}  // namespace
}  // namespace qv::web::credit
