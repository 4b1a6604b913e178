#include "gateway/encoder.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace qv::gateway {
namespace {

// Replaces the clock time and generated ids, which change from run to run. An id must have 24
// lowercase letters or digits after its prefix; one of another length does not mask to the
// expected text and fails the comparison. Ids given by the test, such as t2, pass through
// untouched.
std::string Mask(std::string s) {
  s = std::regex_replace(s, std::regex(R"("created":\d+)"), R"("created":T)");
  // $1 puts the prefix back, so a message id with the wrong prefix for its protocol still shows.
  s = std::regex_replace(s, std::regex(R"((chatcmpl-|cmpl-|msg_|call_)[a-z0-9]{24})"), "$1ID");
  return s;
}

// One whole stream: start, two texts (one with reasoning), two tool calls,
// the finish and the end. Its prompt: 11 tokens, 40 read from the cache and
// 7 written to it (2 of them for an hour).
std::string Stream(Protocol p, bool include_usage, bool legacy) {
  StreamEncoder e(p, "m", include_usage, legacy);
  std::string out;
  // The prompt's counts are handed over at the start because Anthropic's first event already
  // reports them. The other protocols show usage at the finish, if at all.
  e.start(out, {.Input = 11, .CacheRead = 40, .CacheWrite = 7, .CacheWriteHour = 2});
  e.reasoning(out, "r");
  e.text(out, "a<");
  // The first call has no id, so the encoder must make one. The second has no arguments, which
  // shows how each protocol writes that: an empty string for OpenAI and Anthropic, an empty object
  // for Google.
  e.tools(out, {{"", "f", R"({"x":1})"}, {"t2", "g", ""}});
  // The counts in order are input 11, output 5, cache read 40, cache written 7 and, within those
  // 7, 2 for an hour. The reason is in OpenAI's spelling, which the encoder translates for the
  // others.
  e.finish(out, "tool_calls", {11, 5, 40, 7, 2});
  // Adds the [DONE] line for OpenAI. Anthropic's message_stop is already written by finish.
  e.done(out);
  return Mask(out);
}

// OpenAI's prompt_tokens includes the cached part: 11 + 40 + 7 = 58, and 5 more for the output
// make 63. Usage rides on the same chunk as the finish reason, not on a chunk after it.
TEST(StreamEncoder, OpenAIChat) {
  // The part every chunk shares, set after choices because of the key order. The last chunk
  // appends usage to it before the closing brace.
  const std::string head = R"(,"created":T,"id":"chatcmpl-ID","model":"m","object":"chat.completion.chunk")";
  EXPECT_EQ(Stream(Protocol::OpenAI, true, false),
            R"(data: {"choices":[{"delta":{"role":"assistant"},"finish_reason":null,"index":0}])" + head + "}\n\n" +
                R"(data: {"choices":[{"delta":{"reasoning_content":"r"},"finish_reason":null,"index":0}])" + head + "}\n\n" +
                R"(data: {"choices":[{"delta":{"content":"a\u003c"},"finish_reason":null,"index":0}])" + head + "}\n\n" +
                R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{\"x\":1}","name":"f"},"id":"call_ID","index":0,"type":"function"},)"
                R"({"function":{"arguments":"","name":"g"},"id":"t2","index":1,"type":"function"}]},"finish_reason":null,"index":0}])" + head + "}\n\n" +
                R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls","index":0}])" + head +
                R"(,"usage":{"completion_tokens":5,"prompt_tokens":58,"prompt_tokens_details":{"cached_tokens":40},"total_tokens":63}})" + "\n\n" + "data: [DONE]\n\n");
}

// Reasoning and tool calls leave no chunk at all, yet the finish reason still says tool_calls. The
// start writes a chunk with empty text, and no usage appears because include_usage is false.
TEST(StreamEncoder, LegacyWritesTextOnlyAndNoTools) {
  const std::string head = R"(,"created":T,"id":"cmpl-ID","model":"m","object":"text_completion")";
  EXPECT_EQ(Stream(Protocol::OpenAI, false, true),
            R"(data: {"choices":[{"finish_reason":null,"index":0,"logprobs":null,"text":""}])" + head + "}\n\n" +
                R"(data: {"choices":[{"finish_reason":null,"index":0,"logprobs":null,"text":"a\u003c"}])" + head + "}\n\n" +
                R"(data: {"choices":[{"finish_reason":"tool_calls","index":0,"logprobs":null,"text":""}])" + head + "}\n\n" +
                "data: [DONE]\n\n");
}

// A block is closed before the next one opens, and indexes run on across kinds: thinking 0, text
// 1, tools 2 and 3. Here input_tokens stays 11, with cache counts beside it and not added in. The
// 7 written tokens split into 2 for an hour and 7 - 2 = 5 for five minutes. Arguments arrive as a
// delta after an empty input, even when they are empty.
TEST(StreamEncoder, AnthropicBlocksAndIndexes) {
  EXPECT_EQ(Stream(Protocol::Anthropic, false, false),
            "event: message_start\n"
            R"(data: {"message":{"content":[],"id":"msg_ID","model":"m","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message",)"
            R"("usage":{"cache_creation":{"ephemeral_1h_input_tokens":2,"ephemeral_5m_input_tokens":5},"cache_creation_input_tokens":7,)"
            R"("cache_read_input_tokens":40,"input_tokens":11,"output_tokens":0}},"type":"message_start"})"
            "\n\n"
            "event: content_block_start\n"
            R"(data: {"content_block":{"thinking":"","type":"thinking"},"index":0,"type":"content_block_start"})"
            "\n\n"
            "event: content_block_delta\n"
            R"(data: {"delta":{"thinking":"r","type":"thinking_delta"},"index":0,"type":"content_block_delta"})"
            "\n\n"
            "event: content_block_stop\n"
            R"(data: {"index":0,"type":"content_block_stop"})"
            "\n\n"
            "event: content_block_start\n"
            R"(data: {"content_block":{"text":"","type":"text"},"index":1,"type":"content_block_start"})"
            "\n\n"
            "event: content_block_delta\n"
            R"(data: {"delta":{"text":"a\u003c","type":"text_delta"},"index":1,"type":"content_block_delta"})"
            "\n\n"
            "event: content_block_stop\n"
            R"(data: {"index":1,"type":"content_block_stop"})"
            "\n\n"
            "event: content_block_start\n"
            R"(data: {"content_block":{"id":"call_ID","input":{},"name":"f","type":"tool_use"},"index":2,"type":"content_block_start"})"
            "\n\n"
            "event: content_block_delta\n"
            R"(data: {"delta":{"partial_json":"{\"x\":1}","type":"input_json_delta"},"index":2,"type":"content_block_delta"})"
            "\n\n"
            "event: content_block_stop\n"
            R"(data: {"index":2,"type":"content_block_stop"})"
            "\n\n"
            "event: content_block_start\n"
            R"(data: {"content_block":{"id":"t2","input":{},"name":"g","type":"tool_use"},"index":3,"type":"content_block_start"})"
            "\n\n"
            "event: content_block_delta\n"
            R"(data: {"delta":{"partial_json":"","type":"input_json_delta"},"index":3,"type":"content_block_delta"})"
            "\n\n"
            "event: content_block_stop\n"
            R"(data: {"index":3,"type":"content_block_stop"})"
            "\n\n"
            "event: message_delta\n"
            R"(data: {"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta",)"
            R"("usage":{"cache_creation_input_tokens":7,"cache_read_input_tokens":40,"input_tokens":11,"output_tokens":5}})"
            "\n\n"
            "event: message_stop\n"
            R"(data: {"type":"message_stop"})"
            "\n\n");
}

// Text opens its own block without a call to start, and finish has to close it, since no later
// block does. An empty reason is sent as end_turn.
TEST(StreamEncoder, AnthropicTextOnlyClosesItsBlockAtTheFinish) {
  StreamEncoder e(Protocol::Anthropic, "m", false, false);
  std::string out;
  e.text(out, "x");
  e.finish(out, "", {1, 1});
  EXPECT_NE(out.find(R"(data: {"index":0,"type":"content_block_stop"})"), std::string::npos);
  EXPECT_NE(out.find(R"("stop_reason":"end_turn")"), std::string::npos);
}

// Thought and text that take turns each get a block of their own, in order.
TEST(StreamEncoder, AnthropicThinkingAndTextTakeTurnsInBlocks) {
  // The two reasoning calls in a row must share block 1; a new block opens only when the kind
  // changes.
  StreamEncoder e(Protocol::Anthropic, "m", false, false);
  std::string out;
  e.text(out, "a");
  e.reasoning(out, "r");
  e.reasoning(out, "s");
  e.text(out, "b");
  e.finish(out, "stop", {1, 1});
  // Holds the output up to just past the start of the last marker found; its length is where the
  // next search begins.
  std::string shape;
  for (const char* marker : {R"("content_block":{"text":"","type":"text"},"index":0)", R"("index":0,"type":"content_block_stop")",
                             R"("content_block":{"thinking":"","type":"thinking"},"index":1)",
                             R"({"thinking":"s","type":"thinking_delta"},"index":1)", R"("index":1,"type":"content_block_stop")",
                             R"("content_block":{"text":"","type":"text"},"index":2)", R"("index":2,"type":"content_block_stop")",
                             R"("type":"message_stop")"}) {
    // Searching from there makes the markers' order count, not just their presence. Extra events
    // between them would go unnoticed.
    const auto at = out.find(marker, shape.size());
    ASSERT_NE(at, std::string::npos) << marker << " in order in\n" << out;
    shape = out.substr(0, at + 1);
  }
}

// The start writes nothing, so the first event is the thought. Both function calls share one
// event, and the finish reason is STOP even though the turn ended in tool calls. Cached tokens
// count into the prompt as for OpenAI, 58 and 63 in total, and no [DONE] line follows.
TEST(StreamEncoder, Google) {
  EXPECT_EQ(Stream(Protocol::Google, false, false),
            R"(data: {"candidates":[{"content":{"parts":[{"text":"r","thought":true}],"role":"model"},"index":0}]})"
            "\n\n"
            R"(data: {"candidates":[{"content":{"parts":[{"text":"a\u003c"}],"role":"model"},"index":0}]})"
            "\n\n"
            R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"args":{"x":1},"name":"f"}},{"functionCall":{"args":{},"name":"g"}}],"role":"model"},"index":0}]})"
            "\n\n"
            R"(data: {"candidates":[{"content":{"parts":[],"role":"model"},"finishReason":"STOP","index":0}],"modelVersion":"m",)"
            R"("usageMetadata":{"cachedContentTokenCount":40,"candidatesTokenCount":5,"promptTokenCount":58,"totalTokenCount":63}})"
            "\n\n");
}

// An error may come before anything else was written, so no start is called. The events hold no
// time or id and are compared without Mask.
TEST(StreamEncoder, ErrorEvents) {
  struct Case {
    Protocol p;
    const char* want;
  };
  const Case cases[] = {
      {Protocol::OpenAI, R"(data: {"error":{"code":"UPSTREAM_ERROR","message":"x","type":"api_error"}})"
                         "\n\n"},
      {Protocol::Anthropic, "event: error\n"
                            R"(data: {"error":{"message":"x","type":"api_error"},"type":"error"})"
                            "\n\n"},
      {Protocol::Google, R"(data: {"error":{"code":502,"message":"x","status":"UNAVAILABLE"}})"
                         "\n\n"},
  };
  for (const auto& c : cases) {
    StreamEncoder e(c.p, "m", false, false);
    // Starts empty for each protocol, so the equality also proves that nothing but the error event
    // is written.
    std::string out;
    e.errorEvent(out, "x");
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace qv::gateway
