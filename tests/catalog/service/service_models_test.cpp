// Models and their rates against a real database and Redis.
#include "catalog/service/fixture.hpp"
#include "core/text.hpp"
#include "support/async.hpp"

namespace qv::catalog::testing {
namespace {

using Fields = std::map<std::string, std::string, std::less<>>;

// Tests built on this fixture call the service through svc_ and then read the tables with Scalar
// and Count, so a call is judged by the rows it leaves as well as by what it returns. Many also
// compare Version() before and after. There a call that succeeds is expected to raise it by
// exactly one, however many rows it wrote, and a refused call to leave it as it was.
class ModelsTest : public CatalogTest {
protected:
  // Makes every insert into table fail inside the database, after the
  // service's own checks have passed.
  void RefuseInserts(const std::string& table) {
    // The body does nothing but raise, so a row that reaches the trigger fails its statement and
    // with it the surrounding transaction. OR REPLACE lets a function of this name exist already.
    Exec("CREATE OR REPLACE FUNCTION test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
         "$$BEGIN RAISE EXCEPTION 'refused by the test'; END$$");
    // UPDATE is covered as well, so a write that turns into an update of an existing row is
    // refused too. The table name is pasted into the statement and must be a plain identifier. The
    // trigger has a fixed name and no OR REPLACE, so a second call for the same table in one test
    // would fail.
    Exec("CREATE TRIGGER test_refuse BEFORE INSERT OR UPDATE ON " + table +
         " FOR EACH ROW EXECUTE FUNCTION test_refuse()");
  }
};

// A model, its details and its first route go in as one bundle. The call writes five tables but
// counts as one change of the catalog version.
TEST_F(ModelsTest, BundleWritesModelRouteAndBothHistoriesOnce) {
  const auto acc = CreateAccount(Account("Main"));
  const auto v0 = Version();
  ModelBundle b;
  b.Model = Model("llama-3");
  b.Detail = ModelDetailInput{};
  b.Detail->ContextWindow = 8192;
  b.Detail->License = "  MIT ";
  b.Detail->Capabilities = {sqlcgen::ModelCapability::TEXT};
  b.Mapping = MappingInput{};
  b.Mapping->AiAccountID = acc.ID;
  // The route must end up under the id of the model created in the same call, which the caller
  // cannot know yet. The queries below look the route up by m->ID, so they find nothing if this
  // value is kept.
  b.Mapping->ModelID = "ignored";
  // A remote id of blanks counts as not given, and the route then takes the model's slug, here
  // llama-3.
  b.Mapping->RemoteModelID = "   ";
  b.Mapping->Active = true;
  auto m = Run(svc_->CreateModelBundle("admin-1", std::move(b)));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(Version(), v0 + 1);

  EXPECT_EQ(Scalar("SELECT remote_model_id FROM ai_account_models WHERE model_id = '" + m->ID + "'"), "llama-3");
  // Source, actor and rate are joined so that one comparison covers all three. The rate column
  // prints six decimals, which is why a rate of 1 reads 1.000000.
  EXPECT_EQ(Scalar("SELECT source || ':' || changed_by || ':' || rate_in FROM model_rate_history WHERE model_id = '" +
                   m->ID + "'"),
            "CREATE:admin-1:1.000000");
  EXPECT_EQ(Count("SELECT count(*) FROM mapping_rate_history WHERE model_id = '" + m->ID + "' AND source = 'CREATE'"),
            1);
  // The license was given with blanks around it and is stored trimmed.
  EXPECT_EQ(Scalar("SELECT license FROM model_details WHERE model_id = '" + m->ID + "'"), "MIT");
}

TEST_F(ModelsTest, FailedBundleLeavesNothing) {
  const auto acc = CreateAccount(Account("Main"));
  // The trigger sits on the route table, so the bundle passes the service's checks and fails only
  // once its transaction is writing.
  RefuseInserts("ai_account_models");
  const auto v0 = Version();
  ModelBundle b;
  b.Model = Model("orphan");
  b.Detail = ModelDetailInput{};
  b.Mapping = MappingInput{};
  b.Mapping->AiAccountID = acc.ID;
  auto m = Run(svc_->CreateModelBundle("admin-1", std::move(b)));
  ASSERT_FALSE(m.has_value());
  // This shows that the refusal came from the database and not from a field check. Without it the
  // zero counts below could also mean that nothing had been attempted, which would say nothing
  // about the rollback.
  EXPECT_EQ(AsValidationError(m.error()), nullptr) << "the database refuses the route";
  EXPECT_EQ(Count("SELECT count(*) FROM models"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM model_rate_history"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM model_details"), 0);
  EXPECT_EQ(Version(), v0);

  // Route rules of the bundle come before anything is written.
  ModelBundle blank;
  // The trigger is still in place here. A bundle that got as far as the route insert would fail
  // with a database error, so each field message below also shows that the check ran first.
  blank.Model = Model("orphan");
  blank.Mapping = MappingInput{};
  blank.Mapping->AiAccountID = "  ";
  // Route errors of a bundle carry the prefix mapping_, which keeps them apart from the model's
  // own fields. CreateMapping reports the same kind of account error under ai_account_id.
  EXPECT_EQ(FieldsOf(Run(svc_->CreateModelBundle("a", blank))),
            (std::map<std::string, std::string, std::less<>>{{"mapping_account_id", "Akun wajib dipilih."}}));
  blank.Mapping->AiAccountID = "acc";
  // At 121 characters this is one over the limit of 120. The account id names nothing either, yet
  // only the length is reported, so the lookup of the account comes after the plain field checks.
  blank.Mapping->RemoteModelID = std::string(121, 'r');
  EXPECT_EQ(FieldsOf(Run(svc_->CreateModelBundle("a", blank))),
            (std::map<std::string, std::string, std::less<>>{
                {"mapping_remote_model_id", "Remote model ID maksimal 120 karakter."}}));
  // An empty remote id is allowed because the slug stands in for it, which leaves the unknown
  // account as the only fault.
  blank.Mapping->RemoteModelID = "";
  blank.Mapping->AiAccountID = "no-such-account";
  EXPECT_EQ(FieldsOf(Run(svc_->CreateModelBundle("a", blank))),
            (Fields{{"mapping_account_id", "Akun tidak ditemukan."}}));
  // With a real account the route is now valid, so the detail is the only part left to refuse. Its
  // icon has 6 + 200 = 206 characters against a limit of 120.
  blank.Mapping->AiAccountID = acc.ID;
  blank.Detail = ModelDetailInput{};
  blank.Detail->Icon = "asset:" + std::string(200, 'i');
  EXPECT_EQ(FieldsOf(Run(svc_->CreateModelBundle("a", blank))), (Fields{{"icon", "Ikon maksimal 120 karakter."}}));
  EXPECT_EQ(Count("SELECT count(*) FROM models"), 0);
}

// A slug belongs to one model. Creating and renaming both have to report a clash on the slug
// field, and a model must not clash with itself.
TEST_F(ModelsTest, DuplicateSlugIsAFieldErrorOnCreateAndRename) {
  const auto a = CreateModel("alpha");
  const auto b = CreateModel("beta");
  const std::map<std::string, std::string, std::less<>> taken{{"slug", "Slug sudah dipakai model lain."}};

  ModelBundle dup;
  dup.Model = Model("alpha");
  EXPECT_EQ(FieldsOf(Run(svc_->CreateModelBundle("x", dup))), taken);

  EXPECT_EQ(FieldsOf(Run(svc_->UpdateModel(b.ID, Model("alpha"), std::nullopt, "x"))), taken);
  // The model keeps its own slug here, so the uniqueness check has to leave out the row being
  // saved. Otherwise no model could be edited without a new slug.
  auto same = Run(svc_->UpdateModel(a.ID, Model("alpha"), std::nullopt, "x"));
  EXPECT_TRUE(same.has_value()) << same.error().message();
}

TEST_F(ModelsTest, ConcurrentCreatesOfOneSlugLeaveOneModelAndFieldErrors) {
  // Every save checks the slug before the insert; the ones that lose the
  // race to the unique index must still get the slug message.
  std::vector<Task<Result<sqlcgen::Model>>> saves;
  // The tasks are collected first and then run together, so that their checks and inserts can
  // overlap.
  for (int i = 0; i < 6; ++i) {
    ModelBundle b;
    b.Model = Model("raced");
    saves.push_back(svc_->CreateModelBundle("admin", std::move(b)));
  }
  auto results = Run(qv::testing::All(std::move(saves)));
  int created = 0;
  // Which save wins is left open. The loop counts the successes and asks the same slug message of
  // every other result, so a raw unique violation from the database would fail here.
  for (auto& r : results) {
    if (r) {
      ++created;
      continue;
    }
    EXPECT_EQ(FieldsOf(r),
              (std::map<std::string, std::string, std::less<>>{{"slug", "Slug sudah dipakai model lain."}}))
        << r.error().message();
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM models WHERE slug = 'raced'"), 1);
}

// UpdateModel compares the rates and writes history only for a real change, while SetModelRate
// writes a row each time it succeeds. The count is followed step by step from the one row that
// creation leaves.
TEST_F(ModelsTest, HistoryOnlyWhenARateReallyChanges) {
  const auto m = CreateModel("rated", "2.5");
  // The count is queried again at each call, so the same expression can be used after every step.
  auto history = [&] { return Count("SELECT count(*) FROM model_rate_history WHERE model_id = '" + m.ID + "'"); };
  ASSERT_EQ(history(), 1);

  // The rates are compared as decimals, not as text, so 2.50 equals the stored 2.5.
  auto renamed = Model("rated", "2.50");
  renamed.DisplayName = "Renamed";
  ASSERT_TRUE(Run(svc_->UpdateModel(m.ID, renamed, std::nullopt, "admin")).has_value());
  EXPECT_EQ(history(), 1) << "a new name and 2.5 -> 2.50 change no rate";

  // The rate moves from 2.5 to 3, which adds the second row. The actor is a single blank, which is
  // stored as NULL and not as an empty name.
  ASSERT_TRUE(Run(svc_->UpdateModel(m.ID, Model("rated", "3"), std::nullopt, " ")).has_value());
  EXPECT_EQ(history(), 2);
  // The filter on UPDATE finds a single row, since the rename above wrote none. The coalesce turns
  // a missing actor into text that can be compared.
  EXPECT_EQ(Scalar("SELECT coalesce(changed_by, 'NULL') FROM model_rate_history WHERE source = 'UPDATE'"), "NULL");

  ASSERT_TRUE(Run(svc_->SetModelRate(m.ID, "in", Dec("3"), "admin")).has_value());
  EXPECT_EQ(history(), 3) << "an inline edit is recorded even without a change";

  // Newest first; a limit below 1 means 20.
  auto rows = Run(svc_->ModelRateHistory(m.ID, 0));
  ASSERT_TRUE(rows.has_value());
  // All three rows come back although the limit passed was 0: the creation, the update and the
  // inline edit.
  ASSERT_EQ(rows->size(), 3u);
  // The inline edit was the last change, so it must come first in the list.
  EXPECT_EQ(rows->front().Source, sqlcgen::RateChangeSource::INLINE);
}

// Each refused edit must leave the version and the history alone. The test ends with one valid
// edit, to show that the same model does accept a change.
TEST_F(ModelsTest, RateEditsRefuseBadInputBeforeChanging) {
  const auto m = CreateModel("edit");
  const auto v0 = Version();
  // Rates too large for the catalog get the same message as text that is no number. The last case
  // has both an unknown id and an unknown component and expects no rows, so the model is looked up
  // before the component is judged.
  struct Case {
    std::string id, component, rate;
    std::string want;  // field message, or "no rows"
  } cases[] = {
      {m.ID, "input", "1", "Komponen tarif tidak dikenal."},
      {m.ID, "in", "-0.000001", "Tarif tidak boleh negatif."},
      {m.ID, "out", "2e12", "Tarif harus berupa angka dolar, contoh 0.30."},
      {m.ID, "per_image", "1e400", "Tarif harus berupa angka dolar, contoh 0.30."},
      {"missing", "input", "1", "no rows"},
  };
  for (const auto& c : cases) {
    auto r = Run(svc_->SetModelRate(c.id, c.component, Dec(c.rate), "admin"));
    ASSERT_FALSE(r.has_value()) << c.component;
    if (c.want == "no rows") {
      EXPECT_TRUE(db::IsNoRows(r.error())) << r.error().message();
    } else {
      EXPECT_EQ(FieldsOf(r).at("rate"), c.want);
    }
  }
  EXPECT_TRUE(db::IsNoRows(Run(svc_->ApplyMarketRate("missing", Dec("1"), Dec("1"), Dec("1"), "a")).error()));
  // One negative rate among three refuses the whole set, although the other two are valid.
  EXPECT_EQ(FieldsOf(Run(svc_->ApplyMarketRate(m.ID, Dec("1"), Dec("-1"), Dec("1"), "a"))).at("rate"),
            "Tarif tidak boleh negatif.");
  // The single row is the one written when the model was created.
  EXPECT_EQ(Count("SELECT count(*) FROM model_rate_history"), 1);
  EXPECT_EQ(Version(), v0);

  auto market = Run(svc_->ApplyMarketRate(m.ID, Dec("4"), Dec("5"), Dec("6"), "a"));
  ASSERT_TRUE(market.has_value());
  // The newest row is taken by effective_at, with the id to settle equal times. The third rate
  // passed, 6, is the one per image.
  EXPECT_EQ(Scalar("SELECT source || ' ' || rate_per_image FROM model_rate_history ORDER BY effective_at DESC, id "
                   "LIMIT 1"),
            "MARKET 6.000000");
  EXPECT_EQ(Version(), v0 + 1);
}

// An update of a model with its details is all or nothing, whether the details are refused by a
// check or by the database after other writes.
TEST_F(ModelsTest, FailedUpdateLeavesTheModelAsItWas) {
  const auto m = CreateModel("stable", "1");
  const auto v0 = Version();
  auto changed = Model("stable-renamed", "9");
  ModelDetailInput bad;
  bad.License = std::string(81, 'l');  // the column holds 80: refused before any write
  // The new slug and rate are valid on their own. The overlong license still has to stop them, so
  // the details are checked before the model is written.
  EXPECT_EQ(FieldsOf(Run(svc_->UpdateModel(m.ID, changed, bad, "admin"))),
            (Fields{{"license", "Lisensi maksimal 80 karakter."}}));
  EXPECT_EQ(FieldsOf(Run(svc_->SaveModelDetail(m.ID, bad))), (Fields{{"license", "Lisensi maksimal 80 karakter."}}));
  // The detail write fails last, inside the database: nothing stays.
  RefuseInserts("model_details");
  // An empty detail passes every check, so this call does get as far as writing. The new slug, the
  // new rate and the history row for 1 to 9 all have to go with the rollback.
  auto r = Run(svc_->UpdateModel(m.ID, changed, ModelDetailInput{}, "admin"));
  ASSERT_FALSE(r.has_value());
  // Slug and rate are read together, since either one left behind would mean a partial update.
  EXPECT_EQ(Scalar("SELECT slug || ' ' || rate_in FROM models WHERE id = '" + m.ID + "'"), "stable 1.000000");
  EXPECT_EQ(Count("SELECT count(*) FROM model_rate_history"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM model_details"), 0);
  EXPECT_EQ(Version(), v0);

  EXPECT_TRUE(db::IsNoRows(Run(svc_->UpdateModel("missing", Model("x"), std::nullopt, "a")).error()));
}

// SetModelActive may change only the active flag. The row after switching off and on again is
// compared field by field with the one returned at creation.
TEST_F(ModelsTest, SwitchingOffAndOnKeepsEveryField) {
  auto in = Model("switch", "1.25");
  in.Description = "about";
  ModelBundle b;
  b.Model = in;
  auto m = Run(svc_->CreateModelBundle("a", b)).value();
  const auto v0 = Version();
  auto off = Run(svc_->SetModelActive(m.ID, false));
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->Active);
  auto on = Run(svc_->SetModelActive(m.ID, true)).value();
  EXPECT_EQ(on.Slug, m.Slug);
  EXPECT_EQ(on.DisplayName, m.DisplayName);
  EXPECT_EQ(on.Description, m.Description);
  EXPECT_EQ(on.Vendor, m.Vendor);
  EXPECT_EQ(on.RateIn, m.RateIn);
  // Switching writes no rate history, so only the row from creation is there.
  EXPECT_EQ(Count("SELECT count(*) FROM model_rate_history"), 1);
  // Each of the two switches counts as one change.
  EXPECT_EQ(Version(), v0 + 2);
  EXPECT_TRUE(db::IsNoRows(Run(svc_->SetModelActive("missing", true)).error()));
}

// A switch and a rate save of one model at the same moment, 40 times:
// neither change is lost, and the rate history has the rate the model
// bills.
TEST_F(ModelsTest, ASwitchNeverUndoesARateSavedAtTheSameMoment) {
  const auto m = CreateModel("toggled", "1");
  // This holds the state the model should be in after the round. It is flipped only once both
  // changes have succeeded.
  bool active = m.Active;
  for (int round = 0; round < 40; ++round) {
    // Rounds 0 to 39 give the rates 2 to 41. None equals the starting rate of 1 or an earlier one,
    // so each round must leave exactly one history row with its rate.
    const std::string rate = std::to_string(round + 2);
    std::vector<Task<Result<sqlcgen::Model>>> changes;
    changes.push_back(svc_->SetModelActive(m.ID, !active));
    changes.push_back(svc_->SetModelRate(m.ID, "in", Dec(rate), "admin"));
    // Odd rounds put the rate save first, so each kind of change leads in half of the rounds.
    if (round % 2 == 1) std::swap(changes[0], changes[1]);
    for (auto& r : Run(qv::testing::All(std::move(changes)))) ASSERT_TRUE(r.has_value()) << r.error().message();
    active = !active;
    // Both changes are read from one row. After round 0 the text must be 2.000000 false, because
    // the model starts active. A save that wrote back a stale copy of the whole row would lose one
    // of the two.
    EXPECT_EQ(Scalar("SELECT rate_in::text || ' ' || active FROM models WHERE id = '" + m.ID + "'"),
              Dec(rate).Round(6).String() + (active ? " true" : " false"))
        << "round " << round;
    EXPECT_EQ(Count("SELECT count(*) FROM model_rate_history WHERE model_id = '" + m.ID + "' AND rate_in = " + rate),
              1)
        << "round " << round;
  }
}

TEST_F(ModelsTest, DetailsReadsAndListing) {
  const auto m = CreateModel("detailed");
  // A model without details is not an error. The call succeeds and the value inside it is empty,
  // hence the two separate checks.
  auto none = Run(svc_->ModelDetail(m.ID));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Details can be saved only for a model that exists.
  EXPECT_TRUE(db::IsNoRows(Run(svc_->SaveModelDetail("missing", {})).error()));

  ModelDetailInput d;
  d.ParameterCount = Dec("8000");
  // An icon of blanks is stored as absent, which the read below confirms.
  d.Icon = "  ";
  ASSERT_TRUE(Run(svc_->SaveModelDetail(m.ID, d)).has_value());
  auto got = Run(svc_->ModelDetail(m.ID)).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ParameterCount, Dec("8000"));
  EXPECT_FALSE(got->Icon.has_value());
  EXPECT_TRUE(got->Capabilities.empty());

  CreateModel("other");
  // The search text is trimmed and compared without regard to case, so this finds detailed and
  // leaves out other.
  auto page = Run(svc_->ListModels("  DETAIL ", 1, 10)).value();
  EXPECT_EQ(page.Total, 1);
  ASSERT_EQ(page.Rows.size(), 1u);
  // A page past the end has no rows, but Total still counts every match, so a caller can find its
  // way back to a valid page.
  auto past = Run(svc_->ListModels("", 5, 10)).value();
  EXPECT_TRUE(past.Rows.empty());
  EXPECT_EQ(past.Total, 2);

  auto stats = Run(svc_->Stats()).value();
  EXPECT_EQ(stats.Models, 2);
  EXPECT_EQ(stats.ActiveModels, 2);
  EXPECT_TRUE(Run(svc_->ModelTokenTotals({})).value().empty());
}

// The token totals of the model list come from rolled-up days plus the
// recent rows; whatever the state of the roll-up, they equal the sum of
// every usage row.
TEST_F(ModelsTest, TokenTotalsStayExactAcrossTheDailyRollUp) {
  const auto a = CreateModel("a");
  const auto b = CreateModel("b");
  // The usage rows below name this user and this organization, so both are inserted first. The
  // user comes before the organization it owns.
  Exec("INSERT INTO users (id, email) VALUES ('tu', 'tu@x')");
  Exec("INSERT INTO organizations (id, name, slug, type, owner_id) VALUES ('to', 'T', 't', 'PERSONAL', 'tu')");
  // The ages fall on both sides of the roll-up's edge. Rows two or more days old belong to the
  // summed days, and those of yesterday and today are read from the log itself.
  struct Row {
    std::string model;
    int days_ago, tokens_in, tokens_out;
  } rows[] = {{a.ID, 400, 10, 5}, {a.ID, 30, 100, 50}, {a.ID, 2, 1000, 0}, {a.ID, 1, 7, 3},
              {a.ID, 0, 20000, 1}, {b.ID, 3, 4, 4},    {b.ID, 0, 1, 1}};
  int n = 0;
  for (const auto& r : rows) {
    Exec("INSERT INTO usage_logs (id, request_id, user_id, organization_id, model_id, usage_source, commit_trigger, "
         "tokens_in, tokens_out, credits_charged, outcome, created_at) VALUES ('r" + std::to_string(++n) + "', 'r" +
         std::to_string(n) + "', 'tu', 'to', '" + r.model + "', 'PROVIDER', 'ON_FINISH', " + std::to_string(r.tokens_in) +
         ", " + std::to_string(r.tokens_out) + ", 0, 'SUCCESS', now() - interval '" + std::to_string(r.days_ago) +
         " days')");
  }
  // For a the sum is 15 + 150 + 1000 + 10 + 20001 = 21176, and for b it is 8 + 2 = 10. With the
  // roll-up up to date, 1165 of a's tokens come from summed days and 20011 from recent rows.
  const std::map<std::string, std::int64_t> want{{a.ID, 21176}, {b.ID, 10}};
  // The states a roll-up may be found in: never run, weeks behind, up to
  // date (the days already summed must not count twice).
  const std::pair<std::string, std::string> states[] = {
      {"never run", "DATE '1970-01-01'"}, {"weeks behind", "current_date - 20"}, {"up to date", ""}};
  for (const auto& [state, through] : states) {
    // The sums after the chosen day are deleted and the marker is set back to that day, so the two
    // agree again. The empty text of the last state leaves everything as the state before it
    // ended.
    if (!through.empty()) {
      Exec("DELETE FROM model_token_days WHERE day > " + through);
      Exec("UPDATE usage_rollup SET rolled_through = " + through);
    }
    // The second round asks again with nothing changed in between. If the first had summed a day
    // without moving the marker, that day would now count twice.
    for (int round = 0; round < 2; ++round) {
      // An id without usage is left out of the result and does not appear with a zero.
      EXPECT_EQ(Run(svc_->ModelTokenTotals({a.ID, b.ID, "nobody"})).value(), want) << state << " round " << round;
    }
    // Nothing but ModelTokenTotals has run since the marker was set back, so the call itself must
    // bring the roll-up forward, and no further than two days ago.
    EXPECT_EQ(Scalar("SELECT (rolled_through = current_date - 2)::text FROM usage_rollup"), "true") << state;
  }
  // Rows of the last two days are never rolled up: a call finishing after
  // midnight may still write into yesterday.
  EXPECT_EQ(Scalar("SELECT count(*) FROM model_token_days WHERE day >= current_date - 1"), "0");
}

TEST_F(ModelsTest, MarketRatesApplyTogetherOrNotAtAll) {
  const auto a = CreateModel("a", "1");
  const auto b = CreateModel("b", "2");
  const auto v0 = Version();
  // Only the input rate differs between targets. The output rate is 20 in each of them, where the
  // models start at 2.
  auto rates = [](std::string_view in) { return ModelRates{Dec(in), Dec("20"), Dec("0")}; };

  // One target the catalog cannot take, or one model that is gone, and
  // the others are not written either.
  const std::vector<ModelRateTarget> failing[] = {
      {{a.ID, rates("10")}, {b.ID, rates("1e12")}},
      {{a.ID, rates("10")}, {b.ID, rates("-1")}},
      {{a.ID, rates("10")}, {"gone", rates("10")}},
      {{a.ID, rates("10")}, {a.ID, rates("11")}},
  };
  // In each list the first target would be valid alone. The second is too large, negative, for an
  // unknown model, or a second and different rate for the same model.
  for (const auto& targets : failing) {
    auto r = Run(svc_->ApplyMarketRates(targets, "admin-1"));
    EXPECT_FALSE(r.has_value()) << targets.back().ModelID;
  }
  // The rates are joined in slug order, a before b, and must still be the ones given at creation.
  EXPECT_EQ(Scalar("SELECT string_agg(rate_in::text, ' ' ORDER BY slug) FROM models"), "1.000000 2.000000");
  EXPECT_EQ(Count("SELECT count(*) FROM model_rate_history WHERE source = 'MARKET'"), 0);
  EXPECT_EQ(Version(), v0);

  // The targets are passed with b first, while the checks below find each change by its model id
  // or sort by slug. The order of the returned list is therefore not relied on.
  auto r = Run(svc_->ApplyMarketRates({{b.ID, rates("30")}, {a.ID, rates("10")}}, "admin-1"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  for (const auto& c : *r) {
    const bool is_a = c.ModelID == a.ID;
    // Each change carries the rates from before and after, so the caller can show both without
    // another read.
    EXPECT_EQ(c.Before.In, Dec(is_a ? "1" : "2")) << c.ModelID;
    EXPECT_EQ(c.After.In, Dec(is_a ? "10" : "30")) << c.ModelID;
    EXPECT_EQ(c.Before.Out, Dec("2")) << c.ModelID;
  }
  EXPECT_EQ(Scalar("SELECT string_agg(rate_in || '/' || rate_out, ' ' ORDER BY slug) FROM models"),
            "10.000000/20.000000 30.000000/20.000000");
  EXPECT_EQ(Scalar("SELECT string_agg(h.rate_in || ':' || h.changed_by, ' ' ORDER BY m.slug) FROM model_rate_history h "
                   "JOIN models m ON m.id = h.model_id WHERE h.source = 'MARKET'"),
            "10.000000:admin-1 30.000000:admin-1");
  // Two models changed in one call, and the version still moves by one.
  EXPECT_EQ(Version(), v0 + 1);
}

// In a LIKE pattern, percent and underscore are wildcards and the backslash is the escape, so the
// search has to escape all three. The names below are chosen so that a missing escape gives a
// different count.
TEST_F(ModelsTest, SearchesMatchTheTypedTextLiterally) {
  CreateModel("rate-50pct");
  CreateModel("plain_name");
  CreateModel("plainxname");
  CreateModel("back-slash");
  // The slug holds no backslash, so only the display name can match a search for one. The same
  // goes for the percent sign in the next statement.
  Exec("UPDATE models SET display_name = 'Back \\ Slash' WHERE slug = 'back-slash'");
  Exec("UPDATE models SET display_name = 'Half 50% off' WHERE slug = 'rate-50pct'");
  CreateAccount(Account("Team_A"));
  // This name differs from Team_A only where the underscore stands, so an underscore taken as a
  // wildcard would count both accounts.
  CreateAccount(Account("TeamXA"));
  struct Case {
    std::string search;
    std::int64_t models, accounts;
  } cases[] = {
      {"%", 1, 0}, {"50%", 1, 0}, {"_", 1, 1}, {"n_n", 1, 0}, {"\\", 1, 0}, {"", 4, 2}, {"PLAIN", 2, 0},
  };
  // Unescaped, a lone percent sign would count all 4 models and not 1, and n_n would match
  // plainxname as well as plain_name. The empty search matches everything, and PLAIN shows that
  // case is ignored.
  for (const auto& c : cases) {
    EXPECT_EQ(Run(svc_->ListModels(c.search, 1, 10)).value().Total, c.models) << Quote(c.search);
    EXPECT_EQ(Run(svc_->ListAccounts(c.search, 1, 10)).value().Total, c.accounts) << Quote(c.search);
  }
}

TEST_F(ModelsTest, DeleteCountsEvenForAMissingId) {
  const auto m = CreateModel("gone");
  const auto v0 = Version();
  ASSERT_TRUE(Run(svc_->DeleteModel(m.ID)).has_value());
  // Deleting an id that is already gone succeeds and still raises the version, which makes two
  // steps in all.
  ASSERT_TRUE(Run(svc_->DeleteModel(m.ID)).has_value());
  // The history of a model goes away with the model.
  EXPECT_EQ(Count("SELECT count(*) FROM model_rate_history"), 0);
  EXPECT_EQ(Version(), v0 + 2);
}

}  // namespace
}  // namespace qv::catalog::testing
