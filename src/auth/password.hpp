// Password hashes: Argon2id in the PHC text form
// "$argon2id$v=19$m=65536,t=1,p=4$<salt>$<key>" (16-byte salt, 32-byte key,
// standard base64 without padding).
//
// A key derivation takes 64 MiB and tens of milliseconds, so the async
// forms run it on a small process-wide pool of helper threads, never on an
// event loop thread; at most that many derivations (and their memory) are
// under way at once, the rest wait in line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"

namespace qv::auth {

struct Argon2Params {
  std::uint32_t memoryKiB = 65536;
  std::uint32_t passes = 1;
  std::uint32_t lanes = 4;
};
inline constexpr Argon2Params kArgon2{};

// Limits on the parameters a stored hash may ask for. A hash beyond them
// (or with zero passes or lanes) never verifies, so a crafted row cannot
// make a sign-in allocate gigabytes or run for minutes.
inline constexpr std::uint32_t kMaxMemoryKiB = 4 * 65536;  // 256 MiB
inline constexpr std::uint32_t kMaxPasses = 16;
inline constexpr std::uint32_t kMaxLanes = 16;
inline constexpr std::size_t kMaxKeyBytes = 64;

// Blocking; for the helper pool, tools and tests.
Result<std::string> HashPassword(std::string_view password);
bool VerifyPassword(std::string_view password, std::string_view stored);

// Password work refused because the helper pool already has as much
// running and waiting as it can finish soon.
inline const Sentinel ErrPasswordBusy{"auth: terlalu banyak sign-in bersamaan"};

// The same on the helper pool. An empty stored hash is false, after a
// derivation against dummyHash() so that it costs what a real check does.
// Beyond kPasswordQueuePerThread jobs per pool thread (running and
// waiting) new work is refused at once with ErrPasswordBusy: a flood of
// guesses then fails fast instead of making every real sign-in wait.
Task<Result<std::string>> HashPasswordAsync(std::string password);
Task<Result<bool>> VerifyPasswordAsync(std::string password, std::string stored);

inline constexpr unsigned kPasswordQueuePerThread = 4;
// Jobs the pool takes at most at once, running and waiting.
unsigned PasswordPoolCapacity() noexcept;

// The hash of a fixed password, made once on first use; verified against
// on refusals that have no real hash, so they cost a derivation too.
const std::string& dummyHash();

// Threads of the helper pool.
unsigned PasswordPoolThreads() noexcept;

}  // namespace qv::auth
