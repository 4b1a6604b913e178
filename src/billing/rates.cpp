/*
 * Turns token and image counts into credits through the money helpers. ResolveRates merges model
 * and route prices, and UpstreamRates then derives the cache prices from the resulting input rate,
 * so it has to run second. ResolveUsage picks the counts, which BilledUsage::Tokens hands to
 * Rates::Cost in the split it expects.
 */
#include "billing/rates.hpp"

#include <algorithm>

namespace qv::billing {

Decimal Rates::Cost(const TokenCounts& t, std::int64_t images) const {
  // Hour writes are part of CacheWrite, so they are capped by it and subtracted below: 100 writes
  // with 130 reported for the hour bill 100 at the hour rate and 0 at the plain one.
  const std::int64_t hour = std::clamp<std::int64_t>(t.CacheWriteHour, 0, t.CacheWrite);
  return money::Cost(images, PerImage,
                     {{t.Input, In},
                      {t.Output, Out},
                      {t.CacheRead, CacheRead},
                      {t.CacheWrite - hour, CacheWrite},
                      {hour, CacheWriteHour}});
}

Decimal Rates::Estimate(std::int64_t input_tokens, std::int64_t output_tokens) const {
  return money::Estimate(input_tokens, output_tokens, In, Out);
}

Decimal Rates::EstimateImage(std::int64_t images, std::int64_t input_tokens, std::int64_t output_tokens) const {
  return Cost(input_tokens, output_tokens, images);
}

// Overwrites whatever cache rates came in. An input rate of 3 gives 0.3, 3.75 and 6 for anthropic,
// and 3 for each otherwise.
Rates UpstreamRates(Rates rates, std::string_view wire_format) {
  if (wire_format == "anthropic") {
    rates.CacheRead = rates.In * kAnthropicCacheRead;
    rates.CacheWrite = rates.In * kAnthropicCacheWrite;
    rates.CacheWriteHour = rates.In * kAnthropicCacheWriteHour;
  } else {
    rates.CacheRead = rates.In;
    rates.CacheWrite = rates.In;
    rates.CacheWriteHour = rates.In;
  }
  return rates;
}

Rates ResolveRates(const Decimal& model_in, const Decimal& model_out, const Decimal& model_per_image,
                   const std::optional<Decimal>& route_in, const std::optional<Decimal>& route_out,
                   const std::optional<Decimal>& route_per_image) {
  Rates r;
  // Presence decides, not value: a route rate of 0 replaces the model's.
  r.In = route_in.value_or(model_in);
  r.Out = route_out.value_or(model_out);
  r.PerImage = route_per_image.value_or(model_per_image);
  return r;
}

std::int64_t EstimateTokens(std::string_view text) {
  // Adding 3 rounds up: 5 bytes give 2 tokens, an empty text 0.
  return static_cast<std::int64_t>((text.size() + 3) / 4);
}

BilledUsage ResolveUsage(const std::optional<wire::Usage>& reported, std::int64_t prompt_estimate,
                         std::int64_t output_estimate) {
  if (reported) {
    const wire::Usage& r = *reported;
    BilledUsage u{.TokensIn = r.Input,
                  .TokensOut = r.Output,
                  .CacheReadTokens = r.CacheRead,
                  .CacheWriteTokens = r.CacheWrite,
                  .Source = sqlcgen::UsageSource::PROVIDER};
    bool counted = r.Input > 0 || r.Output > 0;
    if (r.CacheInInput) {
      // Cached tokens are a part of the prompt count, billed with it.
      const std::int64_t cached = std::min(std::max<std::int64_t>(r.CacheRead + r.CacheWrite, 0), r.Input);
      // Reads claim the capped total first and writes get the rest: input 100, read 80, write 50
      // become 80, 20 and 0 uncached.
      u.CacheReadTokens = std::min(r.CacheRead, cached);
      u.CacheWriteTokens = cached - u.CacheReadTokens;
      u.TokensIn = r.Input - cached;
    } else {
      counted = counted || r.CacheRead > 0 || r.CacheWrite > 0;
    }
    // Must follow the split above, which may have lowered the writes.
    u.CacheWriteHourTokens = std::clamp<std::int64_t>(r.CacheWriteHour, 0, u.CacheWriteTokens);
    if (counted) {
      if (u.TokensOut == 0) u.TokensOut = output_estimate;
      return u;
    }
  }
  // Also reached when a report held only zeros.
  if (prompt_estimate > 0 || output_estimate > 0) {
    return BilledUsage{.TokensIn = prompt_estimate, .TokensOut = output_estimate,
                       .Source = sqlcgen::UsageSource::APPROXIMATED};
  }
  return BilledUsage{};
}

}  // namespace qv::billing
