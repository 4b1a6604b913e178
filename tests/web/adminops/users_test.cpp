// The admin operations pages: user list, detail and actions, the settings
// editor, the audit log, the organisation browser and the own provider key
// overview, through the whole router with a signed-in administrator.
#include <gtest/gtest.h>

#include "wire/format.hpp"
#include "constants/constants.hpp"
#include "core/text.hpp"
#include "web/adminops/rows.hpp"
#include "server/dashboard_client.hpp"
#include "byok/byok.hpp"
#include "views/adminops/admin_users.hpp"

namespace qv::web::adminops {
using namespace ::qv::server::testing;
using ::qv::server::Server;
using namespace ::qv::httpapi::testing;
namespace {

// The time is built from a plain count of milliseconds, because the row view tests only need a
// column to be set and never compare the moment itself.
sqlcgen::Time At(std::int64_t ms) { return sqlcgen::Time(std::chrono::milliseconds(ms)); }

// Checks the pure row view without a server or database. The first argument of adminUserRowView is
// the default limit per minute, here 75; it is what the row shows when the user has no usable
// override of their own.
TEST(AdminOpsRows, UserRowShowsOverrideStatusAndName) {
  struct Case {
    std::optional<std::int32_t> override_;
    bool disabled, closed;
    std::optional<std::string> name;
    std::string wantOverride, wantStatus, wantLabel, wantName;
  };
  // An absent override, 0 and a negative one all read as the default, so -4 shows "default (75
  // req/menit)", while 100000 is grouped with a dot as "100.000". Closed wins over disabled: the
  // fourth row sets both and reads CLOSED. A missing or blank name becomes a dash, but a name with
  // text keeps its outer spaces, as " Bo " shows.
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
    // The times stay unset unless the case asks for them, since the status comes from whether
    // DisabledAt and ClosedAt hold a value.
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
  // The comparison is exact, so lower-case "active" offers "enable" just as DISABLED and CLOSED
  // do. Only the literal "ACTIVE" yields "disable".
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

  // An empty side and a JSON null both count as nothing to show. An empty object is still content,
  // so Has turns true and After is "{}".
  EXPECT_FALSE(auditDelta("", "null").Has);
  const auto d = auditDelta("", "{}");
  EXPECT_TRUE(d.Has);
  EXPECT_EQ(d.After, "{}");

  // Two spellings of a target type lead to the same page: account and ai_account, mapping and
  // ai_account_model. An empty id gives no link even for a type that has a page, and config and
  // package give none at all.
  const std::tuple<std::string, std::string, std::string> hrefs[] = {
      {"user", "u1", "/admin/users/u1"}, {"model", "m", "/admin/models/m"},
      {"account", "a", "/admin/accounts/a"}, {"mapping", "p", "/admin/mappings/p"},
      {"ai_account", "a", "/admin/accounts/a"}, {"ai_account_model", "p", "/admin/mappings/p"},
      {"user", "", ""}, {"config", "rateLimitPerMinute", ""}, {"package", "x", ""},
  };
  for (const auto& [type, id, want] : hrefs) EXPECT_EQ(auditTargetHref(type, id), want) << type;

  // Blank ids count as absent: an admin id of one space makes the actor "sistem", and a target id
  // of two spaces gives no link although the type is user.
  sqlcgen::AdminAuditLog row;
  row.Action = "user.enabled";
  row.TargetType = "user";
  row.TargetID = "  ";
  row.AdminID = " ";
  auto r = auditRowView(row);
  EXPECT_EQ(r.AdminEmail, "sistem");
  EXPECT_EQ(r.ActionText, "Aktifkan pengguna");
  EXPECT_EQ(r.TargetHref, "");
  // The older-looking form without the final "d" shares its label with user.enabled. A code
  // without a label is shown as it stands, which is what the loops below rely on to notice a
  // missing one.
  row.Action = "user.enable";
  EXPECT_EQ(auditRowView(row).ActionText, "Aktifkan pengguna");
  row.Action = "no.such.code";
  EXPECT_EQ(auditRowView(row).ActionText, "no.such.code");

  // Every code and target type the writers use reads as a label.
  for (std::string code :
       {"model.create", "model.update", "model.delete", "model.toggleActive", "model.upsertDetail", "account.create",
        "account.update", "account.delete", "account.toggleActive", "account.testConnection", "account.sourceModels",
        "account.rotateKey", "account.resetCircuit", "mapping.create", "mapping.update", "mapping.delete",
        "market.fetch", "market.map", "market.markup", "market.apply", "market.apply_all", "package.create",
        "package.update", "package.toggle", "package.delete", "payment.gateway.create", "payment.gateway.update",
        "payment.gateway.toggle", "payment.gateway.activate", "payment.gateway.delete", "payment.transaction.bypass",
        "transaction.checkout", "transaction.topup", "user.role", "user.enabled", "user.disabled",
        "user.rate_override", "user.rate_reset", "user.grant_credit", "user.key_create", "user.key_revoke",
        "user.reset_link", "user.close_inactive", "config.update", "config.reset", "org.create", "org.rename", "org.invite",
        "org.invite.revoke", "org.member.role", "org.member.remove", "org.transfer"}) {
    // An unlabelled code would come back unchanged, so being different from the input proves that
    // a label exists. The list is kept by hand: a code that a writer starts to use has to be added
    // here to be covered.
    EXPECT_NE(views::auditActionLabel(code), code) << code;
  }
  // These codes are derived from the enum rather than typed out: the text of the resolution is
  // lower-cased and put behind a fixed prefix. Changing that text therefore changes the code that
  // needs a label.
  for (auto resolution : {sqlcgen::TransactionResolution::FORCE_ACTIVATE, sqlcgen::TransactionResolution::SWITCH_PACKAGE,
                          sqlcgen::TransactionResolution::REFUND_MANUAL}) {
    const std::string code = "payment.review." + ToLowerASCII(sqlcgen::ToString(resolution));
    EXPECT_NE(views::auditActionLabel(code), code) << code;
  }
  for (std::string type : {"model", "ai_account", "ai_account_model", "market", "package", "transaction",
                           "payment_gateway_config", "user", "api_key", "config", "organization"}) {
    EXPECT_NE(views::auditTargetLabel(type), type) << type;
  }
}

// Fixture for the tests that go through the router. It gives each test one administrator and one
// ordinary user, and helpers that read the database directly, so a test can compare what a page
// answered with what was really stored.
class AdminOps : public Dashboard {
protected:
  void SetUp() override {
    Dashboard::SetUp();
    admin_ = Provision("root@example.com");
    // The role is set by SQL after provisioning, so admin_.row still holds the user as it was
    // before; the tests take only the id from it. This account is the sole administrator at the
    // start, which the last-admin cases depend on.
    Sql("UPDATE users SET role = 'ADMIN' WHERE id = $1", {admin_.row.ID});
    user_ = Provision("alice@example.com");
  }

  // Returns one column of the newest entry for an action. The column is spliced into the statement
  // because a parameter cannot stand for an expression, so callers may pass a JSON lookup as well
  // as a name. An empty result for "id" is how the tests state that no entry was written.
  std::string Audit(const std::string& action, const std::string& column) {
    return Scalar("SELECT " + column + "::text FROM admin_audit_logs WHERE action = $1 ORDER BY created_at DESC LIMIT 1",
                  {action});
  }
  // Gives the balance as PostgreSQL prints it, with six decimals, as in "25.000000". An empty
  // string means that the workspace has no balance row, which is different from a balance of zero.
  std::string Balance(const std::string& org) {
    return Scalar("SELECT balance::text FROM user_credit_balances WHERE organization_id = $1", {org});
  }
  // A user with no workspace at all.
  std::string Bare(const std::string& email) {
    // The row is inserted directly instead of through Provision, which is why no workspace comes
    // with it. The counter gives distinct ids within a test: bare1, bare2 and so on.
    const std::string id = "bare" + std::to_string(++bare_);
    Sql("INSERT INTO users (id, email) VALUES ($1, $2)", {id, email});
    return id;
  }

  User admin_, user_;
  int bare_ = 0;
};

// Asks for the same pages as both users, so a 403 for one and a 200 for the other shows that the
// role decides and not a broken path. The user's own detail page is no exception for the role
// change that follows.
TEST_F(AdminOps, OnlyAdministratorsReachThePages) {
  const std::vector<std::string> paths = {"/admin/users", "/admin/users/" + admin_.row.ID, "/admin/orgs",
                                         "/admin/byok",  "/admin/config",                 "/admin/audit"};
  for (const auto& path : paths) {
    EXPECT_EQ(Get(user_, path).status, 403) << path;
    EXPECT_EQ(Get(admin_, path).status, 200) << path;
  }
  auto a = Post(user_, "/admin/users/" + user_.row.ID + "/role", "role=ADMIN");
  EXPECT_EQ(a.status, 403);
  // The status alone would not show whether the role was written before the refusal, so the stored
  // value is read as well.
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

  // With 26 matches there is a second page but no third, so asking for page 9 has to land on page
  // 2 instead of showing an empty list.
  for (int i = 0; i < 26; ++i) Bare("bulk" + std::to_string(i) + "@example.com");
  auto last = Get(admin_, "/admin/users?q=bulk&page=9");
  EXPECT_TRUE(last.has("Halaman 2 / 2"));
  // Two pluses decode to two spaces. Once trimmed that is no search at all, so the page speaks of
  // all users and offers no link to clear the search.
  auto all = Get(admin_, "/admin/users?q=++");
  EXPECT_TRUE(all.has("seluruh pengguna"));
  EXPECT_FALSE(all.has("Bersihkan"));
}

TEST_F(AdminOps, DetailPageMessagesAndUnknownUser) {
  auto none = Get(admin_, "/admin/users/nobody");
  // An unknown id is answered with status 200 and a message in the page, so the status must not be
  // used to tell whether the user exists.
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(none.has("Pengguna tidak ditemukan."));

  const std::string path = "/admin/users/" + user_.row.ID;
  // The link carries only a code, and the page looks up the text for it. The last expected text
  // has &amp; because the body is compared as escaped HTML.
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
  EXPECT_TRUE(page.has("Belum ada transaksi."));

  // The user's last transactions, newest first, another user's not.
  Sql("INSERT INTO packages (id, title) VALUES ('p1', 'Paket Emas')");
  // The three rows differ in what they prove. t1 is a day old and has a package, so it appears
  // under the package's title and not under its own "x"; t2 is newer, has no package and appears
  // under its own title; t3 belongs to the administrator and must stay away.
  Sql("INSERT INTO transactions (id, user_id, package_id, title, category, currency, amount, status, due_at, "
      "auto_fail_at, created_at) VALUES "
      "('t1', $1, 'p1', 'x', 'MANUAL', 'IDR', 150000, 'SUCCESS', now(), now(), now() - interval '1 day'), "
      "('t2', $1, NULL, 'Top-up bebas', 'MANUAL', 'USD', 25, 'PENDING', now(), now(), now()), "
      "('t3', $2, 'p1', 'x', 'MANUAL', 'IDR', 99000, 'SUCCESS', now(), now(), now())",
      {user_.row.ID, admin_.row.ID});
  page = Get(admin_, path);
  EXPECT_FALSE(page.has("Belum ada transaksi."));
  const auto gold = page.body.find("Paket Emas"), free = page.body.find("Top-up bebas");
  // Both positions must be found before they are compared. npos is the largest value of its type,
  // so with the package title missing, the test for free < gold would pass without proving any
  // order.
  ASSERT_NE(gold, std::string::npos);
  ASSERT_NE(free, std::string::npos);
  EXPECT_LT(free, gold);
  // The foreign transaction is recognised by its amount, 99000, in the grouped form that the page
  // writes. Its package title could not serve, as t1 has the same one.
  EXPECT_FALSE(page.has("99.000"));
}

TEST_F(AdminOps, RoleAndStatusActionsAreAudited) {
  const std::string path = "/admin/users/" + user_.row.ID;
  auto bad = Post(admin_, path + "/role", "role=OWNER");
  EXPECT_EQ(bad.location, path + "?err=role");
  EXPECT_EQ(Post(admin_, "/admin/users/nobody/role", "role=ADMIN").location, "/admin/users/nobody?err=not-found");

  // The submitted role is trimmed and matched without regard to case: " admin " is stored as
  // ADMIN.
  auto ok = Post(admin_, path + "/role", "role=+admin+&reason=promo");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.location, path + "?notice=role");
  EXPECT_EQ(Scalar("SELECT role::text FROM users WHERE id = $1", {user_.row.ID}), "ADMIN");
  // The expected text has the form in which PostgreSQL prints jsonb: a space after each colon and
  // comma, and shorter keys first, so role stands before email whatever order the writer used.
  EXPECT_EQ(Audit("user.role", "before"), R"({"role": "USER", "email": "alice@example.com"})");
  EXPECT_EQ(Audit("user.role", "after"), R"({"role": "ADMIN", "email": "alice@example.com"})");
  EXPECT_EQ(Audit("user.role", "admin_id"), admin_.row.ID);
  // The entry names the admin by address, and so does the log page.
  EXPECT_EQ(Audit("user.role", "admin_email"), "root@example.com");
  EXPECT_TRUE(Get(admin_, "/admin/audit").has("root@example.com"));
  // The select opens on the role the user has now.
  EXPECT_TRUE(Get(admin_, path).has(R"(<option value="ADMIN" selected>)"));

  // The user was made an administrator above, but root is still one too, so the rule about the
  // last administrator does not stop this. The action word is accepted with a capital letter.
  auto off = Post(admin_, path + "/status", "action=Disable&reason=abuse");
  EXPECT_EQ(off.location, path + "?notice=disabled");
  EXPECT_EQ(Audit("user.disabled", "before"), R"({"status": "ACTIVE"})");
  EXPECT_EQ(Audit("user.disabled", "after"), R"({"status": "DISABLED"})");

  // Enabling a closed account would only clear its disabling time: it is
  // refused, and nothing is written.
  Sql("UPDATE users SET closed_at = now() WHERE id = $1", {user_.row.ID});
  auto en = Post(admin_, path + "/status", "action=Enable");
  EXPECT_EQ(en.location, path + "?err=closed");
  // disabled_at was set by the step before, so "f" shows that the refused enable did not clear it.
  // A boolean read without a cast comes back as "t" or "f"; with ::text, as in other queries here,
  // it is "true" or "false".
  EXPECT_EQ(Scalar("SELECT disabled_at IS NULL FROM users WHERE id = $1", {user_.row.ID}), "f");
  EXPECT_EQ(Audit("user.enabled", "id"), "");
  auto page = Get(admin_, en.location);
  EXPECT_TRUE(page.has("Ditutup"));
  EXPECT_TRUE(page.has("Akun sudah ditutup; tidak bisa diaktifkan kembali."));
  EXPECT_EQ(Post(admin_, path + "/status", "action=pause").location, path + "?err=server");
}

// An action stands only with its audit entry. Hostile bytes in the reason
// are stored replaced; an entry the database still refuses (here a check
// that rejects one reason) takes the action back with it, and the admin is
// told.
TEST_F(AdminOps, ActionsCommitOnlyTogetherWithTheirAuditEntry) {
  const std::string path = "/admin/users/" + user_.row.ID;
  struct Case {
    // want_reason holds the reason after cleaning. A NUL byte becomes the replacement character
    // U+FFFD, bytes EF BF BD, and the run of two invalid bytes FF FE becomes a single one. The
    // literals are split before "b" because a hex escape takes in all hex digits that follow, and
    // b is one.
    std::string name, action, body, code, audit_action, want_reason;
    std::string state_sql, want_state;  // what the action leaves on the user
  } stored[] = {
      {"NUL in a grant reason", "/grant", "amount=25&reason=a%00b", "grant", "user.grant_credit", "a\xEF\xBF\xBD" "b",
       "SELECT balance::text FROM user_credit_balances WHERE organization_id = $1", "25.000000"},
      {"invalid UTF-8 in a role reason", "/role", "role=ADMIN&reason=ok%FF%FE", "role", "user.role",
       "ok\xEF\xBF\xBD", "SELECT role::text FROM users WHERE id = $1", "ADMIN"},
      {"NUL in a rate-limit reason", "/rate-limit", "limit=250&reason=%00", "rate-limit", "user.rate_override",
       "\xEF\xBF\xBD", "SELECT rate_limit_override::text FROM users WHERE id = $1", "250"},
      {"NUL in a status reason", "/status", "action=disable&reason=x%00y", "disabled", "user.disabled",
       "x\xEF\xBF\xBD" "y", "SELECT (disabled_at IS NOT NULL)::text FROM users WHERE id = $1", "true"},
  };
  // The balance queries name the workspace, the others the user.
  auto state = [&](const std::string& sql) {
    // A balance belongs to the workspace and the other values to the user, so the parameter is
    // chosen by looking for the column name in the query. A new query over a workspace has to
    // mention organization_id to get the right id.
    return Scalar(sql, {sql.find("organization_id") != std::string::npos ? user_.org : user_.row.ID});
  };
  // Starting from zero makes the balance after the grant exactly 25.000000, whatever provisioning
  // put there.
  Sql("UPDATE user_credit_balances SET balance = 0 WHERE organization_id = $1", {user_.org});
  // These actions also prepare the second half: they leave the user as ADMIN, disabled and with an
  // override of 250, and the refused cases expect to find just that unchanged.
  for (const auto& c : stored) {
    EXPECT_EQ(Post(admin_, path + c.action, c.body).location, path + "?notice=" + c.code) << c.name;
    EXPECT_EQ(Audit(c.audit_action, "reason"), c.want_reason) << c.name;
    EXPECT_EQ(state(c.state_sql), c.want_state) << c.name;
  }

  // A key to revoke, made before the entries start to be refused. Key
  // creation takes no reason: its entries are refused by action.
  ASSERT_EQ(Post(admin_, path + "/keys", "name=revoke-me").status, 200);
  const std::string key = Scalar("SELECT id FROM api_keys WHERE user_id = $1 AND name = 'revoke-me'", {user_.row.ID});
  // NOT VALID makes the check apply to new rows only. It is needed because the entry for the key
  // revoke-me is already stored and would break the rule, so adding the constraint would fail. IS
  // DISTINCT FROM treats NULL as an ordinary value, so an entry without a reason passes.
  Sql("ALTER TABLE admin_audit_logs ADD CONSTRAINT refuse_one CHECK (reason IS DISTINCT FROM 'refuse' AND "
      "action IS DISTINCT FROM 'user.key_create') NOT VALID");
  // Role, balance and number of keys are recorded after the successful actions and the extra key.
  // The refused cases are compared with these values, so they show that nothing moved rather than
  // matching a fixed number.
  const std::string role = Scalar("SELECT role::text FROM users WHERE id = $1", {user_.row.ID});
  const std::string balance = Balance(user_.org);
  const std::string keys = Scalar("SELECT count(*) FROM api_keys WHERE user_id = $1", {user_.row.ID});
  struct Refused {
    std::string name, action, body;
    std::string want;  // the redirect's query, or a text of the page answered
    std::string state_sql, param, want_state;
  } refused[] = {
      {"grant", "/grant", "amount=7&reason=refuse", "?err=audit",
       "SELECT balance::text FROM user_credit_balances WHERE organization_id = $1", user_.org, balance},
      {"role", "/role", "role=USER&reason=refuse", "?err=audit", "SELECT role::text FROM users WHERE id = $1",
       user_.row.ID, role},
      {"rate limit", "/rate-limit", "limit=900&reason=refuse", "?err=audit",
       "SELECT rate_limit_override::text FROM users WHERE id = $1", user_.row.ID, "250"},
      {"status", "/status", "action=enable&reason=refuse", "?err=audit",
       "SELECT (disabled_at IS NOT NULL)::text FROM users WHERE id = $1", user_.row.ID, "true"},
      {"key create", "/keys", "name=unaudited", "Aksi dibatalkan: jejak auditnya tidak dapat ditulis.",
       "SELECT count(*) FROM api_keys WHERE user_id = $1", user_.row.ID, keys},
      {"key revoke", "/keys/" + key + "/revoke", "reason=refuse", "?err=audit",
       "SELECT (revoked_at IS NOT NULL)::text FROM api_keys WHERE id = $1", key, "false"},
      // The link lives outside the database: none is shown without its entry.
      {"reset link", "/reset-link", "reason=refuse", "?err=audit", "", "", ""},
  };
  for (const auto& c : refused) {
    const auto a = Post(admin_, path + c.action, c.body);
    // Most actions answer with a redirect whose query names the outcome, and those cases start
    // with a question mark. Key creation answers with a page instead, so its text is looked for
    // there, and the note that goes with a newly shown key must be missing.
    if (c.want.starts_with("?")) {
      EXPECT_EQ(a.location, path + c.want) << c.name;
    } else {
      EXPECT_EQ(a.status, 200) << c.name;
      EXPECT_TRUE(a.has(c.want)) << c.name;
      EXPECT_FALSE(a.has("hanya tampil sekali")) << c.name;
    }
    if (!c.state_sql.empty()) EXPECT_EQ(Scalar(c.state_sql, {c.param}), c.want_state) << c.name;
    // AND binds tighter than OR, so this counts entries with the refused reason, plus key
    // creations for the name "unaudited". The name is needed to leave out the entry for revoke-me,
    // which was written before the constraint existed.
    EXPECT_EQ(Scalar("SELECT count(*) FROM admin_audit_logs WHERE reason = 'refuse' OR action = 'user.key_create' "
                     "AND after->>'name' = 'unaudited'"),
              "0")
        << c.name;
  }
  EXPECT_TRUE(Get(admin_, path + "?err=audit").has("Aksi dibatalkan: jejak auditnya tidak dapat ditulis."));
  // The constraint belongs to the table and not to its rows, so removing the test's data would not
  // remove it. It is dropped here explicitly.
  Sql("ALTER TABLE admin_audit_logs DROP CONSTRAINT refuse_one");
}

// Every user action against one fresh user each: the answer's code, the
// row it leaves and whether it was audited. "nobody" is a user id that
// does not exist; the last rows run on a server without Redis, so without
// rate limiter and API-key service.
TEST_F(AdminOps, ActionsAnswerWithTheirCodeAndAuditOnlyWhatTheyDid) {
  // Fresh and Closed get a newly provisioned user for each case, Closed with both closing and
  // disabling time set. LastAdmin is the fixture's own administrator acting on their own account,
  // and Nobody is an id without a row.
  enum class Who { Fresh, Closed, LastAdmin, Nobody };
  // The order of the rows matters. The Fresh row that sets role=admin creates a second
  // administrator, so it has to come after the LastAdmin rows, which would otherwise not be
  // refused. The first row sets the role that the user already has: that still counts as an action
  // and is audited.
  const struct Case {
    std::string action, body;
    Who who;
    bool no_redis;
    std::string want;   // the redirect's query, or the text of the page answered
    bool audited;
    std::string state;  // SELECT over the user's row ($1); "" for none
    std::string state_want;
  } cases[] = {
      {"role", "role=+user+", Who::Fresh, false, "?notice=role", true, "SELECT role::text FROM users WHERE id = $1",
       "USER"},
      {"role", "role=OWNER", Who::Fresh, false, "?err=role", false, "SELECT role::text FROM users WHERE id = $1",
       "USER"},
      {"role", "role=USER", Who::LastAdmin, false, "?err=last-admin", false,
       "SELECT role::text FROM users WHERE id = $1", "ADMIN"},
      {"role", "role=USER", Who::Nobody, false, "?err=not-found", false, "", ""},
      {"status", "action=disable", Who::Fresh, false, "?notice=disabled", true,
       "SELECT disabled_at IS NOT NULL FROM users WHERE id = $1", "t"},
      {"status", "action=disable", Who::LastAdmin, false, "?err=last-admin", false,
       "SELECT disabled_at IS NOT NULL FROM users WHERE id = $1", "f"},
      {"status", "action=enable", Who::Closed, false, "?err=closed", false,
       "SELECT disabled_at IS NOT NULL FROM users WHERE id = $1", "t"},
      {"status", "action=enable", Who::Nobody, false, "?err=not-found", false, "", ""},
      {"rate-limit", "limit=250", Who::Fresh, false, "?notice=rate-limit", true,
       "SELECT rate_limit_override FROM users WHERE id = $1", "250"},
      {"rate-limit", "limit=0", Who::Fresh, false, "Batas laju harus bilangan bulat 1\u2013100000.", false,
       "SELECT rate_limit_override FROM users WHERE id = $1", ""},
      {"rate-limit", "limit=9", Who::Nobody, false, "?err=not-found", false, "", ""},
      {"tier-reset", "reason=x", Who::Fresh, false, "?notice=tier-reset", true, "", ""},
      {"tier-reset", "reason=x", Who::Nobody, false, "?err=not-found", false, "", ""},
      {"grant", "amount=5&reason=promo", Who::Fresh, false, "?notice=grant", true,
       "SELECT b.balance::text FROM user_credit_balances b JOIN organizations o ON o.id = b.organization_id "
       "WHERE o.owner_id = $1",
       "5.000000"},
      {"grant", "amount=5.000&reason=promo", Who::Fresh, false, "Jumlah credit tidak valid.", false,
       "SELECT count(*) FROM user_credit_balances b JOIN organizations o ON o.id = b.organization_id "
       "WHERE o.owner_id = $1 AND b.balance > 0",
       "0"},
      {"grant", "amount=5", Who::Fresh, false, "Alasan wajib diisi.", false, "", ""},
      {"grant", "amount=5&reason=promo", Who::Nobody, false, "?err=not-found", false, "", ""},
      {"keys", "name=k1", Who::Fresh, false, "hanya tampil sekali", true,
       "SELECT count(*) FROM api_keys WHERE user_id = $1", "1"},
      {"keys", "name=", Who::Fresh, false, "Nama kunci wajib diisi", false,
       "SELECT count(*) FROM api_keys WHERE user_id = $1", "0"},
      {"keys", "name=k1", Who::Nobody, false, "?err=not-found", false, "", ""},
      {"reset-link", "reason=lupa", Who::Fresh, false, "/auth/reset-password?token=", true, "", ""},
      {"reset-link", "", Who::Closed, false, "?err=reset-closed", false, "", ""},
      {"reset-link", "", Who::Nobody, false, "?err=not-found", false, "", ""},
      {"role", "role=admin", Who::Fresh, false, "?notice=role", true, "SELECT role::text FROM users WHERE id = $1",
       "ADMIN"},
      {"tier-reset", "reason=x", Who::Fresh, true, "?err=rate-off", false, "", ""},
      {"keys", "name=k1", Who::Fresh, true, "Terjadi kesalahan di server.", false,
       "SELECT count(*) FROM api_keys WHERE user_id = $1", "0"},
      {"reset-link", "", Who::Fresh, true, "?err=reset-link", false, "", ""},
      {"status", "action=disable", Who::Fresh, true, "?notice=disabled", true,
       "SELECT disabled_at IS NOT NULL FROM users WHERE id = $1", "t"},
  };
  // The change to a server without Redis happens once and is never undone, so rows with no_redis
  // set must stand at the end of the table. A row placed after them would run without Redis
  // whatever its flag says.
  bool without_redis = false;
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = c.action + " " + c.body + " #" + std::to_string(++n);
    if (c.no_redis && !without_redis) {
      // The new server keeps the same configuration, log, database pool and executor, so the users
      // and rows created so far remain in place. The router is taken again because chain_ would
      // otherwise still belong to the server that was replaced.
      server_ = Server::New(server::Deps{std::make_shared<const config::Config>(cfg_), logs_.Logger(),
                                 db::New(db_->SharedPool()), nullptr, executor_, nullptr});
      chain_ = server_->Router();
      without_redis = true;
    }
    std::string id = "nobody";
    if (c.who == Who::LastAdmin) id = admin_.row.ID;
    // The case number goes into the address, so each case has a user of its own and no state is
    // carried over from the one before.
    if (c.who == Who::Fresh || c.who == Who::Closed) id = Provision("case" + std::to_string(n) + "@example.com").row.ID;
    if (c.who == Who::Closed) Sql("UPDATE users SET closed_at = now(), disabled_at = now() WHERE id = $1", {id});
    const std::string path = "/admin/users/" + id;
    const std::string audits = "SELECT count(*) FROM admin_audit_logs";
    // Entries from all the cases gather in one table, so the check is on the difference and not on
    // the total. Counting after the user is provisioned and right before the request leaves the
    // action as the only step that can add to it.
    const std::string before = Scalar(audits);
    auto a = Post(admin_, path + "/" + c.action, c.body);
    if (c.want.starts_with("?")) {
      EXPECT_EQ(a.status, 303) << name;
      EXPECT_EQ(a.location, path + c.want) << name;
    } else {
      EXPECT_EQ(a.status, 200) << name;
      EXPECT_TRUE(a.has(c.want)) << name;
    }
    EXPECT_EQ(std::stoi(Scalar(audits)) - std::stoi(before), c.audited ? 1 : 0) << name;
    if (!c.state.empty()) {
      EXPECT_EQ(Scalar(c.state, {id}), c.state_want) << name;
    }
  }
}

TEST_F(AdminOps, RateLimitOverrideAcceptsOnlyWholeNumbersInRange) {
  const std::string path = "/admin/users/" + user_.row.ID;
  // A refusal names the range and keeps what was typed.
  for (std::string bad : {"0", "-5", "100001", "1.5", "abc"}) {
    const auto a = Post(admin_, path + "/rate-limit", "limit=" + bad);
    EXPECT_EQ(a.status, 200) << bad;
    EXPECT_TRUE(a.has("Batas laju harus bilangan bulat 1\u2013100000.")) << bad;
    EXPECT_TRUE(a.has(R"(name="limit" value=")" + bad + R"(")")) << bad << a.body.substr(0, 200);
  }
  // %2B is a real plus sign, whereas a bare plus would decode to a space. The value "+250" is
  // accepted with its sign and stored as 250.
  EXPECT_EQ(Post(admin_, path + "/rate-limit", "limit=%2B250").location, path + "?notice=rate-limit");
  EXPECT_EQ(Scalar("SELECT rate_limit_override FROM users WHERE id = $1", {user_.row.ID}), "250");
  // An empty limit removes the override. The column becomes NULL, which the helper reads as an
  // empty string, and the newest audit entry then shows the step from 250 to null.
  EXPECT_EQ(Post(admin_, path + "/rate-limit", "limit=").location, path + "?notice=rate-limit");
  EXPECT_EQ(Scalar("SELECT rate_limit_override FROM users WHERE id = $1", {user_.row.ID}), "");
  EXPECT_EQ(Audit("user.rate_override", "before"), R"({"override": 250})");
  EXPECT_EQ(Audit("user.rate_override", "after"), R"({"override": null})");
}

TEST_F(AdminOps, GrantAddsToTheWorkspaceBalanceOnly) {
  const std::string path = "/admin/users/" + user_.row.ID;
  // A refused grant comes back with what was typed.
  const std::pair<std::string, std::string> refused[] = {
      {"amount=&reason=promo", "Jumlah credit tidak valid."},
      {"amount=0&reason=promo", "Jumlah credit tidak valid."},
      {"amount=-3&reason=promo", "Jumlah credit tidak valid."},
      {"amount=abc&reason=promo", "Jumlah credit tidak valid."},
      {"amount=5.000&reason=promo", "Jumlah credit tidak valid."},  // thousands, as the pages write them
      {"amount=1%2C500&reason=promo", "Jumlah credit tidak valid."},
      {"amount=1e3&reason=promo", "Jumlah credit tidak valid."},      // no exponents
      {"amount=0.0000001&reason=promo", "Jumlah credit tidak valid."},  // rounds to nothing
      {"amount=100000001&reason=promo", "Jumlah credit tidak valid."},  // over the ceiling
      {"amount=1234567890123456789012&reason=promo", "Jumlah credit tidak valid."},
      {"amount=25&reason=+++", "Alasan wajib diisi."},
      {"amount=25", "Alasan wajib diisi."},
  };
  for (const auto& [body, text] : refused) {
    auto a = Post(admin_, path + "/grant", body);
    EXPECT_EQ(a.status, 200) << body;
    EXPECT_TRUE(a.has(text)) << body;
    // Cuts the typed amount out of the request body: "amount=" is seven characters long, so for
    // "amount=5.000&reason=promo" the ampersand is at 12 and the five characters "5.000" remain.
    // Without an ampersand the rest of the body is taken.
    const auto amount = body.substr(7, body.find('&') == std::string::npos ? std::string::npos : body.find('&') - 7);
    if (!amount.empty()) {
      // The field shows the decoded text, so the one amount that was sent percent-encoded,
      // 1%2C500, has to be compared as 1,500. An empty amount is skipped above, since an empty
      // value attribute would prove nothing.
      EXPECT_TRUE(a.has(R"(name="amount" value=")" + (amount == "1%2C500" ? std::string("1,500") : amount) + R"(")") ||
                  a.has(R"(value=")" + (amount == "1%2C500" ? std::string("1,500") : amount) + R"(")"))
          << body;
    }
  }
  EXPECT_EQ(Audit("user.grant_credit", "id"), "");
  // No balance row yet: the grant creates it.
  Sql("DELETE FROM user_credit_balances WHERE organization_id = $1", {user_.org});
  // A comma followed by one digit is a decimal comma, so "25,5" grants 25.5, while "1,500" above
  // is refused because it could mean a thousand. An underscore may group digits: "1_000" adds 1000
  // and brings the balance to 1025.5.
  EXPECT_EQ(Post(admin_, path + "/grant", "amount=25%2C5&reason=promo").location, path + "?notice=grant");
  EXPECT_EQ(Balance(user_.org), "25.500000");
  EXPECT_EQ(Post(admin_, path + "/grant", "amount=1_000&reason=promo").location, path + "?notice=grant");
  EXPECT_EQ(Balance(user_.org), "1025.500000");
  // A grant raises the balance but is not a purchase, so the purchased total has to stay at zero.
  EXPECT_EQ(Scalar("SELECT total_purchased::text FROM user_credit_balances WHERE organization_id = $1", {user_.org}),
            "0.000000");
  // Amounts in the entry are written as the pages show them, with a dot for thousands and a comma
  // for decimals. The entry is that of the second grant, so it goes from 25,5 to 1.025,5 by way of
  // a credit of 1.000.
  EXPECT_EQ(Audit("user.grant_credit", "before"), R"({"org": ")" + user_.org + R"(", "balance": "25,5"})");
  EXPECT_EQ(Audit("user.grant_credit", "after"),
            R"({"org": ")" + user_.org + R"(", "credit": "1.000", "balance": "1.025,5"})");
  EXPECT_EQ(Balance(user_.org), "1025.500000");

  // Credit is held by a workspace and not by a person. A user without one has nowhere to receive
  // it and gets an error code of its own.
  const std::string bare = Bare("solo@example.com");
  EXPECT_EQ(Post(admin_, "/admin/users/" + bare + "/grant", "amount=5&reason=promo").location,
            "/admin/users/" + bare + "?err=grant-org");
}

TEST_F(AdminOps, KeyCreationShowsTheKeyOnceAndRevocationChecksTheOwner) {
  const std::string path = "/admin/users/" + user_.row.ID;
  // One character more than the limit of 60 that the message names.
  const std::string long_name(61, 'k');
  auto refused = Post(admin_, path + "/keys", "name=" + long_name);
  EXPECT_EQ(refused.status, 200);
  EXPECT_TRUE(refused.has("Nama kunci wajib diisi (maks 60 karakter)."));
  EXPECT_TRUE(refused.has(R"(value=")" + long_name + R"(")"));

  // Success is answered with the page itself and not with a redirect, because the key is shown in
  // this answer and a later request does not show it again. The no-store header keeps caches from
  // holding a copy.
  auto made = Post(admin_, path + "/keys", "name=produksi");
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(made.header("Cache-Control"), "no-store");
  EXPECT_TRUE(made.has("hanya tampil sekali"));
  const std::string key_id = Scalar("SELECT id FROM api_keys WHERE user_id = $1", {user_.row.ID});
  ASSERT_FALSE(key_id.empty());
  const auto start = made.body.find(R"(id="admin-new-key">)");
  ASSERT_NE(start, std::string::npos);
  // The marker id="admin-new-key"> is 19 characters long, so the key starts at start + 19 and runs
  // up to the next tag. Changing the marker means changing this number in all three places.
  const std::string secret = made.body.substr(start + 19, made.body.find('<', start + 19) - start - 19);
  EXPECT_GT(secret.size(), 20u);
  EXPECT_FALSE(Get(admin_, path).has(secret));
  // The entry's target is the key and not the user, so the owner is recorded inside the JSON of
  // the "after" column.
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

// The grant ceiling is a setting: a grant past it is refused naming the
// ceiling in force, and moving the setting moves the refusal.
TEST_F(AdminOps, GrantCeilingFollowsItsSetting) {
  const std::string path = "/admin/users/" + user_.row.ID;
  // The setting is in dollars and the amounts are in credit, at 1000 credit to the dollar: the
  // default of $100.000 allows 100.000.000 credit, and a setting of 1 allows 1000. The ceiling
  // itself is still granted, while a millionth of a credit above it is refused.
  const struct Case {
    std::string setting;  // saved in the editor first; "" keeps the default
    std::string amount, want;
  } cases[] = {
      {"", "100000001", "paling banyak 100.000.000 credit ($100.000)"},
      {"", "100000000", "?notice=grant"},
      {"200000", "150000000", "?notice=grant"},
      {"200000", "200000000.000001", "paling banyak 200.000.000 credit ($200.000)"},
      {"1", "1001", "paling banyak 1.000 credit ($1)"},
      {"1", "1000", "?notice=grant"},
  };
  for (const auto& c : cases) {
    const std::string name = c.setting + " " + c.amount;
    // A saved setting stays in force for the rows after it. The rows with an empty setting rely on
    // the default and so have to come before the first row that saves one.
    if (!c.setting.empty()) {
      ASSERT_EQ(Post(admin_, "/admin/config", "key=grantMaxUsd&value=" + c.setting).location,
                "/admin/config?notice=config-saved")
          << name;
    }
    const std::string balance = Balance(user_.org);
    const auto a = Post(admin_, path + "/grant", "amount=" + c.amount + "&reason=promo");
    if (c.want.starts_with("?")) {
      EXPECT_EQ(a.location, path + c.want) << name;
      EXPECT_NE(Balance(user_.org), balance) << name;
    } else {
      EXPECT_EQ(a.status, 200) << name;
      EXPECT_TRUE(a.has(c.want)) << name << "\n" << a.body.substr(0, 200);
      EXPECT_EQ(Balance(user_.org), balance) << name;
    }
  }
}

TEST_F(AdminOps, SettingsEditorSavesValidatesAndDropsTheCachedValue) {
  // Reading the limit first puts 75 into the cache. Without this read, the 90 expected after
  // saving would not show that saving drops the cached value.
  EXPECT_EQ(Run(server_->settings().rateLimitPerMinute()), 75);  // now cached
  // Key and value both arrive with spaces around them and are trimmed before the key is looked up
  // and the value checked.
  auto saved = Post(admin_, "/admin/config", "key=+rateLimitPerMinute+&value=+90+");
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.location, "/admin/config?notice=config-saved");
  EXPECT_EQ(Scalar("SELECT value || ' ' || source FROM system_configs WHERE key = 'rateLimitPerMinute'"), "90 admin");
  EXPECT_EQ(Run(server_->settings().rateLimitPerMinute()), 90);
  EXPECT_EQ(Audit("config.update", "before"), R"({"value": "75"})");
  EXPECT_EQ(Audit("config.update", "after"), R"({"value": "90"})");

  // A refused value comes back in its field, with the key and the range
  // its reader really uses; a value the reader would ignore is refused.
  auto save = [&](const std::string& key, const std::string& value, const std::string& want) {
    const auto a = Post(admin_, "/admin/config", "key=" + key + "&value=" + value);
    if (want.starts_with("refused")) {
      EXPECT_EQ(a.status, 422) << key << "=" << value;
      EXPECT_TRUE(a.has("Nilai " + key + " tidak sah: harus " + want.substr(8))) << key << "=" << value;
      // The search for the returned value is limited to the form of this one setting, from its key
      // attribute to the closing tag, so an equal value in another field cannot satisfy the check.
      const auto from = a.body.find("data-config-key=\"" + key + "\"");
      ASSERT_NE(from, std::string::npos) << key;
      EXPECT_NE(a.body.substr(from, a.body.find("</form>", from) - from).find("value=\"" + value + "\""),
                std::string::npos)
          << key << "=" << value;
    } else {
      EXPECT_EQ(a.location, "/admin/config" + want) << key << "=" << value;
    }
  };
  // The rows are saved in order and build on each other. A topupMinIdr of 2000000 is refused while
  // topupMaxIdr is 1000000, and is accepted once the maximum has been raised to 3000000. The
  // issuer name of 301 characters is one byte over its limit.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"byokPlatformFeePercent", "101", "refused bilangan bulat 0\u2013100."},
      {"byokPlatformFeePercent", "100", "?notice=config-saved"},
      {"topupMinUsd", "-1", "refused bilangan bulat 1\u20131.000.000.000."},
      {"marketMarkupPercent", "12.5", "?notice=config-saved"},
      {"noSuchKey", "1", "?err=key"},
      {"rateLimitPerMinute", "0", "refused bilangan bulat 1\u2013100.000."},
      {"paymentWindowMinutes", "0", "refused bilangan bulat 1\u2013100.000."},
      {"topupMinIdr", "2000000", "refused tidak lebih dari topupMaxIdr (1000000)."},
      {"topupMaxIdr", "5000", "refused tidak kurang dari topupMinIdr (10000)."},
      {"topupMaxIdr", "3000000", "?notice=config-saved"},
      {"topupMinIdr", "2000000", "?notice=config-saved"},
      {"grantMaxUsd", "0", "refused bilangan bulat 1\u20131.000.000."},
      {"grantMaxUsd", "1000001", "refused bilangan bulat 1\u20131.000.000."},
      // A setting with a fixed set names the set, not a number range.
      {"displayTimeZone", "Asia/Singapore",
       "refused salah satu dari Asia/Jakarta, Asia/Pontianak, Asia/Makassar, Asia/Jayapura atau UTC."},
      {"displayTimeZone", "UTC", "?notice=config-saved"},
      {"invoiceIssuerName", std::string(301, 'x'), "refused satu baris teks, paling panjang 300 byte."},
  };
  for (const auto& [key, value, want] : cases) save(key, value, want);

  auto page = Get(admin_, "/admin/config");
  EXPECT_TRUE(page.has("system_configs (admin)"));
  // The zone is chosen from the zones offered.
  const auto zone = page.body.find("data-config-key=\"displayTimeZone\"");
  ASSERT_NE(zone, std::string::npos);
  // Only the form of this setting is examined. UTC is the selected option because the table above
  // saved it after Asia/Singapore was refused.
  const std::string zoneForm = page.body.substr(zone, page.body.find("</form>", zone) - zone);
  EXPECT_TRUE(zoneForm.find("<select name=\"value\"") != std::string::npos) << zoneForm;
  EXPECT_TRUE(zoneForm.find("<option value=\"UTC\" selected>UTC</option>") != std::string::npos) << zoneForm;
  EXPECT_TRUE(zoneForm.find("<option value=\"Asia/Makassar\">Asia/Makassar (WITA)</option>") != std::string::npos)
      << zoneForm;
  EXPECT_TRUE(page.has(R"(formaction="/admin/config/reset")"));
  EXPECT_TRUE(page.has(R"(placeholder="http(s)://)"));

  // Clearing goes back to the default and says so in the audit.
  EXPECT_EQ(Post(admin_, "/admin/config", "key=webhookGraceMinutes&value=").location,
            "/admin/config?notice=config-saved");
  // The raw string uses the delimiter j because the text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string too early.
  EXPECT_EQ(Audit("config.update", "after"), R"j({"value": "60 (default)"})j");
  // A reset is a POST; the old reset link changes nothing.
  auto link = Get(admin_, "/admin/config?reset=rateLimitPerMinute");
  EXPECT_EQ(link.status, 200);
  EXPECT_EQ(Run(server_->settings().rateLimitPerMinute()), 90);
  EXPECT_EQ(Audit("config.reset", "id"), "");
  EXPECT_EQ(Post(admin_, "/admin/config/reset", "key=rateLimitPerMinute").location,
            "/admin/config?notice=config-reset");
  EXPECT_EQ(Run(server_->settings().rateLimitPerMinute()), 75);
  EXPECT_EQ(Audit("config.reset", "target_id"), "rateLimitPerMinute");
  EXPECT_EQ(Post(admin_, "/admin/config/reset", "key=nope").location, "/admin/config?err=key");
  // The error box shows the texts of codes, never text from the link.
  auto raw = Get(admin_, "/admin/config?err=value&errmsg=raw+text");
  EXPECT_FALSE(raw.has("raw text"));

  // The refresh interval takes 0 (no polling) or the reader's own range.
  const std::string refused_refresh = "refused 0 (mati) atau 10\u20133600.";
  const std::pair<std::string, std::string> refresh[] = {
      {"0", "?notice=config-saved"}, {"10", "?notice=config-saved"}, {"3600", "?notice=config-saved"},
      {"5", refused_refresh},        {"3601", refused_refresh},      {"100000", refused_refresh},
  };
  for (const auto& [value, want] : refresh) save("dashboardRefreshSeconds", value, want);
  // The last accepted value was 3600. The three refused ones after it must have left it alone.
  EXPECT_EQ(Run(server_->settings().dashboardRefreshSeconds()), 3600);
  // The row is written past the editor, so the cached 3600 has to be dropped by hand before the
  // reader can see the 0. The reader must return that 0 as it is and not replace it with the
  // default.
  SetRow("dashboardRefreshSeconds", "0");
  Run(server_->settings().invalidateSystemConfig("dashboardRefreshSeconds"));
  EXPECT_EQ(Run(server_->settings().dashboardRefreshSeconds()), 0);

  // A row the seed wrote still holds the default: it reads as unchanged,
  // and offers no reset. Once its value differs it reads as changed.
  const std::string def(*constants::SystemConfigDefault("paymentWindowMinutes"));
  Sql("INSERT INTO system_configs (key, value, value_type, source) VALUES ('paymentWindowMinutes', $1, 'int', "
      "'SystemConfig')",
      {def});
  // Fetches the page anew on each call and cuts out this setting's form, so a call after the
  // update below sees the new state.
  auto row = [&] {
    const auto body = Get(admin_, "/admin/config").body;
    const auto from = body.find(R"(data-config-key="paymentWindowMinutes")");
    return body.substr(from, body.find("</form>", from) - from);
  };
  EXPECT_NE(row().find(">default<"), std::string::npos);
  EXPECT_EQ(row().find("/admin/config/reset"), std::string::npos);
  // Only the value changes and the source stays as the seed wrote it, so the mark for a changed
  // setting must come from comparing the value with the default.
  Sql("UPDATE system_configs SET value = '45' WHERE key = 'paymentWindowMinutes'");
  EXPECT_NE(row().find(">diubah<"), std::string::npos);
}

TEST_F(AdminOps, AuditLogFiltersExactlyAndPagesToTheLast) {
  for (int i = 0; i < 30; ++i) {
    // Thirty entries without an administrator, which the page attributes to "sistem". They share
    // the reason abc and one client address, so a search for either must find all 30 and leave out
    // the single entry added after them.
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

  // The action filter compares exactly, so different capitals find nothing, while the search
  // ignores case. In the search, _ and % act as pattern wildcards: a_c matches the reason abc, and
  // % matches all 31 entries. A blank search adds no condition, which leaves the one config entry.
  const std::pair<std::string, std::string> cases[] = {
      {"action=Model.Create", "0 entri"},
      {"q=MODEL", "30 entri"},
      {"q=a_c", "30 entri"},
      {"q=%25", "31 entri"},
      {"q=10.9.9.9", "30 entri"},  // the client address is searched too
      {"target_type=config&q=+++", "1 entri"},
  };
  for (const auto& [query, want] : cases) EXPECT_TRUE(Get(admin_, "/admin/audit?" + query).has(want)) << query;
  // The action select lists every code of the log whatever the filter.
  auto filtered = Get(admin_, "/admin/audit?action=config.reset");
  EXPECT_TRUE(filtered.has("Buat model (30)"));
  EXPECT_TRUE(filtered.has(R"(<option value="config.reset" selected>)"));
}

// The pager's links carry the entry they continue from; walking forward
// and back through them gives the pages that their numbers give, entries
// that share a time included. A search counts its matches only a few pages
// ahead: its first pages say "more than", and walking on reaches the end.
TEST_F(AdminOps, AuditPagerLinksWalkTheLogBothWays) {
  // Integer division puts up to seven entries into the same second, so page borders fall inside a
  // group: 111 to 105 share one time, and page 1 ends at 106. Only the id can order those, and it
  // is padded with zeros so that it sorts as text in the order of the numbers.
  Sql("INSERT INTO admin_audit_logs (id, action, target_type, target_id, created_at) "
      "SELECT 'e' || lpad(i::text, 3, '0'), 'model.create', 'model', 'm' || i, "
      "timestamptz '2026-01-01 00:00:00+00' + (i / 7) * interval '1 second' FROM generate_series(1, 130) i");
  std::vector<std::string> want;
  // The expected order is read from the database one entry at a time, newest first with the id
  // deciding between equal times, until an offset finds nothing. The count is asserted afterwards
  // because the page slices below would reach past the end of a shorter list.
  for (int i = 0;; ++i) {
    const std::string id = Scalar("SELECT target_id FROM admin_audit_logs ORDER BY created_at DESC, id DESC "
                                  "OFFSET $1 LIMIT 1",
                                  {std::to_string(i)});
    if (id.empty()) break;
    want.push_back(id);
  }
  ASSERT_EQ(want.size(), 130u);
  // Collects the target ids in the order in which the page shows them, by reading each link to a
  // model up to its closing quote.
  auto ids = [](const Answer& a) {
    std::vector<std::string> out;
    const std::string mark = R"(href="/admin/models/)";
    for (auto at = a.body.find(mark); at != std::string::npos; at = a.body.find(mark, at + 1)) {
      const auto from = at + mark.size();
      out.push_back(a.body.substr(from, a.body.find('"', from) - from));
    }
    return out;
  };
  // Gives the expected ids of page n, counted from 1 with 25 to a page. The end is capped at the
  // list's size, so page 6 holds the last five of the 130.
  auto page = [&](int n) {
    return std::vector<std::string>(want.begin() + (n - 1) * 25,
                                    want.begin() + std::min<std::size_t>(n * 25, want.size()));
  };
  // Finds the label and then looks backwards for the nearest href, since the address stands before
  // the text of a link. The escaped ampersands are turned back so that the address can be
  // requested. Without the label the result is empty, which is how the missing link on the last
  // page is checked.
  auto link = [](const Answer& a, std::string_view label) {
    const auto at = a.body.find(label);
    if (at == std::string::npos) return std::string();
    const auto href = a.body.rfind(R"(href=")", at) + 6;
    std::string url = a.body.substr(href, a.body.find('"', href) - href);
    for (std::size_t amp; (amp = url.find("&amp;")) != std::string::npos;) url.replace(amp, 5, "&");
    return url;
  };
  // Every entry matches the search "m" (its target id).
  for (const std::string query : {"", "q=m&"}) {
    SCOPED_TRACE(query);
    auto a = Get(admin_, "/admin/audit?" + query);
    EXPECT_EQ(ids(a), page(1));
    EXPECT_TRUE(a.has(query.empty() ? "130 entri" : "lebih dari 100 entri"));
    EXPECT_TRUE(a.has(query.empty() ? "Halaman 1 / 6" : "Halaman 1 \u00B7 lebih dari 100 baris"));
    for (int n : {2, 3, 4, 5, 6}) {
      const std::string next = link(a, "Berikutnya");
      // The link must carry a cursor. Without this check, a pager that went by page number alone
      // would also pass the comparison of ids.
      ASSERT_NE(next.find("at="), std::string::npos) << next;
      a = Get(admin_, next);
      EXPECT_EQ(ids(a), page(n)) << next;
    }
    EXPECT_EQ(link(a, "Berikutnya"), "");
    // On the last page the end of the log has been reached, so the total is exact for the search
    // too, where the first page could only say that there are more than 100.
    EXPECT_TRUE(a.has("130 entri"));
    EXPECT_TRUE(a.has("Halaman 6 / 6"));
    for (int n : {5, 4, 3, 2, 1}) {
      const std::string prev = link(a, "Sebelumnya");
      a = Get(admin_, prev);
      EXPECT_EQ(ids(a), page(n)) << prev;
    }
    // By number alone, past the end, and with a cursor from another page
    // far away.
    EXPECT_EQ(ids(Get(admin_, "/admin/audit?" + query + "page=2")), page(2));
    EXPECT_EQ(ids(Get(admin_, "/admin/audit?" + query + "page=6")), page(6));
    EXPECT_EQ(ids(Get(admin_, "/admin/audit?" + query + "page=99")), page(6));
    // This cursor holds the time and id of e056: 56 / 7 is 8, so the milliseconds are those of
    // eight seconds after the base time. It does not belong next to page 1, and the page number
    // decides. A cursor that cannot be parsed is passed over in the same way.
    EXPECT_EQ(ids(Get(admin_, "/admin/audit?" + query + "page=1&at=5.1767225608000.e056")), page(1));
    EXPECT_EQ(ids(Get(admin_, "/admin/audit?" + query + "page=2&at=x.y")), page(2));
  }
}

// The log names who acted and on what by what they are called; an id whose
// row is gone stays as it is.
TEST_F(AdminOps, AuditLogNamesPeopleAndThings) {
  // The reset leaves an entry whose target is alice, so the log has one target with a row to take
  // a name from. The entry inserted next points to a user id that has no row.
  ASSERT_EQ(Post(admin_, "/admin/users/" + user_.row.ID + "/tier-reset", "reason=x").status, 303);
  Sql("INSERT INTO admin_audit_logs (id, admin_id, action, target_type, target_id) "
      "VALUES ('gone1', $1, 'user.role', 'user', 'no-such-user')",
      {admin_.row.ID});
  const auto a = Get(admin_, "/admin/audit");
  EXPECT_TRUE(a.has(R"(<div class="mono text-xs">root@example.com</div>)")) << a.body;
  EXPECT_TRUE(a.has(">alice@example.com</a>")) << "the target by its address";
  EXPECT_TRUE(a.has(">no-such-user</a>")) << "a gone target keeps its id";
  // The angle brackets limit this to the id shown as text; it may still occur inside a link's
  // address.
  EXPECT_FALSE(a.has(">" + admin_.row.ID + "<"));
}

TEST_F(AdminOps, HostileSearchesAnswerTheirPage) {
  const std::string long_query(10000, 'a');
  // The queries hold a NUL byte, bytes that never occur in UTF-8, a two-byte sequence cut short
  // (C3 followed by an ordinary parenthesis) and a very long word. PostgreSQL refuses the first
  // three kinds as text, so they have to be dealt with before they reach a query.
  const std::string paths[] = {"/admin/users?q=%00%FF", "/admin/audit?q=%FF%FE", "/admin/audit?q=a%00",
                               "/admin/orgs?q=%C3%28", "/admin/orgs?q=" + long_query};
  for (const auto& path : paths) {
    EXPECT_EQ(Get(admin_, path).status, 200) << path.substr(0, 40);
  }
}

TEST_F(AdminOps, OrganisationBrowserReadsWithoutCreatingBalanceRows) {
  auto list = Get(admin_, "/admin/orgs?q=zzz-nothing");
  EXPECT_TRUE(list.has("Tidak ada organisasi yang cocok."));
  EXPECT_TRUE(list.has("Total organisasi"));

  // Without its balance row the workspace must still be shown. The check below that the row is
  // still absent proves that opening the page only reads.
  Sql("DELETE FROM user_credit_balances WHERE organization_id = $1", {user_.org});
  auto detail = Get(admin_, "/admin/orgs?id=" + user_.org);
  EXPECT_TRUE(detail.has("Saldo workspace"));
  EXPECT_TRUE(detail.has("alice@example.com"));
  EXPECT_EQ(Balance(user_.org), "");  // no row was made
  EXPECT_FALSE(Get(admin_, "/admin/orgs?id=nope").has("Saldo workspace"));

  // Past one page, the rest is a page away rather than cut off.
  for (int i = 0; i < 30; ++i) {
    // Each organisation is one minute older than the one before, so Paged 0 is the newest and
    // Paged 29 the oldest. That puts them at opposite ends of the two pages.
    Sql("INSERT INTO organizations (id, name, slug, type, owner_id, created_at) VALUES ($1, $2, $1, 'ORG', $3, "
        "now() - make_interval(mins => $4::int))",
        {"pg" + std::to_string(i), "Paged " + std::to_string(i), user_.row.ID, std::to_string(i)});
  }
  auto first = Get(admin_, "/admin/orgs?q=Paged");
  auto second = Get(admin_, "/admin/orgs?q=Paged&page=2");
  EXPECT_TRUE(first.has(">Paged 0<") || first.has("Paged 0")) << "newest first";
  EXPECT_FALSE(first.has("Paged 29"));
  EXPECT_TRUE(second.has("Paged 29"));
  // The bracket ends the name, so only the complete name "Paged 0" can match.
  EXPECT_FALSE(second.has("Paged 0<"));
}

TEST_F(AdminOps, ByokOverviewFallsBackOnUnusableSettings) {
  // The values are put straight into the table because the editor would not accept a fee of "abc".
  // A quota of 0 and a fee that is no number both count as unusable, and the page shows 10.000 and
  // 5% instead.
  SetRow("byokQuotaPerMonth", "0");
  SetRow("byokPlatformFeePercent", "abc");
  auto a = Get(admin_, "/admin/byok");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.has(">10.000</span>"));
  EXPECT_TRUE(a.has(">5%</span>"));
  EXPECT_TRUE(a.has("Belum ada kredensial BYOK."));
}

TEST_F(AdminOps, ByokOverviewListsUsageOfTheMonthAndNeverTheSecret) {
  // One key is active and the other is not, and both have a format that does not exist. Their
  // ciphertexts start with the same text, so a single search of the page covers the two.
  Sql("INSERT INTO user_provider_keys (id, organization_id, wire_format, label, api_key_ciphertext, active) "
      "VALUES ('upk-on', $1, 'no-such-format', 'kunci-aktif', 'CIPHERTEXT-SECRET-1', true), "
      "('upk-off', $1, 'no-such-format', 'kunci-mati', 'CIPHERTEXT-SECRET-2', false)",
      {user_.org});
  // Usage is stored per key and month. The row of 1999-01 belongs to the same key and must not be
  // added in, or the count would read 1.241 instead of 1.234. The second key has no usage and
  // therefore shows 0 / 0.
  Sql("INSERT INTO byok_usage (id, user_provider_key_id, period_month, request_count, quota_limit, "
      "platform_fee_credits) VALUES ('bu1', 'upk-on', $1, 1234, 8000, 1500), ('bu2', 'upk-on', '1999-01', 7, 7, 7)",
      {byok::PeriodMonth()});
  auto a = Get(admin_, "/admin/byok");
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.has("CIPHERTEXT-SECRET"));
  EXPECT_TRUE(a.has("1.234 / 8.000"));  // the quota stored with the month's usage
  EXPECT_TRUE(a.has("0 / 0"));          // no usage this month
  EXPECT_TRUE(a.has("NONAKTIF"));
  // The fee is given in credit and in dollars: 1500 credit at 1000 to the dollar is $1,50, with a
  // decimal comma.
  EXPECT_TRUE(a.has("fee 1.500 credit ($1,50)."));
  // A key with an unknown format is shown under the label of openai-compatible.
  EXPECT_TRUE(a.has(wire::WireFormatLabel("openai-compatible")));
}

}  // namespace
}  // namespace qv::web::adminops
