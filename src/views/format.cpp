#include "views/format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/text.hpp"

namespace qv::views {

Lit btnPrimary() noexcept {
  return "rounded bg-[var(--accent)] px-3 py-2 text-sm font-medium text-[var(--bg)] transition-opacity "
         "hover:opacity-90";
}
Lit btnGhost() noexcept {
  return "rounded border border-[var(--border)] px-3 py-2 text-sm text-[var(--fg-muted)] transition-colors "
         "hover:bg-[var(--border)]";
}
Lit btnGhostSmall() noexcept {
  return "rounded border border-[var(--border)] px-2 py-1 text-xs text-[var(--fg-muted)] transition-colors "
         "hover:bg-[var(--border)]";
}
Lit btnDangerSmall() noexcept {
  return "rounded border border-[var(--color-status-danger)]/40 px-2 py-1 text-xs "
         "text-[var(--color-status-danger)] transition-colors hover:bg-[var(--color-status-danger)]/10";
}
Lit rowClass() noexcept { return "border-b border-[var(--border)]/60 align-top"; }
Lit thClass() noexcept {
  return "py-2 pr-3 text-left text-xs font-medium tracking-wider text-[var(--fg-muted)] uppercase";
}
Lit tdClass() noexcept { return "py-2 pr-3 text-sm"; }
Lit captionClass() noexcept { return "mb-1 block text-xs tracking-wider text-[var(--fg-muted)] uppercase"; }
Lit monoMutedClass() noexcept { return "mono text-[11px] text-[var(--fg-muted)]"; }
Lit noteTextClass() noexcept { return "text-[11px] text-[var(--fg-muted)]"; }
Lit mutedXsClass() noexcept { return "text-xs text-[var(--fg-muted)]"; }
Lit stackCellClass() noexcept { return "px-3 py-2 align-top"; }
Lit twoColsClass() noexcept { return "mt-4 grid gap-4 lg:grid-cols-2"; }
Lit longTextClass() noexcept { return "min-w-0 whitespace-normal [overflow-wrap:anywhere]"; }
Lit longCellTextClass() noexcept { return "max-w-md min-w-0 whitespace-normal [overflow-wrap:anywhere]"; }

const Tag& rowTag() {
  static const Tag tag("tr", {{"class", rowClass()}});
  return tag;
}
const Tag& thTag() {
  static const Tag tag("th", {{"class", thClass()}});
  return tag;
}
const Tag& tdTag() {
  static const Tag tag("td", {{"class", tdClass()}});
  return tag;
}

#define QV_ALERT_BASE "mb-4 rounded border px-3 py-2 text-xs"
Lit authAlertClass(std::string_view kind) noexcept {
  // The usual lower-case word matches without the folding loop, and words
  // of another length are passed over without a call.
  const auto is = [kind](std::string_view k) {
    return kind.size() == k.size() && (kind == k || EqualFoldASCII(kind, k));
  };
  if (is("warn")) {
    return QV_ALERT_BASE " border-[var(--color-status-warn)]/40 text-[var(--color-status-warn)]";
  }
  if (is("error")) {
    return QV_ALERT_BASE " border-[var(--color-status-danger)]/40 text-[var(--color-status-danger)]";
  }
  if (is("notice") || is("success")) {
    return QV_ALERT_BASE " border-[var(--color-status-success)]/40 text-[var(--color-status-success)]";
  }
  return QV_ALERT_BASE " border-[var(--border)] text-[var(--fg-muted)]";
}
#undef QV_ALERT_BASE

#define QV_BADGE_BASE "inline-flex items-center rounded border px-1.5 py-0.5 text-[11px] font-medium"
Lit badgeClass(std::string_view tone) noexcept {
  const auto is = [tone](std::string_view t) {
    return tone.size() == t.size() && (tone == t || EqualFoldASCII(tone, t));
  };
  if (is("accent")) return QV_BADGE_BASE " border-[var(--accent)]/40 text-[var(--accent)]";
  if (is("danger")) {
    return QV_BADGE_BASE " border-[var(--color-status-danger)]/40 text-[var(--color-status-danger)]";
  }
  if (is("review")) {
    return QV_BADGE_BASE " border-[var(--color-status-review)]/40 text-[var(--color-status-review)]";
  }
  if (is("success")) {
    return QV_BADGE_BASE " border-[var(--color-status-success)]/40 text-[var(--color-status-success)]";
  }
  if (is("warn")) {
    return QV_BADGE_BASE " border-[var(--color-status-warn)]/40 text-[var(--color-status-warn)]";
  }
  return QV_BADGE_BASE " border-[var(--border)] text-[var(--fg-muted)]";
}
#undef QV_BADGE_BASE

Lit toneTextClass(std::string_view tone) noexcept {
  if (tone == "ok") return "text-[var(--color-status-success)]";
  if (tone == "warn") return "text-[var(--color-status-warn)]";
  if (tone == "accent") return "text-[var(--accent)]";
  if (tone == "danger") return "text-[var(--color-status-danger)]";
  return "";
}

std::string_view statusTone(std::string_view s) noexcept {
  if (s == "ok" || s == "ACTIVE" || s == "CLOSED") return "success";
  if (s == "OPEN" || s == "down" || s == "error" || s == "DISABLED") return "danger";
  if (s == "warn" || s == "HALF_OPEN") return "warn";
  return "";
}

std::string_view outcomeTone(std::string_view o) noexcept {
  if (o == "SUCCESS") return "success";
  if (o == "ERROR") return "danger";
  if (o == "ABORTED") return "warn";
  return "";
}

std::string_view boolTone(bool flag) noexcept { return flag ? "accent" : ""; }

std::string_view violationTone(std::int64_t count) noexcept {
  if (count == 0) return "ok";
  if (count > 4) return "danger";
  return "warn";
}

std::string roleLabel(std::string_view role) {
  if (role == "USER") return "Pengguna";
  if (role == "ADMIN") return "Admin";
  return std::string(role);
}

std::string billingModeLabel(std::string_view mode) {
  if (mode == "AUTO") return "Auto";
  if (mode == "BYOK") return "BYOK (kunci sendiri)";
  if (mode == "CREDIT_ONLY") return "Credit saja";
  return std::string(mode);
}

std::string outcomeLabel(std::string_view outcome) {
  if (outcome == "SUCCESS") return "Berhasil";
  if (outcome == "ERROR") return "Galat";
  if (outcome == "ABORTED") return "Dibatalkan";
  return std::string(outcome);
}

std::string LabelViolationTier(std::string_view tier) {
  if (tier == "1") return "Tier 1 (cooldown 2 menit)";
  if (tier == "2") return "Tier 2 (cooldown 5 menit)";
  return "Tier " + std::string(tier);
}

std::string intStr(std::int64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

namespace {

// "00" to "99", two bytes each.
constexpr auto kPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// Writes the decimal digits of v so that they end at `end`; returns where
// they start.
char* PutDigitsBack(char* end, std::uint64_t v) noexcept {
  while (v >= 100) {
    end -= 2;
    std::memcpy(end, &kPairs[2 * (v % 100)], 2);
    v /= 100;
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, &kPairs[2 * v], 2);
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

}  // namespace

// The formatters' access to a NumText: the end of its buffer, where they
// write backwards from, and the start of what they wrote.
class NumTextWriter {
public:
  static char* End(NumText& t) noexcept { return t.buf_ + sizeof t.buf_; }
  static void Start(NumText& t, const char* at) noexcept { t.at_ = static_cast<std::uint8_t>(at - t.buf_); }
  // Text that some other formatter made; it is never longer than the buffer.
  static NumText From(std::string_view s) noexcept {
    NumText t;
    s = s.substr(0, sizeof t.buf_);
    char* const start = End(t) - s.size();
    std::memcpy(start, s.data(), s.size());
    Start(t, start);
    return t;
  }
};

NumText fmtInt64Text(std::int64_t n) noexcept {
  // The magnitude as unsigned, so the most negative value has one too.
  std::uint64_t mag = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  NumText out;
  char* d = NumTextWriter::End(out);
  // Three digits and a dot at a time from the right.
  while (mag >= 1000) {
    const auto group = static_cast<unsigned>(mag % 1000);
    mag /= 1000;
    d -= 4;
    d[0] = '.';
    d[1] = static_cast<char>('0' + group / 100);
    std::memcpy(d + 2, &kPairs[2 * (group % 100)], 2);
  }
  d = PutDigitsBack(d, mag);
  if (n < 0) *--d = '-';
  NumTextWriter::Start(out, d);
  return out;
}

std::string fmtInt64(std::int64_t n) { return fmtInt64Text(n).str(); }

std::string compactUnit(double value, std::string_view unit) {
  char buf[64];
  const int decimals = value < 100 ? 1 : 0;
  // to_chars rounds the exact binary value correctly, halfway cases to even.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  std::string out(buf, r.ptr);
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  if (const auto dot = out.find('.'); dot != std::string::npos) out[dot] = ',';
  out.append(unit);
  return out;
}

namespace {

// compactUnit(n / scale, unit) for 1000 <= n < 1000 * scale, worked out in
// whole numbers: the binary quotient lies so close to n / scale that it
// rounds the same way, except where n / scale sits exactly halfway between
// two outputs. There the quotient's binary error decides, so that case goes
// the floating-point way. The scale is a constant, so the divisions are
// multiplications.
template <std::int64_t Scale, char Unit>
NumText CompactScaled(std::int64_t n) {
  const bool tenths = n < 100 * Scale;
  const std::int64_t step = tenths ? Scale / 10 : Scale;
  const std::int64_t rest = tenths ? n % (Scale / 10) : n % Scale;
  const std::int64_t quot = tenths ? n / (Scale / 10) : n / Scale;
  if (2 * rest == step) {
    const char unit[] = {Unit};
    return NumTextWriter::From(compactUnit(static_cast<double>(n) / static_cast<double>(Scale), {unit, 1}));
  }
  const std::int64_t k = quot + (2 * rest > step ? 1 : 0);
  NumText out;
  char* d = NumTextWriter::End(out);
  *--d = Unit;
  if (tenths && k % 10 != 0) {
    *--d = static_cast<char>('0' + k % 10);
    *--d = ',';
  }
  NumTextWriter::Start(out, PutDigitsBack(d, static_cast<std::uint64_t>(tenths ? k / 10 : k)));
  return out;
}

}  // namespace

NumText compactTokensText(std::int64_t n) {
  if (n < 0) n = 0;
  if (n < 1000) {
    NumText out;
    NumTextWriter::Start(out, PutDigitsBack(NumTextWriter::End(out), static_cast<std::uint64_t>(n)));
    return out;
  }
  if (n < 1'000'000) return CompactScaled<1'000, 'k'>(n);
  if (n < 1'000'000'000) return CompactScaled<1'000'000, 'M'>(n);
  if (n <= 999'999'999'999) return CompactScaled<1'000'000'000, 'B'>(n);
  // Counts this large no longer convert to double exactly; they keep the
  // floating-point way.
  return NumTextWriter::From(compactUnit(static_cast<double>(n) / 1e12, "T"));
}

std::string formatCompactTokens(std::int64_t n) { return compactTokensText(n).str(); }

std::string numAttr(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  if (!std::isfinite(value)) return "0";
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

std::string_view emailUser(std::string_view email) noexcept {
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0) return email;
  return email.substr(0, at);
}

std::string_view orDash(std::string_view text) noexcept {
  // Text that starts with a visible ASCII character is not blank.
  if (!text.empty() && static_cast<unsigned char>(text.front()) - 0x21U < 0x5EU) return text;
  return TrimSpace(text).empty() ? std::string_view("—") : text;
}

std::string refreshEvery(std::int64_t seconds) {
  if (seconds <= 0) return {};
  // The tab's visibility is checked by the site's script: a condition in
  // the trigger would need eval, which the page policy refuses.
  return "every " + intStr(seconds) + "s, qvl:refresh";
}

std::string timeAgoAt(std::optional<TimePoint> t, TimePoint now) {
  using namespace std::chrono;
  if (!t || t->time_since_epoch().count() == 0) return {};
  const auto elapsed = now - *t;
  if (elapsed < minutes(1)) return "baru saja";
  if (elapsed < hours(1)) return intStr(duration_cast<minutes>(elapsed).count()) + " menit lalu";
  const std::int64_t h = duration_cast<hours>(elapsed).count();
  if (h < 24) return intStr(h) + " jam lalu";
  if (h < 30 * 24) return intStr(h / 24) + " hari lalu";
  if (h >= 365 * 24) return intStr(h / 8760) + " tahun lalu";
  return intStr(h / 720) + " bulan lalu";
}

std::string timeAgo(std::optional<TimePoint> t) {
  return timeAgoAt(t, std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
}

}  // namespace qv::views
