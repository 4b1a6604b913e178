// Durations in the text form used by settings and logs ("5m", "1h2m3.5s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qv {

using Duration = std::chrono::nanoseconds;

// A sequence of decimal numbers (fraction allowed), each with a unit
// (ns, us, µs, ms, s, m, h), with an optional sign: "5m", "1.5h", "-2h45m".
// "0" alone is accepted.
Result<Duration> ParseDuration(std::string_view s);

// The shortest exact form: "0s", "1.5ms", "5m0s", "1h2m3.5s".
std::string FormatDuration(Duration d);

}  // namespace qv
