// The chat operations of the Anthropic messages format. A client of this
// format reaches an upstream of it with everything it sent (images, cache
// control, thinking, sampling: the members' exact bytes); only the model,
// the streaming switch and, when missing, the output limit are the
// gateway's. A body of another format is written from the neutral fields,
// with only the members this format defines.
#include <algorithm>
#include <string>

#include "core/text.hpp"
#include "wire/ops.hpp"

namespace qv::wire {
namespace {

// The arguments as JSON when they are JSON, else an empty object.
void rawOrEmptyObject(json::Writer& w, std::string_view text) {
  text = TrimSpace(text);
  if (!text.empty()) {
    thread_local json::Document doc;
    if (doc.Reset(text)) {
      w.Write(doc.Root());
      return;
    }
  }
  w.BeginObject();
  w.EndObject();
}

void TextBlock(json::Writer& w, std::string_view text) {
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  w.String(text);
  w.EndObject();
}

// A user turn's parts as blocks (checkParts let only text and images
// through).
void ContentBlocks(json::Writer& w, const ChatMessage& m) {
  w.BeginArray();
  for (const auto& part : m.Parts) {
    if (part.Type == ContentPart::Kind::Text) {
      TextBlock(w, part.Text);
      continue;
    }
    w.BeginObject();
    w.Key("type");
    w.String("image");
    w.Key("source");
    w.BeginObject();
    w.Key("type");
    if (part.URL.empty()) {
      w.String("base64");
      w.Key("media_type");
      w.String(part.MediaType);
      w.Key("data");
      w.String(part.Data);
    } else {
      w.String("url");
      w.Key("url");
      w.String(part.URL);
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
}

void ToolResult(json::Writer& w, const ChatMessage& m) {
  w.BeginObject();
  w.Key("type");
  w.String("tool_result");
  w.Key("tool_use_id");
  w.String(m.ToolCallID);
  w.Key("content");
  w.String(m.Content);
  w.EndObject();
}

void anthropicMessages(json::Writer& w, const std::vector<ChatMessage>& messages) {
  w.BeginArray();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    w.BeginObject();
    if (m.Role == "tool") {
      // The results of one turn's calls go back together, in one user
      // turn: the format wants every result of a turn right after it.
      w.Key("role");
      w.String("user");
      w.Key("content");
      w.BeginArray();
      ToolResult(w, m);
      while (i + 1 < messages.size() && messages[i + 1].Role == "tool") ToolResult(w, messages[++i]);
      w.EndArray();
    } else if (m.Role == "assistant") {
      w.Key("role");
      w.String("assistant");
      w.Key("content");
      w.BeginArray();
      // An assistant turn always carries at least one block.
      if (!m.Content.empty() || m.ToolCalls.empty()) TextBlock(w, m.Content);
      for (const auto& c : m.ToolCalls) {
        w.BeginObject();
        w.Key("type");
        w.String("tool_use");
        w.Key("id");
        w.String(c.ID);
        w.Key("name");
        w.String(c.Name);
        w.Key("input");
        rawOrEmptyObject(w, c.Arguments);
        w.EndObject();
      }
      w.EndArray();
    } else {
      w.Key("role");
      w.String("user");
      w.Key("content");
      if (m.Parts.empty()) {
        w.String(m.Content);
      } else {
        ContentBlocks(w, m);
      }
    }
    w.EndObject();
  }
  w.EndArray();
}

// input_tokens leaves out both kinds of cache tokens. The writes may come
// broken down by how long they are kept ("cache_creation"); their total is
// the larger of the sum of the parts and the reported total, so a host that
// sends only one of the two is still taken at its full count.
Usage parseAnthropicUsage(json::Value u) {
  if (!u.IsObject()) return {};
  const json::Value parts = u.Find("cache_creation");
  const std::int64_t hour = tokenField(parts, "ephemeral_1h_input_tokens");
  const std::int64_t minutes = tokenField(parts, "ephemeral_5m_input_tokens");
  const std::int64_t writes = std::max(tokenField(u, "cache_creation_input_tokens"), std::min(hour + minutes, kMaxTokenCount));
  return Usage{.Input = tokenField(u, "input_tokens"),
               .Output = tokenField(u, "output_tokens"),
               .CacheRead = tokenField(u, "cache_read_input_tokens"),
               .CacheWrite = writes,
               .CacheWriteHour = hour};
}

std::string mapAnthropicStop(std::string_view reason) {
  if (reason == "end_turn" || reason == "stop_sequence") return "stop";
  if (reason == "max_tokens") return "length";
  if (reason == "tool_use") return "tool_calls";
  return std::string(reason);
}

qv::Error AnthropicError(json::Value error) {
  return MakeUpstreamError(
      UpstreamError{0, std::string(stringField(error, "type")), std::string(stringField(error, "message"))});
}

// The body of a client of this format: its own members as they came, with
// the gateway's changes in their place.
void AnthropicClientBody(json::Writer& w, const WireFormatInput& in, const ChatPayload& p) {
  w.BeginObject();
  bool has_model = false, has_limit = false, has_stream = false;
  for (auto m : p.Raw.Root().Members()) {
    if (m.key == "model") {
      w.Key(m.key);
      w.String(in.RemoteModelID);
      has_model = true;
      continue;
    }
    if (m.key == "stream") {
      if (!p.Stream) continue;
      w.Key(m.key);
      w.Bool(true);
      has_stream = true;
      continue;
    }
    if (m.key == "max_tokens") {
      has_limit = true;
      w.Key(m.key);
      writeLimitValue(w, m.value, p.MaxTokens);
      continue;
    }
    w.Key(m.key);
    w.RawValue(m.value.Raw());
  }
  if (!has_model) {
    w.Key("model");
    w.String(in.RemoteModelID);
  }
  // The format refuses a request without an output limit.
  if (!has_limit) {
    w.Key("max_tokens");
    w.Int(p.MaxTokens > 0 ? p.MaxTokens : 4096);
  }
  if (p.Stream && !has_stream) {
    w.Key("stream");
    w.Bool(true);
  }
  w.EndObject();
}

// The format's headers with the caller's own protocol version and betas
// (an Anthropic caller's, as sent), then the account's over them.
HeaderMap ChatHeaders(const WireFormatInput& in, const ChatPayload& p) {
  HeaderMap h = anthropicHeaders(in.APIKey, true);
  if (!p.AnthropicVersion.empty()) h.insert_or_assign("anthropic-version", p.AnthropicVersion);
  if (!p.AnthropicBeta.empty()) h.insert_or_assign("anthropic-beta", p.AnthropicBeta);
  return WithExtraHeaders(std::move(h), in.ExtraHeaders);
}

// The provider's smallest thinking budget.
constexpr std::int64_t kMinThinkingBudget = 1024;

// Thinking as the format asks it: a budget of tokens, or the model's own
// choice (which an effort level steers), with the thoughts shown or left
// out when the caller said which.
void Thinking(json::Writer& w, const ThinkingAsk& t) {
  const bool budget = t.Want == ThinkingAsk::Kind::Budget;
  if (!budget && t.Want != ThinkingAsk::Kind::Auto && t.Effort.empty()) return;
  w.Key("thinking");
  w.BeginObject();
  w.Key("type");
  if (budget) {
    w.String("enabled");
    w.Key("budget_tokens");
    w.Int(std::max(t.Budget, kMinThinkingBudget));
  } else {
    w.String("adaptive");
  }
  if (t.Show) {
    w.Key("display");
    w.String(*t.Show ? "summarized" : "omitted");
  }
  w.EndObject();
}

}  // namespace

HeaderMap anthropicHeaders(std::string_view key, bool json_body) {
  HeaderMap h;
  if (json_body) h.emplace("Content-Type", "application/json");
  h.emplace("anthropic-version", "2023-06-01");
  h.emplace("x-api-key", std::string(key));
  return h;
}

Result<UpstreamRequest> buildAnthropicChat(const WireFormatInput& in, const ChatPayload& p) {
  UpstreamRequest req{"POST", JoinURL(in.BaseURL, "/v1/messages"), {}, {}};
  if (p.Protocol == ClientProtocol::Anthropic) {
    req.Body.reserve(p.Raw.Root().Raw().size() + 64);
    json::Writer w(req.Body);
    AnthropicClientBody(w, in, p);
    if (w.error()) return Fail(Wrap("catalog: gagal menyusun body anthropic", *w.error()));
    req.Headers = ChatHeaders(in, p);
    return req;
  }
  if (auto r = checkParts(p); !r) return Fail(std::move(r.error()));
  auto options = readOptions(p, ClientProtocol::Anthropic, in.Reasoning);
  if (!options) return Fail(std::move(options.error()));
  req.Body.reserve(estimateBody(p));
  json::Writer w(req.Body);
  w.BeginObject();
  w.Key("model");
  w.String(in.RemoteModelID);
  w.Key("max_tokens");
  w.Int(p.MaxTokens > 0 ? p.MaxTokens : 4096);
  if (!p.System.empty()) {
    w.Key("system");
    w.String(p.System);
  }
  // The format's temperature ends at 1 where the others' ends at 2.
  writeSampling(w, p, {"temperature", "top_p", "stop_sequences"}, 1.0);
  writeNumber(w, "top_k", options->TopK);
  Thinking(w, options->Thinking);
  const bool schema = options->Output == AnswerOptions::Format::Schema;
  if (schema || !options->Thinking.Effort.empty()) {
    w.Key("output_config");
    w.BeginObject();
    if (!options->Thinking.Effort.empty()) {
      w.Key("effort");
      w.String(anthropicEffort(options->Thinking.Effort));
    }
    if (schema) {
      w.Key("format");
      w.BeginObject();
      w.Key("type");
      w.String("json_schema");
      w.Key("schema");
      writeSchema(w, *options);
      w.EndObject();
    }
    w.EndObject();
  }
  w.Key("messages");
  anthropicMessages(w, p.Messages);
  if (auto r = writeTools(w, p, ClientProtocol::Anthropic); !r) return Fail(std::move(r.error()));
  if (p.Stream) {
    w.Key("stream");
    w.Bool(true);
  }
  w.EndObject();
  if (w.error()) return Fail(Wrap("catalog: gagal menyusun body anthropic", *w.error()));
  req.Headers = ChatHeaders(in, p);
  return req;
}

Result<ChatResult> parseAnthropicChat(std::string_view body) {
  auto doc = AsMap(body);
  if (!doc) return Fail("catalog: respons anthropic bukan JSON objek");
  ChatResult r;
  r.Raw = std::move(*doc);
  const json::Value root = r.Raw.Root();
  if (const json::Value e = root.Find("error")) {
    if (e.IsObject()) return Fail(AnthropicError(e));
    return Fail("catalog: anthropic error");
  }
  r.ID = stringField(root, "id");
  r.Model = stringField(root, "model");
  r.Usage = parseAnthropicUsage(root.Find("usage"));
  r.FinishReason = mapAnthropicStop(stringField(root, "stop_reason"));
  for (json::Value block : root.Find("content").Elements()) {
    if (!block.IsObject()) continue;
    const std::string_view type = stringField(block, "type");
    if (type == "text") {
      r.Text.append(stringField(block, "text"));
    } else if (type == "thinking") {
      r.Reasoning.append(stringField(block, "thinking"));
      r.ThinkingBlocks.push_back(
          {std::string(stringField(block, "thinking")), std::string(stringField(block, "signature")), {}});
    } else if (type == "redacted_thinking") {
      r.ThinkingBlocks.push_back({{}, {}, std::string(stringField(block, "data"))});
    } else if (type == "tool_use") {
      r.ToolCalls.push_back(ToolCall{std::string(stringField(block, "id")), std::string(stringField(block, "name")),
                                     json::Encode(block.Find("input"))});
    }
  }
  return r;
}

// Events come by name. Usage is merged field by field: "message_start"
// reports the input and cache counts, the closing "message_delta" often only
// the output count. A tool call's id and name come with its block's
// "content_block_start" and its arguments in "input_json_delta" pieces of
// the same block index.
Result<void> parseAnthropicStream(StreamState& state, std::string_view event, std::string_view data,
                                  std::vector<StreamEvent>& out) {
  const json::Document* doc = streamDocument(data);
  if (doc == nullptr) return Ok();
  const json::Value root = doc->Root();
  if (event == "content_block_delta") {
    const json::Value delta = root.Find("delta");
    const std::string_view type = stringField(delta, "type");
    if (type == "text_delta") {
      emitText(out, "text", stringField(delta, "text"));
    } else if (type == "thinking_delta") {
      emitText(out, "reasoning", stringField(delta, "thinking"));
    } else if (type == "signature_delta") {
      emitText(out, "signature", stringField(delta, "signature"));
    } else if (type == "input_json_delta") {
      // Pieces of blocks that are not the client's tool calls (the
      // provider's own server tools) are not the client's to see.
      if (const auto pos = state.FindTool(intField(root, "index"))) {
        const std::string_view piece = stringField(delta, "partial_json");
        state.ToolCalls[*pos].Arguments.append(piece);
        emitToolPiece(out, *pos, "", "", piece);
      }
    }
    return Ok();
  }
  if (event == "content_block_start") {
    const json::Value block = root.Find("content_block");
    // A redacted thinking block comes whole at its start.
    if (stringField(block, "type") == "redacted_thinking") {
      emitText(out, "redacted_thinking", stringField(block, "data"));
      return Ok();
    }
    if (stringField(block, "type") != "tool_use") return Ok();
    // The input is normally empty here and streamed after; a host that
    // sends it whole at the start is taken at its word.
    const json::Value input = block.Find("input");
    std::string args = input.IsObject() && input.size() > 0 ? json::Encode(input) : "";
    const std::size_t pos = state.AddTool(
        intField(root, "index"),
        ToolCall{std::string(stringField(block, "id")), std::string(stringField(block, "name")), args});
    emitToolPiece(out, pos, state.ToolCalls[pos].ID, state.ToolCalls[pos].Name, args);
    return Ok();
  }
  if (event == "message_delta") {
    const std::string_view reason = stringField(root.Find("delta"), "stop_reason");
    emitEnd(state, out, reason.empty() ? std::string() : mapAnthropicStop(reason),
            parseAnthropicUsage(root.Find("usage")));
    return Ok();
  }
  if (event == "message_start") {
    emitEnd(state, out, "", parseAnthropicUsage(root.Find("message").Find("usage")));
    return Ok();
  }
  if (event == "message_stop") {
    state.Done = true;
    out.push_back(streamEvent("done"));
    return Ok();
  }
  if (event == "error") {
    const json::Value e = root.Find("error");
    if (e.IsObject()) return Fail(AnthropicError(e));
  }
  return Ok();
}

}  // namespace qv::wire
