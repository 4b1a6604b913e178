// The starter catalog: what a first run stores, and what a re-run puts
// back or leaves to the administrator.
#include <gtest/gtest.h>

#include <set>

#include "platform/crypto/keyring.hpp"
#include "seed/catalog.hpp"
#include "seed/fixture.hpp"

namespace qv::seed::testing {
namespace {

// Seeds the starter catalog into the shared test database and compares the stored rows, joined to
// text in SQL, with fixed expectations. The fixture empties the tables before each test, so a
// database test has to call SeedCatalog before it has rows to read. The rerun tests seed, change
// rows with plain SQL, seed again and check which changes lasted. The last test needs no database:
// it holds the model list against the route table position by position.
class StarterCatalog : public SeedDB {
protected:
  // Clears out_ first, so after a second call the text is that of the latest run alone. The seed
  // reads cfg_ at the call, which lets a test change the keys beforehand.
  Result<void> SeedCatalog() {
    out_.str("");
    return Run(seedCatalogDev(cfg_, *store_, out_));
  }
  // Joins a model and its details into one '|' separated string. In SQL a NULL operand turns the
  // whole concatenation into NULL, so the limits and the parameter count pass through coalesce and
  // show as the text NULL. trim_scale drops trailing zeros, so a stored 150.00 reads 150. The slug
  // goes into the SQL unescaped and must hold no quote.
  std::string ModelRow(const std::string& slug) {
    return Scalar(
        "SELECT m.display_name || '|' || m.vendor || '|' || m.active || '|' || trim_scale(m.rate_in) || '|' || "
        "trim_scale(m.rate_out) || '|' || trim_scale(m.rate_per_image) || '|' || coalesce(d.context_window::text, 'NULL') || '|' || "
        "coalesce(d.max_output_tokens::text, 'NULL') || '|' || coalesce(trim_scale(d.parameter_count)::text, 'NULL') || '|' || "
        "d.license || '|' || d.knowledge_cutoff || '|' || d.release_date || '|' || d.icon || '|' || "
        "d.capabilities::text FROM models m JOIN model_details d ON d.model_id = m.id WHERE m.slug = '" +
        slug + "'");
  }
};

TEST_F(StarterCatalog, FirstRunStoresAccountsModelsDetailsAndRoutes) {
  ASSERT_TRUE(SeedCatalog());
  EXPECT_EQ(out_.str(), "\xE2\x9C\x93 katalog dev siap (4 akun AI, 22 model)\n");
  // COLLATE "C" sorts by byte, so the expected order does not depend on the locale of the
  // database. The closing {}[][] of each entry is the empty custom headers followed by the two
  // empty strip lists.
  EXPECT_EQ(Scalar("SELECT string_agg(name || ' ' || wire_format || ' ' || base_url || ' ' || status || ' ' || icon "
                   "|| ' ' || custom_headers::text || strip_body_keys::text || strip_headers::text, ',' "
                   "ORDER BY name COLLATE \"C\") FROM ai_accounts"),
            "Dev Anthropic anthropic http://127.0.0.1:9981 ACTIVE asset:anthropic.svg {}[][],"
            "Dev Google google http://127.0.0.1:9982 ACTIVE asset:google.svg {}[][],"
            "Dev Local Gateway openai-compatible http://127.0.0.1:9983/v1 ACTIVE asset:open-router.svg {}[][],"
            "Dev OpenAI openai http://127.0.0.1:9980/v1 ACTIVE asset:openai.svg {}[][]");
  // The numbers are, in order, the input rate 150, output rate 600, image rate 0, context window
  // 128000 and output limit 16384; the NULL after them is the parameter count.
  EXPECT_EQ(ModelRow("gpt-4o-mini"),
            "GPT-4o mini|OpenAI|true|150|600|0|128000|16384|NULL|Proprietary|2024-10-01|2024-07-18|"
            "asset:openai.svg|{TEXT,TOOL,JSON,IMAGE}");
  // An image model has zero token rates and an image rate of 40, and no token limits, so three
  // NULL texts stand in a row.
  EXPECT_EQ(ModelRow("gpt-image-1"),
            "GPT Image 1|OpenAI|true|0|0|40|NULL|NULL|NULL|Proprietary|2024-12-01|2025-04-23|asset:openai.svg|"
            "{IMAGE_GEN}");
  // Unlike the two rows above, this one has a parameter count, so the number itself has to come
  // through coalesce and trim_scale.
  EXPECT_EQ(ModelRow("command-r-plus"),
            "Command R+|Cohere|true|2500|10000|0|131072|4096|104000|CC-BY-NC-4.0|2024-03-01|2024-08-30|"
            "asset:generic.svg|{TEXT,TOOL,JSON}");
  EXPECT_EQ(Scalar("SELECT count(*) FROM models WHERE description IS NOT NULL"), "22");
  EXPECT_EQ(Scalar("SELECT count(*) FROM model_details WHERE documentation_url LIKE 'https://%'"), "22");
  // Creating a model also writes one history row with the same three rates and no user as its
  // author. A rate that is NULL on either side fails the equality, so such a row would lower the
  // count.
  EXPECT_EQ(Scalar("SELECT count(*) FROM model_rate_history h JOIN models m ON m.id = h.model_id "
                   "WHERE h.source = 'CREATE' AND h.changed_by IS NULL AND h.rate_in = m.rate_in "
                   "AND h.rate_out = m.rate_out AND h.rate_per_image = m.rate_per_image"),
            "22");
  // Every route as the table pairs them, remote id = slug, no rates of its own.
  std::set<std::string> pairs;
  // The set sorts by byte, as COLLATE "C" does in the query below, so the order of the route table
  // has no effect on the comparison.
  for (const auto& m : mappingSeeds()) pairs.insert(std::string(m.Account) + "/" + std::string(m.Slug));
  std::string want;
  // Leaves a comma after the last pair too, which is why the query appends one to its aggregate.
  for (const auto& p : pairs) want += p + ",";
  // The conditions stand in the WHERE clause, so a route that breaks one drops out of the list and
  // the mismatch shows which pair is gone.
  EXPECT_EQ(Scalar("SELECT string_agg(a.name || '/' || m.slug, ',' ORDER BY a.name || '/' || m.slug COLLATE \"C\") || ',' "
                   "FROM ai_account_models r JOIN ai_accounts a ON a.id = r.ai_account_id "
                   "JOIN models m ON m.id = r.model_id "
                   "WHERE r.remote_model_id = m.slug AND r.active AND r.custom_headers = '{}'::jsonb "
                   "AND r.rate_in IS NULL AND r.rate_out IS NULL AND r.rate_per_image IS NULL"),
            want);
  // A route without rates of its own still gets a history row, with NULL in all three rates.
  EXPECT_EQ(Scalar("SELECT count(*) FROM mapping_rate_history h JOIN ai_account_models r ON r.id = h.mapping_id "
                   "WHERE h.source = 'CREATE' AND h.ai_account_id = r.ai_account_id AND h.model_id = r.model_id "
                   "AND h.rate_in IS NULL AND h.rate_out IS NULL AND h.rate_per_image IS NULL"),
            "22");
}

TEST_F(StarterCatalog, SealedAccountKeysOpenWithTheKeyring) {
  ASSERT_TRUE(SeedCatalog());
  // Built from the same two settings the seed was given, so a successful decryption shows that the
  // stored keys can be read with the configured keyring.
  auto keyring = crypto::ParseKeyring(cfg_.EncryptionKeys, cfg_.EncryptionActiveKey);
  ASSERT_TRUE(keyring);
  for (const auto& a : accountSeeds()) {
    const std::string stored = Scalar("SELECT api_key FROM ai_accounts WHERE name = '" + std::string(a.Name) + "'");
    // The fixture supplies keys v1 and v2 and makes v2 active, hence this prefix.
    EXPECT_TRUE(stored.starts_with("enc:v2:")) << a.Name << ": sealed under the active key";
    EXPECT_EQ(stored.find(a.APIKey), std::string::npos) << a.Name;
    auto opened = keyring->Decrypt(stored);
    // Has to stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(opened) << a.Name << ": " << opened.error().message();
    EXPECT_EQ(*opened, a.APIKey) << a.Name;
  }
}

TEST_F(StarterCatalog, ARerunRestoresTheTableButLeavesKeysAndRoutesAlone) {
  // Changes both kinds of column: the key and the failure count, which the rerun must keep, and
  // the status, address and header settings, which it must reset.
  ASSERT_TRUE(SeedCatalog());
  // What an administrator may have done since.
  Exec("UPDATE ai_accounts SET api_key = 'enc:v1:rotated', status = 'DISABLED', base_url = 'http://elsewhere', "
       "custom_headers = '{\"X-A\":\"1\"}', strip_headers = '[\"x-b\"]', failure_count = 3 "
       "WHERE name = 'Dev OpenAI'");
  Exec("UPDATE models SET rate_in = 999, display_name = 'Diubah', active = false WHERE slug = 'gpt-4o'");
  Exec("UPDATE model_details SET license = 'diubah', capabilities = '{TEXT}' "
       "WHERE model_id = (SELECT id FROM models WHERE slug = 'gpt-4o')");
  Exec("UPDATE ai_account_models SET active = false, remote_model_id = 'custom', rate_in = 5 "
       "WHERE model_id = (SELECT id FROM models WHERE slug = 'o3-mini')");
  Exec("DELETE FROM ai_account_models WHERE model_id = (SELECT id FROM models WHERE slug = 'glm-4-plus')");
  // Read before the rerun, so that the later comparison can tell an update in place from a delete
  // followed by an insert, which the column values alone would not show.
  const std::string detail_id = Scalar("SELECT id FROM model_details WHERE model_id = "
                                       "(SELECT id FROM models WHERE slug = 'gpt-4o')");

  ASSERT_TRUE(SeedCatalog());
  EXPECT_EQ(Scalar("SELECT api_key || ' ' || status || ' ' || base_url || ' ' || custom_headers::text || "
                   "strip_headers::text || ' ' || failure_count FROM ai_accounts WHERE name = 'Dev OpenAI'"),
            "enc:v1:rotated ACTIVE http://127.0.0.1:9980/v1 {}[] 3");
  // Each edit to the model and its details is undone: the input rate goes from 999 back to 2500,
  // the model is active again, and the name, license and capabilities are the table's.
  EXPECT_EQ(ModelRow("gpt-4o"),
            "GPT-4o|OpenAI|true|2500|10000|0|128000|16384|NULL|Proprietary|2024-10-01|2024-05-13|"
            "asset:openai.svg|{TEXT,TOOL,JSON,IMAGE}");
  EXPECT_EQ(Scalar("SELECT id FROM model_details WHERE model_id = (SELECT id FROM models WHERE slug = 'gpt-4o')"),
            detail_id);
  EXPECT_EQ(Scalar("SELECT count(*) FROM model_rate_history"), "22") << "a restored rate writes no history";
  // An existing route keeps all three edits, unlike the model it belongs to.
  EXPECT_EQ(Scalar("SELECT active || ' ' || remote_model_id || ' ' || trim_scale(rate_in) FROM ai_account_models "
                   "WHERE model_id = (SELECT id FROM models WHERE slug = 'o3-mini')"),
            "false custom 5");
  // The deleted route is back, with a history row of its own.
  EXPECT_EQ(Scalar("SELECT count(*) FROM ai_account_models"), "22");
  // Joins through the id of the present route, so history left by the deleted one could not be
  // counted here. One row with source CREATE shows that the route was inserted anew.
  EXPECT_EQ(Scalar("SELECT count(*) || ' ' || bool_and(h.source = 'CREATE') FROM mapping_rate_history h "
                   "JOIN ai_account_models r ON r.id = h.mapping_id JOIN models m ON m.id = r.model_id "
                   "WHERE m.slug = 'glm-4-plus'"),
            "1 true");
}

TEST_F(StarterCatalog, AModelWhoseSlugWasChangedIsCreatedAgain) {
  ASSERT_TRUE(SeedCatalog());
  // The seed recognizes a model by its slug. After the rename it finds no match and inserts the
  // model again, which makes 22 + 1 = 23.
  Exec("UPDATE models SET slug = 'gpt-4o-renamed' WHERE slug = 'gpt-4o'");
  ASSERT_TRUE(SeedCatalog());
  EXPECT_EQ(Scalar("SELECT count(*) FROM models"), "23");
  // The renamed model keeps its old route and the new one receives its own.
  EXPECT_EQ(Scalar("SELECT count(*) FROM ai_account_models r JOIN models m ON m.id = r.model_id "
                   "WHERE m.slug IN ('gpt-4o', 'gpt-4o-renamed')"),
            "2");
}

TEST_F(StarterCatalog, AnInvalidKeyringStopsBeforeAnyRow) {
  // The fixture's keyring holds only v1 and v2, so the active version names a key that is not
  // there.
  cfg_.EncryptionActiveKey = "v9";
  auto r = SeedCatalog();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("seed katalog: keyring tidak valid: ")) << r.error().message();
  // Accounts hold the sealed keys, so an empty table shows that the keyring was checked before the
  // first account was inserted.
  EXPECT_EQ(Scalar("SELECT count(*) FROM ai_accounts"), "0");
}

TEST(ModelCatalog, MatchesTheRouteTable) {
  auto models = modelCatalog();
  ASSERT_TRUE(models) << models.error().message();
  ASSERT_EQ(models->size(), 22u);
  // Both sizes are asserted before the loop, which indexes the two lists with the same i.
  ASSERT_EQ(mappingSeeds().size(), 22u);
  for (std::size_t i = 0; i < models->size(); ++i) {
    // The lists are tied by position: moving an entry in one of them alone fails here, even if
    // both still hold the same slugs.
    EXPECT_EQ((*models)[i].Slug, mappingSeeds()[i].Slug) << i;
  }
}

}  // namespace
}  // namespace qv::seed::testing
