// The commands of the quorvel executable.
#pragma once

#include "core/error.hpp"
#include "httpapi/version.hpp"

namespace qv::cmd {

Result<void> RunServe();
Result<void> RunMigrate();
Result<void> RunSeed();

}  // namespace qv::cmd
