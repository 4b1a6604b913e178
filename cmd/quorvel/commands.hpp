// The commands of the quorvel executable.
#pragma once

#include "core/error.hpp"

namespace qv::cmd {

// The one version text of the system.
inline constexpr const char* kVersion = "0.1.0";

Result<void> RunServe();
Result<void> RunMigrate();
Result<void> RunSeed();

}  // namespace qv::cmd
