#include "startup/startup.hpp"

#include "db/migrate/migrate.hpp"
#include "platform/crypto/keyring.hpp"
#include "secrets/secrets.hpp"
#include "seed/seed.hpp"

namespace qv::startup {

Task<Result<Report>> Check(const config::Config& cfg, const db::Store& store) {
  // A schema behind the build fails on every query it has not got yet; one
  // ahead of it may hold what this build would misread.
  auto migrations = migrate::Embedded();
  if (!migrations) co_return Fail(migrations.error());
  if (auto schema = co_await migrate::Verify(store.Pool(), *migrations); !schema) co_return Fail(schema.error());

  // A secret whose key is gone cannot be opened: the accounts, own keys
  // and payment gateways behind it would fail call by call instead.
  auto keyring = crypto::ParseKeyring(cfg.EncryptionKeys, cfg.EncryptionActiveKey);
  if (!keyring) co_return Fail(Wrap("ENCRYPTION_KEYS", keyring.error()));
  auto counts = co_await secrets::CountByVersion(store);
  if (!counts) co_return Fail(counts.error());
  if (auto versions = secrets::CheckVersions(*counts, *keyring); !versions) co_return Fail(versions.error());

  if (cfg.IsProduction()) {
    if (auto clean = co_await seed::checkNoDevLeftovers(store); !clean) co_return Fail(clean.error());
  }
  co_return Report{keyring->ActiveVersion(), secrets::Describe(*counts)};
}

void Log(logger::Logger& log, const Report& report) {
  log.Info("rahasia tersimpan per versi kunci", {{"aktif", report.ActiveKey}, {"versi", report.Secrets}});
}

}  // namespace qv::startup
