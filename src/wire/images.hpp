// Image generation, which follows the OpenAI images API on both sides.
// Only the OpenAI formats have image operations; an account of another
// format is sent the OpenAI-style request at its own base URL.
#pragma once

#include <string_view>

#include "wire/format.hpp"

namespace qv::wire {

// Reads the client's decoded body. The error texts are shown to the client.
Result<ImagePayload> ParseImagePayload(json::Document body);

Result<UpstreamRequest> BuildImageRequest(const WireFormat& f, const WireFormatInput& in, const ImagePayload& p);
Result<ImageResult> ParseImageResult(std::string_view body, const WireFormat& f);

// True for the ids of the OpenAI image model families.
bool IsImageSlug(std::string_view model);

}  // namespace qv::wire
