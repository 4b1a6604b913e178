// Error bodies of the gateway API in the caller's own wire format, and the
// known-but-unsupported endpoints of both prefixes.
#pragma once

#include <string>
#include <string_view>

#include "wire/payload.hpp"

namespace qv::gateway {

using Protocol = wire::ClientProtocol;

// The error body (members in byte order, a trailing newline):
//   OpenAI    {"error":{"code","message","param":null,"type"}}
//   Anthropic {"error":{"message","type"},"type":"error"}
//   Google    {"error":{"code":status,"details":[{"@type","reason"}],"message","status"}}
std::string APIErrorBody(Protocol p, int status, std::string_view code, std::string_view message);

// Paths under /v1 (prefix removed) that name an endpoint this gateway
// knows but does not offer.
bool v1ReservedPath(std::string_view path_without_prefix);
// A Google path naming an unsupported method or resource.
bool googleReservedPath(std::string_view path);
// The method part (":generateContent") of a Google model path, or "".
std::string_view googleMethod(std::string_view path);

}  // namespace qv::gateway
