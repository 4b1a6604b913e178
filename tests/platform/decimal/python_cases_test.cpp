// The arithmetic against results from Python's decimal module: 20,000 cases
// across the inline and heap forms of the coefficient, written by
// testdata/gen_cases.py (which says how each operation is meant).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/decimal/decimal.hpp"

namespace qv::decimal {
namespace {

Decimal Read(const std::string& s) {
  auto d = Decimal::Parse(s);
  EXPECT_TRUE(d.has_value()) << s;
  return d ? *d : Decimal();
}

TEST(Decimal, AgreesWithPythonsDecimal) {
  std::ifstream in(QV_DECIMAL_CASES);
  ASSERT_TRUE(in) << "cannot open " << QV_DECIMAL_CASES;
  std::string line;
  int cases = 0, wrong = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string op, a, b, eq, want;
    words >> op >> a;
    if (op != "int") words >> b;
    words >> eq >> want;
    ASSERT_EQ(eq, "=") << line;
    const Decimal x = Read(a);
    std::string got;
    if (op == "add") {
      got = (x + Read(b)).String();
    } else if (op == "sub") {
      got = (x - Read(b)).String();
    } else if (op == "mul") {
      got = (x * Read(b)).String();
    } else if (op == "div") {
      got = x.Div(Read(b)).String();
    } else if (op == "round") {
      got = x.Round(std::stoi(b)).String();
    } else if (op == "cmp") {
      const auto c = x <=> Read(b);
      got = c < 0 ? "-1" : (c > 0 ? "1" : "0");
    } else if (op == "int") {
      got = std::to_string(x.ToInt64());
    } else {
      FAIL() << "unknown operation: " << line;
    }
    ++cases;
    if (got != want && ++wrong <= 10) ADD_FAILURE() << line << "\n  got " << got;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cases, 20000);
}

}  // namespace
}  // namespace qv::decimal
