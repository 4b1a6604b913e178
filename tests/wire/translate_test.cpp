// Requests built for an upstream of another format than the client's: only
// members the target defines, tools and tool history translated, and what
// cannot be translated refused with a message for the caller.
#include <gtest/gtest.h>

#include <set>

#include "wire/fixtures.hpp"
#include "wire/format.hpp"

namespace qv::wire {
namespace {

using testing::ClientPayload;
using testing::Fixture;
using testing::Lines;

// One chat format seen from both ends: as a client, through protocol and its body fixture, and as
// a target, through the name given to ResolveWireFormat.
struct Side {
  ClientProtocol protocol;
  std::string name;    // as the golden file and the registry name it
  std::string client;  // the client body fixture of this format
};

// The order is part of the test. kDefined is read with the same index, and translate.golden lists
// its pairs in this order, so a new or moved side must change in all three places.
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

// Reasoning is left at its default here; the thinking test sets it for each case. The model id is
// the one that must replace the client's own in the bodies compared below.
WireFormatInput Input() {
  WireFormatInput in;
  in.BaseURL = "https://upstream.example.test";
  in.APIKey = "key";
  in.RemoteModelID = "remote-model";
  return in;
}

// Two checks run over the nine pairs of client and target. The golden listing catches any change
// in a translated body, and the kDefined sets catch a member the target does not know, even when
// someone has put that member into the golden file.
TEST(Translate, BuildsOnlyWhatTheTargetDefines) {
  // translate.golden: for each client format and target, a line naming them,
  // then the body sent upstream (compacted: a client's own members keep
  // the spacing of the fixture). A client of the target's own format gets
  // its whole body, every member it sent, with only the model swapped.
  const std::vector<std::string> golden = Lines(Fixture("translate.golden"));
  std::vector<std::string> got;
  for (const auto& client : kSides) {
    // An index instead of a range loop, because t also selects the target's set in kDefined.
    for (std::size_t t = 0; t < std::size(kSides); ++t) {
      const Side& target = kSides[t];
      const std::string name = client.name + " -> " + target.name;
      const ChatPayload p = ClientPayload(client.protocol, Fixture(client.client));
      auto req = ResolveWireFormat(target.name).BuildChat(Input(), p);
      // Stops the whole test, as the body of a refused request cannot be read. The golden
      // comparison at the end is then not reached, so the pair named here is the first to look at.
      ASSERT_TRUE(req.has_value()) << name << ": " << req.error().message();
      auto body = json::Document::Parse(req->Body);
      ASSERT_TRUE(body.has_value()) << name;
      got.push_back("== " + name);
      // Each pair adds two lines, the heading and the body, so the nine pairs make 18 lines. A
      // line break inside a body would shift the lines after it, which is why the body is written
      // again from its parsed form and not copied.
      got.push_back(json::Encode(body->Root()));
      for (auto m : body->Root().Members()) {
        // Only top-level members are looked up; what lies below them is covered by the golden
        // lines. The less<> comparison of the sets allows a lookup by key without building a
        // std::string first.
        EXPECT_TRUE(kDefined[t].contains(m.key)) << name << ": foreign member " << m.key;
      }
    }
  }
  // Compared once after both loops, so the order of the pairs counts as much as their bodies.
  EXPECT_EQ(got, golden);
}

// Each case gives a client body and a target that cannot express part of it. The accepted cases
// mark where a refusal ends: a server tool may go to its own format, one call per turn may go to
// Anthropic though not to Google, and an allowed list naming both declared tools, in either order,
// restricts nothing. Messages speak in neutral terms, so an image in Google's "model" turn is
// reported for "assistant", and content is named by the label its reader gave it.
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
      {"a tool only code may call", ClientProtocol::Anthropic, "openai",
       R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"name":"f","input_schema":{"type":"object"},"allowed_callers":["code_execution_20250825"]}]})",
       "tool dengan allowed_callers tanpa \"direct\" tidak didukung oleh model ini"},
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
      {"seed has no Anthropic counterpart", ClientProtocol::OpenAI, "anthropic",
       R"({"messages":[{"role":"user","content":"hi"}],"seed":7})", "seed tidak didukung oleh model ini"},
      {"a penalty has no Anthropic counterpart", ClientProtocol::Google, "anthropic",
       R"({"contents":[{"parts":[{"text":"hi"}]}],"generationConfig":{"presencePenalty":0.5}})",
       "presence_penalty tidak didukung oleh model ini"},
      {"JSON without a schema has no Anthropic counterpart", ClientProtocol::OpenAI, "anthropic",
       R"({"messages":[{"role":"user","content":"hi"}],"response_format":{"type":"json_object"}})",
       "keluaran JSON tanpa schema (dari format openai) tidak didukung oleh model ini"},
      {"an enum answer", ClientProtocol::Google, "openai",
       R"({"contents":[{"parts":[{"text":"hi"}]}],"generationConfig":{"responseMimeType":"text/x.enum"}})",
       "responseMimeType \"text/x.enum\" tidak didukung oleh model ini"},
      {"content cached at Google", ClientProtocol::Google, "openai",
       R"({"contents":[{"parts":[{"text":"hi"}]}],"cachedContent":"cachedContents/abc"})",
       "field `cachedContent` tidak didukung oleh model ini"},
      {"audio out", ClientProtocol::OpenAI, "google",
       R"({"messages":[{"role":"user","content":"hi"}],"modalities":["text","audio"],"audio":{"voice":"alloy","format":"wav"}})",
       "field `audio` tidak didukung oleh model ini"},
      {"an audio part", ClientProtocol::OpenAI, "anthropic",
       R"({"messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AAA","format":"wav"}}]}]})",
       "konten bertipe \"input_audio\" tidak didukung oleh model ini"},
      {"a document", ClientProtocol::Anthropic, "openai",
       R"({"messages":[{"role":"user","content":[{"type":"document","source":{"type":"text","data":"x"}}]}]})",
       "konten bertipe \"document\" tidak didukung oleh model ini"},
      {"an image in a tool result", ClientProtocol::Anthropic, "openai",
       R"({"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"shot","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA"}}]}]}],"tools":[{"name":"shot","input_schema":{"type":"object"}}]})",
       "konten bertipe \"tool_result image\" tidak didukung oleh model ini"},
      {"a file kept at the provider", ClientProtocol::Google, "anthropic",
       R"({"contents":[{"parts":[{"fileData":{"mimeType":"image/png","fileUri":"gs://bucket/a.png"}}]}]})",
       "gambar dari URL \"gs://bucket/a.png\" tidak didukung oleh model ini"},
      {"an image in the model's turn", ClientProtocol::Google, "openai",
       R"({"contents":[{"parts":[{"text":"hi"}]},{"role":"model","parts":[{"inlineData":{"mimeType":"image/png","data":"AAA"}}]}]})",
       "gambar pada pesan \"assistant\" tidak didukung oleh model ini"},
      {"an allowed-tools choice", ClientProtocol::OpenAI, "anthropic",
       R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto","tools":[]}}})",
       "tool_choice bertipe \"allowed_tools\" tidak didukung oleh model ini"},
  };
  // The payload is read without complaint even in the refused cases: the readers keep what they
  // cannot express as a labelled part or in the raw body, and the refusal comes from BuildChat,
  // which is the first to know the target.
  for (const auto& c : cases) {
    const ChatPayload p = ClientPayload(c.client, c.body);
    auto req = ResolveWireFormat(c.target).BuildChat(Input(), p);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // request that was built.
      EXPECT_TRUE(req.has_value()) << c.name << ": " << req.error().message();
      // An accepted case ends here, as the checks below expect an error.
      continue;
    }
    ASSERT_FALSE(req.has_value()) << c.name;
    // The type matters as much as the text: As finds UntranslatableError, which lets a caller tell
    // a request that cannot be expressed from other failures. The pointer is null for another kind
    // of error, hence the check before it is used.
    const auto* u = req.error().As<UntranslatableError>();
    ASSERT_NE(u, nullptr) << c.name;
    EXPECT_EQ(u->Message, c.error) << c.name;
    // The general message must equal the typed one, so no prefix is added on the way out and the
    // caller reads exactly this sentence.
    EXPECT_EQ(req.error().message(), c.error) << c.name;
  }
}

// The body built for the target, or the error's text.
std::string Built(ClientProtocol client, const std::string& target, std::string_view body) {
  // Success and refusal both come back as one string. Tests that search the result for a piece
  // then fail with the refusal in their output and need no check of their own. A test that expects
  // a piece to be absent should also look for one that is present, since an error text lacks both.
  const ChatPayload p = ClientPayload(client, body);
  auto req = ResolveWireFormat(target).BuildChat(Input(), p);
  return req ? req->Body : "error: " + req.error().message();
}

// An inline image is taken apart and put together again: "data:image/png;base64,iVBORw0K" gives
// the type image/png and the data iVBORw0K, which Anthropic and Google take as separate members
// and OpenAI as one data URL. A web address passes as it is, and for Google it becomes a fileUri
// without a mimeType, since the OpenAI client gave none.
TEST(Translate, CarriesImagesToEveryFormat) {
  // Each client's image (base64 data, and a web URL where the client has
  // one) in the target's own shape, in its place among the texts.
  struct Case {
    std::string name;
    ClientProtocol client;
    std::string body;
    // Each expected piece holds the complete array of parts, brackets included, so a part that is
    // lost, added or moved breaks the match. The rest of the body is not compared.
    std::string openai, anthropic, google;  // what the target's user turn holds
  } cases[] = {
      {"openai data URL", ClientProtocol::OpenAI,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"What is this?"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0K"}}]}]})",
       R"("content":[{"type":"text","text":"What is this?"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0K"}}])",
       R"("content":[{"type":"text","text":"What is this?"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0K"}}])",
       R"("parts":[{"text":"What is this?"},{"inlineData":{"mimeType":"image/png","data":"iVBORw0K"}}])"},
      {"openai web URL", ClientProtocol::OpenAI,
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://img.example/cat.jpg"}},{"type":"text","text":"Cat?"}]}]})",
       R"("content":[{"type":"image_url","image_url":{"url":"https://img.example/cat.jpg"}},{"type":"text","text":"Cat?"}])",
       R"("content":[{"type":"image","source":{"type":"url","url":"https://img.example/cat.jpg"}},{"type":"text","text":"Cat?"}])",
       R"("parts":[{"fileData":{"fileUri":"https://img.example/cat.jpg"}},{"text":"Cat?"}])"},
      {"anthropic base64", ClientProtocol::Anthropic,
       R"({"max_tokens":10,"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/4A"}},{"type":"text","text":"What is this?"}]}]})",
       R"("content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/4A"}},{"type":"text","text":"What is this?"}])",
       R"("content":[{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/4A"}},{"type":"text","text":"What is this?"}])",
       R"("parts":[{"inlineData":{"mimeType":"image/jpeg","data":"/9j/4A"}},{"text":"What is this?"}])"},
      {"google inline data", ClientProtocol::Google,
       R"({"contents":[{"role":"user","parts":[{"text":"What is this?"},{"inlineData":{"mimeType":"image/webp","data":"UklGR"}}]}]})",
       R"("content":[{"type":"text","text":"What is this?"},{"type":"image_url","image_url":{"url":"data:image/webp;base64,UklGR"}}])",
       R"("content":[{"type":"text","text":"What is this?"},{"type":"image","source":{"type":"base64","media_type":"image/webp","data":"UklGR"}}])",
       R"("parts":[{"text":"What is this?"},{"inlineData":{"mimeType":"image/webp","data":"UklGR"}}])"},
  };
  for (const auto& c : cases) {
    // The first entry names its type, from which the element type of the list is deduced; the two
    // bare pairs after it rely on that. The client's own format is among the targets, and there
    // the piece is found in the client's own spelling, so the case bodies must be written without
    // extra spaces.
    for (const auto& [target, want] : {std::pair<std::string, std::string>{"openai", c.openai},
                                       {"anthropic", c.anthropic},
                                       {"google", c.google}}) {
      const std::string body = Built(c.client, target, c.body);
      EXPECT_NE(body.find(want), std::string::npos) << c.name << " -> " << target << ": " << body;
    }
  }
}

// Follows answer schemas and sampling values from each client to a target that has a place for
// them. The place differs: response_format for OpenAI, output_config.format for Anthropic, and
// responseMimeType with responseJsonSchema for Google. A schema name exists only on the OpenAI
// side, so "count" is dropped on the way out and "response" is filled in for clients that have
// none.
TEST(Translate, CarriesStructuredOutputAndSamplingWhereTheTargetHasThem) {
  // Spliced into both the client bodies and the expected pieces, which shows that the schema
  // travels unchanged. The Google dialect case writes the same schema with OBJECT and INTEGER and
  // must still arrive as this text, so type names are lowered and the order of the members is
  // kept.
  const std::string schema = R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})";
  struct Case {
    std::string name;
    ClientProtocol client;
    std::string target, body;
    // Pieces that end with the closing brace of their object also prove that nothing follows
    // inside it. For the json_object case, generationConfig holds responseMimeType and no schema
    // member.
    std::vector<std::string> want;  // pieces of the built body
  } cases[] = {
      {"json_schema to Anthropic", ClientProtocol::OpenAI, "anthropic",
       R"({"messages":[{"role":"user","content":"hi"}],"response_format":{"type":"json_schema","json_schema":{"name":"count","strict":true,"schema":)" + schema + "}}}",
       {R"("output_config":{"format":{"type":"json_schema","schema":)" + schema + "}}"}},
      {"json_schema to Google", ClientProtocol::OpenAI, "google",
       R"({"messages":[{"role":"user","content":"hi"}],"seed":7,"frequency_penalty":0.5,"response_format":{"type":"json_schema","json_schema":{"name":"count","schema":)" + schema + "}}}",
       {R"("generationConfig":{"seed":7,"frequencyPenalty":0.5,"responseMimeType":"application/json","responseJsonSchema":)" + schema + "}"}},
      {"json_object to Google", ClientProtocol::OpenAI, "google",
       R"({"messages":[{"role":"user","content":"hi"}],"response_format":{"type":"json_object"}})",
       {R"("generationConfig":{"responseMimeType":"application/json"})"}},
      {"Anthropic output format and top_k to Google", ClientProtocol::Anthropic, "google",
       R"({"max_tokens":5,"messages":[{"role":"user","content":"hi"}],"top_k":40,"output_config":{"format":{"type":"json_schema","schema":)" + schema + "}}}",
       {R"("generationConfig":{"maxOutputTokens":5,"topK":40,"responseMimeType":"application/json","responseJsonSchema":)" + schema + "}"}},
      {"Anthropic beta output format to OpenAI", ClientProtocol::Anthropic, "openai",
       R"({"max_tokens":5,"messages":[{"role":"user","content":"hi"}],"output_format":{"type":"json_schema","schema":)" + schema + "}}",
       {R"("response_format":{"type":"json_schema","json_schema":{"name":"response","schema":)" + schema + "}}"}},
      {"Google schema dialect to OpenAI", ClientProtocol::Google, "openai",
       R"({"contents":[{"parts":[{"text":"hi"}]}],"generationConfig":{"seed":3,"responseMimeType":"application/json","responseSchema":{"type":"OBJECT","properties":{"n":{"type":"INTEGER"}},"required":["n"]}}})",
       {R"("seed":3)", R"("response_format":{"type":"json_schema","json_schema":{"name":"response","schema":)" + schema + "}}"}},
      {"Google JSON schema and topK to Anthropic", ClientProtocol::Google, "anthropic",
       R"({"contents":[{"parts":[{"text":"hi"}]}],"generationConfig":{"topK":20,"responseMimeType":"application/json","responseJsonSchema":)" + schema + "}}",
       {R"("top_k":20)", R"("output_config":{"format":{"type":"json_schema","schema":)" + schema + "}}"}},
      {"Google JSON without schema to OpenAI", ClientProtocol::Google, "openai",
       R"({"contents":[{"parts":[{"text":"hi"}]}],"generationConfig":{"responseMimeType":"application/json"}})",
       {R"("response_format":{"type":"json_object"})"}},
  };
  for (const auto& c : cases) {
    const std::string body = Built(c.client, c.target, c.body);
    // A case may list several pieces that lie apart in the body, such as the seed and
    // response_format; their order is not checked.
    for (const auto& piece : c.want) {
      EXPECT_NE(body.find(piece), std::string::npos) << c.name << ": " << body << "\nwant " << piece;
    }
  }
}

// What a built body asks of the model's thinking, in the target's own
// members: "-" when it asks nothing.
std::string ThinkingOf(const std::string& target, const std::string& body) {
  // Turns the thinking members into one short line that a table can compare: name=JSON, joined by
  // a space, as in thinking={"type":"adaptive"} effort="low". Reading only the target's own
  // members means that an ask left behind in another format's words shows up as "-" and not as a
  // match.
  auto doc = json::Document::Parse(body);
  if (!doc) return "not JSON: " + body;
  const json::Value root = doc->Root();
  std::string out;
  auto add = [&](std::string_view name, json::Value v) {
    // A member that is not in the body gives an empty value and adds nothing, so the line tells an
    // absent member from one that is present with a value such as 0 or false.
    if (!v) return;
    if (!out.empty()) out += " ";
    out += std::string(name) + "=" + json::Encode(v);
  };
  // The names are compared exactly. A case must say "openai" and not "openai-compatible", or none
  // of the branches runs and the result is "-" whatever the body holds.
  if (target == "openai") add("reasoning_effort", root.Find("reasoning_effort"));
  if (target == "anthropic") {
    add("thinking", root.Find("thinking"));
    // The lookup goes on through a missing output_config and ends in an empty value, which add
    // skips, so a body with thinking alone needs no extra check.
    add("effort", root.Find("output_config").Find("effort"));
  }
  if (target == "google") add("thinkingConfig", root.Find("generationConfig").Find("thinkingConfig"));
  return out.empty() ? "-" : out;
}

// The rows fix how the scales meet. Budgets become efforts by size: 2048 is low, 10000 medium,
// 20000 and 32000 high. Where scales differ in length, the nearest step is used: max becomes
// xhigh, minimal becomes low for Anthropic, and xhigh becomes HIGH for Google. A Google budget of
// -1 pairs with Anthropic's adaptive type, and a budget of 512 is raised to 1024.
TEST(Translate, CarriesThinkingAndEffortToTheTargetsOwnMembers) {
  // Each client's thinking and effort asks, for a target model that
  // reasons, written in the target's words; for one that does not, an
  // optional ask is served without thinking and a budget refused.
  const std::string anthropic_head = R"({"max_tokens":40000,"messages":[{"role":"user","content":"hi"}],)";
  // The three heads are unfinished JSON, and each case adds the rest with the closing braces. The
  // OpenAI and Anthropic heads stop after a comma, so a case adds members of the top level.
  const std::string openai_head = R"({"messages":[{"role":"user","content":"hi"}],)";
  // This head stops before the value of generationConfig, so a case adds that object and then one
  // more brace for the body.
  const std::string google_head = R"({"contents":[{"parts":[{"text":"hi"}]}],"generationConfig":)";
  struct Case {
    std::string name;
    ClientProtocol client;
    std::string target;
    // Whether the target model can think, passed on through WireFormatInput. It decides between
    // translating an ask, dropping it and refusing it. An ask that no format knows, such as the
    // effort "turbo", is refused even when this is false.
    bool reasoning;
    std::string body;
    // A refusal names the field in the client's own words: thinking.budget_tokens for an Anthropic
    // client, generationConfig.thinkingConfig.thinkingBudget for a Google one. The value "-" means
    // that the request was built and asks nothing of the model's thinking.
    std::string want;  // ThinkingOf the built body, or "error: " and the refusal
  } cases[] = {
      // Anthropic clients (a coding agent's adaptive thinking and effort).
      {"adaptive, thoughts omitted, high effort", ClientProtocol::Anthropic, "openai", true,
       anthropic_head + R"("thinking":{"type":"adaptive","display":"omitted"},"output_config":{"effort":"high"}})",
       R"(reasoning_effort="high")"},
      {"adaptive alone is the model's own choice", ClientProtocol::Anthropic, "openai", true,
       anthropic_head + R"("thinking":{"type":"adaptive"}})", "-"},
      {"a small budget", ClientProtocol::Anthropic, "openai", true,
       anthropic_head + R"("thinking":{"type":"enabled","budget_tokens":2048}})", R"(reasoning_effort="low")"},
      {"a middle budget", ClientProtocol::Anthropic, "openai", true,
       anthropic_head + R"("thinking":{"type":"enabled","budget_tokens":10000}})", R"(reasoning_effort="medium")"},
      {"a large budget", ClientProtocol::Anthropic, "openai", true,
       anthropic_head + R"("thinking":{"type":"enabled","budget_tokens":32000}})", R"(reasoning_effort="high")"},
      {"the highest effort", ClientProtocol::Anthropic, "openai", true,
       anthropic_head + R"("output_config":{"effort":"max"}})", R"(reasoning_effort="xhigh")"},
      {"switched off is the format's default", ClientProtocol::Anthropic, "openai", true,
       anthropic_head + R"("thinking":{"type":"disabled"}})", "-"},
      {"a budget to Google", ClientProtocol::Anthropic, "google", true,
       anthropic_head + R"("thinking":{"type":"enabled","budget_tokens":2048}})",
       R"(thinkingConfig={"thinkingBudget":2048,"includeThoughts":true})"},
      {"adaptive with thoughts omitted to Google", ClientProtocol::Anthropic, "google", true,
       anthropic_head + R"("thinking":{"type":"adaptive","display":"omitted"}})",
       R"(thinkingConfig={"thinkingBudget":-1,"includeThoughts":false})"},
      {"adaptive with an effort to Google", ClientProtocol::Anthropic, "google", true,
       anthropic_head + R"("thinking":{"type":"adaptive"},"output_config":{"effort":"medium"}})",
       R"(thinkingConfig={"thinkingLevel":"MEDIUM","includeThoughts":true})"},
      {"a budget with an effort has no Google counterpart", ClientProtocol::Anthropic, "google", true,
       anthropic_head + R"("thinking":{"type":"enabled","budget_tokens":2048},"output_config":{"effort":"low"}})",
       "error: thinking dengan budget bersama output_config.effort tidak didukung oleh model ini"},
      // OpenAI clients.
      {"an effort to Anthropic", ClientProtocol::OpenAI, "anthropic", true,
       openai_head + R"("reasoning_effort":"low"})", R"(thinking={"type":"adaptive"} effort="low")"},
      {"minimal effort to Anthropic", ClientProtocol::OpenAI, "anthropic", true,
       openai_head + R"("reasoning_effort":"minimal"})", R"(thinking={"type":"adaptive"} effort="low")"},
      {"no reasoning to Anthropic", ClientProtocol::OpenAI, "anthropic", true,
       openai_head + R"("reasoning_effort":"none"})", "-"},
      {"an effort to Google", ClientProtocol::OpenAI, "google", true,
       openai_head + R"("reasoning_effort":"xhigh"})", R"(thinkingConfig={"thinkingLevel":"HIGH"})"},
      {"no reasoning to Google", ClientProtocol::OpenAI, "google", true,
       openai_head + R"("reasoning_effort":"none"})", R"(thinkingConfig={"thinkingBudget":0})"},
      // Google clients (a coding agent's thoughts without a budget).
      {"thoughts if any to Anthropic", ClientProtocol::Google, "anthropic", true,
       google_head + R"({"thinkingConfig":{"includeThoughts":true}}})", "-"},
      {"a budget below Anthropic's smallest", ClientProtocol::Google, "anthropic", true,
       google_head + R"({"maxOutputTokens":4096,"thinkingConfig":{"thinkingBudget":512,"includeThoughts":true}}})",
       R"(thinking={"type":"enabled","budget_tokens":1024,"display":"summarized"})"},
      {"the model's own budget to Anthropic", ClientProtocol::Google, "anthropic", true,
       google_head + R"({"thinkingConfig":{"thinkingBudget":-1}}})", R"(thinking={"type":"adaptive"})"},
      {"a level to Anthropic", ClientProtocol::Google, "anthropic", true,
       google_head + R"({"thinkingConfig":{"thinkingLevel":"LOW","includeThoughts":false}}})",
       R"(thinking={"type":"adaptive","display":"omitted"} effort="low")"},
      {"thoughts if any to OpenAI", ClientProtocol::Google, "openai", true,
       google_head + R"({"thinkingConfig":{"includeThoughts":true}}})", "-"},
      {"a level in lower case to OpenAI", ClientProtocol::Google, "openai", true,
       google_head + R"({"thinkingConfig":{"thinkingLevel":"high"}}})", R"(reasoning_effort="high")"},
      {"a budget as text to OpenAI", ClientProtocol::Google, "openai", true,
       google_head + R"({"thinkingConfig":{"thinkingBudget":"20000"}}})", R"(reasoning_effort="high")"},
      {"thinking off to OpenAI", ClientProtocol::Google, "openai", true,
       google_head + R"({"thinkingConfig":{"thinkingBudget":0}}})", R"(reasoning_effort="none")"},
      // A model that does not reason.
      {"optional asks are served without thinking", ClientProtocol::Anthropic, "openai", false,
       anthropic_head + R"("thinking":{"type":"adaptive","display":"omitted"},"output_config":{"effort":"high"}})", "-"},
      {"an effort is served without thinking", ClientProtocol::OpenAI, "google", false,
       openai_head + R"("reasoning_effort":"high"})", "-"},
      {"thoughts if any are served without thinking", ClientProtocol::Google, "anthropic", false,
       google_head + R"({"thinkingConfig":{"includeThoughts":true,"thinkingBudget":-1}}})", "-"},
      {"an Anthropic budget is refused", ClientProtocol::Anthropic, "openai", false,
       anthropic_head + R"("thinking":{"type":"enabled","budget_tokens":2048}})",
       "error: field `thinking.budget_tokens` tidak didukung: model ini tidak mendukung thinking"},
      {"a Google budget is refused", ClientProtocol::Google, "anthropic", false,
       google_head + R"({"thinkingConfig":{"thinkingBudget":1024}}})",
       "error: field `generationConfig.thinkingConfig.thinkingBudget` tidak didukung: model ini tidak mendukung "
       "thinking"},
      // What no format knows is refused whatever the model.
      {"an unknown effort", ClientProtocol::OpenAI, "anthropic", false, openai_head + R"("reasoning_effort":"turbo"})",
       "error: reasoning_effort \"turbo\" tidak didukung oleh model ini"},
      {"an unknown thinking type", ClientProtocol::Anthropic, "google", true,
       anthropic_head + R"("thinking":{"type":"deep"}})",
       "error: field `thinking` bertipe \"deep\" tidak didukung oleh model ini"},
      {"an unknown display", ClientProtocol::Anthropic, "google", true,
       anthropic_head + R"("thinking":{"type":"adaptive","display":"full"}})",
       "error: thinking.display \"full\" tidak didukung oleh model ini"},
      {"a budget that is no whole number", ClientProtocol::Google, "openai", true,
       google_head + R"({"thinkingConfig":{"thinkingBudget":1.5}}})",
       "error: generationConfig.thinkingConfig.thinkingBudget 1.5 tidak didukung oleh model ini"},
      {"a budget and a level together", ClientProtocol::Google, "openai", true,
       google_head + R"({"thinkingConfig":{"thinkingBudget":1024,"thinkingLevel":"LOW"}}})",
       "error: thinkingBudget dan thinkingLevel tidak boleh dipakai bersamaan"},
      {"earlier thinking cleared is carried", ClientProtocol::Anthropic, "openai", true,
       anthropic_head + R"("context_management":{"edits":[{"type":"clear_thinking_20251015","keep":"all"}]}})", "-"},
      {"earlier tool results cleared is not", ClientProtocol::Anthropic, "openai", true,
       anthropic_head + R"("context_management":{"edits":[{"type":"clear_tool_uses_20250919"}]}})",
       "error: context_management dengan edit bertipe \"clear_tool_uses_20250919\" tidak didukung oleh model ini"},
  };
  for (const auto& c : cases) {
    const ChatPayload p = ClientPayload(c.client, c.body);
    // Built cannot be used in this test, because it gives no way to set Reasoning.
    WireFormatInput in = Input();
    in.Reasoning = c.reasoning;
    auto req = ResolveWireFormat(c.target).BuildChat(in, p);
    // A body is reduced to its thinking members while an error is kept whole, so both kinds of
    // result fit the one want column.
    const std::string got = req ? ThinkingOf(c.target, req->Body) : "error: " + req.error().message();
    EXPECT_EQ(got, c.want) << c.name;
    if (!req) {
      // Each refusal in the table must be the typed one, including the error for a budget and a
      // level given together, which is a conflict within the request and not a gap in the target.
      EXPECT_NE(req.error().As<UntranslatableError>(), nullptr) << c.name;
    }
  }
}

// Unlike the seed or a penalty, which are refused when the target lacks them, top_k is only a
// hint: the request is still built, and OmittedHints reports what was left out.
TEST(Translate, LeavesOutASamplingHintTheTargetHasNoKnobFor) {
  // top_k has no OpenAI counterpart: the call goes without it and the
  // answer names it in the caller's own words. Where the target has it, it
  // travels and nothing is named.
  struct Case {
    ClientProtocol client;
    // The omitted name follows the client's format and not the target's: an Anthropic client reads
    // "top_k", a Google client "generationConfig.topK". It is empty where the hint travels.
    std::string target, body, piece, omitted;  // piece: in the built body, or "" for none
  } cases[] = {
      {ClientProtocol::Anthropic, "openai", R"({"max_tokens":9,"messages":[{"role":"user","content":"hi"}],"top_k":40})",
       "", "top_k"},
      {ClientProtocol::Google, "openai-compatible",
       R"({"contents":[{"parts":[{"text":"hi"}]}],"generationConfig":{"topK":64,"topP":0.95}})", "", "generationConfig.topK"},
      {ClientProtocol::Google, "anthropic", R"({"contents":[{"parts":[{"text":"hi"}]}],"generationConfig":{"topK":64}})",
       R"("top_k":64)", ""},
      {ClientProtocol::Anthropic, "google", R"({"max_tokens":9,"messages":[{"role":"user","content":"hi"}],"top_k":40})",
       R"("topK":40)", ""},
      {ClientProtocol::Anthropic, "anthropic", R"({"max_tokens":9,"messages":[{"role":"user","content":"hi"}],"top_k":40})",
       R"("top_k":40)", ""},
  };
  for (const auto& c : cases) {
    const std::string name = c.body + " -> " + c.target;
    const ChatPayload p = ClientPayload(c.client, c.body);
    // The same format object serves both the build and OmittedHints below, so the report concerns
    // the very target the body was made for.
    const WireFormat& target = ResolveWireFormat(c.target);
    auto req = target.BuildChat(Input(), p);
    ASSERT_TRUE(req.has_value()) << name << ": " << req.error().message();
    if (c.piece.empty()) {
      // The two searches cover both spellings, top_k and topK, so a hint copied under the client's
      // name is caught as well as a translated one. The topP in the Google case does not match
      // either of them.
      EXPECT_EQ(req->Body.find("op_k"), std::string::npos) << name << ": " << req->Body;
      EXPECT_EQ(req->Body.find("opK"), std::string::npos) << name << ": " << req->Body;
    } else {
      EXPECT_NE(req->Body.find(c.piece), std::string::npos) << name << ": " << req->Body;
    }
    // OmittedHints works from the payload and the target, not from the built body, so a change to
    // what BuildChat leaves out must be made there as well or the two will disagree.
    EXPECT_EQ(OmittedHints(p, target), c.omitted) << name;
  }
}

// Sends the same two tools with two histories. In the first nothing has been called, so only
// "read" may be declared; in the second the history holds a call to "later", and that call brings
// its declaration back despite defer_loading.
TEST(Translate, KeepsADeferredToolOutOfSightUntilTheHistoryCallsIt) {
  // A deferred tool is not shown to the model until the provider's tool
  // search loads it; no other format has that search.
  const std::string tools =
      R"("tools":[{"name":"read","input_schema":{"type":"object"}},)"
      R"({"name":"later","input_schema":{"type":"object"},"defer_loading":true}])";
  const std::string fresh = R"({"max_tokens":9,"messages":[{"role":"user","content":"hi"}],)" + tools + "}";
  // Differs from fresh only in its messages: a call with the id t1 and the result that answers it.
  // The tools text is the same string, so any change in the declarations comes from the history.
  const std::string called =
      R"({"max_tokens":9,"messages":[{"role":"user","content":"hi"},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"later","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}],)" + tools + "}";
  for (const std::string target : {"openai", "google"}) {
    const std::string before = Built(ClientProtocol::Anthropic, target, fresh);
    // Finding "read" first gives the next check its meaning. Without it, a refused request or one
    // without tools would also lack "later" and seem to pass.
    EXPECT_NE(before.find(R"("name":"read")"), std::string::npos) << target << ": " << before;
    EXPECT_EQ(before.find(R"("name":"later")"), std::string::npos) << target << ": " << before;
    // Called in the history: declared, so the history holds.
    const std::string after = Built(ClientProtocol::Anthropic, target, called);
    const std::string declared = target == "openai" ? R"("function":{"name":"later")" : R"({"name":"later","parameters)";
    EXPECT_NE(after.find(declared), std::string::npos) << target << ": " << after;
  }
}

// The top-level system text and the later system message take different routes for the two
// targets. For OpenAI the first becomes the leading message and the second keeps its place after
// "hi"; for Google both leave the turns and are joined with a blank line.
TEST(Translate, CarriesInstructionsGivenAmongTheTurns) {
  // An Anthropic caller may give a system message after a user turn: an
  // OpenAI upstream takes it where it stands; Google has only its system
  // instruction, which gets it after the leading system text, never as a
  // user turn.
  const ChatPayload p = ClientPayload(ClientProtocol::Anthropic,
                                      R"({"max_tokens":9,"system":"Be terse.","messages":[{"role":"user","content":"hi"},)"
                                      R"({"role":"system","content":[{"type":"text","text":"Now in Indonesian."}]}]})");
  // Built takes text, so the raw JSON of the payload is passed back and read a second time. The
  // piece covers the whole messages array, which fixes the order of the three entries and turns
  // the text block of the later one into a plain string.
  EXPECT_NE(Built(ClientProtocol::Anthropic, "openai", p.Raw.Root().Raw()).find(
                R"("messages":[{"role":"system","content":"Be terse."},{"role":"user","content":"hi"},)"
                R"({"role":"system","content":"Now in Indonesian."}])"),
            std::string::npos);
  auto req = ResolveWireFormat("google").BuildChat(Input(), p);
  ASSERT_TRUE(req.has_value()) << req.error().message();
  // The whole body is compared, so contents is shown to hold the user's "hi" and nothing else. The
  // joined text is "Be terse.", a blank line and "Now in Indonesian.", in the order in which the
  // client gave them.
  EXPECT_EQ(req->Body,
            R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],)"
            R"("systemInstruction":{"parts":[{"text":"Be terse.\n\nNow in Indonesian."}]},)"
            R"("generationConfig":{"maxOutputTokens":9}})");
}

// The missing declaration is made up from the history: the name comes from the call, and the
// schema is the bare {"type":"object"}, since the history does not say which arguments the tool
// takes.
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
  // The arguments arrive as JSON text and leave as the object {"q":1}, and the tool result becomes
  // a block in a user turn. The empty assistant text gives no block of its own. max_tokens, which
  // Anthropic requires, is filled in as 4096 because the client sent none. A tool_choice of "none"
  // keeps the model from calling a tool that is declared only for the sake of the history.
  EXPECT_EQ(req->Body,
            R"({"model":"remote-model","max_tokens":4096,"messages":[{"role":"user","content":"hi"},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"call_1","name":"lookup","input":{"q":1}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"found"}]},)"
            R"({"role":"user","content":"thanks"}],"tools":[{"name":"lookup","input_schema":{"type":"object"}}],)"
            R"("tool_choice":{"type":"none"}})");
}

// Although client and target share a format here, the body cannot simply pass through: the old
// completions request has members that the chat request lacks or defines otherwise.
TEST(Translate, SendsALegacyPromptAsAUserMessage) {
  // The completions handler has turned the prompt into one user message.
  ChatPayload p = ClientPayload(ClientProtocol::OpenAI,
                                R"({"model":"m","prompt":"Say hi","suffix":"!","echo":true,"best_of":2,)"
                                R"("logprobs":3,"max_tokens":16,"temperature":0.2,"n":1})");
  // Set by hand because the body alone does not mark the request as a legacy one. The flag has to
  // go together with the replaced Messages below, since the raw body holds a prompt and no
  // messages to send.
  p.Legacy = true;
  ChatMessage user;
  user.Role = "user";
  user.Content = "Say hi";
  p.Messages = {user};
  auto req = ResolveWireFormat("openai-compatible").BuildChat(Input(), p);
  ASSERT_TRUE(req.has_value()) << req.error().message();
  // Only max_tokens, temperature and n survive, with the model replaced and the messages added
  // last. The prompt, suffix, echo and best_of have no place in a chat request. logprobs exists in
  // both but is a number in the old format and a boolean in chat, so the 3 is left out instead of
  // being sent with the wrong type.
  EXPECT_EQ(req->Body,
            R"({"model":"remote-model","max_tokens":16,"temperature":0.2,"n":1,)"
            R"("messages":[{"role":"user","content":"Say hi"}]})");
}

}  // namespace
}  // namespace qv::wire
