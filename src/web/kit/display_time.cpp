/*
 * Writes moments as Indonesian dates and times by adding a zone's fixed offset to the UTC moment
 * and then cutting the sum into a day and a time of day. The zone in use is one process-wide index
 * into a constant table: useDisplayZone sets it, and the functions that take a moment but no zone
 * read it on each call, so text made earlier keeps the zone it was made with.
 */
#include "web/kit/display_time.hpp"

#include <array>
#include <atomic>
#include <cstdio>


namespace qv::web {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

constexpr std::array<DisplayZone, 5> kZones{{
    {"Asia/Jakarta", "WIB", hours(7)},
    {"Asia/Pontianak", "WIB", hours(7)},
    {"Asia/Makassar", "WITA", hours(8)},
    {"Asia/Jayapura", "WIT", hours(9)},
    {"UTC", "UTC", hours(0)},
}};

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "Mei", "Jun",
                                                   "Jul", "Agu", "Sep", "Okt", "Nov", "Des"};

// Index into kZones, in range because useDisplayZone stores nothing but 0 or a loop position.
// Relaxed order is enough, as the number guards no other data.
std::atomic<std::size_t> current{0};

std::string dayText(std::chrono::sys_days day, bool year) {
  const std::chrono::year_month_day ymd{day};
  char buf[24];
  if (year) {
    std::snprintf(buf, sizeof buf, "%u %s %d", static_cast<unsigned>(ymd.day()),
                  kMonths[static_cast<unsigned>(ymd.month()) - 1].data(), static_cast<int>(ymd.year()));
  } else {
    std::snprintf(buf, sizeof buf, "%u %s", static_cast<unsigned>(ymd.day()),
                  kMonths[static_cast<unsigned>(ymd.month()) - 1].data());
  }
  return buf;
}

}  // namespace

std::span<const DisplayZone> displayZones() { return kZones; }

std::optional<DisplayZone> findDisplayZone(std::string_view name) {
  for (const auto& z : kZones) {
    if (z.Name == name) return z;
  }
  return std::nullopt;
}

DisplayZone displayZone() { return kZones[current.load(std::memory_order_relaxed)]; }

// An unknown or empty name leaves the index at 0, so the default zone has to stay first in kZones.
void useDisplayZone(std::string_view name) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < kZones.size(); ++i) {
    if (kZones[i].Name == name) at = i;
  }
  current.store(at, std::memory_order_relaxed);
}

std::string dateTimeText(Moment t, const DisplayZone& zone) {
  if (t.time_since_epoch().count() == 0) return "\xE2\x80\x94";
  // The offset goes in before the cut into days: 18:30 UTC on 16 December 2026 is 01:30 on the
  // 17th in Jakarta and prints as "17 Des 2026 01:30 WIB".
  const auto local = std::chrono::floor<minutes>(t) + zone.Offset;
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::hh_mm_ss hms{local - day};
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
  return dayText(day, true) + " " + clock + " " + std::string(zone.Abbr);
}

std::string dateTimeText(Moment t) { return dateTimeText(t, displayZone()); }

std::string dateText(Moment t) {
  if (t.time_since_epoch().count() == 0) return "\xE2\x80\x94";
  return dayText(displayDay(t), true);
}

std::string timeOfDayText(Moment t) {
  // One copy of the zone gives both the offset and the abbreviation, so a switch in between cannot
  // pair one zone's time with another's name.
  const DisplayZone zone = displayZone();
  const auto local = std::chrono::floor<std::chrono::seconds>(t) + zone.Offset;
  const std::chrono::hh_mm_ss hms{local - std::chrono::floor<std::chrono::days>(local)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d ", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf + std::string(zone.Abbr);
}

std::string dayLabel(std::chrono::sys_days day) { return dayText(day, false); }

std::chrono::sys_days displayDay(Moment t) {
  return std::chrono::floor<std::chrono::days>(t + displayZone().Offset);
}

}  // namespace qv::web
