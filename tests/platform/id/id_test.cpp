#include "platform/id/id.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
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

// A forked child starts with a copy of its parent's memory, draws included:
// its identifiers must still differ from those the parent makes next.
TEST(ID, ForkedChildDoesNotRepeatParent) {
  (void)New();  // the parent's draws are in memory before the fork
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    for (int i = 0; i < 50; ++i) {
      const std::string id = New();
      if (write(pipefd[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) _exit(2);
    }
    _exit(0);
  }
  close(pipefd[1]);
  std::set<std::string> parent;
  for (int i = 0; i < 50; ++i) parent.insert(New());
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got.size(), 50u * 24u);
  for (std::size_t i = 0; i < got.size(); i += 24) {
    const std::string id = got.substr(i, 24);
    EXPECT_TRUE(WellFormed(id)) << id;
    EXPECT_FALSE(parent.contains(id)) << "child repeated the parent's " << id;
  }
}

}  // namespace
}  // namespace qv::id
