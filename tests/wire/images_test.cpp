/*
 * Follows an image request through its stages: the client's JSON is checked and turned into an
 * ImagePayload, BuildImageRequest relays it under the upstream's model name, and ParseImageResult
 * reads the answer. A format without image functions of its own uses the OpenAI ones in both
 * directions. The slug test at the end covers how image models are recognised by name.
 */
#include "wire/images.hpp"

#include <gtest/gtest.h>

#include "wire/payload.hpp"

namespace qv::wire {
namespace {

// A helper that returns a value cannot use the ASSERT macros, which return nothing. It records the
// failure and goes on with an empty document or payload, so the caller's own checks still run.
ImagePayload Payload(std::string_view body) {
  auto doc = AsMap(body);
  EXPECT_TRUE(doc.has_value()) << body;
  auto p = ParseImagePayload(doc ? std::move(*doc) : json::Document());
  EXPECT_TRUE(p.has_value()) << body << ": " << (p ? "" : p.error().message());
  return p ? std::move(*p) : ImagePayload{};
}

// The model is trimmed and lowercased. A count that is absent, zero or negative becomes 1 and a
// fraction is cut, 2.7 to 2, but 11 is refused and not lowered to 10.
TEST(ImagePayload, ReadsAndChecksTheClientsBody) {
  struct Case {
    std::string body, model;
    std::int64_t n;
    // Empty text means the body must be accepted. In rows with an error, model and n are only
    // placeholders and are not compared.
    std::string error;
  } cases[] = {
      {R"({"model":"  DALL-E-3 ","prompt":"a cat"})", "dall-e-3", 1, ""},
      {R"({"model":"m","prompt":"p","n":0})", "m", 1, ""},
      {R"({"model":"m","prompt":"p","n":-3})", "m", 1, ""},
      {R"({"model":"m","prompt":"p","n":10})", "m", 10, ""},
      {R"({"model":"m","prompt":"p","n":2.7})", "m", 2, ""},
      {R"({"model":"m","prompt":"p","n":11})", "", 0, "field `n` maksimum 10"},
      {R"({"model":"  ","prompt":"p"})", "", 0, "field `model` wajib diisi"},
      {R"({"model":"m","prompt":"   "})", "", 0, "field `prompt` wajib diisi"},
      {R"({"model":"m"})", "", 0, "field `prompt` wajib diisi"},
  };
  for (const auto& c : cases) {
    // AsMap is dereferenced without a check, so a new row must hold a JSON object.
    auto p = ParseImagePayload(std::move(*AsMap(c.body)));
    if (!c.error.empty()) {
      ASSERT_FALSE(p.has_value()) << c.body;
      EXPECT_EQ(p.error().message(), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.body << ": " << p.error().message();
    EXPECT_EQ(p->Model, c.model) << c.body;
    EXPECT_EQ(p->N, c.n) << c.body;
  }
}

// The client's members keep their order and text, so 1.50 is not shortened to 1.5 and the prompt
// keeps its outer spaces. The model is replaced where it stands, in the account's spelling, and a
// missing n is appended at the end.
TEST(ImageRequest, RelaysTheClientsMembersToAnOpenAIStyleEndpoint) {
  struct Case {
    std::string name, format, remote, body, want;
  } cases[] = {
      {"keeps members and their text; model and n set in place", "openai", "dall-e-3",
       R"({"model":"DALL-E-3","prompt":"  a cat  ","n":2,"size":"1024x1024","response_format":"b64_json","x":1.50})",
       R"({"model":"dall-e-3","prompt":"  a cat  ","n":2,"size":"1024x1024","response_format":"b64_json","x":1.50})"},
      {"gpt-image drops response_format; n added", "openai-compatible", "GPT-Image-1",
       R"({"model":"m","prompt":"p","response_format":"url"})", R"({"model":"GPT-Image-1","prompt":"p","n":1})"},
      {"other formats fall back to the OpenAI request", "anthropic", "dall-e-2", R"({"prompt":"p","model":"m"})",
       R"({"prompt":"p","model":"dall-e-2","n":1})"},
  };
  for (const auto& c : cases) {
    WireFormatInput in;
    in.BaseURL = "https://img.example.test/v1";
    in.APIKey = "k";
    in.RemoteModelID = c.remote;
    // The resolved format may have a null BuildImage, as anthropic does, so the request goes
    // through BuildImageRequest and not through the member.
    auto req = BuildImageRequest(ResolveWireFormat(c.format), in, Payload(c.body));
    ASSERT_TRUE(req.has_value()) << c.name;
    EXPECT_EQ(req->URL, "https://img.example.test/v1/images/generations") << c.name;
    EXPECT_EQ(req->Headers.at("Authorization"), "Bearer k") << c.name;
    EXPECT_EQ(req->Body, c.want) << c.name;
  }
}

TEST(ImageResult, ParsesAnswersAndErrors) {
  // The entry "x" in data is not an object and is skipped without losing the images around it.
  auto r = ParseImageResult(
      R"({"created":1713833628,"data":[{"b64_json":"iVBOR","revised_prompt":"A cat."},"x",{"url":"https://u"}],)"
      R"("usage":{"input_tokens":10,"prompt_tokens":5,"output_tokens":4160,"input_tokens_details":{"text_tokens":10}}})",
      ResolveWireFormat("google"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Created, 1713833628);
  EXPECT_EQ(r->Data, (std::vector<ImageDatum>{{"", "iVBOR", "A cat."}, {"https://u", "", ""}}));
  // Input adds both names a host may use, 10 + 5 = 15. The 10 text tokens under the details are a
  // part of that and are not added again.
  EXPECT_EQ(r->Usage, (Usage{15, 4160, 0, 0}));

  auto e = ParseImageResult(R"({"error":{"message":"blocked","code":"content_policy_violation"}})",
                            ResolveWireFormat("openai"));
  ASSERT_FALSE(e.has_value());
  ASSERT_NE(e.error().As<UpstreamError>(), nullptr);
  EXPECT_EQ(e.error().As<UpstreamError>()->Code, "content_policy_violation");
  EXPECT_EQ(ParseImageResult("[]", ResolveWireFormat("openai")).error().message(),
            "catalog: respons image bukan JSON objek");
}

// Surrounding spaces and letter case do not matter. gpt-4o shows that the gpt prefix alone is not
// enough.
TEST(IsImageSlug, KnowsTheOpenAIImageFamilies) {
  EXPECT_TRUE(IsImageSlug(" DALL-E-3 "));
  EXPECT_TRUE(IsImageSlug("gpt-image-1"));
  EXPECT_FALSE(IsImageSlug("gpt-4o"));
}

}  // namespace
}  // namespace qv::wire
