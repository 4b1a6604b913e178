// Routes and their rate history.
#include "catalog/service/fixture.hpp"

namespace qv::catalog::testing {
namespace {

using Fields = std::map<std::string, std::string, std::less<>>;

// Each test starts with one account and one model and no route between them. Input() describes the
// route that joins the two, and the tests change single fields of it before they call the service.
class RoutesTest : public CatalogTest {
protected:
  void SetUp() override {
    // The base fixture has to be ready first, because CreateAccount and CreateModel below work
    // through it.
    CatalogTest::SetUp();
    acc_ = CreateAccount(Account("Main"));
    model_ = CreateModel("m1");
  }
  // Counts the history of all routes together, so a test can follow it as a running total.
  std::int64_t History() { return Count("SELECT count(*) FROM mapping_rate_history"); }
  // Gives a route that is valid as it stands. The blanks around the remote id show that it is
  // trimmed when stored. The rates stay unset, which means that the route uses the model's rates.
  MappingInput Input() {
    MappingInput in;
    in.AiAccountID = acc_.ID;
    in.ModelID = model_.ID;
    in.RemoteModelID = " remote ";
    in.Active = true;
    return in;
  }

  sqlcgen::AiAccount acc_;
  sqlcgen::Model model_;
};

TEST_F(RoutesTest, CreateWritesRouteAndHistoryInOneTransaction) {
  auto in = Input();
  in.CustomHeaders = {{"X-Route", "1"}};
  in.RateOut = Dec("1.5");
  auto r = Run(svc_->CreateMapping("admin-1", in));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->RemoteModelID, "remote");
  EXPECT_EQ(wire::StringRecordFrom(r->CustomHeaders), (wire::HeaderMap{{"X-Route", "1"}}));
  // An unset rate is stored as NULL and not as 0, and the coalesce makes that visible in the
  // joined text. Only the output rate was given, so the input rate reads NULL.
  EXPECT_EQ(Scalar("SELECT source || ' ' || coalesce(rate_in::text, 'NULL') || ' ' || rate_out || ' ' || changed_by "
                   "FROM mapping_rate_history WHERE mapping_id = '" + r->ID + "'"),
            "CREATE NULL 1.500000 admin-1");

  // When the history row cannot be written the route is not kept either
  // (an actor id longer than its column makes the second insert fail).
  const auto other = CreateModel("m2");
  auto failing = Input();
  // The failing route needs a model of its own. With the first one it would be refused as a
  // duplicate pair before it reached the history insert.
  failing.ModelID = other.ID;
  const auto v0 = Version();
  ASSERT_FALSE(Run(svc_->CreateMapping(std::string(31, 'a'), failing)).has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM ai_account_models WHERE model_id = '" + other.ID + "'"), 0);
  EXPECT_EQ(Version(), v0);
}

TEST_F(RoutesTest, DuplicatePairWritesNothing) {
  ASSERT_TRUE(Run(svc_->CreateMapping("a", Input())).has_value());
  const auto v0 = Version();
  // The message is about the pair but is reported on the account field. The first route, its
  // history row and the version must stay as they were.
  EXPECT_EQ(FieldsOf(Run(svc_->CreateMapping("a", Input()))),
            (Fields{{"ai_account_id", "Akun ini sudah dipetakan ke model tersebut."}}));
  EXPECT_EQ(Count("SELECT count(*) FROM ai_account_models"), 1);
  EXPECT_EQ(History(), 1);
  EXPECT_EQ(Version(), v0);

  // Ids that name nothing are refused with a field message before the
  // insert, never as a database failure.
  struct Case {
    std::string account, model;
    Fields want;
  } cases[] = {
      {"no-such-account", model_.ID, {{"ai_account_id", "Akun tidak ditemukan."}}},
      {acc_.ID, "no-such-model", {{"model_id", "Model tidak ditemukan."}}},
      {"no-such-account", "no-such-model",
       {{"ai_account_id", "Akun tidak ditemukan."}, {"model_id", "Model tidak ditemukan."}}},
  };
  // Account and model are both looked up before the answer is given, so the last case gets both
  // messages at once.
  for (const auto& c : cases) {
    auto bad = Input();
    bad.AiAccountID = c.account;
    bad.ModelID = c.model;
    EXPECT_EQ(FieldsOf(Run(svc_->CreateMapping("a", bad))), c.want) << c.account << " " << c.model;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM ai_account_models"), 1);
  EXPECT_EQ(History(), 1);
}

TEST_F(RoutesTest, SimultaneousCreatesOfOnePairGiveTheDuplicateMessage) {
  // Both pass the pair check before either inserts; the unique index stops
  // the second, which must read as the duplicate pair, not as a failure.
  auto [a, b] = Run(BothOf(svc_->CreateMapping("a", Input()), svc_->CreateMapping("b", Input())));
  // Exactly one of the two must succeed. Which one is left open, so the loser is picked
  // afterwards.
  ASSERT_NE(a.has_value(), b.has_value());
  const auto& lost = a.has_value() ? b : a;
  EXPECT_EQ(FieldsOf(lost), (Fields{{"ai_account_id", "Akun ini sudah dipetakan ke model tersebut."}}))
      << lost.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM ai_account_models"), 1);
  // The losing transaction must not leave a history row without its route.
  EXPECT_EQ(History(), 1);
}

TEST_F(RoutesTest, UpdateRecordsOnlyRateChanges) {
  auto in = Input();
  in.RateIn = Dec("1.5");
  const auto route = Run(svc_->CreateMapping("a", in)).value();
  // The edits add up on the same input, so each step is compared with the one before it. The
  // history is a running total that starts at 1 with the creation. Absent and 0 are different
  // rates, since absent falls back to the model and 0 is free, so going either way writes a row.
  struct Step {
    std::string name;
    std::function<void(MappingInput&)> edit;
    std::int64_t history;
  } steps[] = {
      {"same rates, new remote id", [](MappingInput& m) { m.RemoteModelID = "other"; }, 1},
      {"1.5 -> 1.50", [](MappingInput& m) { m.RateIn = Dec("1.50"); }, 1},
      {"absent -> 0", [](MappingInput& m) { m.RateOut = Dec("0"); }, 2},
      {"0 -> absent", [](MappingInput& m) { m.RateOut.reset(); }, 3},
  };
  for (auto& s : steps) {
    s.edit(in);
    auto r = Run(svc_->UpdateMapping(route.ID, "a", in));
    ASSERT_TRUE(r.has_value()) << s.name << ": " << r.error().message();
    EXPECT_EQ(History(), s.history) << s.name;
  }
  EXPECT_TRUE(db::IsNoRows(Run(svc_->UpdateMapping("missing", "a", Input())).error()));
  // The route exists, so this refusal comes from the check of the fields and not from the lookup.
  auto blank = Input();
  blank.ModelID = "";
  EXPECT_EQ(FieldsOf(Run(svc_->UpdateMapping(route.ID, "a", blank))), (Fields{{"model_id", "Model wajib dipilih."}}));
}

TEST_F(RoutesTest, SwitchingKeepsEverythingAndInlineRateKeepsTheOthers) {
  auto in = Input();
  in.CustomHeaders = {{"X-H", "v"}};
  const auto route = Run(svc_->CreateMapping("a", in)).value();
  // The switch takes only the flag, so the remote id and the headers have to come from the stored
  // row. It is no rate change, and the history stays at 1.
  auto off = Run(svc_->SetMappingActive(route.ID, false, "a"));
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->Active);
  EXPECT_EQ(off->RemoteModelID, "remote");
  EXPECT_EQ(wire::StringRecordFrom(off->CustomHeaders), (wire::HeaderMap{{"X-H", "v"}}));
  EXPECT_EQ(History(), 1);

  auto rated = Run(svc_->SetMappingRate(route.ID, "out", Dec("7"), "a"));
  ASSERT_TRUE(rated.has_value());
  // The rates that were not named stay absent. If they became 0, the route would stop following
  // the model's rates.
  EXPECT_FALSE(rated->RateIn.has_value());
  EXPECT_FALSE(rated->RatePerImage.has_value());
  // A history row holds all three rates as they stand after the edit, not only the one that
  // changed.
  EXPECT_EQ(Scalar("SELECT coalesce(rate_in::text, 'NULL') || ' ' || rate_out || ' ' || "
                   "coalesce(rate_per_image::text, 'NULL') FROM mapping_rate_history WHERE source = 'INLINE'"),
            "NULL 7.000000 NULL");

  // An inline edit of a route accepts the same components and range as one of a model, and reports
  // every fault on the field rate.
  EXPECT_EQ(FieldsOf(Run(svc_->SetMappingRate(route.ID, "input", Dec("1"), "a"))).at("rate"),
            "Komponen tarif tidak dikenal.");
  EXPECT_EQ(FieldsOf(Run(svc_->SetMappingRate(route.ID, "in", Dec("-1"), "a"))).at("rate"),
            "Tarif tidak boleh negatif.");
  EXPECT_EQ(FieldsOf(Run(svc_->SetMappingRate(route.ID, "in", Dec("1e400"), "a"))).at("rate"),
            "Tarif harus berupa angka dolar, contoh 0.30.");
  EXPECT_TRUE(db::IsNoRows(Run(svc_->SetMappingRate("missing", "in", Dec("1"), "a")).error()));
  // One row is from the creation and one from the inline edit. The four refused edits added none.
  EXPECT_EQ(History(), 2);

  ASSERT_TRUE(Run(svc_->DeleteMapping(route.ID)).has_value());
  // The history of a route goes away with it, and deleting the same route again still succeeds.
  EXPECT_EQ(History(), 0);
  EXPECT_TRUE(Run(svc_->DeleteMapping(route.ID)).has_value());
}

}  // namespace
}  // namespace qv::catalog::testing
