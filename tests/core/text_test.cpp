/*
 * Checks the helpers that quote, cut and trim text, and the duration parser together with its
 * formatter. The text cases are written as raw bytes, since the results depend on where UTF-8
 * characters begin and end.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include "core/duration.hpp"

namespace qv {
namespace {

TEST(Quote, EscapesLikeMessagesShowValues) {
  // The explicit length 5 keeps the NUL and the x after it, which a plain C string would lose.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\ttab", R"("line\nbreak\ttab")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", R"("bad\xff")"},
      {"\xC2\xAD", R"("\u00ad")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(CutUTF8, NeverSplitsACharacter) {
  const std::string s = "ab\xC3\xA9\xE2\x82\xAC";  // "abé€": 2 + 2 + 3 bytes
  struct Case {
    std::size_t max;
    std::string want;
  } cases[] = {
      {100, s}, {7, s}, {6, "ab\xC3\xA9"}, {5, "ab\xC3\xA9"}, {4, "ab\xC3\xA9"}, {3, "ab"}, {2, "ab"}, {0, ""},
  };
  // A cut inside a character moves back to its start: a limit of 6 would split the three-byte euro
  // sign, so 4 bytes remain.
  for (const auto& c : cases) EXPECT_EQ(CutUTF8(s, c.max), c.want) << c.max;
  // Bytes that are not UTF-8 are cut plainly.
  EXPECT_EQ(CutUTF8("\xFF\xFF\xFF", 2), "\xFF\xFF");
}

TEST(TrimSpace, TrimsASCIIAndUnicodeSpaces) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(Duration, ParseAndFormatRoundTrip) {
  using namespace std::chrono;
  struct Case {
    std::string in;
    nanoseconds want;
    std::string formatted;
  } cases[] = {
      {"5m", minutes(5), "5m0s"},
      {"0", nanoseconds(0), "0s"},
      {"1.5h", minutes(90), "1h30m0s"},
      {"-2h45m", -(hours(2) + minutes(45)), "-2h45m0s"},
      {"1500ms", milliseconds(1500), "1.5s"},
      {"10us", microseconds(10), "10\xC2\xB5s"},
      {"3ns", nanoseconds(3), "3ns"},
      {"1.25ms", microseconds(1250), "1.25ms"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.in;
    // The output is a normal form, not the input text: 1.5h comes back as 1h30m0s.
    EXPECT_EQ(FormatDuration(*d), c.formatted) << c.in;
  }
  // A bare 5 is refused for want of a unit, though 0 passes above; 9999999999h overflows 64-bit
  // nanoseconds.
  for (const char* bad : {"", "5", "m", "5x", "1..5s", "+", "9999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qv
