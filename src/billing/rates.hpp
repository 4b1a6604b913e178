// The prices of one call and the helpers that turn token and image counts
// into credits, estimate token counts from text and choose the usage a call
// is billed for. Pure functions: no state, no storage, no failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "billing/money/money.hpp"
#include "catalog/payload.hpp"
#include "db/sqlc/models.hpp"

namespace qv::billing {

using decimal::Decimal;

struct Rates {
  Decimal In;        // credits per million input tokens
  Decimal Out;       // credits per million output tokens
  Decimal PerImage;  // credits per generated image

  // PerImage x images, plus the token part when either count is not 0;
  // normalised by money::Apply. Cache tokens are never priced.
  Decimal Cost(std::int64_t input_tokens, std::int64_t output_tokens, std::int64_t images) const;
  // The token part alone, normalised by money::Apply.
  Decimal Estimate(std::int64_t input_tokens, std::int64_t output_tokens) const;
  // What an image generation is held for: priced as Cost.
  Decimal EstimateImage(std::int64_t images, std::int64_t input_tokens, std::int64_t output_tokens) const;

  bool operator==(const Rates&) const = default;
};

// A model's rates with each component replaced by the route's own rate
// where the route sets one.
Rates ResolveRates(const Decimal& model_in, const Decimal& model_out, const Decimal& model_per_image,
                   const std::optional<Decimal>& route_in, const std::optional<Decimal>& route_out,
                   const std::optional<Decimal>& route_per_image);

// Tokens in a text, estimated as its bytes divided by 4, rounded up.
std::int64_t EstimateTokens(std::string_view text);

struct BilledUsage {
  std::int64_t TokensIn = 0;
  std::int64_t TokensOut = 0;
  std::int64_t CacheReadTokens = 0;
  std::int64_t CacheWriteTokens = 0;
  sqlcgen::UsageSource Source = sqlcgen::UsageSource::MINIMUM;

  bool operator==(const BilledUsage&) const = default;
};

// The usage a call is billed for: the provider's counts when it reported
// input or output tokens (a zero output replaced by the output estimate),
// else the two estimates when either is above 0, else nothing.
BilledUsage ResolveUsage(const std::optional<catalog::Usage>& reported, std::int64_t prompt_estimate,
                         std::int64_t output_estimate);

}  // namespace qv::billing
