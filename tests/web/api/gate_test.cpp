#include <gtest/gtest.h>

#include "httpapi/helpers.hpp"
#include "web/api/v1.hpp"

namespace qv::web::api {
namespace {

using httpapi::testing::MakeRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(V1Gate, ProtocolByPathThenHeaders) {
  struct Case {
    const char* target;
    Headers headers;
    gateway::Protocol want;
  };
  const Case cases[] = {
      {"/v1/messages", {{"Authorization", "Bearer k"}}, gateway::Protocol::Anthropic},
      {"/v1/messages/count_tokens", {}, gateway::Protocol::Anthropic},
      {"/v1/complete", {}, gateway::Protocol::Anthropic},
      {"/v1/completions", {}, gateway::Protocol::OpenAI},
      {"/v1beta/models", {{"anthropic-version", "2023-06-01"}}, gateway::Protocol::Google},
      {"/v1/models", {{"x-api-key", "k"}}, gateway::Protocol::Anthropic},
      {"/v1/models", {{"x-api-key", "k"}, {"Authorization", "Bearer k"}}, gateway::Protocol::OpenAI},
      {"/v1/models", {{"anthropic-version", "2023-06-01"}, {"Authorization", "Bearer k"}}, gateway::Protocol::Anthropic},
      {"/v1/chat/completions", {}, gateway::Protocol::OpenAI},
  };
  for (const auto& c : cases) {
    auto req = MakeRequest(http::verb::get, c.target, c.headers);
    EXPECT_EQ(protocolFor(req), c.want) << c.target;
  }
}

TEST(V1Gate, KeyInItsFourPlaces) {
  struct Case {
    const char* name;
    const char* target;
    Headers headers;
    const char* want;
  };
  const Case cases[] = {
      {"lower-case bearer", "/v1/models", {{"authorization", "bearer  sk-a "}}, "sk-a"},
      {"bare Bearer is ignored", "/v1/models", {{"Authorization", "Bearer"}, {"x-api-key", "sk-b"}}, "sk-b"},
      {"bearer wins", "/v1/models", {{"Authorization", "Bearer sk-a"}, {"x-api-key", "sk-b"}}, "sk-a"},
      {"Basic is ignored", "/v1/models", {{"Authorization", "Basic abc"}, {"x-api-key", "sk-c"}}, "sk-c"},
      {"google header", "/v1beta/models", {{"x-goog-api-key", "sk-d"}}, "sk-d"},
      {"query, first value", "/v1beta/models?key=sk-e&key=sk-f", {}, "sk-e"},
      {"none", "/v1/models", {}, ""},
  };
  for (const auto& c : cases) {
    auto req = MakeRequest(http::verb::get, c.target, c.headers);
    EXPECT_EQ(bearerToken(req), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::web::api
