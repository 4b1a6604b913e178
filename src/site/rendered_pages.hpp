// Pages a worker thread rendered last, for answers that stay the same
// byte for byte while their inputs do (the landing page between two probe
// refreshes, the catalog page while the catalog's revision holds).
//
// The caller derives the key from every input the page shows; a page is
// only ever found under the key it was kept with. Each thread keeps its own
// few pages, so no lock and no shared line sits on the way, and each cache
// object its own: two servers in one process (as the tests make them, each
// on its own database) never see each other's pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::site {

class RenderedPages {
public:
  // Pages kept per thread over all caches; the one used least recently
  // makes room.
  static constexpr std::size_t kPerThread = 8;

  RenderedPages();
  RenderedPages(const RenderedPages&) = delete;
  RenderedPages& operator=(const RenderedPages&) = delete;

  // The page kept under this key on the calling thread, or null. The
  // pointer holds until the thread's next Keep.
  const std::string* Find(std::string_view key) const;
  // Keeps the page under the key on the calling thread and returns it.
  const std::string& Keep(std::string key, std::string html) const;

private:
  const std::uint64_t id_;
};

}  // namespace qv::site
