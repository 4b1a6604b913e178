// The API keys page and its actions on a real database and Redis: the
// filter and counter, the create form's refusals, the key shown once, and
// rename, revoke and delete of the user's own, another user's and a missing
// key.
#include <gtest/gtest.h>

#include "apikey/apikey.hpp"
#include "server/dashboard_client.hpp"
#include "views/format.hpp"

namespace qv::web::dashboard {
using namespace ::qv::server::testing;
using ::qv::server::Server;
using namespace ::qv::httpapi::testing;
namespace {

// Fixture that seeds keys through its own key service and drives the pages as two signed-in users.
// Both sides share one database and Redis, so a key made with Key shows up in the next Get, and a
// key read from a page can be checked with Verify.
class KeysPage : public Dashboard {
protected:
  void SetUp() override {
    // The base setup has to come first: the service below is built from the inherited db_ and
    // rdb_, and Provision adds the users.
    Dashboard::SetUp();
    keys_ = apikey::Service::New(db::New(db_->SharedPool()), rdb_, httpapi::testing::QuietLogger());
    me_ = Provision("me@x.io");
    other_ = Provision("other@x.io");
  }

  // A key made directly through the service.
  sqlcgen::ApiKey Key(const User& u, const std::string& name, bool revoked = false) {
    auto k = Run(keys_->Create(u.row.ID, u.org, name, "", "", std::nullopt));
    EXPECT_TRUE(k) << k.error().message();
    if (revoked) EXPECT_TRUE(Run(keys_->Revoke(k->Row.ID, u.row.ID)));
    // This is the row as created, so after a revoke it still holds the old state. Callers use it
    // for its ID and read the current state from the database.
    return k->Row;
  }

  std::string Names(const Answer& a) {
    std::string out;
    for (const char* n : {"alpha", "beta", "gamma"}) {
      // Matching ">name<" counts only an element whose whole text is the name, not the same word
      // inside an attribute. The result follows the order of the list above, so it tells which
      // keys are shown, not how the page sorts them.
      if (a.has(std::string(">") + n + "<")) out += std::string(out.empty() ? "" : ",") + n;
    }
    return out;
  }

  std::shared_ptr<apikey::Service> keys_;
  User me_, other_;
};

TEST_F(KeysPage, FilterChipsRowsAndCounter) {
  Key(me_, "alpha");
  Key(me_, "beta", true);
  Key(me_, "gamma");
  // Names does not look for this one, so its absence gets a check of its own in the loop.
  Key(other_, "delta");  // never shown to me
  struct Case {
    const char* query;
    const char* chip;  // the highlighted one
    const char* names;
  };
  // The filter value is expected to be trimmed and matched without regard to case: "%20Revoked%20"
  // arrives as " Revoked " and still selects beta alone. An unknown status falls back to all keys,
  // and bad page numbers still give the full list.
  const Case cases[] = {
      {"", "Semua", "alpha,beta,gamma"},
      {"?status=active", "Aktif", "alpha,gamma"},
      {"?status=%20Revoked%20", "Dicabut", "beta"},
      {"?status=ACTIVE", "Aktif", "alpha,gamma"},
      {"?status=bogus", "Semua", "alpha,beta,gamma"},
      {"?page=abc&page=-1&notice=nope&err=nope", "Semua", "alpha,beta,gamma"},
  };
  for (const auto& c : cases) {
    auto a = Get(me_, std::string("/dashboard/keys") + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    // The attribute and the label are matched as one string, which ties the highlight to this chip
    // and not just to some chip on the page.
    EXPECT_TRUE(a.has(std::string(R"(aria-current="true">)") + c.chip + "<")) << c.query;
    EXPECT_EQ(Names(a), c.names) << c.query;
    // Revoked keys are left out of the counter whatever the filter.
    EXPECT_TRUE(a.has("2 / 20 kunci aktif")) << c.query;
    EXPECT_FALSE(a.has("delta")) << c.query;
    // Unknown codes show no alert.
    EXPECT_FALSE(a.has(views::authAlertClass("error"))) << c.query;
    EXPECT_FALSE(a.has(views::authAlertClass("success"))) << c.query;
  }
  auto revoked = Get(me_, "/dashboard/keys?status=revoked");
  EXPECT_TRUE(revoked.has("DICABUT"));
  EXPECT_FALSE(revoked.has(">Cabut<"));
  EXPECT_TRUE(revoked.has(">Hapus<"));
  // The other user does own a key, delta, but it is active, so this filter has no rows.
  auto empty = Get(other_, "/dashboard/keys?status=revoked");
  EXPECT_TRUE(empty.has("Tidak ada kunci yang dicabut."));
  EXPECT_TRUE(empty.has(">Nama<"));  // the header stays
}

TEST_F(KeysPage, NewKeyIsShownOnceWithoutCaching) {
  // The input is deliberately untidy: a padded name, a lower-case billing mode and an empty key
  // type. The stored row below must read server-1, CREDIT_ONLY and PLATFORM.
  auto a = Post(me_, "/dashboard/keys", "name=%20server-1%20&billing_mode=credit_only&key_type=");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  // The search for the key starts at this label, so an earlier mention of the prefix elsewhere on
  // the page cannot be taken for the field.
  const auto at = a.body.find(R"(aria-label="API key baru")");
  ASSERT_NE(at, std::string::npos);
  // The whole key is the field's text, every character in view.
  const auto v = a.body.find(">sk-qv-", at);
  ASSERT_NE(v, std::string::npos);
  // v is the position of ">", so the key starts one further on. Its length is 6 for "sk-qv-" plus
  // 32 characters, 38 in all.
  const std::string key = a.body.substr(v + 1, 6 + 32);
  // Starting at v + 2, one past the key's first character, keeps the search from finding the same
  // copy again.
  EXPECT_EQ(a.body.find(key, v + 2), std::string::npos) << "the key appears once";
  EXPECT_TRUE(a.has("tampil sekali"));
  EXPECT_TRUE(a.has("belum dipakai"));
  // The 14 characters are "sk-qv-" and the next 8, followed by an ellipsis in UTF-8.
  EXPECT_TRUE(a.has(key.substr(0, 14) + "\xE2\x80\xA6"));  // the prefix in the list
  EXPECT_TRUE(a.has(R"(<option value="CREDIT_ONLY" selected>)"));
  EXPECT_TRUE(a.has(R"(name="name" value="")"));  // the name field is emptied

  // No WHERE is needed, since this test makes a single key.
  EXPECT_EQ(Scalar("SELECT name || '/' || billing_mode || '/' || key_type || '/' || organization_id FROM api_keys"),
            "server-1/CREDIT_ONLY/PLATFORM/" + me_.org);
  // Verifying the text cut from the page proves that what the user copies is the complete working
  // key, and that it belongs to them.
  auto principal = Run(keys_->Verify(key));
  ASSERT_TRUE(principal) << principal.error().message();
  EXPECT_EQ(principal->UserID, me_.row.ID);

  auto again = Get(me_, "/dashboard/keys");
  EXPECT_FALSE(again.has(key));
  EXPECT_FALSE(again.has("tampil sekali"));
  // Every signed-in page is kept from caches, not only the one showing a key.
  EXPECT_EQ(again.header("Cache-Control"), "no-store");
}

TEST_F(KeysPage, CreateRefusalsKeepTheFormAndStoreNothing) {
  // Credentials: mine (active), mine inactive, mine unreadable, another
  // workspace's.
  auto cred = [&](const User& u, const std::string& label) {
    auto a = Post(u, "/dashboard/byok", "wire_format=openai&label=" + label + "&api_key=sk-test-1234&active=1");
    EXPECT_EQ(a.status, 303) << a.body;
    return Scalar("SELECT id FROM user_provider_keys WHERE label = $1", {label});
  };
  const std::string mine = cred(me_, "mine");
  const std::string inactive = cred(me_, "off");
  Sql("UPDATE user_provider_keys SET active = false WHERE id = $1", {inactive});
  const std::string unreadable = cred(me_, "broken");
  // Only the ciphertext is replaced and the row stays active. That is why the form further down
  // still offers "broken" although creating a key with it is refused.
  Sql("UPDATE user_provider_keys SET api_key_ciphertext = 'enc:v1:00:00:00' WHERE id = $1", {unreadable});
  const std::string foreign = cred(other_, "theirs");

  std::string many;
  // This makes 61 characters in 122 bytes. Together with the 60 characters in 120 bytes accepted
  // later, it pins the limit to characters, not bytes.
  for (int i = 0; i < 61; ++i) many += "%C3%A9";  // é, two bytes each
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"name=%20%20", "Nama kunci wajib diisi."},
      {"name=" + many, "Nama maksimal 60 karakter."},
      {"name=a&organization_id=" + other_.org, "Pilih workspace yang valid."},
      {"name=a&organization_id=no-such-org", "Pilih workspace yang valid."},
      {"name=a&key_type=byok", "Pilih kredensial BYOK."},
      {"name=a&key_type=BYOK&user_provider_key_id=" + foreign, "Kredensial tidak valid untuk workspace ini."},
      {"name=a&key_type=BYOK&user_provider_key_id=" + inactive, "Kredensial tidak valid untuk workspace ini."},
      {"name=a&key_type=BYOK&user_provider_key_id=" + unreadable, "Kredensial tidak valid untuk workspace ini."},
      {"name=a&key_type=BYOK&user_provider_key_id=missing", "Kredensial tidak valid untuk workspace ini."},
  };
  for (const auto& c : cases) {
    auto a = Post(me_, "/dashboard/keys", c.body);
    EXPECT_EQ(a.status, 200) << c.body;
    EXPECT_TRUE(a.has(c.message)) << c.body;
    EXPECT_EQ(a.header("Cache-Control"), "no-store") << c.body;
    EXPECT_FALSE(a.has("tampil sekali")) << c.body;
  }
  // The count covers the whole table, which works because no key is seeded before the refusals.
  EXPECT_EQ(Scalar("SELECT count(*) FROM api_keys"), "0");
  // A refused BYOK create comes back with BYOK chosen; only active
  // credentials of the active workspace are offered.
  auto byok = Post(me_, "/dashboard/keys", "name=a&key_type=BYOK");
  EXPECT_TRUE(byok.has(R"(<option value="BYOK" selected>)"));
  EXPECT_TRUE(byok.has("kt: &#39;BYOK&#39;"));
  EXPECT_TRUE(byok.has("mine \xC2\xB7 OpenAI"));
  EXPECT_TRUE(byok.has("broken \xC2\xB7 OpenAI"));
  // The leading ">" ties the match to the start of an option's text, as a bare "off" could turn up
  // elsewhere in the page.
  EXPECT_FALSE(byok.has(">off \xC2\xB7"));
  EXPECT_FALSE(byok.has("theirs"));

  // 60 characters of two bytes each pass; a BYOK billing choice on a
  // platform key gives AUTO; a valid credential makes a BYOK key.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "%C3%A9";
  EXPECT_EQ(Post(me_, "/dashboard/keys", "name=" + sixty + "&billing_mode=BYOK&key_type=PLATFORM").status, 200);
  EXPECT_EQ(Post(me_, "/dashboard/keys", "name=b&key_type=BYOK&user_provider_key_id=" + mine +
                                             "&organization_id=" + me_.org).status,
            200);
  // Without coalesce the platform key's null credential would make its whole string null, and
  // string_agg would skip that row. The cast sorts by the text, so AUTO comes before BYOK whatever
  // order the column type has.
  EXPECT_EQ(Scalar("SELECT string_agg(billing_mode || '/' || key_type || '/' || coalesce(user_provider_key_id, '-'), "
                   "',' ORDER BY billing_mode::text) FROM api_keys"),
            "AUTO/PLATFORM/-,BYOK/BYOK/" + mine);
}

TEST_F(KeysPage, LimitOfTwentyActiveKeys) {
  std::vector<sqlcgen::ApiKey> made;
  for (int i = 0; i < 20; ++i) made.push_back(Key(me_, "k" + std::to_string(i)));
  auto full = Get(me_, "/dashboard/keys");
  EXPECT_TRUE(full.has("20 / 20 kunci aktif"));
  EXPECT_TRUE(full.has("Batas 20 kunci aktif tercapai. Cabut kunci lama lebih dulu."));
  auto refused = Post(me_, "/dashboard/keys", "name=one-more");
  EXPECT_TRUE(refused.has("Batas kunci aktif tercapai. Cabut kunci lama untuk membuat yang baru."));
  // A refused create keeps the typed name, while a successful one empties the field.
  EXPECT_TRUE(refused.has(R"(name="name" value="one-more")"));
  EXPECT_FALSE(refused.has("tampil sekali"));
  // Revoking one key takes the count from 20 to 19, so the same create that was just refused must
  // now pass.
  ASSERT_EQ(Post(me_, "/dashboard/keys/" + made[0].ID + "/revoke").status, 303);
  EXPECT_TRUE(Post(me_, "/dashboard/keys", "name=one-more").has("tampil sekali"));
}

TEST_F(KeysPage, RowActionsOnOwnForeignAndMissingKeys) {
  const auto active = Key(me_, "alpha");
  const auto revoked = Key(me_, "beta", true);
  const auto theirs = Key(other_, "delta");
  struct Case {
    std::string path, body, location;
  };
  // The cases run in order on the same rows. The active key must be refused deletion and then
  // renamed before its revoke, which gives the "renamed/true" checked below. The status in the
  // body returns in the redirect in its plain form: "ACTIVE" becomes "active", and "bogus" is
  // dropped.
  const Case cases[] = {
      {"/dashboard/keys/" + theirs.ID + "/revoke", "", "/dashboard/keys?err=not-found"},
      {"/dashboard/keys/" + theirs.ID + "/rename", "name=mine", "/dashboard/keys?err=not-found"},
      {"/dashboard/keys/" + theirs.ID + "/delete", "status=revoked", "/dashboard/keys?err=not-found&status=revoked"},
      {"/dashboard/keys/missing/revoke", "status=bogus", "/dashboard/keys?err=not-found"},
      {"/dashboard/keys/missing/rename", "name=x", "/dashboard/keys?err=not-found"},
      {"/dashboard/keys/missing/delete", "", "/dashboard/keys?err=not-found"},
      {"/dashboard/keys/" + active.ID + "/delete", "status=active", "/dashboard/keys?err=not-revoked&status=active"},
      {"/dashboard/keys/" + active.ID + "/rename", "name=%20", "/dashboard/keys?err=name"},
      {"/dashboard/keys/" + active.ID + "/rename", "name=" + std::string(61, 'x'), "/dashboard/keys?err=name"},
      {"/dashboard/keys/" + active.ID + "/rename", "name=%20renamed%20&status=ACTIVE",
       "/dashboard/keys?notice=key-renamed&status=active"},
      {"/dashboard/keys/" + active.ID + "/revoke", "status=active", "/dashboard/keys?notice=key-revoked&status=active"},
      {"/dashboard/keys/" + revoked.ID + "/delete", "status=%20Revoked%20",
       "/dashboard/keys?notice=key-deleted&status=revoked"},
  };
  for (const auto& c : cases) {
    auto a = Post(me_, c.path, c.body);
    EXPECT_EQ(a.status, 303) << c.path << " " << c.body;
    EXPECT_EQ(a.location, c.location) << c.path << " " << c.body;
  }
  EXPECT_EQ(Scalar("SELECT name || '/' || (revoked_at IS NOT NULL) FROM api_keys WHERE id = $1", {active.ID}),
            "renamed/true");
  // Delete removes the row, whereas revoke keeps it and sets revoked_at.
  EXPECT_EQ(Scalar("SELECT count(*) FROM api_keys WHERE id = $1", {revoked.ID}), "0");
  // The other user's key has been through a revoke, a rename and a delete by now and must still
  // exist, unrevoked and under its old name.
  EXPECT_EQ(Scalar("SELECT name || '/' || (revoked_at IS NULL) FROM api_keys WHERE id = $1", {theirs.ID}),
            "delta/true");
  // The codes read as the page's texts.
  EXPECT_TRUE(Get(me_, "/dashboard/keys?err=not-revoked").has("Cabut kunci dulu sebelum menghapusnya permanen."));
  EXPECT_TRUE(Get(me_, "/dashboard/keys?notice=key-revoked").has("Kunci dicabut. Cache verifikasinya sudah dibersihkan."));

  // The rename row: a form for the key named in the address.
  auto rename = Get(me_, "/dashboard/keys?rename=" + active.ID + "&status=revoked");
  EXPECT_TRUE(rename.has("/dashboard/keys/" + active.ID + "/rename"));
  EXPECT_TRUE(rename.has(R"(href="/dashboard/keys?status=revoked")"));  // "Batal"
}

// A server whose keyring does not load runs without the key, own-key and
// catalog services: every page and action answers, none crashes.
TEST_F(KeysPage, AbsentServicesAnswerWithTheServerError) {
  auto cfg = Config();
  cfg.EncryptionKeys = "not a keyring";
  Use(cfg);
  auto page = Get(me_, "/dashboard/keys");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.has("Terjadi kesalahan di server. Coba lagi."));
  EXPECT_TRUE(page.has("0 / 20 kunci aktif"));
  // With the services present, BYOK without a credential gets "Pilih kredensial BYOK."; here the
  // server error has to show.
  auto create = Post(me_, "/dashboard/keys", "name=a&key_type=BYOK");
  EXPECT_EQ(create.status, 200);
  EXPECT_TRUE(create.has("Terjadi kesalahan di server. Coba lagi."));
  // No key has the ID x, yet the expected code is server and not not-found: the absent service
  // decides the answer before any lookup.
  for (const char* action : {"revoke", "rename", "delete"}) {
    auto a = Post(me_, std::string("/dashboard/keys/x/") + action, "name=a");
    EXPECT_EQ(a.location, "/dashboard/keys?err=server") << action;
  }
  auto byok = Get(me_, "/dashboard/byok");
  EXPECT_EQ(byok.status, 200);
  EXPECT_TRUE(byok.has("Terjadi kesalahan di server. Coba lagi."));
  EXPECT_TRUE(byok.has("Pilih workspace"));
  auto add = Post(me_, "/dashboard/byok", "label=a&api_key=b");
  EXPECT_EQ(add.status, 200);
  EXPECT_TRUE(add.has("Terjadi kesalahan di server. Coba lagi."));
  // These actions report the error through a redirect, unlike the add form above, which shows it
  // in its own 200 page.
  for (const char* path : {"/dashboard/byok/x", "/dashboard/byok/x/rotate", "/dashboard/byok/x/toggle",
                           "/dashboard/byok/x/delete"}) {
    EXPECT_EQ(Post(me_, path, "api_key=k").location, "/dashboard/byok?err=server") << path;
  }
}

}  // namespace
}  // namespace qv::web::dashboard
