/*
 * Chooses how many output tokens a call may use and how many credits to hold for it. PlanOutput
 * sets the highest and lowest limits with their holds; LimitCovered then takes that plan, the same
 * ask and the granted credits, and finds the largest limit they cover. Both price through HoldFor,
 * so their figures agree. ImageOutputTokens separately derives a token count from an image's size
 * and quality.
 */
#include "billing/output.hpp"

#include <algorithm>
#include <charconv>

namespace qv::billing {
namespace {

constexpr Decimal kHundred = Decimal::FromInt(100);

// The model's limit when the catalog names one.
std::optional<std::int64_t> ModelLimitOf(const OutputAsk& ask) {
  if (ask.ModelLimit && *ask.ModelLimit > 0) return std::min(*ask.ModelLimit, kMaxOutputLimit);
  return std::nullopt;
}

// A positive integer of at most five digits ("1536"), else nothing.
std::optional<std::int64_t> Side(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Checking the end refuses trailing text such as "1536px". With five digits at most per side,
  // the product in ImageOutputTokens stays well inside 64 bits.
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

Decimal PlatformFee(const Decimal& cost, const Decimal& percent) { return (cost * percent).Div(kHundred).Round(6); }

Decimal HoldFor(const OutputAsk& ask, std::int64_t tokens) {
  const Decimal input_rate = ask.CacheWrites ? ask.Rates.In * kCacheWriteFactor : ask.Rates.In;
  const Decimal cost = money::Estimate(ask.PromptTokens, tokens, input_rate, ask.Rates.Out);
  // With a fee percentage set, only the fee is held, not the cost itself.
  if (ask.FeePercent) return PlatformFee(cost, *ask.FeePercent);
  return cost;
}

OutputPlan PlanOutput(const OutputAsk& ask) {
  OutputPlan p;
  const auto model = ModelLimitOf(ask);
  if (ask.CallerLimit) {
    p.Most = model ? std::min(*ask.CallerLimit, *model) : std::min(*ask.CallerLimit, kMaxOutputLimit);
    // A caller's limit leaves no range to shrink within.
    p.Least = p.Most;
  } else {
    p.Most = model.value_or(kDefaultOutputLimit);
    // The min keeps Least from passing Most when the model's limit is small.
    p.Least = std::min(kMinOutputTokens, p.Most);
  }
  p.HoldMost = HoldFor(ask, p.Most);
  p.HoldLeast = p.Least == p.Most ? p.HoldMost : HoldFor(ask, p.Least);
  return p;
}

std::int64_t LimitCovered(const OutputAsk& ask, const OutputPlan& plan, const Decimal& granted) {
  if (granted >= plan.HoldMost) return plan.Most;
  // The hold grows with the limit (by steps of whole micro-credits), so the
  // largest limit that fits is found by halving the range.
  std::int64_t lo = plan.Least, hi = plan.Most - 1;
  while (lo < hi) {
    // Rounds up so the range always shrinks: with lo 7 and hi 8, rounding down would pick 7 again
    // and never end.
    const std::int64_t mid = lo + (hi - lo + 1) / 2;
    if (HoldFor(ask, mid) <= granted) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

std::int64_t ImageOutputTokens(std::string_view size, std::string_view quality) {
  std::int64_t square = 4160;
  if (quality == "low") {
    square = 272;
  } else if (quality == "medium") {
    square = 1056;
  }
  // Used when the size doesn't parse as two valid sides.
  std::int64_t width = 1536, height = 1024;
  if (const auto x = size.find('x'); x != std::string_view::npos) {
    const auto w = Side(size.substr(0, x));
    const auto h = Side(size.substr(x + 1));
    if (w && h) {
      width = *w;
      height = *h;
    }
  }
  constexpr std::int64_t kSquareArea = 1024 * 1024;
  // Scales by area, rounding up: "low" at 1000x1000 is about 259.4 and gives 260.
  return (square * width * height + kSquareArea - 1) / kSquareArea;
}

}  // namespace qv::billing
