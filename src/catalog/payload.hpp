// Protocol-neutral chat records: what the gateway API hands to a wire
// format's request builder, and what the format's parsers give back from a
// whole answer or one streamed event. Also the small readers of loosely
// typed JSON that every parser shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/json/json.hpp"

namespace qv::catalog {

struct ToolCall {
  std::string ID;
  std::string Name;
  // JSON text of the arguments, or this chunk's piece of it in a stream.
  std::string Arguments;

  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  std::string Role;  // as the client gave it
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  std::string Name;

  bool operator==(const ChatMessage&) const = default;
};

// One chat request, built by the gateway API and read-only afterwards.
struct ChatPayload {
  // The client's decoded body object, members as they came.
  json::Document Raw;
  std::string Model;
  bool Stream = false;
  std::string System;
  std::vector<ChatMessage> Messages;
  std::int64_t MaxTokens = 0;  // 0 or less: not given
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::vector<std::string> Stop;
  // The client's members of these names; the builders do not read them.
  std::optional<json::Document> Tools;
  std::optional<json::Document> ToolChoice;
  std::optional<json::Document> ResponseFormat;
};

// Token counts; 0 means not reported.
struct Usage {
  std::int64_t Input = 0;
  std::int64_t Output = 0;
  std::int64_t CacheRead = 0;
  std::int64_t CacheWrite = 0;

  bool operator==(const Usage&) const = default;
};

// A parsed whole answer.
struct ChatResult {
  std::string ID;
  std::string Model;
  std::string Text;
  std::string Reasoning;
  std::vector<ToolCall> ToolCalls;
  std::string FinishReason;
  catalog::Usage Usage;
  json::Document Raw;
};

// One parsed streamed event. Kind is one of "text", "reasoning",
// "tool_call", "finish", "usage", "done".
struct StreamEvent {
  std::string Kind;
  std::string Text;
  std::int64_t Index = 0;
  std::optional<catalog::ToolCall> ToolCall;
  std::string FinishReason;
  std::optional<catalog::Usage> Usage;

  bool operator==(const StreamEvent&) const = default;
};

// The error an upstream answered with. Status is the HTTP status, or for
// an error read from a whole Google answer the code of its error object,
// else 0. Travels inside a qv::Error; find it with As<UpstreamError>().
struct UpstreamError {
  int Status = 0;
  std::string Code;
  std::string Message;

  // The error text: Message, or "upstream error" when it is empty.
  std::string Error() const { return Message.empty() ? "upstream error" : Message; }
};

// The UpstreamError as an error value.
qv::Error MakeUpstreamError(UpstreamError e);

// Reads an OpenAI-style "messages" array.
std::vector<ChatMessage> ParseChatMessages(json::Value messages);

// The system text (the "system" and "developer" turns joined by a blank
// line) and the other messages in order.
std::pair<std::string, std::vector<ChatMessage>> SplitSystem(const std::vector<ChatMessage>& messages);

// Body bytes decoded as a JSON object; none for invalid JSON or any other
// top-level value. Numbers read as floats (see intField).
std::optional<json::Document> AsMap(std::string_view body);

// The member's text when it is a string, else "".
std::string_view stringField(json::Value obj, std::string_view name);

// The member as a signed 64-bit integer: integer text exactly (clamped to
// the range); in a document of float numbers any other number truncated
// toward zero; otherwise, and for missing members and other types, 0.
std::int64_t intField(json::Value obj, std::string_view name);

// The text of a message "content" value: a string as is, or the joined
// "text" strings of the object items of an array.
std::string extractContent(json::Value content);

}  // namespace qv::catalog
