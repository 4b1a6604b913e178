// What cron does once its flags are read.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "cron/jobs.hpp"

namespace qv::cmd::cron {

// Connects to PostgreSQL and Redis, fills the scheduler with the job table,
// then lists the jobs (list), runs one job once (once), or schedules every
// job until SIGINT or SIGTERM.
Result<void> Run(bool list, const std::string& once);

// The listing: the five effective expressions, an empty line, then one
// line per job in name order.
std::string ListJobs(const qv::cron::Specs& specs, std::vector<qv::cron::Job> jobs);

}  // namespace qv::cmd::cron
