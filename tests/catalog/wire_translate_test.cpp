// Requests built for an upstream of another format than the client's: only
// members the target defines, tools and tool history translated, and what
// cannot be translated refused with a message for the caller.
#include <gtest/gtest.h>

#include <set>

#include "catalog/fixtures.hpp"
#include "catalog/wire_format.hpp"

namespace qv::catalog {
namespace {

using testing::ClientPayload;
using testing::Fixture;
using testing::Lines;

// Serves for both ends of a translation: protocol and client say where a request comes from, while
// name picks the upstream format it is built for.
struct Side {
  ClientProtocol protocol;
  std::string name;    // as the golden file and the registry name it
  std::string client;  // the client body fixture of this format
};

// The order must match kDefined, which is indexed by a target's position in this table. A new
// format needs its entry at the same place in both.
const Side kSides[] = {
    {ClientProtocol::OpenAI, "openai", "openai_client_tools.json"},
    {ClientProtocol::Anthropic, "anthropic", "anthropic_client_tools.json"},
    {ClientProtocol::Google, "google", "google_client_tools.json"},
};

// The top-level members each format's chat request defines.
const std::set<std::string, std::less<>> kDefined[] = {
    {"model", "messages", "max_tokens", "max_completion_tokens", "temperature", "top_p", "stop", "tools",
     "tool_choice", "parallel_tool_calls", "stream", "stream_options", "n", "seed", "response_format", "user",
     "presence_penalty", "frequency_penalty", "logit_bias", "logprobs", "top_logprobs", "metadata", "store",
     "service_tier", "reasoning_effort", "modalities", "audio", "prediction", "web_search_options"},
    {"model", "max_tokens", "system", "messages", "temperature", "top_p", "top_k", "stop_sequences", "stream",
     "tools", "tool_choice", "metadata", "thinking", "service_tier"},
    {"contents", "systemInstruction", "generationConfig", "tools", "toolConfig", "safetySettings",
     "cachedContent"},
};

// RemoteModelID takes the place of the model the client named, which is why the expected bodies
// say remote-model.
WireFormatInput Input() {
  WireFormatInput in;
  in.BaseURL = "https://upstream.example.test";
  in.APIKey = "key";
  in.RemoteModelID = "remote-model";
  return in;
}

// Three clients times three targets give nine bodies, among them each format sent to itself. The
// golden text pins the exact result; the member check works apart from it and names the culprit
// when a member of the client's format slips through.
TEST(Translate, BuildsOnlyWhatTheTargetDefines) {
  // translate.golden: for each client format and target, a line naming them,
  // then the body sent upstream (compacted: a client's own members keep
  // the spacing of the fixture).
  const std::vector<std::string> golden = Lines(Fixture("translate.golden"));
  std::vector<std::string> got;
  for (const auto& client : kSides) {
    // An index is used here because t also picks the target's set in kDefined.
    for (std::size_t t = 0; t < std::size(kSides); ++t) {
      const Side& target = kSides[t];
      const std::string name = client.name + " -> " + target.name;
      const ChatPayload p = ClientPayload(client.protocol, Fixture(client.client));
      auto req = ResolveWireFormat(target.name).BuildChat(Input(), p);
      ASSERT_TRUE(req.has_value()) << name << ": " << req.error().message();
      auto body = json::Document::Parse(req->Body);
      ASSERT_TRUE(body.has_value()) << name;
      got.push_back("== " + name);
      got.push_back(json::Encode(body->Root()));
      // This looks at top-level names only; nested members are covered by the golden text.
      for (auto m : body->Root().Members()) {
        EXPECT_TRUE(kDefined[t].contains(m.key)) << name << ": foreign member " << m.key;
      }
    }
  }
  // An ASSERT above leaves the test at once, so this line is reached only when all nine requests
  // were built. The order counts: clients in the outer loop, targets in the inner one.
  EXPECT_EQ(got, golden);
}

// A request is refused rather than sent with the restriction or tool quietly missing. The outcome
// depends on the pair: web_search_20250305 fails toward openai but passes to anthropic, and the
// limit of one call per turn fails for google but not for anthropic. With tools f and g declared,
// allowing only f is refused, while allowing g and f is accepted, as the order of the names does
// not matter.
TEST(Translate, RefusesWhatTheTargetCannotExpress) {
  struct Case {
    std::string name;
    ClientProtocol client;
    std::string target, body, error;  // error "" means accepted
  } cases[] = {
      {"a custom tool has no counterpart", ClientProtocol::OpenAI, "anthropic",
       R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"type":"custom","custom":{"name":"grep"}}]})",
       "tool bertipe \"custom\" tidak didukung oleh model ini"},
      {"a provider's server tool", ClientProtocol::Anthropic, "openai",
       R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"type":"web_search_20250305","name":"web_search"}]})",
       "tool bertipe \"web_search_20250305\" tidak didukung oleh model ini"},
      {"the same server tool to its own format", ClientProtocol::Anthropic, "anthropic",
       R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"type":"web_search_20250305","name":"web_search"}]})", ""},
      {"search grounding", ClientProtocol::Google, "anthropic",
       R"({"contents":[{"parts":[{"text":"hi"}]}],"tools":[{"googleSearch":{}}]})",
       "tool \"googleSearch\" tidak didukung oleh model ini"},
      {"one call per turn, from OpenAI", ClientProtocol::OpenAI, "google",
       R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"f"}}],"parallel_tool_calls":false})",
       "pembatasan satu panggilan tool per giliran tidak didukung oleh model ini"},
      {"one call per turn, from Anthropic", ClientProtocol::Anthropic, "google",
       R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"name":"f"}],"tool_choice":{"type":"auto","disable_parallel_tool_use":true}})",
       "pembatasan satu panggilan tool per giliran tidak didukung oleh model ini"},
      {"one call per turn where it exists", ClientProtocol::OpenAI, "anthropic",
       R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"f"}}],"parallel_tool_calls":false})",
       ""},
      {"a validated calling mode", ClientProtocol::Google, "openai",
       R"({"contents":[{"parts":[{"text":"hi"}]}],"tools":[{"functionDeclarations":[{"name":"f"}]}],"toolConfig":{"functionCallingConfig":{"mode":"VALIDATED"}}})",
       "mode \"VALIDATED\" tidak didukung oleh model ini"},
      {"a subset of the tools allowed", ClientProtocol::Google, "openai",
       R"({"contents":[{"parts":[{"text":"hi"}]}],"tools":[{"functionDeclarations":[{"name":"f"},{"name":"g"}]}],"toolConfig":{"functionCallingConfig":{"mode":"AUTO","allowedFunctionNames":["f"]}}})",
       "allowedFunctionNames tidak didukung oleh model ini"},
      {"every tool allowed restricts nothing", ClientProtocol::Google, "openai",
       R"({"contents":[{"parts":[{"text":"hi"}]}],"tools":[{"functionDeclarations":[{"name":"f"},{"name":"g"}]}],"toolConfig":{"functionCallingConfig":{"mode":"AUTO","allowedFunctionNames":["g","f"]}}})",
       ""},
      {"an allowed-tools choice", ClientProtocol::OpenAI, "anthropic",
       R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto","tools":[]}}})",
       "tool_choice bertipe \"allowed_tools\" tidak didukung oleh model ini"},
  };
  for (const auto& c : cases) {
    const ChatPayload p = ClientPayload(c.client, c.body);
    auto req = ResolveWireFormat(c.target).BuildChat(Input(), p);
    // Accepted rows check that a request is built, not what its body holds.
    if (c.error.empty()) {
      EXPECT_TRUE(req.has_value()) << c.name << ": " << req.error().message();
      continue;
    }
    ASSERT_FALSE(req.has_value()) << c.name;
    // The type sets this refusal apart from other build errors. Its text is meant for the caller
    // as it stands, so Message and message() must be equal, with no prefix added on the way.
    const auto* u = req.error().As<UntranslatableError>();
    ASSERT_NE(u, nullptr) << c.name;
    EXPECT_EQ(u->Message, c.error) << c.name;
    EXPECT_EQ(req.error().message(), c.error) << c.name;
  }
}

// The declaration is therefore made from the history: the name comes from the past call, and the
// schema is a bare {"type":"object"} because a call does not tell its tool's parameters. The
// tool_choice of none then keeps the model from calling a tool that the client did not offer this
// turn.
TEST(Translate, KeepsToolHistoryWithItsDeclarations) {
  // The client offers no tools this turn, but its history holds calls: the
  // Anthropic format refuses tool_use blocks whose tool is not declared.
  const ChatPayload p = ClientPayload(ClientProtocol::OpenAI, R"({"messages":[
    {"role":"user","content":"hi"},
    {"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":1}"}}]},
    {"role":"tool","tool_call_id":"call_1","content":"found"},
    {"role":"user","content":"thanks"}]})");
  auto req = ResolveWireFormat("anthropic").BuildChat(Input(), p);
  ASSERT_TRUE(req.has_value()) << req.error().message();
  // The client set no limit, so max_tokens is filled in with 4096, as Anthropic requires the
  // member. The arguments text {"q":1} becomes a JSON object, the tool message becomes a user
  // message with a tool_result block, and the empty assistant content leaves no text block behind.
  EXPECT_EQ(req->Body,
            R"({"model":"remote-model","max_tokens":4096,"messages":[{"role":"user","content":"hi"},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"call_1","name":"lookup","input":{"q":1}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"found"}]},)"
            R"({"role":"user","content":"thanks"}],"tools":[{"name":"lookup","input_schema":{"type":"object"}}],)"
            R"("tool_choice":{"type":"none"}})");
}

// The members prompt, suffix, echo and best_of belong to the old completions request and must not
// reach a chat endpoint. logprobs is dropped as well: it is a number there but a boolean in chat.
// max_tokens, temperature and n have a counterpart of the same name and are kept.
TEST(Translate, SendsALegacyPromptAsAUserMessage) {
  // The completions handler has turned the prompt into one user message.
  ChatPayload p = ClientPayload(ClientProtocol::OpenAI,
                                R"({"model":"m","prompt":"Say hi","suffix":"!","echo":true,"best_of":2,)"
                                R"("logprobs":3,"max_tokens":16,"temperature":0.2,"n":1})");
  // Legacy and the single message are set by hand here, in place of the handler; the client's body
  // itself has no messages member.
  p.Legacy = true;
  ChatMessage user;
  user.Role = "user";
  user.Content = "Say hi";
  p.Messages = {user};
  auto req = ResolveWireFormat("openai-compatible").BuildChat(Input(), p);
  ASSERT_TRUE(req.has_value()) << req.error().message();
  // The kept members stay in the client's order with the model id replaced, and messages, which
  // the client's body lacked, comes at the end.
  EXPECT_EQ(req->Body,
            R"({"model":"remote-model","max_tokens":16,"temperature":0.2,"n":1,)"
            R"("messages":[{"role":"user","content":"Say hi"}]})");
}

}  // namespace
}  // namespace qv::catalog
