// What a caller's body says about the cost of its answer before it is
// sent: the output limit it asks for, and whether it asks the provider to
// write cache entries. Every limit a caller names is read here, so that a
// limit the gateway cannot hold credit for is refused instead of relayed.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "platform/json/json.hpp"
#include "wire/payload.hpp"

namespace qv::gateway {

// The output limit the caller's body names, by its protocol: OpenAI
// "max_completion_tokens" and "max_tokens" (the larger when both are
// given; null reads as not given), Anthropic "max_tokens" (null refused,
// as the format requires a number), Google "generationConfig.maxOutputTokens"
// (null reads as not given). Nothing when none is given. A limit that is
// not a positive integer written in digits of at most 2147483647 is an
// error naming the field, meant for the caller (400).
Result<std::optional<std::int64_t>> callerOutputLimit(wire::ClientProtocol proto, json::Value root);

// Whether the body may have the provider write cache entries (an Anthropic
// body marks them with "cache_control" anywhere in it), so that its input
// may be billed at the cache-write rate.
bool asksCacheWrites(const wire::ChatPayload& p);

}  // namespace qv::gateway
