// A service that this process runs without is an empty pointer. Handlers
// reach services through need(), which answers 503 for a missing one
// (the global middleware catches ServiceUnavailable) instead of touching
// an empty pointer.
#pragma once

#include <memory>
#include <string_view>

namespace qv::httpapi {

struct ServiceUnavailable {
  std::string_view service;
};

template <class T>
T& need(const std::shared_ptr<T>& svc, std::string_view name) {
  if (!svc) throw ServiceUnavailable{name};
  return *svc;
}

}  // namespace qv::httpapi
