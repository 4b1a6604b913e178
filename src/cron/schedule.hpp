// Job schedules: five-field cron expressions (minute, hour, day of month,
// month, day of week; no seconds) and the descriptors @yearly, @annually,
// @monthly, @weekly, @daily, @midnight, @hourly and "@every <duration>".
//
// A field is "*", or a comma-separated list of items, each a value, a range
// "a-b", or either of them (or "*") followed by a step "/n"; "a/n" runs from
// a to the field's maximum. Months and weekdays may also be given by their
// three-letter English names in any letter case; Sunday is 0 or 7. When both
// the day of month and the day of week are restricted (neither begins with
// "*"), a day matches when either matches, as in classic cron.
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/duration.hpp"
#include "core/error.hpp"

namespace qv::cron {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Which calendar the fields are read in.
enum class Zone { Local, UTC };

class Schedule {
public:
  // Parses an expression or a descriptor; the error says which field is
  // wrong and why.
  static qv::Result<Schedule> Parse(std::string_view spec);

  // The first activation strictly after t, on a whole minute for
  // expressions. Nothing when the expression never matches (for example
  // the 30th of February) within the next five years.
  std::optional<TimePoint> Next(TimePoint t, Zone zone = Zone::Local) const;

private:
  std::bitset<60> minute_;
  std::bitset<24> hour_;
  std::bitset<32> dom_;    // 1..31
  std::bitset<13> month_;  // 1..12
  std::bitset<7> dow_;     // 0..6, Sunday first
  bool dom_any_ = false;   // the field began with "*"
  bool dow_any_ = false;
  Duration every_{};  // set for "@every"; the fields are unused then
};

}  // namespace qv::cron
