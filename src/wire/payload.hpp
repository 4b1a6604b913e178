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

namespace qv::wire {

struct ToolCall {
  ToolCall() = default;
  ToolCall(std::string id, std::string name, std::string arguments, std::string signature = {})
      : ID(std::move(id)), Name(std::move(name)), Arguments(std::move(arguments)), Signature(std::move(signature)) {}

  std::string ID;
  std::string Name;
  // JSON text of the arguments, or this chunk's piece of it in a stream.
  std::string Arguments;
  // The thought signature Google gave the call (read from its answers and
  // from a Google client's history), handed back to a Google upstream as it
  // came.
  std::string Signature;

  bool operator==(const ToolCall&) const = default;
};

// One piece of a message that holds more than text.
struct ContentPart {
  enum class Kind : std::uint8_t {
    Text,
    Image,
    // Anything else (audio, documents, files): no builder writes it for
    // another format, so a request holding one is refused there.
    Other,
  };
  Kind Type = Kind::Text;
  // Text: the text; Other: the part's type as the client named it.
  std::string Text;
  // Image: its media type ("image/png") and base64 data, or its URL (a web
  // address, or a provider's own file reference) with the media type when
  // given.
  std::string MediaType;
  std::string Data;
  std::string URL;

  bool operator==(const ContentPart&) const = default;
};

struct ChatMessage {
  std::string Role;  // as the client gave it
  // Every text of the message joined (what the estimates count).
  std::string Content;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;
  std::string Name;
  // Only for a message that holds more than text: all its parts in order,
  // text included. Empty otherwise, so a plain message costs nothing more.
  std::vector<ContentPart> Parts;

  bool operator==(const ChatMessage&) const = default;
};

// The wire format a client's body is written in.
enum class ClientProtocol : std::uint8_t { OpenAI, Anthropic, Google };

// One chat request, built by the gateway API and read-only afterwards.
struct ChatPayload {
  // The format of Raw. The request builders pass the client's own members
  // (byte for byte, tools included) only to an upstream of the same format;
  // for any other they write the body from the neutral fields and translate
  // the tools.
  ClientProtocol Protocol = ClientProtocol::OpenAI;
  // A legacy completions call ("prompt" turned into one user message by
  // the gateway): the completions-only members of Raw are not relayed.
  bool Legacy = false;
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
  // The client's members of these names ("tools" and "tool_choice" of an
  // OpenAI or Anthropic body). The builders read the tool declarations from
  // these when set, else from Raw (where a Google body keeps its "tools"
  // and "toolConfig").
  std::optional<json::Document> Tools;
  std::optional<json::Document> ToolChoice;
  std::optional<json::Document> ResponseFormat;
  // The caller's Anthropic headers as it sent them (empty when absent): an
  // Anthropic upstream receives them, under the account's own headers.
  std::string AnthropicVersion;
  std::string AnthropicBeta;
};

// Token counts; 0 means not reported. Counts read from an upstream are
// clamped to [0, kMaxTokenCount] (see tokenField), so an absurd or negative
// figure from a host the user chose can neither drain nor offset a balance.
inline constexpr std::int64_t kMaxTokenCount = 1'000'000'000;

//
// The formats count the prompt's cached part differently: OpenAI and Google
// count the cache reads inside their prompt count (CacheInInput); Anthropic
// counts its input apart from both cache reads and cache writes. The counts
// are kept as reported, with that flag, and read as billed usage by
// billing::ResolveUsage.
struct Usage {
  std::int64_t Input = 0;
  std::int64_t Output = 0;
  std::int64_t CacheRead = 0;
  std::int64_t CacheWrite = 0;
  // Of CacheWrite, the writes kept for an hour (Anthropic prices them
  // higher than its five-minute writes).
  std::int64_t CacheWriteHour = 0;
  bool CacheInInput = false;

  bool operator==(const Usage&) const = default;
};

// A parsed whole answer.
struct ChatResult {
  std::string ID;
  std::string Model;
  std::string Text;
  std::string Reasoning;
  // An Anthropic upstream's thinking blocks, in its order: an Anthropic
  // caller hands them back unchanged in a later turn (the provider refuses
  // thinking without its signature, and needs the redacted blocks' data),
  // so they reach it as given. Reasoning holds the same readable thinking
  // for the other formats' callers, which have no place for the rest.
  struct ThinkingBlock {
    std::string Thinking;
    std::string Signature;
    std::string Redacted;  // a redacted block's opaque data

    bool operator==(const ThinkingBlock&) const = default;
  };
  std::vector<ThinkingBlock> ThinkingBlocks;
  // The thought signature a Google upstream put on a text part, for a
  // Google caller to hand back with its next turn.
  std::string TextSignature;
  std::vector<ToolCall> ToolCalls;
  std::string FinishReason;
  wire::Usage Usage;
  json::Document Raw;
};

// One parsed streamed event. Kind is one of "text", "reasoning",
// "signature" (Text the signature an Anthropic upstream gave the thinking
// block so far), "redacted_thinking" (Text an Anthropic redacted thinking
// block's data), "tool_call",
// "finish", "usage", "done". A "tool_call" event carries one
// piece of a tool call: Index is the call's position among the answer's
// tool calls (from 0), the first piece of a call carries its id and name
// when the upstream gave them, and Arguments is this piece of the
// arguments' text. The Usage of a "usage" or "finish" event holds every
// count the stream has reported so far (see StreamParser).
struct StreamEvent {
  std::string Kind;
  std::string Text;
  std::int64_t Index = 0;
  std::optional<wire::ToolCall> ToolCall;
  std::string FinishReason;
  std::optional<wire::Usage> Usage;
  // On a "text" event from a Google upstream: the thought signature of its
  // last part (the event's Text may then be empty).
  std::string Signature;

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

// A request the upstream's format cannot express: a tool or a tool choice
// with no counterpart there. Message is meant for the caller: the gateway
// answers with status 400 and the code "INVALID_REQUEST" in the caller's
// own error shape, and the account is not to blame (another account of the
// model, speaking another format, may still serve the call). Travels inside
// a qv::Error; find it with As<UntranslatableError>().
struct UntranslatableError {
  std::string Message;
};

qv::Error MakeUntranslatable(std::string message);

// Reads an OpenAI-style "messages" array: text parts joined into Content;
// image parts (data URLs read as their media type and data) and any other
// kind of part kept in Parts.
std::vector<ChatMessage> ParseChatMessages(json::Value messages);

// Reads an Anthropic "messages" array: text blocks joined into Content,
// "tool_use" blocks as the turn's tool calls (arguments as the JSON text of
// "input"), and each "tool_result" block as a message of role "tool" ahead
// of the rest of its turn. Image blocks, and other blocks a client sends
// (documents and the like), are kept in Parts; thinking blocks are the
// model's own and are left out.
std::vector<ChatMessage> ParseAnthropicMessages(json::Value messages);

// Reads a Google "contents" array: role "model" becomes "assistant" and an
// empty role "user"; text parts are joined into Content; "functionCall"
// parts become tool calls and "functionResponse" parts messages of role
// "tool" (Name the function, Content the JSON text of "response"), ahead of
// the rest of their turn; "inlineData" and "fileData" parts (images, or
// other kinds) are kept in Parts. Calls without an id get one, and a response
// without an id takes the id of the oldest unanswered call of its name, so
// any format can pair them.
std::vector<ChatMessage> ParseGoogleContents(json::Value contents);

// The system text (the "system" and "developer" turns joined by a blank
// line) and the other messages in order.
std::pair<std::string, std::vector<ChatMessage>> SplitSystem(const std::vector<ChatMessage>& messages);
std::pair<std::string, std::vector<ChatMessage>> SplitSystem(std::vector<ChatMessage>&& messages);

// Body bytes decoded as a JSON object; none for invalid JSON or any other
// top-level value. Numbers read as floats (see intField); bytes that are
// not UTF-8 read as U+FFFD, so one broken character never loses an answer.
std::optional<json::Document> AsMap(std::string_view body);

// The member's text when it is a string, else "".
std::string_view stringField(json::Value obj, std::string_view name);

// The member as a signed 64-bit integer: integer text exactly (clamped to
// the range); in a document of float numbers any other number truncated
// toward zero; otherwise, and for missing members and other types, 0.
std::int64_t intField(json::Value obj, std::string_view name);

// A token count reported by an upstream: intField clamped to
// [0, kMaxTokenCount].
std::int64_t tokenField(json::Value obj, std::string_view name);

// The text of a message "content" value: a string as is, or the joined
// "text" strings of the object items of an array.
std::string extractContent(json::Value content);

}  // namespace qv::wire
