/*
 * Carries an image generation call between the client and an upstream that speaks the OpenAI
 * images API. A client body is checked and normalised into a payload that keeps the whole
 * document. The request builder then walks that document again, replacing the members the gateway
 * decides and copying the rest byte for byte. Replies go the other way, from JSON text to a result
 * that keeps its own document. Building and parsing both go through the format's own operation
 * when it has one, else through the "openai-compatible" one.
 */
#include "wire/images.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "wire/ops.hpp"

namespace qv::wire {
namespace {

constexpr std::int64_t kMaxImages = 10;

std::string lowerTrim(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

// Hosts report image tokens under either naming; both are counted.
Usage parseOpenAIImageUsage(json::Value u) {
  if (!u.IsObject()) return {};
  auto sum = [&](std::string_view a, std::string_view b) {
    // tokenField caps each count by itself, so the sum needs its own cap to stay within
    // kMaxTokenCount.
    return std::min(tokenField(u, a) + tokenField(u, b), kMaxTokenCount);
  };
  return Usage{sum("input_tokens", "prompt_tokens"), sum("output_tokens", "completion_tokens"), 0, 0};
}

// The fallback is returned without a check, so "openai-compatible" must keep its image operations
// set.
auto resolveBuildImage(const WireFormat& f) {
  return f.BuildImage ? f.BuildImage : ResolveWireFormat("openai-compatible").BuildImage;
}

auto resolveParseImage(const WireFormat& f) {
  return f.ParseImage ? f.ParseImage : ResolveWireFormat("openai-compatible").ParseImage;
}

}  // namespace

bool IsImageSlug(std::string_view model) {
  const std::string id = lowerTrim(model);
  // The trailing hyphen is part of the match: " DALL-E-3 " passes after trimming and lowering, a
  // bare "dall-e" does not.
  return id.starts_with("gpt-image-") || id.starts_with("dall-e-");
}

Result<ImagePayload> ParseImagePayload(json::Document body) {
  ImagePayload p;
  const json::Value root = body.Root();
  p.Model = lowerTrim(stringField(root, "model"));
  if (p.Model.empty()) return Fail("field `model` wajib diisi");
  p.Prompt = stringField(root, "prompt");
  if (TrimSpace(p.Prompt).empty()) return Fail("field `prompt` wajib diisi");
  p.N = intField(root, "n");
  // intField gives 0 for a missing or non-numeric n, so those, like negative values, ask for one
  // image; 11 is refused below.
  if (p.N <= 0) p.N = 1;
  if (p.N > kMaxImages) return Fail("field `n` maksimum " + std::to_string(kMaxImages));
  p.Size = stringField(root, "size");
  p.Quality = stringField(root, "quality");
  p.Style = stringField(root, "style");
  p.ResponseFormat = stringField(root, "response_format");
  // Moved last, because root reads from this document.
  p.Raw = std::move(body);
  return p;
}

Result<UpstreamRequest> BuildImageRequest(const WireFormat& f, const WireFormatInput& in, const ImagePayload& p) {
  return resolveBuildImage(f)(in, p);
}

Result<ImageResult> ParseImageResult(std::string_view body, const WireFormat& f) { return resolveParseImage(f)(body); }

Result<UpstreamRequest> buildOpenAIImage(const WireFormatInput& in, const ImagePayload& p) {
  UpstreamRequest req{"POST", JoinURL(in.BaseURL, "/images/generations"), {}, {}};
  // The gpt-image models do not accept response_format, while the dall-e ones do.
  const bool drop_format = IsImageSlug(in.RemoteModelID) && ToLowerASCII(in.RemoteModelID).starts_with("gpt-image-");
  json::Writer w(req.Body);
  w.BeginObject();
  bool has_model = false, has_n = false, has_prompt = false;
  // Members the gateway sets keep the client's position.
  for (auto m : p.Raw.Root().Members()) {
    if (m.key == "model") {
      w.Key(m.key);
      w.String(in.RemoteModelID);
      has_model = true;
    } else if (m.key == "n") {
      if (p.N <= 0) continue;
      w.Key(m.key);
      // The normalised count, so a client's 0 goes out as 1.
      w.Int(p.N);
      has_n = true;
    } else if (m.key == "prompt" && !p.Prompt.empty()) {
      w.Key(m.key);
      w.String(p.Prompt);
      has_prompt = true;
    } else if (m.key == "response_format" && drop_format) {
      continue;
    } else {
      w.Key(m.key);
      w.RawValue(m.value.Raw());
    }
  }
  if (!has_model) {
    w.Key("model");
    w.String(in.RemoteModelID);
  }
  // A client that sent no n still gets the parsed default written out.
  if (!has_n && p.N > 0) {
    w.Key("n");
    w.Int(p.N);
  }
  if (!has_prompt && !p.Prompt.empty()) {
    w.Key("prompt");
    w.String(p.Prompt);
  }
  w.EndObject();
  // Write errors are collected by the writer and checked once, here.
  if (w.error()) return Fail(Wrap("catalog: gagal menyusun body image", *w.error()));
  req.Headers = WithExtraHeaders(bearerHeaders(in.APIKey, true), in.ExtraHeaders);
  return req;
}

Result<ImageResult> parseOpenAIImage(std::string_view body) {
  auto doc = AsMap(body);
  if (!doc) return Fail("catalog: respons image bukan JSON objek");
  ImageResult r;
  r.Raw = std::move(*doc);
  // Taken after the move, so that root refers to the document the result owns.
  const json::Value root = r.Raw.Root();
  if (const json::Value e = root.Find("error")) return Fail(parseOpenAIError(e));
  r.Created = intField(root, "created");
  for (json::Value item : root.Find("data").Elements()) {
    // Entries that are not objects are skipped, so Data can be shorter than the upstream's array.
    if (!item.IsObject()) continue;
    r.Data.push_back(ImageDatum{std::string(stringField(item, "url")), std::string(stringField(item, "b64_json")),
                                std::string(stringField(item, "revised_prompt"))});
  }
  r.Usage = parseOpenAIImageUsage(root.Find("usage"));
  return r;
}

}  // namespace qv::wire
