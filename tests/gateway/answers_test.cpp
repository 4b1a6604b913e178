/*
 * Pins down the JSON that one upstream result becomes for OpenAI, Anthropic, Google and legacy
 * text completion callers, together with the error bodies and the path checks. The answer tests
 * build a wire::ChatResult with Result(), hand it to the renderers with a BilledTokens, and
 * compare either the whole text or a telling piece of it. Whole answers pass through Mask() first,
 * since the time and fresh ids change from run to run. The expected texts depend on keys in
 * alphabetical order and on a closing newline, so a change of either in the renderers shows up
 * here.
 */
#include "gateway/answers.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "gateway/errors.hpp"

namespace qv::gateway {
namespace {

// Answers carry the time and fresh ids; tests compare with those masked.
std::string Mask(std::string s) {
  s = std::regex_replace(s, std::regex(R"("created":\d+)"), R"("created":T)");
  // Matches a known prefix followed by 24 lower-case letters or digits, so a generated call id
  // becomes call_ID while ids given by the test, such as up-1 or t2, stay visible and are compared
  // as they are.
  s = std::regex_replace(s, std::regex(R"((chatcmpl-|cmpl-|msg_|call_)[a-z0-9]{24})"), "$1ID");
  return s;
}

wire::ChatResult Result(std::string id, std::string text, std::string finish) {
  wire::ChatResult r;
  r.ID = std::move(id);
  r.Text = std::move(text);
  r.FinishReason = std::move(finish);
  return r;
}

TEST(WholeAnswers, EachProtocol) {
  wire::ChatResult r = Result("up-1", "Hi <b>&", "");
  r.Reasoning = "think";
  // The empty id makes the renderers that write call ids generate one. The arguments do not parse,
  // so OpenAI callers get them back as the string they were, while Anthropic and Google callers,
  // whose format wants an object, get {}.
  r.ToolCalls.push_back({"", "get", "not json"});
  // The number is above the signed 64-bit maximum of 9223372036854775807 and would lose digits as
  // a double, so it shows that arguments are carried over exactly. The outer spaces survive in
  // OpenAI's string form and vanish where the arguments are written as an object, with a sorted
  // before n.
  r.ToolCalls.push_back({"t2", "put", R"( {"n":12345678901234567890,"a":[1]} )"});
  const BilledTokens u{7, 3};
  // An empty finish reason reads as stop even though there are tool calls. The upstream id is
  // kept, and the total is 7 + 3 = 10.
  EXPECT_EQ(Mask(openAIResult("m", u, r)),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hi <b>&","reasoning_content":"think","role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"not json","name":"get"},"id":"call_ID","type":"function"},)"
            R"({"function":{"arguments":" {\"n\":12345678901234567890,\"a\":[1]} ","name":"put"},"id":"t2","type":"function"}]}}],)"
            R"("created":T,"id":"up-1","model":"m","object":"chat.completion","usage":{"completion_tokens":3,"prompt_tokens":7,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":10}})"
            "\n");
  // The id up-1 lacks the msg_ prefix, so a fresh one takes its place. With no ThinkingBlocks set,
  // Reasoning becomes a single thinking block without a signature.
  EXPECT_EQ(Mask(anthropicResult("m", u, r)),
            R"({"content":[{"thinking":"think","type":"thinking"},{"text":"Hi <b>&","type":"text"},)"
            R"({"id":"call_ID","input":{},"name":"get","type":"tool_use"},{"id":"t2","input":{"a":[1],"n":12345678901234567890},"name":"put","type":"tool_use"}],)"
            R"("id":"msg_ID","model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message",)"
            R"("usage":{"cache_creation":{"ephemeral_1h_input_tokens":0,"ephemeral_5m_input_tokens":0},"cache_creation_input_tokens":0,)"
            R"("cache_read_input_tokens":0,"input_tokens":7,"output_tokens":3}})"
            "\n");
  // An Anthropic caller gets an Anthropic upstream's thinking blocks back as
  // given, in order, to return them in its next turn: signed thinking and
  // redacted thinking; the other callers have no place for either.
  r.ThinkingBlocks = {{"think", "sig-1", ""}, {"", "", "opaque-1"}, {"more", "sig-2", ""}};
  // Once ThinkingBlocks is filled it stands in for Reasoning: the content opens with the three
  // blocks and goes straight on to the text, so "think" is not written a second time. An entry
  // with just the third field becomes redacted_thinking.
  EXPECT_NE(anthropicResult("m", u, r).find(R"("content":[{"signature":"sig-1","thinking":"think","type":"thinking"},)"
                                            R"({"data":"opaque-1","type":"redacted_thinking"},)"
                                            R"({"signature":"sig-2","thinking":"more","type":"thinking"},)"
                                            R"({"text":"Hi <b>&","type":"text"})"),
            std::string::npos);
  for (const std::string& other : {openAIResult("m", u, r), googleResult("m", u, r), legacyResult("m", u, r)}) {
    EXPECT_EQ(other.find("sig-1"), std::string::npos);
    EXPECT_EQ(other.find("opaque-1"), std::string::npos);
  }
  // Function calls carry no id here, not even the t2 that the result holds, and the reasoning goes
  // out as a text part marked as thought.
  EXPECT_EQ(Mask(googleResult("m", u, r)),
            R"({"candidates":[{"content":{"parts":[{"text":"think","thought":true},{"text":"Hi <b>&"},{"functionCall":{"args":{},"name":"get"}},)"
            R"({"functionCall":{"args":{"a":[1],"n":12345678901234567890},"name":"put"}}],"role":"model"},"finishReason":"STOP","index":0}],)"
            R"("modelVersion":"m","usageMetadata":{"candidatesTokenCount":3,"promptTokenCount":7,"totalTokenCount":10}})"
            "\n");
  // The legacy format holds plain text, so the reasoning and both tool calls are left out.
  EXPECT_EQ(Mask(legacyResult("m", u, r)),
            R"({"choices":[{"finish_reason":"stop","index":0,"logprobs":null,"text":"Hi <b>&"}],)"
            R"("created":T,"id":"cmpl-ID","model":"m","object":"text_completion","usage":{"completion_tokens":3,"prompt_tokens":7,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":10}})"
            "\n");
}

// The same billed usage in each caller's own fields: Anthropic's input
// leaves out the cache tokens, the OpenAI and Google prompt counts hold
// them, with the reads named as cached.
TEST(WholeAnswers, CacheFiguresInEachCallersOwnFields) {
  const wire::ChatResult r = Result("", "Hi", "stop");
  struct Case {
    const char* name;
    // In order: input, output, cache reads, cache writes, and the part of those writes kept for an
    // hour. In the first case the OpenAI and Google prompt count is 10 + 40000 + 2000 = 42010 and
    // the total 42310 with the 300 of output; Anthropic's five-minute writes are 2000 - 500 =
    // 1500. In the second, 18 + 64 = 82 and 82 + 17 = 99.
    BilledTokens u;
    const char* openai;
    const char* anthropic;
    // Without cache reads the Google answer drops cachedContentTokenCount altogether, whereas the
    // OpenAI one still writes cached_tokens as 0.
    const char* google;
  } cases[] = {
      {"reads, writes and the hour's writes", {10, 300, 40000, 2000, 500},
       R"("usage":{"completion_tokens":300,"prompt_tokens":42010,"prompt_tokens_details":{"cached_tokens":40000},"total_tokens":42310})",
       R"("usage":{"cache_creation":{"ephemeral_1h_input_tokens":500,"ephemeral_5m_input_tokens":1500},)"
       R"("cache_creation_input_tokens":2000,"cache_read_input_tokens":40000,"input_tokens":10,"output_tokens":300})",
       R"("usageMetadata":{"cachedContentTokenCount":40000,"candidatesTokenCount":300,"promptTokenCount":42010,"totalTokenCount":42310})"},
      {"reads only (an OpenAI or Google upstream)", {18, 17, 64, 0, 0},
       R"("usage":{"completion_tokens":17,"prompt_tokens":82,"prompt_tokens_details":{"cached_tokens":64},"total_tokens":99})",
       R"("usage":{"cache_creation":{"ephemeral_1h_input_tokens":0,"ephemeral_5m_input_tokens":0},)"
       R"("cache_creation_input_tokens":0,"cache_read_input_tokens":64,"input_tokens":18,"output_tokens":17})",
       R"("usageMetadata":{"cachedContentTokenCount":64,"candidatesTokenCount":17,"promptTokenCount":82,"totalTokenCount":99})"},
      {"no cache", {5, 2, 0, 0, 0},
       R"("usage":{"completion_tokens":2,"prompt_tokens":5,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":7})",
       R"("usage":{"cache_creation":{"ephemeral_1h_input_tokens":0,"ephemeral_5m_input_tokens":0},)"
       R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":5,"output_tokens":2})",
       R"("usageMetadata":{"candidatesTokenCount":2,"promptTokenCount":5,"totalTokenCount":7})"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(openAIResult("m", c.u, r).find(c.openai), std::string::npos) << c.name << "\n" << openAIResult("m", c.u, r);
    // The legacy answer is held to the same usage text as the OpenAI one.
    EXPECT_NE(legacyResult("m", c.u, r).find(c.openai), std::string::npos) << c.name;
    EXPECT_NE(anthropicResult("m", c.u, r).find(c.anthropic), std::string::npos)
        << c.name << "\n" << anthropicResult("m", c.u, r);
    EXPECT_NE(googleResult("m", c.u, r).find(c.google), std::string::npos) << c.name << "\n" << googleResult("m", c.u, r);
  }
}

TEST(WholeAnswers, GoogleTextSignatureReachesAGoogleCallerOnly) {
  wire::ChatResult r = Result("", "Hi", "");
  r.TextSignature = "CiQC";
  // The fourth field is the call's own signature, separate from the one on the text.
  r.ToolCalls.push_back({"", "get", "{}", "CiQB"});
  // The closing bracket is part of the match, so a further part after the function call would fail
  // the test.
  EXPECT_NE(googleResult("m", {}, r).find(R"("parts":[{"text":"Hi","thoughtSignature":"CiQC"},)"
                                          R"({"functionCall":{"args":{},"name":"get"},"thoughtSignature":"CiQB"}])"),
            std::string::npos)
      << googleResult("m", {}, r);
  // A signature that came on a part without text still goes back.
  r.Text.clear();
  // The text part is written with an empty string here, since without the part the signature would
  // have nowhere to go.
  EXPECT_NE(googleResult("m", {}, r).find(R"("parts":[{"text":"","thoughtSignature":"CiQC"},)"), std::string::npos);
  for (const std::string& other : {openAIResult("m", {}, r), anthropicResult("m", {}, r)}) {
    EXPECT_EQ(other.find("CiQC"), std::string::npos) << other;
  }
}

TEST(WholeAnswers, IdsAndFinishReasons) {
  // An upstream id is kept when it already starts with the caller's own prefix. The test is on the
  // start of the id: chatcmpl-up contains cmpl- further in, yet a legacy caller gets a fresh id
  // instead.
  EXPECT_NE(legacyResult("m", {}, Result("cmpl-up", "", "")).find(R"("id":"cmpl-up")"), std::string::npos);
  EXPECT_EQ(legacyResult("m", {}, Result("chatcmpl-up", "", "")).find("chatcmpl-up"), std::string::npos);
  EXPECT_EQ(anthropicResult("m", {}, Result("up", "", "")).find(R"("id":"up")"), std::string::npos);
  EXPECT_NE(anthropicResult("m", {}, Result("msg_up", "", "")).find(R"("id":"msg_up")"), std::string::npos);

  struct Case {
    const char* reason;
    const char* openai;
    const char* anthropic;
    const char* google;
  };
  // A reason made of spaces counts as none. Google has no separate value for tool calls and gets
  // STOP, and content_filter reaches Anthropic callers unchanged.
  const Case cases[] = {
      {"", "stop", "end_turn", "STOP"},
      {"  ", "stop", "end_turn", "STOP"},
      {"length", "length", "max_tokens", "MAX_TOKENS"},
      {"tool_calls", "tool_calls", "tool_use", "STOP"},
      {"content_filter", "content_filter", "content_filter", "CONTENT_FILTER"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(finishReason(c.reason), c.openai) << c.reason;
    EXPECT_EQ(toAnthropicStop(c.reason), c.anthropic) << c.reason;
    EXPECT_EQ(toGoogleFinish(c.reason), c.google) << c.reason;
  }
}

TEST(ErrorBodies, EachProtocolAndStatus) {
  EXPECT_EQ(APIErrorBody(Protocol::OpenAI, 401, "INVALID_API_KEY", "Header Authorization: Bearer <API_KEY> wajib diisi."),
            R"({"error":{"code":"INVALID_API_KEY","message":"Header Authorization: Bearer <API_KEY> wajib diisi.","param":null,"type":"invalid_request_error"}})"
            "\n");
  // Status 409 has no type of its own, so it falls back to api_error here and to INTERNAL for
  // Google. Anthropic's body has no place for the code INVALID_REQUEST.
  EXPECT_EQ(APIErrorBody(Protocol::Anthropic, 409, "INVALID_REQUEST", "x"),
            R"({"error":{"message":"x","type":"api_error"},"type":"error"})"
            "\n");
  // The code field holds the numeric HTTP status, and the gateway's own code moves to the reason
  // in details.
  EXPECT_EQ(APIErrorBody(Protocol::Google, 409, "INVALID_REQUEST", "x"),
            R"({"error":{"code":409,"details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"INVALID_REQUEST"}],"message":"x","status":"INTERNAL"}})"
            "\n");
  struct Case {
    int status;
    const char* openai;
    const char* anthropic;
    const char* google;
  };
  // The protocols divide the statuses differently: 402 has its own type for OpenAI but is a plain
  // invalid request for Anthropic, and 503 differs from 502 for Anthropic and Google while OpenAI
  // calls both api_error.
  const Case cases[] = {
      {400, "invalid_request_error", "invalid_request_error", "INVALID_ARGUMENT"},
      {402, "insufficient_quota", "invalid_request_error", "FAILED_PRECONDITION"},
      {404, "invalid_request_error", "not_found_error", "NOT_FOUND"},
      {429, "rate_limit_error", "rate_limit_error", "RESOURCE_EXHAUSTED"},
      {503, "api_error", "overloaded_error", "UNAVAILABLE"},
      {502, "api_error", "api_error", "INTERNAL"},
  };
  for (const auto& c : cases) {
    // Searches the whole body, so the code and message passed below are single letters that cannot
    // be taken for an expected type.
    auto has = [](const std::string& body, const char* t) { return body.find(t) != std::string::npos; };
    EXPECT_TRUE(has(APIErrorBody(Protocol::OpenAI, c.status, "C", "m"), c.openai)) << c.status;
    EXPECT_TRUE(has(APIErrorBody(Protocol::Anthropic, c.status, "C", "m"), c.anthropic)) << c.status;
    EXPECT_TRUE(has(APIErrorBody(Protocol::Google, c.status, "C", "m"), c.google)) << c.status;
  }
}

TEST(ReservedPaths, Table) {
  // Shows how loosely paths match: /filesystem counts as reserved although no slash follows
  // /files, while /audio needs something after it, as the next loop checks.
  for (const char* p : {"/files/abc", "/filesystem", "/responses", "/audio/speech", "/images/edits"}) {
    EXPECT_TRUE(v1ReservedPath(p)) << p;
  }
  for (const char* p : {"/audio", "/unknown", "/chat/completions", ""}) EXPECT_FALSE(v1ReservedPath(p)) << p;
  EXPECT_TRUE(googleReservedPath("/v1beta/models/m:embedContent"));
  EXPECT_TRUE(googleReservedPath("/v1beta/tunedModels/x"));
  EXPECT_TRUE(googleReservedPath("/v1beta/cachedContents"));
  EXPECT_FALSE(googleReservedPath("/v1beta/other"));
  // The method starts at the last colon and keeps it, so a model name may hold colons itself:
  // a:b:generateContent gives :generateContent. A path without a colon gives an empty string.
  EXPECT_EQ(googleMethod("/v1beta/models/a:b:generateContent"), ":generateContent");
  EXPECT_EQ(googleMethod("/v1beta/models/plain"), "");
}

}  // namespace
}  // namespace qv::gateway
