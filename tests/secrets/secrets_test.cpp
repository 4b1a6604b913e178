// The stored secrets per key version, as the server and cron count them at
// start, and the refusal while a version is missing from the keyring.
#include "secrets/secrets.hpp"

#include <gtest/gtest.h>

#include "db/testdb.hpp"

namespace qv::secrets {
namespace {

TEST(Secrets, CountsEverySealedColumnPerVersionAndNamesMissingVersions) {
  qv::testing::TestDatabase db;
  auto store = db::New(db.SharedPool());
  auto count = [&] {
    auto c = db.Run(CountByVersion(*store));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c.value_or(std::vector<Count>{});
  };
  EXPECT_EQ(Describe(count()), "-");

  // Both gateway secrets count, in either order of versions; what is not
  // in the sealed form (none, or a bare text) is no version's.
  db.Exec(R"(
    INSERT INTO users (id, email) VALUES ('u', 'u@contoh.id');
    INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o', 'O', 'o', 'u');
    INSERT INTO ai_accounts (id, name, api_key) VALUES
      ('a1', 'A1', 'enc:v1:00:11:22'), ('a2', 'A2', 'enc:v1:00:11:22'),
      ('a3', 'A3', 'enc:v2:00:11:22'), ('a4', 'A4', 'plain-text');
    INSERT INTO user_provider_keys (id, organization_id, label, api_key_ciphertext) VALUES
      ('k1', 'o', 'k', 'enc:v0:00:11:22');
    INSERT INTO payment_gateway_configs (id, category, provider, display_name, secret_encrypted,
                                         webhook_secret_encrypted) VALUES
      ('g1', 'DOMESTIC', 'pakasir', 'P', 'enc:v0:00:11:22', 'enc:v2:00:11:22'),
      ('g2', 'INTERNATIONAL', 'lemonsqueezy', 'L', NULL, 'enc:v0:00:11:22');
  )");
  const auto counts = count();
  EXPECT_EQ(Describe(counts),
            "v0: payment_gateway_configs 2, user_provider_keys 1; v1: ai_accounts 2; "
            "v2: ai_accounts 1, payment_gateway_configs 1");

  const auto both = crypto::ParseKeyring("v1:" + std::string(64, 'a') + ",v2:" + std::string(64, 'b'), "v2").value();
  auto refused = CheckVersions(counts, both);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "ENCRYPTION_KEYS tidak memuat versi kunci yang masih menyegel rahasia tersimpan: \"v0\" "
            "(payment_gateway_configs 2, user_provider_keys 1); kembalikan kunci itu ke ENCRYPTION_KEYS, lalu "
            "jalankan quorvel migrate untuk menyegel ulang dengan kunci aktif");
  const auto only_v2 = crypto::ParseKeyring("v2:" + std::string(64, 'b') + ",v0:" + std::string(64, 'c'), "v2").value();
  refused = CheckVersions(counts, only_v2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with(
      "ENCRYPTION_KEYS tidak memuat versi kunci yang masih menyegel rahasia tersimpan: \"v1\" (ai_accounts 2); "))
      << refused.error().message();
  const auto all = crypto::ParseKeyring(
      "v0:" + std::string(64, 'c') + ",v1:" + std::string(64, 'a') + ",v2:" + std::string(64, 'b'), "v2").value();
  EXPECT_TRUE(CheckVersions(counts, all).has_value());
}

}  // namespace
}  // namespace qv::secrets
