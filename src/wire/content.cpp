// What a client of one format sends beyond text and tools, written for an
// upstream of another: images, structured output, thinking and effort, and
// the sampling settings that have a counterpart there. What has none is
// refused with the field's name, never dropped: an answer made without what
// the caller asked for, and charged, is worse than a clear 400. The one
// exception is a sampling hint with no knob on the target (top_k on an
// OpenAI upstream): the call is served without it and the answer says so in
// a response header.
#include <charconv>
#include <optional>
#include <string>

#include "core/text.hpp"
#include "wire/ops.hpp"

namespace qv::wire {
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

// The neutral word of an effort level the client wrote (any letter case),
// or none for a word no format knows.
std::optional<std::string_view> EffortWord(std::string_view given) {
  for (std::string_view level : {"minimal", "low", "medium", "high", "xhigh", "max"}) {
    if (EqualFoldASCII(given, level)) return level;
  }
  return std::nullopt;
}

Result<void> ReadOpenAI(AnswerOptions& o, json::Value root) {
  o.TopK = root.Find("top_k");
  o.Seed = root.Find("seed");
  o.FrequencyPenalty = root.Find("frequency_penalty");
  o.PresencePenalty = root.Find("presence_penalty");
  for (std::string_view field : {"logit_bias", "audio", "prediction", "web_search_options"}) {
    if (Asked(root.Find(field))) return Fail(Refused("field `" + std::string(field) + "`"));
  }
  if (const json::Value effort = root.Find("reasoning_effort"); Present(effort)) {
    const std::string_view given = effort.GetString();
    const auto level = EffortWord(given);
    if (EqualFoldASCII(given, "none")) {
      o.Thinking.Want = ThinkingAsk::Kind::Off;
    } else if (level && *level != "max") {
      o.Thinking.Effort = *level;
    } else {
      return Fail(Refused("reasoning_effort " + Quote(effort.IsString() ? given : effort.Raw())));
    }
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

Result<void> ReadAnthropicThinking(ThinkingAsk& t, json::Value root) {
  if (const json::Value thinking = root.Find("thinking"); Present(thinking)) {
    const std::string_view type = stringField(thinking, "type");
    if (type == "enabled" && intField(thinking, "budget_tokens") > 0) {
      t.Want = ThinkingAsk::Kind::Budget;
      t.Budget = intField(thinking, "budget_tokens");
      t.BudgetMember = "thinking.budget_tokens";
    } else if (type == "adaptive") {
      t.Want = ThinkingAsk::Kind::Auto;
    } else if (type != "disabled") {
      return Fail(Refused("field `thinking` bertipe " + Quote(type)));
    }
    // Thoughts are shown unless the caller asks them left out.
    if (const json::Value display = thinking.Find("display"); Present(display)) {
      const std::string_view shown = display.GetString();
      if (shown != "summarized" && shown != "omitted") {
        return Fail(Refused("thinking.display " + Quote(display.IsString() ? shown : display.Raw())));
      }
      if (type != "disabled") t.Show = shown == "summarized";
    } else if (type != "disabled") {
      t.Show = true;
    }
  }
  if (const json::Value effort = root.Find("output_config").Find("effort"); Present(effort)) {
    const auto level = EffortWord(effort.GetString());
    if (!level || *level == "minimal") {
      return Fail(Refused("output_config.effort " + Quote(effort.IsString() ? effort.GetString() : effort.Raw())));
    }
    t.Effort = *level;
  }
  return Ok();
}

// Context edits change what the model is shown of the history. Clearing
// earlier thinking is carried: no other format is ever handed an earlier
// turn's thinking. Any other edit is refused.
Result<void> ReadContextManagement(json::Value root) {
  const json::Value cm = root.Find("context_management");
  if (!Asked(cm)) return Ok();
  for (auto m : cm.Members()) {
    if (m.key != "edits") return Fail(Refused("context_management." + std::string(m.key)));
  }
  for (json::Value edit : cm.Find("edits").Elements()) {
    const std::string_view type = stringField(edit, "type");
    if (!type.starts_with("clear_thinking_")) {
      return Fail(Refused("context_management dengan edit bertipe " + Quote(type)));
    }
  }
  return Ok();
}

Result<void> ReadAnthropic(AnswerOptions& o, json::Value root) {
  o.TopK = root.Find("top_k");
  if (auto r = ReadAnthropicThinking(o.Thinking, root); !r) return r;
  if (auto r = ReadContextManagement(root); !r) return r;
  for (std::string_view field : {"mcp_servers", "container"}) {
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

// Google's thinking settings: a budget of tokens (0 off, -1 the model's
// own choice), a thinking level, and whether thoughts are included.
Result<void> ReadGoogleThinking(ThinkingAsk& t, json::Value thinking) {
  constexpr std::string_view kMember = "generationConfig.thinkingConfig";
  if (!Present(thinking)) return Ok();
  const json::Value budget = thinking.Find("thinkingBudget");
  const json::Value level = thinking.Find("thinkingLevel");
  if (Present(budget) && Present(level)) {
    return Fail(MakeUntranslatable("thinkingBudget dan thinkingLevel tidak boleh dipakai bersamaan"));
  }
  if (Present(budget)) {
    // A whole number, or its text as protocol buffers' JSON allows.
    const std::string_view text = budget.IsNumber() ? budget.NumberText() : budget.GetString();
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < -1) {
      return Fail(Refused(std::string(kMember) + ".thinkingBudget " + std::string(budget.Raw())));
    }
    if (n == -1) {
      t.Want = ThinkingAsk::Kind::Auto;
    } else if (n == 0) {
      t.Want = ThinkingAsk::Kind::Off;
    } else {
      t.Want = ThinkingAsk::Kind::Budget;
      t.Budget = n;
      t.BudgetMember = "generationConfig.thinkingConfig.thinkingBudget";
    }
  }
  if (Present(level) && !EqualFoldASCII(level.GetString(), "THINKING_LEVEL_UNSPECIFIED")) {
    const auto word = EffortWord(level.GetString());
    if (!word || *word == "max") {
      return Fail(Refused(std::string(kMember) + ".thinkingLevel " + Quote(level.IsString() ? level.GetString() : level.Raw())));
    }
    t.Effort = *word;
  }
  if (const json::Value show = thinking.Find("includeThoughts"); Present(show)) t.Show = show.GetBool();
  return Ok();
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
  if (auto r = ReadGoogleThinking(o.Thinking, gc.Find("thinkingConfig")); !r) return r;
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

Result<AnswerOptions> readOptions(const ChatPayload& p, ClientProtocol target, bool reasoning) {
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
  // A sampling hint the target has no knob for is served without; the
  // answer names it (OmittedHints).
  if (target == ClientProtocol::OpenAI) o.TopK = {};
  // A model that does not reason answers without thinking, which is all an
  // optional ask (the model's choice, an effort, thoughts if any) wants;
  // a budget demands thinking it cannot do.
  if (!reasoning) {
    if (o.Thinking.Want == ThinkingAsk::Kind::Budget) {
      return Fail(MakeUntranslatable("field `" + std::string(o.Thinking.BudgetMember) +
                                     "` tidak didukung: model ini tidak mendukung thinking"));
    }
    o.Thinking = {};
  }
  // Google takes a budget or a level, never both.
  if (target == ClientProtocol::Google && o.Thinking.Want == ThinkingAsk::Kind::Budget && !o.Thinking.Effort.empty()) {
    return Fail(Refused("thinking dengan budget bersama output_config.effort"));
  }
  // Each setting is refused only where the target has no word for it.
  if (target == ClientProtocol::Anthropic) {
    if (Asked(o.Seed)) return Fail(Refused("seed"));
    if (Asked(o.FrequencyPenalty)) return Fail(Refused("frequency_penalty"));
    if (Asked(o.PresencePenalty)) return Fail(Refused("presence_penalty"));
    if (o.Output == AnswerOptions::Format::JSON) {
      return Fail(Refused("keluaran JSON tanpa schema (dari format " + from + ")"));
    }
  }
  return o;
}

std::string_view openAIEffort(const ThinkingAsk& t) {
  if (!t.Effort.empty()) return t.Effort == "max" ? "xhigh" : t.Effort;
  switch (t.Want) {
    case ThinkingAsk::Kind::Off: return "none";
    // A budget becomes the effort that spends about as much.
    case ThinkingAsk::Kind::Budget: return t.Budget < 4096 ? "low" : t.Budget < 16384 ? "medium" : "high";
    case ThinkingAsk::Kind::Default:
    case ThinkingAsk::Kind::Auto: return {};
  }
  return {};
}

std::string_view anthropicEffort(std::string_view effort) { return effort == "minimal" ? "low" : effort; }

std::string_view googleThinkingLevel(std::string_view effort) {
  if (effort == "minimal") return "MINIMAL";
  if (effort == "low") return "LOW";
  if (effort == "medium") return "MEDIUM";
  return "HIGH";
}

std::string OmittedHints(const ChatPayload& p, const WireFormat& upstream) {
  if (upstream.Protocol != ClientProtocol::OpenAI || p.Protocol == ClientProtocol::OpenAI) return {};
  const json::Value root = p.Raw.Root();
  if (p.Protocol == ClientProtocol::Anthropic) return Asked(root.Find("top_k")) ? "top_k" : "";
  return Asked(root.Find("generationConfig").Find("topK")) ? "generationConfig.topK" : "";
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

}  // namespace qv::wire
