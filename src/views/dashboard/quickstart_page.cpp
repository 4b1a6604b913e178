/*
 * Draws the quickstart page: model pills, base URL, example requests, model table and integration
 * notes. DashboardQuickstart wraps the shell around the part that QuickstartConfig writes, or
 * around ready markup if the page carries some. Each pill and each model name in the table is a
 * link made by Picker, and with htmx a click replaces only the quickstart-config part. One
 * IconSprite is passed through the pills and the table and written out last, inside that same
 * part.
 */
#include "views/dashboard/quickstart_page.hpp"

#include "views/components.hpp"
#include "views/dashboard/dashboard_overview.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/icons.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

// The whitespace-pre class keeps the line breaks of the curl commands, and long lines scroll
// sideways instead of wrapping.
constexpr std::string_view kPre =
    "mono mt-2 overflow-x-auto rounded border border-[var(--border)] bg-[var(--bg)] p-3 text-xs whitespace-pre";

// A page lists every servable model twice (a pill and a table row), so a
// pick link is written from its pieces: no link text or class list is put
// together per model. The link starts with "/", so the URL check passes it
// as it stands.
constexpr std::string_view kPickHref = "/dashboard/quickstart?model=";
// A pill is this base plus exactly one of the next two lists. Border and text colours are left out
// here because both of those lists set them.
constexpr std::string_view kPillBase =
    "inline-flex items-center gap-2 rounded-full border px-3 py-1 text-xs transition-colors";
constexpr std::string_view kPillChosen = "border-[var(--accent)] bg-[var(--accent)]/10 font-medium text-[var(--fg)]";
constexpr std::string_view kPillOther =
    "border-[var(--border)] text-[var(--fg-muted)] hover:border-[var(--accent)] hover:text-[var(--fg)]";
constexpr std::string_view kRowBase = "border-b border-[var(--border)]/60 align-top";
constexpr std::string_view kRowChosen = "bg-[var(--accent)]/10";

// Without htmx the href loads the whole page for the chosen model. With htmx the same address is
// fetched, hx-select cuts the quickstart-config element out of the answer and it replaces the one
// on the page, so the server may answer with a full page. The address is pushed to the history, so
// a reload keeps the choice.
void Picker(Html h, std::string_view slug, Cx cls, Children children) {
  h.el("a",
       {{"href", Cat{kPickHref, slug}},
        {"hx-get", Cat{kPickHref, slug}},
        {"hx-target", "#quickstart-config"},
        {"hx-select", "#quickstart-config"},
        {"hx-swap", "outerHTML"},
        {"hx-push-url", "true"},
        {"class", cls}},
       [&] { children(); });
}

// With a sprite the icon goes through it, so that repeated icons share one drawing; with null it
// is drawn on its own. A caller that passes a sprite must also write that sprite out later.
void PickerContent(Html h, const QuickstartModel& m, IconSprite* sprite = nullptr) {
  h.el("span", {{"class", "text-[var(--fg-muted)]"}}, [&] {
    if (sprite != nullptr) {
      sprite->ModelIcon(h, m.Icon, "h-4 w-4");
    } else {
      ModelIcon(h, m.Icon, "h-4 w-4");
    }
  });
  h.text(m.DisplayName);
}

// The path is a callback instead of a string, so the caller decides what goes into the span.
void Example(Html h, std::string_view name, Children path, std::string_view command) {
  h.el("div", {{"class", "mt-4"}}, [&] {
    h.el("div", {{"class", "flex items-center gap-2"}}, [&] {
      Badge(h, name, "accent");
      h.el("span", {{"class", monoMutedClass()}}, [&] { path(); });
    });
    h.el("pre", {{"class", kPre}, {"tabindex", "0"}}, command);
  });
}

void Examples(Html h, const QuickstartPage& p) {
  // A missing key only adds a hint with a link to the keys page. The examples below are drawn
  // either way.
  if (!p.HasKey) {
    h.el("div", {{"class", Cx{authAlertClass("warn"), "mb-3 text-xs"}}}, [&] {
      h.text("Belum ada API key aktif. ");
      h.el("a", {{"href", SafeURL::Trusted("/dashboard/keys")}, {"class", "underline"}}, "Buat kunci dulu");
      h.text(" supaya contoh di bawah bisa dijalankan.");
    });
  }
  h.el("div", {{"class", "flex items-center gap-2 text-sm"}}, [&] {
    h.text("Model terpilih");
    Badge(h, p.SelectedSlug, "accent");
  });
  Example(h, "OpenAI", [&] { h.text("/v1/chat/completions"); }, p.CurlOpenAI);
  Example(h, "Anthropic", [&] { h.text("/v1/messages"); }, p.CurlAnthropic);
  // The {model} part is literal text shown to the reader; nothing is put in its place here.
  Example(h, "Google", [&] { h.text("/v1beta/models/{model}:generateContent"); }, p.CurlGoogle);
}

void ModelTable(Html h, const QuickstartPage& p, IconSprite& sprite) {
  h.el("pre", {{"class", kPre}, {"tabindex", "0"}}, p.CurlModels);
  h.el("div", {{"class", "mt-3 overflow-x-auto"}, {"tabindex", "0"}}, [&] {
    h.el("table", {{"class", "w-full text-sm"}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
          h.el(thTag(), "Slug");
          h.el(thTag(), "Nama tampil");
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& m : p.Models) {
          // Only the row whose slug equals SelectedSlug is tinted. If the selected slug is not in
          // the list, no row and no pill is marked.
          h.el("tr", {{"class", Cx{kRowBase, m.Slug == p.SelectedSlug ? kRowChosen : ""}}}, [&] {
            h.el(tdTag(), [&] { CopyValue(h, m.Slug, ""); });
            h.el(tdTag(), [&] {
              // The name in the row is the same link as the pill above, with other classes, so
              // both ways of choosing a model behave alike.
              Picker(h, m.Slug, Cx{"flex w-fit items-center gap-2 hover:underline"},
                     [&] { PickerContent(h, m, &sprite); });
              if (!m.Capabilities.empty()) {
                h.el("div", {{"class", "mt-1"}}, [&] { CapabilityIconStrip(h, m.Capabilities, &sprite); });
              }
            });
          });
        }
      });
    });
  });
  // The table header is still drawn for an empty list, and this line under it explains why there
  // are no rows.
  if (p.Models.empty()) {
    h.el("p", {{"class", "mt-3 text-xs text-[var(--fg-muted)]"}},
         "Belum ada model yang punya akun aktif. Hubungi admin.");
  }
}

// Writes the bold lead and one space, then lets the callback add the rest, so a note can mix plain
// text with code spans.
void Note(Html h, std::string_view lead, Children rest) {
  h.el("li", {}, [&] {
    h.el("strong", {}, lead);
    h.text(" ");
    rest();
  });
}

void Notes(Html h) {
  // Writes one inline code span. Each note is built from alternating text and mono calls, so their
  // order is the word order of the sentence and the spaces belong to the text pieces.
  auto mono = [&](std::string_view s) { h.el("code", {{"class", "mono"}}, s); };
  h.el("ul", {{"class", "grid gap-3 text-sm"}}, [&] {
    Note(h, "Autentikasi.", [&] {
      h.text("Kirim kunci sebagai ");
      mono("Authorization: Bearer sk-qv-…");
      h.text("; Anthropic juga menerima ");
      mono("x-api-key");
      h.text(", Google menerima ");
      mono("x-goog-api-key");
      h.text(" atau ");
      mono("?key=");
      h.text(".");
    });
    Note(h, "Streaming.", [&] {
      h.text("Setel ");
      mono("stream: true");
      h.text(" pada OpenAI/Anthropic; Google memakai ");
      mono(":streamGenerateContent");
      h.text(" dengan ");
      mono("alt=sse");
      h.text(".");
    });
    Note(h, "Rate limit.", [&] {
      // The figure of 75 is part of the fixed text and not read from any setting, so it must be
      // edited by hand if the default changes.
      h.text("Batas default 75 permintaan/menit per pengguna (bisa dioverride admin). Respons 429 menyertakan ");
      mono("Retry-After");
      h.text(".");
    });
    Note(h, "Error.", [&] { h.text("Bentuk error mengikuti protokol yang dipakai, jadi SDK resmi tetap bisa mem-parse-nya."); });
    Note(h, "Endpoint lain.", [&] {
      mono("GET /v1/models");
      h.text(" dan ");
      mono("GET /v1/usage");
      h.text(" tersedia; endpoint yang belum dibangun membalas ");
      mono("501");
      h.text(".");
    });
  });
}

}  // namespace

// Builds the same class list that QuickstartConfig hands to Picker in pieces. Both use the same
// constants, so a change of style reaches both.
std::string quickstartPillClass(bool chosen) {
  return std::string(kPillBase) + ' ' + std::string(chosen ? kPillChosen : kPillOther);
}

std::string quickstartRowClass(bool chosen) {
  std::string c(kRowBase);
  // The space is added only together with the second list, so an unchosen row ends without a
  // trailing blank.
  if (chosen) c += ' ' + std::string(kRowChosen);
  return c;
}

// Makes the file-local Picker available to other files, with the classes given as one string.
void quickstartPicker(Html h, std::string_view slug, std::string_view cls, Children children) {
  Picker(h, slug, Cx{cls}, children);
}

void QuickstartConfig(Html h, const QuickstartPage& p) {
  // Hundreds of models repeat a handful of icons in the pills and the
  // table: each is drawn once, in the sprite closing this part (it travels
  // with the part when a model pick swaps it).
  IconSprite sprite;
  // The id must stay equal to the one in Picker's hx-target and hx-select, or a click on a model
  // finds nothing to replace.
  h.el("div", {{"id", "quickstart-config"}, {"class", "grid gap-6"}}, [&] {
    // With no models the pill block is left out, while the base URL, the examples and the notes
    // are still shown.
    if (!p.Models.empty()) {
      h.el("div", {}, [&] {
        h.el("div", {{"class", "mb-2 text-xs tracking-wider text-[var(--fg-muted)] uppercase"}}, "Pilih model");
        h.el("div", {{"class", "flex flex-wrap gap-2"}}, [&] {
          for (const auto& m : p.Models) {
            Picker(h, m.Slug, Cx{kPillBase, m.Slug == p.SelectedSlug ? kPillChosen : kPillOther},
                   [&] { PickerContent(h, m, &sprite); });
          }
        });
      });
    }
    Card(h, "1 · Base URL", [&] {
      h.el("p", {{"class", "text-sm"}}, [&] {
        h.text("Ganti ");
        h.el("code", {{"class", "mono"}}, "base_url");
        h.text(" SDK-mu ke alamat berikut. QUORVEL kompatibel dengan protokol OpenAI, Anthropic, dan Google.");
      });
      CopyField(h, "quickstart-base-url", "Base URL", p.BaseURL, inputClass(""));
    });
    h.el("div", {{"class", "grid gap-6 xl:grid-cols-3"}}, [&] {
      h.el("div", {{"class", "grid min-w-0 gap-6 xl:col-span-2"}}, [&] {
        Card(h, "2 · Contoh permintaan", [&] { Examples(h, p); });
        Card(h, "3 · Model tersedia", [&] { ModelTable(h, p, sprite); });
      });
      h.el("div", {{"class", "min-w-0"}}, [&] { Card(h, "Catatan integrasi", [&] { Notes(h); }); });
    });
    // This has to come after the pills and the table, because they register their icons while
    // being drawn. It also has to stay inside the element, or a swap would bring in icons without
    // their drawings.
    sprite.Write(h);
  });
}

void DashboardQuickstart(Html h, const QuickstartPage& p) {
  const UserTail& t = p.Tail;
  Base(h, "Quickstart", [&] {
    Shell(h, "user", "/dashboard/quickstart", "Quickstart", t.Email, t.Orgs, t.ActiveOrgID, [&] {
      if (t.DevBypass) h.el("p", {{"class", "mb-4 text-xs text-[var(--fg-muted)]"}}, "DEV_AUTH_BYPASS aktif.");
      Flash(h, t.Notice, t.Error);
      // ConfigHTML is written out as it stands, so it must already be finished, escaped markup. It
      // also has to contain the quickstart-config element that the model links aim at. When it is
      // set, only Tail is read from the rest of the page data here.
      if (!p.ConfigHTML.empty()) {
        h.raw(Raw::Trusted(p.ConfigHTML));
      } else {
        QuickstartConfig(h, p);
      }
    });
  });
}

}  // namespace qv::views
