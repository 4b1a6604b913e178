// quorvel seed: writes the default runtime settings and, outside
// production, the development users and the starter catalog into a
// database that `migrate` has prepared.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>

#include "cmd/quorvel/commands.hpp"
#include "config/config.hpp"
#include "db/store.hpp"
#include "platform/postgres/pool.hpp"
#include "seed/seed.hpp"

namespace qv::cmd {
namespace {

Task<Result<void>> Seed(std::shared_ptr<const config::Config> cfg) {
  // Four connections are plenty: the seed runs one query at a time.
  auto pool = co_await postgres::NewWithOptions(cfg->DatabaseURL, 4, 0, Duration{}, Duration{}, Duration{});
  if (!pool) co_return Fail(pool.error());
  auto store = db::New(*pool);
  auto r = co_await seed::seedAll(cfg, store, std::cout);
  (*pool)->Close();
  co_return r;
}

}  // namespace

Result<void> RunSeed() {
  auto cfg = config::Load();
  if (!cfg) return Fail(cfg.error());
  auto shared = std::make_shared<const config::Config>(std::move(*cfg));
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, Seed(shared), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace qv::cmd
