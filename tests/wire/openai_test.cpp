/*
 * Checks the "openai" format: the client's own JSON is relayed with a few members set by the
 * gateway, and whole answers and stream chunks are read back into common results. Request bodies
 * are compared byte for byte, because numbers and unknown members have to reach the upstream as
 * the client wrote them. Most stream rows cover a single chunk through ParseOne; the last test
 * feeds a series of chunks to one StreamParser, which keeps the state needed to join tool calls.
 */
#include <gtest/gtest.h>

#include "wire/fixtures.hpp"
#include "wire/format.hpp"

namespace qv::wire {
namespace {

using testing::Fixture;
using testing::ParseOne;

// A bad text is reported as a failure but does not end the test; the caller gets an empty document
// and goes on.
json::Document Parse(std::string_view text) {
  auto d = json::Document::Parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d ? std::move(*d) : json::Document();
}

const WireFormat& OpenAI() { return ResolveWireFormat("openai"); }

// The slash at the end of the base must not be doubled in the request URL.
WireFormatInput Input() {
  WireFormatInput in;
  in.BaseURL = "https://api.example.test/v1/";
  in.APIKey = "sk-test";
  in.RemoteModelID = "gpt-4o-mini";
  return in;
}

// Raw holds the client's parsed body, while Stream and MaxTokens are the gateway's own settings to
// be merged into it. The extra header has a name the builder does not use, so it is added beside
// the builder's two.
TEST(OpenAIChat, RelaysTheClientsBodyWithTheGatewaysChanges) {
  ChatPayload p;
  p.Raw = Parse(Fixture("openai_client.json"));
  p.Stream = true;
  p.MaxTokens = 256;
  WireFormatInput in = Input();
  in.ExtraHeaders = {{"X-Trace", "t1"}};
  auto req = OpenAI().BuildChat(in, p);
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_EQ(req->Method, "POST");
  EXPECT_EQ(req->URL, "https://api.example.test/v1/chat/completions");
  EXPECT_EQ(req->Headers, (HeaderMap{{"Authorization", "Bearer sk-test"},
                                     {"Content-Type", "application/json"},
                                     {"X-Trace", "t1"}}));
  // The newline is added because the fixture file ends in one and the body does not.
  EXPECT_EQ(req->Body + "\n", Fixture("openai_request.json"));
}

// Members the client sent keep their place and text, and missing ones are appended in a fixed
// order. The numbers row shows why values must not pass through a double: 1e400 would overflow and
// the 23-digit integer would lose digits.
TEST(OpenAIChat, SetsOnlyWhatTheClientLeftOut) {
  ChatMessage user;
  user.Role = "user";
  user.Content = "hi";
  ChatMessage assistant;
  assistant.Role = "assistant";
  // This turn has calls but no text. When messages are built, it still gets an empty content
  // member, and the arguments are written as a JSON string, not as a nested object.
  assistant.ToolCalls = {{"call_1", "f", R"({"a":1})"}};
  ChatMessage tool;
  tool.Role = "tool";
  tool.Content = "ok";
  tool.ToolCallID = "call_1";
  // The name of a tool message is not written out; the expected body ties the result to its call
  // by tool_call_id alone.
  tool.Name = "f";
  struct Case {
    std::string name, raw;
    // When true, stream and stream_options with include_usage are added, so that the upstream
    // reports usage. When false, both are removed even if the client sent them.
    bool stream;
    // Zero means no limit, so none is added. A positive value is written as max_completion_tokens,
    // and only if the client named neither of the two limit members.
    std::int64_t max_tokens;
    std::string want;
  } cases[] = {
      {"numbers pass through as written", R"({"model":"x","messages":[],"a":1.0,"b":1e400,"c":-0,"d":12345678901234567890123})",
       false, 0, R"({"model":"gpt-4o-mini","messages":[],"a":1.0,"b":1e400,"c":-0,"d":12345678901234567890123})"},
      {"not streaming drops the client's switches", R"({"stream":true,"stream_options":{"include_usage":true},"messages":[]})",
       false, 0, R"({"messages":[],"model":"gpt-4o-mini"})"},
      {"max_completion_tokens stops max_tokens", R"({"messages":[],"max_completion_tokens":5})", false, 100,
       R"({"messages":[],"max_completion_tokens":5,"model":"gpt-4o-mini"})"},
      {"client max_tokens is kept", R"({"max_tokens":7,"messages":[]})", true, 100,
       R"({"max_tokens":7,"messages":[],"model":"gpt-4o-mini","stream":true,"stream_options":{"include_usage":true}})"},
      {"a body without messages gets them built beside its own members",
       R"({"user":"u1"})", false, 100,
       R"({"user":"u1","messages":[)"
       R"({"role":"system","content":"sys"},{"role":"user","content":"hi"},)"
       R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},)"
       R"({"role":"tool","content":"ok","tool_call_id":"call_1"}],"model":"gpt-4o-mini","max_completion_tokens":100})"},
  };
  for (const auto& c : cases) {
    ChatPayload p;
    p.Raw = Parse(c.raw);
    p.Stream = c.stream;
    p.MaxTokens = c.max_tokens;
    // System and messages are filled in for each row but show up in just one. A messages member in
    // Raw wins, even an empty array; only the row without it has them built from here.
    p.System = "sys";
    p.Messages = {user, assistant, tool};
    auto req = OpenAI().BuildChat(Input(), p);
    ASSERT_TRUE(req.has_value()) << c.name;
    EXPECT_EQ(req->Body, c.want) << c.name;
  }

  // An account header replaces the builder's own Authorization and is not sent beside it.
  WireFormatInput in = Input();
  in.ExtraHeaders = {{"Authorization", "Bearer other"}};
  ChatPayload p;
  p.Raw = Parse("{}");
  EXPECT_EQ(OpenAI().BuildChat(in, p)->Headers.at("Authorization"), "Bearer other");
}

TEST(OpenAIChat, ParsesAWholeAnswer) {
  auto r = OpenAI().ParseChat(Fixture("openai_answer.json"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->ID, "chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG");
  EXPECT_EQ(r->Model, "gpt-4o-2024-08-06");
  EXPECT_EQ(r->Text, "Checking the weather in Boston.");
  EXPECT_EQ(r->Reasoning, "Need the current conditions first.");
  // The arguments stay the exact text the model wrote, line breaks included, and are not parsed
  // and written again.
  EXPECT_EQ(r->ToolCalls, (std::vector<ToolCall>{{"call_abc123", "get_current_weather",
                                                  "{\n\"location\": \"Boston, MA\"\n}"}}));
  EXPECT_EQ(r->FinishReason, "tool_calls");
  // The cached tokens are a part of the prompt count, and said to be.
  EXPECT_EQ(r->Usage, (Usage{.Input = 82, .Output = 17, .CacheRead = 64, .CacheInInput = true}));
  // Members without a field in the result remain reachable through Raw.
  EXPECT_EQ(r->Raw.Root().Find("service_tier").GetString(), "default");
}

// The first choice is the one with index 0, wherever it is listed. An empty content falls back to
// the choice's own text, and a refusal serves as the answer. A lone C3 byte becomes the
// replacement character, so one broken character does not cost the whole answer. An error member
// counts as an error even when it is null.
TEST(OpenAIChat, ReadsAnswerVariantsAndErrors) {
  struct Case {
    std::string name, body, text, reasoning, error;
    // Stays 0 even for a numeric code of 429: this format does not take a status from the body,
    // and the number is not copied into the code either.
    int status;
    std::string code;
  } cases[] = {
      {"completion-style text", R"({"choices":[{"message":{"content":""},"text":"legacy"}]})", "legacy", "", "", 0, ""},
      {"a refusal is the answer", R"({"choices":[{"message":{"content":null,"refusal":"I can't."},"finish_reason":"stop"}]})",
       "I can't.", "", "", 0, ""},
      {"the first choice, wherever it is listed",
       R"({"choices":[{"index":1,"message":{"content":"second"}},{"index":0,"message":{"content":"first"}}]})", "first",
       "", "", 0, ""},
      {"a broken character is repaired, not the answer lost",
       "{\"choices\":[{\"message\":{\"content\":\"caf\xC3 ok\"}}]}", "caf\xEF\xBF\xBD ok", "", "", 0, ""},
      {"content parts and reasoning fallback",
       R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],"reasoning":"r"}}]})",
       "ab", "r", "", 0, ""},
      {"error with numeric code", R"({"error":{"message":"x","code":429}})", "", "", "x", 0, ""},
      {"error with text code", R"({"error":{"message":"bad key","type":"invalid_request_error","code":"invalid_api_key"}})",
       "", "", "bad key", 0, "invalid_api_key"},
      {"null error", R"({"error":null,"choices":[]})", "", "", "catalog: upstream mengembalikan error", 0, ""},
      {"not an object", R"([])", "", "", "catalog: respons openai bukan JSON objek", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = OpenAI().ParseChat(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->Text, c.text) << c.name;
      EXPECT_EQ(r->Reasoning, c.reasoning) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // Status and code exist only on an UpstreamError; for other errors the message alone is
    // compared.
    if (const auto* u = r.error().As<UpstreamError>()) {
      EXPECT_EQ(u->Status, c.status) << c.name;
      EXPECT_EQ(u->Code, c.code) << c.name;
    }
  }
}

// One chunk may carry several things at once and none may be lost: reasoning comes before text,
// and finish comes last with the usage attached. Usage that is zero gives no event, so it cannot
// pass for a real count. Chunks for a choice with an index other than 0 are ignored.
TEST(OpenAIStream, ReadsEveryEventOfAChunk) {
  struct Case {
    std::string name, data, want;  // want "" means no event
  } cases[] = {
      {"done with spaces", "  [DONE]  ", "done"},
      {"not JSON", "keep-alive", ""},
      {"error object", R"({"error":{"message":"overloaded","code":"server_error"}})", "error: overloaded"},
      {"zero usage beside text",
       R"({"choices":[{"delta":{"content":"hi"}}],"usage":{"prompt_tokens":0,"completion_tokens":0}})", "text \"hi\""},
      {"usage beside text (hosts that report it on every chunk)",
       R"({"choices":[{"delta":{"content":"hi"}}],"usage":{"prompt_tokens":3,"completion_tokens":1}})",
       "text \"hi\"; usage in=3 out=1 cache_read=0 cache_write=0"},
      {"usage without finish", R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       "usage in=3 out=4 cache_read=0 cache_write=0"},
      {"usage with finish",
       R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       "finish \"stop\" usage in=3 out=4 cache_read=0 cache_write=0"},
      {"reasoning and content both", R"({"choices":[{"delta":{"reasoning_content":"r","content":"c"}}]})",
       "reasoning \"r\"; text \"c\""},
      {"reasoning under its other name", R"({"choices":[{"delta":{"reasoning":"r"}}]})", "reasoning \"r\""},
      {"text and finish", R"({"choices":[{"delta":{"content":"c"},"finish_reason":"length"}]})",
       "text \"c\"; finish \"length\""},
      {"a refusal", R"({"choices":[{"delta":{"refusal":"No."}}]})", "text \"No.\""},
      {"every tool call of the chunk",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{"}},{"index":1,"id":"b"}]}}]})",
       "tool_call #0 id=\"a\" name=\"f\" args=\"{\"; tool_call #1 id=\"b\" name=\"\" args=\"\""},
      {"finish alone", R"({"choices":[{"delta":{},"finish_reason":"content_filter"}]})", "finish \"content_filter\""},
      {"role-only delta", R"({"choices":[{"delta":{"role":"assistant"},"finish_reason":null}]})", ""},
      {"another choice than the first", R"({"choices":[{"index":1,"delta":{"content":"other"}}]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseOne(OpenAI(), "", c.data), c.want) << c.name;
}

// Hosts differ in how they mark the pieces of a call. Where an index is given, pieces go to the
// call with that index, even interleaved: "{\"y\":" and "2}" join as {"y":2}. Without an index, a
// piece with no id continues the latest call. A new id starts a new call even when index 0 is used
// again.
TEST(OpenAIStream, AssemblesToolCallsHoweverTheHostNumbersThem) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;  // the "tool_calls" array of each chunk's delta
    std::vector<ToolCall> want;
  } cases[] = {
      {"pieces by index, interleaved",
       {R"([{"index":0,"id":"a","function":{"name":"f","arguments":""}},{"index":1,"id":"b","function":{"name":"g"}}])",
        R"([{"index":1,"function":{"arguments":"{\"y\":"}},{"index":0,"function":{"arguments":"{}"}}])",
        R"([{"index":1,"function":{"arguments":"2}"}}])"},
       {{"a", "f", "{}"}, {"b", "g", R"({"y":2})"}}},
      {"no index: the id starts a call, pieces follow it",
       {R"([{"id":"a","function":{"name":"f","arguments":"{\"x\""}}])", R"([{"function":{"arguments":":1}"}}])",
        R"([{"id":"b","function":{"name":"g","arguments":"{}"}}])"},
       {{"a", "f", R"({"x":1})"}, {"b", "g", "{}"}}},
      {"index 0 reused for each new id",
       {R"([{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}])",
        R"([{"index":0,"id":"b","function":{"name":"g","arguments":"{}"}}])"},
       {{"a", "f", "{}"}, {"b", "g", "{}"}}},
  };
  for (const auto& c : cases) {
    // The parser remembers unfinished calls between chunks, so each case needs a fresh one and
    // must feed it the chunks in order.
    StreamParser parser(OpenAI());
    std::vector<StreamEvent> out;
    for (const auto& calls : c.chunks) {
      // Each row gives only the tool_calls array; the rest of the chunk is wrapped around it here.
      ASSERT_TRUE(parser.Parse("", R"({"choices":[{"delta":{"tool_calls":)" + calls + "}}]}", out)) << c.name;
    }
    // Read after the last chunk, when the arguments are complete. The events in out hold only the
    // pieces and are not compared.
    EXPECT_EQ(parser.ToolCalls(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::wire
