// The public site: the landing page "/", the public model catalog
// "/model/catalog" and its detail panel. None needs a signed-in user; none
// fails for a missing service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "db/sqlc/models.hpp"
#include "site/probe_cache.hpp"
#include "web/kit/page_kit.hpp"

namespace qv::catalog {
class Service;
}

namespace qv::web::publicsite {

// The health probes the public frame shows, as the worker reads them.
using ProbeSource = std::function<Task<std::vector<views::Probe>>()>;

// The services the family uses beside the page kit's.
struct Deps {
  PageDeps pages;
  // Optional (see server::Services): without it the catalog is empty.
  std::shared_ptr<catalog::Service> catalog;
  ProbeSource probes;
};

class Handlers : public PageKit {
public:
  explicit Handlers(Deps d);

  // Mounts the public pages.
  void Mount(Router& r);

  // The probes of the public pages' frame, shared through a short cache.
  Task<std::vector<views::Probe>> publicProbes(Request& req);
  // The landing page and the public model catalog with its detail panel.
  Task<void> handleLanding(Request& req, ResponseWriter& w);
  Task<void> handlePublicCatalog(Request& req, ResponseWriter& w);
  Task<void> handlePublicCatalogPanel(Request& req, ResponseWriter& w);

private:
  ProbeSource probes_;
  site::ProbeCache probeCache_;
  std::shared_ptr<catalog::Service> catalog_;
};

}  // namespace qv::web::publicsite
