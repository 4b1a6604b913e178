// The chat operations of the OpenAI formats. A client of this format
// reaches an upstream of it with everything it sent (the members' exact
// bytes); only the model, the streaming switches and, when missing, the
// messages and output limit are the gateway's. A body of another format is
// written from the neutral fields, with only the members this format
// defines.
#include <string>

#include "core/text.hpp"
#include "wire/ops.hpp"

namespace qv::wire {
namespace {

// A message's parts as a content array (checkParts let only text and
// images through).
void ContentParts(json::Writer& w, const ChatMessage& m) {
  w.BeginArray();
  for (const auto& part : m.Parts) {
    w.BeginObject();
    w.Key("type");
    if (part.Type == ContentPart::Kind::Text) {
      w.String("text");
      w.Key("text");
      w.String(part.Text);
    } else {
      w.String("image_url");
      w.Key("image_url");
      w.BeginObject();
      w.Key("url");
      w.String(part.URL.empty() ? "data:" + part.MediaType + ";base64," + part.Data : part.URL);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
}

void openAIMessage(json::Writer& w, const ChatMessage& m) {
  w.BeginObject();
  w.Key("role");
  w.String(m.Role);
  w.Key("content");
  if (m.Parts.empty()) {
    w.String(m.Content);
  } else {
    ContentParts(w, m);
  }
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

void StreamOptions(json::Writer& w) {
  w.BeginObject();
  w.Key("include_usage");
  w.Bool(true);
  w.EndObject();
}

std::optional<ToolCall> OpenAIToolCall(json::Value item) {
  if (!item.IsObject()) return std::nullopt;
  const json::Value fn = item.Find("function");
  return ToolCall{std::string(stringField(item, "id")), std::string(stringField(fn, "name")),
                  std::string(stringField(fn, "arguments"))};
}

std::vector<ToolCall> parseOpenAIToolCalls(json::Value calls) {
  std::vector<ToolCall> out;
  for (json::Value item : calls.Elements()) {
    if (auto c = OpenAIToolCall(item)) out.push_back(std::move(*c));
  }
  return out;
}

// The cached tokens are a part of prompt_tokens.
Usage parseOpenAIUsage(json::Value u) {
  if (!u.IsObject()) return {};
  return Usage{.Input = tokenField(u, "prompt_tokens"),
               .Output = tokenField(u, "completion_tokens"),
               .CacheRead = tokenField(u.Find("prompt_tokens_details"), "cached_tokens"),
               .CacheInInput = true};
}

// The choice the gateway relays: the one of index 0 (a request for several
// choices gets the first; the others are not mixed into it).
json::Value FirstChoice(json::Value root) {
  for (json::Value c : root.Find("choices").Elements()) {
    if (!c.IsObject()) return {};
    const json::Value index = c.Find("index");
    if (!index || index.IsNull() || intField(c, "index") == 0) return c;
  }
  return {};
}

// The reasoning text of a message or delta, under either name hosts use.
std::string_view ReasoningOf(json::Value m) {
  const std::string_view r = stringField(m, "reasoning_content");
  return r.empty() ? stringField(m, "reasoning") : r;
}

// Members of a legacy completions body that a chat upstream does not
// define ("prompt" has become the user message).
bool CompletionsOnly(std::string_view key) {
  return key == "prompt" || key == "suffix" || key == "echo" || key == "best_of" || key == "logprobs";
}

void Messages(json::Writer& w, const ChatPayload& p) {
  w.Key("messages");
  w.BeginArray();
  if (!p.System.empty()) {
    ChatMessage system;
    system.Role = "system";
    system.Content = p.System;
    openAIMessage(w, system);
  }
  for (const auto& msg : p.Messages) openAIMessage(w, msg);
  w.EndArray();
}

// The body of a client of another format: the neutral fields, then the
// translated tools.
Result<void> NeutralBody(json::Writer& w, const WireFormatInput& in, const ChatPayload& p) {
  if (auto r = checkParts(p); !r) return r;
  auto options = readOptions(p, ClientProtocol::OpenAI, in.Reasoning);
  if (!options) return Fail(std::move(options.error()));
  w.BeginObject();
  w.Key("model");
  w.String(in.RemoteModelID);
  Messages(w, p);
  // The name every OpenAI model takes (its reasoning models refuse
  // "max_tokens").
  if (p.MaxTokens > 0) {
    w.Key("max_completion_tokens");
    w.Int(p.MaxTokens);
  }
  writeSampling(w, p, {"temperature", "top_p", "stop"});
  writeNumber(w, "seed", options->Seed);
  writeNumber(w, "frequency_penalty", options->FrequencyPenalty);
  writeNumber(w, "presence_penalty", options->PresencePenalty);
  if (const std::string_view effort = openAIEffort(options->Thinking); !effort.empty()) {
    w.Key("reasoning_effort");
    w.String(effort);
  }
  if (options->Output != AnswerOptions::Format::Text) {
    w.Key("response_format");
    w.BeginObject();
    w.Key("type");
    if (options->Output == AnswerOptions::Format::JSON) {
      w.String("json_object");
    } else {
      w.String("json_schema");
      w.Key("json_schema");
      w.BeginObject();
      w.Key("name");
      w.String(options->SchemaName.empty() ? "response" : options->SchemaName);
      w.Key("schema");
      writeSchema(w, *options);
      w.EndObject();
    }
    w.EndObject();
  }
  if (auto r = writeTools(w, p, ClientProtocol::OpenAI); !r) return r;
  if (p.Stream) {
    w.Key("stream");
    w.Bool(true);
    w.Key("stream_options");
    StreamOptions(w);
  }
  w.EndObject();
  return Ok();
}

// The body of a client of this format: its own members as they came, with
// the gateway's changes in their place.
void ClientBody(json::Writer& w, const WireFormatInput& in, const ChatPayload& p) {
  w.BeginObject();
  bool has_messages = false, has_model = false, has_limit = false, has_stream = false, has_options = false;
  // Members the gateway sets keep the client's position; the rest are
  // copied as they came.
  for (auto m : p.Raw.Root().Members()) {
    if (m.key == "model") {
      w.Key(m.key);
      w.String(in.RemoteModelID);
      has_model = true;
      continue;
    }
    if (m.key == "stream" || m.key == "stream_options") {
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
    if (p.Legacy && CompletionsOnly(m.key)) continue;
    if (m.key == "messages") has_messages = true;
    if (m.key == "max_tokens" || m.key == "max_completion_tokens") {
      // null names no limit: the gateway's goes in below.
      if (m.value.IsNull()) continue;
      has_limit = true;
      w.Key(m.key);
      writeLimitValue(w, m.value, p.MaxTokens);
      continue;
    }
    w.Key(m.key);
    w.RawValue(m.value.Raw());
  }
  if (!has_messages) Messages(w, p);
  if (!has_model) {
    w.Key("model");
    w.String(in.RemoteModelID);
  }
  if (p.MaxTokens > 0 && !has_limit) {
    w.Key("max_completion_tokens");
    w.Int(p.MaxTokens);
  }
  if (p.Stream && !has_stream) {
    w.Key("stream");
    w.Bool(true);
  }
  if (p.Stream && !has_options) {
    w.Key("stream_options");
    StreamOptions(w);
  }
  w.EndObject();
}

}  // namespace

HeaderMap bearerHeaders(std::string_view key, bool json_body) {
  HeaderMap h;
  if (json_body) h.emplace("Content-Type", "application/json");
  h.emplace("Authorization", "Bearer " + std::string(key));
  return h;
}

qv::Error parseOpenAIError(json::Value error) {
  if (!error.IsObject()) return qv::Error::New("catalog: upstream mengembalikan error");
  return MakeUpstreamError(
      UpstreamError{0, std::string(stringField(error, "code")), std::string(stringField(error, "message"))});
}

Result<UpstreamRequest> buildOpenAIChat(const WireFormatInput& in, const ChatPayload& p) {
  UpstreamRequest req{"POST", JoinURL(in.BaseURL, "/chat/completions"), {}, {}};
  req.Body.reserve(p.Protocol == ClientProtocol::OpenAI ? p.Raw.Root().Raw().size() + 128 : estimateBody(p));
  json::Writer w(req.Body);
  if (p.Protocol == ClientProtocol::OpenAI) {
    ClientBody(w, in, p);
  } else if (auto r = NeutralBody(w, in, p); !r) {
    return Fail(std::move(r.error()));
  }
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
  if (const json::Value e = root.Find("error")) return Fail(parseOpenAIError(e));
  r.ID = stringField(root, "id");
  r.Model = stringField(root, "model");
  const json::Value choice = FirstChoice(root);
  if (choice.IsObject()) {
    r.FinishReason = stringField(choice, "finish_reason");
    const json::Value msg = choice.Find("message");
    if (msg.IsObject()) {
      r.Text = extractContent(msg.Find("content"));
      // A refusal is the answer the model gave; without it the client
      // would see an empty answer.
      if (r.Text.empty()) r.Text = stringField(msg, "refusal");
      r.Reasoning = ReasoningOf(msg);
      r.ToolCalls = parseOpenAIToolCalls(msg.Find("tool_calls"));
    }
    if (r.Text.empty()) r.Text = stringField(choice, "text");
  }
  r.Usage = parseOpenAIUsage(root.Find("usage"));
  return r;
}

// One chunk may carry reasoning, text, a refusal, several tool call pieces,
// the finish reason and usage together (hosts that report usage on every
// chunk): each comes out as its own event, in that order.
Result<void> parseOpenAIStream(StreamState& state, std::string_view, std::string_view data,
                               std::vector<StreamEvent>& out) {
  if (TrimSpace(data) == "[DONE]") {
    state.Done = true;
    out.push_back(streamEvent("done"));
    return Ok();
  }
  const json::Document* doc = streamDocument(data);
  if (doc == nullptr) return Ok();
  const json::Value root = doc->Root();
  if (const json::Value e = root.Find("error")) return Fail(parseOpenAIError(e));
  const json::Value choice = FirstChoice(root);
  if (const json::Value delta = choice.Find("delta"); delta.IsObject()) {
    emitText(out, "reasoning", ReasoningOf(delta));
    emitText(out, "text", extractContent(delta.Find("content")));
    emitText(out, "text", stringField(delta, "refusal"));
    for (json::Value item : delta.Find("tool_calls").Elements()) {
      if (!item.IsObject()) continue;
      const std::string_view id = stringField(item, "id");
      const json::Value fn = item.Find("function");
      const std::string_view name = stringField(fn, "name");
      const std::string_view args = stringField(fn, "arguments");
      // Pieces of one call share its index; without an index, a piece
      // belongs to the call of its id, or with no id to the latest call.
      std::optional<std::size_t> pos;
      std::int64_t key;
      if (item.Find("index").IsNumber()) {
        key = intField(item, "index");
        pos = state.FindTool(key);
        if (pos && !id.empty() && !state.ToolCalls[*pos].ID.empty() && state.ToolCalls[*pos].ID != id) pos.reset();
      } else {
        key = -1 - static_cast<std::int64_t>(state.ToolCalls.size());
        for (std::size_t i = 0; i < state.ToolCalls.size(); ++i) {
          if (id.empty() ? i + 1 == state.ToolCalls.size() : state.ToolCalls[i].ID == id) pos = i;
        }
      }
      if (!pos) {
        pos = state.AddTool(key, ToolCall{std::string(id), std::string(name), std::string(args)});
      } else {
        ToolCall& call = state.ToolCalls[*pos];
        if (call.ID.empty()) call.ID = id;
        if (call.Name.empty()) call.Name = name;
        call.Arguments.append(args);
      }
      emitToolPiece(out, *pos, id, name, args);
    }
  }
  emitEnd(state, out, std::string(stringField(choice, "finish_reason")), parseOpenAIUsage(root.Find("usage")));
  return Ok();
}

}  // namespace qv::wire
