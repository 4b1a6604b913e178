// What `quorvel serve` and `cron` check of the database before they start,
// each failure one line that says what to do: the schema is exactly the
// build's migrations; every stored secret is sealed under a key version
// that ENCRYPTION_KEYS lists; and, in production, nothing the development
// seed made lets anyone in.
#pragma once

#include <string>

#include "config/config.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "db/store.hpp"
#include "platform/logger/logger.hpp"

namespace qv::startup {

// What the checks found, for the start-up log.
struct Report {
  std::string ActiveKey;  // the version new secrets are sealed under
  std::string Secrets;    // stored secrets per key version (secrets::Describe)
};

Task<Result<Report>> Check(const config::Config& cfg, const db::Store& store);

// Logs the report at info level.
void Log(logger::Logger& log, const Report& report);

}  // namespace qv::startup
