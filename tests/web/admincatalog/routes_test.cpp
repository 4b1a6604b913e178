// The route console and the inline rate cells: dollar rates in and out,
// the route rows and table, and the pages and actions through the router
// as a signed-in administrator.
#include <gtest/gtest.h>

#include "fakes/upstream.hpp"
#include "web/admincatalog/market.hpp"
#include "web/admincatalog/routes.hpp"
#include "httpapi/query.hpp"
#include "server/dashboard_client.hpp"
#include "views/admincatalog/admin_routes_table.hpp"

namespace qv::web::admincatalog {
using namespace ::qv::server::testing;
using ::qv::server::Server;
using namespace ::qv::httpapi::testing;
namespace {

using decimal::Decimal;

// Dereferences the parse result without checking it, so it is only for literals known to parse.
// Text from a form goes through the rate parsers instead.
Decimal D(std::string_view s) { return *Decimal::Parse(s); }

TEST(DollarRates, ParsedAsCreditsRoundedToSixPlaces) {
  struct Case {
    std::string text;
    std::string credits;  // "" when refused
  } cases[] = {
      {"0.30", "300"},       {" 1,25 ", "1250"}, {"1_000", "1000000"},        {"", "0"},
      {"abc", ""},           {"-1", ""},         {"0.0000000005", "0.000001"}, {"0.0000000004", "0"},
      {"12.3456789", "12345.6789"},
  };
  for (const auto& c : cases) {
    auto rate = parseRateUSDText("rate_in", c.text);
    // An empty expectation means the text must be refused. Zero is spelled "0" in the table, so an
    // accepted blank is not mistaken for a refusal.
    if (c.credits.empty()) {
      ASSERT_FALSE(rate) << c.text;
      const auto* v = catalog::AsValidationError(rate.error());
      ASSERT_NE(v, nullptr) << c.text;
      // The error must name the one field passed in, since the form places the message by field
      // name.
      EXPECT_EQ(v->Fields.size(), 1u) << c.text;
      EXPECT_EQ(v->Field("rate_in"), "Tarif harus berupa angka dolar, contoh 0.30.") << c.text;
    } else {
      ASSERT_TRUE(rate) << c.text;
      EXPECT_EQ(*rate, D(c.credits)) << c.text;
    }
  }
}

// The result has two layers: the outer one tells whether the text could be read, the inner one
// whether there is a rate at all. A route with no rate of its own takes the model's, so a blank
// must stay distinct from an explicit zero, which makes the route free.
TEST(DollarRates, OptionalBlankIsNoOverrideButZeroIsOne) {
  auto blank = parseOptionalRateUSDText("rate_out", "   ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
  auto zero = parseOptionalRateUSDText("rate_out", "0");
  // Both layers are checked before the double dereference below, which would be undefined on an
  // empty one.
  ASSERT_TRUE(zero && *zero);
  EXPECT_TRUE((*zero)->IsZero());
  auto bad = parseOptionalRateUSDText("rate_out", "x");
  ASSERT_FALSE(bad);
  ASSERT_NE(catalog::AsValidationError(bad.error()), nullptr);
}

TEST(RouteRows, RatesIconsAndWireFormatLabels) {
  sqlcgen::ListAllMappingsRow r;
  r.ID = "m1";
  r.WireFormat = "no-such-format";
  r.AccountIcon = "   ";
  r.ModelIcon = "lucide:brain";
  r.RateIn = D("12.5");
  r.RateOut = D("2500");
  r.RatePerImage = D("0");
  // Copied from the first row, so the two differ only in the id, the wire format and the rates
  // reset below.
  sqlcgen::ListAllMappingsRow none = r;
  none.ID = "m2";
  none.WireFormat = "";
  none.RateIn.reset();
  none.RateOut.reset();
  none.RatePerImage.reset();
  const auto rows = mappingRowsAll({r, none});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].RateIn, "0,0125");
  EXPECT_EQ(rows[0].RateOut, "2,50");
  EXPECT_EQ(rows[0].RatePerImage, "0,00");
  // An icon of nothing but spaces counts as no icon.
  EXPECT_EQ(rows[0].AccountIcon, "");
  EXPECT_EQ(rows[0].ModelIcon, "lucide:brain");
  EXPECT_EQ(rows[0].CircuitState, "CLOSED");  // every route shows its account's breaker
  // Both an unknown wire format and an empty one fall back to this label. Comparing with the
  // lookup instead of a fixed text keeps the test valid when the wording changes.
  const std::string& fallback = wire::WireFormatLabel("openai-compatible");
  EXPECT_EQ(rows[0].ArchitectureLabel, fallback);
  EXPECT_EQ(rows[1].ArchitectureLabel, fallback);
  EXPECT_EQ(rows[1].RateIn, "");
  EXPECT_EQ(rows[1].RateOut, "");
  EXPECT_EQ(rows[1].RatePerImage, "");
}

// The colspan has to equal the number of columns drawn: seven with both the model and the account
// column, six when either is left out. If a column is added to the table, these numbers move with
// it.
TEST(RouteTable, ColumnsFollowThePage) {
  std::vector<views::MappingRow> rows(1);
  rows[0].ID = "r1";
  struct Case {
    bool model, account;
    const char* span;
  } cases[] = {{true, true, "colspan=\"7\""}, {false, true, "colspan=\"6\""}, {true, false, "colspan=\"6\""}};
  for (const auto& c : cases) {
    std::string out;
    views::MappingTable(views::Html(out), rows, c.model, c.account);
    EXPECT_NE(out.find(c.span), std::string::npos) << c.model << c.account;
    // Comparing the search result with the flag checks both directions: the heading is there when
    // asked for and gone when not.
    EXPECT_EQ(out.find(">Model</th>") != std::string::npos, c.model);
    EXPECT_EQ(out.find(">Akun</th>") != std::string::npos, c.account);
    EXPECT_NE(out.find("id=\"test-r1\""), std::string::npos);
    EXPECT_NE(out.find("/admin/mappings/r1/rate"), std::string::npos);
  }
  // With no rows the table is replaced by a message, so not even the opening tag may appear.
  std::string empty;
  views::MappingTable(views::Html(empty), {}, true, true);
  EXPECT_NE(empty.find("Belum ada pemetaan."), std::string::npos);
  EXPECT_EQ(empty.find("<table"), std::string::npos);
}

// Fixture for requests made as a signed-in administrator against a small known catalog: two
// accounts, one model and no routes. Tests change the data through the router where they can, and
// use SQL to read the outcome or to set up states the forms do not offer.
class AdminRoutes : public Dashboard {
protected:
  void SetUp() override {
    Dashboard::SetUp();
    // Clears both tables before seeding, so the fixed ids below cannot collide with existing rows
    // and the tests can read a table without a WHERE clause.
    Sql("DELETE FROM models");
    Sql("DELETE FROM ai_accounts");
    admin_ = Provision("admin@example.com");
    // The user is provisioned first and promoted in the database afterwards. The copy held in the
    // fixture was taken before that, so the next statement sets its role as well to keep the two
    // in step.
    Sql("UPDATE users SET role = 'ADMIN' WHERE id = $1", {admin_.row.ID});
    admin_.row.Role = sqlcgen::Role::ADMIN;
    // One account is active and one disabled, which lets the form test check how a disabled
    // account is labelled. Their wire formats differ too.
    Sql("INSERT INTO ai_accounts (id, name, wire_format, api_key, status) VALUES "
        "('acc1', 'Alpha', 'openai', 'sealed', 'ACTIVE'), ('acc2', 'Beta', 'anthropic', 'sealed', 'DISABLED')");
    // Model rates are stored in credits, so 100 in and 200 out stand for $0.10 and $0.20. Later
    // expectations, such as the +0,90 on the market page, are worked out from these numbers.
    Sql("INSERT INTO models (id, slug, display_name, rate_in, rate_out, rate_per_image) VALUES "
        "('mod1', 'gpt-x', 'GPT X', 100, 200, 0)");
  }

  // Creates a route to mod1 through the real form and returns its id, found by account. The extra
  // text is appended to the form body as is, so it must start with an ampersand and be escaped
  // already. Call it once per account: a second route for the same pair is refused.
  std::string Route(const std::string& account, std::string extra = "") {
    auto a = Post(admin_, "/admin/mappings",
                  "ai_account_id=" + account + "&model_id=mod1&remote_model_id=gpt-x-up&active=on" + extra);
    // An ASSERT would not compile here because it returns from a void function only. A failed
    // create is therefore reported and the lookup still runs, so a caller that builds paths from
    // the id may want to check it is not empty.
    EXPECT_EQ(a.status, 303) << a.body;
    return Scalar("SELECT id FROM ai_account_models WHERE ai_account_id = $1", {account});
  }

  // The query must yield a single whole number, as count(*) does; std::stoi throws on an empty or
  // non-numeric text.
  int Count(const std::string& sql, std::vector<postgres::Param> params = {}) {
    return std::stoi(Scalar(sql, std::move(params)));
  }

  User admin_;
};

// The role check has to cover writes as well as pages. The counts at the end prove that the
// refused posts stored nothing, which the 403 alone would not show.
TEST_F(AdminRoutes, OnlyAdministratorsReachTheConsole) {
  auto user = Provision("user@example.com");
  for (const std::string path : {"/admin/mappings", "/admin/market"}) {
    EXPECT_EQ(Get(user, path).status, 403) << path;
  }
  EXPECT_EQ(Post(user, "/admin/mappings", "ai_account_id=acc1&model_id=mod1&remote_model_id=x").status, 403);
  EXPECT_EQ(Post(user, "/admin/market/select", "model_id=mod1&market_id=x").status, 403);
  EXPECT_EQ(Count("SELECT count(*) FROM ai_account_models"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM model_market_links"), 0);
}

TEST_F(AdminRoutes, CreateStoresDollarOverridesAndAudits) {
  // The body is form-encoded: the rate is 0,30 with a comma, rate_out is sent but blank, and
  // headers is a JSON object with one key.
  auto a = Post(admin_, "/admin/mappings",
                "ai_account_id=acc1&model_id=mod1&remote_model_id=gpt-x-up&active=on&rate_in=0%2C30&rate_out=&"
                "headers=%7B%22X-Trace%22%3A%221%22%7D");
  ASSERT_EQ(a.status, 303) << a.body;
  const std::string id = Scalar("SELECT id FROM ai_account_models");
  EXPECT_EQ(a.location, "/admin/mappings/" + id + "?notice=mapping-created");
  // $0.30 is 300 credits, printed with the six decimals of the column.
  EXPECT_EQ(Scalar("SELECT rate_in::text FROM ai_account_models"), "300.000000");
  // The blank override is stored as NULL, which Scalar returns as an empty text. A stored zero
  // would come back as digits.
  EXPECT_EQ(Scalar("SELECT rate_out FROM ai_account_models"), "");
  EXPECT_EQ(Scalar("SELECT custom_headers->>'X-Trace' FROM ai_account_models"), "1");
  // The create entry records the rate in dollars, unlike the column, which holds credits. Entries
  // from the inline cell hold credits, so the two kinds cannot be compared directly.
  EXPECT_EQ(Scalar("SELECT after->>'rateIn' FROM admin_audit_logs WHERE action = 'mapping.create' AND target_id = $1",
                   {id}),
            "0.30");
  EXPECT_EQ(Scalar("SELECT after->>'active' FROM admin_audit_logs WHERE action = 'mapping.create'"), "true");

  auto list = Get(admin_, "/admin/mappings");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.has("1 rute · urutan pemilihan akun")) << list.body;
  EXPECT_TRUE(list.has("id=\"mapping-" + id + "\""));
  EXPECT_TRUE(list.has("value=\"0,30\""));
}

// A refused form answers 422 with the message for its field, and the count is checked after each
// post so a partial write shows up at once. The remote id of 121 characters is one past the limit
// of 120.
TEST_F(AdminRoutes, RefusedFormsKeepTheInputAndStoreNothing) {
  struct Case {
    std::string body;
    std::string field, message;
  } cases[] = {
      {"ai_account_id=acc1&model_id=mod1&remote_model_id=r&rate_in=abc", "rate_in",
       "Tarif harus berupa angka dolar, contoh 0.30."},
      {"ai_account_id=acc1&model_id=&remote_model_id=r", "model_id", "Model wajib dipilih."},
      {"ai_account_id=acc1&model_id=mod1&remote_model_id=" + std::string(121, 'x'), "remote_model_id",
       "Remote model ID maksimal 120 karakter."},
  };
  for (const auto& c : cases) {
    auto a = Post(admin_, "/admin/mappings", c.body);
    EXPECT_EQ(a.status, 422) << c.field;
    EXPECT_TRUE(a.has(c.message)) << c.field << "\n" << a.body;
    EXPECT_EQ(Count("SELECT count(*) FROM ai_account_models"), 0) << c.field;
  }
  // The unreadable rate must come back in its input exactly as typed, so the administrator can
  // correct it instead of starting over.
  auto abc = Post(admin_, "/admin/mappings", cases[0].body);
  EXPECT_TRUE(abc.has("value=\"abc\""));

  Route("acc1");
  // An account can be mapped to a model only once. A different remote model id does not make it
  // another route, and the first route stays the only row.
  auto dup = Post(admin_, "/admin/mappings", "ai_account_id=acc1&model_id=mod1&remote_model_id=again");
  EXPECT_EQ(dup.status, 422);
  EXPECT_TRUE(dup.has("Akun ini sudah dipetakan ke model tersebut."));
  EXPECT_EQ(Count("SELECT count(*) FROM ai_account_models"), 1);
}

// The account and the model are fixed when a route is created. The post below names others for
// both, and the stored route still has acc1 and mod1 while its remote id and rates change.
TEST_F(AdminRoutes, UpdateKeepsAccountAndModelAndClearsBlankOverrides) {
  const std::string id = Route("acc1", "&rate_in=0.5&rate_out=1");
  ASSERT_FALSE(id.empty());
  auto edit = Get(admin_, "/admin/mappings/" + id);
  EXPECT_EQ(edit.status, 200);
  EXPECT_TRUE(edit.has("action=\"/admin/mappings/" + id + "\""));
  EXPECT_TRUE(edit.has("/admin/mappings/" + id + "/delete"));
  EXPECT_TRUE(edit.has("Simpan perubahan"));

  auto a = Post(admin_, "/admin/mappings/" + id, "ai_account_id=acc2&model_id=other&remote_model_id=new-up&rate_in=&rate_out=2");
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.location, "/admin/mappings/" + id + "?notice=mapping-updated");
  EXPECT_EQ(Scalar("SELECT ai_account_id || '/' || model_id || '/' || remote_model_id FROM ai_account_models"),
            "acc1/mod1/new-up");
  // A blank rate on update clears the override stored at creation; it does not mean leave it
  // alone.
  EXPECT_EQ(Scalar("SELECT rate_in FROM ai_account_models"), "");
  EXPECT_EQ(Scalar("SELECT rate_out::text FROM ai_account_models"), "2000.000000");
  EXPECT_EQ(Scalar("SELECT active::text FROM ai_account_models"), "false");  // unchecked box sends nothing
  // The new rate is recorded as an empty text, not as null. In SQL a null on either side of ||
  // would make the whole result null, and the expected "0.50|" could not come out.
  EXPECT_EQ(Scalar("SELECT (before->>'rateIn') || '|' || (after->>'rateIn') FROM admin_audit_logs "
                   "WHERE action = 'mapping.update'"),
            "0.50|");

  // One bad field refuses the whole update, so the valid remote id sent beside it is not saved
  // either.
  auto bad = Post(admin_, "/admin/mappings/" + id, "remote_model_id=z&rate_out=nope");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(Scalar("SELECT remote_model_id FROM ai_account_models"), "new-up");

  // An unknown id sends both the post and the page back to the list with an error, instead of
  // answering 404.
  auto missing = Post(admin_, "/admin/mappings/nope", "remote_model_id=z");
  EXPECT_EQ(missing.location, "/admin/mappings?err=not-found");
  EXPECT_EQ(Get(admin_, "/admin/mappings/nope").location, "/admin/mappings?err=not-found");
}

// The route starts active, so one toggle makes it inactive. A toggle is audited under the same
// action as an edit, and only the reason tells the two apart.
TEST_F(AdminRoutes, ToggleAndDeleteRedirectAndAudit) {
  const std::string id = Route("acc1");
  auto t = Post(admin_, "/admin/mappings/" + id + "/toggle");
  EXPECT_EQ(t.location, "/admin/mappings?notice=mapping-toggled");
  EXPECT_EQ(Scalar("SELECT active::text FROM ai_account_models"), "false");
  EXPECT_EQ(Scalar("SELECT reason FROM admin_audit_logs WHERE action = 'mapping.update'"), "toggle status rute");

  // The list's search and page travel in the query and must return in the redirect, so the
  // administrator lands on the same page of the list.
  auto d = Post(admin_, "/admin/mappings/" + id + "/delete?q=x&page=2");
  EXPECT_EQ(d.location, "/admin/mappings?notice=mapping-deleted&page=2&q=x");
  EXPECT_EQ(Count("SELECT count(*) FROM ai_account_models"), 0);
  // The route is gone by now, so the entry's before state is what still tells which remote model
  // it pointed to.
  EXPECT_EQ(Scalar("SELECT before->>'remoteModelId' FROM admin_audit_logs WHERE action = 'mapping.delete'"),
            "gpt-x-up");
  // Repeating an action on a deleted route is answered as not found, as happens when a stale list
  // is still open in another tab.
  EXPECT_EQ(Post(admin_, "/admin/mappings/" + id + "/delete").location, "/admin/mappings?err=not-found");
  EXPECT_EQ(Post(admin_, "/admin/mappings/" + id + "/toggle").location, "/admin/mappings?err=not-found");
}

// The query chooses the account and the model in advance. A disabled account can still be chosen
// and is marked as inactive in the list. Testing and deleting need a stored route, so neither is
// offered on the new form.
TEST_F(AdminRoutes, NewFormPreselectsAndLabelsInactiveAccounts) {
  auto a = Get(admin_, "/admin/mappings/new?account_id=acc2&model_id=mod1");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("Beta (nonaktif)</option>")) << a.body;
  EXPECT_TRUE(a.has("value=\"acc2\" selected")) << a.body;
  EXPECT_TRUE(a.has("action=\"/admin/mappings\""));
  EXPECT_TRUE(a.has("Simpan pemetaan"));
  EXPECT_FALSE(a.has("Uji koneksi rute ini"));
  EXPECT_FALSE(a.has("Hapus pemetaan"));
}

// An account's page lists its own routes in the route table, with the
// model column instead of the account column, the account's breaker state
// on every row and the overrides editable in place.
TEST_F(AdminRoutes, AccountPageListsItsRoutesInTheRouteTable) {
  const std::string id = Route("acc1", "&rate_in=0.3");
  // Sets the breaker state directly in the database, since the row must show the account's current
  // state and not a default. The icon is made blank at the same time.
  Sql("UPDATE ai_accounts SET circuit_state = 'HALF_OPEN', icon = '   ' WHERE id = 'acc1'");
  auto page = Get(admin_, "/admin/accounts/acc1");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(page.has("id=\"mapping-" + id + "\"")) << page.body;
  EXPECT_TRUE(page.has(">Model</th>"));
  EXPECT_FALSE(page.has(">Akun</th>"));
  EXPECT_TRUE(page.has("colspan=\"6\""));
  EXPECT_TRUE(page.has("href=\"/admin/models/mod1\" title=\"gpt-x\""));
  EXPECT_TRUE(page.has("GPT X"));
  EXPECT_TRUE(page.has("gpt-x-up"));
  EXPECT_TRUE(page.has(">HALF_OPEN<"));
  EXPECT_TRUE(page.has("hx-post=\"/admin/mappings/" + id + "/rate\""));
  // The override of 300 credits appears as dollars inside the editable cell.
  EXPECT_TRUE(page.has("value=\"0,30\""));
  EXPECT_TRUE(page.has("/admin/mappings/" + id + "/toggle"));
  EXPECT_TRUE(page.has("/admin/mappings/new?account_id=acc1"));

  // Another account's page shows none of it, only the empty table.
  auto other = Get(admin_, "/admin/accounts/acc2");
  ASSERT_EQ(other.status, 200);
  EXPECT_TRUE(other.has("Belum ada pemetaan."));
  EXPECT_FALSE(other.has("mapping-" + id));
  EXPECT_FALSE(other.has(">Remote model</th>"));
}

// The cell posts one rate at a time and receives its own replacement as HTML. Refused input still
// answers 200 with the message inside the cell; only an unknown rate field or an unknown route
// gets an error status.
TEST_F(AdminRoutes, RouteRateCellSavesDollarsAndAnswersTheStoredValue) {
  // Gives the out rate a stored value of 500 credits, so the blank post further down has something
  // to bring back.
  const std::string id = Route("acc1", "&rate_out=0.5");
  const std::string cell = "/admin/mappings/" + id + "/rate";

  auto a = Post(admin_, cell, "field=in&usd=0%2C30");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(a.has("value=\"0,30\"")) << a.body;
  EXPECT_TRUE(a.has(">$</span>"));
  EXPECT_EQ(Scalar("SELECT rate_in::text FROM ai_account_models"), "300.000000");
  // The inline entry records credits, 300 for $0.30, where the route form records dollars.
  EXPECT_EQ(Scalar("SELECT after->>'rate' FROM admin_audit_logs WHERE reason = 'penyuntingan tarif inline'"), "300");
  EXPECT_EQ(Count("SELECT count(*) FROM mapping_rate_history WHERE mapping_id = $1 AND source = 'INLINE'", {id}), 1);

  // Blank, negative and unreadable texts save nothing. A blank brings the
  // stored value back; a refused text stays in the cell with its reason.
  auto blank = Post(admin_, cell, "field=out&usd=");
  EXPECT_EQ(blank.status, 200);
  EXPECT_TRUE(blank.has("value=\"0,50\"")) << blank.body;
  EXPECT_FALSE(blank.has("role=\"alert\""));
  for (std::string usd : {"-1", "abc", "1e400"}) {
    auto b = Post(admin_, cell, "field=out&usd=" + usd);
    EXPECT_EQ(b.status, 200) << usd;
    EXPECT_TRUE(b.has("value=\"" + usd + "\"")) << usd << "\n" << b.body;
    EXPECT_TRUE(b.has("role=\"alert\"")) << usd;
    EXPECT_TRUE(b.has("Tarif harus")) << usd << "\n" << b.body;
  }
  EXPECT_EQ(Scalar("SELECT rate_out::text FROM ai_account_models"), "500.000000");
  // This rate was never set, so the value a blank brings back is itself empty.
  auto none = Post(admin_, cell, "field=per_image&usd=");
  EXPECT_TRUE(none.has("value=\"\"")) << none.body;
  // Just the first post saved something, so there is one entry; the blank and refused posts must
  // not leave any.
  EXPECT_EQ(Count("SELECT count(*) FROM admin_audit_logs WHERE reason = 'penyuntingan tarif inline'"), 1);

  auto field = Post(admin_, cell, "field=cache&usd=1");
  EXPECT_EQ(field.status, 400);
  EXPECT_EQ(field.body, "komponen tarif tidak dikenal\n");
  auto gone = Post(admin_, "/admin/mappings/nope/rate", "field=in&usd=1");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "pemetaan tidak ditemukan\n");
  // Neither a wrong field nor a missing route counts as a failed save, so nothing is logged as
  // one.
  EXPECT_EQ(logs_.Matching("ubah tarif pemetaan gagal").size(), 0u);
}

// The model cell is mounted with the model pages' sub-router.
TEST_F(AdminRoutes, ModelRateCellSavesWithoutDollarMark) {
  // Returns the status and the body as a pair, so each call can be unpacked into names of its own.
  auto call = [&](std::string id, std::string body) {
    auto a = Post(admin_, "/admin/models/" + id + "/rate", std::move(body));
    return std::make_pair(a.status, a.body);
  };
  auto [status, body] = call("mod1", "field=in&usd=0.25");
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("value=\"0,25\""), std::string::npos) << body;
  // The model cell leaves out the dollar mark that the route cell carries, though both save
  // through the same kind of post.
  EXPECT_EQ(body.find(">$</span>"), std::string::npos);
  EXPECT_NE(body.find("/admin/models/mod1/rate"), std::string::npos);
  EXPECT_EQ(Scalar("SELECT rate_in::text FROM models"), "250.000000");
  EXPECT_EQ(Scalar("SELECT after->>'rate' FROM admin_audit_logs WHERE action = 'model.update'"), "250");
  EXPECT_EQ(Count("SELECT count(*) FROM model_rate_history WHERE source = 'INLINE'"), 1);

  auto [gone, text] = call("nope", "field=in&usd=1");
  EXPECT_EQ(gone, 404);
  EXPECT_EQ(text, "model tidak ditemukan\n");
  EXPECT_EQ(logs_.Matching("ubah tarif model gagal").size(), 0u);
}

// A price change's entry keeps the rate it replaced: the stored one, or
// null where a route took the model's rate. Without its entry the rate
// stays as it was and the cell says why.
TEST_F(AdminRoutes, RateCellEntriesKeepTheRateTheyReplaced) {
  const std::string route = Route("acc1", "&rate_out=0.5");
  const std::string route_cell = "/admin/mappings/" + route + "/rate";
  // The before and after columns are in credits while usd is in dollars: 0.75 becomes 750. The
  // text null stands for a route that had no rate of its own.
  struct Case {
    std::string cell, field, usd, before, after;
  };
  for (const auto& c : std::vector<Case>{
           {"/admin/models/mod1/rate", "out", "0.3", "200", "300"},
           {route_cell, "out", "0.75", "500", "750"},
           {route_cell, "in", "0.1", "null", "100"},
       }) {
    // Emptied on each pass so that the query below finds only the entry of the current case, as
    // the reason is the same for all of them.
    Sql("DELETE FROM admin_audit_logs");
    auto a = Post(admin_, c.cell, "field=" + c.field + "&usd=" + c.usd);
    EXPECT_EQ(a.status, 200) << c.cell << " " << c.field;
    EXPECT_EQ(Scalar("SELECT (before->>'rateField') || ' ' || coalesce(before->>'rate', 'null') || '>' || "
                     "(after->>'rate') FROM admin_audit_logs WHERE reason = 'penyuntingan tarif inline'"),
              c.field + " " + c.before + ">" + c.after)
        << c.cell << " " << c.field;
  }

  // NOT VALID makes PostgreSQL check new rows only. The last case above left an entry with this
  // very reason, and without it adding the constraint would fail.
  Sql("ALTER TABLE admin_audit_logs ADD CONSTRAINT refuse_rates CHECK (reason <> 'penyuntingan tarif inline') "
      "NOT VALID");
  for (const auto& cell : {std::string("/admin/models/mod1/rate"), route_cell}) {
    auto a = Post(admin_, cell, "field=out&usd=9");
    EXPECT_EQ(a.status, 200) << cell;
    EXPECT_TRUE(a.has("Aksi dibatalkan: jejak auditnya tidak dapat ditulis.")) << cell << "\n" << a.body;
  }
  // These are the rates saved by the cases above. The $9 of the refused posts would have made them
  // 9000.
  EXPECT_EQ(Scalar("SELECT rate_out::text FROM models"), "300.000000");
  EXPECT_EQ(Scalar("SELECT rate_out::text FROM ai_account_models"), "750.000000");
  // The checks since the constraint was added are EXPECTs, which do not leave the test, so a
  // failed one still lets this line remove the constraint.
  Sql("ALTER TABLE admin_audit_logs DROP CONSTRAINT refuse_rates");
}

// The units differ: deltaText takes a difference in credits, so -100 reads -0,10, while
// marketRateText takes dollars per token and shows them per million, so 0.000003 reads 3,00. A
// price that is not a number becomes a dash.
TEST(MarketText, DeltasPricesAndMarkups) {
  struct Case {
    std::string diff, text, tone;
  } cases[] = {{"0", "±0", "same"}, {"-100", "-0,10", "down"}, {"1.5", "+0,0015", "up"}};
  for (const auto& c : cases) {
    auto [text, tone] = deltaText(D(c.diff));
    EXPECT_EQ(text, c.text) << c.diff;
    EXPECT_EQ(tone, c.tone) << c.diff;
  }
  EXPECT_EQ(marketRateText(" 0.000003 "), "3,00");
  EXPECT_EQ(marketRateText("free"), "—");
  EXPECT_EQ(trimZerosText("12.500"), "12.5");
  EXPECT_EQ(trimZerosText("12.000"), "12");
  // Only zeros after a decimal point may go. Trimming a whole number would turn 1200 into 12.
  EXPECT_EQ(trimZerosText("1200"), "1200");
}

// A price list with one usable entry and one whose prompt price cannot be read. The first costs
// $0.000001 per token, which is $1 per million or 1000 credits, ten times what mod1 starts with.
constexpr std::string_view kSourceList = R"({"data":[
  {"id":"openai/gpt-x","name":"GPT X","pricing":{"prompt":"0.000001","completion":"0.000002"}},
  {"id":"other/thing","name":"Thing","pricing":{"prompt":"oops","completion":"0.000001"}}
]})";

// Adds a fake price source to the seeded catalog. Each test starts without fetched prices and has
// to post the fetch form before anything can be linked or applied.
class AdminMarket : public AdminRoutes {
protected:
  void SetUp() override {
    AdminRoutes::SetUp();
    // With this vendor and its slug gpt-x, the model corresponds to openai/gpt-x in the list,
    // which is the link the fetch is expected to make by itself.
    Sql("UPDATE models SET vendor = 'OpenAI'");
    source_.SetDefault({.status = 200, .body = std::string(kSourceList)});
  }
  // An absent row and an empty value both read as an empty text, so a test that expects "" accepts
  // either.
  std::string Setting(const std::string& key) {
    return Scalar("SELECT value FROM system_configs WHERE key = $1", {key});
  }
  fakes::FakeUpstream source_;
};

TEST_F(AdminMarket, FetchChecksItsFormThenSavesAndLinks) {
  // A refused form comes back with its message and what was typed.
  struct Case {
    // The body is escaped, while source and markup hold the decoded text that must reappear in the
    // inputs. The second case has a host and port but no scheme, and 1000.01 is just over the
    // highest markup of 1000.
    std::string body, message, source, markup;
  } refused[] = {
      {"source=ftp%3A%2F%2Fx&markup=1", "Alamat sumber tidak valid", "ftp://x", "1"},
      {"source=localhost%3A9000&markup=1", "Alamat sumber tidak valid", "localhost:9000", "1"},
      {"source=http%3A%2F%2Fx&markup=1000.01", "Markup harus angka", "http://x", "1000.01"},
      {"source=http%3A%2F%2Fx&markup=-1", "Markup harus angka", "http://x", "-1"},
      {"source=http%3A%2F%2Fx&markup=abc", "Markup harus angka", "http://x", "abc"},
  };
  for (const auto& c : refused) {
    const auto a = Post(admin_, "/admin/market/fetch", c.body);
    EXPECT_EQ(a.status, 422) << c.body;
    EXPECT_TRUE(a.has(c.message)) << c.body;
    EXPECT_TRUE(a.has(R"(name="source" value=")" + c.source + R"(")")) << c.body;
    EXPECT_TRUE(a.has(R"(name="markup" value=")" + c.markup + R"(")")) << c.body;
  }
  // No refused form may leave a setting behind, not even the half of it that was valid.
  EXPECT_EQ(Setting("marketBaseUrl"), "");
  EXPECT_EQ(Setting("marketMarkupPercent"), "");

  auto ok = Post(admin_, "/admin/market/fetch", "source=" + QueryEscape(source_.URL()) + "&markup=1%2C5");
  EXPECT_EQ(ok.location, "/admin/market?notice=market-fetched");
  EXPECT_EQ(Setting("marketBaseUrl"), source_.URL());
  // The markup is kept as typed, comma included, and not rewritten with a point.
  EXPECT_EQ(Setting("marketMarkupPercent"), "1,5");
  EXPECT_EQ(Scalar("SELECT market_id FROM model_market_links WHERE model_id = 'mod1'"), "openai/gpt-x");
  // Both entries count, including the one with an unreadable price: it is kept in the list and
  // shown with a dash.
  EXPECT_EQ(Scalar("SELECT after->>'entries' FROM admin_audit_logs WHERE action = 'market.fetch'"), "2");

  // An empty source uses the stored one; an empty markup drops its row.
  auto again = Post(admin_, "/admin/market/fetch", "source=&markup=");
  EXPECT_EQ(again.location, "/admin/market?notice=market-fetched");
  EXPECT_EQ(Setting("marketMarkupPercent"), "");
  // The second request shows that the blank source really went to the stored address and was not
  // answered from the first fetch.
  EXPECT_EQ(source_.Requests().size(), 2u);

  // The settings a fetch used are saved only when it worked, each audited
  // as a settings change.
  EXPECT_EQ(Scalar("SELECT after->>'value' FROM admin_audit_logs "
                   "WHERE action = 'config.update' AND target_id = 'marketBaseUrl'"),
            source_.URL());
  // With the source failing, the new markup of 2 must not be saved, the stored address must
  // survive, and the failure is logged once.
  source_.SetDefault({.status = 502, .body = "bad"});
  EXPECT_EQ(Post(admin_, "/admin/market/fetch", "markup=2").location, "/admin/market?err=market-fetch");
  EXPECT_EQ(Setting("marketMarkupPercent"), "");
  EXPECT_EQ(Setting("marketBaseUrl"), source_.URL());
  EXPECT_EQ(logs_.Matching("market: fetch gagal").size(), 1u);

  // A source longer than the old 64-byte target column keeps its entry.
  source_.SetDefault({.status = 200, .body = std::string(kSourceList)});
  const std::string long_source = source_.URL() + "?pad=" + std::string(80, 'p');
  EXPECT_EQ(Post(admin_, "/admin/market/fetch", "source=" + QueryEscape(long_source) + "&markup=").location,
            "/admin/market?notice=market-fetched");
  // Several fetches have been audited by now, so the newest entry is picked by time.
  EXPECT_EQ(Scalar("SELECT target_id FROM admin_audit_logs WHERE action = 'market.fetch' ORDER BY created_at DESC "
                   "LIMIT 1"),
            long_source);
}

TEST_F(AdminMarket, PageLinksMarkupsAndApplying) {
  ASSERT_EQ(Post(admin_, "/admin/market/fetch", "source=" + QueryEscape(source_.URL()) + "&markup=0").location,
            "/admin/market?notice=market-fetched");
  auto page = Get(admin_, "/admin/market");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.has("Cocok otomatis"));
  EXPECT_TRUE(page.has("in 1,00")) << page.body;  // target $1 per million against the current $0.10
  // The difference between the market's $1.00 and the model's $0.10.
  EXPECT_TRUE(page.has("+0,90"));
  EXPECT_TRUE(page.has("other/thing"));  // unmapped, its unreadable price as a dash
  EXPECT_TRUE(page.has("<option value=\"openai/gpt-x\">GPT X</option>"));

  // Refused markups and a missing model redirect with an error code here, unlike the fetch form,
  // which answers 422 and shows the input again.
  EXPECT_EQ(Post(admin_, "/admin/market/markup", "model_id=mod1&markup_percent=1001").location,
            "/admin/market?err=market-badmarkup");
  EXPECT_EQ(Post(admin_, "/admin/market/markup", "model_id=&markup_percent=5").location,
            "/admin/market?err=market-badmodel");
  EXPECT_EQ(Post(admin_, "/admin/market/markup", "model_id=mod1&markup_percent=10").location,
            "/admin/market?notice=market-markup");
  // The posted global markup is 0, but the model's own 10 percent set just above takes precedence:
  // 1000 credits become 1100 and 2000 become 2200.
  EXPECT_EQ(Post(admin_, "/admin/market/apply", "model_id=mod1&markup=0").location,
            "/admin/market?notice=market-applied");
  EXPECT_EQ(Scalar("SELECT rate_in::text || ' ' || rate_out::text FROM models"), "1100.000000 2200.000000");
  EXPECT_EQ(Scalar("SELECT (before->>'rate_in') || '>' || (after->>'rate_in') FROM admin_audit_logs "
                   "WHERE action = 'market.apply'"),
            "100>1100");

  // An empty market id removes the link, while the markup chosen for the model stays on the row.
  EXPECT_EQ(Post(admin_, "/admin/market/select", "model_id=mod1&market_id=").location,
            "/admin/market?notice=market-mapped");
  // Each choice's entry keeps the one it replaced.
  EXPECT_EQ(Scalar("SELECT coalesce(before->>'markup_percent', 'null') || '>' || (after->>'markup_percent') "
                   "FROM admin_audit_logs WHERE action = 'market.markup'"),
            "null>10");
  // The new market id is recorded as an empty text, which is why nothing stands between the arrow
  // and the space in the expected value.
  EXPECT_EQ(Scalar("SELECT (before->>'market_id') || '>' || (after->>'market_id') || ' ' || "
                   "(before->>'markup_percent') FROM admin_audit_logs WHERE action = 'market.map'"),
            "openai/gpt-x> 10");
  // A known model without a link and a model that does not exist are told apart by their error
  // codes.
  EXPECT_EQ(Post(admin_, "/admin/market/apply", "model_id=mod1").location, "/admin/market?err=market-nomatch");
  EXPECT_EQ(Post(admin_, "/admin/market/apply", "model_id=ghost").location, "/admin/market?err=market-apply");
  // Applying to all still succeeds when nothing can be applied. The only model is now unlinked, so
  // it is counted as skipped.
  EXPECT_EQ(Post(admin_, "/admin/market/apply-all", "markup=0").location,
            "/admin/market?notice=market-applied-all");
  EXPECT_EQ(Scalar("SELECT after->>'skipped' FROM admin_audit_logs WHERE action = 'market.apply_all'"), "1");
}

TEST_F(AdminMarket, MarkupsThatDoNotReadOrLiePastAThousandApplyNothing) {
  ASSERT_EQ(Post(admin_, "/admin/market/fetch", "source=" + QueryEscape(source_.URL()) + "&markup=0").location,
            "/admin/market?notice=market-fetched");
  // Checks all three places an apply would write to: the model's rates, the rate history and the
  // audit log. The pattern covers both the single and the bulk action.
  const auto unchanged = [&](const std::string& why) {
    EXPECT_EQ(Scalar("SELECT rate_in::text || ' ' || rate_out::text FROM models"), "100.000000 200.000000") << why;
    EXPECT_EQ(Count("SELECT count(*) FROM model_rate_history"), 0) << why;
    EXPECT_EQ(Count("SELECT count(*) FROM admin_audit_logs WHERE action LIKE 'market.apply%'"), 0) << why;
  };
  for (const char* markup : {"5000", "1000.01", "-1", "abc", "1e6"}) {
    for (const char* path : {"/admin/market/apply", "/admin/market/apply-all"}) {
      const std::string body = "model_id=mod1&markup=" + QueryEscape(markup);
      EXPECT_EQ(Post(admin_, path, body).location, "/admin/market?err=market-badmarkup") << path << " " << markup;
      unchanged(std::string(path) + " " + markup);
    }
  }
  // The forms send the stored global markup back; one that is unusable
  // applies nothing either, as the fetch form refuses it.
  Sql("UPDATE system_configs SET value = '5000' WHERE key = 'marketMarkupPercent'");
  ASSERT_EQ(Setting("marketMarkupPercent"), "5000");
  for (const char* path : {"/admin/market/apply", "/admin/market/apply-all"}) {
    // No markup is sent, so the stored one is used and must meet the same limit as a posted one.
    EXPECT_EQ(Post(admin_, path, "model_id=mod1").location, "/admin/market?err=market-badmarkup") << path;
    unchanged(std::string(path) + " with the stored markup");
  }
}

// A market action whose entry cannot be written is taken back whole.
TEST_F(AdminMarket, ActionsStandOnlyWithTheirAuditEntry) {
  ASSERT_EQ(Post(admin_, "/admin/market/fetch", "source=" + QueryEscape(source_.URL()) + "&markup=0").location,
            "/admin/market?notice=market-fetched");
  // Folds the rates, links, history count and audit count into one text, so a single comparison
  // catches a change in any of them. The coalesce calls matter: a null inside || would make a
  // model's whole entry null, and string_agg skips nulls, hiding that link from the comparison.
  const auto state = [&] {
    return Scalar("SELECT string_agg(id || rate_in::text || rate_out::text, ',' ORDER BY id) FROM models") + "|" +
           Scalar("SELECT string_agg(model_id || coalesce(market_id, '-') || match_state || "
                  "coalesce(markup_percent::text, '-'), ',' ORDER BY model_id) FROM model_market_links") +
           "|" + Scalar("SELECT count(*) FROM model_rate_history") + "|" +
           Scalar("SELECT count(*) FROM admin_audit_logs");
  };
  // NOT VALID is needed because the fetch has already written a market.fetch entry, which this
  // check would reject. From here on every new market entry fails to insert.
  Sql("ALTER TABLE admin_audit_logs ADD CONSTRAINT refuse_market CHECK (action NOT LIKE 'market.%') NOT VALID");
  const std::string before = state();
  for (const auto& [path, body] : std::initializer_list<std::pair<std::string, std::string>>{
           {"/admin/market/select", "model_id=mod1&market_id="},
           {"/admin/market/markup", "model_id=mod1&markup_percent=10"},
           {"/admin/market/apply", "model_id=mod1&markup=0"},
           {"/admin/market/apply-all", "markup=0"},
       }) {
    // The answer must name the audit as the cause, and the state must equal the one before, which
    // shows that the change was rolled back with its entry.
    EXPECT_EQ(Post(admin_, path, body).location, "/admin/market?err=audit") << path;
    EXPECT_EQ(state(), before) << path;
  }
  EXPECT_TRUE(Get(admin_, "/admin/market?err=audit").has("Aksi dibatalkan: jejak auditnya tidak dapat ditulis."));
  Sql("ALTER TABLE admin_audit_logs DROP CONSTRAINT refuse_market");
}

// A bulk apply writes one entry for the whole run, keyed by model id, with the old and new rates
// of each. Neither model has a markup of its own, so the posted 10 percent holds for both: $3 and
// $4 per million become 3300 and 4400 credits for mod2.
TEST_F(AdminMarket, ApplyAllWritesOneAuditEntryNamingEachChange) {
  Sql("INSERT INTO models (id, slug, display_name, vendor, rate_in, rate_out, rate_per_image) VALUES "
      "('mod2', 'thing', 'Thing', 'Other', 5, 5, 0)");
  source_.SetDefault({.status = 200, .body = R"({"data":[
    {"id":"openai/gpt-x","name":"GPT X","pricing":{"prompt":"0.000001","completion":"0.000002"}},
    {"id":"other/thing","name":"Thing","pricing":{"prompt":"0.000003","completion":"0.000004"}}]})"});
  ASSERT_EQ(Post(admin_, "/admin/market/fetch", "source=" + QueryEscape(source_.URL()) + "&markup=0").location,
            "/admin/market?notice=market-fetched");
  EXPECT_EQ(Post(admin_, "/admin/market/apply-all", "markup=10").location, "/admin/market?notice=market-applied-all");
  EXPECT_EQ(Count("SELECT count(*) FROM admin_audit_logs WHERE action = 'market.apply_all'"), 1);
  // The JSON is compared as text, so key order and spacing count. Rates appear as strings, and the
  // applied and skipped totals only in the after state.
  EXPECT_EQ(Scalar("SELECT before::text || ' > ' || after::text FROM admin_audit_logs WHERE action = 'market.apply_all'"),
            R"({"models": {"mod1": {"rate_in": "100", "rate_out": "200"}, "mod2": {"rate_in": "5", "rate_out": "5"}}} > )"
            R"({"models": {"mod1": {"rate_in": "1100", "rate_out": "2200"}, "mod2": {"rate_in": "3300", "rate_out": )"
            R"("4400"}}, "applied": 2, "skipped": 0})");
}

// The catalog holds 119 bulk models, the two added after them and mod1 from the fixture, 122 in
// all. At fifty to a page that makes pages of 50, 50 and 22 rows.
TEST_F(AdminMarket, PageShowsFiftyRowsAndSearchesLiterally) {
  Sql("INSERT INTO models (id, slug, display_name, vendor, rate_in, rate_out, rate_per_image) "
      "SELECT 'bulk' || g, 'bulk-' || lpad(g::text, 3, '0'), 'Bulk ' || lpad(g::text, 3, '0'), 'Bulk', 1, 1, 0 "
      "FROM generate_series(1, 119) g");
  // The two slugs differ only where one has an underscore. In a LIKE pattern an underscore matches
  // any character, so an unescaped search for a_b would find axb too.
  Sql("INSERT INTO models (id, slug, display_name, vendor, rate_in, rate_out, rate_per_image) VALUES "
      "('under', 'a_b', 'Under', 'Zed', 1, 1, 0), ('plain', 'axb', 'Plain', 'Zed', 1, 1, 0)");
  // Counts table rows by their markup input, which each row carries once. A second input of that
  // name elsewhere on the page would throw the count off.
  const auto rows = [](const std::string& body) {
    std::size_t n = 0;
    for (auto at = body.find("name=\"markup_percent\""); at != std::string::npos;
         at = body.find("name=\"markup_percent\"", at + 1)) {
      ++n;
    }
    return n;
  };
  // Page 99 falls back to the last page instead of coming up empty. The query %25 is a percent
  // sign, which would match every model if it reached LIKE unescaped; taken literally it matches
  // none.
  struct Case {
    std::string query;
    std::size_t rows;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"", 50, {"bulk-001", "bulk-050", "Halaman 1 / 3"}, {"bulk-051", "a_b"}},
      {"?page=3", 22, {"bulk-101", "a_b", "axb", "Halaman 3 / 3"}, {"bulk-100"}},
      {"?page=99", 22, {"Halaman 3 / 3"}, {}},
      {"?q=a_b", 1, {"a_b"}, {"axb"}},
      {"?q=%25", 0, {"Tidak ada model yang cocok dengan “%”."}, {"bulk-001"}},
      {"?q=GPT", 1, {"gpt-x"}, {"bulk-001"}},
  };
  for (const auto& c : cases) {
    auto page = Get(admin_, "/admin/market" + c.query);
    EXPECT_EQ(page.status, 200) << c.query;
    EXPECT_EQ(rows(page.body), c.rows) << c.query;
    for (const auto& s : c.shown) EXPECT_TRUE(page.has(s)) << c.query << " shows " << s;
    for (const auto& s : c.hidden) EXPECT_FALSE(page.has(s)) << c.query << " hides " << s;
  }
  // The figures count the whole catalog, whatever the page shows.
  auto first = Get(admin_, "/admin/market?q=a_b");
  EXPECT_TRUE(first.has("dari 122 model")) << first.body;
}

}  // namespace
}  // namespace qv::web::admincatalog
