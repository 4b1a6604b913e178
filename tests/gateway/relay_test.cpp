/*
 * Feeds recorded and hand-written upstream streams through StreamRelay and checks both the text
 * written for a caller of each protocol and the usage that would be billed. Most cases go through
 * Relay, which keeps the order of calls the relay expects: Feed in pieces until it returns false
 * or the input ends, an empty Feed for the end of the body, then Failure and Usage, and Finish if
 * nothing failed. Two tests drive a StreamRelay directly instead, one to break off without an end
 * of the body and one to close a failed stream with Fail.
 */
#include "gateway/relay.hpp"

#include <gtest/gtest.h>

#include "wire/fixtures.hpp"

namespace qv::gateway {
namespace {

using wire::testing::Fixture;

// What one relayed stream left behind. An empty failure means the relay succeeded, and out then
// also holds what Finish wrote.
struct Relayed {
  std::string out;
  billing::BilledUsage usage;
  std::string failure;
};

// Relays a recorded upstream stream, fed in pieces of `step` bytes, to a
// caller of `p`, and finishes it as the server does.
Relayed Relay(const char* format, const std::string& sse, Protocol p, std::size_t step, bool include_usage = true) {
  // The 9 is the prompt estimate. It comes back as TokensIn when the upstream reports no counts of
  // its own.
  StreamRelay r(wire::ResolveWireFormat(format), p, "m", include_usage, false, 9);
  Relayed res;
  bool more = true;
  // substr cuts the last piece short, so step need not divide the size: 20 bytes in steps of 7 go
  // in as 7, 7 and 6. The step must be above zero, since an empty piece has a meaning of its own,
  // and a false from Feed stops the loop for good.
  for (std::size_t i = 0; more && i < sse.size(); i += step) more = r.Feed(std::string_view(sse).substr(i, step), res.out);
  // The empty piece tells the relay that the upstream body has ended. It is left out once a Feed
  // has returned false.
  if (more) r.Feed({}, res.out);
  res.failure = r.Failure();
  // Read before Finish, which takes the usage as an argument, so the counts a test checks here are
  // the ones handed on for the caller's closing events.
  res.usage = r.Usage();
  // After a failure nothing is finished, and out keeps only what the Feed calls wrote.
  if (res.failure.empty()) r.Finish(res.out, res.usage);
  return res;
}

// A plain substring search, so the needles depend on the exact spacing and key order of the JSON
// written. Objects with several keys are expected with the keys in alphabetical order, whatever
// order the upstream used.
bool Has(const std::string& s, std::string_view needle) { return s.find(needle) != std::string::npos; }

// Relays one recording of each upstream format to a caller of each protocol. The expected text is
// the same for every step size, so a result may not depend on how the network happens to cut the
// stream.
TEST(StreamRelay, ToolCallsMergedAndEndedAsToolCallsInEveryProtocol) {
  // in leaves out the cache tokens (an Anthropic upstream's input_tokens);
  // read and write are the cache counts.
  struct Case {
    const char* format;
    const char* fixture;
    std::int64_t in;
    std::int64_t out;
    std::int64_t read;
    std::int64_t write;
  };
  const Case cases[] = {
      {"openai", "openai_parallel_tools.sse", 57, 22, 0, 0},
      {"anthropic", "anthropic_parallel_tools.sse", 1203, 142, 2048, 512},
      {"google", "google_function_calls.sse", 61, 14, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string sse = Fixture(c.fixture);
    // Steps of 1 and 7 bytes end pieces in the middle of lines and JSON values, which the relay
    // has to hold until the rest arrives. The last step feeds the whole recording at once.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, sse.size()}) {
      SCOPED_TRACE(std::string(c.format) + " step " + std::to_string(step));
      auto oa = Relay(c.format, sse, Protocol::OpenAI, step);
      ASSERT_EQ(oa.failure, "");
      EXPECT_EQ(oa.usage.TokensIn, c.in);
      EXPECT_EQ(oa.usage.TokensOut, c.out);
      EXPECT_EQ(oa.usage.Source, sqlcgen::UsageSource::PROVIDER);
      EXPECT_TRUE(Has(oa.out, R"("finish_reason":"tool_calls")"));
      // Calls are numbered from 0, so an index of 1 shows that the second parallel call was kept
      // apart from the first.
      EXPECT_TRUE(Has(oa.out, R"("index":1,"type":"function")"));
      EXPECT_EQ(std::tie(oa.usage.CacheReadTokens, oa.usage.CacheWriteTokens), std::tie(c.read, c.write));
      // OpenAI and Google callers get a prompt count that includes cached tokens, while c.in
      // leaves them out, so the three are added. For the anthropic row this is 1203 + 2048 + 512 =
      // 3763.
      const std::string prompt = std::to_string(c.in + c.read + c.write);
      EXPECT_TRUE(Has(oa.out, "\"prompt_tokens\":" + prompt + ",\"prompt_tokens_details\":{\"cached_tokens\":" +
                                  std::to_string(c.read) + "}"))
          << oa.out;
      EXPECT_TRUE(oa.out.ends_with("data: [DONE]\n\n"));

      auto an = Relay(c.format, sse, Protocol::Anthropic, step);
      EXPECT_TRUE(Has(an.out, R"("stop_reason":"tool_use")"));
      // An Anthropic caller gets the same counts side by side instead of summed: input_tokens
      // stays 1203 and the cache counts have fields of their own.
      EXPECT_TRUE(Has(an.out, "\"usage\":{\"cache_creation_input_tokens\":" + std::to_string(c.write) +
                                  ",\"cache_read_input_tokens\":" + std::to_string(c.read) +
                                  ",\"input_tokens\":" + std::to_string(c.in) + ",\"output_tokens\":" +
                                  std::to_string(c.out) + "}"))
          << an.out;
      EXPECT_TRUE(an.out.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"));

      auto go = Relay(c.format, sse, Protocol::Google, step);
      // Google's protocol has no finish reason for tool calls, so the answer ends with STOP and
      // the call shows only as a functionCall part.
      EXPECT_TRUE(Has(go.out, R"("finishReason":"STOP")"));
      EXPECT_TRUE(Has(go.out, "\"promptTokenCount\":" + prompt)) << go.out;
      // The field is expected only when something was read from the cache: 2048 must appear for
      // the anthropic row, and a count of 0 must not be written for the other two. The comma in
      // the needle makes the whole number match.
      EXPECT_EQ(Has(go.out, "\"cachedContentTokenCount\":" + std::to_string(c.read) + ","), c.read > 0) << go.out;
      // A Google part carries args as a complete object, so arguments that arrive in fragments
      // have to be joined before the call can be written.
      EXPECT_TRUE(Has(go.out, R"({"functionCall":{"args":{"city":"Rome"},"name":"get_weather"}})"));
    }
  }
  // An Anthropic upstream's input and cache counts reach an Anthropic
  // caller in message_start already.
  auto an = Relay("anthropic", Fixture("anthropic_parallel_tools.sse"), Protocol::Anthropic, 5);
  // The 512 written tokens appear twice, in the total and under the five-minute lifetime.
  // output_tokens is still 0 here; the 142 follow in the later usage object checked above.
  EXPECT_TRUE(Has(an.out, R"("usage":{"cache_creation":{"ephemeral_1h_input_tokens":0,"ephemeral_5m_input_tokens":512},)"
                          R"("cache_creation_input_tokens":512,"cache_read_input_tokens":2048,"input_tokens":1203,)"
                          R"("output_tokens":0}},"type":"message_start")"))
      << an.out;
}

TEST(StreamRelay, UsageWithoutUpstreamCountsIsApproximated) {
  // 8 bytes of text, no usage from the upstream: 2 output tokens over a
  // prompt estimate of 9.
  const std::string sse =
      "data: {\"id\":\"x\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"abcd\"}}]}\n\n"
      "data: {\"id\":\"x\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"efgh\"},\"finish_reason\":\"length\"}]}\n\n"
      "data: [DONE]\n\n";
  auto r = Relay("openai", sse, Protocol::OpenAI, 3);
  EXPECT_EQ(r.usage.TokensIn, 9);
  // The estimate counts four bytes as one token over the text of both chunks: 8 / 4 = 2.
  EXPECT_EQ(r.usage.TokensOut, 2);
  EXPECT_EQ(r.usage.Source, sqlcgen::UsageSource::APPROXIMATED);
  // The upstream's finish reason is kept even though its usage had to be estimated.
  EXPECT_TRUE(Has(r.out, R"("finish_reason":"length")"));
  // A stream that ends without a finish ends with "stop".
  const std::string first = sse.substr(0, sse.find("\n\n") + 2);
  // first is the opening event with its blank line, the 2 covering the separator that find stopped
  // at. It has no finish reason and no [DONE], and a plain stop is called end_turn in Anthropic's
  // protocol.
  auto bare = Relay("openai", first, Protocol::Anthropic, 4);
  EXPECT_TRUE(Has(bare.out, R"("stop_reason":"end_turn")"));
}

// A thinking signature has a place only in Anthropic's protocol. It must arrive there unchanged,
// as a delta of its own, and leave no trace in the other two.
TEST(StreamRelay, ThinkingSignatureReachesAnAnthropicCallerOnly) {
  const std::string sig = "EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds";
  auto an = Relay("anthropic", Fixture("anthropic_stream.sse"), Protocol::Anthropic, 7);
  EXPECT_TRUE(Has(an.out, R"("delta":{"signature":")" + sig + R"(","type":"signature_delta"})")) << an.out;
  // In the thinking block, before the block closes.
  EXPECT_LT(an.out.find("signature_delta"), an.out.find("content_block_stop"));
  for (Protocol p : {Protocol::OpenAI, Protocol::Google}) {
    EXPECT_FALSE(Has(Relay("anthropic", Fixture("anthropic_stream.sse"), p, 7).out, sig));
  }
}

// Follows one recording with four blocks, thinking, redacted thinking, text and a tool call, which
// must reach an Anthropic caller in that order as indexes 0 to 3.
TEST(StreamRelay, RedactedThinkingReachesAnAnthropicCallerAsItsOwnBlock) {
  const std::string data = "EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rLVyIwxtE3rAFBa8cr3qpP";
  auto an = Relay("anthropic", Fixture("anthropic_stream.sse"), Protocol::Anthropic, 5);
  ASSERT_EQ(an.failure, "");
  // Thinking (sealed by its signature), the redacted block, then the text,
  // each a block of its own with the next index.
  const auto thinking = an.out.find(R"("content_block":{"thinking":"","type":"thinking"},"index":0)");
  // A redacted block has no deltas to wait for: its data stands complete in the event that opens
  // it.
  const auto redacted =
      an.out.find(R"("content_block":{"data":")" + data + R"(","type":"redacted_thinking"},"index":1)");
  const auto text = an.out.find(R"("content_block":{"text":"","type":"text"},"index":2)");
  // find returns npos, the largest value, for a block that is missing. A lost thinking block
  // therefore fails here, and a lost redacted block fails in the next check.
  EXPECT_LT(thinking, redacted) << an.out;
  EXPECT_LT(redacted, text) << an.out;
  EXPECT_TRUE(Has(an.out, R"({"index":1,"type":"content_block_stop"})"));
  EXPECT_TRUE(Has(an.out, R"("index":3,"type":"content_block_start")")) << "the tool call follows";
  for (Protocol p : {Protocol::OpenAI, Protocol::Google}) {
    EXPECT_FALSE(Has(Relay("anthropic", Fixture("anthropic_stream.sse"), p, 5).out, data));
  }
}

// The three events carry a signature in three places: on text, on a function call and on an empty
// text part. Each must stay on the part it came with.
TEST(StreamRelay, GoogleThoughtSignaturesReachAGoogleCallerOnly) {
  const std::string sse =
      R"(data: {"candidates":[{"content":{"parts":[{"text":"Sunny","thoughtSignature":"SIG-T"}],"role":"model"},"index":0}]})"
      "\n\n"
      R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"name":"get","args":{}},"thoughtSignature":"SIG-F"}],"role":"model"},"index":0}]})"
      "\n\n"
      R"(data: {"candidates":[{"content":{"parts":[{"text":"","thoughtSignature":"SIG-E"}],"role":"model"},"finishReason":"STOP","index":0}],)"
      R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2}})"
      "\n\n";
  auto g = Relay("google", sse, Protocol::Google, 9);
  ASSERT_EQ(g.failure, "");
  EXPECT_TRUE(Has(g.out, R"({"text":"Sunny","thoughtSignature":"SIG-T"})")) << g.out;
  // A signature on a part of its own, as the provider sends one at the end.
  EXPECT_TRUE(Has(g.out, R"({"text":"","thoughtSignature":"SIG-E"})")) << g.out;
  // The upstream sent name before args and the caller gets args first, so the part is written anew
  // and not copied. The signature belongs beside functionCall, not inside it.
  EXPECT_TRUE(Has(g.out, R"({"functionCall":{"args":{},"name":"get"},"thoughtSignature":"SIG-F"})")) << g.out;
  for (Protocol p : {Protocol::OpenAI, Protocol::Anthropic}) {
    auto o = Relay("google", sse, p, 9);
    ASSERT_EQ(o.failure, "");
    EXPECT_TRUE(Has(o.out, "Sunny"));
    // All three signatures share this prefix, so one search covers them.
    EXPECT_FALSE(Has(o.out, "SIG-")) << o.out;
  }
}

// A stream that breaks off is charged the larger of the provider's count so far and the estimate
// from the delivered text, and Source tells which of them won. An estimate of 400 / 4 = 100 beats
// a reported 1 but loses to 150. Thinking counts as delivered too, so 40 + 400 bytes make 110.
// Once the answer has finished, the provider's 90 stands although the estimate is higher.
TEST(StreamRelay, StreamCutShortIsBilledAtLeastWhatWasDelivered) {
  const std::string text(400, 'a');  // 100 tokens by the estimate
  const std::string thought(40, 't');  // 10
  struct Case {
    std::string name;
    const char* format;
    std::string sse;
    // in is 0 for the prompt read whole from the cache: the 4000 cached tokens are a known prompt,
    // so the estimate of 9 must not be added. Only the openai row, which has no counts at all,
    // falls back to it.
    std::int64_t in, out;
    sqlcgen::UsageSource source;
    // Defaulted so that rows without cache counts can leave it out. It has to stay the last member
    // for that.
    std::int64_t read = 0;
  } cases[] = {
      {"anthropic: the cache counts of the start are charged", "anthropic",
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":25,"
       "\"cache_read_input_tokens\":4000,\"output_tokens\":1}}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
           text + "\"}}\n\n",
       25, 100, sqlcgen::UsageSource::APPROXIMATED, 4000},
      {"anthropic: a prompt read whole from the cache takes no estimate besides", "anthropic",
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":0,"
       "\"cache_read_input_tokens\":4000,\"output_tokens\":1}}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
           text + "\"}}\n\n",
       0, 100, sqlcgen::UsageSource::APPROXIMATED, 4000},
      {"anthropic: the opening placeholder never wins", "anthropic",
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":25,\"output_tokens\":1}}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
           text + "\"}}\n\n",
       25, 100, sqlcgen::UsageSource::APPROXIMATED},
      {"anthropic: a finished answer keeps the provider's count", "anthropic",
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":25,\"output_tokens\":1}}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
           text + "\"}}\n\n"
           "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":90}}\n\n"
           "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
       25, 90, sqlcgen::UsageSource::PROVIDER},
      {"google: early thought counts never win", "google",
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"" + thought +
           "\",\"thought\":true}]}}],\"usageMetadata\":{\"promptTokenCount\":7,\"thoughtsTokenCount\":3}}\n\n"
           "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"" + text +
           "\"}]}}],\"usageMetadata\":{\"promptTokenCount\":7,\"thoughtsTokenCount\":3}}\n\n",
       7, 110, sqlcgen::UsageSource::APPROXIMATED},
      {"google: a larger count so far wins", "google",
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"" + text +
           "\"}]}}],\"usageMetadata\":{\"promptTokenCount\":7,\"candidatesTokenCount\":150}}\n\n",
       7, 150, sqlcgen::UsageSource::PROVIDER},
      {"openai: no counts at all", "openai",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + text + "\"}}]}\n\n", 9, 100,
       sqlcgen::UsageSource::APPROXIMATED},
  };
  for (const auto& c : cases) {
    // Built directly because Relay would signal the end of the body and call Finish.
    StreamRelay r(wire::ResolveWireFormat(c.format), Protocol::OpenAI, "m", true, false, 9);
    std::string out;
    // The upstream breaks off: no end of the body is ever fed.
    r.Feed(c.sse, out);
    // Usage has to give an answer at this point, without a finish from the upstream, since a
    // broken stream is still billed.
    const auto u = r.Usage();
    EXPECT_EQ(u.TokensIn, c.in) << c.name;
    EXPECT_EQ(u.TokensOut, c.out) << c.name;
    EXPECT_EQ(u.Source, c.source) << c.name;
    EXPECT_EQ(u.CacheReadTokens, c.read) << c.name;
  }
}

// An error event in the middle of a stream stops the relay, but the text before it has already
// gone out and stays in the answer.
TEST(StreamRelay, UpstreamErrorEventFailsTheRelay) {
  const std::string sse =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"usage\":{\"input_tokens\":5}}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n\n"
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n";
  StreamRelay r(wire::ResolveWireFormat("anthropic"), Protocol::Google, "m", false, false, 3);
  std::string out;
  // The whole stream goes in as one piece, so this single call both writes the text and reports
  // the error. False means that nothing more should be fed.
  EXPECT_FALSE(r.Feed(sse, out));
  EXPECT_EQ(r.Failure(), "Overloaded");
  // Failure keeps the upstream's own message, while the caller is sent the text given to Fail.
  // That is why the answer says "gone" and not "Overloaded".
  r.Fail(out, "gone");
  // The error takes the shape of the caller's protocol, here Google's, and must be the last event.
  EXPECT_TRUE(out.ends_with("data: {\"error\":{\"code\":502,\"message\":\"gone\",\"status\":\"UNAVAILABLE\"}}\n\n")) << out;
  EXPECT_TRUE(Has(out, R"({"text":"Hi"})"));
}

}  // namespace
}  // namespace qv::gateway
