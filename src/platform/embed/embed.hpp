// Files built into the program: "migrations/...", "lua/..." and "static/...".
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace qv::embed {

struct File {
  std::string_view path;
  std::string_view data;
};

// The file stored under path ("lua/ratelimit.lua"), or nothing.
std::optional<std::string_view> Find(std::string_view path);

// Every built-in file, sorted by path.
std::span<const File> All();

}  // namespace qv::embed
