// The adapters' one call to a gateway API.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"
#include "platform/httpx/client.hpp"

namespace qv::payment {

// POSTs body and reads at most 1 MiB of the answer. Failures read
// "<adapter>: hubungi <url>: ...", "<adapter>: baca balasan: ..." and, for a
// status outside 2xx, "<adapter>: status <n>: <answer cut to 300 bytes>".
// A gateway may echo what it was sent, keys included: every failure text
// has the configuration's secrets and anything shaped like a key replaced
// before it leaves, so no log line or stored error carries them.
Task<Result<std::string>> postGateway(const httpx::Client& http, std::string_view adapter, std::string url,
                                      httpx::Headers headers, std::string body,
                                      std::span<const std::string> secrets);

}  // namespace qv::payment
