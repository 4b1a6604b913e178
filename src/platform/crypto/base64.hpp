// Base64 texts (RFC 4648): the standard alphabet with padding, as JSON
// carries bytes, and the URL-safe alphabet without padding, as tokens are
// written.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qv::crypto {

// The standard alphabet, padded with "=" to a multiple of four characters.
std::string EncodeBase64(std::string_view bytes);

// Reads what EncodeBase64 writes: a multiple of four characters of the
// standard alphabet, "=" only as the last one or two. Anything else fails;
// the error never echoes the input.
Result<std::string> DecodeBase64(std::string_view text);

// The URL-safe alphabet ("-" and "_" for "+" and "/"), without padding.
std::string EncodeBase64URL(std::string_view bytes);

// Reads what EncodeBase64URL writes; padding, characters of the standard
// alphabet and impossible lengths fail.
Result<std::string> DecodeBase64URL(std::string_view text);

// The standard alphabet without padding, as password hashes carry salts.
std::string EncodeBase64Raw(std::string_view bytes);
Result<std::string> DecodeBase64Raw(std::string_view text);

}  // namespace qv::crypto
