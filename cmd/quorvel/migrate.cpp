// quorvel migrate: brings the database schema up to date with the
// migrations built into the program, then seals every stored secret under
// the active encryption key, and says what it did.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <string>

#include "cmd/quorvel/commands.hpp"
#include "config/config.hpp"
#include "db/migrate/migrate.hpp"
#include "db/store.hpp"
#include "platform/crypto/keyring.hpp"
#include "platform/postgres/pool.hpp"
#include "secrets/secrets.hpp"

namespace qv::cmd {
namespace {

void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushes after each message so progress shows at once even when stdout is a pipe.
  std::fflush(stdout);
}

Task<Result<void>> ApplyMigrations(postgres::Pool& pool) {
  auto migrations = migrate::Embedded();
  if (!migrations) co_return Fail(migrations.error());
  std::vector<std::string> applied;
  auto r = co_await migrate::Up(pool, *migrations, &applied);
  // Returns before any name is printed, so a failed Up shows its error and not the migrations
  // listed in applied.
  if (!r) co_return Fail(Wrap("migrate up", r.error()));
  for (const auto& name : applied) Print("  \xC2\xB7 " + name + "\n");
  if (applied.empty()) {
    Print("\xE2\x9C\x93 migrasi selesai: skema sudah terbaru, tidak ada yang diterapkan\n");
  } else {
    Print("\xE2\x9C\x93 migrasi selesai: " + std::to_string(applied.size()) + " diterapkan\n");
  }
  co_return Ok();
}

// Old keys can be dropped from ENCRYPTION_KEYS once nothing is sealed
// under them any more.
Task<Result<void>> ResealSecrets(const db::Store& store, const crypto::Keyring& keyring) {
  auto done = co_await secrets::Reseal(store, keyring);
  if (!done) co_return Fail(done.error());
  const std::string active = keyring.ActiveVersion();
  if (done->Done.empty()) {
    Print("\xE2\x9C\x93 rahasia tersimpan sudah disegel dengan kunci " + active + "\n");
  } else {
    Print("\xE2\x9C\x93 rahasia disegel ulang dengan kunci " + active + ": " + secrets::TableCounts(done->Done) + "\n");
  }
  // Checked after the resealed counts are printed: a run can report progress and still fail, which
  // main's Finish turns into exit status 1.
  if (!done->Unreadable.empty()) {
    co_return Fail("rahasia yang tidak dapat dibuka dengan ENCRYPTION_KEYS dibiarkan: " +
                   secrets::TableCounts(done->Unreadable) +
                   " (tambahkan kunci versi lamanya ke ENCRYPTION_KEYS lalu jalankan quorvel migrate lagi)");
  }
  co_return Ok();
}

// Takes url and keyring by value so the coroutine's frame owns them; ResealSecrets can borrow the
// store and the keyring because it is awaited here, while both are alive.
Task<Result<void>> Migrate(std::string url, crypto::Keyring keyring) {
  auto pool = co_await postgres::New(std::move(url), 2);
  if (!pool) co_return Fail(pool.error());
  auto r = co_await ApplyMigrations(**pool);
  // Resealing runs on the migrated schema, so it is skipped after a failed migration. r then keeps
  // the migration's error, and both paths go on to close the pool.
  if (r) {
    const auto store = db::New(*pool);
    r = co_await ResealSecrets(*store, keyring);
  }
  (*pool)->Close();
  co_return r;
}

}  // namespace

Result<void> RunMigrate() {
  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  // Parsed before the database is opened, so a bad key setting ends the command with nothing
  // migrated.
  auto keyring = crypto::ParseKeyring(cfg->EncryptionKeys, cfg->EncryptionActiveKey);
  if (!keyring) return Fail(Wrap("ENCRYPTION_KEYS", keyring.error()));
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, Migrate(cfg->DatabaseURL, std::move(*keyring)), boost::asio::use_future);
  // Drives the coroutine on this thread and returns when no work is left, so the result is there
  // for get.
  io.run();
  return done.get();
}

}  // namespace qv::cmd
