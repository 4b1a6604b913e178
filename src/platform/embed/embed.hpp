// Files built into the program: "migrations/...", "lua/..." and "static/...".
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::embed {

struct File {
  std::string_view path;
  std::string_view data;
  // Files below "static/" only. The same bytes gzip- and brotli-coded, for
  // text files whose coding is smaller (else empty), and the first twelve
  // hex digits of the content's SHA-256.
  std::string_view gzip{};
  std::string_view br{};
  std::string_view hash{};
};

// The file stored under path ("lua/ratelimit.lua"), or nothing.
std::optional<std::string_view> Find(std::string_view path);

// The built-in file stored under path, or nullptr.
const File* FindFile(std::string_view path);

// Every built-in file, sorted by path.
std::span<const File> All();

// The name a static file is published under while its content stays the
// same, so that it may be cached for good: the hash goes before the
// extension of the last segment ("icons/openai.svg" and "9f86d081884c"
// give "icons/openai.9f86d081884c.svg"). Without a hash, the path itself.
std::string VersionedName(std::string_view path, std::string_view hash);

}  // namespace qv::embed
