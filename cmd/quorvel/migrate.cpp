// quorvel migrate: brings the database schema up to date with the
// migrations built into the program.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>

#include "cmd/quorvel/commands.hpp"
#include "config/config.hpp"
#include "db/migrate/migrate.hpp"
#include "platform/postgres/pool.hpp"

namespace qv::cmd {
namespace {

Task<Result<void>> ApplyMigrations(postgres::Pool& pool) {
  auto migrations = migrate::Embedded();
  if (!migrations) co_return Fail(migrations.error());
  auto r = co_await migrate::Up(pool, *migrations);
  if (!r) co_return Fail(Wrap("migrate up", r.error()));
  co_return Ok();
}

Task<Result<void>> Migrate(std::string url) {
  auto pool = co_await postgres::New(std::move(url), 2);
  if (!pool) co_return Fail(pool.error());
  auto r = co_await ApplyMigrations(**pool);
  (*pool)->Close();
  co_return r;
}

}  // namespace

Result<void> RunMigrate() {
  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, Migrate(cfg->DatabaseURL), boost::asio::use_future);
  io.run();
  auto r = done.get();
  if (!r) return r;
  std::fputs("\xE2\x9C\x93 migrasi selesai\n", stdout);
  return Ok();
}

}  // namespace qv::cmd
