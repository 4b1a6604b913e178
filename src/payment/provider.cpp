/*
 * Builds detailed errors that still match their sentinel through Is, and keeps adapters in a name
 * map beside a list of their order.
 */
#include "payment/provider.hpp"

#include "core/text.hpp"

namespace qv::payment {

Error wrapf(const Sentinel& s, std::string_view detail) {
  return Error::Wrapped(std::string(s.text()) + ": " + std::string(detail), Error(s));
}

void Registry::Register(std::shared_ptr<const Provider> p) {
  if (!p) return;
  auto name = p->Name();
  if (name.empty()) return;
  // Must run before the map write below, after which a new name would look already listed.
  if (!byName_.contains(name)) order_.push_back(name);
  byName_[name] = std::move(p);
}

std::shared_ptr<const Provider> Registry::Get(std::string_view name) const {
  auto it = byName_.find(std::string(name));
  return it == byName_.end() ? nullptr : it->second;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

}  // namespace qv::payment
