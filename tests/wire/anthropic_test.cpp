#include <gtest/gtest.h>

#include <cmath>

#include "wire/fixtures.hpp"
#include "wire/format.hpp"

namespace qv::wire {
namespace {

using testing::Fixture;
using testing::ParseOne;

const WireFormat& Anthropic() { return ResolveWireFormat("anthropic"); }

ChatMessage Msg(std::string role, std::string content, std::vector<ToolCall> calls = {}, std::string call_id = "") {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.ToolCalls = std::move(calls);
  m.ToolCallID = std::move(call_id);
  return m;
}

WireFormatInput Input() {
  WireFormatInput in;
  in.BaseURL = "https://api.example.test";
  in.APIKey = "sk-ant-test";
  in.RemoteModelID = "claude-3-5-haiku-latest";
  return in;
}

TEST(AnthropicChat, BuildsTheBodyFromTheNeutralFieldsAndTheClientsTools) {
  // A client of another format: the body is written from the neutral
  // fields, the tools translated.
  ChatPayload p;
  p.Protocol = ClientProtocol::OpenAI;
  auto raw = json::Document::Parse(
      R"({"tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"}}}],"tool_choice":"auto","user":"u"})");
  p.Raw = std::move(*raw);
  p.Stream = true;
  p.System = "Be brief.";
  // Above the format's maximum of 1.
  p.Temperature = 1.3;
  p.Stop = {"\n\nHuman:"};
  p.Messages = {
      Msg("system", "inline system turn"),
      Msg("user", "Weather in <Paris>?"),
      Msg("assistant", "Checking.",
          {{"toolu_1", "get_weather", R"({"city": "Paris", "days": 1.0})"}, {"toolu_5", "get_weather", R"({"city":"Rome"})"}}),
      Msg("tool", "22C", {}, "toolu_1"),
      Msg("tool", "18C", {}, "toolu_5"),
      Msg("assistant", "", {{"toolu_2", "noop", ""}, {"toolu_3", "list", "[1,2]"}, {"toolu_4", "bad", "{"}}),
      Msg("assistant", ""),
  };
  WireFormatInput in = Input();
  in.ExtraHeaders = {{"anthropic-beta", "x"}};
  auto req = Anthropic().BuildChat(in, p);
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_EQ(req->Method, "POST");
  EXPECT_EQ(req->URL, "https://api.example.test/v1/messages");
  EXPECT_EQ(req->Headers, (HeaderMap{{"Content-Type", "application/json"},
                                     {"anthropic-beta", "x"},
                                     {"anthropic-version", "2023-06-01"},
                                     {"x-api-key", "sk-ant-test"}}));
  EXPECT_EQ(req->Body + "\n", Fixture("anthropic_request.json"));
}

TEST(AnthropicChat, WritesDefaultsAndOmitsUnsetMembers) {
  struct Case {
    std::string name;
    std::int64_t max_tokens;
    std::optional<double> top_p;
    std::string want;
  } cases[] = {
      {"no limit gives 4096", 0, std::nullopt,
       R"({"model":"claude-3-5-haiku-latest","max_tokens":4096,"messages":[{"role":"user","content":"hi"}]})"},
      {"given limit and top_p", 100, 0.9,
       R"({"model":"claude-3-5-haiku-latest","max_tokens":100,"top_p":0.9,"messages":[{"role":"user","content":"hi"}]})"},
  };
  for (const auto& c : cases) {
    ChatPayload p;
    p.MaxTokens = c.max_tokens;
    p.TopP = c.top_p;
    p.Messages = {Msg("user", "hi")};
    auto req = Anthropic().BuildChat(Input(), p);
    ASSERT_TRUE(req.has_value()) << c.name;
    EXPECT_EQ(req->Body, c.want) << c.name;
  }
  ChatPayload p;
  p.Temperature = std::nan("");
  auto req = Anthropic().BuildChat(Input(), p);
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error().message(), "catalog: gagal menyusun body anthropic: json: unsupported value: NaN");
}

TEST(AnthropicChat, ParsesAWholeAnswer) {
  auto r = Anthropic().ParseChat(Fixture("anthropic_answer.json"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->ID, "msg_01Aq9w938a90dw8q");
  EXPECT_EQ(r->Model, "claude-3-5-haiku-20241022");
  EXPECT_EQ(r->Text, "I'll look that up for you.");
  EXPECT_EQ(r->Reasoning, "The user asks for the weather.");
  // Each thinking block as given, to go back to an Anthropic caller unchanged.
  EXPECT_EQ(r->ThinkingBlocks,
            (std::vector<ChatResult::ThinkingBlock>{
                {"The user asks for the weather.", "WaUjzkypQ2mUEVM36O2TxuC06KN8xyfbJwyem2dw3URve", ""},
                {"", "", "EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rLVyIwxtE3rAFBa8cr3qpP"}}));
  EXPECT_EQ(r->ToolCalls, (std::vector<ToolCall>{{"toolu_01A09q90qw90lq917835lq9", "get_weather",
                                                  R"({"location":"San Francisco, CA","unit":"celsius","days":1.0})"}}));
  EXPECT_EQ(r->FinishReason, "tool_calls");
  EXPECT_EQ(r->Usage, (Usage{2095, 503, 1024, 128}));
}

// The input count leaves out both kinds of cache tokens; the writes may
// come broken down by how long the cache keeps them.
TEST(AnthropicChat, ReadsCacheUsageApartFromTheInput) {
  struct Case {
    const char* name;
    const char* usage;
    Usage want;
  } cases[] = {
      {"reads and writes", R"({"input_tokens":10,"cache_read_input_tokens":40000,"cache_creation_input_tokens":2000,"output_tokens":300})",
       Usage{10, 300, 40000, 2000}},
      {"writes by lifetime",
       R"({"input_tokens":10,"cache_creation_input_tokens":2000,"output_tokens":3,)"
       R"("cache_creation":{"ephemeral_5m_input_tokens":1500,"ephemeral_1h_input_tokens":500}})",
       Usage{.Input = 10, .Output = 3, .CacheWrite = 2000, .CacheWriteHour = 500}},
      {"the breakdown alone gives the total",
       R"({"input_tokens":1,"cache_creation":{"ephemeral_5m_input_tokens":1500,"ephemeral_1h_input_tokens":500}})",
       Usage{.Input = 1, .CacheWrite = 2000, .CacheWriteHour = 500}},
      {"a total below its parts is raised to them",
       R"({"input_tokens":1,"cache_creation_input_tokens":100,"cache_creation":{"ephemeral_1h_input_tokens":700}})",
       Usage{.Input = 1, .CacheWrite = 700, .CacheWriteHour = 700}},
      {"negative and absurd counts clamped",
       R"({"input_tokens":-5,"cache_read_input_tokens":1000000000000000,"cache_creation":{"ephemeral_1h_input_tokens":-3}})",
       Usage{.CacheRead = kMaxTokenCount}},
      {"no cache members", R"({"input_tokens":4,"output_tokens":2})", Usage{4, 2, 0, 0}},
  };
  for (const auto& c : cases) {
    auto r = Anthropic().ParseChat(std::string(R"({"type":"message","content":[{"type":"text","text":"x"}],"usage":)") +
                                   c.usage + "}");
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Usage, c.want) << c.name;
  }
}

// message_start reports the input and cache counts, message_delta often only
// the output: what a stream reported stays until a later count replaces it.
TEST(AnthropicStream, KeepsTheCacheCountsOfTheStart) {
  StreamParser p(Anthropic());
  std::vector<StreamEvent> out;
  ASSERT_TRUE(p.Parse("message_start",
                      R"({"message":{"usage":{"input_tokens":10,"cache_read_input_tokens":40000,)"
                      R"("cache_creation_input_tokens":2000,"output_tokens":1}}})",
                      out));
  ASSERT_TRUE(p.Parse("message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":300}})", out));
  EXPECT_EQ(p.Usage(), (Usage{10, 300, 40000, 2000}));
}

TEST(AnthropicChat, MapsStopReasonsAndErrors) {
  struct Case {
    std::string name, body, want;  // want: finish reason and tool arguments, or the error text
  } cases[] = {
      {"end_turn", R"({"stop_reason":"end_turn"})", "stop|"},
      {"stop_sequence", R"({"stop_reason":"stop_sequence"})", "stop|"},
      {"max_tokens", R"({"stop_reason":"max_tokens"})", "length|"},
      {"unlisted reason passes", R"({"stop_reason":"refusal"})", "refusal|"},
      {"tool_use without input", R"({"stop_reason":"tool_use","content":[{"type":"tool_use","id":"t","name":"n"}]})",
       "tool_calls|null"},
      {"error object", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "error: Overloaded"},
      {"error not an object", R"({"error":"boom"})", "error: catalog: anthropic error"},
      {"not an object", "[]", "error: catalog: respons anthropic bukan JSON objek"},
  };
  for (const auto& c : cases) {
    auto r = Anthropic().ParseChat(c.body);
    std::string got;
    if (!r) {
      got = "error: " + r.error().message();
    } else {
      got = r->FinishReason + "|" + (r->ToolCalls.empty() ? "" : r->ToolCalls[0].Arguments);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  auto r = Anthropic().ParseChat(R"({"error":{"type":"overloaded_error","message":"Overloaded"}})");
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().As<UpstreamError>(), nullptr);
  EXPECT_EQ(r.error().As<UpstreamError>()->Code, "overloaded_error");
  EXPECT_EQ(r.error().As<UpstreamError>()->Status, 0);
}

TEST(AnthropicStream, ReadsEventsByName) {
  struct Case {
    std::string name, event, data, want;  // want "" means no event
  } cases[] = {
      {"message_delta finish with usage", "message_delta",
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":15}})",
       "finish \"stop\" usage in=0 out=15 cache_read=0 cache_write=0"},
      {"message_delta usage only", "message_delta", R"({"delta":{},"usage":{"output_tokens":15}})",
       "usage in=0 out=15 cache_read=0 cache_write=0"},
      {"message_delta with nothing", "message_delta", R"({"delta":{}})", ""},
      {"message_start with usage", "message_start", R"({"message":{"usage":{"input_tokens":9,"output_tokens":1}}})",
       "usage in=9 out=1 cache_read=0 cache_write=0"},
      {"message_start with cache reads and writes", "message_start",
       R"({"message":{"usage":{"input_tokens":10,"cache_read_input_tokens":40000,"cache_creation_input_tokens":2000,)"
       R"("cache_creation":{"ephemeral_5m_input_tokens":1500,"ephemeral_1h_input_tokens":500},"output_tokens":1}}})",
       "usage in=10 out=1 cache_read=40000 cache_write=2000 cache_write_hour=500"},
      {"message_delta with the whole usage", "message_delta",
       R"({"delta":{"stop_reason":"end_turn"},"usage":{"input_tokens":10,"cache_read_input_tokens":40000,)"
       R"("cache_creation_input_tokens":2000,"output_tokens":300}})",
       "finish \"stop\" usage in=10 out=300 cache_read=40000 cache_write=2000"},
      {"message_start without usage", "message_start", R"({"message":{}})", ""},
      {"message_start without message", "message_start", R"({})", ""},
      {"tool_use block start carries the id and name", "content_block_start",
       R"({"index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"f","input":{}}})",
       "tool_call #0 id=\"toolu_1\" name=\"f\" args=\"\""},
      {"arguments of a block that is no tool call of the client", "content_block_delta",
       R"({"index":0,"delta":{"type":"input_json_delta","partial_json":"{\"query\":"}})", ""},
      {"text block start", "content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})", ""},
      {"unknown delta type", "content_block_delta", R"({"delta":{"type":"citations_delta"}})", ""},
      {"data without a name", "", R"({"type":"message_stop"})", ""},
      {"error event", "error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "error: Overloaded"},
      {"error event without object", "error", R"({"error":"x"})", ""},
      {"not JSON", "message_stop", "garbage", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseOne(Anthropic(), c.event, c.data), c.want) << c.name;
}

}  // namespace
}  // namespace qv::wire
