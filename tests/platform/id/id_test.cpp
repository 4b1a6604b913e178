#include "platform/id/id.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace qv::id {
namespace {

bool WellFormed(const std::string& id) {
  if (id.size() != 24 || id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

TEST(ID, DistinctAndWellFormedAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(New());
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::string> seen;
  std::set<char> first_letters;
  std::array<int, 36> tail_counts{};
  for (const auto& batch : made) {
    for (const auto& id : batch) {
      ASSERT_TRUE(WellFormed(id)) << id;
      EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
      first_letters.insert(id[0]);
      for (std::size_t i = 1; i < id.size(); ++i) {
        ++tail_counts[id[i] <= '9' ? id[i] - '0' : id[i] - 'a' + 10];
      }
    }
  }
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kPerThread});
  // Hash output, not a fixed pattern: every letter leads some id and every
  // base-36 digit shows up in the tails about equally often.
  EXPECT_EQ(first_letters.size(), 26u);
  const double expected = kThreads * kPerThread * 23 / 36.0;
  for (int d = 0; d < 36; ++d) EXPECT_NEAR(tail_counts[d], expected, expected * 0.05) << d;
}

}  // namespace
}  // namespace qv::id
