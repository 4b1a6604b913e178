// Organisations' own provider keys against a real database, and the rules
// for their base URLs.
#include "byok/byok.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "apikey/apikey.hpp"
#include "db/testdb.hpp"
#include "platform/crypto/keyring.hpp"
#include "wire/format.hpp"

namespace qv::byok {
namespace {

inline constexpr std::string_view kKeyList = "v1:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::map<std::string, std::string, std::less<>> FieldsOf(const Error& e) {
  const ValidationError* v = AsValidationError(e);
  return v ? v->Fields : std::map<std::string, std::string, std::less<>>{};
}

class BYOKTest : public ::testing::Test {
protected:
  void SetUp() override {
    db_ = std::make_unique<qv::testing::TestDatabase>();
    store_ = db::New(db_->SharedPool());
    keys_ = crypto::ParseKeyring(kKeyList, "v1").value();
    svc_ = New(store_, keys_, nullptr);
    db_->Exec("INSERT INTO users (id, email) VALUES ('u1', 'u1@example.com')");
    for (const char* org : {"org-a", "org-b"}) {
      db_->Exec(std::string("INSERT INTO organizations (id, name, slug, owner_id) VALUES ('") + org + "', '" + org +
                "', '" + org + "', 'u1')");
      db_->Exec(std::string("INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ('m-") +
                org + "', '" + org + "', 'u1', 'OWNER')");
    }
  }

  template <class T>
  T Run(Task<T> t) {
    return db_->Run(std::move(t));
  }

  CreateInput Input(std::string base_url = "") {
    CreateInput in;
    in.OrganizationID = "org-a";
    in.WireFormat = "anthropic";
    in.Label = "  Kunci saya  ";
    in.APIKey = "  sk-ant-user-secret  ";
    in.BaseURL = std::move(base_url);
    in.Active = true;
    return in;
  }

  sqlcgen::UserProviderKey Create(CreateInput in) {
    auto r = Run(svc_->Create(std::move(in), "u1"));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(sqlcgen::UserProviderKey{});
  }

  std::string Ciphertext(const std::string& id) {
    return db_->Scalar("SELECT api_key_ciphertext FROM user_provider_keys WHERE id = '" + id + "'");
  }

  std::unique_ptr<qv::testing::TestDatabase> db_;
  std::shared_ptr<db::Store> store_;
  crypto::Keyring keys_;
  std::shared_ptr<Service> svc_;
};

TEST(Validate, Table) {
  const std::string e2 = "\xC3\xA9";
  std::string label41, label40;
  for (int i = 0; i < 41; ++i) label41 += e2;
  for (int i = 0; i < 40; ++i) label40 += e2;
  struct Case {
    std::string name;
    CreateInput in;
    std::map<std::string, std::string, std::less<>> want;
  };
  const CreateInput ok{"org", "openai", "Label", "key", "", true};
  auto with = [&](auto change) {
    CreateInput in = ok;
    change(in);
    return in;
  };
  const Case cases[] = {
      {"valid", ok, {}},
      {"81-byte label", with([](CreateInput& in) { in.Label = std::string(81, 'x'); }),
       {{"label", "Label maksimal 80 karakter."}}},
      {"41 two-byte characters", with([&](CreateInput& in) { in.Label = label41; }),
       {{"label", "Label maksimal 80 karakter."}}},
      {"40 two-byte characters", with([&](CreateInput& in) { in.Label = label40; }), {}},
      {"format after a space", with([](CreateInput& in) { in.WireFormat = " anthropic"; }),
       {{"wire_format", "Arsitektur tidak dikenal."}}},
      {"blank format", with([](CreateInput& in) { in.WireFormat = "  "; }),
       {{"wire_format", "Arsitektur wajib dipilih."}}},
      {"256-byte base URL", with([](CreateInput& in) { in.BaseURL = "https://" + std::string(248, 'a'); }),
       {{"base_url", "Base URL maksimal 255 karakter."}}},
      {"all blank", CreateInput{"org", "", " ", "", "", true},
       {{"label", "Label wajib diisi."}, {"wire_format", "Arsitektur wajib dipilih."}, {"api_key", "API key wajib diisi."}}},
  };
  for (auto c : cases) {
    auto r = c.in.Validate();
    EXPECT_EQ(r.has_value(), c.want.empty()) << c.name;
    if (!r) {
      EXPECT_EQ(FieldsOf(r.error()), c.want) << c.name;
      EXPECT_EQ(r.error().message(), "byok: input tidak valid") << c.name;
    }
  }
  CreateInput trimmed = ok;
  trimmed.Label = "  padded  ";
  ASSERT_TRUE(trimmed.Validate().has_value());
  EXPECT_EQ(trimmed.Label, "padded");
}

TEST(IsPublicAddress, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"8.8.8.8", true},          {"1.1.1.1", true},         {"127.0.0.1", false},     {"127.255.0.9", false},
      {"10.1.2.3", false},        {"172.16.0.1", false},     {"172.32.0.1", true},     {"192.168.1.1", false},
      {"169.254.169.254", false}, {"100.64.0.1", false},     {"100.128.0.1", true},    {"0.0.0.0", false},
      {"224.0.0.1", false},       {"::", false},             {"::1", false},           {"fe80::1", false},
      {"fd12:3456::1", false},    {"ff02::1", false},        {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},   {"64:ff9b::10.0.0.1", false}, {"2606:4700:4700::1111", true},
      // Special-purpose ranges that reach no public web server, and their
      // public neighbours.
      {"198.18.0.1", false},      {"198.19.255.254", false}, {"198.20.0.1", true},     {"198.17.255.255", true},
      {"240.0.0.1", false},       {"255.255.255.255", false}, {"239.255.255.255", false},
      {"192.0.0.8", false},       {"192.0.1.1", true},       {"192.0.2.10", false},    {"198.51.100.7", false},
      {"203.0.113.9", false},     {"192.88.99.1", false},
      {"2002:7f00:1::", false},   {"2002:808:808::1", false}, {"2001:0:4136:e378::1", false},
      {"2001:db8::1", false},     {"100::1", false},         {"64:ff9b:1::a00:1", false},
      {"2001:4860:4860::8888", true}, {"::ffff:198.18.0.1", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(IsPublicAddress(boost::asio::ip::make_address(text)), want) << text;
  }
}

TEST_F(BYOKTest, CreateTrimsSealsAndStores) {
  auto row = Create(Input(""));
  EXPECT_EQ(row.Label, "Kunci saya");
  EXPECT_EQ(row.WireFormat, "anthropic");
  EXPECT_EQ(row.BaseUrl, std::nullopt);
  EXPECT_EQ(keys_.Decrypt(row.ApiKeyCiphertext).value(), "sk-ant-user-secret");
  std::string masked;
  for (int i = 0; i < 14; ++i) masked += "\u2022";
  EXPECT_EQ(svc_->Masked(row.ApiKeyCiphertext), masked + "cret");

  // A blank base URL gives the format's default when resolved.
  auto route = Run(svc_->Resolve(row.ID, "org-a"));
  ASSERT_TRUE(route.has_value()) << route.error().message();
  EXPECT_EQ(route->BaseURL, wire::ResolveWireFormat("anthropic").DefaultBaseURL);
  EXPECT_EQ(route->APIKey, "sk-ant-user-secret");
  EXPECT_EQ(route->WireFormat, "anthropic");
  EXPECT_EQ(route->OrgID, "org-a");
}

// Base URLs go where a public web server may be: checked on create and on
// edit, unless the operator allows private addresses.
TEST_F(BYOKTest, BaseURLMustReachAPublicAddress) {
  const std::string refused[] = {"http://127.0.0.1:8080", "http://10.0.0.1", "http://[::1]/v1",
                                 "http://169.254.169.254/latest", "http://localhost:9000", "ftp://example.com",
                                 "https://user:pw@example.com", "not a url"};
  for (const auto& url : refused) {
    auto r = Run(svc_->Create(Input(url), "u1"));
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(FieldsOf(r.error()), (std::map<std::string, std::string, std::less<>>{
                                       {"base_url", "Base URL harus http(s) ke alamat publik."}}))
        << url;
  }
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM user_provider_keys"), "0");

  auto row = Create(Input("https://8.8.8.8/v1"));
  EXPECT_EQ(row.BaseUrl, std::optional<std::string>("https://8.8.8.8/v1"));
  auto edit = Run(svc_->UpdateMetadata(row.ID, "org-a", "u1", "L", "", "http://127.0.0.1", true, ""));
  ASSERT_FALSE(edit.has_value());
  EXPECT_EQ(FieldsOf(edit.error()).count("base_url"), 1u);
  EXPECT_EQ(db_->Scalar("SELECT base_url FROM user_provider_keys"), "https://8.8.8.8/v1");

  Options allow;
  allow.AllowPrivateBaseURL = true;
  auto local = New(store_, keys_, nullptr, nullptr, allow);
  auto own = Run(local->Create(Input("http://127.0.0.1:8080"), "u1"));
  ASSERT_TRUE(own.has_value()) << own.error().message();
  // The form rules still hold.
  auto ftp = Run(local->Create(Input("ftp://example.com"), "u1"));
  EXPECT_FALSE(ftp.has_value());
}

// Every operation on a key names the workspace's organisation; a key of
// another organisation, an empty organisation or a missing key changes
// nothing.
TEST_F(BYOKTest, OwnershipIsCheckedByEveryOperation) {
  const auto row = Create(Input());
  const std::string before = Ciphertext(row.ID);
  struct Case {
    std::string id, org;
    const Sentinel* change;   // what every change answers
    const Sentinel* resolve;  // what a call's lookup answers
  };
  const Case cases[] = {
      {row.ID, "org-b", &ErrKeyNotOwned, &ErrKeyNotOwned},
      // Nobody manages the keys of no organisation.
      {row.ID, "", &ErrNotManager, &ErrKeyNotOwned},
      {"missing", "org-a", &ErrKeyNotFound, &ErrKeyNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + "/" + c.org);
    auto set = Run(svc_->SetActive(c.id, c.org, "u1", false));
    ASSERT_FALSE(set.has_value());
    EXPECT_TRUE(set.error().Is(*c.change)) << set.error().message();
    auto del = Run(svc_->Delete(c.id, c.org, "u1"));
    ASSERT_FALSE(del.has_value());
    EXPECT_TRUE(del.error().Is(*c.change));
    auto rot = Run(svc_->Rotate(c.id, c.org, "u1", "new-key"));
    ASSERT_FALSE(rot.has_value());
    EXPECT_TRUE(rot.error().Is(*c.change));
    auto upd = Run(svc_->UpdateMetadata(c.id, c.org, "u1", "changed", "openai", "", false, "new-key"));
    ASSERT_FALSE(upd.has_value());
    EXPECT_TRUE(upd.error().Is(*c.change));
    auto res = Run(svc_->Resolve(c.id, c.org));
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Is(*c.resolve));
  }
  EXPECT_EQ(db_->Scalar("SELECT label || '/' || wire_format || '/' || active FROM user_provider_keys"),
            "Kunci saya/anthropic/true");
  EXPECT_EQ(Ciphertext(row.ID), before);
}

// Only the organisation's OWNERs and ADMINs change its keys: a MEMBER (or
// someone outside it) is refused by every change, whatever the form says,
// and the key stays as it was. Using a key for a call is open to members.
TEST_F(BYOKTest, OnlyOwnersAndAdminsChangeKeys) {
  db_->Exec("INSERT INTO users (id, email) VALUES ('u2', 'u2@example.com'), ('u3', 'u3@example.com'), "
            "('u4', 'u4@example.com')");
  db_->Exec("INSERT INTO organization_members (id, organization_id, user_id, role) VALUES "
            "('m2', 'org-a', 'u2', 'ADMIN'), ('m3', 'org-a', 'u3', 'MEMBER'), ('m4', 'org-b', 'u4', 'OWNER')");
  const auto row = Create(Input("https://8.8.8.8/v1"));
  auto state = [&] {
    return db_->Scalar("SELECT label || '/' || wire_format || '/' || coalesce(base_url, '-') || '/' || active || "
                       "'/' || api_key_ciphertext FROM user_provider_keys WHERE id = '" + row.ID + "'");
  };
  const std::string kept = state();
  for (const char* actor : {"u3", "u4", ""}) {
    SCOPED_TRACE(actor);
    auto in = Input();
    auto made = Run(svc_->Create(std::move(in), actor));
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(made.error().Is(ErrNotManager)) << made.error().message();
    // Pointing the key at a server of one's own, with a secret of one's own.
    auto upd =
        Run(svc_->UpdateMetadata(row.ID, "org-a", actor, "mine", "openai", "https://1.1.1.1/v1", true, "sk-mine"));
    ASSERT_FALSE(upd.has_value());
    EXPECT_TRUE(upd.error().Is(ErrNotManager)) << upd.error().message();
    // Refused before the form is judged.
    auto bad_form = Run(svc_->UpdateMetadata(row.ID, "org-a", actor, "", "", "", true, ""));
    ASSERT_FALSE(bad_form.has_value());
    EXPECT_TRUE(bad_form.error().Is(ErrNotManager)) << bad_form.error().message();
    auto rot = Run(svc_->Rotate(row.ID, "org-a", actor, "sk-mine"));
    ASSERT_FALSE(rot.has_value());
    EXPECT_TRUE(rot.error().Is(ErrNotManager));
    auto set = Run(svc_->SetActive(row.ID, "org-a", actor, false));
    ASSERT_FALSE(set.has_value());
    EXPECT_TRUE(set.error().Is(ErrNotManager));
    auto del = Run(svc_->Delete(row.ID, "org-a", actor));
    ASSERT_FALSE(del.has_value());
    EXPECT_TRUE(del.error().Is(ErrNotManager));
    EXPECT_EQ(state(), kept);
  }
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM user_provider_keys"), "1");
  EXPECT_TRUE(Run(svc_->Resolve(row.ID, "org-a")).has_value());

  // An ADMIN and the OWNER may.
  ASSERT_TRUE(Run(svc_->Rotate(row.ID, "org-a", "u2", "sk-admin")).has_value());
  EXPECT_EQ(keys_.Decrypt(Ciphertext(row.ID)).value(), "sk-admin");
  ASSERT_TRUE(Run(svc_->SetActive(row.ID, "org-a", "u1", false)).has_value());
  // A role lost counts at once.
  db_->Exec("UPDATE organization_members SET role = 'MEMBER' WHERE id = 'm2'");
  auto demoted = Run(svc_->SetActive(row.ID, "org-a", "u2", true));
  ASSERT_FALSE(demoted.has_value());
  EXPECT_TRUE(demoted.error().Is(ErrNotManager));
}

// Every change hands its hook the key before and after, inside its own
// transaction: the hook's failure takes the change back.
TEST_F(BYOKTest, EveryChangeRunsItsHookInItsTransaction) {
  const Sentinel refused{"refused by the hook"};
  std::vector<std::string> seen;
  bool refuse = false;
  const TxHook hook = [&](const sqlcgen::Queries&, const Change& c) -> Task<Result<void>> {
    seen.push_back((c.Before ? c.Before->Label + "/" + (c.Before->Active ? "on" : "off") : std::string("-")) + " > " +
                   (c.After ? c.After->Label + "/" + (c.After->Active ? "on" : "off") : std::string("-")));
    if (refuse) co_return Fail(refused);
    co_return Ok();
  };
  auto made = Run(svc_->Create(Input(), "u1", hook));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string id = made->ID;
  const std::string sealed = Ciphertext(id);
  ASSERT_TRUE(Run(svc_->UpdateMetadata(id, "org-a", "u1", "Renamed", "", "", true, "", hook)).has_value());
  ASSERT_TRUE(Run(svc_->SetActive(id, "org-a", "u1", false, hook)).has_value());
  ASSERT_TRUE(Run(svc_->Rotate(id, "org-a", "u1", "sk-rotated", hook)).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"- > Kunci saya/on", "Kunci saya/on > Renamed/on",
                                            "Renamed/on > Renamed/off", "Renamed/off > Renamed/off"}));

  refuse = true;
  const std::string before = Ciphertext(id);
  EXPECT_TRUE(Run(svc_->Create(Input(), "u1", hook)).error().Is(refused));
  EXPECT_TRUE(Run(svc_->UpdateMetadata(id, "org-a", "u1", "Other", "", "", true, "", hook)).error().Is(refused));
  EXPECT_TRUE(Run(svc_->SetActive(id, "org-a", "u1", true, hook)).error().Is(refused));
  EXPECT_TRUE(Run(svc_->Rotate(id, "org-a", "u1", "sk-lost", hook)).error().Is(refused));
  EXPECT_TRUE(Run(svc_->Delete(id, "org-a", "u1", hook)).error().Is(refused));
  EXPECT_EQ(db_->Scalar("SELECT count(*) || '/' || min(label) || '/' || bool_and(active) FROM user_provider_keys"),
            "1/Renamed/false");
  EXPECT_EQ(Ciphertext(id), before);
  EXPECT_NE(before, sealed);
  EXPECT_EQ(seen.back(), "Renamed/off > -");

  refuse = false;
  ASSERT_TRUE(Run(svc_->Delete(id, "org-a", "u1", hook)).has_value());
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM user_provider_keys"), "0");
}

TEST_F(BYOKTest, EditAndRotate) {
  const auto row = Create(Input("https://8.8.8.8"));
  const std::string sealed = Ciphertext(row.ID);

  // A blank key keeps the secret; a blank format keeps the stored one.
  auto same = Run(svc_->UpdateMetadata(row.ID, "org-a", "u1", " Baru ", "  ", " https://8.8.8.8 ", false, "  "));
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_EQ(same->Label, "Baru");
  EXPECT_EQ(same->WireFormat, "anthropic");
  EXPECT_EQ(same->BaseUrl, std::optional<std::string>("https://8.8.8.8"));
  EXPECT_FALSE(same->Active);
  EXPECT_EQ(same->ApiKeyCiphertext, sealed);

  // A blank base URL clears it, together with a new secret.
  auto cleared = Run(svc_->UpdateMetadata(row.ID, "org-a", "u1", "Baru", "", "", false, "cleared-secret"));
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  EXPECT_EQ(cleared->BaseUrl, std::nullopt);

  auto rotated = Run(svc_->UpdateMetadata(row.ID, "org-a", "u1", "Baru", "openai", "", true, " new-secret "));
  ASSERT_TRUE(rotated.has_value());
  EXPECT_NE(rotated->ApiKeyCiphertext, sealed);
  EXPECT_EQ(keys_.Decrypt(rotated->ApiKeyCiphertext).value(), "new-secret");

  auto blank = Run(svc_->UpdateMetadata(row.ID, "org-a", "u1", "  ", "", "", true, ""));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(FieldsOf(blank.error()).at("label"), "Label wajib diisi.");

  auto no_key = Run(svc_->Rotate(row.ID, "org-a", "u1", "   "));
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(FieldsOf(no_key.error()).at("api_key"), "API key baru wajib diisi.");
  ASSERT_TRUE(Run(svc_->Rotate(row.ID, "org-a", "u1", "third")).has_value());
  EXPECT_EQ(keys_.Decrypt(Ciphertext(row.ID)).value(), "third");
}

// Whoever may edit a key without knowing its secret must not be able to
// send that secret to a server of their choosing: a new base URL or format
// is taken only with the secret entered again, and a refused edit changes
// nothing.
TEST_F(BYOKTest, NewDestinationNeedsTheSecretAgain) {
  struct Case {
    std::string name, format, url, key;
    bool ok;
  };
  const Case cases[] = {
      {"other base URL", "", "https://1.1.1.1/v1", "", false},
      {"base URL cleared", "", "", "", false},
      {"other format", "openai", "https://8.8.8.8/v1", "", false},
      {"same URL, label and flag only", "anthropic", " https://8.8.8.8/v1 ", "", true},
      {"other base URL with the secret", "", "https://1.1.1.1/v1", "sk-entered-again", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("DELETE FROM user_provider_keys");
    const auto row = Create(Input("https://8.8.8.8/v1"));
    const std::string sealed = Ciphertext(row.ID);
    auto r = Run(svc_->UpdateMetadata(row.ID, "org-a", "u1", "Edited", c.format, c.url, true, c.key));
    if (!c.ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(FieldsOf(r.error()).count("api_key"), 1u) << r.error().message();
      EXPECT_EQ(db_->Scalar("SELECT label || ' ' || wire_format || ' ' || base_url FROM user_provider_keys"),
                "Kunci saya anthropic https://8.8.8.8/v1");
      EXPECT_EQ(Ciphertext(row.ID), sealed);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Label, "Edited");
    const std::string want_secret = c.key.empty() ? "sk-ant-user-secret" : c.key;
    EXPECT_EQ(keys_.Decrypt(Ciphertext(row.ID)).value(), want_secret);
  }
}

TEST_F(BYOKTest, ResolveOrderAndFormat) {
  auto row = Create(Input());
  // Inactive wins over an unreadable secret.
  db_->Exec("UPDATE user_provider_keys SET active = false, api_key_ciphertext = 'garbage' WHERE id = '" + row.ID + "'");
  auto inactive = Run(svc_->Resolve(row.ID, "org-a"));
  ASSERT_FALSE(inactive.has_value());
  EXPECT_TRUE(inactive.error().Is(ErrKeyInactive));

  db_->Exec("UPDATE user_provider_keys SET active = true WHERE id = '" + row.ID + "'");
  auto unreadable = Run(svc_->Resolve(row.ID, "org-a"));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().Is(ErrKeyUnreadable));

  auto other = Create(Input("https://8.8.4.4/v1"));
  db_->Exec("UPDATE user_provider_keys SET wire_format = 'my-gateway' WHERE id = '" + other.ID + "'");
  auto route = Run(svc_->Resolve(other.ID, "org-a"));
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->WireFormat, "openai-compatible");
  EXPECT_EQ(route->BaseURL, "https://8.8.4.4/v1");
}

// A key still used by API keys stays, and so does a key whose users
// cannot be counted.
TEST_F(BYOKTest, DeleteNeedsToKnowNoAPIKeyUsesTheKey) {
  const auto row = Create(Input());
  db_->Exec("INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix, user_provider_key_id) "
            "VALUES ('k1', 'u1', 'org-a', 'k', 'h1', 'sk-qv-x', '" + row.ID + "')");
  auto in_use = Run(svc_->Delete(row.ID, "org-a", "u1"));
  ASSERT_FALSE(in_use.has_value());
  EXPECT_TRUE(in_use.error().Is(ErrKeyInUse));
  EXPECT_EQ(Run(svc_->CountActiveKeys(row.ID)).value(), 1);

  db_->Exec("UPDATE api_keys SET revoked_at = now()");
  db_->Exec("ALTER TABLE api_keys RENAME TO api_keys_away");
  auto unknown = Run(svc_->Delete(row.ID, "org-a", "u1"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().message().starts_with("byok: hitung API key terikat: ")) << unknown.error().message();
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM user_provider_keys"), "1");

  db_->Exec("ALTER TABLE api_keys_away RENAME TO api_keys");
  ASSERT_TRUE(Run(svc_->Delete(row.ID, "org-a", "u1")).has_value());
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM user_provider_keys"), "0");
  EXPECT_EQ(db_->Scalar("SELECT coalesce(user_provider_key_id, 'none') FROM api_keys"), "none");
}

// A provider key deleted while an API key is being made on it: whichever
// reaches the database first wins, and never both. An own-key API key left
// without its provider key would be served through the platform's accounts
// for nothing.
TEST_F(BYOKTest, DeleteAndAPIKeyCreationNeverBothWin) {
  auto keys = apikey::Service::New(store_, nullptr, nullptr);
  int deleted = 0, created = 0;
  for (int round = 0; round < 40; ++round) {
    const auto row = Create(Input());
    // The form's own check, then the insert, as the dashboard does them;
    // the delete starts a little later each round to sweep the interleavings.
    auto make = [&]() -> Task<bool> {
      auto route = co_await svc_->Resolve(row.ID, "org-a");
      if (!route) co_return false;
      auto made = co_await keys->Create("u1", "org-a", "k", "BYOK", "BYOK", row.ID);
      if (!made) {
        EXPECT_NE(apikey::AsValidationError(made.error()), nullptr) << "round " << round << ": "
                                                                    << made.error().message();
      }
      co_return made.has_value();
    };
    auto remove = [&]() -> Task<bool> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
      t.expires_after(std::chrono::microseconds(100 * (round % 10)));
      co_await t.async_wait(boost::asio::use_awaitable);
      auto r = co_await svc_->Delete(row.ID, "org-a", "u1");
      if (!r) {
        EXPECT_TRUE(r.error().Is(ErrKeyInUse)) << "round " << round << ": " << r.error().message();
      }
      co_return r.has_value();
    };
    auto [made, gone] = Run(BothOf(make(), remove()));
    EXPECT_NE(made, gone) << "round " << round;
    created += made;
    deleted += gone;
    ASSERT_EQ(db_->Scalar("SELECT count(*) FROM api_keys WHERE revoked_at IS NULL AND user_provider_key_id IS NULL"),
              "0")
        << "round " << round;
    db_->Exec("UPDATE api_keys SET revoked_at = now() WHERE revoked_at IS NULL");
  }
  EXPECT_EQ(created + deleted, 40);
}

// The database keeps the rule on its own: a delete that reaches it with an
// unrevoked own-key API key still bound fails, and a revoked one lets it go.
TEST_F(BYOKTest, DatabaseRefusesToOrphanAnActiveOwnKeyAPIKey) {
  const auto row = Create(Input());
  db_->Exec("INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix, billing_mode, key_type, "
            "user_provider_key_id) VALUES ('k1', 'u1', 'org-a', 'k', 'h1', 'sk-qv-x', 'BYOK', 'BYOK', '" +
            row.ID + "')");
  auto refused = Run([&]() -> Task<Result<void>> { co_return co_await store_->Q().DeleteUserProviderKey(row.ID); }());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM user_provider_keys"), "1");
  db_->Exec("UPDATE api_keys SET revoked_at = now()");
  ASSERT_TRUE(Run(svc_->Delete(row.ID, "org-a", "u1")).has_value());
  EXPECT_EQ(db_->Scalar("SELECT coalesce(user_provider_key_id, 'none') FROM api_keys"), "none");
}

}  // namespace
}  // namespace qv::byok
