// The adapters' one call to a gateway API.
#pragma once

#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"
#include "platform/httpx/client.hpp"

namespace qv::payment {

// POSTs body and reads at most 1 MiB of the answer. Failures read
// "<adapter>: hubungi <url>: ...", "<adapter>: baca balasan: ..." and, for a
// status outside 2xx, "<adapter>: status <n>: <answer cut to 300 bytes>".
Task<Result<std::string>> postGateway(const httpx::Client& http, std::string_view adapter, std::string url,
                                      httpx::Headers headers, std::string body);

}  // namespace qv::payment
