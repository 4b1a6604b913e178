#include "gateway/answers.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "gateway/errors.hpp"

namespace qv::gateway {
namespace {

// Answers carry the time and fresh ids; tests compare with those masked.
std::string Mask(std::string s) {
  s = std::regex_replace(s, std::regex(R"("created":\d+)"), R"("created":T)");
  s = std::regex_replace(s, std::regex(R"((chatcmpl-|cmpl-|msg_|call_)[a-z0-9]{24})"), "$1ID");
  return s;
}

catalog::ChatResult Result(std::string id, std::string text, std::string finish) {
  catalog::ChatResult r;
  r.ID = std::move(id);
  r.Text = std::move(text);
  r.FinishReason = std::move(finish);
  return r;
}

TEST(WholeAnswers, EachProtocol) {
  catalog::ChatResult r = Result("up-1", "Hi <b>&", "");
  r.Reasoning = "think";
  r.ToolCalls.push_back({"", "get", "not json"});
  r.ToolCalls.push_back({"t2", "put", R"( {"n":12345678901234567890,"a":[1]} )"});
  const BilledTokens u{7, 3};
  EXPECT_EQ(Mask(openAIResult("m", u, r)),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hi <b>&","reasoning_content":"think","role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"not json","name":"get"},"id":"call_ID","type":"function"},)"
            R"({"function":{"arguments":" {\"n\":12345678901234567890,\"a\":[1]} ","name":"put"},"id":"t2","type":"function"}]}}],)"
            R"("created":T,"id":"up-1","model":"m","object":"chat.completion","usage":{"completion_tokens":3,"prompt_tokens":7,"total_tokens":10}})"
            "\n");
  EXPECT_EQ(Mask(anthropicResult("m", u, r)),
            R"({"content":[{"thinking":"think","type":"thinking"},{"text":"Hi <b>&","type":"text"},)"
            R"({"id":"call_ID","input":{},"name":"get","type":"tool_use"},{"id":"t2","input":{"a":[1],"n":12345678901234567890},"name":"put","type":"tool_use"}],)"
            R"("id":"msg_ID","model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":7,"output_tokens":3}})"
            "\n");
  // An Anthropic caller gets an Anthropic upstream's thinking blocks back as
  // given, in order, to return them in its next turn: signed thinking and
  // redacted thinking; the other callers have no place for either.
  r.ThinkingBlocks = {{"think", "sig-1", ""}, {"", "", "opaque-1"}, {"more", "sig-2", ""}};
  EXPECT_NE(anthropicResult("m", u, r).find(R"("content":[{"signature":"sig-1","thinking":"think","type":"thinking"},)"
                                            R"({"data":"opaque-1","type":"redacted_thinking"},)"
                                            R"({"signature":"sig-2","thinking":"more","type":"thinking"},)"
                                            R"({"text":"Hi <b>&","type":"text"})"),
            std::string::npos);
  for (const std::string& other : {openAIResult("m", u, r), googleResult("m", u, r), legacyResult("m", u, r)}) {
    EXPECT_EQ(other.find("sig-1"), std::string::npos);
    EXPECT_EQ(other.find("opaque-1"), std::string::npos);
  }
  EXPECT_EQ(Mask(googleResult("m", u, r)),
            R"({"candidates":[{"content":{"parts":[{"text":"think","thought":true},{"text":"Hi <b>&"},{"functionCall":{"args":{},"name":"get"}},)"
            R"({"functionCall":{"args":{"a":[1],"n":12345678901234567890},"name":"put"}}],"role":"model"},"finishReason":"STOP","index":0}],)"
            R"("modelVersion":"m","usageMetadata":{"candidatesTokenCount":3,"promptTokenCount":7,"totalTokenCount":10}})"
            "\n");
  EXPECT_EQ(Mask(legacyResult("m", u, r)),
            R"({"choices":[{"finish_reason":"stop","index":0,"logprobs":null,"text":"Hi <b>&"}],)"
            R"("created":T,"id":"cmpl-ID","model":"m","object":"text_completion","usage":{"completion_tokens":3,"prompt_tokens":7,"total_tokens":10}})"
            "\n");
}

TEST(WholeAnswers, GoogleTextSignatureReachesAGoogleCallerOnly) {
  catalog::ChatResult r = Result("", "Hi", "");
  r.TextSignature = "CiQC";
  r.ToolCalls.push_back({"", "get", "{}", "CiQB"});
  EXPECT_NE(googleResult("m", {}, r).find(R"("parts":[{"text":"Hi","thoughtSignature":"CiQC"},)"
                                          R"({"functionCall":{"args":{},"name":"get"},"thoughtSignature":"CiQB"}])"),
            std::string::npos)
      << googleResult("m", {}, r);
  // A signature that came on a part without text still goes back.
  r.Text.clear();
  EXPECT_NE(googleResult("m", {}, r).find(R"("parts":[{"text":"","thoughtSignature":"CiQC"},)"), std::string::npos);
  for (const std::string& other : {openAIResult("m", {}, r), anthropicResult("m", {}, r)}) {
    EXPECT_EQ(other.find("CiQC"), std::string::npos) << other;
  }
}

TEST(WholeAnswers, IdsAndFinishReasons) {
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
  EXPECT_EQ(APIErrorBody(Protocol::Anthropic, 409, "INVALID_REQUEST", "x"),
            R"({"error":{"message":"x","type":"api_error"},"type":"error"})"
            "\n");
  EXPECT_EQ(APIErrorBody(Protocol::Google, 409, "INVALID_REQUEST", "x"),
            R"({"error":{"code":409,"details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"INVALID_REQUEST"}],"message":"x","status":"INTERNAL"}})"
            "\n");
  struct Case {
    int status;
    const char* openai;
    const char* anthropic;
    const char* google;
  };
  const Case cases[] = {
      {400, "invalid_request_error", "invalid_request_error", "INVALID_ARGUMENT"},
      {402, "insufficient_quota", "invalid_request_error", "FAILED_PRECONDITION"},
      {404, "invalid_request_error", "not_found_error", "NOT_FOUND"},
      {429, "rate_limit_error", "rate_limit_error", "RESOURCE_EXHAUSTED"},
      {503, "api_error", "overloaded_error", "UNAVAILABLE"},
      {502, "api_error", "api_error", "INTERNAL"},
  };
  for (const auto& c : cases) {
    auto has = [](const std::string& body, const char* t) { return body.find(t) != std::string::npos; };
    EXPECT_TRUE(has(APIErrorBody(Protocol::OpenAI, c.status, "C", "m"), c.openai)) << c.status;
    EXPECT_TRUE(has(APIErrorBody(Protocol::Anthropic, c.status, "C", "m"), c.anthropic)) << c.status;
    EXPECT_TRUE(has(APIErrorBody(Protocol::Google, c.status, "C", "m"), c.google)) << c.status;
  }
}

TEST(ReservedPaths, Table) {
  for (const char* p : {"/files/abc", "/filesystem", "/responses", "/audio/speech", "/images/edits"}) {
    EXPECT_TRUE(v1ReservedPath(p)) << p;
  }
  for (const char* p : {"/audio", "/unknown", "/chat/completions", ""}) EXPECT_FALSE(v1ReservedPath(p)) << p;
  EXPECT_TRUE(googleReservedPath("/v1beta/models/m:embedContent"));
  EXPECT_TRUE(googleReservedPath("/v1beta/tunedModels/x"));
  EXPECT_TRUE(googleReservedPath("/v1beta/cachedContents"));
  EXPECT_FALSE(googleReservedPath("/v1beta/other"));
  EXPECT_EQ(googleMethod("/v1beta/models/a:b:generateContent"), ":generateContent");
  EXPECT_EQ(googleMethod("/v1beta/models/plain"), "");
}

}  // namespace
}  // namespace qv::gateway
