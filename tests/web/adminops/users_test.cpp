// The admin operations pages: user list, detail and actions, the settings
// editor, the audit log, the organisation browser and the own provider key
// overview, through the whole router with a signed-in administrator.
#include <gtest/gtest.h>

#include "catalog/wire_format.hpp"
#include "web/adminops/rows.hpp"
#include "server/dashboard_client.hpp"
#include "byok/byok.hpp"
#include "views/adminops/admin_users.hpp"

namespace qv::web::adminops {
using namespace ::qv::server::testing;
using ::qv::server::Server;
using namespace ::qv::httpapi::testing;
namespace {

sqlcgen::Time At(std::int64_t ms) { return sqlcgen::Time(std::chrono::milliseconds(ms)); }

TEST(AdminOpsRows, UserRowShowsOverrideStatusAndName) {
  struct Case {
    std::optional<std::int32_t> override_;
    bool disabled, closed;
    std::optional<std::string> name;
    std::string wantOverride, wantStatus, wantLabel, wantName;
  };
  const Case cases[] = {
      {std::nullopt, false, false, "Ana", "default (75 req/menit)", "ACTIVE", "Aktif", "Ana"},
      {0, false, false, "  ", "default (75 req/menit)", "ACTIVE", "Aktif", "\xE2\x80\x94"},
      {-4, true, false, std::nullopt, "default (75 req/menit)", "DISABLED", "Nonaktif", "\xE2\x80\x94"},
      {100000, true, true, " Bo ", "100.000 req/menit", "CLOSED", "Ditutup", " Bo "},
      {1200, false, true, "x", "1.200 req/menit", "CLOSED", "Ditutup", "x"},
  };
  for (const auto& c : cases) {
    sqlcgen::User u;
    u.ID = "u1";
    u.Email = "a@b.c";
    u.Name = c.name;
    u.RateLimitOverride = c.override_;
    if (c.disabled) u.DisabledAt = At(1000);
    if (c.closed) u.ClosedAt = At(2000);
    const auto r = adminUserRowView(75, u);
    EXPECT_EQ(r.Override, c.wantOverride);
    EXPECT_EQ(r.Status, c.wantStatus);
    EXPECT_EQ(r.StatusLabel, c.wantLabel);
    EXPECT_EQ(r.Name, c.wantName);
  }
  // The default limit is shown without grouping.
  sqlcgen::User u;
  EXPECT_EQ(adminUserRowView(100000, u).Override, "default (100000 req/menit)");
  EXPECT_EQ(views::statusAction("ACTIVE"), "disable");
  for (auto s : {"active", "DISABLED", "CLOSED"}) EXPECT_EQ(views::statusAction(s), "enable") << s;
}

TEST(AdminOpsRows, PrettyJSONSortsEscapesAndKeepsNonObjects) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b":1,"a":"x<y"})", R"({"a":"x\u003cy","b":1})"},
      {R"(  {"z":{"d":1.50,"c":[3, {"y":true,"x":null}]}}  )", R"({"z":{"c":[3,{"x":null,"y":true}],"d":1.5}})"},
      {"[1, 2, 3]", "[1, 2, 3]"},
      {R"("text")", R"("text")"},
      {"null", ""},
      {"   ", ""},
      {"{}", "{}"},
      {"{broken", "{broken"},
      {R"({"s":"a&b>c"})", R"({"s":"a\u0026b\u003ec"})"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(prettyJSON(in), want) << in;

  EXPECT_FALSE(auditDelta("", "null").Has);
  const auto d = auditDelta("", "{}");
  EXPECT_TRUE(d.Has);
  EXPECT_EQ(d.After, "{}");

  const std::tuple<std::string, std::string, std::string> hrefs[] = {
      {"user", "u1", "/admin/users/u1"}, {"model", "m", "/admin/models/m"},
      {"account", "a", "/admin/accounts/a"}, {"mapping", "p", "/admin/mappings/p"},
      {"user", "", ""}, {"config", "rateLimitPerMinute", ""}, {"package", "x", ""},
  };
  for (const auto& [type, id, want] : hrefs) EXPECT_EQ(auditTargetHref(type, id), want) << type;

  sqlcgen::AdminAuditLog row;
  row.Action = "user.enabled";
  row.TargetType = "user";
  row.TargetID = "  ";
  row.AdminID = " ";
  auto r = auditRowView(row);
  EXPECT_EQ(r.AdminEmail, "sistem");
  EXPECT_EQ(r.ActionText, "user.enabled");
  EXPECT_EQ(r.TargetHref, "");
  row.Action = "user.enable";
  EXPECT_EQ(auditRowView(row).ActionText, "Aktifkan pengguna");
}

class AdminOps : public Dashboard {
protected:
  void SetUp() override {
    Dashboard::SetUp();
    admin_ = Provision("root@example.com");
    Sql("UPDATE users SET role = 'ADMIN' WHERE id = $1", {admin_.row.ID});
    user_ = Provision("alice@example.com");
  }

  std::string Audit(const std::string& action, const std::string& column) {
    return Scalar("SELECT " + column + "::text FROM admin_audit_logs WHERE action = $1 ORDER BY created_at DESC LIMIT 1",
                  {action});
  }
  std::string Balance(const std::string& org) {
    return Scalar("SELECT balance::text FROM user_credit_balances WHERE organization_id = $1", {org});
  }
  // A user with no workspace at all.
  std::string Bare(const std::string& email) {
    const std::string id = "bare" + std::to_string(++bare_);
    Sql("INSERT INTO users (id, email) VALUES ($1, $2)", {id, email});
    return id;
  }

  User admin_, user_;
  int bare_ = 0;
};

TEST_F(AdminOps, OnlyAdministratorsReachThePages) {
  const std::vector<std::string> paths = {"/admin/users", "/admin/users/" + admin_.row.ID, "/admin/orgs",
                                         "/admin/byok",  "/admin/config",                 "/admin/audit"};
  for (const auto& path : paths) {
    EXPECT_EQ(Get(user_, path).status, 403) << path;
    EXPECT_EQ(Get(admin_, path).status, 200) << path;
  }
  auto a = Post(user_, "/admin/users/" + user_.row.ID + "/role", "role=ADMIN");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(Scalar("SELECT role::text FROM users WHERE id = $1", {user_.row.ID}), "USER");
}

TEST_F(AdminOps, UserListSearchesTrimmedAndClampsThePage) {
  Provision("bob@example.com");
  Sql("UPDATE users SET name = 'Kali' WHERE email = 'bob@example.com'");
  auto a = Get(admin_, "/admin/users?q=+ALI+");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("alice@example.com"));
  EXPECT_TRUE(a.has("bob@example.com"));  // the name Kali matches
  EXPECT_FALSE(a.has("/admin/users/" + admin_.row.ID));
  EXPECT_TRUE(a.has("kata kunci: ALI"));
  EXPECT_TRUE(a.has("Bersihkan"));

  for (int i = 0; i < 26; ++i) Bare("bulk" + std::to_string(i) + "@example.com");
  auto last = Get(admin_, "/admin/users?q=bulk&page=9");
  EXPECT_TRUE(last.has("Halaman 2 / 2"));
  auto all = Get(admin_, "/admin/users?q=++");
  EXPECT_TRUE(all.has("seluruh pengguna"));
  EXPECT_FALSE(all.has("Bersihkan"));
}

TEST_F(AdminOps, DetailPageMessagesAndUnknownUser) {
  auto none = Get(admin_, "/admin/users/nobody");
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(none.has("Pengguna tidak ditemukan."));

  const std::string path = "/admin/users/" + user_.row.ID;
  const std::pair<std::string, std::string> cases[] = {
      {"?err=role", "Role tidak dikenal."},
      {"?err=not-found", "Data yang diminta tidak ditemukan."},
      {"?notice=tier-reset", "Tier &amp; cooldown rate limit direset."},
  };
  for (const auto& [query, text] : cases) EXPECT_TRUE(Get(admin_, path + query).has(text)) << query;
  auto page = Get(admin_, path);
  EXPECT_TRUE(page.has("alice@example.com"));
  EXPECT_TRUE(page.has(R"(value="disable")"));
  EXPECT_TRUE(page.has("Tier 1"));
}

TEST_F(AdminOps, RoleAndStatusActionsAreAudited) {
  const std::string path = "/admin/users/" + user_.row.ID;
  auto bad = Post(admin_, path + "/role", "role=OWNER");
  EXPECT_EQ(bad.location, path + "?err=role");
  EXPECT_EQ(Post(admin_, "/admin/users/nobody/role", "role=ADMIN").location, "/admin/users/nobody?err=not-found");

  auto ok = Post(admin_, path + "/role", "role=+admin+&reason=promo");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.location, path + "?notice=role");
  EXPECT_EQ(Scalar("SELECT role::text FROM users WHERE id = $1", {user_.row.ID}), "ADMIN");
  EXPECT_EQ(Audit("user.role", "before"), R"({"role": "USER", "email": "alice@example.com"})");
  EXPECT_EQ(Audit("user.role", "after"), R"({"role": "ADMIN", "email": "alice@example.com"})");
  EXPECT_EQ(Audit("user.role", "admin_id"), admin_.row.ID);
  // The select opens on the role the user has now.
  EXPECT_TRUE(Get(admin_, path).has(R"(<option value="ADMIN" selected>)"));

  // Enabling a closed account leaves it closed; the audit still says ACTIVE.
  Sql("UPDATE users SET closed_at = now(), disabled_at = now() WHERE id = $1", {user_.row.ID});
  auto en = Post(admin_, path + "/status", "action=Enable");
  EXPECT_EQ(en.location, path + "?notice=enabled");
  EXPECT_EQ(Scalar("SELECT disabled_at IS NULL FROM users WHERE id = $1", {user_.row.ID}), "t");
  EXPECT_EQ(Audit("user.enabled", "before"), R"({"status": "CLOSED"})");
  EXPECT_EQ(Audit("user.enabled", "after"), R"({"status": "ACTIVE"})");
  EXPECT_TRUE(Get(admin_, path).has("Ditutup"));
  EXPECT_EQ(Post(admin_, path + "/status", "action=pause").location, path + "?err=server");
}

TEST_F(AdminOps, RateLimitOverrideAcceptsOnlyWholeNumbersInRange) {
  const std::string path = "/admin/users/" + user_.row.ID;
  for (std::string bad : {"0", "-5", "100001", "1.5", "abc"}) {
    EXPECT_EQ(Post(admin_, path + "/rate-limit", "limit=" + bad).location, path + "?err=rate-limit") << bad;
  }
  EXPECT_EQ(Post(admin_, path + "/rate-limit", "limit=%2B250").location, path + "?notice=rate-limit");
  EXPECT_EQ(Scalar("SELECT rate_limit_override FROM users WHERE id = $1", {user_.row.ID}), "250");
  EXPECT_EQ(Post(admin_, path + "/rate-limit", "limit=").location, path + "?notice=rate-limit");
  EXPECT_EQ(Scalar("SELECT rate_limit_override FROM users WHERE id = $1", {user_.row.ID}), "");
  EXPECT_EQ(Audit("user.rate_override", "before"), R"({"override": 250})");
  EXPECT_EQ(Audit("user.rate_override", "after"), R"({"override": null})");
}

TEST_F(AdminOps, GrantAddsToTheWorkspaceBalanceOnly) {
  const std::string path = "/admin/users/" + user_.row.ID;
  for (std::string bad : {"", "0", "-3", "abc"}) {
    EXPECT_EQ(Post(admin_, path + "/grant", "amount=" + bad).location, path + "?err=grant") << bad;
  }
  // No balance row yet: the grant creates it.
  Sql("DELETE FROM user_credit_balances WHERE organization_id = $1", {user_.org});
  EXPECT_EQ(Post(admin_, path + "/grant", "amount=25%2C5&reason=promo").location, path + "?notice=grant");
  EXPECT_EQ(Balance(user_.org), "25.500000");
  EXPECT_EQ(Post(admin_, path + "/grant", "amount=1_000").location, path + "?notice=grant");
  EXPECT_EQ(Balance(user_.org), "1025.500000");
  EXPECT_EQ(Scalar("SELECT total_purchased::text FROM user_credit_balances WHERE organization_id = $1", {user_.org}),
            "0.000000");
  EXPECT_EQ(Audit("user.grant_credit", "after"), R"({"org": ")" + user_.org + R"(", "credit": "1.000"})");
  // Too large to store: refused by the database, nothing changes.
  EXPECT_EQ(Post(admin_, path + "/grant", "amount=1234567890123456789012").location, path + "?err=grant-db");
  EXPECT_EQ(Balance(user_.org), "1025.500000");

  const std::string bare = Bare("solo@example.com");
  EXPECT_EQ(Post(admin_, "/admin/users/" + bare + "/grant", "amount=5").location,
            "/admin/users/" + bare + "?err=grant-org");
}

TEST_F(AdminOps, KeyCreationShowsTheKeyOnceAndRevocationChecksTheOwner) {
  const std::string path = "/admin/users/" + user_.row.ID;
  const std::string long_name(61, 'k');
  auto refused = Post(admin_, path + "/keys", "name=" + long_name);
  EXPECT_EQ(refused.status, 200);
  EXPECT_TRUE(refused.has("Nama kunci wajib diisi (maks 60 karakter)."));
  EXPECT_TRUE(refused.has(R"(value=")" + long_name + R"(")"));

  auto made = Post(admin_, path + "/keys", "name=produksi");
  EXPECT_EQ(made.status, 200);
  EXPECT_TRUE(made.has("hanya tampil sekali"));
  const std::string key_id = Scalar("SELECT id FROM api_keys WHERE user_id = $1", {user_.row.ID});
  ASSERT_FALSE(key_id.empty());
  const auto start = made.body.find(R"(id="admin-new-key">)");
  ASSERT_NE(start, std::string::npos);
  const std::string secret = made.body.substr(start + 19, made.body.find('<', start + 19) - start - 19);
  EXPECT_GT(secret.size(), 20u);
  EXPECT_FALSE(Get(admin_, path).has(secret));
  EXPECT_EQ(Audit("user.key_create", "target_id"), key_id);
  EXPECT_EQ(Audit("user.key_create", "after::jsonb->>'user'"), user_.row.ID);

  // Another user's path cannot revoke it.
  auto other = Post(admin_, "/admin/users/" + admin_.row.ID + "/keys/" + key_id + "/revoke");
  EXPECT_EQ(other.location, "/admin/users/" + admin_.row.ID + "?err=key-revoke");
  EXPECT_EQ(Scalar("SELECT revoked_at IS NULL FROM api_keys WHERE id = $1", {key_id}), "t");
  auto rv = Post(admin_, path + "/keys/" + key_id + "/revoke");
  EXPECT_EQ(rv.location, path + "?notice=key-revoked");
  EXPECT_EQ(Scalar("SELECT revoked_at IS NULL FROM api_keys WHERE id = $1", {key_id}), "f");
  EXPECT_TRUE(Get(admin_, path).has("dicabut"));
}

TEST_F(AdminOps, SettingsEditorSavesValidatesAndDropsTheCachedValue) {
  EXPECT_EQ(Run(server_->settings().rateLimitPerMinute()), 75);  // now cached
  auto saved = Post(admin_, "/admin/config", "key=+rateLimitPerMinute+&value=+90+");
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.location, "/admin/config?notice=config-saved");
  EXPECT_EQ(Scalar("SELECT value || ' ' || source FROM system_configs WHERE key = 'rateLimitPerMinute'"), "90 admin");
  EXPECT_EQ(Run(server_->settings().rateLimitPerMinute()), 90);
  EXPECT_EQ(Audit("config.update", "before"), R"({"value": "75"})");
  EXPECT_EQ(Audit("config.update", "after"), R"({"value": "90"})");

  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"byokPlatformFeePercent", "101", "?err=value"},
      {"byokPlatformFeePercent", "100", "?notice=config-saved"},
      {"topupMinUsd", "-1", "?err=value"},
      {"marketMarkupPercent", "12.5", "?notice=config-saved"},
      {"noSuchKey", "1", "?err=key"},
  };
  for (const auto& [key, value, want] : cases) {
    EXPECT_EQ(Post(admin_, "/admin/config", "key=" + key + "&value=" + value).location, "/admin/config" + want)
        << key << "=" << value;
  }

  auto page = Get(admin_, "/admin/config");
  EXPECT_TRUE(page.has("system_configs (admin)"));
  EXPECT_TRUE(page.has("/admin/config?reset=rateLimitPerMinute"));
  EXPECT_TRUE(page.has(R"(placeholder="http(s)://)"));

  // Clearing goes back to the default and says so in the audit.
  EXPECT_EQ(Post(admin_, "/admin/config", "key=webhookGraceMinutes&value=").location,
            "/admin/config?notice=config-saved");
  EXPECT_EQ(Audit("config.update", "after"), R"j({"value": "60 (default)"})j");
  EXPECT_EQ(Get(admin_, "/admin/config?reset=rateLimitPerMinute").location, "/admin/config?notice=config-reset");
  EXPECT_EQ(Run(server_->settings().rateLimitPerMinute()), 75);
  EXPECT_EQ(Get(admin_, "/admin/config?reset=nope").location, "/admin/config?err=key");
  EXPECT_EQ(Get(admin_, "/admin/config?reset=+++").status, 200);
  EXPECT_TRUE(Get(admin_, "/admin/config?err=value&errmsg=raw+text").has("raw text"));
}

TEST_F(AdminOps, AuditLogFiltersExactlyAndPagesToTheLast) {
  for (int i = 0; i < 30; ++i) {
    Sql("INSERT INTO admin_audit_logs (id, admin_id, action, target_type, target_id, reason, ip_address) "
        "VALUES ($1, NULL, 'model.create', 'model', 'm' || $2, 'abc', '10.9.9.9')",
        {"a" + std::to_string(i), std::to_string(i)});
  }
  Sql("INSERT INTO admin_audit_logs (id, admin_id, action, target_type, reason) VALUES ('z', $1, 'config.reset', "
      "'config', 'xyz')",
      {admin_.row.ID});
  auto last = Get(admin_, "/admin/audit?action=model.create&page=9");
  EXPECT_TRUE(last.has("30 entri"));
  EXPECT_TRUE(last.has("Halaman 2 / 2"));
  EXPECT_TRUE(last.has("sistem"));
  EXPECT_TRUE(last.has(R"(href="/admin/models/m0")") || last.has(R"(href="/admin/models/m1")"));

  const std::pair<std::string, std::string> cases[] = {
      {"action=Model.Create", "0 entri"},
      {"q=MODEL", "30 entri"},
      {"q=a_c", "30 entri"},
      {"q=%25", "31 entri"},
      {"q=10.9.9.9", "0 entri"},
      {"target_type=config&q=+++", "1 entri"},
  };
  for (const auto& [query, want] : cases) EXPECT_TRUE(Get(admin_, "/admin/audit?" + query).has(want)) << query;
  // The action select lists every code of the log whatever the filter.
  auto filtered = Get(admin_, "/admin/audit?action=config.reset");
  EXPECT_TRUE(filtered.has("Buat model (30)"));
  EXPECT_TRUE(filtered.has(R"(<option value="config.reset" selected>)"));
}

TEST_F(AdminOps, OrganisationBrowserReadsWithoutCreatingBalanceRows) {
  auto list = Get(admin_, "/admin/orgs?q=zzz-nothing");
  EXPECT_TRUE(list.has("Tidak ada organisasi yang cocok."));
  EXPECT_TRUE(list.has("Total organisasi"));

  Sql("DELETE FROM user_credit_balances WHERE organization_id = $1", {user_.org});
  auto detail = Get(admin_, "/admin/orgs?id=" + user_.org);
  EXPECT_TRUE(detail.has("Saldo workspace"));
  EXPECT_TRUE(detail.has("alice@example.com"));
  EXPECT_EQ(Balance(user_.org), "");  // no row was made
  EXPECT_FALSE(Get(admin_, "/admin/orgs?id=nope").has("Saldo workspace"));
}

TEST_F(AdminOps, ByokOverviewFallsBackOnUnusableSettings) {
  SetRow("byokQuotaPerMonth", "0");
  SetRow("byokPlatformFeePercent", "abc");
  auto a = Get(admin_, "/admin/byok");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.has(">10.000</span>"));
  EXPECT_TRUE(a.has(">5%</span>"));
  EXPECT_TRUE(a.has("Belum ada kredensial BYOK."));
}

TEST_F(AdminOps, ByokOverviewListsUsageOfTheMonthAndNeverTheSecret) {
  Sql("INSERT INTO user_provider_keys (id, organization_id, wire_format, label, api_key_ciphertext, active) "
      "VALUES ('upk-on', $1, 'no-such-format', 'kunci-aktif', 'CIPHERTEXT-SECRET-1', true), "
      "('upk-off', $1, 'no-such-format', 'kunci-mati', 'CIPHERTEXT-SECRET-2', false)",
      {user_.org});
  Sql("INSERT INTO byok_usage (id, user_provider_key_id, period_month, request_count, quota_limit, "
      "platform_fee_credits) VALUES ('bu1', 'upk-on', $1, 1234, 8000, 1500), ('bu2', 'upk-on', '1999-01', 7, 7, 7)",
      {byok::PeriodMonth()});
  auto a = Get(admin_, "/admin/byok");
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.has("CIPHERTEXT-SECRET"));
  EXPECT_TRUE(a.has("1.234 / 8.000"));  // the quota stored with the month's usage
  EXPECT_TRUE(a.has("0 / 0"));          // no usage this month
  EXPECT_TRUE(a.has("NONAKTIF"));
  EXPECT_TRUE(a.has("fee 1.500 credit ($1,50)."));
  EXPECT_TRUE(a.has(catalog::WireFormatLabel("openai-compatible")));
}

}  // namespace
}  // namespace qv::web::adminops
