// The page kit of a Server, for the tests of what the kit does.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <utility>

#include "config/config.hpp"
#include "db/store.hpp"
#include "db/testdb.hpp"
#include "httpapi/helpers.hpp"
#include "server/server.hpp"
#include "web/kit/page_kit.hpp"

namespace qv::server::testing {

struct Kit : web::PageKit {
  explicit Kit(web::PageDeps d) : PageKit(std::move(d)) {}
};

inline std::unique_ptr<Kit> KitOf(const Server& s) { return std::make_unique<Kit>(s.pageDeps()); }

// The kit of a Server whose database is closed and which has no Redis, for
// what the kit does without reading either.
inline std::unique_ptr<Kit> PlainKit(config::Config cfg = httpapi::testing::TestConfig(),
                                     std::shared_ptr<logger::Logger> log = httpapi::testing::QuietLogger()) {
  static boost::asio::io_context io;
  static qv::testing::TestDatabase database(false);
  return KitOf(*Server::New(Deps{std::make_shared<const config::Config>(std::move(cfg)),
                                 std::move(log), db::New(database.ClosedPool()), nullptr,
                                 io.get_executor(), nullptr}));
}

}  // namespace qv::server::testing
