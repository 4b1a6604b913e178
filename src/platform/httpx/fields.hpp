// What the client accepts of a request's method and header fields, and how
// its error texts name a request. Internal to the httpx package.
#pragma once

#include <string>
#include <string_view>

namespace qv::httpx::detail {

// An HTTP token: a method or a header field name.
bool IsToken(std::string_view s);

// Field values may hold any byte but control characters (tab excepted):
// a CR or LF would let a value add header lines of its own.
bool IsFieldValue(std::string_view s);

// The optional white space around a field value: spaces and tabs only.
std::string_view TrimOWS(std::string_view s);

// Header fields the client derives from the URL and body itself.
bool IsFramingHeader(std::string_view name);

// "Post", "Get": how error texts name the method.
std::string MethodOp(std::string_view method);

}  // namespace qv::httpx::detail
