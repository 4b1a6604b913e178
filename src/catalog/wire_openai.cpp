// The chat operations of the OpenAI formats. The builder relays the
// client's own members untouched (their exact bytes), so a client of this
// format reaches an upstream of it with everything it sent; only the model,
// the streaming switches and, when missing, the messages and output limit
// are the gateway's.
#include <string>

#include "catalog/wire_ops.hpp"
#include "core/text.hpp"

namespace qv::catalog {
namespace {

// Used when the client's body has no messages of its own. Content is written even when empty,
// while the tool members appear only when they hold something.
void openAIMessage(json::Writer& w, const ChatMessage& m) {
  w.BeginObject();
  w.Key("role");
  w.String(m.Role);
  w.Key("content");
  w.String(m.Content);
  if (!m.ToolCalls.empty()) {
    w.Key("tool_calls");
    w.BeginArray();
    for (const auto& c : m.ToolCalls) {
      w.BeginObject();
      w.Key("id");
      w.String(c.ID);
      w.Key("type");
      w.String("function");
      w.Key("function");
      w.BeginObject();
      w.Key("name");
      w.String(c.Name);
      // This format carries arguments as JSON text inside a string, so {"a":1} is sent quoted and
      // escaped, not as an object.
      w.Key("arguments");
      w.String(c.Arguments);
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  if (!m.ToolCallID.empty()) {
    w.Key("tool_call_id");
    w.String(m.ToolCallID);
  }
  w.EndObject();
}

// Asks the upstream to report token counts in the stream, which it otherwise leaves out;
// parseOpenAIStream turns them into an event.
void StreamOptions(json::Writer& w) {
  w.BeginObject();
  w.Key("include_usage");
  w.Bool(true);
  w.EndObject();
}

// Serves whole answers and stream deltas alike; in a delta the arguments may be just a fragment of
// the JSON text. An object without a function still counts as a call.
std::optional<ToolCall> OpenAIToolCall(json::Value item) {
  if (!item.IsObject()) return std::nullopt;
  const json::Value fn = item.Find("function");
  return ToolCall{std::string(stringField(item, "id")), std::string(stringField(fn, "name")),
                  std::string(stringField(fn, "arguments"))};
}

// Keeps the order of the list and skips items that are not objects.
std::vector<ToolCall> parseOpenAIToolCalls(json::Value calls) {
  std::vector<ToolCall> out;
  for (json::Value item : calls.Elements()) {
    if (auto c = OpenAIToolCall(item)) out.push_back(std::move(*c));
  }
  return out;
}

// The cached count sits one level deeper than the others. Anything but an object gives an empty
// Usage.
Usage parseOpenAIUsage(json::Value u) {
  if (!u.IsObject()) return {};
  return Usage{intField(u, "prompt_tokens"), intField(u, "completion_tokens"),
               intField(u.Find("prompt_tokens_details"), "cached_tokens"), 0};
}

// Returns a view, so the caller must copy it before the chunk's document is refilled.
std::string_view openAIFinishReason(json::Value chunk) {
  return stringField(chunk.Find("choices")[0], "finish_reason");
}

}  // namespace

// Pass false for json_body when the request has no body, so that no content type is announced.
HeaderMap bearerHeaders(std::string_view key, bool json_body) {
  HeaderMap h;
  if (json_body) h.emplace("Content-Type", "application/json");
  h.emplace("Authorization", "Bearer " + std::string(key));
  return h;
}

// An error that is not an object, such as a bare string, gets a fixed text. The numeric code is 0
// because this format's "code" is read as text and goes into the second field.
qv::Error parseOpenAIError(json::Value error) {
  if (!error.IsObject()) return qv::Error::New("catalog: upstream mengembalikan error");
  return MakeUpstreamError(
      UpstreamError{0, std::string(stringField(error, "code")), std::string(stringField(error, "message"))});
}

// Works in two steps: the client's members are written in their order, with flags noting what was
// seen, then whatever is missing is added at the end. When Raw has no members, the whole body
// comes from the neutral fields.
Result<UpstreamRequest> buildOpenAIChat(const WireFormatInput& in, const ChatPayload& p) {
  UpstreamRequest req{"POST", JoinURL(in.BaseURL, "/chat/completions"), {}, {}};
  std::string& body = req.Body;
  const json::Value raw = p.Raw.Root();
  // Room for the client's body plus the few members added below; the string can still grow beyond
  // it.
  body.reserve(raw.Raw().size() + 128);
  json::Writer w(body);
  w.BeginObject();
  bool has_messages = false, has_model = false, has_limit = false, has_stream = false, has_options = false;
  // Members the gateway sets keep the client's position; the rest are
  // copied as they came.
  for (auto m : raw.Members()) {
    if (m.key == "model") {
      w.Key(m.key);
      w.String(in.RemoteModelID);
      has_model = true;
      continue;
    }
    if (m.key == "stream" || m.key == "stream_options") {
      // p.Stream decides, not the client's member: when it is false both members are dropped, even
      // a "stream" of true.
      if (!p.Stream) continue;
      w.Key(m.key);
      if (m.key == "stream") {
        w.Bool(true);
        has_stream = true;
      } else {
        StreamOptions(w);
        has_options = true;
      }
      continue;
    }
    if (m.key == "messages") has_messages = true;
    // Either name counts as a limit, so max_tokens is not added beside a max_completion_tokens the
    // client sent.
    if (m.key == "max_tokens" || m.key == "max_completion_tokens") has_limit = true;
    w.Key(m.key);
    w.RawValue(m.value.Raw());
  }
  if (!has_messages) {
    w.Key("messages");
    w.BeginArray();
    // The system text is held apart from Messages, and this format takes it as a message, so it
    // goes in first.
    if (!p.System.empty()) {
      openAIMessage(w, ChatMessage{.Role = "system", .Content = p.System, .ToolCalls = {}, .ToolCallID = {}, .Name = {}});
    }
    for (const auto& msg : p.Messages) openAIMessage(w, msg);
    w.EndArray();
  }
  if (!has_model) {
    w.Key("model");
    w.String(in.RemoteModelID);
  }
  if (p.MaxTokens > 0 && !has_limit) {
    w.Key("max_tokens");
    w.Int(p.MaxTokens);
  }
  if (p.Stream && !has_stream) {
    w.Key("stream");
    w.Bool(true);
  }
  // Tracked apart from "stream": a client that sent only "stream": true still gets the options
  // added, and with them the token counts.
  if (p.Stream && !has_options) {
    w.Key("stream_options");
    StreamOptions(w);
  }
  w.EndObject();
  if (w.error()) return Fail(Wrap("catalog: gagal menyusun body chat", *w.error()));
  req.Headers = WithExtraHeaders(bearerHeaders(in.APIKey, true), in.ExtraHeaders);
  return req;
}

Result<ChatResult> parseOpenAIChat(std::string_view body) {
  auto doc = AsMap(body);
  if (!doc) return Fail("catalog: respons openai bukan JSON objek");
  ChatResult r;
  r.Raw = std::move(*doc);
  const json::Value root = r.Raw.Root();
  // Tested before the choices are read, so a body with an error fails even if it also holds an
  // answer.
  if (const json::Value e = root.Find("error")) return Fail(parseOpenAIError(e));
  r.ID = stringField(root, "id");
  r.Model = stringField(root, "model");
  const json::Value choice = root.Find("choices")[0];
  if (choice.IsObject()) {
    r.FinishReason = stringField(choice, "finish_reason");
    const json::Value msg = choice.Find("message");
    if (msg.IsObject()) {
      r.Text = extractContent(msg.Find("content"));
      r.Reasoning = stringField(msg, "reasoning_content");
      // Upstreams differ in the name of this member; "reasoning_content" wins when both are
      // filled.
      if (r.Reasoning.empty()) r.Reasoning = stringField(msg, "reasoning");
      r.ToolCalls = parseOpenAIToolCalls(msg.Find("tool_calls"));
    }
    // Completions-style answers put the text on the choice itself, without a message.
    if (r.Text.empty()) r.Text = stringField(choice, "text");
  }
  r.Usage = parseOpenAIUsage(root.Find("usage"));
  return r;
}

Result<std::optional<StreamEvent>> parseOpenAIStream(std::string_view, std::string_view data) {
  // The end marker is not JSON, so it has to be recognised before parsing, where it would be
  // skipped as unreadable.
  if (TrimSpace(data) == "[DONE]") return streamEvent("done");
  // One document per thread, reused: a streamed chunk parses without
  // allocating once the buffers have grown to the chunk size.
  thread_local json::Document doc;
  if (!doc.Reset(data, json::Numbers::Float) || !doc.Root().IsObject()) return std::nullopt;
  const json::Value root = doc.Root();
  if (const json::Value e = root.Find("error")) return Fail(parseOpenAIError(e));
  // Looked at before the choices, since the closing usage chunk has an empty list of them. Zero
  // counts fall through, so a delta in the same chunk is still read.
  if (const json::Value u = root.Find("usage")) {
    const Usage usage = parseOpenAIUsage(u);
    if (usage.Input > 0 || usage.Output > 0) {
      const std::string_view reason = openAIFinishReason(root);
      StreamEvent ev = streamEvent(reason.empty() ? "usage" : "finish");
      ev.FinishReason = reason;
      ev.Usage = usage;
      return ev;
    }
  }
  const json::Value choice = root.Find("choices")[0];
  if (const json::Value delta = choice.Find("delta"); delta.IsObject()) {
    if (const std::string_view r = stringField(delta, "reasoning_content"); !r.empty()) {
      StreamEvent ev = streamEvent("reasoning");
      ev.Text = r;
      return ev;
    }
    if (std::string text = extractContent(delta.Find("content")); !text.empty()) {
      StreamEvent ev = streamEvent("text");
      ev.Text = std::move(text);
      return ev;
    }
    for (json::Value item : delta.Find("tool_calls").Elements()) {
      if (auto call = OpenAIToolCall(item)) {
        StreamEvent ev = streamEvent("tool_call");
        ev.ToolCall = std::move(call);
        return ev;
      }
    }
  }
  // Reached when the delta held no reasoning, text or tool call, as in the closing chunk of an
  // answer.
  if (const std::string_view reason = stringField(choice, "finish_reason"); !reason.empty()) {
    StreamEvent ev = streamEvent("finish");
    ev.FinishReason = reason;
    return ev;
  }
  // Chunks with nothing to report, such as an opening delta that holds just the role, give no
  // event and no error.
  return std::nullopt;
}

}  // namespace qv::catalog
