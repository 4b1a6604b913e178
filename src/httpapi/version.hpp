// The one version text of the system: printed by `quorvel version`,
// reported by the health check and shown on the public pages.
#pragma once

namespace qv {

inline constexpr const char* kVersion = "0.1.0";

}  // namespace qv
