// Display components shared by every page family.
#pragma once

#include <string>
#include <string_view>

#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

// Section panel with an optional heading, then the children.
void Card(Html h, std::string_view title, Children children = {});
// Small bordered pill coloured by badgeClass(tone).
void Badge(Html h, std::string_view label, std::string_view tone);
// POST form to `action` whose only content is the badge as a submit button.
void ToggleStatusBadge(Html h, const SafeURL& action, std::string_view label, std::string_view tone,
                       std::string_view title);
// Figure card with a fixed-colour value.
void StatCard(Html h, std::string_view label, std::string_view value, std::string_view hint);
// Data-driven figure card: short/full toggle, count-up or plain value.
void StatCardV(Html h, const StatView& s);
// Definition pair.
void kv(Html h, std::string_view key, std::string_view value);
// A kv pair whose value is copied by a "Salin" button beside it (what a
// reader types elsewhere: an account number, a transaction id).
void kvCopy(Html h, std::string_view key, std::string_view value);
// Button showing the short text, the full text on click.
void CreditValue(Html h, std::string_view shortText, std::string_view fullText, std::string_view extraClass);
// Button showing the part of the address before "@", the whole on click.
void EmailToggle(Html h, std::string_view email, std::string_view extraClass);
// Button that shows the value and copies it on click.
void CopyValue(Html h, std::string_view value, std::string_view extraClass);
// A read-only field holding value with a "Salin" button beside it that
// copies the value and then reads "Tersalin"; label names the field.
// whole: a field that shows every character of the value (a new key),
// wrapping its lines, instead of one line that scrolls.
void CopyField(Html h, std::string_view id, std::string_view label, std::string_view value, std::string_view fieldClass,
               bool whole = false);
// The header cell over a column of row actions, named for screen readers
// only.
void ActionsHeader(Html h);
// Muted block for an empty list.
void EmptyState(Html h, std::string_view title, std::string_view hint);
// Loading bar that a live panel names in hx-indicator.
void IndikatorRefresh(Html h, std::string_view id);
// How long ago the live panels were refreshed.
void StempelDiperbarui(Html h);
// Button that cycles the colour theme.
void ThemeToggle(Html h);
// Card with a bar chart drawn in the browser from seriesJSON.
void ChartPanel(Html h, std::string_view title, std::string_view canvasID, std::string_view seriesJSON,
                std::string_view kind, std::string_view hint);

// The legend of ChartPanel's series for a kind: "Credit" for "money",
// "Transaksi sukses" for "sales", "Token" for "tokens", else "Request".
std::string_view chartLabel(std::string_view kind) noexcept;

}  // namespace qv::views
