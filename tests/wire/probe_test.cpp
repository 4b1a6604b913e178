/*
 * Checks the HTTP requests that the wire formats build for a probe and for a model listing, and
 * how they read the listing that comes back; nothing is sent. Input supplies the connection
 * settings, ResolveWireFormat picks a format by name, and the result is compared member by member.
 * Builders and parsers return a value or an error, so the tests check for success before they look
 * inside.
 */
#include <gtest/gtest.h>

#include "wire/format.hpp"

namespace qv::wire {
namespace {

// The slash in the model id is there to be escaped: Google puts the id in the URL path, where it
// must become m%2F1, while the JSON bodies of the others keep m/1. X-Extra shows that extra
// headers travel with those of the format.
WireFormatInput Input(std::string base) {
  WireFormatInput in;
  in.BaseURL = std::move(base);
  in.APIKey = "KEY";
  in.RemoteModelID = "m/1";
  in.ExtraHeaders = {{"X-Extra", "1"}};
  return in;
}

// The bases differ on purpose. The OpenAI base already contains /v1 and ends in a slash that must
// not be doubled, the Anthropic builder adds /v1 itself, and the Google builder drops the old
// query, so the key travels only in its header.
TEST(Probe, BuildsTheSmallestChatRequestOfEachFormat) {
  struct Case {
    std::string format, base, url;
    HeaderMap headers;
    std::string body;
  } cases[] = {
      {"openai", "https://o.test/v1/", "https://o.test/v1/chat/completions",
       {{"Authorization", "Bearer KEY"}, {"Content-Type", "application/json"}, {"X-Extra", "1"}},
       R"({"model":"m/1","max_tokens":1,"messages":[{"role":"user","content":"ping"}]})"},
      {"anthropic", "https://a.test", "https://a.test/v1/messages",
       {{"Content-Type", "application/json"}, {"X-Extra", "1"}, {"anthropic-version", "2023-06-01"}, {"x-api-key", "KEY"}},
       R"({"model":"m/1","max_tokens":1,"messages":[{"role":"user","content":"ping"}]})"},
      {"google", "https://g.test/?key=old", "https://g.test/v1beta/models/m%2F1:generateContent",
       {{"Content-Type", "application/json"}, {"X-Extra", "1"}, {"x-goog-api-key", "KEY"}},
       R"({"contents":[{"role":"user","parts":[{"text":"ping"}]}],"generationConfig":{"maxOutputTokens":1}})"},
  };
  for (const auto& c : cases) {
    auto p = ResolveWireFormat(c.format).BuildProbe(Input(c.base));
    ASSERT_TRUE(p.has_value()) << c.format;
    EXPECT_EQ(p->Method, "POST") << c.format;
    EXPECT_EQ(p->URL, c.url) << c.format;
    // The whole map is compared, so a header that belongs to another format fails the test as
    // surely as a missing one.
    EXPECT_EQ(p->Headers, c.headers) << c.format;
    EXPECT_EQ(p->Body, c.body) << c.format;
  }
}

// A GET has no body, so unlike the probe it must carry no Content-Type.
TEST(ModelsRequest, ListsWithAPlainGet) {
  struct Case {
    std::string format, base, url;
    HeaderMap headers;
  } cases[] = {
      {"openai-compatible", "https://o.test/v1", "https://o.test/v1/models", {{"Authorization", "Bearer KEY"}, {"X-Extra", "1"}}},
      {"anthropic", "https://a.test/", "https://a.test/v1/models",
       {{"X-Extra", "1"}, {"anthropic-version", "2023-06-01"}, {"x-api-key", "KEY"}}},
      {"google", "https://g.test", "https://g.test/v1beta/models", {{"X-Extra", "1"}, {"x-goog-api-key", "KEY"}}},
  };
  for (const auto& c : cases) {
    auto r = ResolveWireFormat(c.format).BuildModels(Input(c.base));
    ASSERT_TRUE(r.has_value()) << c.format;
    EXPECT_EQ(r->Method, "GET") << c.format;
    EXPECT_EQ(r->URL, c.url) << c.format;
    EXPECT_EQ(r->Headers, c.headers) << c.format;
  }
}

// Odd values are read leniently. An offset is applied and the fraction cut: 23:13:20.5+01:00 is
// 22:13:20 UTC, or 1700000000. A time without a zone counts as UTC, a bare date as its midnight,
// and null or unreadable text as 0. A blank id gives way to name, a zero context_window to
// context_length, and an entry with neither id nor name is dropped.
TEST(ModelList, ReadsEachProvidersListTolerantly) {
  struct Case {
    std::string name, format, body;
    // The values are id, owner, display name, context size, output limit and creation time in Unix
    // seconds.
    std::vector<RemoteModel> want;
  } cases[] = {
      {"openai data with times in every form", "openai",
       R"({"object":"list","data":[)"
       R"({"id":"a","object":"model","created":1700000000,"owned_by":"system"},)"
       R"({"id":"b","created":"1700000000"},{"id":"c","created":1700000000.9},)"
       R"({"id":"d","created":"2023-11-14T22:13:20Z"},{"id":"e","created_at":"2023-11-14T23:13:20.5+01:00"},)"
       R"({"id":"f","created":null},{"id":"g","created":""},{"id":"h","created":"yesterday"},)"
       R"({"id":"i","created":"2023-11-14"},{"id":"j","created":"2023-11-14T22:13:20"},)"
       R"({"id":"  ","name":"named","context_window":0,"context_length":131072,)"
       R"("top_provider":{"max_completion_tokens":4096},"display_name":"Named"},{"id":"","name":""}]})",
       {{"a", "system", "", 0, 0, 1700000000}, {"b", "", "", 0, 0, 1700000000}, {"c", "", "", 0, 0, 1700000000},
        {"d", "", "", 0, 0, 1700000000}, {"e", "", "", 0, 0, 1700000000}, {"f", "", "", 0, 0, 0},
        {"g", "", "", 0, 0, 0}, {"h", "", "", 0, 0, 0}, {"i", "", "", 0, 0, 1699920000},
        {"j", "", "", 0, 0, 1700000000}, {"named", "", "Named", 131072, 4096, 0}}},
      {"openai falls back to models", "openai",
       R"({"data":[],"models":[{"name":"x","inputTokenLimit":8,"outputTokenLimit":2}]})", {{"x", "", "", 8, 2, 0}}},
      {"anthropic", "anthropic",
       R"({"data":[{"type":"model","id":"claude-3-5-haiku-20241022","display_name":"Claude Haiku 3.5",)"
       R"("created_at":"2024-10-22T00:00:00Z"},{"display_name":"no id"}],"has_more":false,"first_id":"x","last_id":"y"})",
       {{"claude-3-5-haiku-20241022", "", "Claude Haiku 3.5", 0, 0, 1729555200}}},
      {"google", "google",
       R"({"models":[{"name":"models/gemini-1.5-flash","version":"001","displayName":"Gemini 1.5 Flash",)"
       R"("inputTokenLimit":1000000,"outputTokenLimit":8192,"supportedGenerationMethods":["generateContent"]},)"
       R"({"name":"models/"}],"nextPageToken":"t"})",
       {{"gemini-1.5-flash", "", "", 1000000, 8192, 0}}},
      {"a broken character costs that character, not the list", "anthropic",
       "{\"data\":[{\"id\":\"m1\",\"display_name\":\"Caf\xC3 model\"},{\"id\":\"m2\"}]}",
       {{"m1", "", "Caf\xEF\xBF\xBD model", 0, 0, 0}, {"m2", "", "", 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    auto r = ResolveWireFormat(c.format).ParseModels(c.body);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// Leniency ends at the JSON type: a time may be null or nonsense text but not true, and a size
// must be a whole number, neither 1.5 nor "8". One bad entry fails the whole list.
TEST(ModelList, RefusesMistypedMembers) {
  for (std::string_view body : {
           R"({"data":[{"id":"a","created":true}]})",
           R"({"data":[{"id":"a","context_window":1.5}]})",
           R"({"data":[{"id":"a","context_window":"8"}]})",
           R"({"data":[{"id":5}]})",
           R"({"data":{"id":"a"}})",
           R"({"data":[{"id":"a","top_provider":[]}]})",
           R"([])",
           R"({)",
       }) {
    // The eight bodies run against each format, so the Google reader too must refuse a mistyped
    // "data".
    for (const char* format : {"openai", "anthropic", "google"}) {
      auto r = ResolveWireFormat(format).ParseModels(body);
      ASSERT_FALSE(r.has_value()) << format << " " << body;
      // Only the fixed prefix is compared; the detail after it may differ by format and body.
      EXPECT_TRUE(r.error().message().starts_with("catalog: respons daftar model tidak valid: ")) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace qv::wire
