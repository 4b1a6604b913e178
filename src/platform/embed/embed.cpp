/*
 * Looks up files built into the program by binary search in a table defined elsewhere, and forms
 * the names under which static files are published.
 */
#include "platform/embed/embed.hpp"

#include <algorithm>

namespace qv::embed {
namespace detail {
extern const File kFiles[];
extern const std::size_t kFileCount;
}  // namespace detail

std::span<const File> All() { return {detail::kFiles, detail::kFileCount}; }

const File* FindFile(std::string_view path) {
  const auto files = All();
  // Relies on kFiles being sorted by path in byte order; an entry out of place could be missed.
  const auto it = std::lower_bound(files.begin(), files.end(), path,
                                   [](const File& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string_view> Find(std::string_view path) {
  const File* f = FindFile(path);
  if (f == nullptr) return std::nullopt;
  return f->data;
}

std::string VersionedName(std::string_view path, std::string_view hash) {
  std::string out(path);
  if (hash.empty()) return out;
  const auto slash = path.rfind('/');
  const auto base = slash == std::string_view::npos ? 0 : slash + 1;
  auto dot = path.rfind('.');
  // A leading dot starts a name rather than an extension.
  if (dot == std::string_view::npos || dot <= base) dot = path.size();
  // Without an extension, dot is the end of the path, so the hash is appended.
  out.insert(dot, std::string(".").append(hash));
  return out;
}

}  // namespace qv::embed
