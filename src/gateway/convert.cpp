/*
 * Turns each client body into a ChatPayload by the same path: the tolerant readers pull typed
 * values out of the parsed root, the wire parsers build the messages, and the body itself moves
 * into Raw at the end. A legacy prompt body must first pass through legacyWithMessages, because
 * payloadFromOpenAI looks only at "messages". The count payloads skip the checks and leave Raw
 * unset, and estimatePromptTokens works on either kind.
 */
#include "gateway/convert.hpp"

#include <charconv>
#include <cmath>

#include "billing/rates.hpp"
#include "core/text.hpp"

namespace qv::gateway {
namespace {

// Empty parts leave no blank line: "a", "" and "b" joined by a line feed give two lines, not
// three.
std::string JoinNonEmpty(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out.append(sep);
    out.append(p);
  }
  return out;
}

const Sentinel kErrModel{"field `model` wajib diisi"};
const Sentinel kErrMessages{"field `messages` tidak boleh kosong"};
const Sentinel kErrContents{"field `contents` tidak boleh kosong"};

// The sampling fields an OpenAI and an Anthropic body share.
void ReadSampling(wire::ChatPayload& p, json::Value root) {
  // A missing member or a string such as "0.7" stays unset, which keeps it apart from a real 0.
  p.Temperature = asFloatPtr(root.Find("temperature"));
  p.TopP = asFloatPtr(root.Find("top_p"));
}

// The gateway answers with one choice and no token probabilities: a
// request for more is refused, not billed for what never reaches the
// caller.
Result<void> CheckOneAnswer(json::Value root, bool legacy) {
  if (asInt(root.Find("n")) > 1) return Fail("field `n` lebih dari 1 tidak didukung: gateway mengirim satu jawaban");
  json::Value logprobs = root.Find("logprobs");
  // The member may be a boolean or a count, so both readings are tried.
  if (asBool(logprobs) || asInt(logprobs) > 0 || asInt(root.Find("top_logprobs")) > 0) {
    return Fail("field `logprobs` tidak didukung: gateway tidak mengembalikan logprobs");
  }
  if (!legacy) return Ok();
  // The completions-only members change the answer a chat upstream gives.
  if (asInt(root.Find("best_of")) > 1) return Fail("field `best_of` tidak didukung");
  if (asBool(root.Find("echo"))) return Fail("field `echo` tidak didukung");
  if (!asString(root.Find("suffix")).empty()) return Fail("field `suffix` tidak didukung");
  return Ok();
}

// Parses the member's source text again into a document of its own; a missing, null or unreadable
// member gives nothing.
std::optional<json::Document> MemberDocument(json::Value v) {
  if (!v || v.IsNull()) return std::nullopt;
  auto d = json::Document::Parse(v.Raw());
  if (!d) return std::nullopt;
  return std::move(*d);
}

}  // namespace

std::string asString(json::Value v) {
  switch (v.kind()) {
    case json::Kind::String: return std::string(v.GetString());
    case json::Kind::Number: return std::string(v.NumberText());
    case json::Kind::Bool: return v.GetBool() ? "true" : "false";
    default: return {};
  }
}

std::int64_t asInt(json::Value v) {
  if (v.IsString()) {
    // " +12abc" is trimmed to "+12abc" and the scan takes "+12", so the result is 12. A sign
    // without digits gives 0.
    std::string_view t = TrimSpace(v.GetString());
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t digits = i;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    if (digits == i) return 0;
    std::string_view num = t.substr(0, digits);
    // std::from_chars takes a leading minus but not a plus.
    if (num.front() == '+') num.remove_prefix(1);
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), out);
    // A value outside 64 bits gives 0 and is not cut to the nearest limit.
    return ec == std::errc() ? out : 0;
  }
  if (v.IsNumber()) {
    std::string_view t = v.NumberText();
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // The whole literal must be used up: 12.0 and 1e3 stop early and give 0.
    if (ec != std::errc() || ptr != t.data() + t.size()) return 0;
    return out;
  }
  return 0;
}

std::optional<double> asFloatPtr(json::Value v) {
  if (!v.IsNumber()) return std::nullopt;
  auto d = v.GetDouble();
  // A literal too large for a double, such as 1e999, counts as missing and not as infinity.
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

std::vector<std::string> asStringSlice(json::Value v) {
  std::vector<std::string> out;
  if (v.IsArray()) {
    for (json::Value e : v.Elements()) {
      // Numbers turn into text here: [1, "", "x"] gives "1" and "x", while a bare 1 outside an
      // array gives an empty list.
      std::string s = asString(e);
      if (!s.empty()) out.push_back(std::move(s));
    }
  } else if (v.IsString() && !v.GetString().empty()) {
    out.emplace_back(v.GetString());
  }
  return out;
}

bool asBool(json::Value v) {
  if (v.IsBool()) return v.GetBool();
  if (v.IsString()) return EqualFoldASCII(v.GetString(), "true");
  return false;
}

std::int64_t firstInt(json::Value obj, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    // Zero and negative values fall through: max_completion_tokens 0 with max_tokens 50 gives 50.
    if (std::int64_t x = asInt(obj.Find(n)); x > 0) return x;
  }
  return 0;
}

std::string anthropicSystem(json::Value v) {
  if (v.IsString()) return std::string(v.GetString());
  if (!v.IsArray()) return {};
  std::vector<std::string> parts;
  for (json::Value e : v.Elements()) {
    // Plain strings inside the array are skipped, and JoinNonEmpty drops the items whose text is
    // empty.
    if (e.IsObject()) parts.push_back(asString(e.Find("text")));
  }
  return JoinNonEmpty(parts, "\n");
}

std::string googleSystem(json::Value v) {
  if (!v.IsObject()) return {};
  json::Value parts = v.Find("parts");
  if (!parts.IsArray()) return {};
  std::vector<std::string> texts;
  for (json::Value p : parts.Elements()) {
    if (p.IsObject()) texts.push_back(asString(p.Find("text")));
  }
  return JoinNonEmpty(texts, "\n");
}

Result<json::Document> decodeJSONObject(std::string_view body) {
  auto doc = json::Document::Parse(body);
  if (!doc) return Fail("body JSON tidak valid: " + doc.error().message());
  json::Value root = doc->Root();
  if (root.IsNull()) return Fail("body JSON harus berupa objek");
  // The converters search the root by name without checking its kind, so this is where other kinds
  // are stopped.
  if (!root.IsObject()) return Fail("body JSON tidak valid: nilai teratas bukan objek");
  return std::move(*doc);
}

Result<wire::ChatPayload> payloadFromOpenAI(std::string model, json::Document body, bool legacy) {
  if (model.empty()) return Fail(kErrModel);
  json::Value root = body.Root();
  auto [system, rest] = wire::SplitSystem(wire::ParseChatMessages(root.Find("messages")));
  // What SplitSystem leaves in rest must not be empty; system text alone is refused.
  if (rest.empty()) return Fail(kErrMessages);
  if (auto one = CheckOneAnswer(root, legacy); !one) return Fail(std::move(one.error()));
  wire::ChatPayload p;
  p.Protocol = wire::ClientProtocol::OpenAI;
  p.Legacy = legacy;
  p.Model = std::move(model);
  p.Stream = asBool(root.Find("stream"));
  p.System = std::move(system);
  p.Messages = std::move(rest);
  // Stays 0 when neither name holds a positive number; no default is filled in, unlike for
  // Anthropic.
  p.MaxTokens = firstInt(root, {"max_completion_tokens", "max_tokens"});
  ReadSampling(p, root);
  p.Stop = asStringSlice(root.Find("stop"));
  p.Tools = MemberDocument(root.Find("tools"));
  p.ToolChoice = MemberDocument(root.Find("tool_choice"));
  p.ResponseFormat = MemberDocument(root.Find("response_format"));
  // Moved last, because root and the values read from it above belong to this document.
  p.Raw = std::move(body);
  return p;
}

Result<wire::ChatPayload> payloadFromAnthropic(std::string model, json::Document body) {
  if (model.empty()) return Fail(kErrModel);
  json::Value root = body.Root();
  wire::ChatPayload p;
  p.Protocol = wire::ClientProtocol::Anthropic;
  p.System = anthropicSystem(root.Find("system"));
  // Tool use and tool result blocks are kept, so a conversation with tools
  // reaches an upstream of any format with its calls and answers paired.
  p.Messages = wire::ParseAnthropicMessages(root.Find("messages"));
  if (p.Messages.empty()) return Fail(kErrMessages);
  p.Model = std::move(model);
  p.Stream = asBool(root.Find("stream"));
  p.MaxTokens = asInt(root.Find("max_tokens"));
  // A missing, unreadable or non-positive limit becomes 4096, so an accepted Anthropic payload has
  // a limit above 0.
  if (p.MaxTokens <= 0) p.MaxTokens = 4096;
  ReadSampling(p, root);
  p.Stop = asStringSlice(root.Find("stop_sequences"));
  p.Tools = MemberDocument(root.Find("tools"));
  p.ToolChoice = MemberDocument(root.Find("tool_choice"));
  p.Raw = std::move(body);
  return p;
}

Result<wire::ChatPayload> payloadFromGoogle(std::string model, json::Document body) {
  json::Value root = body.Root();
  wire::ChatPayload p;
  p.Protocol = wire::ClientProtocol::Google;
  // Function calls and responses are kept (see payloadFromAnthropic).
  p.Messages = wire::ParseGoogleContents(root.Find("contents"));
  if (p.Messages.empty()) return Fail(kErrContents);
  p.Model = std::move(model);
  p.System = googleSystem(root.Find("systemInstruction"));
  if (json::Value gc = root.Find("generationConfig"); gc.IsObject()) {
    if (asInt(gc.Find("candidateCount")) > 1) {
      return Fail("field `generationConfig.candidateCount` lebih dari 1 tidak didukung: gateway mengirim satu jawaban");
    }
    if (asBool(gc.Find("responseLogprobs")) || asInt(gc.Find("logprobs")) > 0) {
      return Fail("field `generationConfig.responseLogprobs` tidak didukung: gateway tidak mengembalikan logprobs");
    }
    p.MaxTokens = asInt(gc.Find("maxOutputTokens"));
    p.Temperature = asFloatPtr(gc.Find("temperature"));
    p.TopP = asFloatPtr(gc.Find("topP"));
    p.Stop = asStringSlice(gc.Find("stopSequences"));
  }
  // Tools is left unset here; estimatePromptTokens then takes the declarations from Raw.
  p.Raw = std::move(body);
  return p;
}

Result<json::Document> legacyWithMessages(json::Document body) {
  json::Value root = body.Root();
  if (root.Find("messages")) return body;
  std::string prompt = asString(root.Find("prompt"));
  // A prompt given as an array reads as empty and the body comes back unchanged, while the number
  // 42 becomes the text "42".
  if (prompt.empty()) return body;
  std::string text;
  text.reserve(root.Raw().size() + prompt.size() + 64);
  json::Writer w(text, {.escape_html = false});
  w.BeginObject();
  // Members are copied as source text, so numbers keep their exact form. The prompt stays in the
  // body beside the new messages.
  for (const json::Member& m : root.Members()) {
    w.Key(m.key);
    w.RawValue(m.value.Raw());
  }
  w.Key("messages");
  w.BeginArray();
  w.BeginObject();
  w.Key("role");
  w.String("user");
  w.Key("content");
  w.String(prompt);
  w.EndObject();
  w.EndArray();
  w.EndObject();
  return json::Document::Parse(std::move(text));
}

std::int64_t estimatePromptTokens(const wire::ChatPayload& p) {
  // With a system text of 10 bytes and one message of 9 bytes the sum is 3 + 3 + 4 = 10.
  std::int64_t n = billing::EstimateTokens(p.System);
  for (const auto& m : p.Messages) {
    n += billing::EstimateTokens(m.Content) + 4;
    for (const auto& tc : m.ToolCalls) {
      n += billing::EstimateTokens(tc.Name) + billing::EstimateTokens(tc.Arguments) + 4;
    }
    for (const auto& part : m.Parts) {
      // Flat for each image, whatever its size; other kinds of part add nothing here.
      if (part.Type == wire::ContentPart::Kind::Image) n += kImageTokens;
    }
  }
  // The tool declarations are read by the model like any prompt text.
  n += billing::EstimateTokens(p.Tools ? p.Tools->Root().Raw() : p.Raw.Root().Find("tools").Raw());
  return n;
}

wire::ChatPayload anthropicCountPayload(json::Value body) {
  wire::ChatPayload p;
  p.System = anthropicSystem(body.Find("system"));
  p.Messages = wire::ParseAnthropicMessages(body.Find("messages"));
  // Raw stays unset, so the estimate sees the tools only if they are set here.
  p.Tools = MemberDocument(body.Find("tools"));
  return p;
}

wire::ChatPayload googleCountPayload(json::Value body) {
  // The request may come whole, as the generate call would send it.
  if (const json::Value whole = body.Find("generateContentRequest"); whole.IsObject()) body = whole;
  wire::ChatPayload p;
  // From here on body is the inner request when there was one; fields beside it are ignored.
  p.System = googleSystem(body.Find("systemInstruction"));
  p.Messages = wire::ParseGoogleContents(body.Find("contents"));
  p.Tools = MemberDocument(body.Find("tools"));
  return p;
}

}  // namespace qv::gateway
