// The operations of each wire format, as the registry wires them. Callers
// outside the package reach them through ResolveWireFormat.
#pragma once

#include "catalog/wire_format.hpp"

namespace qv::catalog {

// OpenAI formats ("openai", "openai-compatible").
Result<UpstreamRequest> buildOpenAIChat(const WireFormatInput& in, const ChatPayload& p);
Result<ChatResult> parseOpenAIChat(std::string_view body);
Result<std::optional<StreamEvent>> parseOpenAIStream(std::string_view event, std::string_view data);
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
Result<std::optional<StreamEvent>> parseAnthropicStream(std::string_view event, std::string_view data);
Result<ProbeRequest> buildAnthropicProbe(const WireFormatInput& in);
Result<ModelsRequest> buildAnthropicModels(const WireFormatInput& in);
Result<std::vector<RemoteModel>> parseAnthropicModels(std::string_view body);

// Google.
Result<UpstreamRequest> buildGoogleChat(const WireFormatInput& in, const ChatPayload& p);
Result<ChatResult> parseGoogleChat(std::string_view body);
Result<std::optional<StreamEvent>> parseGoogleStream(std::string_view event, std::string_view data);
Result<ProbeRequest> buildGoogleProbe(const WireFormatInput& in);
Result<ModelsRequest> buildGoogleModels(const WireFormatInput& in);
Result<std::vector<RemoteModel>> parseGoogleModels(std::string_view body);

// JoinURL of base and path, checked as a URL, with "key" set in its query
// (replacing any) and, for a stream, "alt" = "sse"; the query is written
// back sorted by name and escaped. A base that does not form a URL gives
// "catalog: Base URL tidak valid: ..." whose text never holds a query.
Result<std::string> googleURL(std::string_view base, std::string_view path, std::string_view key, bool sse);

// A model id escaped as one URL path segment.
std::string escapePathSegment(std::string_view s);

// A stream event of the given kind, other fields empty.
inline StreamEvent streamEvent(std::string_view kind) {
  StreamEvent e;
  e.Kind = kind;
  return e;
}

// The request headers every JSON request of a format starts from.
HeaderMap bearerHeaders(std::string_view key, bool json_body);
HeaderMap anthropicHeaders(std::string_view key, bool json_body);

}  // namespace qv::catalog
