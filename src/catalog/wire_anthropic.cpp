// The chat operations of the Anthropic messages format. The request body is
// written from the neutral fields only: nothing of the client's own body
// reaches this upstream.
#include <string>

#include "catalog/wire_ops.hpp"
#include "core/text.hpp"

namespace qv::catalog {
namespace {

// The arguments as JSON when they are JSON, else an empty object.
void rawOrEmptyObject(json::Writer& w, std::string_view text) {
  text = TrimSpace(text);
  if (!text.empty()) {
    thread_local json::Document doc;
    // The text is parsed instead of being pasted into the body, so cut-off arguments such as {"a":
    // become {} and cannot break the JSON around them. The document is reused per thread and must
    // be written out before the next Reset.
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

void anthropicMessages(json::Writer& w, const std::vector<ChatMessage>& messages) {
  w.BeginArray();
  for (const auto& m : messages) {
    w.BeginObject();
    // This format has no tool role: a tool's answer is a user turn holding a tool_result block,
    // tied to the call by tool_use_id, which has to equal the id written for the matching tool_use
    // block below.
    if (m.Role == "tool") {
      w.Key("role");
      w.String("user");
      w.Key("content");
      w.BeginArray();
      w.BeginObject();
      w.Key("type");
      w.String("tool_result");
      w.Key("tool_use_id");
      w.String(m.ToolCallID);
      w.Key("content");
      w.String(m.Content);
      w.EndObject();
      w.EndArray();
    } else if (m.Role == "assistant") {
      w.Key("role");
      w.String("assistant");
      w.Key("content");
      w.BeginArray();
      // An assistant turn always carries at least one block.
      if (!m.Content.empty() || m.ToolCalls.empty()) TextBlock(w, m.Content);
      // Calls follow the text block, in the order the message lists them.
      for (const auto& c : m.ToolCalls) {
        w.BeginObject();
        w.Key("type");
        w.String("tool_use");
        w.Key("id");
        w.String(c.ID);
        w.Key("name");
        w.String(c.Name);
        w.Key("input");
        // The neutral message holds the arguments as text, while this format wants a JSON value
        // under "input".
        rawOrEmptyObject(w, c.Arguments);
        w.EndObject();
      }
      w.EndArray();
    } else {
      // Whatever role is neither "tool" nor "assistant" ends up as a user turn with plain string
      // content.
      w.Key("role");
      w.String("user");
      w.Key("content");
      w.String(m.Content);
    }
    w.EndObject();
  }
  w.EndArray();
}

Usage parseAnthropicUsage(json::Value u) {
  // Missing usage counts as zeros, so callers need no check of their own before calling this.
  if (!u.IsObject()) return {};
  // The members are filled by position: input, output, cache read, cache creation. Reordering the
  // fields of Usage would silently swap the counts.
  return Usage{intField(u, "input_tokens"), intField(u, "output_tokens"), intField(u, "cache_read_input_tokens"),
               intField(u, "cache_creation_input_tokens")};
}

std::string mapAnthropicStop(std::string_view reason) {
  if (reason == "end_turn" || reason == "stop_sequence") return "stop";
  if (reason == "max_tokens") return "length";
  if (reason == "tool_use") return "tool_calls";
  // A reason without a neutral word passes through unchanged, and an empty one stays empty, which
  // in a whole response means no stop reason was given.
  return std::string(reason);
}

qv::Error AnthropicError(json::Value error) {
  // Type and message are copied into strings because the views point into the parsed document,
  // which the error outlives.
  return MakeUpstreamError(
      UpstreamError{0, std::string(stringField(error, "type")), std::string(stringField(error, "message"))});
}

}  // namespace

HeaderMap anthropicHeaders(std::string_view key, bool json_body) {
  HeaderMap h;
  // The content type is sent only for requests that have a body.
  if (json_body) h.emplace("Content-Type", "application/json");
  h.emplace("anthropic-version", "2023-06-01");
  h.emplace("x-api-key", std::string(key));
  return h;
}

Result<UpstreamRequest> buildAnthropicChat(const WireFormatInput& in, const ChatPayload& p) {
  UpstreamRequest req{"POST", JoinURL(in.BaseURL, "/v1/messages"), {}, {}};
  json::Writer w(req.Body);
  w.BeginObject();
  w.Key("model");
  w.String(in.RemoteModelID);
  w.Key("max_tokens");
  // The API requires max_tokens, so 4096 stands in when the client set no positive limit.
  w.Int(p.MaxTokens > 0 ? p.MaxTokens : 4096);
  // The system prompt is a top-level member in this format, not a message with its own role.
  if (!p.System.empty()) {
    w.Key("system");
    w.String(p.System);
  }
  // The test is whether a temperature was set, not its value, so an explicit 0 is still sent.
  if (p.Temperature) {
    w.Key("temperature");
    w.Double(*p.Temperature);
  }
  if (p.TopP) {
    w.Key("top_p");
    w.Double(*p.TopP);
  }
  if (!p.Stop.empty()) {
    w.Key("stop_sequences");
    w.BeginArray();
    for (const auto& s : p.Stop) w.String(s);
    w.EndArray();
  }
  w.Key("messages");
  anthropicMessages(w, p.Messages);
  if (p.Stream) {
    w.Key("stream");
    w.Bool(true);
  }
  w.EndObject();
  // Writing errors are looked at once, after the last write and before the request is handed out,
  // so a broken body never leaves this function.
  if (w.error()) return Fail(Wrap("catalog: gagal menyusun body anthropic", *w.error()));
  req.Headers = WithExtraHeaders(anthropicHeaders(in.APIKey, true), in.ExtraHeaders);
  return req;
}

Result<ChatResult> parseAnthropicChat(std::string_view body) {
  auto doc = AsMap(body);
  if (!doc) return Fail("catalog: respons anthropic bukan JSON objek");
  ChatResult r;
  // The document moves into the result before anything is read, so root refers to the copy the
  // result keeps.
  r.Raw = std::move(*doc);
  const json::Value root = r.Raw.Root();
  // Errors are looked for first; otherwise an error body would pass as an answer with no text.
  if (const json::Value e = root.Find("error")) {
    if (e.IsObject()) return Fail(AnthropicError(e));
    return Fail("catalog: anthropic error");
  }
  r.ID = stringField(root, "id");
  r.Model = stringField(root, "model");
  r.Usage = parseAnthropicUsage(root.Find("usage"));
  r.FinishReason = mapAnthropicStop(stringField(root, "stop_reason"));
  // Text blocks are joined in order without a separator, and thinking is gathered apart from them.
  // Blocks of other types are skipped.
  for (json::Value block : root.Find("content").Elements()) {
    if (!block.IsObject()) continue;
    const std::string_view type = stringField(block, "type");
    if (type == "text") {
      r.Text.append(stringField(block, "text"));
    } else if (type == "thinking") {
      r.Reasoning.append(stringField(block, "thinking"));
    } else if (type == "tool_use") {
      // The input is encoded back to text, the reverse of what rawOrEmptyObject does for a
      // request.
      r.ToolCalls.push_back(ToolCall{std::string(stringField(block, "id")), std::string(stringField(block, "name")),
                                     json::Encode(block.Find("input"))});
    }
  }
  return r;
}

Result<std::optional<StreamEvent>> parseAnthropicStream(std::string_view event, std::string_view data) {
  // Kept per thread to be reused for each event; values read from it hold only until the next call
  // on the same thread.
  thread_local json::Document doc;
  // There are three outcomes: an event, nothing to pass on, or a failure. Data that is not a JSON
  // object counts as nothing and does not end the stream.
  if (!doc.Reset(data, json::Numbers::Float) || !doc.Root().IsObject()) return std::nullopt;
  const json::Value root = doc.Root();
  if (event == "content_block_delta") {
    const json::Value delta = root.Find("delta");
    const std::string_view type = stringField(delta, "type");
    if (type == "text_delta") {
      StreamEvent ev = streamEvent("text");
      ev.Text = stringField(delta, "text");
      return ev;
    }
    if (type == "thinking_delta") {
      StreamEvent ev = streamEvent("reasoning");
      ev.Text = stringField(delta, "thinking");
      return ev;
    }
    if (type == "input_json_delta") {
      StreamEvent ev = streamEvent("tool_call");
      // The piece is passed on as text, unparsed, because a fragment such as {"ci is not JSON
      // until the rest has arrived.
      ev.ToolCall = ToolCall{{}, {}, std::string(stringField(delta, "partial_json"))};
      return ev;
    }
    return std::nullopt;
  }
  if (event == "message_delta") {
    const std::string_view reason = stringField(root.Find("delta"), "stop_reason");
    const json::Value usage = root.Find("usage");
    // Stop reason and usage can come in one message_delta. They then leave as a single "finish"
    // event carrying both; usage alone becomes a "usage" event.
    if (!reason.empty()) {
      StreamEvent ev = streamEvent("finish");
      ev.FinishReason = mapAnthropicStop(reason);
      if (usage) ev.Usage = parseAnthropicUsage(usage);
      return ev;
    }
    if (usage) {
      StreamEvent ev = streamEvent("usage");
      ev.Usage = parseAnthropicUsage(usage);
      return ev;
    }
    return std::nullopt;
  }
  // The opening event already carries usage, so counts are reported before the first text and
  // again with message_delta.
  if (event == "message_start") {
    const json::Value msg = root.Find("message");
    if (!msg.IsObject()) return std::nullopt;
    StreamEvent ev = streamEvent("usage");
    ev.Usage = parseAnthropicUsage(msg.Find("usage"));
    return ev;
  }
  if (event == "message_stop") return streamEvent("done");
  if (event == "error") {
    const json::Value e = root.Find("error");
    if (e.IsObject()) return Fail(AnthropicError(e));
    return std::nullopt;
  }
  // Other events, such as the keep-alive "ping", yield nothing.
  return std::nullopt;
}

}  // namespace qv::catalog
