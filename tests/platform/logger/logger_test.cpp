#include "platform/logger/logger.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qv::logger {
namespace {

struct Capture {
  std::vector<std::string> lines;
  Logger::Sink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(Logger, TextLineCarriesTimeLevelMessageAndQuotedValues) {
  Capture c;
  auto log = Logger::New(Level::Info, false, c.sink());
  log->Info("server mulai", {{"addr", "0.0.0.0:3000"}, {"env", "development"}, {"n", 42},
                             {"ok", true}, {"took", std::chrono::milliseconds(1500)}, {"note", "two words"}});
  ASSERT_EQ(c.lines.size(), 1u);
  const std::regex want(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=INFO msg="server mulai" addr=0\.0\.0\.0:3000 )"
      R"(env=development n=42 ok=true took=1\.5s note="two words"\n)");
  EXPECT_TRUE(std::regex_match(c.lines[0], want)) << c.lines[0];
}

TEST(Logger, JSONLineIsOneObjectWithEscapes) {
  Capture c;
  auto log = Logger::New(Level::Debug, true, c.sink());
  log->Error("audit: gagal menulis jejak", {{"err", "bad \"quote\"\nnext"}, {"bytes", 10u}, {"ms", 2.5}});
  ASSERT_EQ(c.lines.size(), 1u);
  const std::regex want(
      R"(\{"time":"[^"]+Z","level":"ERROR","msg":"audit: gagal menulis jejak",)"
      R"("err":"bad \\"quote\\"\\nnext","bytes":10,"ms":2\.5\}\n)");
  EXPECT_TRUE(std::regex_match(c.lines[0], want)) << c.lines[0];
}

TEST(Logger, JSONEscapesControlsAndKeepsMarkup) {
  Capture c;
  auto log = Logger::New(Level::Info, true, c.sink());
  log->Info("a<b>&c", {{"raw", std::string_view("tab\t\x01 bad\xff end")}});
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_NE(c.lines[0].find(R"("msg":"a<b>&c","raw":"tab\t\u0001 bad\ufffd end"})"), std::string::npos)
      << c.lines[0];
}

// A reader that does not keep up (a full pipe) must not hold up the threads
// that log: their records wait for the writer thread, and past its limit
// are dropped and counted, never cut or mixed into each other.
TEST(Logger, SlowOutputNeverBlocksTheCallers) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // About 14 MB: more than the writer can hold at once (its pending limit,
  // plus a batch of up to that size stuck in the write, plus the pipe).
  constexpr int kThreads = 4, kEach = 30000;
  {
    auto log = Logger::New(Level::Info, false, fds[1]);
    std::atomic<long long> slowest_us = 0;
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const auto before = std::chrono::steady_clock::now();
          log->Info("a record of some length that fills the pipe quickly", {{"thread", t}, {"i", i}});
          const auto us =
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before).count();
          long long seen = slowest_us.load();
          while (us > seen && !slowest_us.compare_exchange_weak(seen, us)) {
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // With the old blocking write, the first call after the pipe filled
    // never returned; here a call waits at most for the writer's lock (the
    // bound leaves room for a loaded machine's scheduling).
    EXPECT_LT(slowest_us.load(), 3'000'000);
  }
  // Now read everything: whole lines only, and every record accounted for.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string all;
  char buf[65536];
  for (int idle = 0; idle < 50;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      all.append(buf, static_cast<std::size_t>(n));
      idle = 0;
    } else {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
  const std::regex record(R"(time=\S+ level=INFO msg="a record of some length that fills the pipe quickly" thread=\d i=\d+)");
  const std::regex dropped(R"(time=\S+ level=WARN msg="logger: records dropped" dropped=(\d+))");
  long long records = 0, lost = 0;
  std::size_t at = 0;
  while (at < all.size()) {
    const auto nl = all.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "a cut line at the end";
    const std::string line = all.substr(at, nl - at);
    std::smatch m;
    if (std::regex_match(line, record)) {
      ++records;
    } else if (std::regex_match(line, m, dropped)) {
      lost += std::stoll(m[1]);
    } else {
      ADD_FAILURE() << "not a whole record: " << line.substr(0, 200);
      break;
    }
    at = nl + 1;
  }
  EXPECT_GT(lost, 0);
  EXPECT_EQ(records + lost, kThreads * kEach);
}

TEST(Logger, LevelsBelowTheMinimumAreDropped) {
  struct Case {
    Level min;
    std::size_t want;
  } cases[] = {{Level::Debug, 4}, {Level::Info, 3}, {Level::Warn, 2}, {Level::Error, 1}};
  for (const auto& tc : cases) {
    Capture c;
    auto log = Logger::New(tc.min, false, c.sink());
    log->Debug("d");
    log->Info("i");
    log->Warn("w");
    log->Error("e");
    EXPECT_EQ(c.lines.size(), tc.want) << static_cast<int>(tc.min);
  }
}

}  // namespace
}  // namespace qv::logger
