// The output limit in a body relayed to an upstream of the caller's own
// format: the one the gateway holds credit for is always there (added
// where the caller named none, lowered in place where it named more), and
// everything else arrives as the caller sent it.
#include <gtest/gtest.h>

#include "wire/format.hpp"

namespace qv::wire {
namespace {

// A body in the upstream's own shape is edited, not rebuilt, and the lower of the two limits wins:
// 32000 against 16384 becomes 16384, while 7 against 50 stays 7. With both OpenAI names present
// each is judged alone, so under 150 the 100 stays and the 200 drops. A null limit counts as
// absent: the member is removed and the gateway's is appended.
TEST(WireLimits, TheHeldLimitIsAddedOrLoweredInPlace) {
  struct Case {
    const char* name;
    // States which API's shape Raw has. Each row pairs it with a format of the same shape, which
    // is the condition for relaying the body.
    ClientProtocol protocol;
    const char* format;
    const char* body;
    // The most output the gateway holds credit for. It may only lower what the caller asked for,
    // not raise it.
    std::int64_t limit;
    // Compared as text, so the position of a member matters as well as its value: a lowered limit
    // must stay where the caller put it.
    const char* want;
  };
  const Case cases[] = {
      {"openai: none named, the gateway's under the name every model takes", ClientProtocol::OpenAI, "openai",
       R"({"model":"m","messages":[]})", 50, R"({"model":"up","messages":[],"max_completion_tokens":50})"},
      {"openai: a caller's name and value within the limit stay", ClientProtocol::OpenAI, "openai",
       R"({"model":"m","max_tokens":7,"messages":[]})", 50, R"({"model":"up","max_tokens":7,"messages":[]})"},
      {"openai: above the model's limit, lowered where it stands", ClientProtocol::OpenAI, "openai-compatible",
       R"({"model":"m","max_tokens":32000,"messages":[],"temperature":0.5})", 16384,
       R"({"model":"up","max_tokens":16384,"messages":[],"temperature":0.5})"},
      {"openai: both names, each kept within the limit", ClientProtocol::OpenAI, "openai",
       R"({"max_completion_tokens":100,"max_tokens":200,"model":"m","messages":[]})", 150,
       R"({"max_completion_tokens":100,"max_tokens":150,"model":"up","messages":[]})"},
      {"openai: null names no limit", ClientProtocol::OpenAI, "openai", R"({"model":"m","max_tokens":null,"messages":[]})",
       50, R"({"model":"up","messages":[],"max_completion_tokens":50})"},
      {"anthropic: lowered in place", ClientProtocol::Anthropic, "anthropic",
       R"({"model":"m","max_tokens":32000,"messages":[],"metadata":{"user_id":"u"}})", 16384,
       R"({"model":"up","max_tokens":16384,"messages":[],"metadata":{"user_id":"u"}})"},
      {"anthropic: within the limit, untouched", ClientProtocol::Anthropic, "anthropic",
       R"({"model":"m","max_tokens":100,"messages":[]})", 16384, R"({"model":"up","max_tokens":100,"messages":[]})"},
      {"google: none named, a configuration with the limit", ClientProtocol::Google, "google",
       R"({"contents":[{"parts":[{"text":"hi"}]}]})", 512,
       R"({"contents":[{"parts":[{"text":"hi"}]}],"generationConfig":{"maxOutputTokens":512}})"},
      {"google: added to the caller's configuration", ClientProtocol::Google, "google",
       R"({"generationConfig":{"temperature":0.5},"contents":[]})", 512,
       R"({"generationConfig":{"temperature":0.5,"maxOutputTokens":512},"contents":[]})"},
      {"google: lowered in place", ClientProtocol::Google, "google",
       R"({"generationConfig":{"maxOutputTokens":99999,"topK":3},"contents":[]})", 512,
       R"({"generationConfig":{"maxOutputTokens":512,"topK":3},"contents":[]})"},
      {"google: within the limit, untouched", ClientProtocol::Google, "google",
       R"({"generationConfig":{"maxOutputTokens":100},"contents":[]})", 512,
       R"({"generationConfig":{"maxOutputTokens":100},"contents":[]})"},
      {"google: a null configuration replaced", ClientProtocol::Google, "google",
       R"({"generationConfig":null,"contents":[]})", 512, R"({"generationConfig":{"maxOutputTokens":512},"contents":[]})"},
      // The gateway read the last of two members of one name, and held for
      // it: the upstream must not find the other.
      {"google: a repeated member goes once, as read", ClientProtocol::Google, "google",
       R"({"generationConfig":{"maxOutputTokens":99999},"contents":[],"generationConfig":{"maxOutputTokens":10}})", 10,
       R"({"contents":[],"generationConfig":{"maxOutputTokens":10}})"},
  };
  for (const auto& c : cases) {
    ChatPayload p;
    p.Protocol = c.protocol;
    // The rows are valid JSON by construction, so the parse result is dereferenced directly.
    // Messages stays empty, since the relayed content comes from Raw.
    p.Raw = *json::Document::Parse(c.body);
    // This carries the held limit; what the caller named is found only inside Raw.
    p.MaxTokens = c.limit;
    WireFormatInput in;
    in.BaseURL = "https://upstream.example.test";
    in.APIKey = "key";
    // Takes the place of the caller's model in the OpenAI and Anthropic bodies. The Google rows
    // show no model in the body, since that format puts it into the URL path.
    in.RemoteModelID = "up";
    auto req = ResolveWireFormat(c.format).BuildChat(in, p);
    ASSERT_TRUE(req.has_value()) << c.name << ": " << req.error().message();
    EXPECT_EQ(req->Body, c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::wire
