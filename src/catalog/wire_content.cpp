// What a client of one format sends beyond text and tools, written for an
// upstream of another: images, structured output and the sampling settings
// that have a counterpart there. What has none is refused with the field's
// name, never dropped: an answer made without what the caller asked for,
// and charged, is worse than a clear 400.
#include <string>

#include "catalog/wire_ops.hpp"
#include "core/text.hpp"

namespace qv::catalog {
namespace {

qv::Error Refused(std::string what) { return MakeUntranslatable(what + " tidak didukung oleh model ini"); }

std::string_view FormatName(ClientProtocol p) {
  switch (p) {
    case ClientProtocol::OpenAI: return "openai";
    case ClientProtocol::Anthropic: return "anthropic";
    case ClientProtocol::Google: return "google";
  }
  return "";
}

bool WebURL(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// Present with a value that asks for something (not null, false, 0, "" or
// an empty list or object).
bool Asked(json::Value v) {
  switch (v.kind()) {
    case json::Kind::Absent:
    case json::Kind::Null: return false;
    case json::Kind::Bool: return v.GetBool();
    case json::Kind::Number: return v.GetDouble().value_or(0) != 0;
    case json::Kind::String: return !v.GetString().empty();
    case json::Kind::Array:
    case json::Kind::Object: return v.size() > 0;
  }
  return false;
}

bool Present(json::Value v) { return v && !v.IsNull(); }

Result<void> SetOutput(AnswerOptions& o, json::Value schema, bool google_schema, std::string_view name) {
  if (Present(schema) && !schema.IsObject()) return Fail(MakeUntranslatable("schema keluaran harus objek"));
  o.Output = Present(schema) ? AnswerOptions::Format::Schema : AnswerOptions::Format::JSON;
  o.Schema = schema;
  o.GoogleSchema = google_schema;
  o.SchemaName = name;
  return Ok();
}

Result<void> ReadOpenAI(AnswerOptions& o, json::Value root) {
  o.TopK = root.Find("top_k");
  o.Seed = root.Find("seed");
  o.FrequencyPenalty = root.Find("frequency_penalty");
  o.PresencePenalty = root.Find("presence_penalty");
  for (std::string_view field : {"logit_bias", "reasoning_effort", "audio", "prediction", "web_search_options"}) {
    if (Asked(root.Find(field))) return Fail(Refused("field `" + std::string(field) + "`"));
  }
  for (json::Value m : root.Find("modalities").Elements()) {
    if (m.GetString() != "text") return Fail(Refused("field `modalities`"));
  }
  const json::Value rf = root.Find("response_format");
  const std::string_view type = stringField(rf, "type");
  if (!Present(rf) || type == "text") return Ok();
  if (type == "json_object") return SetOutput(o, {}, false, "");
  if (type == "json_schema") {
    const json::Value js = rf.Find("json_schema");
    return SetOutput(o, js.Find("schema"), false, stringField(js, "name"));
  }
  return Fail(Refused("response_format bertipe " + Quote(type)));
}

Result<void> ReadAnthropic(AnswerOptions& o, json::Value root) {
  o.TopK = root.Find("top_k");
  if (const json::Value thinking = root.Find("thinking"); Present(thinking)) {
    const std::string_view type = stringField(thinking, "type");
    if (type == "enabled" && intField(thinking, "budget_tokens") > 0) {
      o.ThinkingBudget = intField(thinking, "budget_tokens");
      o.ShowThoughts = true;
    } else if (type != "disabled") {
      return Fail(Refused("field `thinking`"));
    }
  }
  for (std::string_view field : {"mcp_servers", "container", "context_management"}) {
    if (Asked(root.Find(field))) return Fail(Refused("field `" + std::string(field) + "`"));
  }
  // The generally available member and the earlier one of the same shape.
  json::Value format = root.Find("output_config").Find("format");
  if (!Present(format)) format = root.Find("output_format");
  if (!Present(format)) return Ok();
  const std::string_view type = stringField(format, "type");
  if (type != "json_schema") return Fail(Refused("format keluaran bertipe " + Quote(type)));
  return SetOutput(o, format.Find("schema"), false, "");
}

// A thinking budget: 0 when none is given, -1 (the provider's own choice)
// for anything that is not a number.
std::int64_t ThinkingBudget(json::Value thinking) {
  const json::Value b = thinking.Find("thinkingBudget");
  if (!b.IsNumber()) return Present(b) ? -1 : 0;
  return static_cast<std::int64_t>(b.GetDouble().value_or(0));
}

Result<void> ReadGoogle(AnswerOptions& o, json::Value root) {
  if (Asked(root.Find("cachedContent"))) return Fail(Refused("field `cachedContent`"));
  const json::Value gc = root.Find("generationConfig");
  o.TopK = gc.Find("topK");
  o.Seed = gc.Find("seed");
  o.FrequencyPenalty = gc.Find("frequencyPenalty");
  o.PresencePenalty = gc.Find("presencePenalty");
  for (json::Value m : gc.Find("responseModalities").Elements()) {
    if (m.GetString() != "TEXT") return Fail(Refused("field `generationConfig.responseModalities`"));
  }
  if (Asked(gc.Find("speechConfig"))) return Fail(Refused("field `generationConfig.speechConfig`"));
  if (const json::Value thinking = gc.Find("thinkingConfig"); Present(thinking)) {
    // A budget of tokens has a counterpart elsewhere; the provider's own
    // choice of budget, a level, or thoughts shown without a budget have
    // none (thinking switched off is saying nothing).
    const std::int64_t budget = ThinkingBudget(thinking);
    const bool show = thinking.Find("includeThoughts").GetBool();
    if (budget < 0 || (budget == 0 && show) || Present(thinking.Find("thinkingLevel"))) {
      return Fail(Refused("field `generationConfig.thinkingConfig`"));
    }
    o.ThinkingBudget = budget;
    o.ShowThoughts = show;
  }
  const std::string_view mime = stringField(gc, "responseMimeType");
  const json::Value json_schema = gc.Find("responseJsonSchema");
  const json::Value schema = gc.Find("responseSchema");
  if (mime.empty() || mime == "text/plain") {
    if (Present(json_schema) || Present(schema)) {
      return Fail(MakeUntranslatable("field `generationConfig.responseSchema` butuh responseMimeType application/json"));
    }
    return Ok();
  }
  if (mime != "application/json") return Fail(Refused("responseMimeType " + Quote(mime)));
  if (Present(json_schema)) return SetOutput(o, json_schema, false, "");
  return SetOutput(o, schema, true, "");
}

}  // namespace

Result<void> checkParts(const ChatPayload& p) {
  for (const ChatMessage& m : p.Messages) {
    for (const ContentPart& part : m.Parts) {
      if (part.Type == ContentPart::Kind::Text) continue;
      if (part.Type == ContentPart::Kind::Other) return Fail(Refused("konten bertipe " + Quote(part.Text)));
      // Images travel in the user's turns in every format.
      if (m.Role != "user") return Fail(Refused("gambar pada pesan " + Quote(m.Role)));
      if (!part.URL.empty() && !WebURL(part.URL)) return Fail(Refused("gambar dari URL " + Quote(part.URL)));
      if (part.URL.empty() && (part.MediaType.empty() || part.Data.empty())) {
        return Fail(MakeUntranslatable("gambar tanpa data atau media type"));
      }
    }
  }
  return Ok();
}

Result<AnswerOptions> readOptions(const ChatPayload& p, ClientProtocol target) {
  AnswerOptions o;
  const json::Value root = p.Raw.Root();
  Result<void> r;
  switch (p.Protocol) {
    case ClientProtocol::OpenAI: r = ReadOpenAI(o, root); break;
    case ClientProtocol::Anthropic: r = ReadAnthropic(o, root); break;
    case ClientProtocol::Google: r = ReadGoogle(o, root); break;
  }
  if (!r) return Fail(std::move(r.error()));
  const std::string from(FormatName(p.Protocol));
  // Each setting is refused only where the target has no word for it.
  if (target == ClientProtocol::OpenAI && Asked(o.TopK)) return Fail(Refused("top_k"));
  if (target == ClientProtocol::Anthropic) {
    if (Asked(o.Seed)) return Fail(Refused("seed"));
    if (Asked(o.FrequencyPenalty)) return Fail(Refused("frequency_penalty"));
    if (Asked(o.PresencePenalty)) return Fail(Refused("presence_penalty"));
    if (o.Output == AnswerOptions::Format::JSON) {
      return Fail(Refused("keluaran JSON tanpa schema (dari format " + from + ")"));
    }
  }
  // Thinking by a budget of tokens exists in the Anthropic and Google
  // formats only.
  if (target == ClientProtocol::OpenAI && o.ThinkingBudget > 0) {
    return Fail(Refused(p.Protocol == ClientProtocol::Google ? "field `generationConfig.thinkingConfig`"
                                                             : "field `thinking`"));
  }
  return o;
}

void writeSchema(json::Writer& w, const AnswerOptions& o) {
  if (o.GoogleSchema) {
    writeJSONSchema(w, o.Schema);
  } else {
    w.Write(o.Schema);
  }
}

void writeNumber(json::Writer& w, std::string_view key, json::Value v) {
  if (!v.IsNumber()) return;
  w.Key(key);
  w.RawValue(v.Raw());
}

}  // namespace qv::catalog
