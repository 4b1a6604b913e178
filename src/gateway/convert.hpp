// Client request bodies of the gateway API turned into one wire-neutral
// ChatPayload: the OpenAI chat and legacy completions bodies, the Anthropic
// messages body and the Google generate-content body. Also the tolerant
// readers of loosely typed members that the converters and the handlers
// share, and the prompt-size estimate behind holds and approximated usage.
//
// Bodies are decoded with numbers kept as their source text; a member of an
// unexpected kind is never an error, it reads as the reader's empty result.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/json/json.hpp"
#include "wire/payload.hpp"

namespace qv::gateway {

// Text of a string, the literal of a number, "true"/"false"; else "".
std::string asString(json::Value v);
// A string scanned for a leading decimal integer ("12abc" gives 12), an
// integer number; else 0 (a number with a fraction or exponent too).
std::int64_t asInt(json::Value v);
// A number; nothing for any other kind (strings included).
std::optional<double> asFloatPtr(json::Value v);
// asString of each array element, empty results left out; a non-empty
// string as a list of one.
std::vector<std::string> asStringSlice(json::Value v);
// A boolean, or a string equal to "true" in any letter case.
bool asBool(json::Value v);
// asInt of the named members in order: the first result above 0, else 0.
std::int64_t firstInt(json::Value obj, std::initializer_list<std::string_view> names);

// The system text of an Anthropic "system" member: a string, or the
// "text" of the object items of an array joined by line feeds.
std::string anthropicSystem(json::Value v);
// The system text of a Google "systemInstruction": the texts of its parts
// joined by line feeds.
std::string googleSystem(json::Value v);

// The body as a JSON object. Errors read "body JSON tidak valid: ..." or
// "body JSON harus berupa objek" (for null).
Result<json::Document> decodeJSONObject(std::string_view body);

// The converters. model is the name the handler took from the body (or,
// for Google, from the path). Their three errors are meant for the caller
// (400 "INVALID_REQUEST").
Result<wire::ChatPayload> payloadFromOpenAI(std::string model, json::Document body, bool legacy = false);
Result<wire::ChatPayload> payloadFromAnthropic(std::string model, json::Document body);
Result<wire::ChatPayload> payloadFromGoogle(std::string model, json::Document body);

// A legacy completions body with a text "prompt" and no "messages" member
// gets one user message holding the prompt; other bodies come back as
// they are.
Result<json::Document> legacyWithMessages(json::Document body);

// What one image counts in the prompt estimate: about what the providers
// charge for an image of the size they scale inputs to.
inline constexpr std::int64_t kImageTokens = 1600;

// The rough prompt size, which the credit hold and the token-count
// endpoints share: the system text, per message its content plus 4, per
// tool call its name and arguments plus 4, per image kImageTokens, and the
// tool declarations' JSON text (bytes / 4, rounded up, for each text).
std::int64_t estimatePromptTokens(const wire::ChatPayload& p);

// Token-count payloads: the system text, the messages and the tools. The
// Google one takes the contents at the top or, as the API allows, inside
// "generateContentRequest".
wire::ChatPayload anthropicCountPayload(json::Value body);
wire::ChatPayload googleCountPayload(json::Value body);

}  // namespace qv::gateway
