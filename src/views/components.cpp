/*
 * Writes the HTML pieces that pages are assembled from: cards, badges, key and value pairs, toggle
 * and copy buttons, the theme switch and the chart panel. The functions keep no state; markup goes
 * out through h in document order, and nested content is written by lambdas that capture by
 * reference, so they must run before the enclosing call returns. Browser behaviour is named in
 * attributes: x-data picks an Alpine component, and data- attributes carry its input. StatCardV
 * reaches ShortFullButton through CreditValue, the same path EmailToggle takes, so a change to
 * that button shows in figures and addresses alike.
 */
#include "views/components.hpp"

#include <algorithm>

#include "views/format.hpp"
#include "views/icons.hpp"

namespace qv::views {

namespace {

constexpr std::string_view kStatBox = "min-w-0 rounded-lg border border-[var(--border)] bg-[var(--panel)] p-5";
constexpr std::string_view kStatLabel = "text-xs tracking-wider text-[var(--fg-muted)] uppercase";
constexpr std::string_view kStatValue = "tnum mt-2 font-semibold [overflow-wrap:anywhere]";

// A figure's size by its longest word, so that a long one ("$0,0000048",
// "999.999.999") still fits the narrowest card (about 100 px at 1280 px):
// a figure breaks between words, and inside a word only as a last resort.
std::string_view statValueSize(std::string_view value) {
  // run counts the characters since the last space and longest keeps the highest count, so
  // "1.250.000 / 900.000" measures 9 and not its full 19. An empty value leaves 0 and gets the
  // largest size.
  std::size_t longest = 0, run = 0;
  for (unsigned char c : value) {
    if (c == ' ') {
      run = 0;
    } else if ((c & 0xC0) != 0x80) {
      // UTF-8 continuation bytes have the form 10xxxxxx and are passed over, so "≈", three bytes
      // long, counts as one character.
      longest = std::max(longest, ++run);
    }
  }
  // The limits are inclusive: "$0,0000048" has 10 characters and gets text-lg, while "999.999.999"
  // has 11 and drops to text-base.
  if (longest <= 6) return "text-2xl";
  if (longest <= 8) return "text-xl";
  if (longest <= 10) return "text-lg";
  return "text-base";
}
constexpr std::string_view kStatHint = "mono mt-1 text-[11px] text-[var(--fg-muted)]";

// The toggle button shared by CreditValue and EmailToggle.
void ShortFullButton(Html h, std::string_view cls, std::string_view extraClass, std::string_view title,
                     std::string_view shortText, std::string_view fullText) {
  // Both texts are in the markup from the start, and a click flips which one shows, without a
  // request. The explicit type "button" matters when this sits inside a form, where a button
  // without a type would submit it.
  h.el("button",
       {{"type", "button"}, {"class", Cx{cls, extraClass}}, {"x-data", "qvlNum"}, {"@click", "toggle()"},
        {"title", title}},
       [&] {
         h.el("span", {{"x-show", "!full"}}, shortText);
         h.raw(" ");
         // x-cloak marks the full text as hidden until Alpine has started; without it both texts
         // could show for a moment while the page loads.
         h.el("span", {{"x-show", "full"}, {"x-cloak", true}}, fullText);
       });
}

}  // namespace

void Card(Html h, std::string_view title, Children children) {
  h.el("section", {{"class", "min-w-0 rounded-lg border border-[var(--border)] bg-[var(--panel)] p-5"}}, [&] {
    if (!title.empty()) {
      h.el("h2", {{"class", "mb-3 text-xs font-semibold tracking-wider text-[var(--fg-muted)] uppercase"}}, title);
    }
    children();
  });
}

void Badge(Html h, std::string_view label, std::string_view tone) {
  h.el("span", {{"class", badgeClass(tone)}}, label);
}

void ToggleStatusBadge(Html h, const SafeURL& action, std::string_view label, std::string_view tone,
                       std::string_view title) {
  // The badge is a form and not a link because the click changes state, which belongs in a POST.
  // inline-flex keeps the form in line with the text or cell around it.
  h.el("form", {{"method", "post"}, {"action", action}, {"class", "inline-flex"}}, [&] {
    h.el("button",
         {{"type", "submit"},
          {"class", "cursor-pointer transition-opacity hover:opacity-90"},
          {"title", title},
          // One click changes what callers get: the title asks first.
          {"data-confirm", Cat{title, "?"}}},
         [&] { Badge(h, label, tone); });
  });
}

void StatCard(Html h, std::string_view label, std::string_view value, std::string_view hint) {
  h.el("div", {{"class", kStatBox}}, [&] {
    h.el("div", {{"class", kStatLabel}}, label);
    // The size follows the value's longest word, so a caller that joins two figures should put
    // spaces around the separator to keep the type large.
    h.el("div", {{"class", Cx{kStatValue, statValueSize(value)}}}, value);
    if (!hint.empty()) h.el("div", {{"class", kStatHint}}, hint);
  });
}

void StatCardV(Html h, const StatView& s) {
  h.el("div", {{"class", kStatBox}}, [&] {
    h.el("div", {{"class", kStatLabel}}, s.Label);
    const auto tone = toneTextClass(s.Tone);
    const auto size = statValueSize(s.Value);
    // The order of the branches is the precedence: a differing full text wins over the count-up,
    // so a figure with both ValueFull and Number set becomes a toggle. A full text equal to the
    // short one would make a button with nothing to reveal, so it is passed over.
    if (!s.ValueFull.empty() && s.ValueFull != s.Value) {
      // CreditValue takes its extra classes as one string, hence the joining by hand. The size
      // comes from the short value; a longer full text relies on the wrapping set in kStatValue.
      // "block" puts the button on its own line like the div of the other branches.
      const std::string extra = std::string(kStatValue) + " block " + std::string(size) + " " + std::string(tone);
      CreditValue(h, s.Value, s.ValueFull, extra);
    } else if (s.Number != 0) {
      // s.Value is the text shown until the script takes over the span through x-text; the data-
      // attributes give the script the target and its formatting. A Number of 0 does not come here
      // and is printed as plain text below.
      h.el("div",
           {{"class", Cx{kStatValue, size, tone}},
            {"x-data", "qvlCount"},
            {"data-to", numAttr(s.Number, s.Decimals)},
            {"data-dec", intStr(s.Decimals)},
            {"data-prefix", s.Prefix},
            {"data-suffix", s.Suffix}},
           [&] { h.el("span", {{"x-text", "display"}}, s.Value); });
    } else {
      h.el("div", {{"class", Cx{kStatValue, size, tone}}}, s.Value);
    }
    if (!s.Hint.empty()) h.el("div", {{"class", kStatHint}}, s.Hint);
  });
}

void kv(Html h, std::string_view key, std::string_view value) {
  // The div keeps the dt and its dd together, so that a surrounding grid places the pair as one
  // cell.
  h.el("div", {}, [&] {
    h.el("dt", {{"class", "text-xs tracking-wider text-[var(--fg-muted)] uppercase"}}, key);
    h.el("dd", {{"class", Cx{"mono mt-0.5 text-sm", longTextClass()}}}, value);
  });
}

void kvCopy(Html h, std::string_view key, std::string_view value) {
  h.el("div", {}, [&] {
    h.el("dt", {{"class", "text-xs tracking-wider text-[var(--fg-muted)] uppercase"}}, key);
    h.el("dd", {{"class", "mt-0.5 flex flex-wrap items-center gap-2"}}, [&] {
      h.el("span", {{"class", Cx{"mono text-sm", longTextClass()}}}, value);
      // The label names the key because several of these buttons can stand in one list, where
      // "Salin" alone would not tell a screen reader user which value is meant.
      h.el("button",
           {{"type", "button"},
            {"class", btnGhostSmall()},
            {"x-data", "qvlCopy"},
            {"data-copy", value},
            {"@click", "copy()"},
            {"aria-label", Cat{"Salin ", key}}},
           [&] {
             h.el("span", {{"x-show", "!copied"}}, "Salin");
             h.el("span", {{"x-show", "copied"}, {"x-cloak", true}}, "Tersalin");
           });
    });
  });
}

void CreditValue(Html h, std::string_view shortText, std::string_view fullText, std::string_view extraClass) {
  // The full text is passed twice: as the title, so that hovering reveals it, and as the text
  // shown after a click.
  ShortFullButton(h, "cursor-pointer text-left transition-colors hover:opacity-80", extraClass, fullText, shortText,
                  fullText);
}

void EmailToggle(Html h, std::string_view email, std::string_view extraClass) {
  ShortFullButton(h, "mono cursor-pointer text-xs text-[var(--fg-muted)] transition-colors hover:text-[var(--fg)]",
                  extraClass, email, emailUser(email), email);
}

void CopyValue(Html h, std::string_view value, std::string_view extraClass) {
  // Cat joins its parts as they are, so the space that ends the class literal is needed to keep
  // extraClass a separate class name.
  h.el("button",
       {{"type", "button"},
        {"class", Cat{"mono relative cursor-pointer text-left text-[11px] text-[var(--fg-muted)] transition-colors "
                      "hover:text-[var(--fg)] ",
                      extraClass}},
        {"x-data", "qvlCopy"},
        {"data-copy", value},
        {"@click", "copy()"},
        {"title", Cat{"Salin ", value}}},
       [&] {
         h.text(value);
         h.raw(" ");
         // The note is positioned absolutely against the button, which is why the button is
         // "relative": it appears to the right without moving the text around it.
         // pointer-events-none lets clicks pass through to what lies beneath.
         h.el("span",
              {{"x-show", "copied"},
               {"x-cloak", true},
               {"class",
                "pointer-events-none absolute top-1/2 left-full z-10 ml-2 -translate-y-1/2 rounded bg-[var(--accent)] "
                "px-1.5 py-0.5 text-[10px] whitespace-nowrap text-[var(--accent-fg)]"}},
              "Tersalin");
       });
}

void CopyField(Html h, std::string_view id, std::string_view label, std::string_view value,
               std::string_view fieldClass, bool whole) {
  // Both variants of the field carry the same x-ref, "field", so the one copy button below serves
  // either of them. Renaming it in one branch would part that branch from the script.
  h.el("div", {{"class", "mt-2 flex flex-wrap items-start gap-2"}, {"x-data", "qvlCopyField"}}, [&] {
    if (whole) {
      // Every character in view, however narrow the box: the lines break
      // anywhere and the field grows to hold them.
      h.el("textarea",
           {{"readonly", true},
            {"id", id},
            {"x-ref", "field"},
            {"aria-label", label},
            {"rows", "2"},
            {"spellcheck", "false"},
            {"class", Cx{fieldClass, "mono min-w-0 flex-1 basis-40 resize-none break-all field-sizing-content"}}},
           value);
    } else {
      h.leaf("input", {{"type", "text"},
                       {"readonly", true},
                       {"id", id},
                       {"x-ref", "field"},
                       {"aria-label", label},
                       {"value", value},
                       {"class", Cx{fieldClass, "mono min-w-0 flex-1 basis-40"}}});
    }
    // "Salin" is the text until Alpine starts; from then on x-text replaces it according to done.
    h.el("button",
         {{"type", "button"}, {"class", btnGhostSmall()}, {"@click", "copy()"}, {"x-text", "done ? 'Tersalin' : 'Salin'"}},
         "Salin");
  });
}

void ActionsHeader(Html h) {
  // Positioned, so the hidden name scrolls with its table rather than
  // widening the page.
  h.el("th", {{"class", Cx{thClass(), "relative"}}}, [&] { h.el("span", {{"class", "sr-only"}}, "Aksi"); });
}

void EmptyState(Html h, std::string_view title, std::string_view hint) {
  h.el("div", {{"class", "py-6"}}, [&] {
    h.el("div", {{"class", "mono text-xs text-[var(--fg-muted)]"}}, title);
    if (!hint.empty()) h.el("div", {{"class", "mono mt-1 text-[11px] text-[var(--fg-muted)]"}}, hint);
  });
}

void IndikatorRefresh(Html h, std::string_view id) {
  // htmx reveals an element of class htmx-indicator while a request that points to it is running,
  // so the id has to match the one given in hx-indicator.
  h.el("div", {{"id", id}, {"class", "htmx-indicator skeleton mb-3 h-1 w-full"}});
}

void StempelDiperbarui(Html h) {
  // The bare x-data makes the span an Alpine component, without which x-text would not be
  // evaluated. The span is empty until the script fills it.
  h.el("span",
       {{"class", "mono text-[11px] text-[var(--fg-muted)]"}, {"x-data", true}, {"x-text", "$store.qvlStamp.label()"}});
}

void ThemeToggle(Html h) {
  h.el("button",
       {{"type", "button"},
        {"class",
         "rounded border border-[var(--border)] p-1.5 text-[var(--fg-muted)] transition-colors hover:bg-[var(--border)] "
         "hover:text-[var(--fg)]"},
        {"x-data", "qvlTheme"},
        {"@click", "cycle()"},
        {":title", "'Tema: ' + mode + ' (klik untuk ganti)'"},
        {":aria-label", "'Tema: ' + mode + ', klik untuk ganti'"}},
       [&] {
         // The system icon is the one without x-cloak, so it is what shows before the script has
         // worked out the mode.
         h.el("span", {{"x-show", "mode === 'system'"}}, [&] { ModelIcon(h, "lucide:monitor", "h-4 w-4"); });
         h.raw(" ");
         h.el("span", {{"x-show", "mode === 'light'"}, {"x-cloak", true}},
              [&] { ModelIcon(h, "lucide:sun", "h-4 w-4"); });
         h.raw(" ");
         h.el("span", {{"x-show", "mode === 'dark'"}, {"x-cloak", true}},
              [&] { ModelIcon(h, "lucide:moon", "h-4 w-4"); });
       });
}

std::string_view chartLabel(std::string_view kind) noexcept {
  if (kind == "money") return "Credit";
  if (kind == "sales") return "Transaksi sukses";
  if (kind == "tokens") return "Token";
  return "Request";
}

void ChartPanel(Html h, std::string_view title, std::string_view canvasID, std::string_view seriesJSON,
                std::string_view kind, std::string_view hint) {
  // The chart's input travels in data- attributes: the series as JSON text, the kind, and the
  // legend that chartLabel derives from the kind.
  h.el("div",
       {{"class", "rounded-lg border border-[var(--border)] bg-[var(--panel)] p-5"},
        {"x-data", "qvlChart"},
        {"data-kind", kind},
        {"data-label", chartLabel(kind)},
        {"data-series", seriesJSON}},
       [&] {
         h.el("div", {{"class", "mb-3 flex items-baseline justify-between gap-3"}}, [&] {
           h.el("h2", {{"class", "text-xs font-semibold tracking-wider text-[var(--fg-muted)] uppercase"}}, title);
           if (!hint.empty()) h.el("span", {{"class", "mono text-[11px] text-[var(--fg-muted)]"}}, hint);
         });
         h.el("div", {{"class", "h-56"}}, [&] {
           // A canvas has no readable content, so role and aria-label describe it. The comma is
           // added only with a hint: "Credit" and "30 hari" give "Credit, 30 hari", while an empty
           // hint gives plain "Credit".
           h.el("canvas", {{"x-ref", "canvas"}, {"id", canvasID}, {"role", "img"}, {"aria-label", Cat{title, hint.empty() ? "" : ", ", hint}}});
         });
       });
}

}  // namespace qv::views

