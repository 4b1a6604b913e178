// The events of a streamed chat answer in the caller's format: OpenAI chat
// chunks, legacy completion chunks, Anthropic message events or Google
// candidate chunks. Each method appends whole server-sent events to out;
// the relay flushes after each call. One encoder per stream, one task.
//
// Event JSON has its members in byte order of the names and escapes <, >,
// &, U+2028 and U+2029.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/answers.hpp"
#include "gateway/errors.hpp"
#include "wire/payload.hpp"

namespace qv::gateway {

class StreamEncoder {
public:
  StreamEncoder(Protocol protocol, std::string model, bool include_usage, bool legacy);

  // The opening event. opening is what an Anthropic caller is told in
  // message_start: the upstream's input and cache counts when known by
  // then (its output is not written).
  void start(std::string& out, const BilledTokens& opening);
  // signature: a Google upstream's thought signature on the text, which
  // only a Google caller has a place for (and hands back with its next turn).
  void text(std::string& out, std::string_view text, std::string_view signature = {});
  void reasoning(std::string& out, std::string_view text);
  // The signature that ends the thinking block sent so far, and an Anthropic
  // redacted thinking block's data: only an Anthropic caller has a place for
  // them (and needs them to hand the thinking back).
  void signature(std::string& out, std::string_view signature);
  void redactedThinking(std::string& out, std::string_view data);
  // Whole tool calls, in order.
  void tools(std::string& out, const std::vector<wire::ToolCall>& calls);
  void finish(std::string& out, std::string_view reason, BilledTokens usage);
  void done(std::string& out);
  void errorEvent(std::string& out, std::string_view message);

  const std::string& id() const noexcept { return id_; }

private:
  void sse(std::string& out, std::string_view event, const std::string& json);
  void openAIChunk(std::string& out, const std::string& choice_json, const std::string* usage_json);
  // The Anthropic content block open for deltas.
  enum class Block { None, Text, Thinking };
  void anthropicDelta(std::string& out, Block kind, std::string_view text);
  void closeBlock(std::string& out);
  void blockStop(std::string& out);
  void googleChunk(std::string& out, const std::function<void(json::Writer&)>& parts, std::string_view finish,
                   const BilledTokens* usage);

  Protocol protocol_;
  std::string model_;
  std::string id_;
  std::int64_t created_;
  bool includeUsage_;
  bool legacy_;
  Block open_ = Block::None;
  std::int64_t nextIndex_ = 0;
  std::string scratch_;
};

}  // namespace qv::gateway
