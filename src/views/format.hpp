// Class lists, tones, display labels and number formats shared by every page.
// All are pure functions; class lists point at static text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "views/html.hpp"

namespace qv::views {

// Fixed class lists of buttons and table parts.
Lit btnPrimary() noexcept;
Lit btnGhost() noexcept;
Lit btnGhostSmall() noexcept;
Lit btnDangerSmall() noexcept;
Lit rowClass() noexcept;
Lit thClass() noexcept;
Lit tdClass() noexcept;
// Caption over a form control; secondary monospace text under a value (an
// id, a slug, an address); a short note under a form or a list; muted small
// text; a table cell of the admin lists whose content stacks; two panels
// side by side on wide screens.
Lit captionClass() noexcept;
Lit monoMutedClass() noexcept;
Lit noteTextClass() noexcept;
Lit mutedXsClass() noexcept;
Lit stackCellClass() noexcept;
Lit twoColsClass() noexcept;
// Machine text that may be long and hold no blank (an error, an address):
// it wraps anywhere, also inside a table that keeps its cells on one line,
// instead of widening its box. Tables bound its width as well.
Lit longTextClass() noexcept;
Lit longCellTextClass() noexcept;
// Whole start tags of table rows, header cells and cells with the classes
// above, for tables that write them row after row.
const Tag& rowTag();
const Tag& thTag();
const Tag& tdTag();

// Alert box of a kind ("warn", "error", "notice", "success"; any letter
// case); any other kind is neutral.
Lit authAlertClass(std::string_view kind) noexcept;

// Badge of a tone ("accent", "danger", "review", "success", "warn"; any
// letter case); any other tone is neutral.
Lit badgeClass(std::string_view tone) noexcept;

// Text colour of a figure tone ("ok", "warn", "danger", "accent", exactly);
// anything else gives "".
Lit toneTextClass(std::string_view tone) noexcept;

// Badge tones of status words, usage outcomes and flags.
std::string_view statusTone(std::string_view status) noexcept;
std::string_view outcomeTone(std::string_view outcome) noexcept;
std::string_view boolTone(bool flag) noexcept;
// Figure tone of a count of rate-limit violations.
std::string_view violationTone(std::int64_t count) noexcept;

// Display labels; unknown values come back unchanged.
std::string roleLabel(std::string_view role);
std::string billingModeLabel(std::string_view mode);
std::string outcomeLabel(std::string_view outcome);
inline std::string LabelRole(std::string_view role) { return roleLabel(role); }
inline std::string LabelBillingMode(std::string_view mode) { return billingModeLabel(mode); }
inline std::string LabelOutcome(std::string_view outcome) { return outcomeLabel(outcome); }
// Label of a rate-limit tier given as decimal text.
std::string LabelViolationTier(std::string_view tier);

// A formatted number kept on the stack: handed to the writer (it converts
// to std::string_view) it goes into the page without a string being made
// for it. The text and the view die with the object.
class NumText {
public:
  std::string_view view() const noexcept { return {buf_ + at_, sizeof buf_ - at_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view()); }

private:
  friend class NumTextWriter;
  // The text is written backwards and ends at the end of the buffer.
  char buf_[31];
  std::uint8_t at_ = sizeof buf_;
};

// Decimal digits, no grouping.
std::string intStr(std::int64_t n);
// Digits grouped by "." (1.234.567).
std::string fmtInt64(std::int64_t n);
NumText fmtInt64Text(std::int64_t n) noexcept;
inline std::string fmtInt(int n) { return fmtInt64(n); }

// Short token count with a unit letter: 999, 1k, 1,5k, 123k, 2,5M, 1B, 2,5T.
std::string formatCompactTokens(std::int64_t n);
NumText compactTokensText(std::int64_t n);
inline std::string CompactTokens(std::int64_t n) { return formatCompactTokens(n); }
// The value with one decimal below 100 (a trailing ",0" dropped), none from
// 100 on, "," as decimal mark, then the unit.
std::string compactUnit(double value, std::string_view unit);

// Fixed-point text for data attributes: "." as decimal mark, no grouping.
std::string numAttr(double value, int decimals);

// The part of an address before the first "@" (the whole text when it has
// none or starts with it).
std::string_view emailUser(std::string_view email) noexcept;

// "—" for empty or blank text, else the text unchanged.
std::string_view orDash(std::string_view text) noexcept;

// hx-trigger value of a live panel polling every `seconds` (the site's
// script holds the polls of a hidden tab back), and at once on
// qvl:refresh; "" for 0 or less.
std::string refreshEvery(std::int64_t seconds);

// Short Indonesian text of how long ago a moment was ("baru saja",
// "5 menit lalu", "3 jam lalu", "2 hari lalu", "4 bulan lalu", "1 tahun lalu");
// a month is 30 days and a year 365. No time gives "", a future time
// "baru saja". `timeAgoAt` takes the current moment, `TimeAgo` reads the clock.
using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;
std::string timeAgoAt(std::optional<TimePoint> t, TimePoint now);
std::string timeAgo(std::optional<TimePoint> t);
inline std::string TimeAgo(std::optional<TimePoint> t) { return timeAgo(t); }

}  // namespace qv::views
