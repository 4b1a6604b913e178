/*
 * Derives and checks Argon2id hashes and limits how many such jobs are accepted at once.
 * HashPassword and VerifyPassword do the work on the calling thread; the async forms first take a
 * Slot, then run them on Pool() and resume with the result. g_pending is the count all Slots
 * share, and it covers waiting jobs as well as running ones. New hashes use kArgon2, while a check
 * follows the parameters written in the stored text, so changing the defaults leaves existing
 * hashes verifiable within the limits.
 */
#include "auth/password.hpp"

#include <argon2.h>
#include <openssl/rand.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/blocking.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/compare.hpp"

namespace qv::auth {
namespace {

// These sizes apply to new hashes only; VerifyPassword takes both lengths from the stored text.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;

// Derives out.size() bytes. The lanes are computed one after another on
// the calling thread: the pool provides the parallelism, so no derivation
// starts threads of its own.
bool Derive(std::string_view password, std::string_view salt, const Argon2Params& p, std::string& out) {
  argon2_context ctx{};
  ctx.out = reinterpret_cast<std::uint8_t*>(out.data());
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // Argon2's context wants mutable pointers. The default flags do not ask it to clear the
  // password; a clearing flag would overwrite the caller's bytes through this cast.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = p.passes;
  ctx.m_cost = p.memoryKiB;
  ctx.lanes = p.lanes;
  // The lane count changes the derived key, the thread count does not, so this may differ from
  // p.lanes.
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&ctx, Argon2_id) == ARGON2_OK;
}

// Empty pieces are kept, so a leading "$" yields an empty first piece. The views point into s and
// must not outlive its text.
std::vector<std::string_view> SplitDollar(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find('$', start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// "<prefix><decimal>" with nothing after the number.
template <class T>
bool ScanNumber(std::string_view& s, std::string_view prefix, T& out) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr == s.data()) return false;
  // The rest stays in s for the next call: "m=65536,t=1,p=4" becomes ",t=1,p=4". The caller checks
  // that nothing remains at the end.
  s.remove_prefix(static_cast<std::size_t>(ptr - s.data()));
  return true;
}

// Started on first use and shared by hashing and checking, so both compete for the same threads.
boost::asio::thread_pool& Pool() {
  static boost::asio::thread_pool pool(PasswordPoolThreads());
  return pool;
}

// Password jobs running or waiting on the pool.
std::atomic<unsigned> g_pending{0};

// A place in the pool's line, given back when the job has ended.
class Slot {
public:
  Slot() {
    // A failed exchange reloads n, so the limit is tested again before each try. Adding first and
    // testing afterwards would let the count pass the capacity for a moment and refuse others
    // wrongly.
    unsigned n = g_pending.load(std::memory_order_relaxed);
    do {
      if (n >= PasswordPoolCapacity()) return;
    } while (!g_pending.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
    held_ = true;
  }
  ~Slot() {
    // A refused Slot added nothing; subtracting for it would wrap the unsigned count at zero and
    // block all later work.
    if (held_) g_pending.fetch_sub(1, std::memory_order_acq_rel);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool held() const noexcept { return held_; }

private:
  bool held_ = false;
};

}  // namespace

// With 4 threads and 4 jobs per thread, 16 jobs are accepted and the 17th is refused.
unsigned PasswordPoolCapacity() noexcept { return PasswordPoolThreads() * kPasswordQueuePerThread; }

unsigned PasswordPoolThreads() noexcept {
  // hardware_concurrency() may return 0 when unknown. A count of 1 halves to 0 and is raised to 1,
  // 6 gives 3, and 16 gives 8, cut to 4.
  const unsigned hw = std::max(1U, std::thread::hardware_concurrency());
  return std::clamp(hw / 2, 1U, 4U);
}

Result<std::string> HashPassword(std::string_view password) {
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
    return Fail("auth: sumber acak gagal");
  }
  std::string key(kKeyBytes, '\0');
  if (!Derive(password, salt, kArgon2, key)) return Fail("auth: argon2 gagal");
  // Even with three ten-digit parameters the head takes 54 characters and the terminator, so 64
  // bytes hold it.
  char head[64];
  std::snprintf(head, sizeof head, "$argon2id$v=%d$m=%u,t=%u,p=%u$", ARGON2_VERSION_13, kArgon2.memoryKiB,
                kArgon2.passes, kArgon2.lanes);
  return std::string(head) + crypto::EncodeBase64Raw(salt) + "$" + crypto::EncodeBase64Raw(key);
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  const auto f = SplitDollar(stored);
  // The leading "$" makes six pieces: an empty one, the algorithm, version, parameters, salt and
  // key.
  if (f.size() != 6 || !f[0].empty() || f[1] != "argon2id") return false;
  std::string_view v = f[2];
  int version = 0;
  if (!ScanNumber(v, "v=", version) || !v.empty()) return false;
  std::string_view params = f[3];
  Argon2Params p;
  std::uint32_t lanes = 0;
  if (!ScanNumber(params, "m=", p.memoryKiB) || !ScanNumber(params, ",t=", p.passes) ||
      !ScanNumber(params, ",p=", lanes) || !params.empty()) {
    return false;
  }
  if (lanes > 255) return false;  // lanes are an 8-bit number
  p.lanes = lanes;
  // Argon2 needs at least 8 KiB per lane, so 4 lanes need 32. The lane limit is tested before the
  // multiplication, which therefore cannot overflow.
  if (p.passes == 0 || p.passes > kMaxPasses || p.lanes == 0 || p.lanes > kMaxLanes ||
      p.memoryKiB > kMaxMemoryKiB || p.memoryKiB < 8 * p.lanes) {
    return false;
  }
  auto salt = crypto::DecodeBase64Raw(f[4]);
  auto want = crypto::DecodeBase64Raw(f[5]);
  // 4 key bytes and 8 salt bytes are the least Argon2 accepts.
  if (!salt || !want || want->size() < 4 || want->size() > kMaxKeyBytes || salt->size() < 8) return false;
  // The output length is itself an input to Argon2, so the key must be derived at the stored
  // length, not cut to it.
  std::string got(want->size(), '\0');
  if (!Derive(password, *salt, p, got)) return false;
  return crypto::ConstantTimeEqual(got, *want);
}

const std::string& dummyHash() {
  static const std::string hash = [] {
    auto h = HashPassword("quorvel-dummy-password");
    return h ? *h : std::string();
  }();
  return hash;
}

// The job is named before it is awaited: g++ 12 destroys a temporary made
// inside a co_await expression twice.
Task<Result<std::string>> HashPasswordAsync(std::string password) {
  // Lives in the coroutine frame across the await, so the place is given back only after the job
  // has ended.
  const Slot slot;
  if (!slot.held()) co_return Fail(ErrPasswordBusy);
  std::function<Result<std::string>()> job = [password = std::move(password)] { return HashPassword(password); };
  auto r = co_await RunBlocking<Result<std::string>>(Pool(), std::move(job));
  if (!r) co_return Fail(r.error());
  co_return std::move(*r);
}

// A mismatch is a false result; an error such as ErrPasswordBusy means the password was not
// judged, so callers must keep the two apart.
Task<Result<bool>> VerifyPasswordAsync(std::string password, std::string stored) {
  const Slot slot;
  if (!slot.held()) co_return Fail(ErrPasswordBusy);
  std::function<bool()> job = [password = std::move(password), stored = std::move(stored)] {
    if (stored.empty()) {
      (void)VerifyPassword(password, dummyHash());
      return false;
    }
    return VerifyPassword(password, stored);
  };
  auto r = co_await RunBlocking<bool>(Pool(), std::move(job));
  if (!r) co_return Fail(r.error());
  co_return *r;
}

}  // namespace qv::auth
