// The pricing done on every call and the most used credit text, each beside
// a reference of plain integer work on the same numbers, so runs on
// different machines compare by ratio.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>

#include "billing/money/money.hpp"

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
