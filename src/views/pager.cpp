/*
 * Writes a list's paging bar and a searchable model picker as HTML. Pager works from a filled
 * Pagination and takes the address of each neighbouring page from pagerURL, so the list's other
 * query parameters survive a page change. ModelSearchPicker writes only markup and bindings:
 * modelPickerItems packs the choices as JSON into an attribute, and the browser component named in
 * "x-data" does the filtering and choosing.
 */
#include "views/pager.hpp"

#include "platform/json/json.hpp"

#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/query.hpp"

namespace qv::views {

std::string pagerURL(const Pagination& p, int page) {
  QueryParams params;
  if (!p.Query.empty()) {
    if (auto parsed = ParseQuery(p.Query)) params = std::move(*parsed);
  }
  // Old "page" pairs go before the new one is added, so the link carries exactly one.
  // "q=a&page=2&page=5" with page 3 becomes "page=3&q=a", since EncodeQuery sorts by name.
  std::erase_if(params, [](const auto& kv) { return kv.first == "page"; });
  params.emplace_back("page", intStr(page));
  std::string out = p.BaseURL;
  out.push_back('?');
  out += EncodeQuery(std::move(params));
  return out;
}

void Pager(Html h, const Pagination& p) {
  // Pages is 0 by default, so a Pagination that was never filled draws nothing either.
  if (p.Pages < 2) return;
  h.el("div", {{"class", "mt-4 flex items-center justify-between text-xs text-[var(--fg-muted)]"}}, [&] {
    h.el("span", {{"class", "mono"}}, [&] {
      h.raw("Halaman ");
      h.num(p.Page);
      // With More set, Total is a lower bound, so no page count is shown: "Halaman 3 · lebih dari
      // 500 baris" instead of "Halaman 3 / 7 · 130 baris".
      if (p.More) {
        h.raw(" · lebih dari ");
      } else {
        h.raw(" / ");
        h.num(p.Pages);
        h.raw(" · ");
      }
      h.num(p.Total);
      h.raw(" baris");
    });
    h.el("div", {{"class", "flex gap-2"}}, [&] {
      if (p.Page > 1) {
        h.el("a", {{"href", pagerURL(p, p.Page - 1)}, {"class", btnGhostSmall()}}, "← Sebelumnya");
        h.raw(" ");
      }
      if (p.Page < p.Pages) {
        h.el("a", {{"href", pagerURL(p, p.Page + 1)}, {"class", btnGhostSmall()}}, "Berikutnya →");
      }
    });
  });
}

std::string modelPickerItems(std::span<const SelectOption> options) {
  std::string items;
  json::Writer w(items);
  w.BeginArray();
  for (const auto& o : options) {
    w.BeginObject();
    w.Key("value");
    w.String(o.Slug);
    w.Key("label");
    w.String(o.Label);
    w.EndObject();
  }
  w.EndArray();
  // A failed writer may leave partial text behind; the empty array keeps the attribute valid JSON.
  if (w.error()) items = "[]";
  return items;
}

void ModelSearchPicker(Html h, std::string_view label, std::string_view name, std::string_view value,
                       std::string_view errText, std::span<const SelectOption> options) {
  h.el("div",
       {{"class", "block"},
        {"x-data", "qvlModelPicker"},
        {"data-value", value},
        {"data-items", modelPickerItems(options)},
        {"x-cloak", true},
        {"@click.outside", "close()"}},
       [&] {
         h.el("span", {{"class", "mb-1 block text-xs tracking-wider text-[var(--fg-muted)] uppercase"}}, label);
         h.raw(" ");
         // This input is what the form submits, and it follows the component's value. The search
         // box below has no name, so typed text is not sent.
         h.leaf("input", {{"type", "hidden"}, {"name", name}, {":value", "value"}});
         h.el("div", {{"class", "relative"}}, [&] {
           h.el("button",
                {{"type", "button"},
                 {"class", Cat{inputClass(errText), " flex items-center justify-between gap-2 text-left"}},
                 {"@click", "openList()"}},
                [&] {
                  h.el("span", {{"class", "mono min-w-0 truncate"}, {"x-text", "label || 'Pilih model…'"}});
                  h.raw(" ");
                  h.el("span", {{"class", "text-[var(--fg-muted)]"}}, "▾");
                });
           h.el("div",
                {{"x-show", "open"},
                 {"class",
                  "absolute z-30 mt-1 w-full rounded border border-[var(--border)] bg-[var(--panel)] shadow-lg"}},
                [&] {
                  // The ".prevent" on Enter keeps the key from submitting the surrounding form,
                  // and on the arrows from moving the caret, while they steer the list.
                  h.leaf("input",
                         {{"x-ref", "box"},
                          {"type", "text"},
                          {"x-model", "q"},
                          {"placeholder", "cari slug atau nama…"},
                          {"aria-label", Cat{"Cari ", label}},
                          {"autocomplete", "off"},
                          {"class",
                           "mono w-full border-b border-[var(--border)] bg-transparent px-3 py-2 text-xs "
                           "focus:outline-none"},
                          {"@keydown.arrow-down.prevent", "move(1)"},
                          {"@keydown.arrow-up.prevent", "move(-1)"},
                          {"@keydown.enter.prevent", "choose()"},
                          {"@keydown.escape", "close()"}});
                  h.el("ul", {{"class", "max-h-64 overflow-y-auto text-xs"}}, [&] {
                    // Rows are keyed by item.value, so slugs must be unique within options.
                    // Keyboard and mouse share cur, which leaves one row highlighted.
                    h.el("template", {{"x-for", "(item, i) in filtered"}, {":key", "item.value"}}, [&] {
                      h.el("li",
                           {{"class", "cursor-pointer px-3 py-2 hover:bg-[var(--bg)]"},
                            {":class", "i === cur ? 'bg-[var(--bg)]' : ''"},
                            {"@mouseenter", "cur = i"},
                            {"@click", "select(item)"}},
                           [&] { h.el("span", {{"class", "mono"}, {"x-text", "item.label"}}); });
                    });
                    h.el("template", {{"x-if", "filtered.length === 0"}}, [&] {
                      h.el("li", {{"class", "px-3 py-2 text-[var(--fg-muted)]"}}, "Tidak ada model yang cocok.");
                    });
                  });
                });
         });
         FieldError(h, errText);
       });
}

}  // namespace qv::views
