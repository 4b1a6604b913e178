// The prices of one call and the helpers that turn token and image counts
// into credits, estimate token counts from text and choose the usage a call
// is billed for. Pure functions: no state, no storage, no failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "billing/money/money.hpp"
#include "db/sqlc/models.hpp"
#include "wire/payload.hpp"

namespace qv::billing {

using decimal::Decimal;

// The token counts of one call as billed. Input leaves out the cache
// tokens: a prompt is Input + CacheRead + CacheWrite tokens, whatever way the
// provider counted them.
struct TokenCounts {
  std::int64_t Input = 0;
  std::int64_t Output = 0;
  std::int64_t CacheRead = 0;
  std::int64_t CacheWrite = 0;
  std::int64_t CacheWriteHour = 0;  // of CacheWrite, the writes kept for an hour
};

struct Rates {
  Decimal In;        // credits per million input tokens
  Decimal Out;       // credits per million output tokens
  Decimal PerImage;  // credits per generated image
  // Credits per million cache tokens read, written, and written to be kept
  // for an hour; set for the upstream's provider by UpstreamRates.
  Decimal CacheRead;
  Decimal CacheWrite;
  Decimal CacheWriteHour;

  // PerImage x images, plus every token count at its rate; normalised by
  // money::Apply.
  Decimal Cost(const TokenCounts& tokens, std::int64_t images) const;
  Decimal Cost(std::int64_t input_tokens, std::int64_t output_tokens, std::int64_t images) const {
    return Cost(TokenCounts{.Input = input_tokens, .Output = output_tokens}, images);
  }
  // The token part alone, normalised by money::Apply.
  Decimal Estimate(std::int64_t input_tokens, std::int64_t output_tokens) const;
  // What an image generation is held for: priced as Cost.
  Decimal EstimateImage(std::int64_t images, std::int64_t input_tokens, std::int64_t output_tokens) const;

  bool operator==(const Rates&) const = default;
};

// The provider's own prices of its cache tokens, as multiples of the input
// rate: Anthropic bills a cache read at 0.1x, a cache write at 1.25x and a
// write kept for an hour at 2x. OpenAI and Google count their cached tokens
// inside the prompt and bill them as input (1x); neither reports writes.
inline constexpr Decimal kAnthropicCacheRead = Decimal::New(1, 1);
inline constexpr Decimal kAnthropicCacheWrite = Decimal::New(125, 2);
inline constexpr Decimal kAnthropicCacheWriteHour = Decimal::FromInt(2);

// The rates with the cache prices of the provider behind an upstream of
// this wire format (wire::WireFormat::Name).
Rates UpstreamRates(Rates rates, std::string_view wire_format);

// A model's rates with each component replaced by the route's own rate
// where the route sets one.
Rates ResolveRates(const Decimal& model_in, const Decimal& model_out, const Decimal& model_per_image,
                   const std::optional<Decimal>& route_in, const std::optional<Decimal>& route_out,
                   const std::optional<Decimal>& route_per_image);

// Tokens in a text, estimated as its bytes divided by 4, rounded up.
std::int64_t EstimateTokens(std::string_view text);

struct BilledUsage {
  std::int64_t TokensIn = 0;  // without the cache tokens (see TokenCounts)
  std::int64_t TokensOut = 0;
  std::int64_t CacheReadTokens = 0;
  std::int64_t CacheWriteTokens = 0;
  std::int64_t CacheWriteHourTokens = 0;  // of CacheWriteTokens
  sqlcgen::UsageSource Source = sqlcgen::UsageSource::MINIMUM;

  TokenCounts Tokens() const {
    return TokenCounts{TokensIn, TokensOut, CacheReadTokens, CacheWriteTokens, CacheWriteHourTokens};
  }
  // Every input token, cached or not.
  std::int64_t Prompt() const { return TokensIn + CacheReadTokens + CacheWriteTokens; }

  bool operator==(const BilledUsage&) const = default;
};

// The usage a call is billed for: the provider's counts when it reported
// input or output tokens, or (when it counts them apart from its input)
// cache tokens, with a zero output replaced by the output estimate; else
// the two estimates when either is above 0, else nothing. Cached tokens a
// provider counts inside its input are taken out of it (never more than
// it), so TokensIn is always the uncached part.
BilledUsage ResolveUsage(const std::optional<wire::Usage>& reported, std::int64_t prompt_estimate,
                         std::int64_t output_estimate);

}  // namespace qv::billing
