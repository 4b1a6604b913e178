/*
 * Writes routes as a table whose rows can be toggled, tested, edited and deleted, and writes the
 * small form that edits one rate in place. MappingTable decides on the columns and calls
 * MappingRowCells for each route, which in turn calls InlineRateCell three times. The parts meet
 * through element ids and addresses built from the route's ID, so a change to one of those strings
 * must be made on both sides. InlineRateCell can also be called by itself, for a model's rate or
 * to show a refused value again.
 */
#include "views/admincatalog/admin_routes_table.hpp"

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/icons.hpp"

namespace qv::views {
namespace {

constexpr std::string_view kIconButton =
    "inline-flex h-7 w-7 items-center justify-center rounded border border-[var(--border)] "
    "hover:bg-[var(--border)]";
// The border is transparent rather than absent, so it already takes up its space and the cell does
// not shift when hover or focus colours it.
constexpr std::string_view kRateInput =
    "w-20 rounded border border-transparent bg-transparent px-1 py-0.5 mono text-xs "
    "hover:border-[var(--border)] focus:border-[var(--border)] focus:bg-[var(--bg)] focus:outline-none";

// Writes two table rows for one route: the visible one and a second that receives the result of
// its connection test. The two flags must be the ones the table head was built with, or cells and
// headings no longer line up.
void MappingRowCells(Html h, const MappingRow& m, bool showModel, bool showAccount) {
  const std::string base = "/admin/mappings/" + m.ID;
  h.el("tr", {{"id", Cat{"mapping-", m.ID}}, {"class", rowClass()}}, [&] {
    if (showModel) {
      h.el(tdTag(), [&] {
        h.el("a",
             {{"href", u("/admin/models/" + m.ModelID)},
              {"title", m.ModelSlug},
              {"class", "inline-flex items-center gap-1.5 hover:underline"}},
             [&] {
               h.el("span", {{"class", "text-[var(--fg-muted)]"}}, [&] { ModelIcon(h, m.ModelIcon, "h-4 w-4"); });
               h.text(m.ModelName);
             });
      });
    }
    if (showAccount) {
      h.el(tdTag(), [&] {
        h.el("a",
             {{"href", u("/admin/accounts/" + m.AccountID)},
              {"title", m.ArchitectureLabel},
              {"class", "inline-flex items-center gap-1.5 hover:underline"}},
             [&] {
               ModelIcon(h, m.AccountIcon, "h-4 w-4");
               h.text(m.AccountName);
             });
      });
    }
    h.el("td", {{"class", Cx{tdClass(), "mono"}}}, m.RemoteModelID);
    h.el(tdTag(), [&] {
      // The badge shows the present state while the tooltip names what a click does, so the two
      // texts are opposites: an active route reads "aktif" and offers "Klik untuk matikan".
      ToggleStatusBadge(h, u(base + "/toggle"), m.Active ? "aktif" : "nonaktif", m.Active ? "success" : "danger",
                        m.Active ? "Klik untuk matikan" : "Klik untuk nyalakan");
    });
    h.el(tdTag(), [&] {
      // A route without a breaker state gets an em dash, written as its UTF-8 bytes, instead of an
      // empty badge.
      if (m.CircuitState.empty()) {
        h.text("\xE2\x80\x94");
      } else {
        Badge(h, m.CircuitState, statusTone(m.CircuitState));
      }
    });
    h.el(tdTag(), [&] {
      h.el("div", {{"class", "flex items-center gap-1"}}, [&] {
        InlineRateCell(h, "mapping", m.ID, "in", m.RateIn, false);
        InlineRateCell(h, "mapping", m.ID, "out", m.RateOut, false);
        InlineRateCell(h, "mapping", m.ID, "per_image", m.RatePerImage, false);
      });
    });
    h.el(tdTag(), [&] {
      h.el("div", {{"class", "flex items-center gap-1"}}, [&] {
        // The answer goes into the div "test-" plus ID in the second row. With ID "42" the button
        // posts to /admin/mappings/42/test and fills #test-42, so tests of different routes do not
        // overwrite each other.
        h.el("button",
             {{"type", "button"},
              {"title", "Uji koneksi"},
              {"class", kIconButton},
              {"hx-post", base + "/test"},
              {"hx-target", Cat{"#test-", m.ID}},
              {"hx-swap", "innerHTML"}},
             [&] { ModelIcon(h, "lucide:plug-zap", "h-4 w-4"); });
        h.el("a", {{"href", u(base)}, {"title", "Ubah pemetaan"}, {"class", kIconButton}},
             [&] { ModelIcon(h, "lucide:pencil", "h-4 w-4"); });
        h.el("form", {{"method", "post"}, {"action", u(base + "/delete")}, {"class", "inline"}}, [&] {
          h.el("button",
               {{"type", "submit"},
                {"title", "Hapus pemetaan"},
                {"class", Cx{kIconButton, "text-[var(--color-status-danger)]"}},
                {"data-confirm", "Hapus pemetaan ini?"}},
               [&] { ModelIcon(h, "lucide:trash-2", "h-4 w-4"); });
        });
      });
    });
  });
  // Five columns are always there: remote model, status, breaker, rates and actions. With both
  // optional columns the span is 7, with one it is 6. A new column must be added here, in the
  // table head and in the cells above.
  const int span = 5 + (showModel ? 1 : 0) + (showAccount ? 1 : 0);
  h.el("tr", {}, [&] {
    // The cell has no padding and its div starts empty, so the row takes up next to no height
    // until a test result arrives.
    h.el("td", {{"colspan", intStr(span)}, {"class", "p-0"}}, [&] {
      h.el("div", {{"id", Cat{"test-", m.ID}}, {"class", "text-xs"}});
    });
  });
}

}  // namespace

void MappingTable(Html h, std::span<const MappingRow> rows, bool showModel, bool showAccount) {
  if (rows.empty()) {
    EmptyState(h, "Belum ada pemetaan.", "");
    return;
  }
  // The tabindex lets the keyboard focus the box, so a table wider than the page can be scrolled
  // without a mouse.
  h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
    h.el("table", {{"class", "w-full text-sm whitespace-nowrap"}}, [&] {
      h.el("thead", {}, [&] {
        // The headings follow the order in which MappingRowCells writes its cells.
        h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
          if (showModel) h.el(thTag(), "Model");
          if (showAccount) h.el(thTag(), "Akun");
          h.el(thTag(), "Remote model");
          h.el(thTag(), "Status");
          h.el(thTag(), "Breaker");
          h.el(thTag(), "override in / out / img ($)");
          ActionsHeader(h);
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& m : rows) MappingRowCells(h, m, showModel, showAccount);
      });
    });
  });
}

// Kinds other than "mapping" fall through to the model address, with no error for an unknown one:
// kind "model" and id "7" give "/admin/models/7/rate".
std::string inlineRateEndpoint(std::string_view kind, std::string_view id) {
  if (kind == "mapping") return "/admin/mappings/" + std::string(id) + "/rate";
  return "/admin/models/" + std::string(id) + "/rate";
}

// The views point at string literals and so stay valid after the call. An unknown field gets the
// general text rather than an empty label.
std::string_view rateFieldLabel(std::string_view field) noexcept {
  if (field == "in") return "Tarif input (USD per 1 juta token)";
  if (field == "out") return "Tarif output (USD per 1 juta token)";
  if (field == "per_image") return "Tarif per gambar (USD)";
  return "Tarif (USD)";
}

// The form carries data-rate-cell itself, so "closest" finds the form and outerHTML replaces it
// whole. The answer must therefore be a complete cell again, or the rate could not be edited a
// second time. A change in the input bubbles up to the form and triggers the post.
void InlineRateCell(Html h, std::string_view kind, std::string_view id, std::string_view field,
                    std::string_view value, bool dollarMark, std::string_view refusal) {
  h.el("form",
       {{"data-rate-cell", "1"},
        {"class", "inline-flex items-center gap-0.5"},
        {"hx-post", inlineRateEndpoint(kind, id)},
        {"hx-trigger", "change, submit"},
        {"hx-target", "closest [data-rate-cell]"},
        {"hx-swap", "outerHTML"}},
       [&] {
         if (dollarMark) h.el("span", {{"class", "text-xs text-[var(--fg-muted)]"}}, "$");
         // The address names the route or model but not which of its rates is meant, so the field
         // name travels in the body beside "usd".
         h.leaf("input", {{"type", "hidden"}, {"name", "field"}, {"value", field}});
         // The text on focus is kept so that Escape can put it back; Enter
         // submits the form once instead of the browser's own submission.
         // The id lets the swap give focus back to the saved cell when it
         // had it, so a keyboard user goes on where they were.
         h.leaf("input", {{"type", "text"},
                          {"id", std::string("rate-").append(kind).append("-").append(id).append("-").append(field)},
                          {"name", "usd"},
                          {"value", value},
                          {"placeholder", "model"},
                          {"autocomplete", "off"},
                          {"inputmode", "decimal"},
                          {"title", rateFieldLabel(field)},
                          {"aria-label", rateFieldLabel(field)},
                          {"class", kRateInput},
                          {"x-data", "qvlRateCell"},
                          {"@focus", "focused()"},
                          {"@keydown.escape.prevent", "revert()"},
                          {"@keydown.enter.prevent", "submit()"}});
         // The message sits inside the form, so the next answer that replaces the cell also
         // removes it.
         if (!refusal.empty()) {
           h.el("span", {{"role", "alert"}, {"data-rate-refusal", "1"}, {"class", "text-xs text-[var(--color-status-danger)]"}},
                refusal);
         }
       });
}

}  // namespace qv::views
