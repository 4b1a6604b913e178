// Upstream accounts: sealed keys, rotation, status and circuit reset.
#include "catalog/service/fixture.hpp"
#include "platform/crypto/mask.hpp"

namespace qv::catalog::testing {
namespace {

using Fields = std::map<std::string, std::string, std::less<>>;

class AccountsTest : public CatalogTest {
protected:
  // Reads the column by plain SQL instead of through the service, so a test sees exactly what is
  // stored. The id is pasted into the statement, which suits ids the service has just returned.
  std::string StoredKey(const std::string& id) { return Scalar("SELECT api_key FROM ai_accounts WHERE id = '" + id + "'"); }
};

TEST_F(AccountsTest, KeyIsSealedAndOnlyMaskedBack) {
  auto in = Account("Main", "openai", "  ");
  // The blanks must be trimmed before sealing, or the decrypted text below would still carry them.
  in.APIKey = "  sk-live-abcdef0123456789  ";
  in.CustomHeaders = {{"X-Org", "acme"}};
  in.StripBodyKeys = {"user"};
  const auto acc = CreateAccount(in);
  const std::string stored = StoredKey(acc.ID);
  EXPECT_EQ(stored.find("sk-live"), std::string::npos);
  EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;
  EXPECT_EQ(svc_->Keys().Decrypt(stored).value(), "sk-live-abcdef0123456789");
  // The bullet is one character but three bytes in UTF-8, hence the substr of 3. The last four
  // characters of the key stay readable behind the mask.
  EXPECT_EQ(crypto::MaskCiphertext(svc_->Keys(), acc.ApiKey).substr(0, 3), "•");
  EXPECT_TRUE(crypto::MaskCiphertext(svc_->Keys(), acc.ApiKey).ends_with("6789"));
  // A base URL of nothing but blanks is stored as SQL NULL; coalesce turns that into a word the
  // text result can show.
  EXPECT_EQ(Scalar("SELECT coalesce(base_url, 'NULL') FROM ai_accounts"), "NULL");
  EXPECT_EQ(acc.Status, sqlcgen::AiAccountStatus::ACTIVE);
  EXPECT_EQ(acc.CircuitState, sqlcgen::CircuitState::CLOSED);
}

// Name and key are both blank at first, yet just the name is reported. Once the name is valid, the
// same blank key gets its own message, and neither attempt leaves a row.
TEST_F(AccountsTest, KeyMessageComesOnlyOnceTheRestIsValid) {
  auto in = Account("  ");
  in.APIKey = "   ";
  EXPECT_EQ(FieldsOf(Run(svc_->CreateAccount(in))), (Fields{{"name", "Nama akun wajib diisi."}}));
  in.Name = "Named";
  EXPECT_EQ(FieldsOf(Run(svc_->CreateAccount(in))),
            (Fields{{"api_key", "API key wajib diisi saat membuat akun baru."}}));
  EXPECT_EQ(Count("SELECT count(*) FROM ai_accounts"), 0);
}

TEST_F(AccountsTest, UpdateAndStatusNeverTouchKeyOrSettings) {
  auto in = Account("Main", "anthropic", "https://api.example/");
  in.Icon = "star";
  in.CustomHeaders = {{"X-A", "1"}};
  in.StripBodyKeys = {"metadata"};
  in.StripHeaders = {"X-Drop"};
  const auto acc = CreateAccount(in);
  const std::string key = StoredKey(acc.ID);

  auto upd = in;
  upd.Name = "Renamed";
  // UpdateAccount takes the same input type as CreateAccount but must ignore this key; replacing a
  // key goes through RotateAccountKey.
  upd.APIKey = "sk-other-key-999999999";
  ASSERT_TRUE(Run(svc_->UpdateAccount(acc.ID, upd)).has_value());
  EXPECT_EQ(StoredKey(acc.ID), key);

  // The call is given just an id and a status, so the settings checked below must come from the
  // stored row. Saving the status as a full update from blank input would wipe them.
  auto off = Run(svc_->SetAccountStatus(acc.ID, "DISABLED"));
  ASSERT_TRUE(off.has_value()) << off.error().message();
  EXPECT_EQ(off->Status, sqlcgen::AiAccountStatus::DISABLED);
  EXPECT_EQ(off->BaseUrl, "https://api.example/");
  EXPECT_EQ(off->Icon, "star");
  EXPECT_EQ(wire::StringRecordFrom(off->CustomHeaders), (wire::HeaderMap{{"X-A", "1"}}));
  EXPECT_EQ(wire::StringListFrom(off->StripBodyKeys), std::vector<std::string>{"metadata"});
  EXPECT_EQ(wire::StringListFrom(off->StripHeaders), std::vector<std::string>{"X-Drop"});
  EXPECT_EQ(StoredKey(acc.ID), key);

  // Status text is matched by case: "active" fails validation, while "ACTIVE" with an unknown id
  // gets as far as the lookup and reports no rows.
  EXPECT_EQ(FieldsOf(Run(svc_->SetAccountStatus(acc.ID, "active"))),
            (Fields{{"status", "Status harus ACTIVE atau DISABLED."}}));
  EXPECT_TRUE(db::IsNoRows(Run(svc_->SetAccountStatus("missing", "ACTIVE")).error()));
  EXPECT_TRUE(db::IsNoRows(Run(svc_->UpdateAccount("missing", in)).error()));
}

TEST_F(AccountsTest, RotateKey) {
  const auto acc = CreateAccount(Account("Main"));
  const std::string before = StoredKey(acc.ID);
  // The counter must stay at v0 through the blank key and the missing account, then rise by
  // exactly one for the rotation that succeeds.
  const auto v0 = Version();

  EXPECT_EQ(FieldsOf(Run(svc_->RotateAccountKey(acc.ID, "    "))), (Fields{{"api_key", "API key baru wajib diisi."}}));
  EXPECT_EQ(StoredKey(acc.ID), before);

  // A missing account is reported, not answered with a success that
  // changed nothing.
  auto missing = Run(svc_->RotateAccountKey("missing", "sk-new-key-123456789"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(db::IsNoRows(missing.error()));
  EXPECT_EQ(Version(), v0);

  ASSERT_TRUE(Run(svc_->RotateAccountKey(acc.ID, " sk-new-key-123456789 ")).has_value());
  EXPECT_EQ(svc_->Keys().Decrypt(StoredKey(acc.ID)).value(), "sk-new-key-123456789");
  EXPECT_EQ(Version(), v0 + 1);
}

TEST_F(AccountsTest, CircuitResetClearsDatabaseAndRedis) {
  const auto acc = CreateAccount(Account("Main"));
  // Trips the account by hand, including last_error and DISABLED, two values the reset has to
  // leave alone.
  Exec("UPDATE ai_accounts SET circuit_state = 'OPEN', failure_count = 5, cooldown_until = now() + interval '1 hour', "
       "last_error = 'boom', last_error_at = now(), status = 'DISABLED' WHERE id = '" + acc.ID + "'");
  const std::string record = rdb_->Tagged(acc.ID, "circuit");
  const std::string probe = rdb_->Tagged(acc.ID, "probe");
  // Both keys are written first, so their absence at the end proves a removal and not that they
  // never existed.
  ASSERT_TRUE(Run(rdb_->SetString(record, R"({"state":"OPEN"})", Duration{})).has_value());
  ASSERT_TRUE(Run(rdb_->SetString(probe, "1", Duration{})).has_value());
  const auto v0 = Version();

  ASSERT_TRUE(Run(svc_->ResetAccountCircuit(acc.ID)).has_value());
  // The breaker fields return to CLOSED, 0 and NULL, but the account is not switched back on.
  // Without coalesce, a NULL cooldown would turn the whole concatenated text into NULL.
  EXPECT_EQ(Scalar("SELECT circuit_state || ' ' || failure_count || ' ' || coalesce(cooldown_until::text, 'NULL') || "
                   "' ' || last_error || ' ' || status FROM ai_accounts"),
            "CLOSED 0 NULL boom DISABLED");
  // value() unwraps the read itself; has_value() then tells whether the key exists.
  EXPECT_FALSE(Run(rdb_->GetString(record)).value().has_value());
  EXPECT_FALSE(Run(rdb_->GetString(probe)).value().has_value());
  EXPECT_EQ(Version(), v0 + 1);
}

TEST_F(AccountsTest, DeleteTakesRoutesAndTheirHistory) {
  const auto acc = CreateAccount(Account("Main"));
  const auto m = CreateModel("m1");
  CreateRoute(acc.ID, m.ID);
  // Creating the route wrote this history row, so the zero after the delete is not true from the
  // start.
  ASSERT_EQ(Count("SELECT count(*) FROM mapping_rate_history"), 1);
  ASSERT_TRUE(Run(svc_->DeleteAccount(acc.ID)).has_value());
  EXPECT_EQ(Count("SELECT count(*) FROM ai_account_models"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM mapping_rate_history"), 0);
  EXPECT_EQ(Run(svc_->AccountMappingCount(acc.ID)).value(), 0);
  // Deleting an account that is already gone succeeds, unlike UpdateAccount and RotateAccountKey,
  // which report no rows.
  EXPECT_TRUE(Run(svc_->DeleteAccount(acc.ID)).has_value());
}

TEST_F(AccountsTest, OptionsAndSearch) {
  CreateAccount(Account("Zeta", "google"));
  CreateAccount(Account("Alpha", "anthropic"));
  // Inserted by SQL to get a wire format without a label of its own: the raw value is kept and the
  // label falls back to that of openai-compatible. The status comes from the column default, which
  // has to be ACTIVE for the last count to reach 3.
  Exec("INSERT INTO ai_accounts (id, name, wire_format, api_key) VALUES ('legacy', 'Mid', 'ollama', 'x')");
  auto opts = Run(svc_->AccountOptions()).value();
  ASSERT_EQ(opts.size(), 3u);
  // Options are sorted by name, not by creation: Alpha, Mid, Zeta.
  EXPECT_EQ(opts[0].Name, "Alpha");
  EXPECT_EQ(opts[0].WireFormatLabel, "Anthropic");
  EXPECT_EQ(opts[1].WireFormat, "ollama");
  EXPECT_EQ(opts[1].WireFormatLabel, wire::WireFormatLabel("openai-compatible"));
  EXPECT_EQ(opts[2].Status, "ACTIVE");

  // The search trims and ignores case, and it looks at the wire format too: "Zeta" does not
  // contain "goog", but "google" does.
  auto page = Run(svc_->ListAccounts(" GOOG ", 1, 10)).value();
  EXPECT_EQ(page.Total, 1);
  ASSERT_EQ(page.Rows.size(), 1u);
  EXPECT_EQ(page.Rows[0].Name, "Zeta");
  // Page 2 at two rows a page holds just the third account, while Total still counts all three.
  auto second = Run(svc_->ListAccounts("", 2, 2)).value();
  EXPECT_EQ(second.Total, 3);
  ASSERT_EQ(second.Rows.size(), 1u);
  EXPECT_EQ(second.Rows[0].Name, "Zeta");

  auto stats = Run(svc_->Stats()).value();
  EXPECT_EQ(stats.Accounts, 3);
  EXPECT_EQ(stats.ActiveAccounts, 3);
}

}  // namespace
}  // namespace qv::catalog::testing
