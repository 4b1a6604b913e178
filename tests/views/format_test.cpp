/*
 * Checks the number, token-count, time and label formatters against exact expected strings, mostly
 * from tables that loop over one call. The tests share no state and can run in any order. Grouped
 * and compact numbers each exist in two forms, one compared directly and one through view(), and
 * both must give the same text. The compact form is also compared with a slower reference
 * calculation over many counts. Grouping uses dots and decimals use a comma, except in numAttr,
 * which keeps the plain decimal point.
 */
#include "views/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

namespace qv::views {
namespace {

TEST(Format, GroupedIntegers) {
  const struct {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1.000"},
      {-999, "-999"},
      {-1000, "-1.000"},
      {1234567, "1.234.567"},
      {-1, "-1"},
      {1001, "1.001"},  // groups keep their leading zeros
      {10010099, "10.010.099"},
      {1000000000000000000, "1.000.000.000.000.000.000"},
      {-123456, "-123.456"},
      {std::numeric_limits<std::int64_t>::max(), "9.223.372.036.854.775.807"},
      {std::numeric_limits<std::int64_t>::min(), "-9.223.372.036.854.775.808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmtInt64(c.n), c.want) << c.n;
    // The temporary that view() points into lives until the end of this statement, so the
    // comparison reads valid memory.
    EXPECT_EQ(fmtInt64Text(c.n).view(), c.want) << c.n;
  }
  EXPECT_EQ(fmtInt(10000), "10.000");
  // intStr writes no group separators, unlike fmtInt just above.
  EXPECT_EQ(intStr(1000), "1000");
  EXPECT_EQ(intStr(-5), "-5");
}

TEST(Format, CompactTokenCounts) {
  const struct {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {-5, "0"},
      {0, "0"},
      {999, "999"},
      {1000, "1k"},
      {1050, "1,1k"},   // 1.05 is just above the half in binary
      {1250, "1,2k"},   // exact half goes to the even digit
      {1500, "1,5k"},
      {15500, "15,5k"},
      {99950, "100k"},  // rounds up to 100,0 and drops the zero
      {123456, "123k"},
      {128000, "128k"},
      {999999, "1000k"},  // the unit follows the count, not the rounded text
      {1000000, "1M"},
      {2500000, "2,5M"},
      {1000000000, "1B"},
      {999999999999, "1000B"},
      {1000000000000, "1T"},
      {2500000000000, "2,5T"},
      {1999999, "2M"},
      {1050000000, "1,1B"},  // exactly halfway in decimal, not in binary
      {std::numeric_limits<std::int64_t>::max(), "9223372T"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatCompactTokens(c.n), c.want) << c.n;
    EXPECT_EQ(compactTokensText(c.n).view(), c.want) << c.n;
  }
  EXPECT_EQ(CompactTokens(1500), "1,5k");
  // 42.25 is exact in binary, so this is a true tie and goes to the even digit 2, not up to 42,3.
  EXPECT_EQ(compactUnit(42.25, " tok"), "42,2 tok");
}

// The count over its unit's scale, put through compactUnit: how the short
// form is defined. The counts are chosen around every rounding edge of each
// unit (just below, on and above the halves, the carries into the next
// digit and into 100) and spread over the whole range by a fixed sequence.
TEST(Format, CompactTokensAgreeWithTheQuotientEverywhere) {
  // The unit is picked from the count before dividing, so 999999 becomes 999.999 with "k" and
  // rounds to 1000k, not 1M. There is no T branch because every count below stays under 1e12.
  const auto expected = [](std::int64_t n) {
    const double v = static_cast<double>(n);
    if (n < 1'000'000) return compactUnit(v / 1e3, "k");
    if (n < 1'000'000'000) return compactUnit(v / 1e6, "M");
    return compactUnit(v / 1e9, "B");
  };
  std::vector<std::int64_t> counts;
  for (const std::int64_t scale : {std::int64_t{1'000}, std::int64_t{1'000'000}, std::int64_t{1'000'000'000}}) {
    for (const std::int64_t m : {1, 2, 9, 10, 11, 99, 100, 101, 999}) {
      // The smaller step covers rounding to one decimal, the larger one rounding to a whole
      // number. With scale 1000 and m 100, step 100 gives 100000 - 50 = 99950, where the text
      // carries into 100k.
      for (const std::int64_t step : {scale / 10, scale}) {
        const std::int64_t base = m * scale;
        const std::int64_t half = step / 2;
        const std::int64_t offsets[] = {-half - 1, -half, -half + 1, -1, 0, 1, half - 1, half, half + 1, step - 1};
        for (const std::int64_t d : offsets) {
          const std::int64_t n = base + d;
          // Offsets below the first base fall under 1000, which has no unit, so they are dropped.
          if (n >= 1000 && n <= 999'999'999'999) counts.push_back(n);
        }
      }
    }
  }
  // A xorshift generator with a constant seed: the same counts come up on every run, so a failure
  // can be reproduced. The state must not be zero, or it would stay zero.
  std::uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const int digits = 4 + i % 9;  // 1.000 up to 999.999.999.999
    std::int64_t top = 1;
    for (int k = 0; k < digits; ++k) top *= 10;
    // The remainder is below 10^digits, so at most twelve digits. Small remainders are raised to
    // 1000 to stay within what expected() handles.
    counts.push_back(std::max<std::int64_t>(1000, static_cast<std::int64_t>(x % static_cast<std::uint64_t>(top))));
  }
  for (const auto n : counts) ASSERT_EQ(formatCompactTokens(n), expected(n)) << n;
}

TEST(Format, NumbersForDataAttributes) {
  const struct {
    double v;
    int dec;
    const char* want;
  } cases[] = {
      {2.5, 0, "2"},  // halfway to even
      {3.5, 0, "4"},
      {1234.5, 1, "1234.5"},
      {0.12345, 2, "0.12"},
      {-1.005, 2, "-1.00"},  // -1.00499999... in binary
      {1234567, 0, "1234567"},
      {2, 0, "2"},
      {1.5, -1, "2"},
  };
  // A negative number of decimals still gives a whole number: 1.5 with -1 yields 2.
  for (const auto& c : cases) EXPECT_EQ(numAttr(c.v, c.dec), c.want) << c.v << " / " << c.dec;
}

TEST(Format, TextHelpers) {
  EXPECT_EQ(emailUser("ali@example.com"), "ali");
  EXPECT_EQ(emailUser("a@b@c"), "a");
  EXPECT_EQ(emailUser("no-at"), "no-at");
  // An @ in first place leaves no user part, so the whole text is kept. Otherwise the cut is at
  // the first @.
  EXPECT_EQ(emailUser("@lead"), "@lead");
  EXPECT_EQ(orDash(""), "—");
  EXPECT_EQ(orDash(" \t"), "—");
  // Blanks only decide whether the dash is used; text that has other characters keeps its
  // surrounding spaces.
  EXPECT_EQ(orDash(" a "), " a ");
  EXPECT_EQ(refreshEvery(0), "");
  EXPECT_EQ(refreshEvery(-1), "");
  EXPECT_EQ(refreshEvery(60), "every 60s, qvl:refresh");
}

TEST(Format, TonesAndLabels) {
  // Badge tones match in any letter case; figure tones only exactly.
  EXPECT_EQ(badgeClass("Success"), badgeClass("success"));
  EXPECT_EQ(badgeClass("SUCCESS"), badgeClass("success"));
  EXPECT_NE(badgeClass("success"), badgeClass(""));
  // An unknown tone falls back to the same classes as an empty one.
  EXPECT_EQ(badgeClass("other"), badgeClass(""));
  EXPECT_EQ(toneTextClass("OK"), "");
  EXPECT_EQ(toneTextClass("success"), "");
  EXPECT_EQ(toneTextClass("ok"), "text-[var(--color-status-success)]");
  EXPECT_EQ(authAlertClass("Notice"), authAlertClass("success"));
  EXPECT_EQ(authAlertClass("info"),
            "mb-4 rounded border px-3 py-2 text-xs border-[var(--border)] text-[var(--fg-muted)]");

  const struct {
    const char* in;
    const char* want;
  } statuses[] = {{"ok", "success"},   {"ACTIVE", "success"}, {"CLOSED", "success"}, {"active", ""},
                  {"OPEN", "danger"},  {"down", "danger"},    {"error", "danger"},   {"DISABLED", "danger"},
                  {"warn", "warn"},    {"HALF_OPEN", "warn"}, {"", ""}};
  // The match depends on letter case: ACTIVE is success while active has no tone. OPEN is the bad
  // state and CLOSED the good one.
  for (const auto& c : statuses) EXPECT_EQ(statusTone(c.in), c.want) << c.in;
  EXPECT_EQ(outcomeTone("ABORTED"), "warn");
  EXPECT_EQ(outcomeTone("success"), "");
  EXPECT_EQ(violationTone(0), "ok");
  EXPECT_EQ(violationTone(4), "warn");
  EXPECT_EQ(violationTone(5), "danger");
  // A negative count is not treated as zero: only the value 5 above reaches danger, and -1 gives
  // warn.
  EXPECT_EQ(violationTone(-1), "warn");
  EXPECT_EQ(boolTone(true), "accent");
  EXPECT_EQ(boolTone(false), "");

  EXPECT_EQ(LabelRole("USER"), "Pengguna");
  EXPECT_EQ(LabelRole("admin"), "admin");
  EXPECT_EQ(LabelBillingMode("BYOK"), "BYOK (kunci sendiri)");
  EXPECT_EQ(LabelBillingMode(""), "");
  EXPECT_EQ(LabelOutcome("ERROR"), "Galat");
  EXPECT_EQ(LabelViolationTier("2"), "Tier 2 (cooldown 5 menit)");
  // A tier without its own description still shows its number.
  EXPECT_EQ(LabelViolationTier("7"), "Tier 7");
}

TEST(Format, TimeAgoBoundaries) {
  using namespace std::chrono;
  // A fixed present makes each boundary exact, whatever the clock says when the test runs.
  const TimePoint now = sys_days{year{2026} / 12 / 14} + hours(12);
  const struct {
    milliseconds ago;
    const char* want;
  } cases[] = {
      {seconds(59), "baru saja"},
      {seconds(60), "1 menit lalu"},
      {minutes(59) + seconds(59), "59 menit lalu"},
      {hours(23) + minutes(59), "23 jam lalu"},
      {hours(24), "1 hari lalu"},
      {days(29) + hours(23), "29 hari lalu"},
      {days(30), "1 bulan lalu"},
      {days(364), "12 bulan lalu"},
      {days(365), "1 tahun lalu"},
      {days(800), "2 tahun lalu"},
      {-hours(5), "baru saja"},
  };
  // Months count as 30 days and years as 365, so 364 days is still 12 months and 800 days is 2
  // years. A time in the future reads as just now.
  for (const auto& c : cases) EXPECT_EQ(timeAgoAt(now - c.ago, now), c.want) << c.ago.count();
  EXPECT_EQ(timeAgoAt(std::nullopt, now), "");
  // A time point at the epoch counts as missing, like nullopt.
  EXPECT_EQ(timeAgoAt(TimePoint{}, now), "");
  EXPECT_EQ(TimeAgo(std::nullopt), "");
}

}  // namespace
}  // namespace qv::views
