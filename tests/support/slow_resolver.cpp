/*
 * Interposes getaddrinfo for the whole process. A call reads the delay out of the node name,
 * counts the lookup under a mutex, sleeps on the calling thread with the mutex released, then asks
 * the next getaddrinfo for 127.0.0.1. Names that carry no delay pass through unchanged and
 * uncounted. LookupsOf reads the same map under the same mutex, so tests can poll it while lookups
 * run.
 */
#include "support/slow_resolver.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <charconv>
#include <map>
#include <mutex>
#include <thread>

namespace qv::testing {
namespace {

constexpr std::string_view kSuffix = ".slow.test";

// Never destroyed: lookup threads may still count while the program exits.
std::mutex& Mu() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Callers must hold Mu(). The transparent comparator lets LookupsOf search with a string_view
// without building a string.
std::map<std::string, int, std::less<>>& Counts() {
  static auto* counts = new std::map<std::string, int, std::less<>>;
  return *counts;
}

// The delay written into a slow host's name, or -1 for any other name.
long DelayOf(std::string_view host) {
  if (host.size() <= kSuffix.size() || !host.ends_with(kSuffix)) return -1;
  const auto dot = host.find('.');
  long ms = -1;
  auto [p, ec] = std::from_chars(host.data(), host.data() + dot, ms);
  // The number must reach the first dot: "250.a.slow.test" gives 250, while "25x.a.slow.test"
  // stops at the x and gives -1.
  if (ec != std::errc() || p != host.data() + dot) return -1;
  return ms;
}

}  // namespace

std::string SlowHost(std::chrono::milliseconds delay, std::string_view tag) {
  return std::to_string(delay.count()) + "." + std::string(tag) + std::string(kSuffix);
}

int LookupsOf(std::string_view host) {
  std::lock_guard lock(Mu());
  auto it = Counts().find(host);
  return it == Counts().end() ? 0 : it->second;
}

}  // namespace qv::testing

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr) {
    if (const long ms = qv::testing::DelayOf(node); ms >= 0) {
      {
        // Counted before the sleep, so a lookup still in progress is already visible to LookupsOf.
        std::lock_guard lock(qv::testing::Mu());
        ++qv::testing::Counts()[node];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return next("127.0.0.1", service, hints, res);
    }
  }
  return next(node, service, hints, res);
}
