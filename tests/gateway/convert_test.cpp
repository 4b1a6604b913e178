/*
 * Checks how request bodies in the OpenAI, Anthropic and Google shapes become one
 * wire::ChatPayload, and how many prompt tokens that payload is estimated at. The tests climb from
 * readers of a single JSON value, through system text and body decoding, to whole converters and
 * then the estimate that takes their result. Refusals from the converters are compared by their
 * full message, so rewording one there means changing its row here. Tests share no state: bodies
 * are literals, parsed afresh where they are used.
 */
#include "gateway/convert.hpp"

#include <gtest/gtest.h>

namespace qv::gateway {
namespace {

// Uses EXPECT because gtest's fatal ASSERT needs a function returning void. The text is printed on
// failure, since the caller's line alone would not tell which table row was bad.
json::Document Doc(std::string_view text) {
  auto d = json::Document::Parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return std::move(*d);
}

// Runs four readers over the same value, so a row fixes how one JSON value looks as each type.
// Integers come from leading digits in a string: " 12abc" skips the space, stops at the letter and
// gives 12. Numbers must be plain integers to be read as one, so 4096.5 and 1e3 give 0, not 4096
// or 1000. As booleans, the string "TRUE" counts whatever its case, but the number 1 does not.
TEST(ValueReaders, Table) {
  struct Case {
    const char* json;
    std::string str;
    std::int64_t i;
    // Empty means the value is not a JSON number, which a plain 0.0 could not tell apart from a
    // real zero.
    std::optional<double> f;
    bool b;
  };
  const Case cases[] = {
      {R"("abc")", "abc", 0, std::nullopt, false},
      {R"(" 12abc")", " 12abc", 12, std::nullopt, false},
      {R"("-7")", "-7", -7, std::nullopt, false},
      {R"("TRUE")", "TRUE", 0, std::nullopt, true},
      {"300", "300", 300, 300.0, false},
      {"4096.5", "4096.5", 0, 4096.5, false},
      {"1e3", "1e3", 0, 1000.0, false},
      {"0.7", "0.7", 0, 0.7, false},
      {"true", "true", 0, std::nullopt, true},
      {"1", "1", 1, 1.0, false},
      {"null", "", 0, std::nullopt, false},
      {"{}", "", 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto d = Doc(c.json);
    EXPECT_EQ(asString(d.Root()), c.str) << c.json;
    EXPECT_EQ(asInt(d.Root()), c.i) << c.json;
    // Equality is exact, with no tolerance: 0.7 must parse to the same double as the literal in
    // the table.
    EXPECT_EQ(asFloatPtr(d.Root()), c.f) << c.json;
    EXPECT_EQ(asBool(d.Root()), c.b) << c.json;
  }
}

// Elements that read as empty text are dropped, so "" and null vanish from the list while 7 stays
// as "7". A lone string is taken as a list of one, unless it is empty.
TEST(ValueReaders, StringSliceAndFirstInt) {
  auto d = Doc(R"({"a":["x","",7,null],"b":"one","c":"","d":{},"m1":0,"m2":300})");
  EXPECT_EQ(asStringSlice(d.Root().Find("a")), (std::vector<std::string>{"x", "7"}));
  EXPECT_EQ(asStringSlice(d.Root().Find("b")), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(asStringSlice(d.Root().Find("c")).empty());
  EXPECT_TRUE(asStringSlice(d.Root().Find("d")).empty());
  // Zero counts as not given: m1 is present but 0, so the search goes on to m2 and returns 300.
  // When no name yields a value the result is 0 as well.
  EXPECT_EQ(firstInt(d.Root(), {"m1", "m2"}), 300);
  EXPECT_EQ(firstInt(d.Root(), {"missing"}), 0);
}

// A block without a type and a bare string in the list both count as text. A part with no text
// adds no empty line either: "Hel", an image part and "lo" give one line feed, not two.
TEST(SystemText, AnthropicAndGoogleJoinWithLineFeeds) {
  auto a = Doc(R"({"s":[{"type":"text","text":"A"},{"text":"B"},"C"]})");
  EXPECT_EQ(anthropicSystem(a.Root().Find("s")), "A\nB");
  auto g = Doc(R"({"s":{"parts":[{"text":"Hel"},{"inlineData":{}},{"text":"lo"}]}})");
  EXPECT_EQ(googleSystem(g.Root().Find("s")), "Hel\nlo");
  EXPECT_EQ(googleSystem(g.Root().Find("missing")), "");
}

// A body of null has a message of its own. Other wrong types, such as [1,2], share the prefix of
// text that does not parse, and what follows that prefix is left unchecked because it differs by
// case.
TEST(Decode, Errors) {
  EXPECT_EQ(decodeJSONObject("null").error().message(), "body JSON harus berupa objek");
  for (const char* bad : {"[1,2]", "{\"model\": ", "", "\"x\""}) {
    auto r = decodeJSONObject(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("body JSON tidak valid: ")) << bad;
  }
  EXPECT_TRUE(decodeJSONObject(R"({"a":1})").has_value());
}

// A row breaks one rule and keeps the rest valid, so the message can come from that rule alone.
// The model is passed beside the body, which is why no body here names one. A conversation of only
// system messages is refused as empty because those move to System and leave no message behind.
TEST(Converters, RefusalsTable) {
  struct Case {
    const char* name;
    int kind;  // 0 OpenAI, 1 Anthropic, 2 Google
    std::string model;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"openai no model", 0, "", R"({"messages":[{"role":"user","content":"hi"}]})", "field `model` wajib diisi"},
      {"openai only system", 0, "m", R"({"messages":[{"role":"system","content":"x"}]})",
       "field `messages` tidak boleh kosong"},
      {"openai messages a string", 0, "m", R"({"messages":"hi"})", "field `messages` tidak boleh kosong"},
      {"anthropic no model", 1, "", R"({"messages":[{"role":"user","content":"hi"}]})", "field `model` wajib diisi"},
      {"anthropic empty", 1, "m", R"({"messages":[]})", "field `messages` tidak boleh kosong"},
      {"google empty", 2, "m", R"({"contents":[]})", "field `contents` tidak boleh kosong"},
      {"google missing", 2, "m", R"({})", "field `contents` tidak boleh kosong"},
      // One answer goes back, without token probabilities: asking for more
      // is refused, not billed for what never arrives.
      {"openai two choices", 0, "m", R"({"messages":[{"role":"user","content":"hi"}],"n":2})",
       "field `n` lebih dari 1 tidak didukung: gateway mengirim satu jawaban"},
      {"openai logprobs", 0, "m", R"({"messages":[{"role":"user","content":"hi"}],"logprobs":true})",
       "field `logprobs` tidak didukung: gateway tidak mengembalikan logprobs"},
      {"openai top logprobs", 0, "m", R"({"messages":[{"role":"user","content":"hi"}],"top_logprobs":3})",
       "field `logprobs` tidak didukung: gateway tidak mengembalikan logprobs"},
      {"google two candidates", 2, "m", R"({"contents":[{"parts":[{"text":"hi"}]}],"generationConfig":{"candidateCount":2}})",
       "field `generationConfig.candidateCount` lebih dari 1 tidak didukung: gateway mengirim satu jawaban"},
      {"google logprobs", 2, "m",
       R"({"contents":[{"parts":[{"text":"hi"}]}],"generationConfig":{"responseLogprobs":true,"logprobs":2}})",
       "field `generationConfig.responseLogprobs` tidak didukung: gateway tidak mengembalikan logprobs"},
  };
  for (const auto& c : cases) {
    Result<wire::ChatPayload> r = c.kind == 0   ? payloadFromOpenAI(c.model, Doc(c.body))
                                     : c.kind == 1 ? payloadFromAnthropic(c.model, Doc(c.body))
                                                   : payloadFromGoogle(c.model, Doc(c.body));
    // Has to be fatal: error() may be read only when there is no value. It also ends the test, so
    // rows after a wrongly accepted body are not run.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(Converters, OneAnswerAsked) {
  // What asks for the single answer the gateway gives is accepted.
  for (const char* body : {R"({"messages":[{"role":"user","content":"hi"}],"n":1,"logprobs":false})",
                           R"({"messages":[{"role":"user","content":"hi"}],"n":null,"top_logprobs":0})"}) {
    // Asking for nothing extra may be spelt out: false, null and a top_logprobs of 0 pass just
    // like a missing field.
    EXPECT_TRUE(payloadFromOpenAI("m", Doc(body)).has_value()) << body;
  }
  EXPECT_TRUE(payloadFromGoogle("m", Doc(R"({"contents":[{"parts":[{"text":"hi"}]}],"generationConfig":{"candidateCount":1}})"))
                  .has_value());
  // A legacy completion's own members that change the answer.
  struct Case {
    const char* body;
    // An empty text marks a body that must be accepted, as in the last row, where best_of, echo
    // and suffix hold values that change nothing.
    const char* error;
  } legacy[] = {
      {R"({"messages":[{"role":"user","content":"hi"}],"logprobs":3})",
       "field `logprobs` tidak didukung: gateway tidak mengembalikan logprobs"},
      {R"({"messages":[{"role":"user","content":"hi"}],"best_of":2})", "field `best_of` tidak didukung"},
      {R"({"messages":[{"role":"user","content":"hi"}],"echo":true})", "field `echo` tidak didukung"},
      {R"({"messages":[{"role":"user","content":"hi"}],"suffix":"!"})", "field `suffix` tidak didukung"},
      {R"({"messages":[{"role":"user","content":"hi"}],"best_of":1,"echo":false,"suffix":""})", ""},
  };
  for (const auto& c : legacy) {
    // The third argument marks a legacy completion. There logprobs is a count, 3 in the first row,
    // where the chat bodies above use a boolean.
    auto r = payloadFromOpenAI("m", Doc(c.body), true);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.has_value()) << c.body;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.body;
  }
}

// Packs loosely typed values into one body to fix which are taken and which are dropped. A stream
// of "TRUE" is accepted, but a top_p of "0.9" is left unset because floats are read from JSON
// numbers alone. The max_completion_tokens of 0 counts as absent, so the limit comes from
// max_tokens, 300.
TEST(Converters, OpenAIFields) {
  auto p = payloadFromOpenAI("m", Doc(R"({"model":"m","stream":"TRUE","max_completion_tokens":0,"max_tokens":300,
    "temperature":0.5,"top_p":"0.9","stop":["a","",7],"tools":[{"type":"function"}],"response_format":{"type":"json_object"},
    "messages":[{"role":"developer","content":"D"},{"role":"system","content":"S"},{"role":"user","content":"hi"}]})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Protocol, wire::ClientProtocol::OpenAI);
  EXPECT_TRUE(p->Stream);
  // Developer and system messages both move here, in body order with a blank line between, which
  // leaves the user message as the single entry in Messages.
  EXPECT_EQ(p->System, "D\n\nS");
  ASSERT_EQ(p->Messages.size(), 1u);
  EXPECT_EQ(p->MaxTokens, 300);
  EXPECT_EQ(p->Temperature, 0.5);
  EXPECT_FALSE(p->TopP.has_value());
  EXPECT_EQ(p->Stop, (std::vector<std::string>{"a", "7"}));
  EXPECT_TRUE(p->Tools.has_value());
  EXPECT_FALSE(p->ToolChoice.has_value());
  EXPECT_TRUE(p->ResponseFormat.has_value());
  // The parsed body travels with the payload, so fields without a member of their own can still be
  // read later.
  EXPECT_EQ(p->Raw.Root().Find("model").GetString(), "m");
}

TEST(Converters, AnthropicAndGoogleFields) {
  auto a = payloadFromAnthropic("m", Doc(R"({"max_tokens":-1,"system":"sys","stop_sequences":"END",
    "messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Protocol, wire::ClientProtocol::Anthropic);
  // The converter does not refuse a limit of -1 but replaces it with 4096; refusing bad limits is
  // the work of callerOutputLimit.
  EXPECT_EQ(a->MaxTokens, 4096);
  EXPECT_EQ(a->System, "sys");
  EXPECT_EQ(a->Stop, (std::vector<std::string>{"END"}));
  ASSERT_EQ(a->Messages.size(), 1u);
  EXPECT_EQ(a->Messages[0].Content, "hi");

  // A generationConfig that is not an object is treated as holding no settings, so the call still
  // converts and MaxTokens stays 0.
  auto g = payloadFromGoogle("gm", Doc(R"({"generationConfig":"x","contents":[{"role":"model",
    "parts":[{"text":"Hel"},{"inlineData":{"data":"AA=="}},{"text":"lo"}]},{"parts":[{"text":"q"}]}]})"));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Protocol, wire::ClientProtocol::Google);
  ASSERT_EQ(g->Messages.size(), 2u);
  EXPECT_EQ(g->Messages[0].Role, "assistant");
  // Message parts are joined with nothing between them, unlike the parts of a system text, which
  // googleSystem joins with a line feed.
  EXPECT_EQ(g->Messages[0].Content, "Hello");
  // A content without a role is taken as the user's.
  EXPECT_EQ(g->Messages[1].Role, "user");
  EXPECT_EQ(g->MaxTokens, 0);
  EXPECT_FALSE(g->Stream);

  auto g2 = payloadFromGoogle("gm", Doc(R"({"generationConfig":{"maxOutputTokens":77,"stopSequences":["x"]},
    "contents":[{"parts":[{"text":"q"}]}]})"));
  ASSERT_TRUE(g2.has_value());
  EXPECT_EQ(g2->MaxTokens, 77);
  EXPECT_EQ(g2->Stop, (std::vector<std::string>{"x"}));
}

TEST(Converters, LegacyPromptBecomesOneUserMessage) {
  // This step must come before the converter, which reads messages and not prompt.
  auto body = legacyWithMessages(Doc(R"({"model":"m","prompt":"Say <hi>","max_tokens":5})"));
  ASSERT_TRUE(body.has_value());
  auto p = payloadFromOpenAI("m", std::move(*body), true);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Legacy);
  ASSERT_EQ(p->Messages.size(), 1u);
  EXPECT_EQ(p->Messages[0].Role, "user");
  EXPECT_EQ(p->Messages[0].Content, "Say <hi>");
  EXPECT_EQ(p->MaxTokens, 5);

  // "messages" wins over "prompt", even when null; an array prompt adds nothing.
  auto kept = legacyWithMessages(Doc(R"({"prompt":"p","messages":null})"));
  // A null member is still found, with kind Null, whereas the check on the array prompt below
  // expects no member at all.
  EXPECT_EQ(kept->Root().Find("messages").kind(), json::Kind::Null);
  auto arr = legacyWithMessages(Doc(R"({"prompt":["p"]})"));
  EXPECT_FALSE(arr->Root().Find("messages"));
}

// Text costs a token per four characters, rounded up, and a message costs 4 more. So "hello" is 2
// + 4 = 6, and an empty message still adds 4, giving 10.
TEST(Estimate, PromptTokens) {
  wire::ChatPayload p;
  p.Messages.push_back({.Role = "user", .Content = "hello"});
  EXPECT_EQ(estimatePromptTokens(p), 6);
  p.Messages.push_back({.Role = "assistant", .Content = ""});
  EXPECT_EQ(estimatePromptTokens(p), 10);
  p.System = "12345678";
  p.Messages[1].ToolCalls.push_back({"id", "abcd", R"({"a":1})"});
  // Rounding is done per text, not on the sum. The system's 8 characters give 2, the messages 6
  // and 4, and the tool call 1 for its name, 2 for 7 characters of arguments and 4 of its own, 19
  // in total. The call's id adds nothing.
  EXPECT_EQ(estimatePromptTokens(p), 2 + 6 + 4 + (1 + 2 + 4));
}

TEST(Estimate, TokenCountsAreWhatTheHoldIsFor) {
  // The count endpoints read a body as the call would: the same system,
  // messages, images and tools, so a caller sizing its prompt sees what it
  // will be held for. The tools' JSON text counts like any prompt text.
  const std::string tools = R"([{"name":"read_file","description":"Reads a file.","input_schema":{"type":"object"}}])";
  const std::string anthropic = R"({"model":"m","max_tokens":5,"system":"Be terse.","messages":[)"
                                R"({"role":"user","content":[{"type":"text","text":"What is this?"},)"
                                R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0K"}}]}],)"
                                R"("tools":)" + tools + "}";
  auto held = payloadFromAnthropic("m", Doc(anthropic));
  ASSERT_TRUE(held.has_value());
  // The system's 9 characters give 3, the question's 13 give 4 plus 4 for the message, and the
  // image costs a flat kImageTokens whatever its data. Adding 3 before dividing by 4 rounds the
  // tools up. Their length is taken from the literal, so the converter must not respace that JSON.
  // The max_tokens of 5 plays no part.
  const std::int64_t want = 3 + (4 + 4) + kImageTokens + (static_cast<std::int64_t>(tools.size()) + 3) / 4;
  EXPECT_EQ(estimatePromptTokens(*held), want);
  EXPECT_EQ(estimatePromptTokens(anthropicCountPayload(Doc(anthropic).Root())), want);

  const std::string google_tools = R"([{"functionDeclarations":[{"name":"read_file"}]}])";
  const std::string contents = R"({"contents":[{"role":"user","parts":[{"text":"hello"}]}],"tools":)" + google_tools +
                               R"(,"systemInstruction":{"parts":[{"text":"Be terse."}]}})";
  auto google = payloadFromGoogle("m", Doc(contents));
  ASSERT_TRUE(google.has_value());
  const std::int64_t google_want = 3 + (2 + 4) + (static_cast<std::int64_t>(google_tools.size()) + 3) / 4;
  EXPECT_EQ(estimatePromptTokens(*google), google_want);
  // countTokens takes the contents at the top or as a whole request.
  EXPECT_EQ(estimatePromptTokens(googleCountPayload(Doc(contents).Root())), google_want);
  // Wraps the same request in an outer object; the estimate must not change with the wrapping.
  EXPECT_EQ(estimatePromptTokens(googleCountPayload(Doc(R"({"generateContentRequest":)" + contents + "}").Root())),
            google_want);
}

}  // namespace
}  // namespace qv::gateway
