/*
 * Holds the pieces the admin catalog pages share: the connection test box, checkbox chips, the
 * icon picker, the button that pulls source models, and small helpers for classes and labels. The
 * larger pieces write their markup on the server and leave the interaction to Alpine expressions
 * or htmx attributes in it. Values that enter such expressions go through jsQuote first. The icon
 * picker relies on iconOptionHay for both its search list and its tiles, so the two hold the same
 * text for an option.
 */
#include "views/admincatalog/admin_common.hpp"

#include <boost/json.hpp>

#include "core/text.hpp"
#include "views/forms.hpp"
#include "views/icons.hpp"

namespace qv::views {

// Success and failure differ only in colour; SourceModelsResult uses the same classes for its box.
std::string testResultClass(bool ok) {
  std::string c = "rounded border px-3 py-2 text-xs ";
  c += ok ? "border-[var(--color-status-success)]/40 text-[var(--color-status-success)]" : "border-[var(--color-status-danger)]/40 text-[var(--color-status-danger)]";
  return c;
}

// The box for one connection test. Message, checked, sent and status lines appear only when they
// have text, while title and latency are always written. The data-conn-test marker on the outer
// div is what the retry form looks for when it replaces the box.
void TestResultView(Html h, const ConnectionTestView& v) {
  const std::string cls = testResultClass(v.OK);
  h.el("div", {{"class", cls}, {"data-conn-test", true}}, [&] {
    h.el("div", {{"class", "font-semibold"}}, v.Title);
    if (!v.Message.empty()) {
      h.el("pre", {{"class", "mono mt-1 whitespace-pre-wrap [overflow-wrap:anywhere]"}}, v.Message);
    }
    if (!v.Checked.empty()) {
      h.el("p", {{"class", "mono mt-1 [overflow-wrap:anywhere]"}}, v.Checked);
    }
    if (!v.Sent.empty()) {
      h.el("p", {{"class", "mono mt-1 text-[var(--fg-muted)] [overflow-wrap:anywhere]"}}, [&] {
        h.text("Dikirim: ");
        h.text(v.Sent);
      });
    }
    h.el("div", {{"class", "mono mt-1 text-[var(--fg-muted)]"}}, [&] {
      h.num(v.LatencyMS);
      h.text(" ms ");
      if (!v.Status.empty()) {
        h.text("· status ");
        h.text(v.Status);
      }
    });
    // Holds the ID of the account to test again, and empty means no model has to be asked for.
    if (v.AskModelFor.empty()) return;
    // The next test names its model; its answer takes this box's place.
    const std::string field = "test-model-" + v.AskModelFor;
    // Swapping the outer HTML of the closest marked div replaces the whole box, this form
    // included, so a retry doesn't stack a second box inside the first.
    h.el("form",
         {{"class", "mt-2 flex flex-wrap items-center gap-2"},
          {"hx-post", "/admin/accounts/" + v.AskModelFor + "/test"},
          {"hx-target", "closest [data-conn-test]"},
          {"hx-swap", "outerHTML"}},
         [&] {
           // The account's ID is part of the field's id, as in "test-model-7", so labels still
           // point to their own input when boxes for several accounts are open on the list page.
           h.el("label", {{"for", field}, {"class", "text-[var(--fg)]"}}, "Model untuk diuji");
           h.leaf("input", {{"id", field},
                            {"name", "remote_model_id"},
                            {"required", true},
                            {"autocomplete", "off"},
                            {"placeholder", "contoh: gpt-4o-mini"},
                            {"class", "mono rounded border border-[var(--border)] bg-[var(--bg)] px-2 py-1 text-xs"}});
           h.el("button", {{"type", "submit"}, {"class", btnGhostSmall()}}, "Uji");
         });
  });
}

// Chips are real checkboxes under one shared name, so the browser submits one name=value pair per
// ticked chip and nothing at all when none is ticked.
void MultiChoiceChips(Html h, std::string_view label, std::string_view name,
                      std::span<const CapabilityOption> options, std::string_view errText) {
  h.el("div", {}, [&] {
    h.el("span", {{"class", "mb-1 block text-xs tracking-wider text-[var(--fg-muted)] uppercase"}}, label);
    h.el("div", {{"class", "flex flex-wrap gap-2"}}, [&] {
      for (const auto& o : options) {
        h.el("label", {{"class", "cursor-pointer"}}, [&] {
          // The input is hidden from sight but still takes focus. It must come before the span as
          // its sibling, since the peer-checked styles only reach later siblings.
          h.leaf("input", {{"type", "checkbox"}, {"name", name}, {"value", o.Value}, {"checked", o.Checked},
                           {"class", "peer sr-only"}});
          h.el("span",
               {{"class",
                 "inline-flex items-center rounded-full border border-[var(--border)] px-2.5 py-1 text-xs "
                 "peer-checked:border-[var(--accent)] peer-checked:text-[var(--accent)]"}},
               [&] {
                 // A value without an icon of its own shows just its label.
                 if (capabilityIconName(o.Value) != "unknown") {
                   CapabilityIcon(h, o.Value, "h-3.5 w-3.5");
                   h.text(" ");
                 }
                 h.text(o.Label);
               });
        });
      }
    });
    FieldError(h, errText);
  });
}

// Builds the lower-case text an icon is searched by: value, label, and the part of the value after
// its first colon. Value "lucide:bot" with label "Robot" gives "lucide:bot robot bot". A value
// without a colon is simply repeated at the end, and kind has no influence.
std::string iconOptionHay(std::string_view value, std::string_view label, std::string_view kind) {
  (void)kind;
  std::string_view tail = value;
  if (auto i = value.find(':'); i != std::string_view::npos) tail = value.substr(i + 1);
  std::string s;
  s.append(value).append(" ").append(label).append(" ").append(tail);
  return ToLowerASCII(s);
}

// A JSON array of strings in the order of the options, "[]" when there are none.
std::string iconPickerHay(std::span<const IconOption> options) {
  boost::json::array hay;
  for (const auto& o : options) hay.emplace_back(iconOptionHay(o.Value, o.Label, o.Kind));
  return boost::json::serialize(hay);
}

// Builds an Alpine expression, not a class list: the browser evaluates it whenever the picked
// value changes, and the tile whose value equals it gets the accent border.
std::string iconTileClassExpr(std::string_view value) {
  return "value === " + jsQuote(value) + " ? " +
         jsQuote("border-[var(--accent)] text-[var(--accent)] ring-1 ring-[var(--accent)]") + " : " +
         jsQuote("border-[var(--border)] text-[var(--fg-muted)] hover:border-[var(--accent)]");
}

// Draws a searchable grid of icon tiles that acts as one form field. The script component starts
// from data-value and data-hay, and x-cloak marks the picker until Alpine has set it up.
void IconPicker(Html h, std::string_view label, std::string_view name, std::string_view value,
                std::string_view errText, std::span<const IconOption> options) {
  h.el("div", {{"x-data", "qvlIconPicker"}, {"data-value", value}, {"data-hay", iconPickerHay(options)}, {"x-cloak", true}},
       [&] {
    h.el("div", {{"class", "mb-1 flex items-center justify-between"}}, [&] {
      h.el("span", {{"class", "text-xs tracking-wider text-[var(--fg-muted)] uppercase"}}, label);
      h.el("div", {{"class", "flex items-center gap-2"}}, [&] {
        h.el("span", {{"class", "mono text-xs"}, {"x-text", "value || 'bawaan'"}});
        h.el("button", {{"type", "button"}, {"class", "text-xs underline"}, {"@click", "clear()"}}, "Reset");
      });
    });
    // This input is what the form submits, as the tiles are mere buttons. It starts with the
    // stored value and then follows the component's.
    h.leaf("input", {{"type", "hidden"}, {"name", name}, {"value", value}, {":value", "value"}});
    h.el("div", {{"class", "rounded border border-[var(--border)] p-2"}}, [&] {
      // Has no name, so the search text isn't submitted with the surrounding form.
      h.leaf("input", {{"type", "text"}, {"x-model", "q"}, {"placeholder", "cari ikon…"}, {"autocomplete", "off"},
                       {"aria-label", "Cari ikon"}, {"class", inputClass("")}});
      h.el("div", {{"class", "mt-2 max-h-56 overflow-y-auto"}}, [&] {
        struct Group {
          std::string_view caption;
          int kind;  // 0 default, 1 lucide, 2 asset
        };
        for (const Group g : {Group{"Bawaan", 0}, Group{"Lucide", 1}, Group{"Aset", 2}}) {
          // Decides whether an option belongs to the current group. The middle group takes
          // whatever has a value and isn't an asset, so an option of an unfamiliar kind still
          // shows up there.
          auto in = [&](const IconOption& o) {
            if (g.kind == 0) return o.Value.empty();
            if (g.kind == 2) return o.Kind == "asset";
            return !o.Value.empty() && o.Kind != "asset";
          };
          // A group without options is skipped whole, so no caption stands above an empty grid.
          bool any = false;
          for (const auto& o : options) any = any || in(o);
          if (!any) continue;
          h.el("div", {{"class", "mt-1 text-[10px] tracking-wider text-[var(--fg-muted)] uppercase"}}, g.caption);
          h.el("div", {{"class", "grid grid-cols-[repeat(auto-fill,minmax(2.25rem,1fr))] gap-1"}}, [&] {
            for (const auto& o : options) {
              if (!in(o)) continue;
              // Must be the same text that iconPickerHay listed for this option, or the tile and
              // the "no match" line could disagree.
              const std::string show = "shows(" + jsQuote(iconOptionHay(o.Value, o.Label, o.Kind)) + ")";
              const std::string cls = iconTileClassExpr(o.Value);
              const std::string pressed = "value === " + jsQuote(o.Value);
              const std::string click = "choose(" + jsQuote(o.Value) + ")";
              h.el("button",
                   {{"type", "button"},
                    {"title", o.Label},
                    {"aria-label", o.Label.empty() ? std::string_view("Ikon bawaan") : std::string_view(o.Label)},
                    {"x-show", show},
                    {"class", "flex aspect-square items-center justify-center rounded border"},
                    {":class", cls},
                    {":aria-pressed", pressed},
                    {"@click", click}},
                   [&] { ModelIcon(h, o.Value, "h-4 w-4"); });
            }
          });
        }
      });
      h.el("p", {{"class", "mt-2 text-xs text-[var(--fg-muted)]"}, {"x-show", "!anyMatch"}},
           "Tidak ada ikon yang cocok.");
    });
    FieldError(h, errText);
  });
}

// Returns a view of one of its arguments and owns nothing. A caller that builds a title on the
// spot has to copy the result within the same statement.
std::string_view titleFor(bool isNew, std::string_view newTitle, std::string_view existingTitle) noexcept {
  return isNew ? newTitle : existingTitle;
}

// Only "danger" has a look of its own; any other tone gets the neutral button.
std::string_view iconBtnClass(std::string_view tone) noexcept {
  if (tone == "danger") {
    return "inline-flex h-7 w-7 items-center justify-center rounded border border-[var(--color-status-danger)]/50 "
           "text-[var(--color-status-danger)] hover:bg-[var(--color-status-danger)]/10";
  }
  return "inline-flex h-7 w-7 items-center justify-center rounded border border-[var(--border)] "
         "text-[var(--fg-muted)] hover:bg-[var(--border)]";
}

// Names the present state, while toggleVerb names the action that would change it: true gives
// "aktif" here and "matikan" there.
std::string_view boolLabel(bool flag) noexcept { return flag ? "aktif" : "nonaktif"; }
std::string_view toggleVerb(bool flag) noexcept { return flag ? "matikan" : "nyalakan"; }
std::string_view boolStatus(bool flag) noexcept { return flag ? "ACTIVE" : "DISABLED"; }
// Five plus one for each flag that is set, as text for an attribute: true and false give "6".
std::string spanFor(bool a, bool b) { return std::to_string(5 + (a ? 1 : 0) + (b ? 1 : 0)); }

// Built on the first call and then shared, so the returned reference stays valid while the program
// runs.
const std::vector<std::string>& vendorSuggestions() {
  static const std::vector<std::string> v{"openai",    "anthropic", "google",     "meta",      "mistralai", "deepseek",
                                          "qwen",      "x-ai",      "cohere",     "amazon",    "microsoft", "nvidia",
                                          "perplexity", "ai21",     "databricks", "moonshotai", "z-ai"};
  return v;
}

// Writes the button and, right after it, the empty div that takes the listing. The target serves
// as the div's id as it stands, so it must be unique on the page and carry no "#".
void SourceModelsButton(Html h, std::string_view select, std::string_view target) {
  h.el("button",
       {{"type", "button"},
        {"class", Cx{btnGhostSmall(), "mt-1 w-fit"}},
        {"x-data", "qvlPullSourceModels"},
        {"data-select", select},
        {"data-target", target},
        {"@click", "pull()"}},
       "Tarik model dari sumber");
  h.el("div", {{"id", target}, {"class", "mt-1 text-xs"}});
}

}  // namespace qv::views
