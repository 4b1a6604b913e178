/*
 * Builds whole answer bodies by driving a json::Writer over a local string. Each result function
 * writes its members in a fixed order and hands the shared parts to smaller writers: usage, tool
 * calls, stop reasons and ids. The stream encoder uses those helpers too, so a change to one shows
 * in both kinds of answer. Some helpers write a bare value and need the key written first, while
 * the Google ones write their own key or array items.
 */
#include "gateway/answers.hpp"

#include <algorithm>
#include <chrono>

#include "core/text.hpp"
#include "platform/id/id.hpp"

namespace qv::gateway {
namespace {

constexpr json::WriteOptions kAnswer{.escape_html = false, .sort_keys = true};

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Cache writes have no field of their own here and show only inside the prompt count. Input 10,
// CacheRead 30, CacheWrite 5 and Output 7 give prompt 45, cached 30 and total 52.
void openAIUsage(json::Writer& w, BilledTokens u) {
  w.BeginObject();
  w.Key("completion_tokens");
  w.Int(u.Output);
  w.Key("prompt_tokens");
  w.Int(u.Prompt());
  w.Key("prompt_tokens_details");
  w.BeginObject();
  w.Key("cached_tokens");
  w.Int(u.CacheRead);
  w.EndObject();
  w.Key("total_tokens");
  w.Int(u.Prompt() + u.Output);
  w.EndObject();
}

void anthropicUsage(json::Writer& w, BilledTokens u, bool breakdown) {
  w.BeginObject();
  if (breakdown) {
    // Held within CacheWrite so the two lifetimes add up to cache_creation_input_tokens: a
    // CacheWrite of 100 with CacheWriteHour 130 gives 100 and 0. std::clamp needs ordered bounds,
    // so CacheWrite must not be negative.
    const std::int64_t hour = std::clamp<std::int64_t>(u.CacheWriteHour, 0, u.CacheWrite);
    w.Key("cache_creation");
    w.BeginObject();
    w.Key("ephemeral_1h_input_tokens");
    w.Int(hour);
    w.Key("ephemeral_5m_input_tokens");
    w.Int(u.CacheWrite - hour);
    w.EndObject();
  }
  w.Key("cache_creation_input_tokens");
  w.Int(u.CacheWrite);
  w.Key("cache_read_input_tokens");
  w.Int(u.CacheRead);
  w.Key("input_tokens");
  w.Int(u.Input);
  w.Key("output_tokens");
  w.Int(u.Output);
  w.EndObject();
}

// Without cache reads cachedContentTokenCount is left out, as the provider
// leaves it out.
void googleUsage(json::Writer& w, BilledTokens u) {
  // The key is written here too, so the caller must have an object open and no key pending.
  w.Key("usageMetadata");
  w.BeginObject();
  if (u.CacheRead > 0) {
    w.Key("cachedContentTokenCount");
    w.Int(u.CacheRead);
  }
  w.Key("candidatesTokenCount");
  w.Int(u.Output);
  w.Key("promptTokenCount");
  w.Int(u.Prompt());
  w.Key("totalTokenCount");
  w.Int(u.Prompt() + u.Output);
  w.EndObject();
}

void openAIToolCalls(json::Writer& w, const std::vector<wire::ToolCall>& calls, bool streamed) {
  w.BeginArray();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& tc = calls[i];
    w.BeginObject();
    w.Key("function");
    w.BeginObject();
    w.Key("arguments");
    // Sent as a string that holds JSON, so the text passes on without being parsed.
    w.String(tc.Arguments);
    w.Key("name");
    w.String(tc.Name);
    w.EndObject();
    w.Key("id");
    w.String(toolCallID(tc.ID));
    if (streamed) {
      w.Key("index");
      w.Int(static_cast<std::int64_t>(i));
    }
    w.Key("type");
    w.String("function");
    w.EndObject();
  }
  w.EndArray();
}

// Writes bare array items: the caller opens the parts array, and an empty list adds nothing to it.
void googleFunctionCalls(json::Writer& w, const std::vector<wire::ToolCall>& calls) {
  for (const auto& tc : calls) {
    w.BeginObject();
    w.Key("functionCall");
    w.BeginObject();
    w.Key("args");
    // Google takes the arguments as a JSON value, not as a string, so the text is parsed first.
    writeRawJSON(w, tc.Arguments);
    w.Key("name");
    w.String(tc.Name);
    w.EndObject();
    // Only a Google upstream signs its calls, and the caller must hand the
    // signature back with the call.
    if (!tc.Signature.empty()) {
      w.Key("thoughtSignature");
      w.String(tc.Signature);
    }
    w.EndObject();
  }
}

namespace {

// Call this after the last EndObject, since the newline goes into the string without passing
// through the writer.
std::string Finish(std::string out) {
  out.push_back('\n');
  return out;
}

}  // namespace

// The result may point into the argument, which must outlive it. Text that is not blank comes back
// untrimmed, so " stop" keeps its space and matches none of the names compared below.
std::string_view finishReason(std::string_view reason) { return TrimSpace(reason).empty() ? "stop" : reason; }

std::string toAnthropicStop(std::string_view reason) {
  reason = finishReason(reason);
  if (reason == "stop") return "end_turn";
  if (reason == "length") return "max_tokens";
  if (reason == "tool_calls") return "tool_use";
  return std::string(reason);
}

std::string toGoogleFinish(std::string_view reason) {
  reason = finishReason(reason);
  if (reason == "stop" || reason == "tool_calls") return "STOP";
  if (reason == "length") return "MAX_TOKENS";
  return ToUpperASCII(reason);
}

// An empty id gives a new one on every call, so a caller that needs the same id twice must keep
// the result.
std::string toolCallID(std::string_view id) { return id.empty() ? "call_" + id::New() : std::string(id); }

void writeRawJSON(json::Writer& w, std::string_view text) {
  text = TrimSpace(text);
  if (!text.empty()) {
    // Parsing and writing again lets broken text, such as a call cut off in the middle, end as {}
    // instead of spoiling the whole body. Any valid value is accepted, so "[1]" is written as an
    // array.
    if (auto d = json::Document::Parse(text, json::Numbers::Float, json::Utf8::Repair)) {
      w.Write(d->Root());
      return;
    }
  }
  w.BeginObject();
  w.EndObject();
}

std::string openAIResult(std::string_view model, BilledTokens u, const wire::ChatResult& r) {
  std::string out;
  out.reserve(256 + r.Text.size() + r.Reasoning.size());
  json::Writer w(out, kAnswer);
  w.BeginObject();
  w.Key("choices");
  w.BeginArray();
  w.BeginObject();
  w.Key("finish_reason");
  w.String(finishReason(r.FinishReason));
  w.Key("index");
  w.Int(0);
  w.Key("message");
  w.BeginObject();
  w.Key("content");
  // Written even when empty, as on an answer that holds nothing but tool calls.
  w.String(r.Text);
  if (!r.Reasoning.empty()) {
    w.Key("reasoning_content");
    w.String(r.Reasoning);
  }
  w.Key("role");
  w.String("assistant");
  if (!r.ToolCalls.empty()) {
    w.Key("tool_calls");
    openAIToolCalls(w, r.ToolCalls, false);
  }
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.Key("created");
  w.Int(Now());
  w.Key("id");
  // An upstream id is kept whatever its prefix; the legacy and Anthropic answers insist on their
  // own.
  w.String(r.ID.empty() ? "chatcmpl-" + id::New() : r.ID);
  w.Key("model");
  w.String(model);
  w.Key("object");
  w.String("chat.completion");
  w.Key("usage");
  openAIUsage(w, u);
  w.EndObject();
  return Finish(std::move(out));
}

// Reasoning and tool calls have no member in this format and are left out.
std::string legacyResult(std::string_view model, BilledTokens u, const wire::ChatResult& r) {
  std::string out;
  out.reserve(256 + r.Text.size());
  json::Writer w(out, kAnswer);
  w.BeginObject();
  w.Key("choices");
  w.BeginArray();
  w.BeginObject();
  w.Key("finish_reason");
  w.String(finishReason(r.FinishReason));
  w.Key("index");
  w.Int(0);
  w.Key("logprobs");
  w.Null();
  w.Key("text");
  w.String(r.Text);
  w.EndObject();
  w.EndArray();
  w.Key("created");
  w.Int(Now());
  w.Key("id");
  // "cmpl-1" is kept, while "chatcmpl-1" or an empty id is replaced by a fresh one.
  w.String(r.ID.size() >= 5 && r.ID.starts_with("cmpl-") ? r.ID : "cmpl-" + id::New());
  w.Key("model");
  w.String(model);
  w.Key("object");
  w.String("text_completion");
  w.Key("usage");
  openAIUsage(w, u);
  w.EndObject();
  return Finish(std::move(out));
}

std::string anthropicResult(std::string_view model, BilledTokens u, const wire::ChatResult& r) {
  std::string out;
  out.reserve(256 + r.Text.size() + r.Reasoning.size());
  json::Writer w(out, kAnswer);
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  for (const auto& b : r.ThinkingBlocks) {
    w.BeginObject();
    // Redacted data decides the kind; Thinking and Signature of such a block are not written.
    if (!b.Redacted.empty()) {
      w.Key("data");
      w.String(b.Redacted);
      w.Key("type");
      w.String("redacted_thinking");
    } else {
      if (!b.Signature.empty()) {
        w.Key("signature");
        w.String(b.Signature);
      }
      w.Key("thinking");
      w.String(b.Thinking);
      w.Key("type");
      w.String("thinking");
    }
    w.EndObject();
  }
  // Another format's thinking, which has no signature.
  if (r.ThinkingBlocks.empty() && !r.Reasoning.empty()) {
    w.BeginObject();
    w.Key("thinking");
    w.String(r.Reasoning);
    w.Key("type");
    w.String("thinking");
    w.EndObject();
  }
  // An empty text gets no block, so an answer with nothing in it has an empty content array.
  if (!r.Text.empty()) {
    w.BeginObject();
    w.Key("text");
    w.String(r.Text);
    w.Key("type");
    w.String("text");
    w.EndObject();
  }
  for (const auto& tc : r.ToolCalls) {
    w.BeginObject();
    w.Key("id");
    w.String(toolCallID(tc.ID));
    w.Key("input");
    writeRawJSON(w, tc.Arguments);
    w.Key("name");
    w.String(tc.Name);
    w.Key("type");
    w.String("tool_use");
    w.EndObject();
  }
  w.EndArray();
  w.Key("id");
  w.String(r.ID.starts_with("msg_") ? r.ID : "msg_" + id::New());
  w.Key("model");
  w.String(model);
  w.Key("role");
  w.String("assistant");
  w.Key("stop_reason");
  w.String(toAnthropicStop(r.FinishReason));
  w.Key("stop_sequence");
  w.Null();
  w.Key("type");
  w.String("message");
  w.Key("usage");
  anthropicUsage(w, u);
  w.EndObject();
  return Finish(std::move(out));
}

std::string googleResult(std::string_view model, BilledTokens u, const wire::ChatResult& r) {
  std::string out;
  out.reserve(256 + r.Text.size() + r.Reasoning.size());
  json::Writer w(out, kAnswer);
  w.BeginObject();
  w.Key("candidates");
  w.BeginArray();
  w.BeginObject();
  w.Key("content");
  w.BeginObject();
  w.Key("parts");
  w.BeginArray();
  // Thoughts come back as a thought part, as they do streamed.
  if (!r.Reasoning.empty()) {
    w.BeginObject();
    w.Key("text");
    w.String(r.Reasoning);
    w.Key("thought");
    w.Bool(true);
    w.EndObject();
  }
  // A signature can come with no text; the part is then written with an empty text so the
  // signature reaches the caller.
  if (!r.Text.empty() || !r.TextSignature.empty()) {
    w.BeginObject();
    w.Key("text");
    w.String(r.Text);
    if (!r.TextSignature.empty()) {
      w.Key("thoughtSignature");
      w.String(r.TextSignature);
    }
    w.EndObject();
  }
  googleFunctionCalls(w, r.ToolCalls);
  w.EndArray();
  w.Key("role");
  w.String("model");
  w.EndObject();
  w.Key("finishReason");
  w.String(toGoogleFinish(r.FinishReason));
  w.Key("index");
  w.Int(0);
  w.EndObject();
  w.EndArray();
  w.Key("modelVersion");
  w.String(model);
  googleUsage(w, u);
  w.EndObject();
  return Finish(std::move(out));
}

}  // namespace qv::gateway
