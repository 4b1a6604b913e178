// Reading and writing a price list. The source's answer ({"data": [...]})
// and the cached form (the bare array) are decoded piece by piece as the
// bytes come, keeping only what an entry needs (id, name, canonical slug,
// the two price texts) and at most a given number of entries, so a list of
// any length costs the entries kept, not a document tree of the whole.
//
// One unreadable entry never spoils the list: an element that is not an
// object is an entry without an id (counted, never linked); a member of
// the wrong type is taken as missing. Only a body that is not JSON, a top
// level of the wrong shape, or a "data" that is not an array fails.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "market/market.hpp"

namespace qv::market {

class SourceDecoder {
public:
  enum class Shape {
    Answer,  // {"data": [entries...], ...}
    Cache,   // [entries...]
  };
  explicit SourceDecoder(Shape shape, std::size_t max_entries = kMaxEntries);
  ~SourceDecoder();
  SourceDecoder(const SourceDecoder&) = delete;
  SourceDecoder& operator=(const SourceDecoder&) = delete;

  // The next piece of the text; an error ends the decoding.
  Result<void> Write(std::string_view piece);
  // The entries kept, in list order, once the whole text was written.
  Result<std::vector<Model>> Finish();

  // Entries in the list so far, those past the limit included.
  std::size_t Seen() const noexcept;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The cached form of entries: a JSON array of {"id", "name",
// "canonical_slug", "pricing": {"prompt", "completion"}}.
std::string EncodeSource(const std::vector<Model>& entries);

}  // namespace qv::market
