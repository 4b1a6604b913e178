#include "billing/rates.hpp"

namespace qv::billing {

Decimal Rates::Cost(std::int64_t input_tokens, std::int64_t output_tokens, std::int64_t images) const {
  return money::ImageCost(images, PerImage, input_tokens, output_tokens, In, Out);
}

Decimal Rates::Estimate(std::int64_t input_tokens, std::int64_t output_tokens) const {
  return money::Estimate(input_tokens, output_tokens, In, Out);
}

Decimal Rates::EstimateImage(std::int64_t images, std::int64_t input_tokens, std::int64_t output_tokens) const {
  return Cost(input_tokens, output_tokens, images);
}

Rates ResolveRates(const Decimal& model_in, const Decimal& model_out, const Decimal& model_per_image,
                   const std::optional<Decimal>& route_in, const std::optional<Decimal>& route_out,
                   const std::optional<Decimal>& route_per_image) {
  return Rates{
      .In = route_in.value_or(model_in),
      .Out = route_out.value_or(model_out),
      .PerImage = route_per_image.value_or(model_per_image),
  };
}

std::int64_t EstimateTokens(std::string_view text) {
  return static_cast<std::int64_t>((text.size() + 3) / 4);
}

BilledUsage ResolveUsage(const std::optional<catalog::Usage>& reported, std::int64_t prompt_estimate,
                         std::int64_t output_estimate) {
  if (reported && (reported->Input > 0 || reported->Output > 0)) {
    return BilledUsage{
        .TokensIn = reported->Input,
        .TokensOut = reported->Output == 0 ? output_estimate : reported->Output,
        .CacheReadTokens = reported->CacheRead,
        .CacheWriteTokens = reported->CacheWrite,
        .Source = sqlcgen::UsageSource::PROVIDER,
    };
  }
  if (prompt_estimate > 0 || output_estimate > 0) {
    return BilledUsage{.TokensIn = prompt_estimate, .TokensOut = output_estimate,
                       .Source = sqlcgen::UsageSource::APPROXIMATED};
  }
  return BilledUsage{};
}

}  // namespace qv::billing
