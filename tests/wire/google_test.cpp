/*
 * Checks the "google" format in both directions: a ChatPayload and account input become a request,
 * and whole answers or stream blocks become the gateway's common results. Requests are compared as
 * exact URLs, headers and bodies; answers by text, reasoning, tool calls, finish reason and usage.
 * Msg and Input supply the common starting values, and long bodies come from fixtures. Stream rows
 * go through ParseOne, which gives the events as one line of text.
 */
#include <gtest/gtest.h>

#include "wire/fixtures.hpp"
#include "wire/format.hpp"

namespace qv::wire {
namespace {

using testing::Fixture;
using testing::ParseOne;

// The characters +, / and = would change under query escaping, so the header comparison also shows
// that the key is sent as it is. The word SECRET inside it is what the error test searches for.
constexpr std::string_view kKey = "AIzaSy-SECRET_key+/=";

const WireFormat& Google() { return ResolveWireFormat("google"); }

ChatMessage Msg(std::string role, std::string content) {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// The default base ends in a slash, so a builder that merely appended its path would give a double
// slash in the expected URL.
WireFormatInput Input(std::string base = "https://generativelanguage.example.test/",
                      std::string model = "gemini-1.5-flash") {
  WireFormatInput in;
  in.BaseURL = std::move(base);
  in.APIKey = kKey;
  in.RemoteModelID = std::move(model);
  return in;
}

// Raw is left unset, so the body has to be built from the payload's own fields. Calls and results
// are tied by id: each tool message's ToolCallID must repeat the id of a call made in an earlier
// assistant turn.
TEST(GoogleChat, BuildsTheBodyAndPutsTheKeyInAHeader) {
  ChatPayload p;
  p.Stream = true;
  p.System = "Be brief.";
  p.MaxTokens = 512;
  p.TopP = 0.95;
  p.Stop = {"END"};
  ChatMessage assistant = Msg("assistant", "Checking.");
  assistant.ToolCalls = {{"call_1", "get_weather", "{}"}};
  ChatMessage tool = Msg("tool", "22C");
  tool.ToolCallID = "call_1";
  // A turn of calls alone, and their results (one of them JSON).
  ChatMessage calls = Msg("assistant", "");
  // The second call's arguments are not JSON. The builder must still return a request, as the
  // assertion on req demands, so one malformed call in the history does not block the
  // conversation.
  calls.ToolCalls = {{"call_2", "get_time", R"({"tz":"CET"})"}, {"call_3", "get_date", "not json"}};
  ChatMessage time = Msg("tool", "12:00");
  time.ToolCallID = "call_2";
  ChatMessage date = Msg("tool", R"({"date":"2024-09-10"})");
  date.ToolCallID = "call_3";
  // System text arrives by two ways here, through p.System and through a message with the system
  // role, and both must be accounted for in the expected body.
  p.Messages = {Msg("system", "inline"), Msg("user", "Weather in Paris?"), assistant, tool, calls, time, date};
  WireFormatInput in = Input();
  in.ExtraHeaders = {{"X-Goog-User-Project", "p1"}};
  auto req = Google().BuildChat(in, p);
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_EQ(req->Method, "POST");
  // Stream chooses the method at the end of the path and adds alt=sse. The key must not show up in
  // the query.
  EXPECT_EQ(req->URL,
            "https://generativelanguage.example.test/v1beta/models/gemini-1.5-flash:streamGenerateContent"
            "?alt=sse");
  EXPECT_EQ(req->Headers, (HeaderMap{{"Content-Type", "application/json"},
                                     {"X-Goog-User-Project", "p1"},
                                     {"x-goog-api-key", std::string(kKey)}}));
  // The fixture file ends in a newline and the built body does not, hence the one added here.
  EXPECT_EQ(req->Body + "\n", Fixture("google_request.json"));
}

// The model id fills exactly one path segment, so its slash becomes %2F and its space %20. A query
// on the base is decoded, merged, sorted by name and written again: key=old&b=x%20y&a=1 loses its
// key, gains alt=sse and comes out as a=1&alt=sse&b=x+y.
TEST(GoogleChat, BuildsURLsAndGenerationConfig) {
  struct Case {
    std::string name, base, model;
    bool stream;
    // Without a value the body has no generationConfig at all; with 0.5 the object is created to
    // hold it.
    std::optional<double> temperature;
    std::string url, body;
  } cases[] = {
      {"plain call, no config", "https://g.test", "gemini-1.5-flash", false, std::nullopt,
       "https://g.test/v1beta/models/gemini-1.5-flash:generateContent",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
      {"slash in the id stays in one segment; base query kept and a key in it dropped",
       "https://g.test/?key=old&b=x%20y&a=1", "tunedModels/my model", true, 0.5,
       "https://g.test/v1beta/models/tunedModels%2Fmy%20model:streamGenerateContent?a=1&alt=sse&b=x+y",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"temperature":0.5}})"},
      {"comma, semicolon and question mark escaped in the segment; $&+:=@ kept", "https://g.test", "a,b;c?d$e&f+g:h=i@j!k", false,
       std::nullopt, "https://g.test/v1beta/models/a%2Cb%3Bc%3Fd$e&f+g:h=i@j%21k:generateContent",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
      {"a base query escape that does not decode is dropped", "https://g.test/?a=%zz&b=1", "m", false, std::nullopt,
       "https://g.test/v1beta/models/m:generateContent?b=1",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
  };
  for (const auto& c : cases) {
    ChatPayload p;
    p.Stream = c.stream;
    p.Temperature = c.temperature;
    p.Messages = {Msg("user", "hi")};
    auto req = Google().BuildChat(Input(c.base, c.model), p);
    ASSERT_TRUE(req.has_value()) << c.name << ": " << req.error().message();
    EXPECT_EQ(req->URL, c.url) << c.name;
    EXPECT_EQ(req->Body, c.body) << c.name;
  }
}

// Each base is invalid in a different place but carries a key in its query. An error that quoted
// the URL would therefore contain SECRET, whichever check refused it.
TEST(GoogleChat, NeverShowsTheKeyInErrors) {
  struct Case {
    std::string base, reason;
  } cases[] = {
      {"https://g.test/%zz?key=AIzaSy-SECRET_key", "invalid URL escape \"%zz\""},
      {"https://g.test:port?key=AIzaSy-SECRET_key", "invalid port \":port\" after host"},
      {"https://[::1?key=AIzaSy-SECRET_key", "missing ']' in host"},
      {":bad?key=AIzaSy-SECRET_key", "missing protocol scheme"},
      {"https://g.test/\n?key=AIzaSy-SECRET_key", "net/url: invalid control character in URL"},
  };
  // The payload can stay empty, since the base URL alone makes the builders fail.
  ChatPayload p;
  for (const auto& c : cases) {
    const WireFormatInput in = Input(c.base);
    // The chat, probe and models builders each take the base URL, so the messages of all three are
    // collected and held to the same rules. The assertions before each error() matter: reading an
    // error from a result that holds a value is not allowed.
    std::vector<std::string> messages;
    auto chat = Google().BuildChat(in, p);
    ASSERT_FALSE(chat.has_value()) << c.base;
    messages.push_back(chat.error().message());
    auto probe = Google().BuildProbe(in);
    ASSERT_FALSE(probe.has_value()) << c.base;
    messages.push_back(probe.error().message());
    auto models = Google().BuildModels(in);
    ASSERT_FALSE(models.has_value()) << c.base;
    messages.push_back(models.error().message());
    for (const auto& m : messages) {
      EXPECT_TRUE(m.starts_with("catalog: Base URL tidak valid: ")) << m;
      // Only the beginning and the end of the message are fixed, which leaves room for text
      // between them as long as the key is not in it.
      EXPECT_TRUE(m.ends_with(c.reason)) << m;
      EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
    }
  }
}

TEST(GoogleChat, ParsesAWholeAnswer) {
  auto r = Google().ParseChat(Fixture("google_answer.json"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->ID, "");
  EXPECT_EQ(r->Text, "Once upon a time, a fox lived in the woods.");
  EXPECT_EQ(r->FinishReason, "stop");
  // The cached tokens are a part of the prompt count, and said to be.
  EXPECT_EQ(r->Usage, (Usage{.Input = 11, .Output = 15, .CacheRead = 3, .CacheInInput = true}));
  // Raw keeps the parsed document, so members without a field of their own can still be read.
  EXPECT_EQ(r->Raw.Root().Find("modelVersion").GetString(), "gemini-1.5-flash");

  // A thinking model calling tools: thoughts are reasoning, not answer;
  // thinking tokens are billed as output.
  r = Google().ParseChat(R"({"candidates":[{"content":{"role":"model","parts":[
      {"text":"Need the weather.","thought":true},
      {"text":"Checking.","thoughtSignature":"CiQC"},
      {"functionCall":{"name":"get_weather","args":{"city":"Paris"}},"thoughtSignature":"CiQB"}]},
    "finishReason":"STOP"}],
    "usageMetadata":{"promptTokenCount":20,"candidatesTokenCount":9,"thoughtsTokenCount":31,"totalTokenCount":60}})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Text, "Checking.");
  EXPECT_EQ(r->Reasoning, "Need the weather.");
  // The id is empty because this body gives the call none. The arguments are handed on as JSON
  // text, not as a parsed object.
  EXPECT_EQ(r->ToolCalls, (std::vector<ToolCall>{{"", "get_weather", R"({"city":"Paris"})", "CiQB"}}));
  // Each signature stays with its own part.
  EXPECT_EQ(r->TextSignature, "CiQC");
  // The upstream said STOP, but the answer holds a function call, so the reason becomes
  // tool_calls.
  EXPECT_EQ(r->FinishReason, "tool_calls");
  // Output is 9 candidate tokens plus 31 thinking tokens, 40 in all. CacheInInput is set even
  // though no cached tokens were reported.
  EXPECT_EQ(r->Usage, (Usage{.Input = 20, .Output = 40, .CacheInInput = true}));
}

// MAX_TOKENS is translated to length, while a reason such as SAFETY is only lowercased. A blocked
// prompt has no candidates, so its blockReason stands in as the finish reason.
TEST(GoogleChat, ReadsFinishReasonsAndErrors) {
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"max tokens", R"({"candidates":[{"finishReason":"MAX_TOKENS","content":{"parts":[{"text":"a"}]}}]})", "length|a"},
      {"other reasons in lower case, no content", R"({"candidates":[{"finishReason":"SAFETY"}]})", "safety|"},
      {"a blocked prompt", R"({"promptFeedback":{"blockReason":"SAFETY"},"usageMetadata":{"promptTokenCount":4}})",
       "safety|"},
      {"error object", R"({"error":{"code":429,"message":"m","status":"RESOURCE_EXHAUSTED"}})",
       "error 429 RESOURCE_EXHAUSTED: m"},
      {"error not an object", R"({"error":1})", "error: catalog: google error"},
      {"not an object", "null", "error: catalog: respons google bukan JSON objek"},
  };
  for (const auto& c : cases) {
    auto r = Google().ParseChat(c.body);
    // Success, upstream error and plain error are folded into one string, so a single column can
    // state which of the three is expected. An error object gives an UpstreamError with its code
    // as the status; an error that is a bare number gives a general message.
    std::string got;
    if (r) {
      got = r->FinishReason + "|" + r->Text;
    } else if (const auto* u = r.error().As<UpstreamError>()) {
      got = "error " + std::to_string(u->Status) + " " + u->Code + ": " + r.error().message();
    } else {
      got = "error: " + r.error().message();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// One block can give several events, in the order reasoning, text, finish. Usage rides on the
// finish event when the block has one, and otherwise follows as an event of its own; a count of
// zero alone gives nothing. Texts of the same kind are joined, so "A" and "B" arrive as "AB".
TEST(GoogleStream, ReadsEverythingABlockHolds) {
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"text, finish and usage together",
       R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":5}})",
       "text \"a\"; finish \"stop\" usage in=5 out=0 cache_read=0 cache_write=0"},
      {"finish carrying usage", R"({"candidates":[{"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2}})",
       "finish \"length\" usage in=5 out=2 cache_read=0 cache_write=0"},
      {"finish without usage", R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", "finish \"length\""},
      {"usage alone", R"({"usageMetadata":{"promptTokenCount":5}})", "usage in=5 out=0 cache_read=0 cache_write=0"},
      {"zero usage alone", R"({"usageMetadata":{"promptTokenCount":0,"candidatesTokenCount":0}})", ""},
      {"thoughts are reasoning, and thinking tokens output",
       R"({"candidates":[{"content":{"parts":[{"text":"hm","thought":true},{"text":"A"},{"text":"B"}]}}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2,"thoughtsTokenCount":7}})",
       "reasoning \"hm\"; text \"AB\"; usage in=5 out=9 cache_read=0 cache_write=0"},
      {"a blocked prompt ends the answer", R"({"promptFeedback":{"blockReason":"OTHER"},"usageMetadata":{"promptTokenCount":5}})",
       "finish \"other\" usage in=5 out=0 cache_read=0 cache_write=0"},
      {"error object", R"({"error":{"code":500,"message":"internal","status":"INTERNAL"}})", "error: internal"},
      {"error not an object is ignored", R"({"error":"x"})", ""},
      {"not JSON", "[", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseOne(Google(), "", c.data), c.want) << c.name;

  // The parser is called directly here because the rendered line shows only an error's message,
  // not its status and code. In a stream the status stays 0 although the block says 500, whereas
  // ParseChat takes the status from the same member.
  StreamParser parser(Google());
  std::vector<StreamEvent> out;
  auto r = parser.Parse("", R"({"error":{"code":500,"message":"internal","status":"INTERNAL"}})", out);
  ASSERT_FALSE(r.has_value());
  const auto* u = r.error().As<UpstreamError>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Status, 0);
  EXPECT_EQ(u->Code, "INTERNAL");
}

}  // namespace
}  // namespace qv::wire
