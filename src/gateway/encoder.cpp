/*
 * Writes one streamed answer as server-sent events, appending each to the caller's string in the
 * caller's format. The calls go in stream order: start, then text, reasoning, signatures and tool
 * calls as they arrive, then finish and done. OpenAI chunks repeat the id, time and model fixed at
 * construction. Anthropic content travels in numbered blocks, and open_ and nextIndex_ carry that
 * state between calls: at most one text or thinking block is open, and nextIndex_ is its number,
 * or the next free number when none is open.
 */
#include "gateway/encoder.hpp"

#include <chrono>

#include "platform/id/id.hpp"
#include "platform/json/json.hpp"

namespace qv::gateway {
namespace {

// HTML characters are escaped here, while the whole answers leave them as they are.
constexpr json::WriteOptions kEvent{.escape_html = true, .sort_keys = true};

// The callback writes members only; the braces around them come from here.
std::string Obj(auto&& body) {
  std::string out;
  json::Writer w(out, kEvent);
  w.BeginObject();
  body(w);
  w.EndObject();
  return out;
}

}  // namespace

StreamEncoder::StreamEncoder(Protocol protocol, std::string model, bool include_usage, bool legacy)
    : protocol_(protocol),
      model_(std::move(model)),
      created_(std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count()),
      includeUsage_(include_usage),
      legacy_(legacy) {
  // Anthropic wins over legacy. A Google stream gets a completion prefix too, but no Google event
  // carries the id.
  const char* prefix = protocol == Protocol::Anthropic ? "msg_" : legacy ? "cmpl-" : "chatcmpl-";
  id_ = prefix + id::New();
}

void StreamEncoder::sse(std::string& out, std::string_view event, const std::string& json) {
  // OpenAI and Google events have no name and go out as data alone.
  if (!event.empty()) {
    out.append("event: ");
    out.append(event);
    out.push_back('\n');
  }
  out.append("data: ");
  // Must hold no raw line feed, since that would end the data field early; the blank line after it
  // ends the event.
  out.append(json);
  out.append("\n\n");
}

// {"choices":[choice],"created","id","model","object"[,"usage"]}
void StreamEncoder::openAIChunk(std::string& out, const std::string& choice_json, const std::string* usage_json) {
  std::string chunk;
  chunk.reserve(160 + choice_json.size() + model_.size());
  chunk.append("{\"choices\":[");
  chunk.append(choice_json);
  chunk.append("],\"created\":");
  chunk.append(std::to_string(created_));
  chunk.append(",\"id\":");
  // Id and model are quoted here; choice_json and usage_json must already be finished JSON, as
  // they go in unchanged.
  json::AppendQuoted(chunk, id_);
  chunk.append(",\"model\":");
  json::AppendQuoted(chunk, model_);
  chunk.append(",\"object\":");
  chunk.append(legacy_ ? "\"text_completion\"" : "\"chat.completion.chunk\"");
  if (usage_json != nullptr) {
    chunk.append(",\"usage\":");
    chunk.append(*usage_json);
  }
  chunk.push_back('}');
  sse(out, {}, chunk);
}

void StreamEncoder::start(std::string& out, const BilledTokens& opening) {
  switch (protocol_) {
    // Google has no opening event; its first content chunk starts the stream.
    case Protocol::Google: return;
    case Protocol::Anthropic:
      sse(out, "message_start", Obj([&](json::Writer& w) {
            w.Key("message");
            w.BeginObject();
            w.Key("content");
            w.BeginArray();
            w.EndArray();
            w.Key("id");
            w.String(id_);
            w.Key("model");
            w.String(model_);
            w.Key("role");
            w.String("assistant");
            w.Key("stop_reason");
            w.Null();
            w.Key("stop_sequence");
            w.Null();
            w.Key("type");
            w.String("message");
            w.Key("usage");
            BilledTokens u = opening;
            // Nothing has been generated yet, so the opening shows the input counts alone; finish
            // sends the output count.
            u.Output = 0;
            anthropicUsage(w, u);
            w.EndObject();
            w.Key("type");
            w.String("message_start");
          }));
      return;
    case Protocol::OpenAI:
      if (legacy_) {
        openAIChunk(out, R"({"finish_reason":null,"index":0,"logprobs":null,"text":""})", nullptr);
      } else {
        // The role is told once, here; later deltas leave it out.
        openAIChunk(out, R"({"delta":{"role":"assistant"},"finish_reason":null,"index":0})", nullptr);
      }
      return;
  }
}

void StreamEncoder::text(std::string& out, std::string_view text, std::string_view signature) {
  switch (protocol_) {
    case Protocol::Google:
      // No check for empty text, since a signature may arrive without any and still has to reach
      // the caller.
      googleChunk(out, [&](json::Writer& w) {
        w.BeginObject();
        w.Key("text");
        w.String(text);
        if (!signature.empty()) {
          w.Key("thoughtSignature");
          w.String(signature);
        }
        w.EndObject();
      }, {}, nullptr);
      return;
    case Protocol::Anthropic:
      // An empty delta would open a block for nothing, or close a thinking block still waiting for
      // its signature.
      if (text.empty()) return;
      anthropicDelta(out, Block::Text, text);
      return;
    case Protocol::OpenAI:
      if (text.empty()) return;
      // Reused from delta to delta; openAIChunk copies it at once, so nothing may hold on to it
      // between calls.
      scratch_.clear();
      if (legacy_) {
        scratch_.append(R"({"finish_reason":null,"index":0,"logprobs":null,"text":)");
        json::AppendQuoted(scratch_, text);
        scratch_.push_back('}');
      } else {
        scratch_.append(R"({"delta":{"content":)");
        json::AppendQuoted(scratch_, text);
        scratch_.append(R"(},"finish_reason":null,"index":0})");
      }
      openAIChunk(out, scratch_, nullptr);
      return;
  }
}

// Thinking stays thinking: a reasoning delta for an OpenAI chat caller, a
// thinking block for an Anthropic one, a thought part for a Google one.
// The legacy completions have no place for it, so it is left out there,
// as the whole answers leave it out.
void StreamEncoder::reasoning(std::string& out, std::string_view text) {
  switch (protocol_) {
    case Protocol::Google:
      googleChunk(out, [&](json::Writer& w) {
        w.BeginObject();
        w.Key("text");
        w.String(text);
        w.Key("thought");
        w.Bool(true);
        w.EndObject();
      }, {}, nullptr);
      return;
    case Protocol::Anthropic:
      // Passed on even when empty: this opens the thinking block, and signature() writes nothing
      // unless one is open.
      anthropicDelta(out, Block::Thinking, text);
      return;
    case Protocol::OpenAI:
      if (legacy_ || text.empty()) return;
      scratch_.clear();
      scratch_.append(R"({"delta":{"reasoning_content":)");
      json::AppendQuoted(scratch_, text);
      scratch_.append(R"(},"finish_reason":null,"index":0})");
      openAIChunk(out, scratch_, nullptr);
      return;
  }
}

void StreamEncoder::signature(std::string& out, std::string_view signature) {
  // A signature belongs to an open thinking block; with none open it is dropped.
  if (protocol_ != Protocol::Anthropic || open_ != Block::Thinking) return;
  sse(out, "content_block_delta", Obj([&](json::Writer& w) {
        w.Key("delta");
        w.BeginObject();
        w.Key("signature");
        w.String(signature);
        w.Key("type");
        w.String("signature_delta");
        w.EndObject();
        w.Key("index");
        w.Int(nextIndex_);
        w.Key("type");
        w.String("content_block_delta");
      }));
  // The signature seals its block: thinking that follows is another block,
  // with a signature of its own.
  closeBlock(out);
}

void StreamEncoder::redactedThinking(std::string& out, std::string_view data) {
  if (protocol_ != Protocol::Anthropic) return;
  // Redacted data is a whole block by itself, so whatever is open ends first and frees the next
  // number.
  closeBlock(out);
  sse(out, "content_block_start", Obj([&](json::Writer& w) {
        w.Key("content_block");
        w.BeginObject();
        w.Key("data");
        w.String(data);
        w.Key("type");
        w.String("redacted_thinking");
        w.EndObject();
        w.Key("index");
        w.Int(nextIndex_);
        w.Key("type");
        w.String("content_block_start");
      }));
  // closeBlock would do nothing here because open_ is None, so the stop and the step are done by
  // hand.
  blockStop(out);
  ++nextIndex_;
}

// One delta of a text or thinking block, opening the block first (and
// closing the other kind) when it is not the one open.
void StreamEncoder::anthropicDelta(std::string& out, Block kind, std::string_view text) {
  const bool thinking = kind == Block::Thinking;
  // One word serves as both the block's type and the name of its text member.
  const std::string_view field = thinking ? "thinking" : "text";
  // Thinking that arrives while text block 0 is open gives stop 0, start 1, delta 1. More thinking
  // adds only deltas with index 1.
  if (open_ != kind) {
    // Comes before the start event, because it moves nextIndex_ on to the new block's number.
    closeBlock(out);
    sse(out, "content_block_start", Obj([&](json::Writer& w) {
          w.Key("content_block");
          w.BeginObject();
          w.Key(field);
          w.String("");
          w.Key("type");
          w.String(field);
          w.EndObject();
          w.Key("index");
          w.Int(nextIndex_);
          w.Key("type");
          w.String("content_block_start");
        }));
    open_ = kind;
  }
  sse(out, "content_block_delta", Obj([&](json::Writer& w) {
        w.Key("delta");
        w.BeginObject();
        w.Key(field);
        w.String(text);
        w.Key("type");
        w.String(thinking ? "thinking_delta" : "text_delta");
        w.EndObject();
        w.Key("index");
        w.Int(nextIndex_);
        w.Key("type");
        w.String("content_block_delta");
      }));
}

// {"candidates":[{"content":{"parts":[PARTS],"role":"model"}[,"finishReason"],"index":0}]
//  [,"modelVersion","usageMetadata"]}, the last two with the usage.
void StreamEncoder::googleChunk(std::string& out, const std::function<void(json::Writer&)>& parts,
                                std::string_view finish, const BilledTokens* usage) {
  sse(out, {}, Obj([&](json::Writer& w) {
        w.Key("candidates");
        w.BeginArray();
        w.BeginObject();
        w.Key("content");
        w.BeginObject();
        w.Key("parts");
        w.BeginArray();
        // The callback adds zero or more array items; finish passes one that adds none.
        parts(w);
        w.EndArray();
        w.Key("role");
        w.String("model");
        w.EndObject();
        if (!finish.empty()) {
          w.Key("finishReason");
          w.String(finish);
        }
        w.Key("index");
        w.Int(0);
        w.EndObject();
        w.EndArray();
        if (usage != nullptr) {
          w.Key("modelVersion");
          w.String(model_);
          googleUsage(w, *usage);
        }
      }));
}

// Writes the event alone; open_ and nextIndex_ are left to the caller.
void StreamEncoder::blockStop(std::string& out) {
  sse(out, "content_block_stop", Obj([&](json::Writer& w) {
        w.Key("index");
        w.Int(nextIndex_);
        w.Key("type");
        w.String("content_block_stop");
      }));
}

void StreamEncoder::closeBlock(std::string& out) {
  // With nothing open there is nothing to stop, so tools and finish may call this without checking
  // first.
  if (open_ == Block::None) return;
  blockStop(out);
  open_ = Block::None;
  // Stepped after the stop event, which still needs the old number.
  ++nextIndex_;
}

void StreamEncoder::tools(std::string& out, const std::vector<wire::ToolCall>& calls) {
  // Otherwise an open Anthropic block would be closed, or an empty OpenAI or Google chunk sent,
  // for nothing.
  if (calls.empty()) return;
  switch (protocol_) {
    case Protocol::Google:
      googleChunk(out, [&](json::Writer& w) { googleFunctionCalls(w, calls); }, {}, nullptr);
      return;
    case Protocol::Anthropic:
      // Each call is a complete block of its own: after text block 0, two calls take numbers 1 and
      // 2.
      closeBlock(out);
      for (const auto& tc : calls) {
        sse(out, "content_block_start", Obj([&](json::Writer& w) {
              w.Key("content_block");
              w.BeginObject();
              w.Key("id");
              w.String(toolCallID(tc.ID));
              w.Key("input");
              w.BeginObject();
              w.EndObject();
              w.Key("name");
              w.String(tc.Name);
              w.Key("type");
              w.String("tool_use");
              w.EndObject();
              w.Key("index");
              w.Int(nextIndex_);
              w.Key("type");
              w.String("content_block_start");
            }));
        sse(out, "content_block_delta", Obj([&](json::Writer& w) {
              w.Key("delta");
              w.BeginObject();
              w.Key("partial_json");
              // The whole arguments text goes at once and unparsed, even if it is not valid JSON;
              // the start event showed an empty input.
              w.String(tc.Arguments);
              w.Key("type");
              w.String("input_json_delta");
              w.EndObject();
              w.Key("index");
              w.Int(nextIndex_);
              w.Key("type");
              w.String("content_block_delta");
            }));
        blockStop(out);
        ++nextIndex_;
      }
      return;
    case Protocol::OpenAI: {
      // Legacy completions have no place for tool calls.
      if (legacy_) return;
      std::string choice = Obj([&](json::Writer& w) {
        w.Key("delta");
        w.BeginObject();
        w.Key("tool_calls");
        openAIToolCalls(w, calls, true);
        w.EndObject();
        w.Key("finish_reason");
        w.Null();
        w.Key("index");
        w.Int(0);
      });
      openAIChunk(out, choice, nullptr);
      return;
    }
  }
}

void StreamEncoder::finish(std::string& out, std::string_view reason, BilledTokens usage) {
  switch (protocol_) {
    case Protocol::Google:
      // The parts stay empty: this last chunk carries the finish reason, model version and usage.
      googleChunk(out, [](json::Writer&) {}, toGoogleFinish(reason), &usage);
      return;
    case Protocol::Anthropic:
      // A block still open must be stopped before the message ends.
      closeBlock(out);
      sse(out, "message_delta", Obj([&](json::Writer& w) {
            w.Key("delta");
            w.BeginObject();
            w.Key("stop_reason");
            w.String(toAnthropicStop(reason));
            w.Key("stop_sequence");
            w.Null();
            w.EndObject();
            w.Key("type");
            w.String("message_delta");
            // The input count travels here too: an upstream that reports
            // it only at the end still reaches the client with it.
            w.Key("usage");
            anthropicUsage(w, usage, false);
          }));
      sse(out, "message_stop", R"({"type":"message_stop"})");
      return;
    case Protocol::OpenAI: {
      std::string choice;
      if (legacy_) {
        choice.append(R"({"finish_reason":)");
        json::AppendQuoted(choice, finishReason(reason));
        choice.append(R"(,"index":0,"logprobs":null,"text":""})");
      } else {
        choice.append(R"({"delta":{},"finish_reason":)");
        json::AppendQuoted(choice, finishReason(reason));
        choice.append(R"(,"index":0})");
      }
      // Usage rides on the chunk that holds the finish reason, and only when asked for at
      // construction.
      if (includeUsage_) {
        std::string u;
        json::Writer w(u, kEvent);
        openAIUsage(w, usage);
        openAIChunk(out, choice, &u);
      } else {
        openAIChunk(out, choice, nullptr);
      }
      return;
    }
  }
}

void StreamEncoder::done(std::string& out) {
  // Goes after finish. Anthropic streams have already ended with message_stop, and Google ones
  // with their finish chunk.
  if (protocol_ == Protocol::OpenAI) out.append("data: [DONE]\n\n");
}

// Writes a single event and leaves open_ and nextIndex_ as they are; no block is closed first.
void StreamEncoder::errorEvent(std::string& out, std::string_view message) {
  switch (protocol_) {
    case Protocol::Google:
      sse(out, {}, Obj([&](json::Writer& w) {
            w.Key("error");
            w.BeginObject();
            w.Key("code");
            w.Int(502);
            w.Key("message");
            w.String(message);
            w.Key("status");
            w.String("UNAVAILABLE");
            w.EndObject();
          }));
      return;
    case Protocol::Anthropic:
      sse(out, "error", Obj([&](json::Writer& w) {
            w.Key("error");
            w.BeginObject();
            w.Key("message");
            w.String(message);
            w.Key("type");
            w.String("api_error");
            w.EndObject();
            w.Key("type");
            w.String("error");
          }));
      return;
    case Protocol::OpenAI:
      // Not shaped as a chunk: the error member stands alone, with no choices, id or model.
      sse(out, {}, Obj([&](json::Writer& w) {
            w.Key("error");
            w.BeginObject();
            w.Key("code");
            w.String("UPSTREAM_ERROR");
            w.Key("message");
            w.String(message);
            w.Key("type");
            w.String("api_error");
            w.EndObject();
          }));
      return;
  }
}

}  // namespace qv::gateway
