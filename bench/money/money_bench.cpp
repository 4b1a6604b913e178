// The pricing done on every call and the most used credit text, each beside
// a reference of plain integer work on the same numbers, so runs on
// different machines compare by ratio. The pricing is also measured with the
// decimal type as it was before its large coefficients moved to
// Boost.Multiprecision (money/legacy_decimal.hpp), in the same run:
//
//   ninja bench_money && build/bench/money/bench_money
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>

#include "billing/money/money.hpp"
#include "money/legacy_decimal.hpp"

namespace {

using qv::money::Decimal;

// Rates as they come from numeric(24,6) columns.
const Decimal kInputRate = *Decimal::Parse("150.000000");
const Decimal kOutputRate = *Decimal::Parse("600.000000");

void BM_Estimate(benchmark::State& state) {
  std::int64_t in = 1234, out = 567;
  for (auto _ : state) {
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(qv::money::Estimate(in, out, kInputRate, kOutputRate));
  }
}
BENCHMARK(BM_Estimate);

// Estimate's formula, written once for either decimal type.
template <class D>
D EstimateWith(std::int64_t in, std::int64_t out, const D& rate_in, const D& rate_out) {
  static const D million = D::FromInt(1000000);
  static const D smallest = D::New(1, 6);
  const D charge = (rate_in * D::FromInt(in) + rate_out * D::FromInt(out)).Div(million);
  if (charge.Sign() <= 0) return D();
  D rounded = charge.Round(6);
  return rounded < smallest ? smallest : rounded;
}

template <class D>
void BM_EstimateFormula(benchmark::State& state) {
  const D rate_in = *D::Parse("150.000000"), rate_out = *D::Parse("600.000000");
  std::int64_t in = 1234, out = 567;
  for (auto _ : state) {
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(EstimateWith(in, out, rate_in, rate_out));
  }
}
BENCHMARK(BM_EstimateFormula<Decimal>)->Name("BM_EstimateFormula/current");
BENCHMARK(BM_EstimateFormula<qv::bench::legacy::Decimal>)->Name("BM_EstimateFormula/before");

// A quotient of numbers past 128 bits, where the arithmetic is cpp_int's
// now and was hand-written limbs before.
template <class D>
void BM_DivideLarge(benchmark::State& state) {
  const D a = *D::Parse("123456789012345678901234567890123456789012345678901234567.891");
  const D b = *D::Parse("98765432109876543210987654321.0987654321");
  for (auto _ : state) benchmark::DoNotOptimize(a.Div(b));
}
BENCHMARK(BM_DivideLarge<Decimal>)->Name("BM_DivideLarge/current");
BENCHMARK(BM_DivideLarge<qv::bench::legacy::Decimal>)->Name("BM_DivideLarge/before");

// The same price in integer micro-credits, rounded half up.
void BM_EstimateReferenceInt64(benchmark::State& state) {
  std::int64_t in = 1234, out = 567, rate_in = 150000000, rate_out = 600000000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(rate_in);
    benchmark::DoNotOptimize((rate_in * in + rate_out * out + 500000) / 1000000);
  }
}
BENCHMARK(BM_EstimateReferenceInt64);

void BM_FormatCreditTrim(benchmark::State& state) {
  const Decimal credits = *Decimal::Parse("1234567.891234");
  for (auto _ : state) benchmark::DoNotOptimize(qv::money::FormatCreditTrim(credits));
}
BENCHMARK(BM_FormatCreditTrim);

// The digits of the same amount in micro-credits, without rounding or grouping.
void BM_FormatReferenceToChars(benchmark::State& state) {
  std::int64_t micro = 1234567891234;
  for (auto _ : state) {
    benchmark::DoNotOptimize(micro);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, micro);
    benchmark::DoNotOptimize(std::string(buf, r.ptr));
  }
}
BENCHMARK(BM_FormatReferenceToChars);

}  // namespace
