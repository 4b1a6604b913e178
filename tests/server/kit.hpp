// The page kit of a Server, for the tests of what the kit does.
#pragma once

#include <memory>
#include <utility>

#include "server/server.hpp"
#include "web/kit/page_kit.hpp"

namespace qv::server::testing {

struct Kit : web::PageKit {
  explicit Kit(web::PageDeps d) : PageKit(std::move(d)) {}
};

inline std::unique_ptr<Kit> KitOf(const Server& s) { return std::make_unique<Kit>(s.pageDeps()); }

}  // namespace qv::server::testing
