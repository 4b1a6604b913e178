// The one way the pages write a moment: Indonesian month names, in the
// display zone the settings name (Asia/Jakarta unless changed), with the
// zone's short name after every time of day.
//
// The zone is process-wide: the settings reader keeps it current, so a
// change saved on the settings page reaches every page within seconds.
// Only zones without daylight saving are offered, so a zone is one fixed
// offset from UTC.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::web {

struct DisplayZone {
  std::string_view Name;  // the IANA name stored in the setting
  std::string_view Abbr;  // shown after a time: "WIB"
  std::chrono::minutes Offset;
};

// The zones the setting accepts, the default first.
std::span<const DisplayZone> displayZones();
std::optional<DisplayZone> findDisplayZone(std::string_view name);
// The zone the pages use now, and the setting's text that changes it (a
// name outside the table keeps the default).
DisplayZone displayZone();
void useDisplayZone(std::string_view name);

using Moment = std::chrono::sys_time<std::chrono::milliseconds>;

// "16 Des 2026 07:16 WIB"; the epoch (no time) gives "—".
std::string dateTimeText(Moment t, const DisplayZone& zone);
std::string dateTimeText(Moment t);
// "16 Des 2026", the day in the display zone.
std::string dateText(Moment t);
// "07:16:05 WIB".
std::string timeOfDayText(Moment t);
// "16 Des": a calendar day as a chart labels it.
std::string dayLabel(std::chrono::sys_days day);
// The calendar day a moment falls on in the display zone.
std::chrono::sys_days displayDay(Moment t);

}  // namespace qv::web
