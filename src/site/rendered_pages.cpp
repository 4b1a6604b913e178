/*
 * Keeps finished pages in one array per thread, shared by the cache objects and told apart by
 * owner id, where each Find hit and each Keep stamps the entry, so the lowest stamp marks the page
 * to drop next.
 */
#include "site/rendered_pages.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

namespace qv::site {

namespace {

struct Kept {
  std::uint64_t owner = 0;  // 0: empty
  std::uint64_t used = 0;
  std::string key;
  std::string html;
};

struct Shelf {
  std::array<Kept, RenderedPages::kPerThread> pages;
  std::uint64_t clock = 0;
};

Shelf& ThisThread() {
  thread_local Shelf shelf;
  return shelf;
}

// Starts at 1, since an owner of 0 marks an empty slot.
std::atomic<std::uint64_t> next_id{1};

}  // namespace

RenderedPages::RenderedPages() : id_(next_id.fetch_add(1, std::memory_order_relaxed)) {}

const std::string* RenderedPages::Find(std::string_view key) const {
  auto& shelf = ThisThread();
  for (auto& k : shelf.pages) {
    if (k.owner == id_ && k.key == key) {
      k.used = ++shelf.clock;
      return &k.html;
    }
  }
  return nullptr;
}

const std::string& RenderedPages::Keep(std::string key, std::string html) const {
  auto& shelf = ThisThread();
  auto slot = std::find_if(shelf.pages.begin(), shelf.pages.end(),
                           [&](const Kept& k) { return k.owner == id_ && k.key == key; });
  // Empty slots carry stamp 0 and the clock hands out 1 first, so they fill before a page is
  // dropped.
  if (slot == shelf.pages.end()) {
    slot = std::min_element(shelf.pages.begin(), shelf.pages.end(),
                            [](const Kept& a, const Kept& b) { return a.used < b.used; });
  }
  *slot = Kept{id_, ++shelf.clock, std::move(key), std::move(html)};
  return slot->html;
}

}  // namespace qv::site
