// One-way digests and the hexadecimal text they are stored and compared in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qv::crypto {

// The SHA-256 digest of the bytes of s as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view s);

// The raw 32-byte HMAC-SHA256 of data under key.
std::string HMACSHA256(std::string_view key, std::string_view data);

// Lower-case hexadecimal form of arbitrary bytes.
std::string EncodeHex(std::string_view bytes);

// The bytes written by hexadecimal digits of either letter case. The error
// never echoes the input: it may be key material.
Result<std::string> DecodeHex(std::string_view hex);

// The stored form of an issued API key: its unsalted SHA-256 in hexadecimal.
// Keys are long random strings, so a salt would add nothing but a lookup cost.
std::string HashAPIKey(std::string_view key);

// The first `length` digits of the hexadecimal SHA-256 of value: enough to
// tell stored credentials apart without showing them. A length of 0 or less
// means 8; more than 64 means 64.
std::string CredentialFingerprint(std::string_view value, int length);

}  // namespace qv::crypto
