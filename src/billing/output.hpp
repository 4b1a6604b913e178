// How much a call may ask its upstream to write, and how much credit it
// holds for that: the upstream's output limit and the hold are decided
// together, so a call never spends more than the credit it holds (beyond
// what a provider writes past the limit it was given). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "billing/rates.hpp"

namespace qv::billing {

// The output limit of a model whose catalog details name none.
inline constexpr std::int64_t kDefaultOutputLimit = 4096;
// The smallest answer a call without a limit of its own is served: when
// the organisation's free credit does not cover this many output tokens
// after the input, the call is refused (402).
inline constexpr std::int64_t kMinOutputTokens = 64;
// The largest output limit a caller may name: the providers read it as a
// 32-bit integer.
inline constexpr std::int64_t kMaxOutputLimit = 2147483647;
// What an input token may cost at most, as a multiple of the input rate,
// when the caller's body asks the provider to write cache entries: cache
// writes are billed at 1.25 times the input rate.
inline constexpr Decimal kCacheWriteFactor = Decimal::New(125, 2);

// The platform fee of a call made with an own provider key: percent of its
// cost, to 6 places (half away from zero).
Decimal PlatformFee(const Decimal& cost, const Decimal& percent);

// What a chat call's limit and hold are decided from.
struct OutputAsk {
  std::int64_t PromptTokens = 0;  // the estimate of the input
  // The highest rates the call may be charged at (over every route that
  // may serve it).
  billing::Rates Rates;
  // Every input token may be billed as a cache write.
  bool CacheWrites = false;
  // The caller's own limit (a positive integer), when it named one.
  std::optional<std::int64_t> CallerLimit;
  // The model's output limit from the catalog; none (or not above 0) when
  // the catalog names none.
  std::optional<std::int64_t> ModelLimit;
  // An own provider key's call beyond its monthly quota holds only the
  // platform fee, this percent of the call's cost.
  std::optional<Decimal> FeePercent;
};

struct OutputPlan {
  std::int64_t Most = 0;   // the upstream's limit when the credit covers it
  std::int64_t Least = 0;  // the smallest limit the call is served with
  Decimal HoldMost;        // the credit a limit of Most holds
  Decimal HoldLeast;       // the credit a limit of Least holds
};

// The caller's limit lowered to the model's, held exactly; without a
// caller's limit, up to the model's (kDefaultOutputLimit when unset) and
// down to kMinOutputTokens, as the free credit allows.
OutputPlan PlanOutput(const OutputAsk& ask);
// The credit a call with an output limit of tokens holds: its estimated
// cost (the input at the cache-write rate when it may write cache), or for
// an own key's call the platform fee on it.
Decimal HoldFor(const OutputAsk& ask, std::int64_t tokens);
// The upstream limit a grant of credit covers: the largest limit between
// plan.Least and plan.Most whose hold fits in granted (plan.Least when
// none does).
std::int64_t LimitCovered(const OutputAsk& ask, const OutputPlan& plan, const Decimal& granted);

// Output tokens an image model may bill for one image of this size
// ("WIDTHxHEIGHT") and quality: the published counts of a 1024x1024 image
// ("low" 272, "medium" 1056, otherwise the highest quality's 4160) scaled
// by the image's area; an unknown size counts as 1536x1024, the largest
// such a model makes by default.
std::int64_t ImageOutputTokens(std::string_view size, std::string_view quality);

}  // namespace qv::billing
