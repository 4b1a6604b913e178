// The output limits callers name, and the bodies that may write cache
// entries: a limit the gateway cannot hold credit for is refused, never
// relayed or held as if absent.
#include "gateway/limits.hpp"

#include <gtest/gtest.h>

#include "gateway/convert.hpp"

namespace qv::gateway {
namespace {

using P = wire::ClientProtocol;

// Bodies here must be valid JSON, so that a refusal comes from reading the limit and not from the
// parser.
json::Document LimitBody(std::string_view text) {
  auto d = json::Document::Parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return std::move(*d);
}

// Accepts integers from 1 to 2147483647, the largest 32-bit signed value; one more is refused. The
// number must also be written as an integer: 10.0 and 1e9 are refused though their values are
// whole. Null counts as absent for OpenAI and Google but is refused for Anthropic, where a missing
// field still passes. OpenAI's two fields are both checked, so a good max_tokens of 5 does not
// excuse a max_completion_tokens of 0.
TEST(CallerOutputLimit, ReadsPositiveIntegersAndRefusesTheRest) {
  struct Case {
    P proto;
    const char* body;
    std::optional<std::int64_t> limit;  // when read
    const char* refused_field;          // when refused
  };
  const Case cases[] = {
      {P::OpenAI, R"({})", std::nullopt, nullptr},
      {P::OpenAI, R"({"max_tokens":10})", 10, nullptr},
      {P::OpenAI, R"({"max_completion_tokens":10})", 10, nullptr},
      {P::OpenAI, R"({"max_completion_tokens":10,"max_tokens":20})", 20, nullptr},
      {P::OpenAI, R"({"max_tokens":null})", std::nullopt, nullptr},
      {P::OpenAI, R"({"max_tokens":2147483647})", 2147483647, nullptr},
      {P::OpenAI, R"({"max_tokens":0})", std::nullopt, "max_tokens"},
      {P::OpenAI, R"({"max_tokens":-1})", std::nullopt, "max_tokens"},
      {P::OpenAI, R"({"max_tokens":1.5})", std::nullopt, "max_tokens"},
      {P::OpenAI, R"({"max_tokens":10.0})", std::nullopt, "max_tokens"},
      {P::OpenAI, R"({"max_tokens":"10"})", std::nullopt, "max_tokens"},
      {P::OpenAI, R"({"max_tokens":1e9})", std::nullopt, "max_tokens"},
      {P::OpenAI, R"({"max_tokens":2147483648})", std::nullopt, "max_tokens"},
      {P::OpenAI, R"({"max_tokens":99999999999999999999})", std::nullopt, "max_tokens"},
      {P::OpenAI, R"({"max_tokens":true})", std::nullopt, "max_tokens"},
      {P::OpenAI, R"({"max_tokens":[5]})", std::nullopt, "max_tokens"},
      {P::OpenAI, R"({"max_completion_tokens":0,"max_tokens":5})", std::nullopt, "max_completion_tokens"},
      {P::OpenAI, R"({"max_completion_tokens":5,"max_tokens":-5})", std::nullopt, "max_tokens"},
      {P::Anthropic, R"({})", std::nullopt, nullptr},
      {P::Anthropic, R"({"max_tokens":1024})", 1024, nullptr},
      {P::Anthropic, R"({"max_tokens":null})", std::nullopt, "max_tokens"},
      {P::Anthropic, R"({"max_tokens":0})", std::nullopt, "max_tokens"},
      {P::Anthropic, R"({"max_tokens":"1024"})", std::nullopt, "max_tokens"},
      {P::Google, R"({})", std::nullopt, nullptr},
      {P::Google, R"({"generationConfig":null})", std::nullopt, nullptr},
      {P::Google, R"({"generationConfig":{"maxOutputTokens":77}})", 77, nullptr},
      {P::Google, R"({"generationConfig":{"maxOutputTokens":null}})", std::nullopt, nullptr},
      {P::Google, R"({"generationConfig":{"maxOutputTokens":1.5}})", std::nullopt, "generationConfig.maxOutputTokens"},
      {P::Google, R"({"generationConfig":{"maxOutputTokens":"10"}})", std::nullopt, "generationConfig.maxOutputTokens"},
      {P::Google, R"({"generationConfig":{"maxOutputTokens":-1}})", std::nullopt, "generationConfig.maxOutputTokens"},
  };
  for (const auto& c : cases) {
    const json::Document body = LimitBody(c.body);
    auto got = callerOutputLimit(c.proto, body.Root());
    if (c.refused_field != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.body;
      // The backticks are part of the search, so the message must name the field in full,
      // including the generationConfig prefix. The rest of the wording is free to change.
      EXPECT_NE(got.error().message().find(std::string("`") + c.refused_field + "`"), std::string::npos)
          << c.body << ": " << got.error().message();
    } else {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().message();
      // Both sides are optional here: an accepted body without a limit gives an empty value, which
      // differs from a refusal.
      EXPECT_EQ(*got, c.limit) << c.body;
    }
  }
}

TEST(CallerOutputLimit, CacheWritesAreSeenInAnthropicBodiesHoweverSpelt) {
  struct Case {
    P proto;
    const char* body;
    bool writes;
  };
  const Case cases[] = {
      {P::Anthropic, R"({"messages":[{"role":"user","content":"hi"}]})", false},
      {P::Anthropic, R"({"messages":[{"role":"user","content":"what is cache_control?"}]})", false},
      {P::Anthropic,
       R"({"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":"hi"}]})",
       true},
      {P::Anthropic, R"({"cache_control":{"type":"ephemeral"},"messages":[{"role":"user","content":"hi"}]})", true},
      {P::Anthropic,
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"\u00e9","cache\u005fcontrol":{"type":"ephemeral"}}]}]})",
       true},
      {P::Anthropic, R"({"messages":[{"role":"user","content":"\u00e9 cache_control"}]})", false},
      {P::OpenAI, R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi","cache_control":{}}]}]})", false},
  };
  for (const auto& c : cases) {
    // Filled by hand, without a converter: the protocol and the raw body are enough for the
    // answer.
    wire::ChatPayload p;
    p.Protocol = c.proto;
    p.Raw = LimitBody(c.body);
    EXPECT_EQ(asksCacheWrites(p), c.writes) << c.body;
  }
}

}  // namespace
}  // namespace qv::gateway
