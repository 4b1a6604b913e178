/*
 * Checks the conversions between the server's text and C++ values, without needing a server. Times
 * and arrays are tested in both directions, by parsing text and by formatting values and parsing
 * them again, together with inputs that must be refused. The reader tests build a result row in
 * memory with libpq, run a few reads on it and look at the outcome that Finish reports.
 */
#include "db/sqlc/convert.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <functional>

namespace qv::sqlcgen {
namespace {

using namespace std::chrono;

// The parts left out are zero, so At(2024, 2, 29) is midnight UTC at the start of that day.
Time At(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return Time{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// The result is in UTC, so the offset is taken away from the written time: 19:34:56.789+07 becomes
// 12:34:56.789, and 07:04:56-05:30 becomes 12:34:56. A fraction is read by place and not as a
// count, so ".7" is 700 ms.
TEST(ParseTime, ReadsTheServersTextInAnyZone) {
  struct Case {
    std::string text;
    Time want;
  } cases[] = {
      {"2024-10-01 12:34:56.789+00", At(2024, 10, 1, 12, 34, 56, 789)},
      {"2024-10-01 12:34:56+00", At(2024, 10, 1, 12, 34, 56)},
      {"2024-10-01 12:34:56.7+00", At(2024, 10, 1, 12, 34, 56, 700)},
      {"2024-10-01 12:34:56.123999+00", At(2024, 10, 1, 12, 34, 56, 123)},  // cut, not rounded
      {"2024-10-01 19:34:56.789+07", At(2024, 10, 1, 12, 34, 56, 789)},
      {"2024-10-01 07:04:56-05:30", At(2024, 10, 1, 12, 34, 56)},
      {"1969-12-31 23:59:59.999+00", At(1969, 12, 31, 23, 59, 59, 999)},
      {"2024-10-01T12:34:56.789Z", At(2024, 10, 1, 12, 34, 56, 789)},
      {"2024-02-29", At(2024, 2, 29)},
      {"12024-01-01 00:00:00+00", At(12024, 1, 1)},
  };
  for (const auto& c : cases) {
    Time got;
    ASSERT_TRUE(ParseTime(c.text, got)) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
  // A time without an offset is refused, since its instant would be a guess, although a date alone
  // is accepted as midnight. Also refused are a date that does not exist (2024-02-30), missing
  // seconds, a dot without digits and a month of one digit.
  for (std::string bad : {"", "infinity", "-infinity", "2024-02-30", "2024-10-01 12:34:56", "2024-10-01 12:34+00",
                          "0044-03-15 12:00:00+00 BC", "2024-10-01 12:34:56.+00", "2024-1-01"}) {
    Time got;
    EXPECT_FALSE(ParseTime(bad, got)) << bad;
  }
}

// Chrono counts a year 0 and the server's calendar does not, so year 0 is written as 0001 with BC.
TEST(FormatTime, WritesWhatTheServerReadsBack) {
  struct Case {
    Time t;
    std::string time, date;
  } cases[] = {
      {At(2024, 10, 1, 12, 34, 56, 789), "2024-10-01T12:34:56.789Z", "2024-10-01"},
      {At(1969, 12, 31, 23, 59, 59, 999), "1969-12-31T23:59:59.999Z", "1969-12-31"},
      {At(2024, 1, 1), "2024-01-01T00:00:00.000Z", "2024-01-01"},
      {At(0, 3, 15), "0001-03-15T00:00:00.000Z BC", "0001-03-15 BC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.time);
    EXPECT_EQ(FormatDate(c.t), c.date);
    Time back;
    // Dates before year 1 are only written: ParseTime refuses the BC suffix, so there is no way
    // back to test.
    if (c.t > At(1, 1, 1)) {
      ASSERT_TRUE(ParseTime(c.time, back)) << c.time;
      EXPECT_EQ(back, c.t);
    }
  }
}

TEST(Arrays, RoundTripAndRefuseWhatTheyCannotHold) {
  struct Case {
    std::string text;
    std::vector<std::string> items;
  } cases[] = {
      {"{}", {}},
      {"{TEXT}", {"TEXT"}},
      {"{TEXT,IMAGE_GEN,JSON}", {"TEXT", "IMAGE_GEN", "JSON"}},
      {R"({"a b","c,d","e\"f","g\\h"})", {"a b", "c,d", "e\"f", "g\\h"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    ASSERT_TRUE(ParseArray(c.text, got)) << c.text;
    EXPECT_EQ(got, c.items) << c.text;
    std::vector<std::string_view> views(c.items.begin(), c.items.end());
    // got still holds the items of the first parse, so this also shows that ParseArray replaces
    // the contents and does not append to them.
    ASSERT_TRUE(ParseArray(FormatArray(views), got));
    EXPECT_EQ(got, c.items) << FormatArray(views);
  }
  for (std::string bad : {"", "TEXT", "{TEXT", "{NULL}", "{TEXT,}", "{\"open}", "{{a},{b}}"}) {
    std::vector<std::string> got;
    EXPECT_FALSE(ParseArray(bad, got)) << bad;
  }
}

// One row with the given columns, as the server would send it; nullopt is
// SQL NULL.
postgres::ResultSet Row(const std::vector<std::pair<std::string, std::optional<std::string>>>& cols) {
  PGresult* r = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  std::vector<PGresAttDesc> attrs(cols.size());
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // The const_cast only satisfies libpq's C signature; PQsetResultAttrs copies the names into
    // the result.
    attrs[i] = PGresAttDesc{const_cast<char*>(cols[i].first.c_str()), 0, 0, 0, 25, -1, -1};
  }
  PQsetResultAttrs(r, static_cast<int>(attrs.size()), attrs.data());
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const auto& v = cols[i].second;
    // Row 0 does not exist yet: PQsetvalue adds a row when the index equals the current row count.
    // A length of -1 marks NULL, while an empty string has length 0, so the two stay distinct.
    PQsetvalue(r, 0, static_cast<int>(i), v ? const_cast<char*>(v->data()) : nullptr,
               v ? static_cast<int>(v->size()) : -1);
  }
  return postgres::ResultSet::Adopt(r);
}

// A field that does not fit its place fails the row, naming the column,
// instead of reading as some default.
TEST(Reader, RefusesFieldsThatDoNotFit) {
  using Read = std::function<void(detail::Reader&)>;
  // The targets of the optional and JSON cases start as "x", so the checks inside the lambdas show
  // that NULL cleared them. 40000 is above 32767, the largest 16-bit value.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::optional<std::string>>> cols;
    Read read;
    std::string error;  // empty: the row reads
  } cases[] = {
      {"NULL text", {{"email", std::nullopt}}, [](auto& in) { std::string v; in.Read(v); }, "column 1 \"email\" is NULL"},
      {"NULL optional", {{"name", std::nullopt}}, [](auto& in) { std::optional<std::string> v{"x"}; in.Read(v); EXPECT_FALSE(v); }, ""},
      {"NULL JSON", {{"before", std::nullopt}}, [](auto& in) { std::string v{"x"}; in.ReadJSONOrEmpty(v); EXPECT_EQ(v, ""); }, ""},
      {"not a number", {{"n", "12x"}}, [](auto& in) { std::int32_t v; in.Read(v); }, "not a 32-bit integer"},
      {"beyond 16 bits", {{"tier", "40000"}}, [](auto& in) { std::int16_t v; in.Read(v); }, "not a 16-bit integer"},
      {"boolean", {{"b", "yes"}}, [](auto& in) { bool v; in.Read(v); }, "not a boolean"},
      {"unknown enum value", {{"role", "OWNER"}}, [](auto& in) { Role v; in.Read(v); }, "unknown enum value \"OWNER\""},
      {"unknown array element", {{"caps", "{TEXT,SMELL}"}},
       [](auto& in) { std::vector<ModelCapability> v; in.Read(v); }, "unknown enum value \"SMELL\""},
      {"optional number", {{"n", "-7"}}, [](auto& in) { std::optional<std::int32_t> v; in.Read(v); EXPECT_EQ(v, -7); }, ""},
      {"more columns than fields", {{"a", "x"}, {"b", "y"}}, [](auto& in) { std::string v; in.Read(v); }, "has 2 columns"},
      {"fewer columns than fields", {{"a", "x"}},
       [](auto& in) { std::string v; in.Read(v); in.Read(v); }, "column 2 \"?\" missing"},
      {"first error wins", {{"a", std::nullopt}, {"b", "zz"}},
       [](auto& in) { std::string a; std::int64_t b; in.Read(a); in.Read(b); }, "\"a\" is NULL"},
  };
  for (const auto& c : cases) {
    const auto rs = Row(c.cols);
    detail::Reader in(rs, 0);
    c.read(in);
    // Reads return no status, so a lambda can go on after a bad field. Finish reports the first
    // error and also compares the number of columns with the number of reads.
    const auto r = in.Finish();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Only a part of the message is matched, so the text around it may change, but the column
      // name or the offending value must stay where a case lists it.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
    }
  }
}

}  // namespace
}  // namespace qv::sqlcgen
