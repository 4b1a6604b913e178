// Wire formats: the protocols upstream accounts speak, the registry that
// maps a stored format name to its display texts and operations, and the
// small codecs used around requests (URLs, headers, body members) and the
// admin forms (key lists, header maps).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "wire/payload.hpp"

namespace qv::wire {

// Header name → value, one value per name, in byte order of the names.
using HeaderMap = std::map<std::string, std::string>;

// What a request builder needs of an account or a user's own key.
struct WireFormatInput {
  std::string BaseURL;  // trimmed and defaulted by the caller
  std::string APIKey;   // the plain secret, for this call only
  std::string RemoteModelID;
  // The model reasons (its catalog details name REASONING): a client's
  // thinking and effort asks are written in the target's own members. For a
  // model that does not, optional asks are left out and a thinking budget
  // is refused.
  bool Reasoning = false;
  HeaderMap ExtraHeaders;
  // Applied by the callers to the built request, not by the builders.
  std::vector<std::string> StripBodyKeys;
  std::vector<std::string> StripHeaders;
};

// A built request, not yet sent. For the Google format the URL carries the
// key in its query: use it to send the request and nowhere else (see
// RedactURL).
struct UpstreamRequest {
  std::string Method;
  std::string URL;
  HeaderMap Headers;
  std::string Body;
};

using ProbeRequest = UpstreamRequest;

struct ModelsRequest {
  std::string Method;
  std::string URL;
  HeaderMap Headers;
};

// One entry of an upstream's model list.
struct RemoteModel {
  std::string ID;
  std::string OwnedBy;
  std::string DisplayName;
  std::int64_t ContextWindow = 0;
  std::int64_t MaxOutputTokens = 0;
  std::int64_t CreatedAt = 0;  // Unix seconds

  bool operator==(const RemoteModel&) const = default;
};

// One image request, built from the client's body by ParseImagePayload.
struct ImagePayload {
  json::Document Raw;
  std::string Model;  // trimmed, lower-case
  std::string Prompt;
  std::int64_t N = 1;  // 1 to 10
  std::string Size;
  std::string Quality;
  std::string Style;
  std::string ResponseFormat;
};

struct ImageDatum {
  std::string URL;
  std::string B64JSON;
  std::string RevisedPrompt;

  bool operator==(const ImageDatum&) const = default;
};

struct ImageResult {
  std::int64_t Created = 0;
  std::vector<ImageDatum> Data;
  wire::Usage Usage;
  json::Document Raw;
};

// What one upstream stream has told so far, beyond what a single event
// carries. Kept by a StreamParser; the formats' stream operations read and
// update it.
struct StreamState {
  // Every count reported so far; a later report replaces only the counts it
  // gives (above 0), so an event with only some counts keeps the others.
  wire::Usage Usage;
  // The answer's tool calls in the order they started: id and name from
  // their first piece, arguments joined.
  std::vector<ToolCall> ToolCalls;
  // The upstream's own key of each tool call, beside it (the chunk index of
  // an OpenAI stream, the content block index of an Anthropic one).
  std::vector<std::int64_t> ToolKeys;
  // The last finish reason, neutral ("stop", "length", "tool_calls", ...).
  std::string FinishReason;
  bool Done = false;

  // Takes the counts of one report (already clamped) into Usage.
  void MergeUsage(const wire::Usage& u);
  // The position of the tool call with this upstream key, or none.
  std::optional<std::size_t> FindTool(std::int64_t key) const;
  // Starts a tool call and returns its position.
  std::size_t AddTool(std::int64_t key, ToolCall call);
};

struct WireFormat {
  std::string Name;
  // The body format its chat requests are written in.
  ClientProtocol Protocol = ClientProtocol::OpenAI;
  std::string Label;
  std::string Description;
  std::string DefaultBaseURL;
  std::string KeyHint;
  std::string RemoteModelExample;
  std::string Icon;  // "asset:<file>" or "lucide:<icon>"
  HeaderMap DefaultExtraHeaders;

  // Operations; a null pointer means the format has none.
  Result<ProbeRequest> (*BuildProbe)(const WireFormatInput&) = nullptr;
  Result<ModelsRequest> (*BuildModels)(const WireFormatInput&) = nullptr;
  Result<std::vector<RemoteModel>> (*ParseModels)(std::string_view body) = nullptr;
  Result<UpstreamRequest> (*BuildChat)(const WireFormatInput&, const ChatPayload&) = nullptr;
  Result<ChatResult> (*ParseChat)(std::string_view body) = nullptr;
  // One event of a stream (its name, possibly empty, and its data): the
  // events it carries are appended to out, and the state updated. Used
  // through StreamParser.
  Result<void> (*ParseStream)(StreamState& state, std::string_view event, std::string_view data,
                              std::vector<StreamEvent>& out) = nullptr;
  Result<UpstreamRequest> (*BuildImage)(const WireFormatInput&, const ImagePayload&) = nullptr;
  Result<ImageResult> (*ParseImage)(std::string_view body) = nullptr;
};

// Reads one upstream stream, event by event, in the stream's wire format.
// It remembers what a single event cannot carry: the id and name of each
// tool call whose arguments arrive in pieces, the token counts reported so
// far, and how the answer ended; so a relay can express the answer in any
// client format. One per stream, used by one task.
//
// A relay feeds each event of the SSEReader to Parse and writes the events
// that come out: "text" and "reasoning" as they arrive, and at the end the
// whole tool calls (ToolCalls), the finish reason and the usage. Every
// "usage" and "finish" event carries all counts known so far, so keeping
// the last one seen is enough.
class StreamParser {
public:
  explicit StreamParser(const WireFormat& format) : parse_(format.ParseStream) {}

  // Reads one event and appends the events it carries to out, in order. An
  // error event of the upstream gives its UpstreamError; data that is not
  // a JSON object is skipped (keep-alives and comments of some hosts).
  Result<void> Parse(std::string_view event, std::string_view data, std::vector<StreamEvent>& out) {
    return parse_(state_, event, data, out);
  }

  const wire::Usage& Usage() const noexcept { return state_.Usage; }
  const std::vector<ToolCall>& ToolCalls() const noexcept { return state_.ToolCalls; }
  const std::string& FinishReason() const noexcept { return state_.FinishReason; }
  // True once the upstream said the stream is complete.
  bool Done() const noexcept { return state_.Done; }

private:
  decltype(WireFormat::ParseStream) parse_;
  StreamState state_;
};

// The display side of a format, for forms and icon lookups.
struct WireFormatOption {
  std::string Name;
  std::string Label;
  std::string Description;
  std::string DefaultBaseURL;
  std::string KeyHint;
  std::string RemoteModelExample;
  std::string Icon;
  HeaderMap ExtraHeaders;
};

// The registered format of exactly this name, or "openai-compatible". The
// registry never changes after start, so the reference stays valid.
const WireFormat& ResolveWireFormat(std::string_view name);
bool IsKnownWireFormat(std::string_view name);
const std::string& WireFormatLabel(std::string_view name);
const std::string& WireFormatIcon(std::string_view name);
// One option per registered format, by name in byte order.
std::vector<WireFormatOption> WireFormatOptions();

// The response header that names the sampling hints a call was served
// without, and those hints: the members of the caller's body (its own names,
// joined by ", ") that the upstream's format has no knob for and that were
// left out (top_k and topK for an OpenAI upstream). Empty when none was.
inline constexpr std::string_view kOmittedHeader = "X-Omitted-Params";
std::string OmittedHints(const ChatPayload& p, const WireFormat& upstream);

// The base without its trailing slashes, then the path with one leading
// slash.
std::string JoinURL(std::string_view base, std::string_view path);

// The builder's headers with the extra ones written over them: an extra
// header replaces the builder's of the same name in any letter case.
HeaderMap WithExtraHeaders(HeaderMap own, const HeaderMap& extra);

// The headers without those whose name matches a listed name, compared
// trimmed and case-insensitively.
HeaderMap StripHeaders(HeaderMap headers, const std::vector<std::string>& names);

// The body without the listed top-level members (names trimmed, exact
// case). A body that is not a JSON object, or that holds none of them,
// comes back byte for byte; otherwise the other members keep their order
// and their exact text.
std::string StripBodyKeys(std::string_view body, const std::vector<std::string>& names);

// The URL with the userinfo and the whole query replaced by placeholders,
// so that a key carried in the query never reaches a message or a log.
std::string RedactURL(std::string_view url);

// Admin form and storage codecs.
std::vector<std::string> ParseKeyLines(std::string_view text);
std::string FormatKeyLines(const std::vector<std::string>& keys);
std::vector<std::string> StringListFrom(std::string_view stored);
std::string EncodeStringList(const std::vector<std::string>& list);
HeaderMap StringRecordFrom(std::string_view stored);
std::string EncodeStringRecord(const HeaderMap& record);
std::string FormatHeaderLines(const HeaderMap& headers);
HeaderMap ParseHeaderJSON(std::string_view text);
std::string FormatHeaderJSON(const HeaderMap& headers);
// A text as a JSON string literal.
std::string encodedKey(std::string_view text);

}  // namespace qv::wire
