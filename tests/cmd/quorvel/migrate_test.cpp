// quorvel migrate on a fresh database: the schema appears on the first run,
// the second changes nothing, and each says what it did; runs started
// together wait for each other instead of colliding; and the stored
// secrets end up sealed under the active key.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "db/migrate/migrate.hpp"
#include "platform/crypto/keyring.hpp"
#include "support/services.hpp"

namespace {

const std::string kSealed = "\xE2\x9C\x93 rahasia tersimpan sudah disegel dengan kunci v1\n";
const std::string kUpToDate = "\xE2\x9C\x93 migrasi selesai: skema sudah terbaru, tidak ada yang diterapkan\n" + kSealed;

std::string Scalar(const std::string& url, const char* sql) {
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQexec(c, sql);
  std::string out = PQresultStatus(r) == PGRES_TUPLES_OK ? PQgetvalue(r, 0, 0) : PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  return out;
}

const std::string kKeyV1 = "v1:" + std::string(64, 'a');
const std::string kKeyV2 = "v2:" + std::string(64, 'b');

std::string MigrateCommand(const std::string& url, const std::string& keys = kKeyV1, const std::string& active = "v1") {
  return "cd /tmp && env -i PATH=/usr/bin:/bin DATABASE_URL='" + url + "' REDIS_URL=redis://x ENCRYPTION_KEYS='" +
         keys + "' ENCRYPTION_ACTIVE_KEY=" + active + " '" QUORVEL_BIN "' migrate 2>&1";
}

struct Outcome {
  bool ok = false;
  std::string out;
};

Outcome Finish(FILE* p) {
  Outcome o;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) o.out += buf;
  const int status = pclose(p);
  o.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return o;
}

// Every embedded file, whatever numbers the versions carry.
std::string Files() {
  auto ms = qv::migrate::Embedded();
  return ms ? std::to_string(ms->size()) : ms.error().message();
}

// What a run prints that applied every file.
std::string AppliedAll() {
  auto ms = qv::migrate::Embedded();
  std::string out;
  for (const auto& m : *ms) out += "  \xC2\xB7 " + m.name + "\n";
  return out + "\xE2\x9C\x93 migrasi selesai: " + std::to_string(ms->size()) + " diterapkan\n" + kSealed;
}

// What the schema holds: tables (the runner's own included) and enum types.
std::string Shape(const std::string& url) {
  return Scalar(url, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'") + " tables, " +
         Scalar(url, "SELECT count(*) FROM pg_type WHERE typtype = 'e'") + " enums";
}

Outcome RunOnce(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {false, "popen failed"};
  return Finish(p);
}

TEST(Migrate, AppliesTheSchemaOnceAndSaysSoEachTime) {
  qv::testing::TempDatabase db;
  const std::string cmd = MigrateCommand(db.url());
  std::string applied;  // what the runner recorded after the first run
  std::string shape;    // and the schema it left
  for (int run = 1; run <= 2; ++run) {
    const Outcome o = RunOnce(cmd);
    EXPECT_TRUE(o.ok) << "run " << run << ": " << o.out;
    EXPECT_EQ(o.out, run == 1 ? AppliedAll() : kUpToDate) << "run " << run;
    const std::string now = Scalar(db.url(), "SELECT count(*) || ' ' || max(applied_at) FROM schema_migrations");
    if (run == 1) {
      EXPECT_TRUE(now.starts_with(Files() + " ")) << now;
      EXPECT_NE(Shape(db.url()), "1 tables, 0 enums");
      applied = now;
      shape = Shape(db.url());
    } else {
      EXPECT_EQ(now, applied);
      EXPECT_EQ(Shape(db.url()), shape);
    }
  }
}

// Deployments start several instances at once, each migrating first.
TEST(Migrate, RunsStartedTogetherAllSucceedAndApplyEachFileOnce) {
  qv::testing::TempDatabase db;
  const std::string cmd = MigrateCommand(db.url());
  std::vector<FILE*> runs;
  for (int i = 0; i < 3; ++i) {
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    runs.push_back(p);
  }
  int applied_all = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Outcome o = Finish(runs[i]);
    EXPECT_TRUE(o.ok) << "run " << i << ": " << o.out;
    if (o.out == AppliedAll()) {
      ++applied_all;
    } else {
      EXPECT_EQ(o.out, kUpToDate) << "run " << i;
    }
  }
  EXPECT_EQ(applied_all, 1);
  EXPECT_EQ(Scalar(db.url(), "SELECT count(*) || ' ' || count(DISTINCT version) FROM schema_migrations"),
            Files() + " " + Files());
  // The same schema a single run leaves.
  qv::testing::TempDatabase alone;
  ASSERT_TRUE(RunOnce(MigrateCommand(alone.url())).ok);
  EXPECT_EQ(Shape(db.url()), Shape(alone.url()));
}

// Rotation: with the new key active and the old one still listed, migrate
// seals every stored secret anew under the new one, says how many, and
// finds nothing the second time; the old key can then go. What no listed
// key opens is left, named, and fails the run.
TEST(Migrate, ResealsStoredSecretsUnderTheActiveKeyAndSaysHowMany) {
  qv::testing::TempDatabase db;
  ASSERT_TRUE(RunOnce(MigrateCommand(db.url())).ok);
  const auto v1 = qv::crypto::ParseKeyring(kKeyV1, "v1").value();
  const auto v2 = qv::crypto::ParseKeyring(kKeyV2, "v2").value();
  db.Exec("INSERT INTO users (id, email) VALUES ('u', 'u@contoh.id');"
          "INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o', 'O', 'o', 'u');"
          "INSERT INTO ai_accounts (id, name, api_key) VALUES "
          "('a1', 'A1', '" + v1.Encrypt("sk-account-one").value() + "'), "
          "('a2', 'A2', '" + v2.Encrypt("sk-account-two").value() + "');"
          "INSERT INTO user_provider_keys (id, organization_id, label, api_key_ciphertext) VALUES "
          "('k1', 'o', 'k', '" + v1.Encrypt("sk-own-key").value() + "');"
          "INSERT INTO payment_gateway_configs (id, category, provider, display_name, secret_encrypted, "
          "webhook_secret_encrypted) VALUES ('g1', 'DOMESTIC', 'pakasir', 'P', NULL, '" +
          v1.Encrypt("hook-secret").value() + "')");
  const std::string both = kKeyV1 + "," + kKeyV2;

  const Outcome first = RunOnce(MigrateCommand(db.url(), both, "v2"));
  EXPECT_TRUE(first.ok) << first.out;
  EXPECT_EQ(first.out, "\xE2\x9C\x93 migrasi selesai: skema sudah terbaru, tidak ada yang diterapkan\n"
                       "\xE2\x9C\x93 rahasia disegel ulang dengan kunci v2: ai_accounts 1, payment_gateway_configs 1, "
                       "user_provider_keys 1\n");
  const Outcome second = RunOnce(MigrateCommand(db.url(), both, "v2"));
  EXPECT_TRUE(second.ok) << second.out;
  EXPECT_NE(second.out.find("\xE2\x9C\x93 rahasia tersimpan sudah disegel dengan kunci v2\n"), std::string::npos)
      << second.out;
  // The old key is no longer needed to open any of them.
  const std::pair<const char*, const char*> secrets[] = {
      {"SELECT api_key FROM ai_accounts WHERE id = 'a1'", "sk-account-one"},
      {"SELECT api_key FROM ai_accounts WHERE id = 'a2'", "sk-account-two"},
      {"SELECT api_key_ciphertext FROM user_provider_keys", "sk-own-key"},
      {"SELECT webhook_secret_encrypted FROM payment_gateway_configs", "hook-secret"},
  };
  for (const auto& [sql, plain] : secrets) {
    auto opened = v2.Decrypt(Scalar(db.url(), sql));
    EXPECT_EQ(opened.value_or("(not opened)"), plain) << sql;
  }
  EXPECT_EQ(Scalar(db.url(), "SELECT secret_encrypted IS NULL FROM payment_gateway_configs"), "t");

  db.Exec("UPDATE ai_accounts SET api_key = 'enc:v0:00:11:22' WHERE id = 'a2'");
  const Outcome lost = RunOnce(MigrateCommand(db.url(), kKeyV2, "v2"));
  EXPECT_FALSE(lost.ok);
  EXPECT_EQ(lost.out, "\xE2\x9C\x93 migrasi selesai: skema sudah terbaru, tidak ada yang diterapkan\n"
                      "\xE2\x9C\x93 rahasia tersimpan sudah disegel dengan kunci v2\n"
                      "error: rahasia yang tidak dapat dibuka dengan ENCRYPTION_KEYS dibiarkan: ai_accounts 1 "
                      "(tambahkan kunci versi lamanya ke ENCRYPTION_KEYS lalu jalankan quorvel migrate lagi)\n");
  EXPECT_EQ(Scalar(db.url(), "SELECT api_key FROM ai_accounts WHERE id = 'a2'"), "enc:v0:00:11:22");
}

}  // namespace
