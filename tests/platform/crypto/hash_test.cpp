#include "platform/crypto/hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qv::crypto {
namespace {

struct DigestCase {
  const char* name;
  std::string in;
  const char* want;
};

const DigestCase kDigests[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"an API key", "qv-0123456789abcdefghijklmnopqrstuvwxyz",
     "64b6e79551ed48bf3cc46e59a00bdaee4c84d2f630e6f2104cc9c91b965496a6"},
    {"several blocks", std::string(200, 'a'), "c2a908d98f5df987ade41b5fce213067efbcc21ef2240212a41e54b5e7c28ae5"},
};

// The digest context is kept per thread and set up again for each digest:
// nothing of one digest may reach the next, in any order, on any thread.
TEST(SHA256Hex, EachDigestStandsAloneOnEveryThread) {
  for (int round = 0; round < 2; ++round) {
    for (const DigestCase& c : kDigests) EXPECT_EQ(SHA256Hex(c.in), c.want) << c.name << ", round " << round;
    for (auto it = std::rbegin(kDigests); it != std::rend(kDigests); ++it) {
      EXPECT_EQ(SHA256Hex(it->in), it->want) << it->name << " after a longer one, round " << round;
    }
  }
  std::string other;
  std::thread t([&] {
    for (const DigestCase& c : kDigests) other += SHA256Hex(c.in) == c.want ? "" : std::string(c.name) + " ";
  });
  t.join();
  EXPECT_EQ(other, "") << "wrong on a second thread";
  EXPECT_EQ(HashAPIKey(kDigests[2].in), kDigests[2].want);
  EXPECT_EQ(CredentialFingerprint(kDigests[1].in, 8), std::string(kDigests[1].want, 8));
}

}  // namespace
}  // namespace qv::crypto
