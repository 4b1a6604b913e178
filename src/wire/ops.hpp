// The operations of each wire format, as the registry wires them. Callers
// outside the package reach them through ResolveWireFormat.
#pragma once

#include <limits>
#include <optional>
#include <vector>

#include "wire/format.hpp"

namespace qv::wire {

// OpenAI formats ("openai", "openai-compatible").
Result<UpstreamRequest> buildOpenAIChat(const WireFormatInput& in, const ChatPayload& p);
Result<ChatResult> parseOpenAIChat(std::string_view body);
Result<void> parseOpenAIStream(StreamState& state, std::string_view event, std::string_view data,
                               std::vector<StreamEvent>& out);
Result<UpstreamRequest> buildOpenAIImage(const WireFormatInput& in, const ImagePayload& p);
Result<ImageResult> parseOpenAIImage(std::string_view body);
Result<ProbeRequest> buildOpenAICompatibleProbe(const WireFormatInput& in);
Result<ModelsRequest> buildOpenAICompatibleModels(const WireFormatInput& in);
Result<std::vector<RemoteModel>> parseOpenAIModels(std::string_view body);
// The error of an OpenAI-style "error" member.
qv::Error parseOpenAIError(json::Value error);

// Anthropic.
Result<UpstreamRequest> buildAnthropicChat(const WireFormatInput& in, const ChatPayload& p);
Result<ChatResult> parseAnthropicChat(std::string_view body);
Result<void> parseAnthropicStream(StreamState& state, std::string_view event, std::string_view data,
                                  std::vector<StreamEvent>& out);
Result<ProbeRequest> buildAnthropicProbe(const WireFormatInput& in);
Result<ModelsRequest> buildAnthropicModels(const WireFormatInput& in);
Result<std::vector<RemoteModel>> parseAnthropicModels(std::string_view body);

// Google.
Result<UpstreamRequest> buildGoogleChat(const WireFormatInput& in, const ChatPayload& p);
Result<ChatResult> parseGoogleChat(std::string_view body);
Result<void> parseGoogleStream(StreamState& state, std::string_view event, std::string_view data,
                               std::vector<StreamEvent>& out);
Result<ProbeRequest> buildGoogleProbe(const WireFormatInput& in);
Result<ModelsRequest> buildGoogleModels(const WireFormatInput& in);
Result<std::vector<RemoteModel>> parseGoogleModels(std::string_view body);

// JoinURL of base and path, checked as a URL, with any "key" dropped from
// its query (the key travels in a header, never where proxies log URLs)
// and, for a stream, "alt" = "sse"; the query is written back sorted by
// name and escaped. A base that does not form a URL gives
// "catalog: Base URL tidak valid: ..." whose text never holds a query.
Result<std::string> googleURL(std::string_view base, std::string_view path, bool sse);

// A model id escaped as one URL path segment.
std::string escapePathSegment(std::string_view s);

// A stream event of the given kind, other fields empty.
inline StreamEvent streamEvent(std::string_view kind) {
  StreamEvent e;
  e.Kind = kind;
  return e;
}

// ---- output limits ----

// Writes the value of an output-limit member of a client's own body: as
// it came when it is a whole number not above limit, else limit itself, so
// that a caller's limit above the one the gateway holds credit for is
// lowered in place (a limit of 0 or less writes the value as it came).
void writeLimitValue(json::Writer& w, json::Value v, std::int64_t limit);

// ---- helpers of the stream parsers ----

// One event's data as a JSON object, in a document reused by this thread
// (valid until the next call); none when the data is not a JSON object.
// Bytes that are not UTF-8 read as U+FFFD.
const json::Document* streamDocument(std::string_view data);

// Appends a "text" or "reasoning" event; empty text adds nothing.
void emitText(std::vector<StreamEvent>& out, std::string_view kind, std::string_view text);

// Appends a "tool_call" event for the piece of the call at position pos.
void emitToolPiece(std::vector<StreamEvent>& out, std::size_t pos, std::string_view id, std::string_view name,
                   std::string_view arguments);

// Ends a block: with a finish reason, records it and appends a "finish"
// event (carrying the usage when this block reported counts); else, when
// the block reported counts, a "usage" event. Counts are merged into the
// state first.
void emitEnd(StreamState& state, std::vector<StreamEvent>& out, std::string reason, const Usage& reported);

// ---- tools across formats ----

// Writes, into the open body object of a request in the target format,
// the members that declare the client's tools and tool choice: copied as
// they are when the client speaks the target format, translated otherwise.
// For an Anthropic target, every tool named by a tool call of the history
// is declared too (the format refuses tool_use blocks without their tool),
// and with no tools of the client's own the model is told to call none.
// What the target cannot express gives an UntranslatableError.
Result<void> writeTools(json::Writer& w, const ChatPayload& p, ClientProtocol target);

// A JSON text where a format needs an object (Google's "args" and
// "response"): an object as it is; anything else an empty object, or with
// a wrap key {key: value}, the value being the text's JSON or, when the
// text is not JSON, the text as a string.
void writeObjectOrWrapped(json::Writer& w, std::string_view text, std::string_view wrap_key);

// ---- content and answer settings across formats ----

// Refuses, for an upstream of another format than the client's, the parts
// of messages no format shares: kinds other than text and images, images
// outside the user's turns, and images that are neither base64 data with
// its media type nor a web URL.
Result<void> checkParts(const ChatPayload& p);

// What a client asked of the model's thinking, in words every format
// shares. Read from the client's own body; written by each builder in its
// format's own members (see docs/api.md for the table).
struct ThinkingAsk {
  enum class Kind : std::uint8_t {
    Default,  // nothing asked (or the format's own default, Anthropic "disabled")
    Off,      // switched off: OpenAI effort "none", Google budget 0
    Auto,     // the model decides how much: Anthropic "adaptive", Google budget -1
    Budget,   // a budget of tokens: the one ask a model that cannot think refuses
  };
  Kind Want = Kind::Default;
  std::int64_t Budget = 0;
  // An effort level: "minimal", "low", "medium", "high", "xhigh" or "max";
  // empty when none was asked.
  std::string_view Effort;
  // Whether the thoughts are shown; none when the client said nothing.
  std::optional<bool> Show;
  // The client's own name of the member that asked for the budget.
  std::string_view BudgetMember;
};

// What a client asked of the answer beyond messages, tools and the plain
// sampling fields, read from its own body (values point into p.Raw).
struct AnswerOptions {
  enum class Format { Text, JSON, Schema };
  json::Value TopK, Seed, FrequencyPenalty, PresencePenalty;  // numbers, or absent
  Format Output = Format::Text;
  json::Value Schema;         // for Format::Schema
  bool GoogleSchema = false;  // Schema is in Google's dialect (upper-case type names)
  std::string_view SchemaName;
  // What the target is asked of its thinking: empty (Default) when the
  // target model does not reason, so nothing is written.
  ThinkingAsk Thinking;
};

// The client's answer settings for an upstream of the target format (not
// the client's own) serving a model that reasons or not; an
// UntranslatableError naming what the target cannot express. A sampling
// hint the target has no knob for is left out (see OmittedHints).
Result<AnswerOptions> readOptions(const ChatPayload& p, ClientProtocol target, bool reasoning);

// Thinking asks in each target's words: OpenAI's reasoning effort (empty:
// write none), Anthropic's effort level and Google's thinking level.
std::string_view openAIEffort(const ThinkingAsk& t);
std::string_view anthropicEffort(std::string_view effort);
std::string_view googleThinkingLevel(std::string_view effort);

// Writes the schema as JSON Schema.
void writeSchema(json::Writer& w, const AnswerOptions& o);
// A schema of Google's dialect written as JSON Schema: the same words, but
// type names in lower case.
void writeJSONSchema(json::Writer& w, json::Value v);
// Writes key and the number's exact text, when v is a number.
void writeNumber(json::Writer& w, std::string_view key, json::Value v);

// About the size of a request body built from the payload's neutral fields
// and tools, so the body is made once instead of grown by copies.
std::size_t estimateBody(const ChatPayload& p);

// The names a format gives the sampling settings.
struct SamplingNames {
  std::string_view temperature, top_p, stop;
};

// Writes the payload's temperature (at most max_temperature), top_p and
// stop sequences under the format's names, each only when set.
void writeSampling(json::Writer& w, const ChatPayload& p, SamplingNames names,
                   double max_temperature = std::numeric_limits<double>::infinity());

// The request headers every JSON request of a format starts from.
HeaderMap bearerHeaders(std::string_view key, bool json_body);
HeaderMap anthropicHeaders(std::string_view key, bool json_body);
// x-goog-api-key, and Content-Type for a JSON body.
HeaderMap googleHeaders(std::string_view key, bool json_body);

}  // namespace qv::wire
