// Class lists, and one inline script, that several pages share; a page
// keeps its own only where it differs.
#pragma once

#include <string_view>

namespace qv::views {

// The small caption over a form control.
inline constexpr std::string_view kCaptionClass = "mb-1 block text-xs tracking-wider text-[var(--fg-muted)] uppercase";
// Secondary monospace text under a value (ids, slugs, addresses).
inline constexpr std::string_view kMonoMutedClass = "mono text-[11px] text-[var(--fg-muted)]";
// A short note under a form or a list.
inline constexpr std::string_view kNoteTextClass = "text-[11px] text-[var(--fg-muted)]";
// Muted small text.
inline constexpr std::string_view kMutedXsClass = "text-xs text-[var(--fg-muted)]";
// A table cell of the admin lists whose content stacks.
inline constexpr std::string_view kStackCellClass = "px-3 py-2 align-top";
// Two panels side by side on wide screens.
inline constexpr std::string_view kTwoColsClass = "mt-4 grid gap-4 lg:grid-cols-2";
// Copies the value of the input before the button and says so on the button.
inline constexpr std::string_view kCopyPreviousScript =
    "navigator.clipboard.writeText(this.previousElementSibling.value);this.textContent='Tersalin'";

}  // namespace qv::views
