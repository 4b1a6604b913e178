#include "platform/id/id.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string_view>

namespace qv::id {
namespace {

constexpr std::size_t kLength = 24;
constexpr std::string_view kDigits36 = "0123456789abcdefghijklmnopqrstuvwxyz";

// The same draws for many identifiers: one refill of a few kilobytes
// serves about a hundred of them. A child process forks with a copy of
// its parent's batch, which would repeat the parent's next identifiers:
// the fork handler empties the copy in the child.
class BatchRandomness {
public:
  unsigned Below(unsigned bound) {
    const unsigned limit = 256 - 256 % bound;
    for (;;) {
      const unsigned b = Next();
      if (b < limit) return b % bound;
    }
  }

  void Drop() { used_ = sizeof buf_; }

private:
  unsigned char Next() {
    if (used_ == sizeof buf_) {
      if (RAND_bytes(buf_, sizeof buf_) != 1) {
        std::random_device rd;
        for (auto& b : buf_) b = static_cast<unsigned char>(rd());
      }
      used_ = 0;
    }
    return buf_[used_++];
  }

  unsigned char buf_[4096];
  std::size_t used_ = sizeof buf_;
};

BatchRandomness& ThreadRandomness() {
  thread_local BatchRandomness r;
  static std::once_flag registered;
  // Only the forking thread lives on in the child, so emptying its batch
  // there is enough.
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { ThreadRandomness().Drop(); }); });
  return r;
}

}  // namespace

std::string New() {
  // A random letter, then 23 random base-36 digits: about 119 random bits,
  // so values made anywhere, in any process, stay apart without a clock,
  // counter or hash (which cost several times more per row and, through the
  // generator's fork check, a system call each). The draws come from a
  // per-thread batch refilled from the generator.
  BatchRandomness& random = ThreadRandomness();
  std::string out(kLength, '0');
  out[0] = kDigits36[10 + random.Below(26)];
  for (std::size_t i = 1; i < kLength; ++i) out[i] = kDigits36[random.Below(36)];
  return out;
}

}  // namespace qv::id
