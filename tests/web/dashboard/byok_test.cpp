// The own provider keys page and its actions on a real database and
// Redis: the quota line, the add form's refusals and the base URL rule,
// edits that land whole or not at all, and every action on the workspace's
// own, another workspace's and a missing key.
#include <gtest/gtest.h>

#include "apikey/apikey.hpp"
#include "server/dashboard_client.hpp"
#include "byok/byok.hpp"
#include "views/format.hpp"

namespace qv::web::dashboard {
using namespace ::qv::server::testing;
using ::qv::server::Server;
using namespace ::qv::httpapi::testing;
namespace {

// Sends form posts and page views as two users from separate workspaces and judges each by three
// things: the notice or err code in the redirect, the text of the page, and the rows left in the
// database. Keys are normally made by Add through the real form, and Row flattens a stored key so
// that one comparison shows whether a request changed it. Some tests write rows straight to the
// database to reach states the form refuses. Others break the schema for one step to force a
// failure, and put it back before they read the tables again.
class ByokPage : public Dashboard {
protected:
  void SetUp() override {
    Dashboard::SetUp();
    me_ = Provision("me@x.io");
    other_ = Provision("other@x.io");
  }

  // Adds a key through the page and gives its id.
  std::string Add(const User& u, const std::string& label, const std::string& extra = "") {
    // The label goes into the form body unescaped, so it must hold no characters that need
    // percent-encoding. It also ends the secret, so the tail left visible by masking is known:
    // "plain" gives "sk-secret-plain" and the tail "lain". The key starts switched on, and extra
    // appends further fields such as the base URL.
    auto a = Post(u, "/dashboard/byok", "wire_format=openai&label=" + label + "&api_key=sk-secret-" + label +
                                            "&active=1" + extra);
    EXPECT_EQ(a.status, 303) << a.body;
    EXPECT_EQ(a.location, "/dashboard/byok?notice=created");
    // The lookup is by label alone, across workspaces, so a test must not hold two keys with the
    // same label when it calls Add.
    return Scalar("SELECT id FROM user_provider_keys WHERE label = $1", {label});
  }

  // Joins the fields and the ciphertext into one string, such as "renamed/openai/-/false/enc:...".
  // The coalesce is needed because || with a NULL yields NULL, so a key without a base URL would
  // otherwise lose the whole string.
  std::string Row(const std::string& id) {
    return Scalar(
        "SELECT label || '/' || wire_format || '/' || coalesce(base_url, '-') || '/' || active || '/' || "
        "api_key_ciphertext FROM user_provider_keys WHERE id = $1",
        {id});
  }

  // Both are provisioned anew for each test. What other_ stores must neither show up in nor be
  // changed by requests of me_.
  User me_, other_;
};

TEST_F(ByokPage, ListShowsQuotaUsageAndStoredForms) {
  const std::string plain = Add(me_, "plain");
  // A literal public address satisfies the base URL rule without a name lookup.
  const std::string odd = Add(me_, "odd", "&base_url=https%3A%2F%2F8.8.8.8%2Fv1");
  Add(other_, "theirs");
  // Written by SQL because the form refuses a format that is not registered, as the bogus post
  // below shows.
  Sql("UPDATE user_provider_keys SET wire_format = 'my-gateway' WHERE id = $1", {odd});
  // The month comes from the same function whose result the page is checked for below, so this
  // count of 1234 is the current one and reads "1.234" with the dot as thousands separator.
  Sql("INSERT INTO byok_usage (id, user_provider_key_id, period_month, request_count) VALUES ('u1', $1, $2, 1234)",
      {plain, byok::PeriodMonth()});
  Sql("INSERT INTO byok_usage (id, user_provider_key_id, period_month, request_count) VALUES ('u2', $1, '2001-01', 7)",
      {odd});

  auto a = Get(me_, "/dashboard/byok");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.has(R"(<span class="mono">10.000</span> request per bulan)"));
  EXPECT_TRUE(a.has(">" + byok::PeriodMonth() + "<"));
  EXPECT_TRUE(a.has("1.234 / 10.000"));
  EXPECT_TRUE(a.has("0 / 10.000"));  // last month's count is not this month's
  // The escapes are the UTF-8 bytes of four bullets. They are followed by the last four characters
  // of the secret.
  EXPECT_TRUE(a.has("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2lain"));  // sk-secret-plain masked
  EXPECT_FALSE(a.has("sk-secret"));
  EXPECT_FALSE(a.has("theirs"));
  EXPECT_TRUE(a.has("https://8.8.8.8/v1"));
  EXPECT_TRUE(a.has("OpenAI-compatible"));
  // The unregistered format is the chosen option of its edit form, so an
  // unchanged save keeps it.
  EXPECT_TRUE(a.has(R"(<option value="my-gateway" selected>)"));
  // No api_key is sent. That is accepted because format and base URL equal the stored ones; a
  // change of either would answer err=rekey, as EditsLandWholeOrNotAtAll shows.
  auto save = Post(me_, "/dashboard/byok/" + odd, "label=odd&wire_format=my-gateway&base_url=https%3A%2F%2F8.8.8.8%2Fv1&active=1");
  EXPECT_EQ(save.location, "/dashboard/byok?notice=updated");
  EXPECT_EQ(Scalar("SELECT wire_format FROM user_provider_keys WHERE id = $1", {odd}), "my-gateway");
  // A format that is neither registered nor the stored one is refused.
  auto bogus = Post(me_, "/dashboard/byok/" + plain, "label=plain&wire_format=bogus&active=1");
  // The format changes here without a secret too, yet the answer is invalid and not rekey: the
  // unknown format decides.
  EXPECT_EQ(bogus.location, "/dashboard/byok?err=invalid");
  EXPECT_EQ(Scalar("SELECT wire_format FROM user_provider_keys WHERE id = $1", {plain}), "openai");

  // A changed quota applies to every row; 0 or less means the default, as
  // the gateway counts it.
  SetRow("byokQuotaPerMonth", "250");
  // The setting is written behind the settings service, so its cached value has to be dropped.
  // Otherwise the next view could still show the former quota.
  Run(server_->settings().invalidateSystemConfig("byokQuotaPerMonth"));
  EXPECT_TRUE(Get(me_, "/dashboard/byok").has("1.234 / 250"));
  SetRow("byokQuotaPerMonth", "0");
  Run(server_->settings().invalidateSystemConfig("byokQuotaPerMonth"));
  EXPECT_TRUE(Get(me_, "/dashboard/byok").has("1.234 / 10.000"));

  // An undecryptable secret shows its fingerprint.
  Sql("UPDATE user_provider_keys SET api_key_ciphertext = 'garbage' WHERE id = $1", {plain});
  // The page still has to answer when one stored secret cannot be opened, so the row gets a
  // replacement text and not an error.
  EXPECT_TRUE(Get(me_, "/dashboard/byok").has("unreadable:"));
}

TEST_F(ByokPage, NoticeAndErrorCodes) {
  struct Case {
    const char* query;
    const char* text;  // "" for no alert
  };
  // Codes are looked up in this page's own table. "key-created" is a notice the overview page
  // knows, but here it gives no alert. The last row sends an unknown err with a padded notice and
  // expects neither kind of box.
  const Case cases[] = {
      {"?notice=created", "Kredensial tersimpan. Plaintext API key tidak pernah ditampilkan lagi."},
      {"?notice=toggle", "Status kredensial diperbarui."},
      {"?err=in-use", "Kredensial masih dipakai API key aktif. Cabut kunci itu dulu."},
      {"?err=server", "Terjadi kesalahan di server. Coba lagi."},
      {"?notice=key-created", ""},
      {"?err=nope&notice=%20created", ""},
  };
  for (const auto& c : cases) {
    auto a = Get(me_, std::string("/dashboard/byok") + c.query);
    EXPECT_EQ(a.status, 200);
    // With no text to look for, the absence of an alert is checked by the style class of both the
    // error and the success box.
    if (*c.text != 0) {
      EXPECT_TRUE(a.has(c.text)) << c.query;
    } else {
      EXPECT_FALSE(a.has(views::authAlertClass("error"))) << c.query;
      EXPECT_FALSE(a.has(views::authAlertClass("success"))) << c.query;
    }
  }
}

TEST_F(ByokPage, AddRefusesBadInputAndNonPublicBaseURLs) {
  const std::string url_msg = "Base URL harus http(s) ke alamat publik.";
  // The body is posted as it stands, and each listed text must be in the answer. The first case
  // has two errors at once and also expects the typed base URL back in its field.
  struct Case {
    std::string body;
    std::vector<std::string> messages;
  };
  const std::string long_url = "https://example.com/" + std::string(236, 'a');  // 256 bytes
  // The refused URLs cover loopback, private, link-local, shared, unique-local, unspecified and
  // multicast addresses, in IPv4 and bracketed IPv6, then localhost by name, a scheme other than
  // http(s), user info before the host and an empty host. They share one message, so the answer
  // does not say which rule was hit.
  const Case cases[] = {
      {"wire_format=openai&label=&api_key=&base_url=https%3A%2F%2F8.8.8.8",
       {"Label wajib diisi.", "API key wajib diisi.", R"(value="https://8.8.8.8")"}},
      {"wire_format=nope&label=a&api_key=k", {"Arsitektur tidak dikenal."}},
      {"wire_format=openai&label=" + std::string(81, 'l') + "&api_key=k", {"Label maksimal 80 karakter."}},
      {"wire_format=openai&label=a&api_key=k&base_url=" + long_url, {"Base URL maksimal 255 karakter."}},
      {"wire_format=openai&label=a&api_key=k&base_url=http%3A%2F%2F127.0.0.1%3A8080", {url_msg}},
      {"wire_format=openai&label=a&api_key=k&base_url=http%3A%2F%2F10.0.0.1", {url_msg}},
      {"wire_format=openai&label=a&api_key=k&base_url=http%3A%2F%2F%5B%3A%3A1%5D%2Fv1", {url_msg}},
      {"wire_format=openai&label=a&api_key=k&base_url=http%3A%2F%2F169.254.169.254%2Flatest", {url_msg}},
      {"wire_format=openai&label=a&api_key=k&base_url=http%3A%2F%2F100.64.0.1", {url_msg}},
      {"wire_format=openai&label=a&api_key=k&base_url=http%3A%2F%2F%5Bfd00%3A%3A1%5D", {url_msg}},
      {"wire_format=openai&label=a&api_key=k&base_url=http%3A%2F%2F0.0.0.0", {url_msg}},
      {"wire_format=openai&label=a&api_key=k&base_url=http%3A%2F%2F224.0.0.1", {url_msg}},
      {"wire_format=openai&label=a&api_key=k&base_url=http%3A%2F%2Flocalhost%3A11434", {url_msg}},
      {"wire_format=openai&label=a&api_key=k&base_url=ftp%3A%2F%2Fexample.com", {url_msg}},
      {"wire_format=openai&label=a&api_key=k&base_url=https%3A%2F%2Fuser%3Apw%408.8.8.8", {url_msg}},
      {"wire_format=openai&label=a&api_key=k&base_url=https%3A%2F%2F", {url_msg}},
  };
  for (const auto& c : cases) {
    // A refused add draws the form again with status 200, where a successful one redirects with
    // 303.
    auto a = Post(me_, "/dashboard/byok", c.body);
    EXPECT_EQ(a.status, 200) << c.body;
    for (const auto& m : c.messages) EXPECT_TRUE(a.has(m)) << c.body << " lacks " << m;
    // The closing bracket straight after the value is the point of the check: a ticked box would
    // have a further attribute there. None of the bodies sends active.
    EXPECT_TRUE(a.has(R"(name="active" value="1">)")) << c.body;  // the box stays unticked
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_provider_keys"), "0");

  // The operator's switch lets private addresses through; the form rules
  // still hold.
  auto cfg = Config();
  cfg.ByokAllowPrivateBaseURL = true;
  // The switch is part of the configuration, so the changed copy has to be put in force before the
  // next posts.
  Use(cfg);
  EXPECT_EQ(Post(me_, "/dashboard/byok", "wire_format=openai&label=a&api_key=k&base_url=http%3A%2F%2F127.0.0.1%3A8080")
                .location,
            "/dashboard/byok?notice=created");
  EXPECT_TRUE(Post(me_, "/dashboard/byok", "wire_format=openai&label=b&api_key=k&base_url=ftp%3A%2F%2Fexample.com")
                  .has(url_msg));

  // Without an active workspace nothing can be added.
  Sql("DELETE FROM organization_members WHERE user_id = $1", {me_.row.ID});
  // Deleting the membership leaves the account signed in but without a workspace. The add form
  // says so in place with status 200, while the key actions in the next test redirect with a code.
  auto none = Post(me_, "/dashboard/byok", "wire_format=openai&label=c&api_key=k");
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(none.has("Pilih workspace aktif terlebih dahulu."));
  EXPECT_TRUE(Get(me_, "/dashboard/byok").has("Kredensial BYOK terikat organisasi."));
}

TEST_F(ByokPage, ActionsOnOwnForeignAndMissingKeys) {
  const std::string theirs = Add(other_, "theirs");
  // Taken before the loop and compared after it, so a single check covers the four actions tried
  // on the other workspace's key.
  const std::string before = Row(theirs);
  struct Case {
    std::string suffix, body, own;
  };
  // The field own is the redirect expected when the key belongs to the user. The edit changes the
  // format from openai to google, which is why it has to carry a secret: without one it would
  // answer err=rekey.
  const Case actions[] = {
      {"", "label=changed&wire_format=google&active=1&api_key=new-secret", "/dashboard/byok?notice=updated"},
      {"/rotate", "api_key=new-secret", "/dashboard/byok?notice=rotated"},
      {"/toggle", "", "/dashboard/byok?notice=toggle"},
      {"/delete", "", "/dashboard/byok?notice=deleted"},
  };
  for (const auto& c : actions) {
    // Each action gets a fresh key, since the one before was changed or deleted.
    const std::string mine = Add(me_, "mine");
    // A key of another workspace and an id that does not exist get the same answer, so the
    // redirect does not reveal which ids are taken.
    for (const auto& id : {theirs, std::string("missing")}) {
      auto a = Post(me_, "/dashboard/byok/" + id + c.suffix, c.body);
      EXPECT_EQ(a.location, "/dashboard/byok?err=not-found") << c.suffix << " " << id;
    }
    auto a = Post(me_, "/dashboard/byok/" + mine + c.suffix, c.body);
    EXPECT_EQ(a.location, c.own) << c.suffix;
    // Clears the label "mine" for the next round, because Add finds its row by label. After a
    // delete the row is already gone.
    if (c.suffix != "/delete") Sql("DELETE FROM user_provider_keys WHERE id = $1", {mine});
  }
  EXPECT_EQ(Row(theirs), before);
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_provider_keys"), "1");

  // Without an active workspace every action is a server error.
  Sql("DELETE FROM organization_members WHERE user_id = $1", {me_.row.ID});
  for (const char* suffix : {"", "/rotate", "/toggle", "/delete"}) {
    // The missing workspace is decided before the key is looked up or the fields are checked;
    // otherwise this id would answer not-found.
    EXPECT_EQ(Post(me_, "/dashboard/byok/" + theirs + suffix, "label=x").location, "/dashboard/byok?err=server");
  }
}

TEST_F(ByokPage, EditsLandWholeOrNotAtAll) {
  const std::string id = Add(me_, "key", "&base_url=https%3A%2F%2F8.8.8.8");
  // Later checks compare this text, so "the secret is kept" means that the stored column itself
  // did not change.
  const std::string sealed = Scalar("SELECT api_key_ciphertext FROM user_provider_keys WHERE id = $1", {id});

  // A blank key keeps the secret; the box unticked switches the key off.
  EXPECT_EQ(Post(me_, "/dashboard/byok/" + id,
                 "label=%20renamed%20&wire_format=openai&base_url=https%3A%2F%2F8.8.8.8&api_key=%20")
                .location,
            "/dashboard/byok?notice=updated");
  // The spaces around the label are trimmed, a key of one space counts as blank, and the absent
  // active field stores false.
  EXPECT_EQ(Row(id), "renamed/openai/https://8.8.8.8/false/" + sealed);
  // Where the secret goes changes only with the secret entered again.
  for (const char* body : {"label=renamed&wire_format=openai&base_url=", "label=renamed&wire_format=anthropic&base_url=https%3A%2F%2F8.8.8.8",
                           "label=renamed&wire_format=openai&base_url=https%3A%2F%2F1.1.1.1&api_key=%20"}) {
    EXPECT_EQ(Post(me_, "/dashboard/byok/" + id, body).location, "/dashboard/byok?err=rekey") << body;
    EXPECT_EQ(Row(id), "renamed/openai/https://8.8.8.8/false/" + sealed) << body;
  }
  EXPECT_EQ(Post(me_, "/dashboard/byok/" + id, "label=renamed&wire_format=openai&base_url=&api_key=sk-again").location,
            "/dashboard/byok?notice=updated");
  // The first 24 characters end with the "e" of the "enc:" prefix, so this also shows that a
  // sealed value is present without pinning the ciphertext. The cleared base URL is stored as NULL
  // and reads "-".
  EXPECT_EQ(Row(id).substr(0, 24), "renamed/openai/-/false/e");

  // Refused edits change nothing.
  const std::string kept = Row(id);
  // Some of these change the base URL without a secret and still answer invalid, not rekey, so the
  // refusal of a bad field comes first.
  for (const std::string& body : std::vector<std::string>{
           "label=&wire_format=openai&active=1", "label=" + std::string(81, 'l') + "&active=1",
        "label=x&base_url=http%3A%2F%2F127.0.0.1&active=1&api_key=new",
        "label=x&base_url=http%3A%2F%2Flocalhost&active=1", "label=x&base_url=ftp%3A%2F%2Fexample.com",
        "label=x&base_url=https%3A%2F%2Fexample.com%2F" + std::string(236, 'a')}) {
    EXPECT_EQ(Post(me_, "/dashboard/byok/" + id, body).location, "/dashboard/byok?err=invalid") << body;
    EXPECT_EQ(Row(id), kept) << body;
  }

  // A secret that cannot be stored takes the rest of the edit with it.
  Sql("CREATE FUNCTION refuse_secret() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "RAISE EXCEPTION 'secret refused'; END $$");
  // The WHEN clause lets an update pass that writes the same ciphertext back, and raises only when
  // the secret really changes.
  Sql("CREATE TRIGGER refuse_secret BEFORE UPDATE OF api_key_ciphertext ON user_provider_keys FOR EACH ROW "
      "WHEN (OLD.api_key_ciphertext IS DISTINCT FROM NEW.api_key_ciphertext) EXECUTE FUNCTION refuse_secret()");
  auto failed = Post(me_, "/dashboard/byok/" + id, "label=changed&wire_format=openai&active=1&api_key=new-secret");
  // Trigger and function go before the checks, so later edits work again. The trigger has to go
  // first because it depends on the function.
  Sql("DROP TRIGGER refuse_secret ON user_provider_keys");
  Sql("DROP FUNCTION refuse_secret()");
  EXPECT_EQ(failed.location, "/dashboard/byok?err=server");
  // The new label was valid, but it must not survive the failed secret: the row equals the copy
  // taken before.
  EXPECT_EQ(Row(id), kept);

  // A filled key replaces the secret together with the rest.
  EXPECT_EQ(Post(me_, "/dashboard/byok/" + id, "label=changed&wire_format=openai&active=1&api_key=new-secret").location,
            "/dashboard/byok?notice=updated");
  EXPECT_NE(Row(id), kept);
  EXPECT_TRUE(Row(id).starts_with("changed/openai/-/true/enc:"));
  // The literal is split because a hex escape takes as many hex digits as follow, and the "c" of
  // "cret" is one. Joined, it would no longer be the bullet's last byte.
  EXPECT_TRUE(Get(me_, "/dashboard/byok").has("\xE2\x80\xA2" "cret"));

  // The rotate route refuses a blank key.
  EXPECT_EQ(Post(me_, "/dashboard/byok/" + id + "/rotate", "api_key=%20").location, "/dashboard/byok?err=server");
  // Two switches give the first state back.
  Post(me_, "/dashboard/byok/" + id + "/toggle");
  Post(me_, "/dashboard/byok/" + id + "/toggle");
  // The edit above left the key switched on, so two switches must end there. A boolean read by
  // itself comes back as "t"; joined to text, as in Row, it reads "true".
  EXPECT_EQ(Scalar("SELECT active FROM user_provider_keys WHERE id = $1", {id}), "t");
}

// In an organisation only its OWNERs and ADMINs manage its provider keys:
// a MEMBER's add, edit, rotation, switch and delete are refused with the
// page's message and change nothing, while the member still sees the
// list (secrets masked) to bind API keys to. An ADMIN may.
TEST_F(ByokPage, MembersOfAnOrganisationCannotChangeItsKeys) {
  ASSERT_EQ(Post(me_, "/dashboard/orgs", "name=Team").location, "/dashboard/orgs?notice=created");
  const std::string team = Scalar("SELECT id FROM organizations WHERE name = 'Team'");
  User member = Provision("member@x.io");
  User admin = Provision("admin@x.io");
  // Points the requests of the three users at the team. The check on organization_id below proves
  // that the key landed there and not in the personal workspace of me_.
  member.active = admin.active = me_.active = team;
  Sql("INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('m-member', $1, $2, 'MEMBER'), "
      "('m-admin', $1, $3, 'ADMIN')",
      {team, member.row.ID, admin.row.ID});
  const std::string id = Add(me_, "shared", "&base_url=https%3A%2F%2F8.8.8.8%2Fv1");
  ASSERT_EQ(Scalar("SELECT organization_id FROM user_provider_keys WHERE id = $1", {id}), team);
  const std::string kept = Row(id);

  struct Case {
    std::string suffix, body;
  };
  // The bodies are complete, so the role is what refuses them. The first brings the secret that a
  // new base URL needs; the second changes just the label and needs none.
  const Case cases[] = {
      // The member's own secret and server in place of the owner's.
      {"", "label=shared&wire_format=openai&base_url=https%3A%2F%2F1.1.1.1%2Fv1&active=1&api_key=sk-member"},
      {"", "label=renamed&wire_format=openai&base_url=https%3A%2F%2F8.8.8.8%2Fv1&active=1"},
      {"/rotate", "api_key=sk-member"},
      {"/toggle", ""},
      {"/delete", ""},
  };
  for (const auto& c : cases) {
    auto a = Post(member, "/dashboard/byok/" + id + c.suffix, c.body);
    EXPECT_EQ(a.location, "/dashboard/byok?err=forbidden") << c.suffix << " " << c.body;
    EXPECT_EQ(Row(id), kept) << c.suffix;
  }
  auto add = Post(member, "/dashboard/byok", "wire_format=openai&label=theirs&api_key=sk-member&active=1");
  EXPECT_EQ(add.location, "/dashboard/byok?err=forbidden");
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_provider_keys"), "1");
  EXPECT_TRUE(Get(member, "/dashboard/byok?err=forbidden")
                  .has("Hanya OWNER atau ADMIN organisasi ini yang bisa menambah atau mengubah kredensialnya."));
  // A refused attempt leaves no audit entry under the member's id.
  EXPECT_EQ(Scalar("SELECT count(*) FROM admin_audit_logs WHERE admin_id = $1", {member.row.ID}), "0");

  // What a member sees: the key, its secret masked.
  auto page = Get(member, "/dashboard/byok");
  EXPECT_TRUE(page.has("shared"));
  // The whole secret is searched for, since "shared" alone is also the label and is expected on
  // the page.
  EXPECT_FALSE(page.has("sk-secret-shared"));

  EXPECT_EQ(Post(admin, "/dashboard/byok/" + id + "/toggle").location, "/dashboard/byok?notice=toggle");
  // Add stores the key switched on, so one switch by the ADMIN turns it off.
  EXPECT_EQ(Scalar("SELECT active FROM user_provider_keys WHERE id = $1", {id}), "f");
}

// Every change of a key commits with its audit entry: who, what, the key
// before and after with its secret masked. When the entry cannot be
// written, the change is taken back and the page says why.
TEST_F(ByokPage, EveryChangeIsAudited) {
  // The secret is "sk-secret-audited", hence the masked tail "ited" below. The steps that follow
  // use ASSERT because the expected entries build on each other.
  const std::string id = Add(me_, "audited", "&base_url=https%3A%2F%2F8.8.8.8%2Fv1");
  ASSERT_EQ(Post(me_, "/dashboard/byok/" + id, "label=renamed&wire_format=openai&base_url=https%3A%2F%2F8.8.8.8%2Fv1"
                                               "&active=1")
                .location,
            "/dashboard/byok?notice=updated");
  ASSERT_EQ(Post(me_, "/dashboard/byok/" + id + "/rotate", "api_key=sk-rotated-9876").location,
            "/dashboard/byok?notice=rotated");
  ASSERT_EQ(Post(me_, "/dashboard/byok/" + id + "/toggle").location, "/dashboard/byok?notice=toggle");
  ASSERT_EQ(Post(me_, "/dashboard/byok/" + id + "/delete").location, "/dashboard/byok?notice=deleted");

  const std::string bullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
  // A create has no state before and a delete none after, and coalesce turns those missing values
  // into "-". The requests ran one after another, so created_at puts the entries in the order of
  // the table below.
  const auto rows = Sql(
      "SELECT action, admin_id, admin_email, target_type, target_id, coalesce(before->>'label', '-'), "
      "coalesce(before->>'api_key', '-'), coalesce(after->>'label', '-'), coalesce(after->>'api_key', '-'), "
      "coalesce(after->>'active', '-') FROM admin_audit_logs ORDER BY created_at, id");
  struct Want {
    const char* action;
    std::string before_label, before_key, after_label, after_key, after_active;
  };
  // Each row's state before equals the state after in the row above. The update leaves the tail
  // "ited" alone, and the rotation replaces it with the last four characters of "sk-rotated-9876".
  const Want want[] = {
      {"byok.create", "-", "-", "audited", "ited", "true"},
      {"byok.update", "audited", "ited", "renamed", "ited", "true"},
      {"byok.rotate", "renamed", "ited", "renamed", "9876", "true"},
      {"byok.toggle", "renamed", "9876", "renamed", "9876", "false"},
      {"byok.delete", "renamed", "9876", "-", "-", "-"},
  };
  // Must stop the test on a mismatch, since the loop indexes want by row number and would run past
  // its end.
  ASSERT_EQ(rows.Rows(), static_cast<int>(std::size(want)));
  for (int i = 0; i < rows.Rows(); ++i) {
    const auto& w = want[i];
    SCOPED_TRACE(w.action);
    EXPECT_EQ(rows.Value(i, 0), w.action);
    EXPECT_EQ(rows.Value(i, 1), me_.row.ID);
    EXPECT_EQ(rows.Value(i, 2), "me@x.io");
    EXPECT_EQ(rows.Value(i, 3), "user_provider_key");
    EXPECT_EQ(rows.Value(i, 4), id);
    EXPECT_EQ(rows.Value(i, 5), w.before_label);
    // The secret only masked: bullets and its last four characters.
    const auto masked = [&](const std::string& tail) { return tail == "-" ? tail : bullets + tail; };
    // Only the end is compared, so what the mask puts before its last four bullets is left open.
    EXPECT_TRUE(rows.Value(i, 6).ends_with(masked(w.before_key))) << rows.Value(i, 6);
    EXPECT_EQ(rows.Value(i, 7), w.after_label);
    EXPECT_TRUE(rows.Value(i, 8).ends_with(masked(w.after_key))) << rows.Value(i, 8);
    EXPECT_EQ(rows.Value(i, 9), w.after_active);
  }
  // No label in this test contains "sk-", so a match anywhere in the stored states would be a
  // secret in plain text.
  EXPECT_EQ(Scalar("SELECT count(*) FROM admin_audit_logs WHERE before::text LIKE '%sk-%' OR after::text LIKE '%sk-%'"),
            "0");

  // The log refuses the entries: nothing changes.
  const std::string other = Add(me_, "other");
  const std::string kept = Row(other);
  // NOT VALID skips the rows already in the log. The byok entries written above would otherwise
  // make the ALTER itself fail; new inserts are still checked.
  Sql("ALTER TABLE admin_audit_logs ADD CONSTRAINT refuse_byok CHECK (action NOT LIKE 'byok.%') NOT VALID");
  // Each request would succeed if the log took its entry. The edit names no base URL, as the
  // stored key has none, so it needs no secret.
  const std::pair<std::string, std::string> refused[] = {
      {"/dashboard/byok", "wire_format=openai&label=refused&api_key=k&active=1"},
      {"/dashboard/byok/" + other, "label=changed&wire_format=openai&active=1"},
      {"/dashboard/byok/" + other + "/rotate", "api_key=sk-lost"},
      {"/dashboard/byok/" + other + "/toggle", ""},
      {"/dashboard/byok/" + other + "/delete", ""},
  };
  for (const auto& [path, body] : refused) {
    // EXPECT and not ASSERT, so that a failure here still reaches the statement that drops the
    // constraint.
    EXPECT_EQ(Post(me_, path, body).location, "/dashboard/byok?err=audit") << path;
  }
  Sql("ALTER TABLE admin_audit_logs DROP CONSTRAINT refuse_byok");
  EXPECT_EQ(Row(other), kept);
  // The key "audited" was deleted earlier and the refused add left nothing, so the one row is
  // "other".
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_provider_keys"), "1");
  EXPECT_TRUE(Get(me_, "/dashboard/byok?err=audit").has("Aksi dibatalkan: jejak auditnya tidak dapat ditulis."));
}

TEST_F(ByokPage, DeleteIsRefusedWhileInUseOrUncounted) {
  const std::string id = Add(me_, "bound");
  auto keys = apikey::Service::New(db::New(db_->SharedPool()), rdb_, httpapi::testing::QuietLogger());
  // The last argument binds the new API key to the provider key, and that binding is what the
  // delete has to respect.
  auto key = Run(keys->Create(me_.row.ID, me_.org, "k", "BYOK", "BYOK", id));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(Post(me_, "/dashboard/byok/" + id + "/delete").location, "/dashboard/byok?err=in-use");

  // The number of bound keys cannot be read: nothing is deleted.
  ASSERT_TRUE(Run(keys->Revoke(key->Row.ID, me_.row.ID)));
  // With the table renamed the count fails instead of returning zero. The API key was revoked
  // first, so a binding in use is no longer a reason to refuse and the failed count is what stops
  // the delete.
  Sql("ALTER TABLE api_keys RENAME TO api_keys_away");
  auto uncounted = Post(me_, "/dashboard/byok/" + id + "/delete");
  // Renamed back before the checks, as the last delete and the final query need the table.
  Sql("ALTER TABLE api_keys_away RENAME TO api_keys");
  EXPECT_EQ(uncounted.location, "/dashboard/byok?err=server");
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_provider_keys"), "1");

  // Bound only to a revoked key, it goes.
  EXPECT_EQ(Post(me_, "/dashboard/byok/" + id + "/delete").location, "/dashboard/byok?notice=deleted");
  // The revoked API key keeps its row and loses just its reference to the deleted provider key.
  EXPECT_EQ(Scalar("SELECT coalesce(user_provider_key_id, '-') FROM api_keys"), "-");
}

}  // namespace
}  // namespace qv::web::dashboard
