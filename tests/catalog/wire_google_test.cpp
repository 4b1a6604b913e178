/*
 * Checks how requests to Google's Gemini API are built and how its answers are read. BuildChat
 * takes connection settings and a payload, BuildProbe and BuildModels the settings alone, and each
 * gives a request or an error. ParseChat reads a whole answer, ParseStream one block of a stream.
 * The API key travels in the URL query, so the tests look closely at escaping and at keeping the
 * key out of error text.
 */
#include <gtest/gtest.h>

#include "catalog/fixtures.hpp"
#include "catalog/wire_format.hpp"

namespace qv::catalog {
namespace {

using testing::Fixture;
using testing::Render;

// The characters +, / and = have a meaning of their own in a query, so they must come out as %2B,
// %2F and %3D. The error test searches messages for the word SECRET.
constexpr std::string_view kKey = "AIzaSy-SECRET_key+/=";

const WireFormat& Google() { return ResolveWireFormat("google"); }

ChatMessage Msg(std::string role, std::string content) {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// The default base ends in a slash, yet the expected URL has a single slash before v1beta: joining
// the two must not double it.
WireFormatInput Input(std::string base = "https://generativelanguage.example.test/",
                      std::string model = "gemini-1.5-flash") {
  WireFormatInput in;
  in.BaseURL = std::move(base);
  in.APIKey = kKey;
  in.RemoteModelID = std::move(model);
  return in;
}

TEST(GoogleChat, BuildsTheBodyAndPutsTheKeyInTheQuery) {
  ChatPayload p;
  p.Stream = true;
  p.System = "Be brief.";
  p.MaxTokens = 512;
  p.TopP = 0.95;
  p.Stop = {"END"};
  ChatMessage assistant = Msg("assistant", "Checking.");
  assistant.ToolCalls = {{"call_1", "get_weather", "{}"}};
  ChatMessage tool = Msg("tool", "22C");
  // The tool message does not name its tool; only this id ties it to the get_weather call above.
  tool.ToolCallID = "call_1";
  p.Messages = {Msg("system", "inline"), Msg("user", "Weather in Paris?"), assistant, tool};
  WireFormatInput in = Input();
  in.ExtraHeaders = {{"X-Goog-User-Project", "p1"}};
  auto req = Google().BuildChat(in, p);
  ASSERT_TRUE(req.has_value()) << req.error().message();
  EXPECT_EQ(req->Method, "POST");
  EXPECT_EQ(req->URL,
            "https://generativelanguage.example.test/v1beta/models/gemini-1.5-flash:streamGenerateContent"
            "?alt=sse&key=AIzaSy-SECRET_key%2B%2F%3D");
  // Just the content type and the caller's extra header are expected: the key must not be sent as
  // a header as well.
  EXPECT_EQ(req->Headers, (HeaderMap{{"Content-Type", "application/json"}, {"X-Goog-User-Project", "p1"}}));
  // The fixture ends in a newline that the body lacks.
  EXPECT_EQ(req->Body + "\n", Fixture("google_request.json"));
}

// Query names come out sorted (a, alt, b, key), and the base's x%20y is rewritten as x+y. The path
// follows other rules: a space is %20 there and a slash %2F. The streaming row has alt=sse and the
// plain one does not, and generationConfig is left out when no setting is given.
TEST(GoogleChat, BuildsURLsAndGenerationConfig) {
  struct Case {
    std::string name, base, model;
    bool stream;
    std::optional<double> temperature;
    std::string url, body;
  } cases[] = {
      {"plain call, no config", "https://g.test", "gemini-1.5-flash", false, std::nullopt,
       "https://g.test/v1beta/models/gemini-1.5-flash:generateContent?key=AIzaSy-SECRET_key%2B%2F%3D",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
      {"slash in the id stays in one segment; base query kept and key replaced",
       "https://g.test/?key=old&b=x%20y&a=1", "tunedModels/my model", true, 0.5,
       "https://g.test/v1beta/models/tunedModels%2Fmy%20model:streamGenerateContent?a=1&alt=sse&b=x+y&key=AIzaSy-SECRET_key%2B%2F%3D",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"temperature":0.5}})"},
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

// Each base carries a key in its own query and a fault that stops URL parsing. The message must
// name the fault without quoting the whole address, because the key would go with it.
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
  ChatPayload p;
  for (const auto& c : cases) {
    const WireFormatInput in = Input(c.base);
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
      EXPECT_TRUE(m.ends_with(c.reason)) << m;
      // The two checks above leave the middle of the message open, so all of it is searched.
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
  EXPECT_EQ(r->Usage, (Usage{11, 15, 3, 0}));
  // The parsed document stays with the result, so members such as modelVersion can still be read
  // from it.
  EXPECT_EQ(r->Raw.Root().Find("modelVersion").GetString(), "gemini-1.5-flash");
}

// MAX_TOKENS is mapped to "length", while SAFETY is only lower-cased. An error object becomes an
// UpstreamError that takes Status from the body's code and Code from its status; an error of
// another type gives a plain error.
TEST(GoogleChat, ReadsFinishReasonsAndErrors) {
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"max tokens", R"({"candidates":[{"finishReason":"MAX_TOKENS","content":{"parts":[{"text":"a"}]}}]})", "length|a"},
      {"other reasons in lower case, no content", R"({"candidates":[{"finishReason":"SAFETY"}]})", "safety|"},
      {"error object", R"({"error":{"code":429,"message":"m","status":"RESOURCE_EXHAUSTED"}})",
       "error 429 RESOURCE_EXHAUSTED: m"},
      {"error not an object", R"({"error":1})", "error: catalog: google error"},
      {"not an object", "null", "error: catalog: respons google bukan JSON objek"},
  };
  for (const auto& c : cases) {
    auto r = Google().ParseChat(c.body);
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

// A block gives at most one event, chosen in the order text, finish, usage. Usage beside a finish
// travels with it, but beside text it is left out. The error has Status 0 although the body says
// 500, unlike in ParseChat, which takes the code over.
TEST(GoogleStream, ReadsOneEventPerBlock) {
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"text wins over finish and usage",
       R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":5}})",
       "text \"a\""},
      {"finish carrying usage", R"({"candidates":[{"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2}})",
       "finish \"length\" usage in=5 out=2 cache_read=0 cache_write=0"},
      {"finish without usage", R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", "finish \"length\""},
      {"usage alone", R"({"usageMetadata":{"promptTokenCount":5}})", "usage in=5 out=0 cache_read=0 cache_write=0"},
      {"zero usage alone", R"({"usageMetadata":{"promptTokenCount":0,"candidatesTokenCount":0}})", ""},
      {"error object", R"({"error":{"code":500,"message":"internal","status":"INTERNAL"}})", "error 0 INTERNAL: internal"},
      {"error not an object is ignored", R"({"error":"x"})", ""},
      {"not JSON", "[", ""},
  };
  for (const auto& c : cases) {
    auto r = Google().ParseStream("", c.data);
    std::string got;
    if (!r) {
      const auto* u = r.error().As<UpstreamError>();
      // The -1 marks an error that is not an UpstreamError, so such a result cannot match a row by
      // chance.
      got = "error " + std::to_string(u ? u->Status : -1) + " " + (u ? u->Code : "") + ": " + r.error().message();
    } else if (*r) {
      // A successful result may hold no event; got then stays empty, which is what the rows for
      // ignored blocks expect.
      got = Render(**r);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::catalog
