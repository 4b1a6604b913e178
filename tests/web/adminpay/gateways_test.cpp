// The admin payment gateways page through the whole route table: who may
// use it, secrets kept sealed and never shown, the refused save, the
// enabled/active rules of save, toggle, activate and delete with their
// audit records, and the configuration cache dropped after every change.
#include <gtest/gtest.h>

#include "server/dashboard_client.hpp"
#include "platform/crypto/keyring.hpp"
#include "httpapi/query.hpp"
#include "support/async.hpp"

namespace qv::web::adminpay {
using namespace ::qv::server::testing;
using ::qv::server::Server;
using namespace ::qv::httpapi::testing;
namespace {

class AdminGateways : public Dashboard {
protected:
  void SetUp() override {
    Dashboard::SetUp();
    Sql("DELETE FROM payment_gateway_configs");
    Sql("DELETE FROM admin_audit_logs");
    admin_ = Provision("admin@x.io");
    Sql("UPDATE users SET role = 'ADMIN' WHERE id = $1", {admin_.row.ID});
    user_ = Provision("user@x.io");
  }

  // Posts the form; fields are given decoded and encoded here.
  Answer Save(std::vector<std::pair<std::string, std::string>> fields) {
    QueryValues v;
    for (auto& [k, val] : fields) v[k].push_back(val);
    return Post(admin_, "/admin/gateways", EncodeQuery(v));
  }

  std::string IDOf(const std::string& provider, const std::string& category) {
    return Scalar("SELECT id FROM payment_gateway_configs WHERE provider = $1 AND category = $2::payment_category",
                  {provider, category});
  }
  // "enabled active" as "t f" etc.
  std::string Flags(const std::string& id) {
    return Scalar("SELECT enabled::text || ' ' || is_active::text FROM payment_gateway_configs WHERE id = $1", {id});
  }
  std::string Audit(const std::string& action, const std::string& column) {
    return Scalar("SELECT " + column + " FROM admin_audit_logs WHERE action = $1 ORDER BY created_at DESC LIMIT 1",
                  {action});
  }

  std::string CacheKey() { return rdb_->Key("payment", "configs"); }
  bool Cached() {
    auto v = Run(rdb_->GetString(CacheKey()));
    EXPECT_TRUE(v) << v.error().message();
    return v && v->has_value();
  }

  std::string Open(const std::string& sealed) {
    auto k = crypto::ParseKeyring(cfg_.EncryptionKeys, cfg_.EncryptionActiveKey);
    EXPECT_TRUE(k);
    auto plain = k->Decrypt(sealed);
    EXPECT_TRUE(plain) << plain.error().message();
    return plain ? *plain : "";
  }

  User admin_, user_;
};

TEST_F(AdminGateways, OnlyAdministratorsReachThePageAndItsActions) {
  const auto g = Get(user_, "/admin/gateways");
  EXPECT_NE(g.status, 200);
  EXPECT_FALSE(g.has("Gateway pembayaran"));
  for (const std::string path : {"/admin/gateways", "/admin/gateways/x/toggle", "/admin/gateways/x/activate",
                                 "/admin/gateways/x/delete"}) {
    SCOPED_TRACE(path);
    const auto a = Post(user_, path, "category=DOMESTIC&provider=manual&display_name=Sneaky&enabled=on");
    EXPECT_EQ(a.location.find("notice="), std::string::npos);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM payment_gateway_configs"), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM admin_audit_logs"), "0");

  for (const std::string path : {"/admin/gateways", "/admin/gateways/"}) {
    SCOPED_TRACE(path);
    const auto a = Get(admin_, path);
    ASSERT_EQ(a.status, 200);
    EXPECT_TRUE(a.has("Belum ada konfigurasi gateway."));
    // The empty form: the box ticked, "{}" as settings, every adapter offered.
    EXPECT_TRUE(a.has(">{}</textarea>"));
    EXPECT_TRUE(a.has("name=\"enabled\" value=\"on\" checked"));
    for (std::string_view opt : {"value=\"pakasir\"", "value=\"lemonsqueezy\"", "value=\"manual\"",
                                 "value=\"DOMESTIC\"", "value=\"INTERNATIONAL\"", "value=\"MANUAL\""}) {
      EXPECT_TRUE(a.has(opt)) << opt;
    }
    // Three category cards, none with an active gateway.
    EXPECT_TRUE(a.has("gateway aktif kategori DOMESTIC"));
    EXPECT_TRUE(a.has("gateway aktif kategori MANUAL"));
  }
}

TEST_F(AdminGateways, SecretsAreStoredSealedAndNeverShown) {
  auto a = Save({{"category", "DOMESTIC"},
                 {"provider", "pakasir"},
                 {"display_name", "  QRIS  "},
                 {"secret", "  sk-live-4711  "},
                 {"webhook_secret", "whsec-0815"},
                 {"config", "  {\"project\": \"p1\"}  "},
                 {"enabled", "on"}});
  ASSERT_EQ(a.status, 303);
  EXPECT_EQ(a.location, "/admin/gateways?notice=gateway-saved");
  const std::string id = IDOf("pakasir", "DOMESTIC");
  ASSERT_EQ(id.size(), 24u);
  const std::string sealed = Scalar("SELECT secret_encrypted FROM payment_gateway_configs");
  const std::string sealedHook = Scalar("SELECT webhook_secret_encrypted FROM payment_gateway_configs");
  EXPECT_EQ(Scalar("SELECT count(*) FROM payment_gateway_configs WHERE secret_encrypted LIKE '%sk-live%' OR "
                   "webhook_secret_encrypted LIKE '%whsec%'"),
            "0");
  EXPECT_EQ(Open(sealed), "sk-live-4711");  // trimmed
  EXPECT_EQ(Open(sealedHook), "whsec-0815");
  EXPECT_EQ(Scalar("SELECT display_name || ' ' || config::text FROM payment_gateway_configs"),
            "QRIS {\"project\": \"p1\"}");
  EXPECT_EQ(Flags(id), "true true");  // the category's first usable gateway

  // The page says the secrets are there and shows neither them nor their
  // sealed text; the audit record does the same.
  a = Get(admin_, "/admin/gateways?id=" + id + "&category=DOMESTIC&provider=pakasir&display_name=QRIS");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("secret ✓"));
  EXPECT_TRUE(a.has("webhook ✓"));
  EXPECT_TRUE(a.has("QRIS (pakasir)"));
  EXPECT_TRUE(a.has("name=\"id\" value=\"" + id + "\""));
  for (const std::string& s : {std::string("sk-live-4711"), std::string("whsec-0815"), sealed, sealedHook}) {
    EXPECT_FALSE(a.has(s)) << s;
  }
  const std::string after = Audit("payment.gateway.create", "after::text");
  EXPECT_EQ(Audit("payment.gateway.create", "target_type || ' ' || target_id || ' ' || (before IS NULL)::text"),
            "payment_gateway_config " + id + " true");
  EXPECT_EQ(Audit("payment.gateway.create", "(after->>'has_secret') || (after->>'has_webhook') || (after->>'active')"),
            "truetruetrue");
  for (const std::string& s : {std::string("sk-live"), std::string("whsec"), sealed}) {
    EXPECT_EQ(after.find(s), std::string::npos) << s;
  }
}

TEST_F(AdminGateways, EditKeepsBlankSecretsAndTheRowsIdentity) {
  ASSERT_EQ(Save({{"category", "INTERNATIONAL"},
                  {"provider", "lemonsqueezy"},
                  {"display_name", "Card"},
                  {"secret", "key-one"},
                  {"enabled", "on"}})
                .status,
            303);
  const std::string id = IDOf("lemonsqueezy", "INTERNATIONAL");
  const std::string sealed = Scalar("SELECT secret_encrypted FROM payment_gateway_configs");

  // Blank and all-space secrets keep what is stored; a changed category
  // is applied and a changed adapter ignored; an all-space config is
  // stored as "{}".
  auto a = Save({{"id", id},
                 {"category", "MANUAL"},
                 {"provider", "manual"},
                 {"display_name", "Card 2"},
                 {"secret", "   "},
                 {"config", "   "},
                 {"enabled", "on"}});
  EXPECT_EQ(a.location, "/admin/gateways?notice=gateway-saved");
  EXPECT_EQ(Scalar("SELECT category || ' ' || provider || ' ' || display_name || ' ' || config::text || ' ' || "
                   "(webhook_secret_encrypted IS NULL)::text FROM payment_gateway_configs"),
            "MANUAL lemonsqueezy Card 2 {} true");
  EXPECT_EQ(Scalar("SELECT secret_encrypted FROM payment_gateway_configs"), sealed);
  EXPECT_EQ(Audit("payment.gateway.update", "before->>'display_name' || ' > ' || (after->>'display_name')"),
            "Card > Card 2");
  EXPECT_EQ(Audit("payment.gateway.update", "after->>'has_secret'"), "true");

  // A new secret replaces the stored one.
  a = Save({{"id", id}, {"category", "INTERNATIONAL"}, {"provider", "lemonsqueezy"}, {"display_name", "Card 2"},
            {"secret", "key-two"}, {"enabled", "on"}});
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(Open(Scalar("SELECT secret_encrypted FROM payment_gateway_configs")), "key-two");

  // An id that names no row.
  a = Save({{"id", "nope"}, {"category", "MANUAL"}, {"provider", "manual"}, {"display_name", "x"}});
  EXPECT_EQ(a.location, "/admin/gateways?err=not-found");
  EXPECT_EQ(Scalar("SELECT count(*) FROM payment_gateway_configs"), "1");
}

// The edit form opened with a configuration's id shows that row (never its
// secrets), so saving it as shown with a new name changes only the name.
TEST_F(AdminGateways, EditFormStartsFromTheStoredRow) {
  ASSERT_EQ(Save({{"category", "INTERNATIONAL"},
                  {"provider", "lemonsqueezy"},
                  {"display_name", "Card"},
                  {"secret", "key-one"},
                  {"webhook_secret", "hook-one"},
                  {"config", "{\"store_id\": \"77\"}"}})
                .status,
            303);
  const std::string id = IDOf("lemonsqueezy", "INTERNATIONAL");
  ASSERT_EQ(Flags(id), "false false");  // created switched off

  auto a = Get(admin_, "/admin/gateways?id=" + id);
  ASSERT_EQ(a.status, 200);
  for (const std::string shown : {"name=\"id\" value=\"" + id + "\"", std::string("value=\"Card\""),
                                  std::string("value=\"INTERNATIONAL\" selected"),
                                  std::string("value=\"lemonsqueezy\" selected"),
                                  std::string("{&#34;store_id&#34;: &#34;77&#34;}</textarea>"),
                                  std::string("type=\"password\" name=\"secret\""),
                                  std::string("type=\"password\" name=\"webhook_secret\"")}) {
    EXPECT_TRUE(a.has(shown)) << shown;
  }
  EXPECT_FALSE(a.has("name=\"enabled\" value=\"on\" checked"));  // as stored: off
  EXPECT_FALSE(a.has("key-one"));
  EXPECT_FALSE(a.has("hook-one"));

  // The form as shown, renamed: settings, state and secrets stay.
  const std::string sealed = Scalar("SELECT secret_encrypted FROM payment_gateway_configs");
  ASSERT_EQ(Save({{"id", id},
                  {"category", "INTERNATIONAL"},
                  {"provider", "lemonsqueezy"},
                  {"display_name", "Card 2"},
                  {"secret", ""},
                  {"webhook_secret", ""},
                  {"config", "{\"store_id\": \"77\"}"}})
                .location,
            "/admin/gateways?notice=gateway-saved");
  EXPECT_EQ(Scalar("SELECT display_name || ' ' || config::text FROM payment_gateway_configs"),
            "Card 2 {\"store_id\": \"77\"}");
  EXPECT_EQ(Flags(id), "false false");
  EXPECT_EQ(Scalar("SELECT secret_encrypted FROM payment_gateway_configs"), sealed);

  // What the query names replaces the stored value; an unknown id leaves
  // the form as the query fills it.
  a = Get(admin_, "/admin/gateways?id=" + id + "&display_name=Other&enabled=on");
  EXPECT_TRUE(a.has("value=\"Other\""));
  EXPECT_TRUE(a.has("name=\"enabled\" value=\"on\" checked"));
  EXPECT_TRUE(a.has("{&#34;store_id&#34;: &#34;77&#34;}</textarea>"));
  a = Get(admin_, "/admin/gateways?id=missing");
  EXPECT_TRUE(a.has(">{}</textarea>"));
  EXPECT_TRUE(a.has("name=\"enabled\" value=\"on\" checked"));
}

TEST_F(AdminGateways, RefusedSaveShowsMessagesAndTheEnteredValues) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> messages;
    std::vector<std::string> kept;  // the entered values, as the page writes them back
  } cases[] = {
      {"every field wrong",
       {{"category", "domestic"}, {"provider", "Pakasir"}, {"display_name", "  "}, {"config", "[1, 2]"}},
       {"Kategori tidak dikenal.", "Adapter tidak terdaftar.", "Nama tampilan wajib diisi.",
        "Config harus objek JSON yang valid."},
       {">[1, 2]</textarea>"}},
      {"a bare word as config",
       {{"category", "INTERNATIONAL"}, {"provider", "lemonsqueezy"}, {"display_name", " Kept name "},
        {"config", "qris"}},
       {"Config harus objek JSON yang valid."},
       {"value=\"Kept name\"", ">qris</textarea>", "value=\"INTERNATIONAL\" selected",
        "value=\"lemonsqueezy\" selected"}},
      {"text after the object",
       {{"category", "MANUAL"}, {"provider", "manual"}, {"display_name", "x"}, {"config", "{} x"}},
       {"Config harus objek JSON yang valid."},
       {">{} x</textarea>"}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.fields.emplace_back("secret", "typed-secret-77");
    tc.fields.emplace_back("webhook_secret", "typed-hook-88");
    const auto a = Save(tc.fields);
    ASSERT_EQ(a.status, 400);
    for (const auto& m : tc.messages) EXPECT_TRUE(a.has(m)) << m;
    for (const auto& k : tc.kept) EXPECT_TRUE(a.has(k)) << k;
    EXPECT_FALSE(a.has("typed-secret-77"));
    EXPECT_FALSE(a.has("typed-hook-88"));
    // Unticked as posted, and no category cards on a refused save.
    EXPECT_FALSE(a.has("name=\"enabled\" value=\"on\" checked"));
    EXPECT_FALSE(a.has("gateway aktif kategori"));
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM payment_gateway_configs"), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM admin_audit_logs"), "0");

  // A pair another row holds is refused with that row's name under the
  // adapter field; the same pair with the row's own id updates it.
  ASSERT_EQ(Save({{"category", "DOMESTIC"}, {"provider", "manual"}, {"display_name", "Transfer BCA"}}).status, 303);
  const std::string id = IDOf("manual", "DOMESTIC");
  auto a = Save({{"category", "DOMESTIC"}, {"provider", "manual"}, {"display_name", "Second"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.has("Gateway manual untuk kategori Domestik (IDR) sudah ada (Transfer BCA). Ubah gateway itu atau "
                    "pilih provider lain."));
  EXPECT_TRUE(a.has("value=\"Second\""));
  a = Save({{"id", id}, {"category", "DOMESTIC"}, {"provider", "manual"}, {"display_name", "Second"}});
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(Scalar("SELECT string_agg(display_name, ',') FROM payment_gateway_configs"), "Second");

  // Too long for the column: the database refuses it.
  a = Save({{"category", "MANUAL"}, {"provider", "manual"}, {"display_name", std::string(81, 'n')}});
  EXPECT_EQ(a.location, "/admin/gateways?err=gateway");
  EXPECT_EQ(Scalar("SELECT count(*) FROM payment_gateway_configs"), "1");

  // The manual adapter's instruction fields are kept in its settings,
  // beside what the JSON holds; a blank one removes its key. The edit form
  // shows them again.
  a = Save({{"category", "INTERNATIONAL"}, {"provider", "manual"}, {"display_name", "Transfer"},
            {"config", R"({"bank":"lama","note":"x"})"}, {"bank", " BCA "}, {"account_number", "0123456789"},
            {"account_holder", "PT Contoh"}, {"reference", ""}});
  EXPECT_EQ(a.status, 303);
  const std::string transfer = IDOf("manual", "INTERNATIONAL");
  EXPECT_EQ(Scalar("SELECT config::text FROM payment_gateway_configs WHERE id = $1", {transfer}),
            R"({"bank": "BCA", "note": "x", "account_holder": "PT Contoh", "account_number": "0123456789"})");
  a = Get(admin_, "/admin/gateways?id=" + transfer);
  EXPECT_TRUE(a.has("value=\"0123456789\"")) << a.body;
  EXPECT_TRUE(a.has("value=\"PT Contoh\""));
  a = Get(admin_, "/admin/gateways");
  EXPECT_TRUE(a.has("href=\"/admin/gateways?id=" + transfer + "\"")) << "edit link";
  EXPECT_TRUE(a.has("data-confirm=\"Hapus konfigurasi gateway ini?\"")) << "delete asks first";
  Sql("DELETE FROM payment_gateway_configs WHERE id = $1", {transfer});

  // JSON null is accepted as "no settings" and kept as entered.
  a = Save({{"category", "MANUAL"}, {"provider", "manual"}, {"display_name", "Kasir"}, {"config", " null "}});
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(Scalar("SELECT config::text FROM payment_gateway_configs WHERE category = 'MANUAL'"), "null");
}

TEST_F(AdminGateways, EnabledAndActiveFollowEveryAction) {
  ASSERT_EQ(Save({{"category", "DOMESTIC"}, {"provider", "pakasir"}, {"display_name", "QRIS"}, {"enabled", "on"}})
                .status,
            303);
  ASSERT_EQ(Save({{"category", "DOMESTIC"}, {"provider", "manual"}, {"display_name", "Transfer"}, {"enabled", "on"}})
                .status,
            303);
  ASSERT_EQ(Save({{"category", "MANUAL"}, {"provider", "manual"}, {"display_name", "Kasir"}}).status, 303);
  const std::string qris = IDOf("pakasir", "DOMESTIC"), transfer = IDOf("manual", "DOMESTIC"),
                    kasir = IDOf("manual", "MANUAL");
  EXPECT_EQ(Flags(qris), "true true");       // first usable of its category
  EXPECT_EQ(Flags(transfer), "true false");  // the category has one already
  EXPECT_EQ(Flags(kasir), "false false");    // created switched off

  auto post = [&](const std::string& id, std::string_view action) {
    return Post(admin_, "/admin/gateways/" + id + "/" + std::string(action)).location;
  };
  // A switched-off configuration cannot become the active one.
  EXPECT_EQ(post(kasir, "activate"), "/admin/gateways?err=gateway");
  EXPECT_EQ(Flags(kasir), "false false");

  // Activation moves the category's active flag.
  EXPECT_EQ(post(transfer, "activate"), "/admin/gateways?notice=gateway-activated");
  EXPECT_EQ(Flags(qris), "true false");
  EXPECT_EQ(Flags(transfer), "true true");
  EXPECT_EQ(Audit("payment.gateway.activate", "target_id || ' ' || (before->>'active') || ' ' || (after->>'active')"),
            transfer + " false true");
  auto page = Get(admin_, "/admin/gateways");
  EXPECT_TRUE(page.has("Transfer (manual)"));
  EXPECT_TRUE(page.has("gateway aktif</span>"));

  // Switching the active one off leaves it inactive; on again, not active.
  EXPECT_EQ(post(transfer, "toggle"), "/admin/gateways?notice=gateway-toggled");
  EXPECT_EQ(Flags(transfer), "false false");
  // The snapshot is the toggle statement's row, before the flag is cleared.
  EXPECT_EQ(Audit("payment.gateway.toggle", "(before->>'enabled') || ' ' || (after->>'enabled') || ' ' || "
                                            "(after->>'active')"),
            "true false true");
  EXPECT_EQ(post(transfer, "toggle"), "/admin/gateways?notice=gateway-toggled");
  EXPECT_EQ(Flags(transfer), "true false");
  page = Get(admin_, "/admin/gateways");
  EXPECT_FALSE(page.has("Transfer (manual)"));

  // Unticking the box of the active one on save does the same.
  EXPECT_EQ(post(qris, "activate"), "/admin/gateways?notice=gateway-activated");
  EXPECT_EQ(Save({{"id", qris}, {"category", "DOMESTIC"}, {"provider", "pakasir"}, {"display_name", "QRIS"}}).location,
            "/admin/gateways?notice=gateway-saved");
  EXPECT_EQ(Flags(qris), "false false");

  // A configuration an open purchase was made through is kept, and the
  // page says why; once the purchase is closed it can go.
  Sql("INSERT INTO packages (id, title, price_idr, credit_amount) VALUES ('gw-pk', 'Paket', 1000, 10)");
  Sql("INSERT INTO transactions (id, user_id, package_id, category, gateway_config_id, currency, amount, due_at, "
      "auto_fail_at, title) VALUES ('gw-tx', $1, 'gw-pk', 'MANUAL', $2, 'IDR', 1000, now(), now(), 'Paket')",
      {user_.row.ID, transfer});
  EXPECT_EQ(post(transfer, "delete"), "/admin/gateways?err=gateway-in-use");
  page = Get(admin_, "/admin/gateways?err=gateway-in-use");
  EXPECT_TRUE(page.has("masih punya transaksi terbuka")) << page.body;
  EXPECT_EQ(Scalar("SELECT count(*) FROM payment_gateway_configs WHERE id = $1", {transfer}), "1");
  Sql("UPDATE transactions SET status = 'FAILED' WHERE id = 'gw-tx'");

  // Delete takes the row away whatever its state; nothing replaces it.
  EXPECT_EQ(post(transfer, "activate"), "/admin/gateways?notice=gateway-activated");
  EXPECT_EQ(post(transfer, "delete"), "/admin/gateways?notice=gateway-deleted");
  EXPECT_EQ(Scalar("SELECT count(*) FROM payment_gateway_configs WHERE is_active"), "0");
  EXPECT_EQ(Audit("payment.gateway.delete", "target_id || ' ' || (before->>'display_name') || ' ' || "
                                            "(after IS NULL)::text"),
            transfer + " Transfer true");

  // Ids that name no row.
  for (std::string_view action : {"toggle", "activate", "delete"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(post("missing", action), "/admin/gateways?err=not-found");
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM admin_audit_logs WHERE action LIKE 'payment.gateway.%'"), "10");
}

// Administrators activating different configurations of one category at
// the same moment leave exactly one of them active, and none is refused.
TEST_F(AdminGateways, ParallelActivationsLeaveOneActive) {
  for (const char* p : {"pakasir", "manual", "lemonsqueezy"}) {
    ASSERT_EQ(Save({{"category", "DOMESTIC"}, {"provider", p}, {"display_name", p}, {"enabled", "on"}}).status, 303);
  }
  const std::vector<std::string> ids{IDOf("pakasir", "DOMESTIC"), IDOf("manual", "DOMESTIC"),
                                     IDOf("lemonsqueezy", "DOMESTIC")};
  for (int round = 0; round < 48; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Request> reqs;
    reqs.reserve(ids.size());
    for (const auto& id : ids) {
      reqs.push_back(MakeRequest(http::verb::post, "/admin/gateways/" + id + "/activate",
                                 {{"Cookie", Cookie(admin_)}, {"Content-Type", "application/x-www-form-urlencoded"}},
                                 "203.0.113.7:40000", ""));
    }
    std::vector<ResponseWriter> ws(ids.size());
    auto one = [&](std::size_t i) -> Task<int> {
      co_await chain_(reqs[i], ws[i]);
      co_return 0;
    };
    std::vector<Task<int>> all;
    for (std::size_t i = 0; i < ids.size(); ++i) all.push_back(one(i));
    Run(qv::testing::All(std::move(all)));
    for (auto& w : ws) {
      EXPECT_EQ(std::string(w.Header()[http::field::location]), "/admin/gateways?notice=gateway-activated");
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM payment_gateway_configs WHERE is_active"), "1");
  }
}

TEST_F(AdminGateways, EveryChangeDropsTheConfigurationCache) {
  ASSERT_EQ(Save({{"category", "MANUAL"}, {"provider", "manual"}, {"display_name", "Kasir"}, {"enabled", "on"}})
                .status,
            303);
  const std::string id = IDOf("manual", "MANUAL");
  struct Step {
    std::string name;
    std::function<Answer()> run;
    std::string seen;  // what the page shows at once afterwards
  } steps[] = {
      {"save", [&] { return Save({{"id", id}, {"category", "MANUAL"}, {"provider", "manual"},
                                  {"display_name", "Kasir baru"}, {"enabled", "on"}}); },
       "Kasir baru"},
      {"toggle", [&] { return Post(admin_, "/admin/gateways/" + id + "/toggle"); }, "dimatikan"},
      {"toggle back", [&] { return Post(admin_, "/admin/gateways/" + id + "/toggle"); }, "dinyalakan"},
      {"activate", [&] { return Post(admin_, "/admin/gateways/" + id + "/activate"); }, "Kasir baru (manual)"},
      {"create", [&] { return Save({{"category", "DOMESTIC"}, {"provider", "pakasir"}, {"display_name", "QRIS"}}); },
       "QRIS"},
      {"delete", [&] { return Post(admin_, "/admin/gateways/" + id + "/delete"); }, "QRIS"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(Get(admin_, "/admin/gateways").status, 200);  // fills the cache
    ASSERT_TRUE(Cached());
    EXPECT_NE(s.run().location.find("notice="), std::string::npos);
    EXPECT_FALSE(Cached());
    EXPECT_TRUE(Get(admin_, "/admin/gateways").has(s.seen));
  }
  EXPECT_FALSE(Get(admin_, "/admin/gateways").has("Kasir baru"));

  // A failed action leaves the cache alone.
  ASSERT_TRUE(Cached());
  EXPECT_EQ(Post(admin_, "/admin/gateways/missing/toggle").location, "/admin/gateways?err=not-found");
  EXPECT_TRUE(Cached());
}

TEST_F(AdminGateways, SecretThatCannotBeOpenedShowsAsAbsent) {
  ASSERT_EQ(Save({{"category", "MANUAL"}, {"provider", "manual"}, {"display_name", "Kasir"}, {"secret", "s3"}})
                .status,
            303);
  const std::string id = IDOf("manual", "MANUAL");
  Sql("UPDATE payment_gateway_configs SET secret_encrypted = 'v1:not-a-sealed-text'");
  std::vector<std::string> keys{CacheKey()};
  ASSERT_TRUE(Run(rdb_->Del(keys)));
  const auto a = Get(admin_, "/admin/gateways");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("Kasir"));
  EXPECT_FALSE(a.has("secret ✓"));
  EXPECT_FALSE(a.has("not-a-sealed-text"));
  EXPECT_EQ(Post(admin_, "/admin/gateways/" + id + "/toggle").location, "/admin/gateways?notice=gateway-toggled");
  EXPECT_EQ(Audit("payment.gateway.toggle", "before->>'has_secret'"), "true");
}

}  // namespace
}  // namespace qv::web::adminpay
