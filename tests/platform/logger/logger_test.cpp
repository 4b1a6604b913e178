#include "platform/logger/logger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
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
