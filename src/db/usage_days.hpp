// The daily tables of the usage and request logs (migration usage_days):
// every closed UTC day up to the roll-up's last day is summed there once,
// and a reader adds the log rows after that day.
#pragma once

#include "core/async.hpp"
#include "core/error.hpp"
#include "db/store.hpp"

namespace qv::db {

// Sums the days closed since the last roll-up, if any. Readers call it
// before they read, so no job has to exist for the tables to keep up; on
// all but the first view of a day it costs one read of a one-row table.
// A failure costs only speed: the readers stay exact whatever the state
// of the roll-up.
Task<Result<void>> RollUpUsageDays(const Store& store);

}  // namespace qv::db
