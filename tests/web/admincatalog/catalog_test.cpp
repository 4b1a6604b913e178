// The admin catalog console's model and upstream-account pages on a real
// database and Redis: reading the model form, creating, editing, switching
// and deleting models and accounts with their audit records, the sealed
// account key that never reaches a page or an audit record, and the
// connection test and source-model listing against a fake upstream.
#include <gtest/gtest.h>

#include "fakes/upstream.hpp"
#include "web/admincatalog/accounts.hpp"
#include "web/admincatalog/models.hpp"
#include "server/dashboard_client.hpp"

namespace qv::web::admincatalog {
using namespace ::qv::server::testing;
using ::qv::server::Server;
using namespace ::qv::httpapi::testing;
namespace {

// ---- form reading, no server ----

TEST(AdminModelForm, ReadsModelFieldsAndRates) {
  // Rates are typed in dollars and compared in credits at 1000 to the dollar: 0,30 gives 300 and
  // 0.0000004 gives 0.0004.
  struct Case {
    std::string body;
    std::string slug;
    std::string rate_in;  // credits, or "" when refused
    std::vector<std::string> errors;
  };
  // A slug is derived from the display name when none is given. In "GPT 4o / Mini" the space, the
  // slash and the next space each become a dash and runs are not collapsed, hence three dashes. A
  // typed slug wins over the name. Two blanks give no error at this stage.
  const Case cases[] = {
      {"display_name=GPT+4o+Mini", "gpt-4o-mini", "0", {}},
      {"display_name=GPT+4o+%2F+Mini", "gpt-4o---mini", "0", {}},
      {"slug=&display_name=", "", "0", {}},
      {"slug=kept&display_name=Other&rate_in=0%2C30", "kept", "300", {}},
      {"slug=a&rate_in=-1&rate_out=abc", "a", "", {"rate_in", "rate_out"}},
      {"slug=a&rate_in=0.0000004", "a", "0.0004", {}},
  };
  for (const auto& c : cases) {
    auto [v, errs] = parseModelInput(ParseQuery(c.body));
    EXPECT_EQ(v.Slug, c.slug) << c.body;
    // The field names are collected in the iteration order of Fields, so the expected lists must
    // use that order too.
    std::vector<std::string> keys;
    for (const auto& [k, m] : errs.Fields) {
      keys.push_back(k);
      EXPECT_EQ(m, "Tarif harus berupa angka dolar, contoh 0.30.");
    }
    EXPECT_EQ(keys, c.errors) << c.body;
    // The conversion to credits is tried only where the rate could be read; an empty rate_in in
    // the case marks a refused one.
    if (!c.rate_in.empty()) {
      EXPECT_EQ(modelInputFromForm(v).RateIn, decimal::Decimal::Parse(c.rate_in).value()) << c.body;
    }
  }
}

TEST(AdminModelForm, ReadsTechnicalFields) {
  // Spaces, separators and letter case are forgiven: 128.000 is read as 128000 and 1_500M as
  // 1500M. The release time is 23:30 at five hours behind UTC, already 2 October in UTC, yet the
  // date stays 1 October as typed. The unknown capability video-gen is dropped without an error,
  // which leaves two.
  auto [d, errs] = parseDetailInput(ParseQuery(
      "context_window=128.000&max_output_tokens=&parameter_count=1_500M&release_date=2024-10-01T23%3A30%3A00-05%3A00"
      "&knowledge_cutoff=2023-12-31&capabilities=+text+&capabilities=json&capabilities=video-gen&icon=+lucide%3Abrain+"));
  EXPECT_FALSE(errs.HasErrors()) << errs.Error();
  EXPECT_EQ(d.ContextWindow, 128000);
  // A blank number field is unset, not zero.
  EXPECT_FALSE(d.MaxOutputTokens);
  // detailInputValues turns the parsed values back into form text, so the checks below cover
  // reading and showing in one go.
  const auto shown = detailInputValues(d);
  EXPECT_EQ(shown.ParameterCount, "1500M");
  EXPECT_EQ(shown.ReleaseDate, "2024-10-01");
  EXPECT_EQ(shown.KnowledgeCutoff, "2023-12-31");
  EXPECT_EQ(d.Icon, "lucide:brain");
  ASSERT_EQ(d.Capabilities.size(), 2u);
  EXPECT_EQ(d.Capabilities[0], sqlcgen::ModelCapability::TEXT);
  EXPECT_EQ(d.Capabilities[1], sqlcgen::ModelCapability::JSON);

  // Every failing field gets its own message.
  auto [bad, bad_errs] = parseDetailInput(ParseQuery(
      "context_window=1e5&parameter_count=lots&release_date=01%2F10%2F2024&knowledge_cutoff=2024-02-30"));
  // An exponent is not accepted as a whole number, although 1e5 would fit the range.
  EXPECT_EQ(bad_errs.Field("context_window"), "Harus berupa bilangan bulat (maksimal 2147483647).");
  EXPECT_FALSE(bad_errs.Field("parameter_count").empty());
  EXPECT_EQ(bad_errs.Field("release_date"), "Format tanggal tidak dikenal (pakai 2024-10-01).");
  // 2024-02-30 has the right shape but is no calendar day, so the shape alone is not enough.
  EXPECT_EQ(bad_errs.Field("knowledge_cutoff"), "Format tanggal tidak dikenal (pakai 2024-10-01).");
  // A number that could not be read leaves nothing behind in the parsed values.
  EXPECT_EQ(detailInputValues(bad).ContextWindow, "");
}

TEST(AdminSourceModels, SearchKeyAndCreateLink) {
  // The values are positional: id, vendor, display name, context window and largest output, as the
  // two links below show. This first model has no vendor and no name.
  wire::RemoteModel m{"Org/My Model", "", "", 128000, 0, 0};
  // Parameters are sorted by name, and empty or zero values are left out. The slug comes from the
  // id in lower case with a dash for the slash and the space: "Org/My Model" gives org-my-model.
  EXPECT_EQ(remoteModelCreateURL("acc1", m),
            "/admin/models/new?context_window=128000&mapping_account_id=acc1&mapping_remote_model_id=Org%2FMy+Model"
            "&slug=org-my-model");
  wire::RemoteModel g{"GPT-4o", "OpenAI", "GPT 4o", 0, 4096, 0};
  // The key joins id, display name and vendor in lower case, so a search in lower case can match
  // any of the three.
  EXPECT_EQ(remoteModelSearchKey(g), "gpt-4o gpt 4o openai");
  EXPECT_EQ(remoteModelCreateURL("a", g),
            "/admin/models/new?display_name=GPT+4o&mapping_account_id=a&mapping_remote_model_id=GPT-4o"
            "&max_output_tokens=4096&slug=gpt-4o&vendor=OpenAI");
}

// ---- the pages ----

constexpr std::string_view kKey = "sk-upstream-secret-0123456789";

// Gives each test a running dashboard, empty catalog tables and a signed-in admin. The helpers
// create accounts and models through the real forms, so a test that uses them also passes through
// form reading, the service and the audit. Direct SQL is used to read results back and to set up
// states on purpose.
class AdminCatalog : public Dashboard {
protected:
  void SetUp() override {
    Dashboard::SetUp();
    // CASCADE also empties the tables with a foreign key to these three, so counts start at zero
    // in each test.
    Sql("TRUNCATE models, ai_accounts, admin_audit_logs CASCADE");
    admin_ = Provision("admin@x.io");
    // Provision makes an ordinary user. Without this update the console pages would answer admin_
    // with 403, as they do for the plain user in the first test below.
    Sql("UPDATE users SET role = 'ADMIN' WHERE id = $1", {admin_.row.ID});
  }

  // Gives one line per record, oldest first, in the form "before > after | reason". A dash stands
  // for a missing side, and with no record at all the result is an empty string.
  std::string Audits(const std::string& action) {
    return Scalar("SELECT coalesce(string_agg(coalesce(before::text, '-') || ' > ' || coalesce(after::text, '-') || ' "
                  "| ' || coalesce(reason, ''), E'\\n' ORDER BY created_at), '') FROM admin_audit_logs WHERE action = $1",
                  {action});
  }

  // The name is put into the form body as it is, so it must not need escaping. Tests in which the
  // upstream is really called pass the address of a FakeUpstream instead of the default.
  std::string CreateAccount(const std::string& name, const std::string& base = "http://127.0.0.1:1") {
    auto a = Post(admin_, "/admin/accounts",
                  "name=" + name + "&wire_format=openai-compatible&status=ACTIVE&api_key=" + std::string(kKey) +
                      "&base_url=" + base);
    EXPECT_EQ(a.location, "/admin/accounts?notice=account-created") << a.body;
    // The id is looked up by name, so a test should give its accounts different names.
    return Scalar("SELECT id FROM ai_accounts WHERE name = $1", {name});
  }

  // Takes an already encoded form body and expects the redirect that follows a successful save.
  std::string CreateModel(const std::string& body) {
    auto a = Post(admin_, "/admin/models", body);
    EXPECT_EQ(a.status, 303) << a.body;
    // Picks the newest row, which is the model just posted only because nothing else creates one
    // in between.
    return Scalar("SELECT id FROM models ORDER BY created_at DESC LIMIT 1");
  }

  User admin_;
};

TEST_F(AdminCatalog, OnlyAdminsReachTheConsole) {
  const User user = Provision("user@x.io");
  for (const char* path : {"/admin/models", "/admin/accounts", "/admin/models/new"}) {
    EXPECT_EQ(Get(user, path).status, 403) << path;
    EXPECT_EQ(Get(admin_, path).status, 200) << path;
  }
  // The role is checked on posts too, and before the handler writes: the count below stays at
  // zero.
  EXPECT_EQ(Post(user, "/admin/accounts", "name=x&wire_format=openai&api_key=k").status, 403);
  EXPECT_EQ(Scalar("SELECT count(*) FROM ai_accounts"), "0");
}

TEST_F(AdminCatalog, ModelCreateWithFirstRouteAndRefusals) {
  const std::string acc = CreateAccount("Up");
  // Refused: the form's own messages come back with the entered values.
  auto bad = Post(admin_, "/admin/models", "display_name=Neu&rate_in=abc&release_date=nope&capabilities=TOOL");
  // A refusal answers 422 with the form itself instead of a redirect, so that the entries and
  // messages can be shown together.
  EXPECT_EQ(bad.status, 422);
  EXPECT_TRUE(bad.has("Tarif harus berupa angka dolar, contoh 0.30."));
  EXPECT_TRUE(bad.has("Format tanggal tidak dikenal (pakai 2024-10-01)."));
  // The unreadable rate comes back as typed and not as zero or blank, so the admin can correct it.
  EXPECT_TRUE(bad.has(R"(value="abc")"));
  EXPECT_TRUE(bad.has(R"(name="capabilities" value="TOOL" checked)"));
  EXPECT_TRUE(bad.has(R"(action="/admin/models")"));
  // Refused by the service: blank slug and display name.
  EXPECT_TRUE(Post(admin_, "/admin/models", "slug=&display_name=").has("Slug wajib diisi."));
  // Neither of the two refused posts may leave a row behind.
  EXPECT_EQ(Scalar("SELECT count(*) FROM models"), "0");

  // A blank remote model id on the first route stands for the slug.
  const std::string id = CreateModel("display_name=GPT+4o&vendor=openai&active=on&rate_in=0.30&rate_out=1,5"
                                     "&context_window=128000&capabilities=TEXT&mapping_account_id=" + acc +
                                     "&mapping_remote_model_id=");
  // Both decimal signs are read: 0.30 is stored as 300 credits and "1,5" as 1500.
  EXPECT_EQ(Scalar("SELECT slug || '/' || rate_in::text || '/' || rate_out::text || '/' || active FROM models"),
            "gpt-4o/300.000000/1500.000000/true");
  EXPECT_EQ(Scalar("SELECT remote_model_id FROM ai_account_models WHERE model_id = $1", {id}), "gpt-4o");
  // The rate per image was not sent and is recorded as 0. The keys stand in the order in which
  // PostgreSQL prints jsonb, shorter ones first, not in the order the code names them.
  EXPECT_EQ(Audits("model.create"),
            R"(- > {"slug": "gpt-4o", "active": true, "rateIn": "300", "vendor": "openai", "rateOut": "1500", )"
            R"("displayName": "GPT 4o", "ratePerImage": "0"} | )");
  // The first route made with the model has its own entry.
  EXPECT_EQ(Scalar("SELECT target_id || ' ' || (after->>'remoteModelId') || ' ' || reason FROM admin_audit_logs "
                   "WHERE action = 'mapping.create'"),
            Scalar("SELECT id FROM ai_account_models WHERE model_id = $1", {id}) + " gpt-4o rute pertama model baru");
  // Slug taken.
  auto dup = Post(admin_, "/admin/models", "slug=gpt-4o&display_name=Again");
  EXPECT_EQ(dup.status, 422);
  EXPECT_TRUE(dup.has("Slug sudah dipakai model lain."));

  // The model page shows the stored values and the first history row.
  auto page = Get(admin_, "/admin/models/" + id);
  ASSERT_EQ(page.status, 200);
  // The stored 300 credits are turned back into dollars with a decimal comma, the form in which
  // the field can be posted again.
  EXPECT_TRUE(page.has(R"(value="0,30")"));
  EXPECT_TRUE(page.has(R"(value="128000")"));
  EXPECT_TRUE(page.has("CREATE"));
  // The history row names input, output and per-image rate in that order; the last was never set
  // and shows as zero.
  EXPECT_TRUE(page.has("$0,30 / $1,50 / $0,00"));
  EXPECT_TRUE(page.has(R"(name="capabilities" value="TEXT" checked)"));

  // Without an account no route is made, whatever the remote id says.
  const std::string lone = CreateModel("slug=lone&display_name=Lone&mapping_remote_model_id=x");
  EXPECT_EQ(Scalar("SELECT count(*) FROM ai_account_models WHERE model_id = $1", {lone}), "0");
}

TEST_F(AdminCatalog, ModelUpdateKeepsItsAddressAndRecordsRateChanges) {
  // Saves one model several times and follows two things: that the save goes to the model named in
  // the path, and that the rate history grows when a rate changes and at no other time.
  const std::string id = CreateModel("slug=m1&display_name=M1&rate_in=1&active=on");
  // A refused save keeps posting to this model and creates nothing.
  auto bad = Post(admin_, "/admin/models/" + id, "slug=m1&display_name=M1&rate_in=x");
  EXPECT_EQ(bad.status, 422);
  // The form shown after a refusal must post back to this id; with the create address a second
  // attempt would make a new model.
  EXPECT_TRUE(bad.has(R"(action="/admin/models/)" + id + "\""));
  auto ok = Post(admin_, "/admin/models/" + id, "slug=m1&display_name=Renamed&rate_in=2&active=on");
  EXPECT_EQ(ok.location, "/admin/models/" + id + "?notice=model-updated");
  EXPECT_EQ(Scalar("SELECT count(*) FROM models"), "1");
  // Creation writes the first history row, and the rate going from 1 to 2 writes the second.
  EXPECT_EQ(Scalar("SELECT string_agg(source::text, ',' ORDER BY effective_at) FROM model_rate_history"),
            "CREATE,UPDATE");
  // Saving unchanged (no context window stored) succeeds and adds no row.
  EXPECT_EQ(Post(admin_, "/admin/models/" + id, "slug=m1&display_name=Renamed&rate_in=2&active=on").status, 303);
  // Still two rows after the identical save, so a row stands for a change and not for a click.
  EXPECT_EQ(Scalar("SELECT count(*) FROM model_rate_history"), "2");
  // An unknown id leads back to the list with an error code, although the form itself is complete.
  EXPECT_EQ(Post(admin_, "/admin/models/missing", "slug=zz&display_name=Z").location, "/admin/models?err=not-found");

  // Details alone.
  EXPECT_EQ(Post(admin_, "/admin/models/" + id + "/detail", "license=MIT&capabilities=REASONING").location,
            "/admin/models/" + id + "?notice=model-detail");
  // License and capabilities are joined without a separator, so "MIT" and "REASONING" read as one
  // word.
  EXPECT_EQ(Scalar("SELECT license || array_to_string(capabilities, ',') FROM model_details WHERE model_id = $1", {id}),
            "MITREASONING");
  auto bad_detail = Post(admin_, "/admin/models/" + id + "/detail", "release_date=nope");
  EXPECT_EQ(bad_detail.status, 422);
  EXPECT_FALSE(bad_detail.has("Riwayat tarif") && bad_detail.has("CREATE"));
}

TEST_F(AdminCatalog, ModelAddRoute) {
  // A route needs an account and a model; the model is made without one, so the counts below speak
  // of the routes added here.
  const std::string acc = CreateAccount("Up");
  const std::string id = CreateModel("slug=m2&display_name=M2");
  // A bad override is refused with the draft kept, blank remote id as slug.
  // It comes back open, its messages its own: the model form's fields of
  // the same names stay unmarked.
  auto bad = Post(admin_, "/admin/models/" + id + "/routes", "ai_account_id=" + acc + "&rate_in=abc&active=on");
  EXPECT_EQ(bad.status, 422);
  const std::string message = "Tarif harus berupa angka dolar, contoh 0.30.";
  std::size_t shown = 0;
  // Counts how often the message occurs. The model form and the route form share the field name
  // rate_in, so a message attached by name alone would appear twice.
  for (auto at = bad.body.find(message); at != std::string::npos; at = bad.body.find(message, at + 1)) ++shown;
  EXPECT_EQ(shown, 1u) << bad.body;
  EXPECT_TRUE(bad.has(R"(<details class="mt-3" open>)")) << bad.body;
  EXPECT_TRUE(bad.has(R"(name="remote_model_id" value="m2")"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM ai_account_models"), "0");
  // A plain visit shows the route form closed; it is open only when it comes back with a refused
  // draft.
  EXPECT_FALSE(Get(admin_, "/admin/models/" + id).has(R"(<details class="mt-3" open>)"));

  auto ok = Post(admin_, "/admin/models/" + id + "/routes", "ai_account_id=" + acc + "&active=on&rate_out=0.5");
  EXPECT_EQ(ok.location, "/admin/models/" + id + "?notice=mapping-created");
  // The output rate of 0.5 dollars is stored as 500 credits. The input rate was left blank and
  // stays NULL, shown as a dash here, which keeps "no override" apart from a rate of zero. Blank
  // headers are stored as an empty object.
  EXPECT_EQ(Scalar("SELECT remote_model_id || '/' || coalesce(rate_out::text, '-') || '/' || coalesce(rate_in::text, "
                   "'-') || '/' || custom_headers FROM ai_account_models"),
            "m2/500.000000/-/{}");
  EXPECT_NE(Audits("mapping.create").find(R"("rateOut": "0.50")"), std::string::npos);
  // The model page lists the route in the route table, its rates editable
  // in place; the model's own rate cell posts through the models router.
  const std::string route = Scalar("SELECT id FROM ai_account_models");
  auto page = Get(admin_, "/admin/models/" + id);
  EXPECT_TRUE(page.has("/admin/mappings/" + route + "/rate")) << page.body;
  auto cell = Post(admin_, "/admin/models/" + id + "/rate", "field=out&usd=0.75");
  // A rate cell answers 200 with content instead of a redirect. The field value "out" chooses the
  // column, and 0.75 dollars become 750 credits.
  EXPECT_EQ(cell.status, 200);
  EXPECT_EQ(Scalar("SELECT rate_out::text FROM models WHERE id = $1", {id}), "750.000000");
  auto dup = Post(admin_, "/admin/models/" + id + "/routes", "ai_account_id=" + acc);
  // An account can be mapped to a model once; the second try is refused with its own message.
  EXPECT_EQ(dup.status, 422);
  EXPECT_TRUE(dup.has("Akun ini sudah dipetakan ke model tersebut."));
  EXPECT_EQ(Post(admin_, "/admin/models/missing/routes", "ai_account_id=" + acc).location,
            "/admin/models?err=not-found");
}

// Five forms accept custom headers, and each must refuse the same five bad values, which makes 25
// posts. A good value is stored first on an account and a route, so that a refused update has
// something it could wrongly overwrite.
TEST_F(AdminCatalog, HeadersThatAreNoJSONObjectAreRefusedOnEveryForm) {
  const std::string acc = CreateAccount("Up");
  const std::string model = CreateModel("slug=m2&display_name=M2");
  const std::string good = "%7B%22X-A%22%3A%221%22%7D";  // {"X-A":"1"}
  ASSERT_EQ(Post(admin_, "/admin/accounts/" + acc, "name=Up&wire_format=openai-compatible&headers=" + good).location,
            "/admin/accounts/" + acc + "?notice=account-updated");
  auto made = Post(admin_, "/admin/mappings",
                   "ai_account_id=" + acc + "&model_id=" + model + "&remote_model_id=r&headers=" + good);
  ASSERT_EQ(made.status, 303) << made.body;
  const std::string route = Scalar("SELECT id FROM ai_account_models");
  // Packs the number of accounts and routes and both stored header values into one string. A wrong
  // insert shows in the counts and a wrong update in the headers, so one comparison after each
  // post covers both.
  const auto stored = [&] {
    return Scalar("SELECT count(*) FROM ai_accounts") + " " + Scalar("SELECT count(*) FROM ai_account_models") + " " +
           Scalar("SELECT custom_headers::text FROM ai_accounts WHERE id = $1", {acc}) + " " +
           Scalar("SELECT custom_headers::text FROM ai_account_models WHERE id = $1", {route});
  };
  const std::string before = stored();
  // Pins the starting state itself; otherwise the comparisons below could pass with headers that
  // had never been stored.
  EXPECT_EQ(before, R"(1 1 {"X-A": "1"} {"X-A": "1"})");

  struct Form {
    std::string path, body;
  } forms[] = {
      {"/admin/accounts", "name=New&wire_format=openai-compatible&api_key=k"},
      {"/admin/accounts/" + acc, "name=Up&wire_format=openai-compatible"},
      {"/admin/mappings", "ai_account_id=" + acc + "&model_id=" + model + "&remote_model_id=other"},
      {"/admin/mappings/" + route, "remote_model_id=r"},
      {"/admin/models/" + model + "/routes", "ai_account_id=" + acc},
  };
  // Plain text, an array, a JSON string, a number and an object that is cut off. Three of them are
  // valid JSON, so parsing without an error is not enough: the value has to be an object.
  for (const char* headers : {"not+json", "%5B1%5D", "%22text%22", "1", "%7B%22a%22%3A"}) {
    for (const auto& f : forms) {
      auto r = Post(admin_, f.path, f.body + "&headers=" + headers);
      EXPECT_EQ(r.status, 422) << f.path << " " << headers;
      EXPECT_TRUE(r.has("Custom headers harus objek JSON.")) << f.path << " " << headers << "\n" << r.body;
      EXPECT_EQ(stored(), before) << f.path << " " << headers;
    }
  }
  // Blank headers are no headers.
  EXPECT_EQ(Post(admin_, "/admin/mappings/" + route, "remote_model_id=r&headers=+").status, 303);
  // The route held a header until now, so this also shows that a blank field clears stored
  // headers.
  EXPECT_EQ(Scalar("SELECT custom_headers::text FROM ai_account_models WHERE id = $1", {route}), "{}");
}

// These inputs could otherwise fail only in the database: rates that are too large, an icon that
// is too long and ids that do not exist. They must be caught earlier, with a message that names
// the problem.
TEST_F(AdminCatalog, RefusalsTheDatabaseWouldMeetShowTheirMessage) {
  const std::string acc = CreateAccount("Up");
  const std::string model = CreateModel("slug=m2&display_name=M2");
  // One character more than the 120 that are allowed.
  const std::string icon(121, 'i');
  struct Case {
    std::string path, body, message;
  } cases[] = {
      {"/admin/models", "slug=m3&display_name=M3&rate_in=2e9", "Tarif"},
      {"/admin/models", "slug=m3&display_name=M3&rate_out=1e400", "Tarif"},
      {"/admin/models/" + model, "slug=m2&display_name=M2&rate_per_image=2e9", "Tarif"},
      {"/admin/models/" + model, "slug=m2&display_name=M2&icon=" + icon, "Ikon maksimal 120 karakter."},
      {"/admin/accounts", "name=N&wire_format=openai-compatible&api_key=k&icon=" + icon, "Ikon maksimal 120 karakter."},
      {"/admin/mappings", "ai_account_id=ghost&model_id=" + model + "&remote_model_id=r", "Akun tidak ditemukan."},
      {"/admin/mappings", "ai_account_id=" + acc + "&model_id=ghost&remote_model_id=r", "Model tidak ditemukan."},
  };
  // The parts are joined without separators, which is enough since the result is only compared
  // with itself. The history count reveals a changed rate, and the largest icon reveals an icon
  // saved on an existing model.
  const auto counts = [&] {
    return Scalar("SELECT count(*) FROM models") + Scalar("SELECT count(*) FROM ai_accounts") +
           Scalar("SELECT count(*) FROM ai_account_models") + Scalar("SELECT count(*) FROM model_rate_history") +
           Scalar("SELECT coalesce(max(icon), '') FROM model_details");
  };
  const std::string before = counts();
  for (const auto& c : cases) {
    auto r = Post(admin_, c.path, c.body);
    EXPECT_EQ(r.status, 422) << c.path << " " << c.body.substr(0, 60);
    EXPECT_TRUE(r.has(c.message)) << c.path << " " << c.body.substr(0, 60) << "\n" << r.body;
    EXPECT_EQ(counts(), before) << c.path << " " << c.body.substr(0, 60);
  }
  // No failure may have been logged for these cases: they are mistakes in the input and not faults
  // of the server.
  EXPECT_EQ(logs_.Matching("gagal").size(), 0u);
}

TEST_F(AdminCatalog, AFailedSaveShowsTheServerMessage) {
  const std::string acc = CreateAccount("Up");
  const std::string model = CreateModel("slug=m2&display_name=M2");
  // The trigger function makes the database refuse a save whose form is valid. That reaches the
  // error path behind the checks, which no form value is meant to reach.
  Sql("CREATE OR REPLACE FUNCTION test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'refused by the test'; END$$");
  struct Case {
    std::string table, path, body;
  } cases[] = {
      {"models", "/admin/models/" + model, "slug=m2&display_name=Renamed"},
      {"ai_accounts", "/admin/accounts/" + acc, "name=Renamed&wire_format=openai-compatible"},
      {"ai_account_models", "/admin/mappings", "ai_account_id=" + acc + "&model_id=" + model + "&remote_model_id=r"},
  };
  for (const auto& c : cases) {
    // The trigger covers inserts and updates because the cases need both: the first two change an
    // existing row and the third creates a route.
    Sql("CREATE TRIGGER test_refuse BEFORE INSERT OR UPDATE ON " + c.table +
        " FOR EACH ROW EXECUTE FUNCTION test_refuse()");
    auto r = Post(admin_, c.path, c.body);
    // Removed right after the post, so that in the next case only that case's own table refuses.
    Sql("DROP TRIGGER test_refuse ON " + c.table);
    // Even a database error brings back the form with 422 and a general message, not a bare error
    // page.
    EXPECT_EQ(r.status, 422) << c.path;
    EXPECT_TRUE(r.has("Terjadi kesalahan di server. Coba lagi.")) << c.path << "\n" << r.body;
  }
  // Has to come last: PostgreSQL refuses to drop a function while a trigger still uses it.
  Sql("DROP FUNCTION test_refuse()");
}

TEST_F(AdminCatalog, ModelListToggleAndDelete) {
  // Thirty rows, more than one page holds, are inserted directly. That gives them known ids from
  // m0 to m29 and leaves no audit records from their creation.
  for (int i = 0; i < 30; ++i) {
    Sql("INSERT INTO models (id, slug, display_name, active, rate_in, rate_out, rate_per_image, vendor) VALUES ($1, $2, "
        "$3, true, 300, 0, 0, 'v')",
        {"m" + std::to_string(i), "slug-" + std::to_string(i), "Model " + std::to_string(i)});
  }
  // The search text is trimmed and ignores case: " SLUG-2" finds slug-2 and slug-20 to slug-29.
  // The bracket after each name below keeps "Model 2" from matching "Model 29".
  auto p1 = Get(admin_, "/admin/models?q=+SLUG-2");
  EXPECT_TRUE(p1.has("Model 2<"));
  EXPECT_TRUE(p1.has("Model 29<"));
  EXPECT_FALSE(p1.has("Model 3<"));
  // Each rate is an inline cell that posts to the model's rate handler.
  EXPECT_TRUE(p1.has(R"(hx-post="/admin/models/m2/rate")"));
  EXPECT_TRUE(p1.has(R"(name="field" value="per_image")"));
  // The 300 credits inserted above appear as 0,30 dollars.
  EXPECT_TRUE(p1.has(R"(name="usd" value="0,30")"));
  auto past = Get(admin_, "/admin/models?page=3");
  // A page number past the end is brought back to the last page: asking for page 3 shows page 2 of
  // 2 and no error.
  EXPECT_EQ(past.status, 200);
  EXPECT_TRUE(past.has("Halaman 2 / 2"));
  EXPECT_FALSE(past.has("Model 1<"));
  EXPECT_TRUE(Get(admin_, "/admin/models?q=zzz").has("Tidak ada model yang cocok dengan “zzz”."));

  // The redirect carries the search and the page along with the notice, so the admin returns to
  // the same place in the list.
  EXPECT_EQ(Post(admin_, "/admin/models/m1/toggle?q=x&page=2").location,
            "/admin/models?notice=model-toggled&page=2&q=x");
  // A boolean read alone arrives as "f". The create test joins it into a text, where PostgreSQL
  // writes the word in full.
  EXPECT_EQ(Scalar("SELECT active FROM models WHERE id = 'm1'"), "f");
  EXPECT_EQ(Audits("model.toggleActive"), R"({"active": true} > {"active": false} | )");
  EXPECT_EQ(Post(admin_, "/admin/models/m1/delete").location, "/admin/models?notice=model-deleted");
  EXPECT_EQ(Scalar("SELECT count(*) FROM models WHERE id = 'm1'"), "0");
  // Both row actions and the model page treat an unknown id in the same way, with a redirect to
  // the list.
  for (const char* action : {"/toggle", "/delete"}) {
    EXPECT_EQ(Post(admin_, std::string("/admin/models/nope") + action).location, "/admin/models?err=not-found");
  }
  EXPECT_EQ(Get(admin_, "/admin/models/nope").location, "/admin/models?err=not-found");
}

// Hostile model details are refused before anything is written, and a
// bad value already stored never empties the public catalog.
TEST_F(AdminCatalog, DetailsOutsideTheirRangesAreRefusedAndNeverEmptyTheCatalog) {
  const std::string acc = CreateAccount("Up");
  const std::string id = CreateModel("slug=m1&display_name=Model+Satu&active=on&rate_in=0.30&mapping_account_id=" + acc);
  // Stores a good value first; each refused post below must leave this 8000 untouched.
  ASSERT_EQ(Post(admin_, "/admin/models/" + id + "/detail", "context_window=8000").status, 303);
  // The last case has two faults, a NUL in the license and an exponent in the number. The message
  // of the number must show even so.
  struct Case {
    std::string body, field_message;
  } cases[] = {
      {"release_date=0000-01-01", "Tanggal harus antara 1900-01-01 dan 2100-12-31."},
      {"knowledge_cutoff=2999-12-31", "Tanggal harus antara 1900-01-01 dan 2100-12-31."},
      {"context_window=1.5", "Harus berupa bilangan bulat (maksimal 2147483647)."},
      {"context_window=0", "Harus bilangan bulat 1\u2013100.000.000 token."},
      {"context_window=-5", "Harus bilangan bulat 1\u2013100.000.000 token."},
      {"max_output_tokens=200000000", "Harus bilangan bulat 1\u2013100.000.000 token."},
      {"license=a%00b&context_window=1e3", "Harus berupa bilangan bulat (maksimal 2147483647)."},
  };
  for (const auto& c : cases) {
    // The same details can be sent through the detail form or along with the whole model form. The
    // second needs a slug and a name, or it would be refused for their absence.
    for (const std::string path : {"/admin/models/" + id + "/detail", "/admin/models/" + id}) {
      const std::string body = path.ends_with("/detail") ? c.body : "slug=m1&display_name=Model+Satu&" + c.body;
      auto a = Post(admin_, path, body);
      EXPECT_EQ(a.status, 422) << path << " " << c.body;
      EXPECT_TRUE(a.has(c.field_message)) << path << " " << c.body;
    }
    // The dashes stand for NULL: both dates are still unset and the context window is the one
    // stored at the start.
    EXPECT_EQ(Scalar("SELECT coalesce(context_window::text, '-') || ' ' || coalesce(release_date::text, '-') || ' ' || "
                     "coalesce(knowledge_cutoff::text, '-') FROM model_details"),
              "8000 - -")
        << c.body;
  }
  // The refused year 0000 must not appear in the audit either, since nothing was saved.
  EXPECT_EQ(Audits("model.upsertDetail").find("0000"), std::string::npos);

  // A date written before these checks: the model stays listed without it.
  Sql("UPDATE model_details SET release_date = '0044-03-15 BC'");
  auto catalog = Get(admin_, "/model/catalog");
  EXPECT_EQ(catalog.status, 200);
  EXPECT_TRUE(catalog.has("Model Satu")) << catalog.body.substr(0, 400);
  // The admin's own page has to open with this date as well, as that is where it can be corrected.
  EXPECT_EQ(Get(admin_, "/admin/models/" + id).status, 200);
}

// What a call may cost per token is what the public catalog shows: the
// highest rate of the routes that can serve it.
TEST_F(AdminCatalog, PublicCatalogShowsTheHighestRateARouteBills) {
  // Two routes for one model. The first has no rate of its own and bills the model's 1.50, the
  // second overrides the input rate with 15, so the catalog should show 15,00 while both can
  // serve.
  const std::string a1 = CreateAccount("Cheap");
  const std::string a2 = CreateAccount("Dear");
  const std::string id = CreateModel("slug=m1&display_name=Model+Satu&active=on&rate_in=1.50&rate_out=2&mapping_account_id=" + a1);
  ASSERT_EQ(Post(admin_, "/admin/models/" + id + "/routes", "ai_account_id=" + a2 + "&remote_model_id=x&active=on&rate_in=15").status,
            303);
  // The statements add up from case to case. The second case switches the dear route off; the
  // third switches it on again before it disables the account, so each case has a single reason
  // why that route cannot serve.
  struct Case {
    std::vector<std::string> sql;
    std::string want, absent;
  } cases[] = {
      {{}, "$15,00", ""},
      // A route that cannot serve bills nothing: the model's own rate shows.
      {{"UPDATE ai_account_models SET active = false WHERE rate_in IS NOT NULL"}, "$1,50", "$15,00"},
      {{"UPDATE ai_account_models SET active = true", "UPDATE ai_accounts SET status = 'DISABLED' WHERE name = 'Dear'"},
       "$1,50", "$15,00"},
  };
  for (const auto& c : cases) {
    for (const auto& sql : c.sql) Sql(sql);
    auto page = Get(admin_, "/model/catalog?model=m1");
    EXPECT_TRUE(page.has(c.want)) << c.want;
    // The first case has no text that must be missing, so the check is skipped there.
    if (!c.absent.empty()) EXPECT_FALSE(page.has(c.absent)) << c.want;
  }
}

// Bytes no column can hold are refused with a message or, in a search,
// replaced: never a server error.
TEST_F(AdminCatalog, HostileBytesAnswerWithoutAServerError) {
  const std::string acc = CreateAccount("Up");
  const std::string id = CreateModel("slug=m1&display_name=M1");
  // The %00 decodes to a NUL, which a PostgreSQL text cannot hold. The bytes FF and FE do not
  // occur in UTF-8, and C3 followed by 28 is a two-byte character with a wrong second byte. Posts
  // with such bytes expect 422, searches expect a normal page.
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"POST", "/admin/models", "slug=x1&display_name=a%00b", 422},
      {"POST", "/admin/models", "slug=x2&display_name=ok&vendor=%FF%FE", 422},
      {"POST", "/admin/models/" + id, "slug=m1&display_name=M1&description=x%00", 422},
      {"POST", "/admin/models/" + id + "/detail", "license=%C3%28", 422},
      {"POST", "/admin/models/" + id + "/routes", "ai_account_id=" + acc + "&remote_model_id=a%00", 422},
      {"POST", "/admin/accounts", "name=a%00&wire_format=openai&api_key=k", 422},
      {"POST", "/admin/accounts/" + acc, "name=Up&wire_format=openai-compatible&strip_headers=x%FF", 422},
      {"POST", "/admin/accounts/" + acc, "name=Up&wire_format=openai-compatible&headers=%7B%22X%22%3A%22%FF%22%7D", 422},
      {"GET", "/admin/models?q=%00%FF", "", 200},
      {"GET", "/admin/accounts?q=%FF", "", 200},
      {"GET", "/admin/mappings?q=%00", "", 200},
      {"GET", "/admin/market?q=%FF", "", 200},
  };
  // The cases run on the same data one after another; the two counts below then show that no post
  // added a model or an account.
  for (const auto& c : cases) {
    const auto a = c.method == "GET" ? Get(admin_, c.path) : Post(admin_, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM models"), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM ai_accounts"), "1");
}

TEST_F(AdminCatalog, AModelInUseIsRefusedWithTheWayOut) {
  const std::string id = CreateModel("slug=m1&display_name=M1&active=on");
  // One organization is enough here, since the usage row only has to point at the model.
  const std::string org = Scalar("SELECT id FROM organizations LIMIT 1");
  // A recorded call that refers to the model is what makes it count as in use. The user is taken
  // from the owner of the organization, so the row's references fit together.
  Sql("INSERT INTO usage_logs (id, request_id, user_id, organization_id, model_id, usage_source, commit_trigger, "
      "tokens_in, tokens_out, credits_charged, outcome) "
      "VALUES ('u1', 'u1', (SELECT owner_id FROM organizations WHERE id = $1), $1, $2, 'PROVIDER', 'ON_FINISH', "
      "1, 1, 0, 'SUCCESS')",
      {org, id});
  const auto a = Post(admin_, "/admin/models/" + id + "/delete");
  EXPECT_EQ(a.location, "/admin/models?err=model-in-use");
  // Follows the redirect to check that the code in the address becomes a text, here the advice to
  // deactivate the model instead of deleting it.
  EXPECT_TRUE(Get(admin_, a.location).has("nonaktifkan saja, jangan dihapus"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM models"), "1");
  // An audit record of a deletion would be false here, so none may exist.
  EXPECT_EQ(Audits("model.delete"), "");
}

// Account addresses and headers travel on every upstream call: only
// http(s) addresses with a host and headers HTTP can carry are kept.
TEST_F(AdminCatalog, AccountAddressesHeadersAndStatusesAreChecked) {
  // Each body is added to a form that is otherwise valid, so the fault under test is the sole
  // reason for a refusal. In the header cases the line break and the NUL are JSON escapes: the
  // posted text has no such byte, and it appears once the JSON is parsed, so the check must look
  // at the parsed value.
  struct Case {
    std::string body, message;  // message empty: saved
  } cases[] = {
      {"base_url=file%3A%2F%2F%2Fetc%2Fpasswd", "Base URL harus alamat http:// atau https:// lengkap dengan host."},
      {"base_url=http%3A%2F%2Fx%0D%0AHost%3A+evil", "Base URL harus alamat http:// atau https:// lengkap dengan host."},
      {"base_url=https%3A%2F%2F", "Base URL harus alamat http:// atau https:// lengkap dengan host."},
      {"base_url=gopher%3A%2F%2Fx", "Base URL harus alamat http:// atau https:// lengkap dengan host."},
      {"base_url=http%3A%2F%2Fuser%3Apw%40host", "Base URL harus alamat http:// atau https:// lengkap dengan host."},
      {"headers=%7B%22X-A%22%3A%22a%5Cr%5CnX-B%3A+b%22%7D", "tidak boleh berisi baris baru atau NUL."},
      {"headers=%7B%22X-A%22%3A%22a%5Cu0000%22%7D", "tidak boleh berisi baris baru atau NUL."},
      {"headers=%7B%22Bad+Name%22%3A%22v%22%7D", "tidak sah"},
      {"status=PAUSED", "Status harus ACTIVE atau DISABLED."},
      {"base_url=http%3A%2F%2F10.0.0.5%3A8080%2Fv1&headers=%7B%22X-Team%22%3A%22ops%22%7D", ""},
  };
  const std::string id = CreateAccount("Up");
  for (const auto& c : cases) {
    // The same input is tried on the create form and on the update form, because both must apply
    // the same checks.
    auto created = Post(admin_, "/admin/accounts",
                        "name=New&wire_format=openai-compatible&api_key=" + std::string(kKey) + "&" + c.body);
    auto updated = Post(admin_, "/admin/accounts/" + id, "name=Up&wire_format=openai-compatible&" + c.body);
    // This case saves a second account, and the checks at the end of the loop expect exactly one.
    // It must therefore stay the last in the list.
    if (c.message.empty()) {
      EXPECT_EQ(created.status, 303) << c.body << created.body;
      EXPECT_EQ(updated.status, 303) << c.body;
      continue;
    }
    for (const auto* a : {&created, &updated}) {
      EXPECT_EQ(a->status, 422) << c.body;
      EXPECT_TRUE(a->has(c.message)) << c.body;
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM ai_accounts"), "1") << c.body;
    // The table holds one account here, so no condition is needed; its address and status must
    // still be those of CreateAccount.
    EXPECT_EQ(Scalar("SELECT coalesce(base_url, '-') || ' ' || status::text FROM ai_accounts"),
              "http://127.0.0.1:1 ACTIVE")
        << c.body;
  }
  // Header values are masked in the audit like keys, and a change shows.
  EXPECT_NE(Audits("account.update").find("\"X-Team\": \"\u2022\u2022\u2022\""), std::string::npos)
      << Audits("account.update");
  // The account had no headers before the accepted update, so the old side of the record shows an
  // empty object next to the masked new one.
  EXPECT_NE(Audits("account.update").find(R"("customHeaders": {})"), std::string::npos);
}

// Follows one account key through refusal, creation, update and rotation. After each step it
// checks what is stored, what the pages show and what the audit holds.
TEST_F(AdminCatalog, AccountKeyIsSealedMaskedAndRotated) {
  // Refusals come back with the entered values; the key is not echoed.
  auto bad = Post(admin_, "/admin/accounts", "name=&wire_format=&api_key=" + std::string(kKey));
  EXPECT_EQ(bad.status, 422);
  EXPECT_TRUE(bad.has("Nama akun wajib diisi."));
  EXPECT_TRUE(bad.has("Arsitektur wajib dipilih."));
  EXPECT_FALSE(bad.has(kKey));
  auto nokey = Post(admin_, "/admin/accounts", "name=a&wire_format=openai");
  EXPECT_TRUE(nokey.has("API key wajib diisi saat membuat akun baru."));
  EXPECT_TRUE(Post(admin_, "/admin/accounts", "name=a&wire_format=nope&api_key=k").has("Arsitektur tidak dikenal."));

  const std::string id = CreateAccount("Up");
  // The stored form is kept for two comparisons: an update must leave it as it is, and a rotation
  // must replace it.
  const std::string sealed = Scalar("SELECT api_key FROM ai_accounts WHERE id = $1", {id});
  EXPECT_EQ(sealed.find(kKey), std::string::npos);
  for (const auto& page : {Get(admin_, "/admin/accounts"), Get(admin_, "/admin/accounts/" + id)}) {
    EXPECT_EQ(page.status, 200);
    EXPECT_FALSE(page.has(kKey));
    // The mask is four bullets and the last four characters of the key. The literal is split
    // before the digits because a hex escape takes in all hex digits that follow, so 6789 would
    // become part of the last one.
    EXPECT_TRUE(page.has("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" "6789"));
  }
  // An update never touches the key, whatever the form sends.
  auto upd = Post(admin_, "/admin/accounts/" + id,
                  "name=Renamed&wire_format=openai&status=DISABLED&api_key=other&headers=%7B%22X-A%22%3A%221%22%7D"
                  "&strip_body_keys=a%0A%23c%0Aa%0Ab");
  EXPECT_EQ(upd.location, "/admin/accounts/" + id + "?notice=account-updated");
  EXPECT_EQ(Scalar("SELECT api_key FROM ai_accounts WHERE id = $1", {id}), sealed);
  // The lines sent were a, #c, a and b. The one that starts with # is ignored and the repeated a
  // is dropped, which leaves a and b as a JSON list.
  EXPECT_EQ(Scalar("SELECT name || '/' || status || '/' || strip_body_keys FROM ai_accounts WHERE id = $1", {id}),
            R"(Renamed/DISABLED/["a", "b"])");
  auto page = Get(admin_, "/admin/accounts/" + id);
  // In the form the stored list is shown again as one key per line.
  EXPECT_TRUE(page.has("a\nb</textarea>"));
  // Header values are credentials too: the page masks them as it masks
  // the key, and a value sent back still masked keeps the stored one.
  EXPECT_TRUE(page.has("&#34;X-A&#34;: &#34;\xE2\x80\xA2&#34;")) << page.body;
  // The JSON has to be escaped before it goes into a form body, as it holds quotes, braces and a
  // space.
  const std::string secret_headers = QueryEscape(R"({"Authorization":"Bearer sk-very-secret-9876","X-A":"1"})");
  ASSERT_EQ(Post(admin_, "/admin/accounts/" + id, "name=Renamed&wire_format=openai&headers=" + secret_headers).status,
            303);
  page = Get(admin_, "/admin/accounts/" + id);
  EXPECT_FALSE(page.has("sk-very-secret")) << "the header value is never shown";
  // A long value keeps its last four characters, while the one-character value checked earlier
  // shows a bullet and nothing of itself.
  EXPECT_TRUE(page.has("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" "9876"));
  // Sent back: the key's header still masked, the other changed.
  wire::HeaderMap sent = maskedHeaders({{"Authorization", "Bearer sk-very-secret-9876"}});
  // One value is changed and the other goes back as the page showed it, which is what a browser
  // sends when the admin edits a single line.
  sent["X-A"] = "2";
  ASSERT_EQ(Post(admin_, "/admin/accounts/" + id,
                 "name=Renamed&wire_format=openai&headers=" + QueryEscape(wire::FormatHeaderJSON(sent)))
                .status,
            303);
  // The masked value was replaced by the stored credential, not saved as bullets. X-A stands first
  // because jsonb puts shorter keys first.
  EXPECT_EQ(Scalar("SELECT custom_headers::text FROM ai_accounts WHERE id = $1", {id}),
            R"({"X-A": "2", "Authorization": "Bearer sk-very-secret-9876"})");
  EXPECT_EQ(Post(admin_, "/admin/accounts/" + id, "name=&wire_format=openai").status, 422);

  // Rotation: a blank key is refused with its message; two rotations to the
  // same key leave two different fingerprints, none of them the key.
  EXPECT_EQ(Post(admin_, "/admin/accounts/" + id + "/rotate", "api_key=+").location,
            "/admin/accounts/" + id + "?err=rotate-key");
  // The redirect carries only a code; the account page turns it into the message.
  EXPECT_TRUE(Get(admin_, "/admin/accounts/" + id + "?err=rotate-key").has("API key baru wajib diisi."));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Post(admin_, "/admin/accounts/" + id + "/rotate", "api_key=sk-new-key-abcdefgh").location,
              "/admin/accounts/" + id + "?notice=account-rotated");
  }
  // Whether rotation worked is seen from the sealed value, which must no longer be the one from
  // creation.
  EXPECT_NE(Scalar("SELECT api_key FROM ai_accounts WHERE id = $1", {id}), sealed);
  const std::string rotations = Audits("account.rotateKey");
  // One newline means two records. The split in the next check depends on it, so the test stops
  // here if the number is different.
  ASSERT_EQ(std::count(rotations.begin(), rotations.end(), '\n'), 1);
  EXPECT_NE(rotations.substr(0, rotations.find('\n')), rotations.substr(rotations.find('\n') + 1));
  EXPECT_EQ(Post(admin_, "/admin/accounts/nope/rotate", "api_key=k").location, "/admin/accounts?err=not-found");
  // Nothing the admin typed as a key reached the audit log.
  EXPECT_EQ(Scalar("SELECT count(*) FROM admin_audit_logs WHERE after::text LIKE '%sk-%'"), "0");
}

TEST_F(AdminCatalog, AccountRowActions) {
  const std::string id = CreateAccount("Up");
  // The circuit is opened directly in the table, so no failing upstream calls are needed to get
  // there.
  Sql("UPDATE ai_accounts SET circuit_state = 'OPEN', failure_count = 4 WHERE id = $1", {id});
  // A reset whose entry cannot be written leaves the circuit as it was.
  Sql("ALTER TABLE admin_audit_logs ADD CONSTRAINT refuse_reset CHECK (action <> 'account.resetCircuit') "
      "NOT VALID");
  // NOT VALID leaves the rows already in the log unchecked, but new rows are tested, so just the
  // entry for the reset is refused.
  EXPECT_EQ(Post(admin_, "/admin/accounts/" + id + "/circuit").location, "/admin/accounts?err=audit");
  Sql("ALTER TABLE admin_audit_logs DROP CONSTRAINT refuse_reset");
  // State and failure count are read as one text: OPEN4 is OPEN with 4 failures.
  EXPECT_EQ(Scalar("SELECT circuit_state::text || failure_count FROM ai_accounts WHERE id = $1", {id}), "OPEN4");
  // With the constraint gone the same action succeeds, and the search is kept in the address.
  EXPECT_EQ(Post(admin_, "/admin/accounts/" + id + "/circuit?q=u").location,
            "/admin/accounts?notice=account-circuit&q=u");
  EXPECT_EQ(Scalar("SELECT circuit_state::text || failure_count FROM ai_accounts WHERE id = $1", {id}), "CLOSED0");
  EXPECT_EQ(Audits("account.resetCircuit"),
            R"({"circuitState": "OPEN", "failureCount": 4} > {"circuitState": "CLOSED", "failureCount": 0} | )");
  EXPECT_EQ(Post(admin_, "/admin/accounts/" + id + "/toggle").location, "/admin/accounts?notice=account-toggled");
  EXPECT_EQ(Scalar("SELECT status FROM ai_accounts WHERE id = $1", {id}), "DISABLED");
  // The record also carries a reason, written by the handler since the request sends none.
  EXPECT_NE(Audits("account.toggleActive").find("toggle status akun"), std::string::npos);
  // An account whose stored format is no longer valid cannot be switched.
  Sql("UPDATE ai_accounts SET wire_format = 'gone' WHERE id = $1", {id});
  EXPECT_EQ(Post(admin_, "/admin/accounts/" + id + "/toggle").location, "/admin/accounts?err=server");
  // The account whose format is no longer valid can still be deleted, so a broken row can be
  // cleared away.
  EXPECT_EQ(Post(admin_, "/admin/accounts/" + id + "/delete").location, "/admin/accounts?notice=account-deleted");
  for (const char* action : {"/toggle", "/circuit", "/delete"}) {
    // Repeats the actions on the id that was just deleted; each must notice that the row is gone.
    EXPECT_EQ(Post(admin_, "/admin/accounts/" + id + action).location, "/admin/accounts?err=not-found") << action;
  }
  EXPECT_EQ(Get(admin_, "/admin/accounts/" + id).location, "/admin/accounts?err=not-found");
}

TEST_F(AdminCatalog, ConnectionTestAndSourceModels) {
  fakes::FakeUpstream up;
  const std::string id = CreateAccount("Up", up.URL());
  // The model brings a route to remote-x, which is what the connection test falls back on when no
  // model is named.
  const std::string model = CreateModel("slug=routed&display_name=Routed&mapping_remote_model_id=remote-x"
                                        "&mapping_account_id=" + id);
  (void)model;

  // A refused probe: status shown, audited with the status; the probe went
  // to the first route's remote model.
  up.Enqueue({.status = 401, .body = std::string("bad ") + std::string(kKey)});
  // The plus decodes to a space, so the model name is blank and the name of the route is used.
  auto t = Post(admin_, "/admin/accounts/" + id + "/test?remote_model_id=+");
  // The request itself succeeds with 200 although the upstream said 401; the result of the probe
  // is in the fragment.
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(t.has("· status 401"));
  EXPECT_TRUE(t.has("remote-x"));
  // The fake upstream repeated the key in its answer, so this checks that an upstream's text
  // cannot carry the key to the page. The audit is checked for the same.
  EXPECT_FALSE(t.has(kKey));
  EXPECT_NE(Audits("account.testConnection").find(R"("status": 401)"), std::string::npos);
  EXPECT_EQ(Audits("account.testConnection").find(kKey), std::string::npos);

  // Missing account or an unreadable key: a fragment, no audit.
  EXPECT_TRUE(Post(admin_, "/admin/accounts/nope/test").has("Akun tidak ditemukan."));
  // Text that was never sealed cannot be opened, so the calls below stop before a request goes
  // out.
  Sql("UPDATE ai_accounts SET api_key = 'garbage' WHERE id = $1", {id});
  EXPECT_TRUE(Post(admin_, "/admin/accounts/" + id + "/test").has("Kunci tidak bisa dibaca"));
  EXPECT_TRUE(Post(admin_, "/admin/accounts/" + id + "/models")
                  .has("Kunci tidak bisa dibaca: ciphertext rusak atau versi kunci enkripsi tidak tersedia."));
  // The single record is that of the first probe; the missing account and the unreadable key add
  // none.
  EXPECT_EQ(Scalar("SELECT count(*) FROM admin_audit_logs WHERE action IN ('account.testConnection', "
                   "'account.sourceModels')"),
            "1");

  // A listing: create links on the account page, pick buttons in forms.
  Post(admin_, "/admin/accounts/" + id + "/rotate", "api_key=" + std::string(kKey));
  // A default reply answers both listings below. The rotation just before replaced the unreadable
  // key, without which neither listing could be fetched.
  up.SetDefault({.status = 200,
                 .body = R"({"data":[{"id":"gpt-4o","owned_by":"openai","context_window":128000},{"id":"Org/My Model"}]})"});
  auto acc = Post(admin_, "/admin/accounts/" + id + "/models");
  EXPECT_EQ(acc.status, 200);
  EXPECT_TRUE(acc.has("/admin/models/new?context_window=128000&amp;mapping_account_id=" + id +
                      "&amp;mapping_remote_model_id=gpt-4o&amp;slug=gpt-4o&amp;vendor=openai"));
  // The same listing asked for from a form gives pick buttons with data attributes for the script,
  // and no links that would leave the half-filled form.
  auto form = Post(admin_, "/admin/source-models", "account_id=" + id + "&scope=");
  EXPECT_TRUE(form.has(R"(data-slug="org-my-model")"));
  EXPECT_TRUE(form.has(R"(data-remote-model="Org/My Model")"));
  EXPECT_FALSE(form.has("/admin/models/new?"));
  EXPECT_NE(Audits("account.sourceModels").find(R"("count": 2)"), std::string::npos);

  // The address names a valid account and the body a blank one. The refusal shows that the body
  // decides.
  EXPECT_TRUE(Post(admin_, "/admin/source-models?account_id=" + id, "account_id=+").has("Pilih akun AI lebih dulu."));
  EXPECT_TRUE(Post(admin_, "/admin/source-models", "account_id=nope").has("Akun tidak ditemukan."));
  // Two listings reached the upstream, one from the account page and one from the form; the
  // refused ones leave no record.
  EXPECT_EQ(Scalar("SELECT count(*) FROM admin_audit_logs WHERE action = 'account.sourceModels'"), "2");
}

// A new account has no route to name a model, and a probe with an empty
// model draws a refusal that reads like a bad key: the test lists the
// upstream's models instead and asks for a model name, and a named model
// is probed. No request ever carries an empty model.
TEST_F(AdminCatalog, ConnectionTestWithoutARoute) {
  fakes::FakeUpstream up;
  // The account has no route, so there is no remote model the test could fall back on.
  const std::string id = CreateAccount("Fresh", up.URL());
  struct Case {
    const char* name;
    fakes::FakeReply reply;
    bool ok;
    const char* says;
  } cases[] = {
      {"the list answers", {.status = 200, .body = R"({"data":[{"id":"gpt-4o"},{"id":"gpt-4o-mini"}]})"}, true,
       "2 model terbaca"},
      {"the key is refused", {.status = 401, .body = R"({"error":{"message":"bad key"}})"}, false, "menolaknya"},
  };
  for (const auto& c : cases) {
    up.Enqueue(c.reply);
    // Taken before the test so that the difference shows how many requests it caused; exactly one
    // is allowed.
    const auto before = up.RequestCount();
    const auto t = Post(admin_, "/admin/accounts/" + id + "/test");
    EXPECT_EQ(t.status, 200) << c.name;
    EXPECT_TRUE(t.has(c.says)) << c.name << "\n" << t.body;
    EXPECT_TRUE(t.has(c.ok ? "OpenAI-compatible · daftar model" : "· status 401")) << c.name;
    EXPECT_TRUE(t.has("name=\"remote_model_id\"")) << c.name << ": asks for a model";
    // Stops the test if nothing was sent, because the next line reads the last request and the
    // list must not be empty.
    ASSERT_EQ(up.RequestCount(), before + 1) << c.name;
    const auto sent = up.Requests().back();
    // A GET to the model list and not a chat request is what proves that no model name had to be
    // made up.
    EXPECT_EQ(sent.method, "GET") << c.name;
    EXPECT_NE(sent.target.find("/models"), std::string::npos) << c.name << " " << sent.target;
  }
  // The model named in the box is the one probed.
  up.Enqueue({.status = 200, .body = R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})"});
  const auto named = Post(admin_, "/admin/accounts/" + id + "/test", "remote_model_id=gpt-4o-mini");
  EXPECT_TRUE(named.has("gpt-4o-mini")) << named.body;
  EXPECT_NE(up.Requests().back().body.find("\"model\":\"gpt-4o-mini\""), std::string::npos) << up.Requests().back().body;
  for (const auto& r : up.Requests()) EXPECT_EQ(r.body.find("\"model\":\"\""), std::string::npos) << r.body;
  // Two tests by the list and one with a named model; the test that was refused with 401 is
  // recorded as well.
  EXPECT_EQ(Scalar("SELECT count(*) FROM admin_audit_logs WHERE action = 'account.testConnection'"), "3");
}

// An account's test goes through one of its chat routes even when an image
// route sorts first, and an account with image routes only is tested on its
// model list: an image model refuses a chat request with 404, which read as
// a wrong base URL. Each box names what was sent.
TEST_F(AdminCatalog, ConnectionTestByRouteKind) {
  fakes::FakeUpstream up;
  // The slugs are chosen so that the picture model sorts before the chat model. A test that took
  // the first route would send the image model.
  const std::string mixed = CreateAccount("Mixed", up.URL());
  CreateModel("slug=a-picture&display_name=A+picture&capabilities=IMAGE_GEN&mapping_remote_model_id=gpt-image-1"
              "&mapping_account_id=" + mixed);
  CreateModel("slug=b-chat&display_name=B+chat&capabilities=TEXT&mapping_remote_model_id=chat-b&mapping_account_id=" +
              mixed);
  const std::string images = CreateAccount("Images", up.URL());
  CreateModel("slug=c-picture&display_name=C+picture&capabilities=IMAGE_GEN&mapping_remote_model_id=painter"
              "&mapping_account_id=" + images);
  // Stands in for an upstream that lists its models, answers chat for chat-b and gives 404 to the
  // rest. An image model sent as a chat request would therefore show up as a failure.
  up.SetHandler([](const fakes::FakeRequest& r) -> fakes::FakeReply {
    if (r.target == "/models") return {.body = R"({"data":[{"id":"chat-b"},{"id":"gpt-image-1"},{"id":"painter"}]})"};
    if (r.body.find("\"model\":\"chat-b\"") != std::string::npos) return {.body = R"({"choices":[]})"};
    return {.status = 404, .body = "not a chat model"};
  });
  struct Case {
    std::string name, account, sent, says;
  } cases[] = {
      {"chat route first", mixed, "Dikirim: POST " + up.URL() + "/chat/completions · model chat-b",
       "Sumber menjawab 200 — jalur ini siap dipakai."},
      {"image route on the list", images, "Dikirim: GET " + up.URL() + "/models",
       "daftar modelnya mencantumkan painter"},
  };
  for (const auto& c : cases) {
    const auto before = up.RequestCount();
    const auto t = Post(admin_, "/admin/accounts/" + c.account + "/test");
    EXPECT_TRUE(t.has(c.says)) << c.name << "\n" << t.body;
    EXPECT_TRUE(t.has(c.sent)) << c.name << "\n" << t.body;
    // The advice about the Base URL must not appear, since the address is right in both cases.
    EXPECT_FALSE(t.has("Base URL")) << c.name << "\n" << t.body;
    EXPECT_EQ(up.RequestCount(), before + 1) << c.name;
  }
  // The image route's own test takes the same way.
  const std::string route = Scalar("SELECT id FROM ai_account_models WHERE remote_model_id = 'gpt-image-1'");
  // Here the image route is tested by itself, though its account also has a chat route. It is
  // looked up in the model list, as the target of the last request shows.
  const auto t = Post(admin_, "/admin/mappings/" + route + "/test");
  EXPECT_TRUE(t.has("daftar modelnya mencantumkan gpt-image-1")) << t.body;
  EXPECT_EQ(up.Requests().back().target, "/models");
  // Looks through all the requests of the test: the image model's name was never in a body.
  for (const auto& r : up.Requests()) EXPECT_EQ(r.body.find("gpt-image-1"), std::string::npos) << r.body;
}

TEST_F(AdminCatalog, MetadataLookups) {
  auto caps = Get(admin_, "/admin/api/capabilities");
  EXPECT_EQ(caps.status, 200);
  // The raw string has the delimiter x because the text contains a closing parenthesis followed by
  // a quote, which would end a plain raw string too early.
  EXPECT_TRUE(caps.body.starts_with(R"x([{"value":"TEXT","label":"Teks"},{"value":"IMAGE","label":"Gambar (masukan)"})x"));
  auto icons = Get(admin_, "/admin/api/icons");
  EXPECT_TRUE(icons.body.starts_with(
      R"([{"value":"","label":"Ikon bawaan","kind":"lucide"},{"value":"lucide:bot","label":"lucide:bot","kind":"lucide"})"));
  EXPECT_NE(icons.body.find(R"({"value":"asset:anthropic.svg","label":"asset:anthropic.svg","kind":"asset"})"),
            std::string::npos);
  // SOURCES.md lies in the same embedded folder as the icons and must not be offered as one.
  EXPECT_EQ(icons.body.find("SOURCES.md"), std::string::npos);

  // Without models the answer is an empty object. The body ends with a newline, here and in the
  // other exact comparisons.
  EXPECT_EQ(Get(admin_, "/admin/api/model-icons").body, "{}\n");
  const std::string id = CreateModel("slug=m3&display_name=M3&icon=++&capabilities=TOOL&release_date=2024-10-01");
  // Writes a blank icon straight to the table, since the value to be tested is one that is already
  // stored.
  Sql("UPDATE model_details SET icon = '  ' WHERE model_id = $1", {id});
  CreateModel("slug=m4&display_name=M4");
  // A blank icon and a missing one both read as an empty string, so the caller has one case for
  // "no icon".
  EXPECT_EQ(Get(admin_, "/admin/api/model-icons").body, R"({"m3":"","m4":""})" "\n");

  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // The slug is trimmed but its case matters: M3 is not found while " m3 " is. When the parameter
  // is given twice the first one counts. Unset details are null, and the blank icon is returned
  // here as stored, unlike in the icon map above.
  const Case cases[] = {
      {"", 400, R"({"error":"slug wajib"})"},
      {"?slug=M3", 404, R"({"error":"model tidak ditemukan"})"},
      {"?slug=+m3+&slug=m4", 200,
       R"({"slug":"m3","contextWindow":null,"maxOutputTokens":null,"parameterCount":null,"license":null,)"
       R"("knowledgeCutoff":null,"releaseDate":"2024-10-01T00:00:00Z","documentationUrl":null,"icon":"  ",)"
       R"("capabilities":["TOOL"]})"},
  };
  for (const auto& c : cases) {
    auto a = Get(admin_, "/admin/api/model-details" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.body, c.body + "\n") << c.query;
  }
}

// The account list counts what the gateway recorded of each account's
// calls in the last day (an older call is not counted), not counters that
// nothing updates.
TEST_F(AdminCatalog, AccountListCountsTheRecordedCalls) {
  // The account and the model exist just to be named by the usage rows inserted below; no call is
  // made to an upstream.
  const std::string id = CreateAccount("Counted");
  const std::string model = CreateModel("slug=counted-model&display_name=Counted");
  int n = 0;
  // Three calls lie within the last 24 hours, one of them failed, and the fourth is three days
  // old. The expected figures are therefore 3 requests and 1 failure. Only the first pair is
  // spelled out, since it fixes the type of the others.
  for (const auto& [outcome, age] : {std::pair{"SUCCESS", "1 hour"}, {"ERROR", "2 hours"}, {"SUCCESS", "3 hours"},
                                     {"SUCCESS", "3 days"}}) {
    // The number keeps the rows apart: the text serves as the id and as the request id.
    const std::string row = "u" + std::to_string(++n);
    Sql("INSERT INTO usage_logs (id, request_id, user_id, organization_id, model_id, ai_account_id, usage_source, "
        "commit_trigger, outcome, tokens_in, tokens_out, credits_charged, created_at) "
        "VALUES ($1, $1, $2, $3, $4, $5, 'PROVIDER', 'ON_FINISH', $6::usage_outcome, 1, 1, 1, now() - $7::interval)",
        {row, admin_.row.ID, admin_.org, model, id, outcome, age});
  }
  const auto page = Get(admin_, "/admin/accounts");
  // The two escaped bytes are the middle dot in UTF-8.
  EXPECT_TRUE(page.has("3 request \xC2\xB7 1 gagal (24 jam)")) << page.body;
}

}  // namespace
}  // namespace qv::web::admincatalog
