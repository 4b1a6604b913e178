/*
 * Keeps header fields in the order they were added, duplicates included, and finds them by a
 * linear scan that ignores ASCII case.
 */
#include "core/text.hpp"
#include "platform/httpx/client.hpp"

namespace qv::httpx {

void Headers::Add(std::string name, std::string value) {
  fields_.push_back(Header{std::move(name), std::move(value)});
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.name, name)) return f.value;
  }
  // An absent field and an empty one look alike here; Has tells them apart.
  return {};
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFoldASCII(f.name, name)) return true;
  }
  return false;
}

}  // namespace qv::httpx
