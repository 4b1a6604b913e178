// Whole (not streamed) chat answers written in the caller's format from one
// parsed upstream answer. Bodies are JSON objects with their members in
// byte order of the names, HTML characters left as they are, and one
// trailing newline; the usage shown is the billed one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "wire/payload.hpp"

namespace qv::gateway {

// The billed counts a caller is told. Input leaves out the cache tokens;
// each format writes them in its own fields: Anthropic apart from
// input_tokens, OpenAI and Google inside the prompt count (with the reads
// named as cached).
struct BilledTokens {
  std::int64_t Input = 0;
  std::int64_t Output = 0;
  std::int64_t CacheRead = 0;
  std::int64_t CacheWrite = 0;
  std::int64_t CacheWriteHour = 0;  // of CacheWrite

  // Every input token, cached or not.
  std::int64_t Prompt() const { return Input + CacheRead + CacheWrite; }
};

std::string openAIResult(std::string_view model, BilledTokens u, const wire::ChatResult& r);
std::string legacyResult(std::string_view model, BilledTokens u, const wire::ChatResult& r);
std::string anthropicResult(std::string_view model, BilledTokens u, const wire::ChatResult& r);
std::string googleResult(std::string_view model, BilledTokens u, const wire::ChatResult& r);

// A finish reason as written: empty or blank reads as "stop".
std::string_view finishReason(std::string_view reason);
// "stop" → "end_turn", "length" → "max_tokens", "tool_calls" → "tool_use".
std::string toAnthropicStop(std::string_view reason);
// "stop" → "STOP", "length" → "MAX_TOKENS", else in upper case (Google's
// enum has no tool-call value, so a stop on tool calls is "STOP").
std::string toGoogleFinish(std::string_view reason);
// A tool call's id, or "call_" and a fresh id when it has none.
std::string toolCallID(std::string_view id);
// The OpenAI "tool_calls" array and "usage" object, and the Google
// function call parts and "usageMetadata" member, as whole answers and stream
// events write them.
// Stream chunks number the calls ("index"); a whole answer does not, as
// the provider's own answers do not: a client that sends the message back
// in its history would be refused for the extra member.
void openAIToolCalls(json::Writer& w, const std::vector<wire::ToolCall>& calls, bool streamed);
void openAIUsage(json::Writer& w, BilledTokens u);
// breakdown: with the cache writes by lifetime ("cache_creation"), as whole
// answers and message_start carry them; message_delta has no place for it.
void anthropicUsage(json::Writer& w, BilledTokens u, bool breakdown = true);
void googleFunctionCalls(json::Writer& w, const std::vector<wire::ToolCall>& calls);
void googleUsage(json::Writer& w, BilledTokens u);
// Arguments text as one JSON value (written with w), or {} when it is
// empty or not JSON.
void writeRawJSON(json::Writer& w, std::string_view text);

}  // namespace qv::gateway
