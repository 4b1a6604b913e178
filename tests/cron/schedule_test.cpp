/*
 * Checks how cron expressions are parsed and how the next run time is found. Parse gives either a
 * schedule or an error, so one table feeds it bad expressions and looks for part of the error
 * text, while a second feeds it good ones and compares what Next gives from a fixed instant.
 * Expected times are written in UTC, so results do not hang on the machine's clock. The last test
 * calls Next without a zone, under a process time zone set for one block.
 */
#include "cron/schedule.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "cron/fakes.hpp"

namespace qv::cron {
namespace {

using testing::At;
using testing::UTC;

// Some wants show how a field is split. "1-2-3" is cut at its first dash, so the message quotes
// "2-3" as the bad number, and "-5" has nothing before its dash, which gives "nilai kosong". A
// step that is too large, such as 99999, gets the same message as a zero or negative one.
TEST(Schedule, RefusesBadExpressionsWithTheFieldAndReason) {
  struct Case {
    std::string spec;
    std::string want;  // part of the error
  } cases[] = {
      {"", "jadwal kosong"},
      {"   ", "jadwal kosong"},
      {"* * * *", "butuh 5 kolom (menit jam tanggal bulan hari), ada 4"},
      {"0 3 1 * * *", "ada 6"},
      {"60 * * * *", "kolom menit \"60\": nilai 60 di luar rentang 0-59"},
      {"* 24 * * *", "kolom jam \"24\": nilai 24 di luar rentang 0-23"},
      {"* * 0 * *", "kolom tanggal \"0\": nilai 0 di luar rentang 1-31"},
      {"* * 32 * *", "kolom tanggal \"32\""},
      {"* * * 13 *", "kolom bulan \"13\": nilai 13 di luar rentang 1-12"},
      {"* * * * 8", "kolom hari \"8\": nilai 8 di luar rentang 0-7"},
      {"*/0 * * * *", "kolom menit \"*/0\": langkah harus bilangan bulat positif"},
      {"*/ * * * *", "langkah harus bilangan bulat positif"},
      {"*/-1 * * * *", "langkah harus bilangan bulat positif"},
      {"1-5/0 * * * *", "langkah harus bilangan bulat positif"},
      {"*/99999 * * * *", "langkah harus bilangan bulat positif"},
      {"5-3 * * * *", "kolom menit \"5-3\": awal rentang lebih besar dari akhirnya"},
      {"1-2-3 * * * *", "bukan angka yang sah: \"2-3\""},
      {"-5 * * * *", "nilai kosong"},
      {"1,,2 * * * *", "kolom menit \"1,,2\": daftar berisi bagian kosong"},
      {"1, * * * *", "daftar berisi bagian kosong"},
      {"a * * * *", "bukan angka yang sah: \"a\""},
      {"* * * foo *", "kolom bulan \"foo\""},
      {"* * * * monday", "kolom hari \"monday\""},
      {"@reboot", "deskriptor tidak dikenal: \"@reboot\""},
      {"@daily 5", "tidak menerima argumen"},
      {"@every", "@every butuh satu durasi"},
      {"@every 0s", "durasi @every harus lebih dari nol"},
      {"@every -1m", "durasi @every harus lebih dari nol"},
      {"@every soon", "durasi @every"},
  };
  for (const auto& c : cases) {
    auto s = Schedule::Parse(c.spec);
    // This has to end the test on failure, because the next line reads error(), which needs a
    // refused expression.
    ASSERT_FALSE(s.has_value()) << Quote(c.spec);
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << Quote(c.spec) << ": " << s.error().message();
  }
}

TEST(Schedule, NextRunInUTC) {
  // The half minute matters. Calendar fields land on whole minutes, so "* * * * *" gives 10:18:00,
  // but @every adds to the instant itself: 90s gives 10:19:00 and 1h30m gives 11:47:30.
  const TimePoint wed = At("2024-01-31T10:17:30Z");  // a Wednesday
  struct Case {
    std::string spec;
    TimePoint from;
    std::string want;  // "" when it never runs
  } cases[] = {
      {"* * * * *", wed, "2024-01-31T10:18:00Z"},
      {"*/5 * * * *", wed, "2024-01-31T10:20:00Z"},
      {"*/5 * * * *", At("2024-01-31T10:20:00Z"), "2024-01-31T10:25:00Z"},  // strictly after
      {"  */5   *  * * * ", wed, "2024-01-31T10:20:00Z"},
      {"0 3 1 * *", wed, "2024-02-01T03:00:00Z"},
      {"*/10 * * * *", At("2024-12-31T23:59:30Z"), "2025-01-01T00:00:00Z"},
      {"30 23 31 12 *", wed, "2024-12-31T23:30:00Z"},
      {"0 0 29 2 *", wed, "2024-02-29T00:00:00Z"},
      {"0 0 29 2 *", At("2024-03-01T00:00:00Z"), "2028-02-29T00:00:00Z"},
      {"0 0 30 2 *", wed, ""},
      {"0 0 31 4 *", wed, ""},
      // Ranges, lists and steps.
      {"10-20/5 * * * *", wed, "2024-01-31T10:20:00Z"},
      {"10-20/5 * * * *", At("2024-01-31T10:20:30Z"), "2024-01-31T11:10:00Z"},
      {"5/20 * * * *", wed, "2024-01-31T10:25:00Z"},
      {"*/60 * * * *", wed, "2024-01-31T11:00:00Z"},
      {"0,30 8-18/2 * * *", wed, "2024-01-31T10:30:00Z"},
      {"0 9 * jan-mar *", At("2024-03-31T10:00:00Z"), "2025-01-01T09:00:00Z"},
      {"0 12 * * mon", wed, "2024-02-05T12:00:00Z"},
      {"0 12 * * MON-FRI", wed, "2024-01-31T12:00:00Z"},
      {"0 0 * * 7", wed, "2024-02-04T00:00:00Z"},  // 7 is Sunday
      {"0 0 * * 5-7", At("2024-02-03T12:00:00Z"), "2024-02-04T00:00:00Z"},
      {"0 0 * * */2", wed, "2024-02-01T00:00:00Z"},  // Sunday, Tuesday, Thursday, Saturday
      // Day of month and day of week both restricted: either one matches.
      {"0 0 13 * 5", wed, "2024-02-02T00:00:00Z"},
      {"0 0 13 * *", wed, "2024-02-13T00:00:00Z"},
      // A field that begins with "*" counts as unrestricted: both must match.
      {"0 0 */15 * 5", At("2024-02-20T12:00:00Z"), "2024-03-01T00:00:00Z"},
      // Descriptors.
      {"@hourly", wed, "2024-01-31T11:00:00Z"},
      {"@daily", wed, "2024-02-01T00:00:00Z"},
      {"@midnight", wed, "2024-02-01T00:00:00Z"},
      {"@weekly", wed, "2024-02-04T00:00:00Z"},
      {"@monthly", wed, "2024-02-01T00:00:00Z"},
      {"@yearly", wed, "2025-01-01T00:00:00Z"},
      {"@annually", wed, "2025-01-01T00:00:00Z"},
      {"@every 90s", wed, "2024-01-31T10:19:00Z"},
      {"@every 1h30m", wed, "2024-01-31T11:47:30Z"},
  };
  for (const auto& c : cases) {
    auto s = Schedule::Parse(c.spec);
    // The text after << is evaluated only when the assertion fails, so error() is not read on a
    // good schedule.
    ASSERT_TRUE(s.has_value()) << Quote(c.spec) << ": " << s.error().message();
    const auto next = s->Next(c.from, Zone::UTC);
    // Dates that never come, such as 30 February, must end the search with no value, which is
    // compared as "".
    EXPECT_EQ(next ? UTC(*next) : "", c.want) << Quote(c.spec) << " after " << UTC(c.from);
  }
}

TEST(Schedule, NextRunInTheProcessTimeZone) {
  {
    // The object ends with its block, before the next block sets another zone.
    testing::ScopedTZ tz("Asia/Jakarta");  // UTC+7 all year
    auto s = Schedule::Parse("0 3 1 * *");
    ASSERT_TRUE(s.has_value());
    // 03:00 on 1 February in Jakarta is 20:00 UTC on 31 January, so the UTC date is a day earlier
    // than the one in the expression.
    EXPECT_EQ(UTC(*s->Next(At("2024-01-31T10:17:30Z"))), "2024-01-31T20:00:00Z");
    EXPECT_EQ(UTC(*s->Next(At("2024-01-31T20:00:00Z"))), "2024-02-29T20:00:00Z");
  }
  {
    // 02:30 does not exist on the day Berlin moves to summer time; the
    // search moves past the gap instead of stalling in it.
    testing::ScopedTZ tz("Europe/Berlin");
    auto s = Schedule::Parse("30 2 * * *");
    ASSERT_TRUE(s.has_value());
    // 02:30 on 30 March has passed and on 31 March is skipped, which leaves 1 April, 02:30 at
    // UTC+2.
    EXPECT_EQ(UTC(*s->Next(At("2024-03-30T12:00:00Z"))), "2024-04-01T00:30:00Z");
    auto every = Schedule::Parse("*/15 * * * *");
    ASSERT_TRUE(every.has_value());
    // 00:59 UTC is 01:59 in Berlin; one minute later the clock shows 03:00, which still matches
    // minute 0.
    EXPECT_EQ(UTC(*every->Next(At("2024-03-31T00:59:00Z"))), "2024-03-31T01:00:00Z");
  }
}

}  // namespace
}  // namespace qv::cron
