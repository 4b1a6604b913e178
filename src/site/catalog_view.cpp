/*
 * Writes the public model catalog as HTML through the Html writer: heading, filter bar, table and
 * detail panel, nested as lambdas inside the public shell. Data flows one way, from a prepared
 * CatalogPage into markup; nothing here queries or changes a record. The whole page sits in one
 * Alpine component, qvlCatalog, whose state names (q, status, vendor, cap, sort, shown) appear as
 * strings in the controls, while each table row carries its own values as data attributes. The
 * panel is drawn by the same code within the page or alone as a fragment. Small helpers turn a
 * status or tone into classes, icons and notes.
 */
#include "site/catalog_view.hpp"

#include "core/text.hpp"
#include "views/format.hpp"
#include "views/icons.hpp"
#include "views/public_shell.hpp"

namespace qv::site {

using views::Cat;
using views::Cx;
using views::ModelIcon;
using views::u;

namespace {

// Stands for a missing value in the table cells, the capability list and the panel's
// specifications, so the three look alike.
constexpr std::string_view kDash = "—";
// Shared by both "Hapus filter" buttons, the one in the filter bar and the one in the no-match
// message.
constexpr std::string_view kSmallOutlined =
    "inline-flex h-9 items-center rounded-lg border border-[var(--border)] bg-[var(--panel)] px-3 text-[13px] "
    "font-medium text-[var(--fg)] hover:border-[var(--fg-muted)]";
constexpr std::string_view kSelectClass =
    "h-9 w-auto rounded-lg border border-[var(--border)] bg-[var(--panel)] px-2.5 text-[13px] text-[var(--fg)] "
    "outline-none focus:border-[var(--accent)]";
// The view kit's header cell, kept on one line.
const std::string kThClass = std::string(views::thClass()) + " whitespace-nowrap";
constexpr std::string_view kTdClass = "pr-3 text-sm";

// Draws one labelled filter select. `model` is the name of the Alpine state it is bound to, which
// need not equal the id: the capability select is bound to `cap`. An empty `allText` leaves out
// the leading "all" option, as the sort select needs, since an order has to be chosen.
void Select(Html h, std::string_view id, std::string_view label, std::string_view model, std::string_view allText,
            std::span<const CatalogOption> options) {
  // Names of the three selects are fixed; only these ids come through here.
  auto body = [&] {
    if (!allText.empty()) h.el("option", {{"value", "all"}}, allText);
    for (const auto& o : options) h.el("option", {{"value", o.Value}}, o.Label);
  };
  // The id only picks a branch, and each branch writes its own literal id and name. An id other
  // than "vendor" or "capability" falls through to the sort select, so a fourth select needs a
  // branch of its own.
  if (id == "vendor") {
    h.el("select", {{"id", "vendor"}, {"name", "vendor"}, {"aria-label", label}, {"x-model", model}, {"class", kSelectClass}},
         body);
  } else if (id == "capability") {
    h.el("select",
         {{"id", "capability"}, {"name", "capability"}, {"aria-label", label}, {"x-model", model}, {"class", kSelectClass}},
         body);
  } else {
    h.el("select", {{"id", "sort"}, {"name", "sort"}, {"aria-label", label}, {"x-model", model}, {"class", kSelectClass}},
         body);
  }
}

// Maps the empty value of the "no filter" status segment to "all", the same word the selects use
// for their first option. Other values pass unchanged, so "" gives "all" and "noroute" stays
// "noroute".
std::string SegValue(std::string_view value) { return std::string(value.empty() ? "all" : value); }

}  // namespace

// ---------- page ----------

void ModelCatalog(Html h, const CatalogPage& p) {
  views::PublicShell(h, p.shell(), [&] {
    // The component's root. Alpine runs render() once at start and again whenever reactive state
    // it read has changed. Click and keydown are listened for here rather than on the rows, so
    // events bubbling up from rows or from panel content swapped in later still arrive.
    h.el("section",
         {{"x-data", "qvlCatalog"},
          {"x-effect", "render()"},
          {"data-catalog-open", p.selectedSlug()},
          {"data-panel-url", "/model/catalog/panel"},
          {"x-on:click", "onClick($event)"},
          {"x-on:keydown", "onKeydown($event)"}},
         [&] {
           h.el("div", {{"class", "mx-auto max-w-[96rem] px-5 py-10 md:py-14"}}, [&] {
             catalogHead(h, p);
             catalogFilters(h, p);
             // With no models at all, the page ends after the heading, the filters and the empty
             // message; table, no-match message and panel are not written. The return leaves only
             // this lambda, so the enclosing elements are still finished by their own calls.
             if (!p.HasAnyModel) {
               catalogEmpty(h);
               return;
             }
             h.el("div", {{"class", "catalog-body"}, {"data-catalog-body", true}, {"data-open", catalogBodyOpenAttr(p)}},
                  [&] {
                    h.el("div", {{"class", "min-w-0"}}, [&] {
                      catalogTable(h, p);
                      catalogNoResult(h);
                    });
                    // The container is written even when nothing is selected, so #catalog-panel
                    // exists as a place for a panel opened later. Only its content depends on the
                    // selection.
                    h.el("div", {{"id", "catalog-panel"}, {"class", "catalog-panel"}}, [&] {
                      if (p.Selected) catalogPanel(h, *p.Selected, p.CloseHref);
                    });
                  });
           });
         });
  });
}

// Gives the bare aside without the #catalog-panel wrapper. It therefore fits as the content of
// that element; adding the wrapper here would nest a second element with the same id.
void CatalogPanelFragment(Html h, const CatalogRow& row, std::string_view closeHref) { catalogPanel(h, row, closeHref); }

// The counts come ready-made from the page record and cover the whole catalog, so they do not
// follow the filters.
void catalogHead(Html h, const CatalogPage& p) {
  h.el("div", {{"class", "flex flex-col gap-4 md:flex-row md:items-end md:justify-between"}}, [&] {
    h.el("div", {{"class", "reveal"}}, [&] {
      h.el("div", {{"class", "mono text-[11px] tracking-[0.2em] text-[var(--fg-muted)] uppercase"}}, [&] {
        h.el("span", {{"class", "text-[var(--accent)]"}}, "(katalog)");
        // Written raw because the string already contains the &amp; entity; escaping it again
        // would show the entity's letters to the reader.
        h.raw(" Model &amp; harga");
      });
      h.el("h1", {{"class", "mt-2 text-3xl font-semibold tracking-tight md:text-4xl"}}, "Katalog model");
      h.el("p", {{"class", "mono mt-2 text-sm text-[var(--fg-muted)]"}}, [&] {
        h.num(p.TotalAll);
        h.text(" model ");
        h.el("span", {{"class", "opacity-50"}}, "·");
        h.raw(" ");
        h.num(p.VendorCount);
        h.text(" vendor ");
        h.el("span", {{"class", "opacity-50"}}, "·");
        h.text(" status dari rute aktif");
      });
    });
    h.el("div",
         {{"class", "mono inline-flex items-center gap-1.5 self-start rounded-lg border border-[var(--border)] px-2.5 "
                    "py-1 text-xs text-[var(--fg-muted)] md:self-auto"}},
         [&] {
           ModelIcon(h, "lucide:route", "h-3.5 w-3.5");
           h.text(" GET /v1/models");
         });
  });
}

// Builds the JavaScript ternary for a segment's `:class` binding: `status === <quoted value> ?
// <selected classes> : <idle classes>`. For the empty value the comparison is with "all". Both
// branches set border, background and text colour, so the button's fixed class list must leave
// colours out or they would compete with these.
std::string catalogSegExpr(std::string_view value) {
  const auto q = views::jsQuote(SegValue(value));
  return "status === " + q + " ? " + views::jsQuote("border-[var(--fg)] bg-[var(--fg)] text-[var(--bg)]") + " : " +
         views::jsQuote("border-[var(--border)] bg-[var(--panel)] text-[var(--fg)] hover:border-[var(--fg-muted)]");
}

// Drawn for an empty catalog too; only the reset button and the counter depend on there being
// models.
void catalogFilters(Html h, const CatalogPage& p) {
  h.el("div", {{"class", "reveal mt-8 flex flex-wrap items-center gap-3"}}, [&] {
    h.el("label", {{"class", "relative min-w-[16rem] flex-1 sm:max-w-[22rem]"}}, [&] {
      h.el("span", {{"class", "sr-only"}}, "Cari model");
      h.el("span", {{"class", "pointer-events-none absolute top-1/2 left-2.5 -translate-y-1/2 text-[var(--fg-muted)]"}},
           [&] { ModelIcon(h, "lucide:search", "h-4 w-4"); });
      h.leaf("input", {{"id", "q"},
                       {"name", "q"},
                       {"type", "search"},
                       {"x-model", "q"},
                       {"placeholder", "Cari model, vendor, atau slug…"},
                       {"autocomplete", "off"},
                       {"class", "h-9 w-full rounded-lg border border-[var(--border)] bg-[var(--panel)] pr-3 pl-9 "
                                 "text-[13px] outline-none focus:border-[var(--accent)]"}});
    });
    h.el("div", {{"role", "group"}, {"aria-label", "Filter status"}, {"class", "flex flex-wrap items-center gap-1.5"}},
         [&] {
           // Status is a row of buttons rather than a select, so the "all" choice comes from the
           // page's own segment list, not from an added option.
           for (const auto& s : p.Statuses) {
             // The same quoted value goes into the click and the pressed expression, and
             // catalogSegExpr applies the same mapping to the raw value. The three must agree, or
             // a click would select a segment that then does not show as selected.
             const auto q = views::jsQuote(SegValue(s.Value));
             const auto click = "status = " + q;
             const auto pressed = "status === " + q;
             const auto expr = catalogSegExpr(s.Value);
             h.el("button",
                  {{"type", "button"},
                   {"x-on:click", click},
                   {":aria-pressed", pressed},
                   {"class", "inline-flex h-9 items-center gap-1.5 rounded-lg border px-3 text-[13px] font-medium "
                             "whitespace-nowrap transition-colors"},
                   {":class", expr}},
                  [&] {
                    // A segment without a tone gets no dot. The check is needed because
                    // catalogDotClass would answer an empty tone with the muted dot.
                    if (!s.Tone.empty()) {
                      h.el("span", {{"class", catalogDotClass(s.Tone)}});
                      h.raw(" ");
                    }
                    h.el("span", {}, s.Label);
                    h.raw(" ");
                    h.el("span", {{"class", "mono text-[11px] opacity-60"}}, [&] { h.num(s.Count); });
                  });
           }
         });
    Select(h, "vendor", "Filter vendor", "vendor", "Semua vendor", p.Vendors);
    // The fourth argument is the state name: this select's id is "capability", but it writes to
    // `cap`.
    Select(h, "capability", "Filter kapabilitas", "cap", "Semua kapabilitas", p.Capabilities);
    // The empty text suppresses the "all" option, so the list holds just the sort choices.
    Select(h, "sort", "Urutkan", "sort", "", p.Sorts);
    if (p.HasAnyModel) {
      h.el("div", {{"class", "ml-auto flex items-center gap-3"}}, [&] {
        // Shown only while `hasFilter` is true. Alpine removes x-cloak once it has initialised,
        // which lets the stylesheet keep the button hidden until then.
        h.el("button", {{"type", "button"}, {"x-show", "hasFilter"}, {"x-cloak", true}, {"x-on:click", "reset()"},
                        {"class", kSmallOutlined}},
             "Hapus filter");
        h.el("span", {{"class", "mono hidden text-xs text-[var(--fg-muted)] sm:inline"}}, [&] {
          // The server writes the total as the starting text and Alpine replaces it with `shown`.
          // With 12 models it reads "12 / 12 model" at first, and "3 / 12 model" once a filter
          // leaves three.
          h.el("span", {{"x-text", "shown"}}, [&] { h.num(p.TotalAll); });
          h.text(" / ");
          h.num(p.TotalAll);
          h.text(" model");
        });
      });
    }
  });
}

// Written along with the table and toggled in the browser when the filters leave no row. It
// differs from catalogEmpty, which the server chooses when there is nothing to filter.
void catalogNoResult(Html h) {
  h.el("div",
       {{"x-show", "shown === 0"},
        {"x-cloak", true},
        {"class", "mt-3 rounded-xl border border-[var(--border)] bg-[var(--panel)] px-6 py-12 text-center"}},
       [&] {
         h.el("div", {{"class", "flex justify-center text-[var(--fg-muted)]"}},
              [&] { ModelIcon(h, "lucide:search", "h-8 w-8"); });
         h.el("p", {{"class", "mt-3 font-medium"}}, "Tidak ada model yang cocok");
         h.el("p", {{"class", "mt-1 text-sm text-[var(--fg-muted)]"}}, "Ubah kata kunci atau hapus filter.");
         h.el("button", {{"type", "button"}, {"x-on:click", "reset()"}, {"class", Cat{"mt-4 ", kSmallOutlined}}},
              "Hapus filter");
       });
}

// Offers no reset button, unlike catalogNoResult, because clearing filters cannot bring up models
// that do not exist.
void catalogEmpty(Html h) {
  h.el("div",
       {{"class", "reveal mt-6 rounded-xl border border-[var(--border)] bg-[var(--panel)] px-6 py-12 text-center"}}, [&] {
         h.el("div", {{"class", "flex justify-center text-[var(--fg-muted)]"}},
              [&] { ModelIcon(h, "lucide:search", "h-8 w-8"); });
         h.el("p", {{"class", "mt-3 font-medium"}}, "Katalog masih kosong");
         h.el("p", {{"class", "mt-1 text-sm text-[var(--fg-muted)]"}}, "Model akan muncul setelah admin menambahkannya.");
       });
}

// ---------- table ----------

std::string catalogRowClass(const CatalogRow& row, const std::optional<CatalogRow>& selected) {
  std::string c = "border-b border-[var(--border)]/60 align-top";
  // Compared by slug because `selected` is an object of its own, not a reference into the rows.
  // The leading space keeps the added class apart from the one before it.
  if (selected && selected->Slug == row.Slug) c += " catalog-row-sel";
  return c;
}

// Gives a sortable digit for the data-rank attribute: active before noroute before the rest. The
// match is exact and case-sensitive, so "inactive" and an unknown status both rank "2".
std::string_view catalogStatusRank(std::string_view status) noexcept {
  if (status == "active") return "0";
  if (status == "noroute") return "1";
  return "2";
}

// The tone is lower-cased first, so "Warn" and "warn" give the same dot; an unknown or empty tone
// gives the muted one. The results are string literals, so the returned view stays valid after the
// local copy is gone.
std::string_view catalogDotClass(std::string_view tone) {
  const auto t = ToLowerASCII(tone);
  if (t == "success") return "inline-block h-1.5 w-1.5 shrink-0 rounded-full bg-[var(--color-status-success)]";
  if (t == "warn") return "inline-block h-1.5 w-1.5 shrink-0 rounded-full bg-[var(--color-status-warn)]";
  if (t == "danger") return "inline-block h-1.5 w-1.5 shrink-0 rounded-full bg-[var(--color-status-danger)]";
  return "inline-block h-1.5 w-1.5 shrink-0 rounded-full bg-[var(--fg-muted)]";
}

// Colour alone would tell a screen reader nothing, so the label is repeated as visually hidden
// text and as the hover title.
void catalogStatusDot(Html h, const CatalogRow& row) {
  h.el("span", {{"class", "inline-flex items-center"}, {"title", row.StatusLabel}}, [&] {
    h.el("span", {{"class", catalogDotClass(row.StatusTone)}});
    h.raw(" ");
    h.el("span", {{"class", "sr-only"}}, row.StatusLabel);
  });
}

// Starts from the eye-off icon, which thus serves "inactive" and any status not named here. The
// two tests exclude each other, so their order does not matter.
void catalogStatusIcon(Html h, std::string_view status) {
  std::string_view icon = "lucide:eye-off";
  if (status == "active") icon = "lucide:check";
  if (status == "noroute") icon = "lucide:circle-slash";
  ModelIcon(h, icon, "h-3 w-3");
}

// `sprite` may be null. With a sprite the icons go through it, and its owner must write it out
// later in the same document; without one each icon is drawn in place. An empty list gives a dash
// instead of an empty wrapper.
void catalogCapabilityChips(Html h, std::span<const std::string> capabilities, views::IconSprite* sprite) {
  if (capabilities.empty()) {
    h.el("span", {{"class", "mono text-[11px] text-[var(--fg-muted)]"}}, kDash);
    return;
  }
  h.el("div", {{"class", "flex flex-wrap gap-1"}}, [&] {
    for (const auto& c : capabilities) {
      const auto cls = "inline-flex h-6 w-6 items-center justify-center rounded border " + views::capabilityChipClass(c);
      h.el("span", {{"class", cls}, {"title", views::capabilityTitle(c)}},
           [&] {
             if (sprite != nullptr) {
               sprite->CapabilityIcon(h, c, "h-3.5 w-3.5");
             } else {
               views::CapabilityIcon(h, c, "h-3.5 w-3.5");
             }
           });
    }
  });
}

// Rows are written in the order of p.Rows. Header and body must be kept in step by hand: nine
// header cells, and nine cells in every row whichever price branch is taken.
void catalogTable(Html h, const CatalogPage& p) {
  // The rows repeat a handful of icons many times over: each is drawn once,
  // in the sprite after the table.
  views::IconSprite sprite;
  // Positioned, so the screen-reader texts in the cells (absolutely placed)
  // scroll with the table instead of widening the page.
  h.el("div",
       {{"class", "reveal relative overflow-x-auto rounded-xl border border-[var(--border)] bg-[var(--panel)]"},
        {"tabindex", "0"}},
       [&] {
    h.el("table", {{"class", "catalog-table w-full text-sm"}}, [&] {
      h.el("caption", {{"class", "sr-only"}},
           "Daftar model QUORVEL beserta tarif, konteks, kapabilitas, dan status.");
      h.el("thead", {}, [&] {
        h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
          h.el("th", {{"class", kThClass}}, "Model");
          h.el("th", {{"class", kThClass}}, "Status");
          h.el("th", {{"class", kThClass}}, [&] {
            h.el("span", {{"class", "inline-flex items-center gap-1"}}, [&] {
              ModelIcon(h, "lucide:layers", "h-3 w-3");
              h.text(" Kapabilitas");
            });
          });
          // The catalog-col-* class on a header is repeated on the matching cell in each row.
          // Changing it in one place only would let the stylesheet treat a heading and its column
          // differently.
          h.el("th", {{"class", Cat{kThClass, " text-right catalog-col-ctx"}}}, "Konteks");
          h.el("th", {{"class", Cat{kThClass, " text-right catalog-col-md"}}}, "Output maks");
          h.el("th", {{"class", Cat{kThClass, " text-right"}}}, "Input / 1M");
          h.el("th", {{"class", Cat{kThClass, " text-right catalog-col-lg"}}}, "Output / 1M");
          h.el("th", {{"class", Cat{kThClass, " catalog-col-xl"}}}, "Rilis");
          h.el("th", {{"class", Cat{kThClass, " w-10"}}}, [&] { h.el("span", {{"class", "sr-only"}}, "Detail"); });
        });
      });
      h.el("tbody", {{"data-catalog", true}}, [&] {
        std::int64_t i = 0;
        for (const auto& r : p.Rows) {
          // Numbers the rows from 0 in server order, so the third row carries data-idx 2. It
          // records the original position even if the rows are rearranged in the browser.
          const auto idx = views::intStr(i++);
          const auto cls = catalogRowClass(r, p.Selected);
          // Computed once and used by both links in the row, the name and the arrow, so they lead
          // to the same address.
          const auto href = u(r.Href);
          // The attributes hold plain values apart from the visible text: the rates and the
          // context have separate sort fields, because the displayed strings are formatted for
          // reading. The tabindex makes the row focusable, and its key events bubble to the
          // section's handler.
          h.el("tr",
               {{"data-row", "1"},
                {"data-idx", idx},
                {"data-status", r.Status},
                {"data-vendor", r.VendorValue},
                {"data-caps", r.CapsAttr},
                {"data-search", r.Search},
                {"data-name", r.DisplayName},
                {"data-rank", catalogStatusRank(r.Status)},
                {"data-ratein", r.RateInSort},
                {"data-rateout", r.RateOutSort},
                {"data-ctx", r.ContextSort},
                {"data-slug", r.Slug},
                {"tabindex", "0"},
                {"class", cls}},
               [&] {
                 h.el("td", {{"class", kTdClass}}, [&] {
                   h.el("a", {{"href", href}, {"class", "group flex min-w-0 items-center gap-3"}}, [&] {
                     h.el("span",
                          {{"class", "inline-flex h-8 w-8 shrink-0 items-center justify-center rounded-lg border "
                                     "border-[var(--border)] bg-[var(--bg)]"}},
                          [&] { sprite.ModelIcon(h, r.Icon, "h-4 w-4"); });
                     h.el("span", {{"class", "flex min-w-0 flex-col"}}, [&] {
                       h.el("span",
                            {{"class", "truncate font-medium group-hover:text-[var(--accent)]"},
                             {"title", r.Description}},
                            r.DisplayName);
                       h.el("span", {{"class", "mono truncate text-[11px] text-[var(--fg-muted)]"}}, [&] {
                         h.text(r.Vendor);
                         h.text(" · ");
                         h.text(r.Slug);
                       });
                     });
                   });
                 });
                 h.el("td", {{"class", kTdClass}}, [&] { catalogStatusDot(h, r); });
                 h.el("td", {{"class", kTdClass}}, [&] { catalogCapabilityChips(h, r.Capabilities, &sprite); });
                 // Writes a right-aligned cell, with a muted dash for an empty value. `extra` is
                 // joined straight onto the class list, so it must begin with a space.
                 auto tokenCell = [&](const std::string& v, std::string_view extra) {
                   h.el("td", {{"class", Cat{kTdClass, " tnum mono text-right", extra}}}, [&] {
                     if (v.empty()) {
                       h.el("span", {{"class", "text-[var(--fg-muted)]"}}, kDash);
                     } else {
                       h.text(v);
                     }
                   });
                 };
                 tokenCell(r.Context, " catalog-col-ctx");
                 tokenCell(r.MaxOutput, " catalog-col-md");
                 // A model priced only per image shows that price under "Input / 1M", marked " /
                 // gambar". The branch must still write two cells, so the output column gets a
                 // dash through tokenCell(""); with one cell fewer, the release date would slide
                 // under "Output / 1M".
                 if (r.PerImageOnly) {
                   h.el("td", {{"class", Cat{kTdClass, " tnum mono text-right whitespace-nowrap"}}}, [&] {
                     h.text(r.RatePerImage);
                     h.el("span", {{"class", "text-[var(--fg-muted)]"}}, " / gambar");
                   });
                   tokenCell("", " catalog-col-lg");
                 } else {
                   h.el("td", {{"class", Cat{kTdClass, " tnum mono text-right"}}}, r.RateIn);
                   h.el("td", {{"class", Cat{kTdClass, " tnum mono text-right catalog-col-lg"}}}, r.RateOut);
                 }
                 h.el("td", {{"class", Cat{kTdClass, " mono text-[12px] text-[var(--fg-muted)] catalog-col-xl"}}}, [&] {
                   if (r.ReleaseDate.empty()) {
                     h.el("span", {}, kDash);
                   } else {
                     h.text(r.ReleaseDate);
                   }
                 });
                 h.el("td", {{"class", Cat{kTdClass, " text-right"}}}, [&] {
                   // The arrow link has no text of its own, so the label names the model;
                   // otherwise a screen reader would hear the same link on each row.
                   const auto label = "Buka detail " + r.DisplayName;
                   h.el("a",
                        {{"href", href},
                         {"aria-label", label},
                         {"class", "inline-flex h-7 w-7 items-center justify-center rounded-md border "
                                   "border-transparent text-[var(--fg-muted)] hover:border-[var(--border)] "
                                   "hover:text-[var(--accent)]"}},
                        [&] { sprite.ModelIcon(h, "lucide:arrow-right", "h-4 w-4"); });
                 });
               });
        }
      });
    });
    // Must follow the table, because the row lambdas have put their icons through the sprite only
    // by this point. It also stays outside the table element, which does not allow such content.
    sprite.Write(h);
  });
}

// ---------- detail panel ----------

std::string_view specOr(std::string_view value) noexcept { return TrimSpace(value).empty() ? kDash : value; }

// Explains why a model cannot be called. "active" and unknown statuses give an empty string, which
// the panel takes as a sign to leave the note out.
std::string_view statusNote(std::string_view status) noexcept {
  if (status == "noroute") {
    return "Aktif di katalog, tetapi belum ada rute/akun AI aktif. Model akan bisa dipanggil lewat /v1 setelah "
           "rutenya ditambahkan.";
  }
  if (status == "inactive") return "Dinonaktifkan admin. Request ke model ini akan ditolak sampai diaktifkan kembali.";
  return "";
}

// Picks only the left border's colour; the caller supplies its width. An unknown tone falls back
// to the ordinary border colour.
std::string_view statusNoteClass(std::string_view tone) {
  const auto t = ToLowerASCII(tone);
  if (t == "warn") return "border-l-[var(--color-status-warn)]";
  if (t == "danger") return "border-l-[var(--color-status-danger)]";
  if (t == "success") return "border-l-[var(--color-status-success)]";
  return "border-l-[var(--border)]";
}

// Follows the same tone rules as catalogDotClass, so a new tone has to be added here, in the dot
// and in statusNoteClass to look the same throughout.
std::string_view catalogStatusPillClass(std::string_view tone) {
  const auto t = ToLowerASCII(tone);
  if (t == "warn") return "border-[var(--color-status-warn)]/40 text-[var(--color-status-warn)]";
  if (t == "danger") return "border-[var(--color-status-danger)]/40 text-[var(--color-status-danger)]";
  if (t == "success") return "border-[var(--color-status-success)]/40 text-[var(--color-status-success)]";
  return "border-[var(--border)] text-[var(--fg-muted)]";
}

// The tone sets the colours of pill and dot, while the status picks the icon. The two are separate
// fields of the row and are not checked against each other here.
void catalogStatusPill(Html h, const CatalogRow& row) {
  h.el("span",
       {{"class", Cat{"inline-flex items-center gap-1.5 rounded-full border px-2 py-0.5 text-[11px] font-medium ",
                      catalogStatusPillClass(row.StatusTone)}}},
       [&] {
         h.el("span", {{"class", catalogDotClass(row.StatusTone)}});
         catalogStatusIcon(h, row.Status);
         h.raw(" ");
         h.text(row.StatusLabel);
       });
}

// The value is cut to one line by `truncate`, so the title repeats it in full for hovering.
void catalogSpec(Html h, std::string_view label, std::string_view value) {
  h.el("div", {{"class", "min-w-0 bg-[var(--panel)] px-3 py-2.5"}}, [&] {
    h.el("dt", {{"class", "text-[11px] text-[var(--fg-muted)]"}}, label);
    h.el("dd", {{"class", "mono mt-0.5 truncate text-[13px]"}, {"title", value}}, value);
  });
}

// Serves both the full page and the fragment, so it may use only the row and the close link, never
// page-wide data such as the table's sprite.
void catalogPanel(Html h, const CatalogRow& row, std::string_view closeHref) {
  constexpr std::string_view kSectionHead = "mono mt-6 text-[11px] tracking-[0.2em] text-[var(--fg-muted)] uppercase";
  h.el("aside", {{"aria-label", "Detail model"}, {"class", "rounded-xl border border-[var(--border)] bg-[var(--panel)]"}},
       [&] {
         h.el("div", {{"class", "p-5"}}, [&] {
           h.el("div", {{"class", "flex items-start gap-3"}}, [&] {
             h.el("span",
                  {{"class", "inline-flex h-10 w-10 shrink-0 items-center justify-center rounded-lg border "
                             "border-[var(--border)] bg-[var(--bg)]"}},
                  [&] { ModelIcon(h, row.Icon, "h-5 w-5"); });
             h.el("div", {{"class", "min-w-0 flex-1"}}, [&] {
               h.el("h2", {{"class", "truncate text-lg font-semibold"}}, row.DisplayName);
               h.el("p", {{"class", "text-sm text-[var(--fg-muted)]"}}, row.Vendor);
             });
             // With Alpine running, `.prevent` stops the navigation and closePanel() is called
             // instead; without it, the plain link leads to closeHref. closePanel() is looked up
             // in the surrounding component, so the panel has to be placed inside the qvlCatalog
             // section.
             h.el("a",
                  {{"href", u(closeHref)},
                   {"aria-label", "Tutup panel"},
                   {"data-panel-close", true},
                   {"x-on:click.prevent", "closePanel()"},
                   {"class", "ml-auto inline-flex h-8 w-8 shrink-0 items-center justify-center rounded-lg border "
                             "border-[var(--border)] text-[var(--fg-muted)] hover:text-[var(--fg)]"}},
                  [&] { ModelIcon(h, "lucide:x", "h-4 w-4"); });
           });
           h.el("div", {{"class", "mt-4 flex flex-wrap items-center gap-2"}}, [&] {
             catalogStatusPill(h, row);
             if (!row.ReleaseDate.empty()) {
               h.el("span", {{"class", "mono text-[11px] text-[var(--fg-muted)]"}}, [&] {
                 h.text("Rilis ");
                 h.text(row.ReleaseDate);
               });
             }
           });
           if (!row.Description.empty()) {
             h.el("p", {{"class", "mt-4 text-sm leading-relaxed text-[var(--fg-muted)]"}}, row.Description);
           }
           // The note lives only within this if. "noroute" and "inactive" produce a box; for
           // "active" the string is empty and nothing is written, not even an empty frame.
           if (const auto note = statusNote(row.Status); !note.empty()) {
             h.el("div",
                  {{"class", Cat{"mt-4 rounded-r-lg border-l-[3px] bg-[var(--bg)] px-3 py-2.5 text-[13px] ",
                                 statusNoteClass(row.StatusTone)}}},
                  note);
           }
           h.el("div",
                {{"class", "mt-4 flex items-center gap-2 rounded-lg border border-[var(--border)] bg-[var(--bg)] px-3 "
                           "py-2"}},
                [&] {
                  h.el("code", {{"class", "mono min-w-0 flex-1 truncate text-[13px]"}, {"title", row.Slug}}, row.Slug);
                  h.raw(" ");
                  // A nested component with its own `copied` state. The slug is handed over in
                  // data-copy, so it need not be quoted into a script expression.
                  h.el("span", {{"x-data", "qvlCopy"}, {"data-copy", row.Slug}}, [&] {
                    h.el("button",
                         {{"type", "button"},
                          {"@click", "copy()"},
                          {"class", "inline-flex items-center gap-1.5 rounded-md border border-[var(--border)] px-2 "
                                    "py-1 text-[12px] text-[var(--fg-muted)] hover:text-[var(--fg)]"}},
                         [&] {
                           ModelIcon(h, "lucide:clipboard-check", "h-3.5 w-3.5");
                           h.el("span", {{"x-show", "!copied"}}, "Salin slug");
                           h.raw(" ");
                           h.el("span", {{"x-show", "copied"}, {"class", "text-[var(--color-status-success)]"}},
                                "Tersalin");
                         });
                  });
                });
           h.el("h3", {{"class", kSectionHead}}, "Spesifikasi");
           // The grid's background has the border colour and the cells have the panel colour, so
           // the one-pixel gaps show through as dividing lines.
           h.el("dl",
                {{"class", "mt-2 grid grid-cols-2 gap-px overflow-hidden rounded-lg border border-[var(--border)] "
                           "bg-[var(--border)]"}},
                [&] {
                  // specOr turns an empty or blank value into the dash but returns other values
                  // untrimmed: "   " becomes "—", while " MIT" keeps its space. The two token
                  // rates below are passed as they are, without this fallback.
                  catalogSpec(h, "Konteks", specOr(row.Context));
                  catalogSpec(h, "Output maks", specOr(row.MaxOutput));
                  catalogSpec(h, "Parameter", specOr(row.ParameterCount));
                  catalogSpec(h, "Lisensi", specOr(row.License));
                  catalogSpec(h, "Knowledge cutoff", specOr(row.KnowledgeCutoff));
                  catalogSpec(h, "Rilis", specOr(row.ReleaseDate));
                  catalogSpec(h, "Harga input / 1M", row.RateIn);
                  catalogSpec(h, "Harga output / 1M", row.RateOut);
                  // Left out altogether when empty rather than shown as a dash, since a price per
                  // image does not apply to every model.
                  if (!row.RatePerImage.empty()) catalogSpec(h, "Harga / gambar", row.RatePerImage);
                });
           h.el("h3", {{"class", kSectionHead}}, "Kapabilitas");
           // No sprite is passed, so the icons are drawn in place. A panel sent as a fragment has
           // no table, and no table sprite, to refer to.
           h.el("div", {{"class", "mt-2"}}, [&] { catalogCapabilityChips(h, row.Capabilities); });
           // Opens in a new tab; the rel values keep the opened page from getting a window.opener
           // handle or a referrer.
           if (!row.DocumentationURL.empty()) {
             h.el("a",
                  {{"href", u(row.DocumentationURL)},
                   {"target", "_blank"},
                   {"rel", "noopener noreferrer"},
                   {"class", "mt-6 inline-flex items-center gap-1.5 text-sm font-medium text-[var(--accent)] "
                             "hover:underline"}},
                  [&] {
                    h.text("Dokumentasi resmi");
                    ModelIcon(h, "lucide:arrow-right", "h-3.5 w-3.5");
                  });
           }
         });
       });
}

}  // namespace qv::site
