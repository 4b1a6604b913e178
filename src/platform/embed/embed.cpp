#include "platform/embed/embed.hpp"

#include <algorithm>

namespace qv::embed {
namespace detail {
extern const File kFiles[];
extern const std::size_t kFileCount;
}  // namespace detail

std::span<const File> All() { return {detail::kFiles, detail::kFileCount}; }

std::optional<std::string_view> Find(std::string_view path) {
  const auto files = All();
  const auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const File& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return std::nullopt;
  return it->data;
}

}  // namespace qv::embed
