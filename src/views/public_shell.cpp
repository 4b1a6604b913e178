/*
 * Builds the complete HTML document around a public page. PublicShell sets the order: head, skip
 * link, top bar, the caller's content in main, then the footer. Top bar and footer take the
 * content width, the sign-up setting and the probes from the same PublicShellData. Health passes
 * from the probes through a tone word, which then selects the label, the text colour and the dot's
 * class.
 */
#include "views/public_shell.hpp"

#include <ctime>

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/shell.hpp"

namespace qv::views {

namespace {

// Section links start with "/#" rather than "#", so they reach the landing page's sections from
// another page too, such as the catalog.
constexpr footerLink kProductLinks[] = {
    {"Kemampuan", "/#kemampuan"},
    {"Model & harga", "/#model"},
    {"Katalog model", "/model/catalog"},
    {"Cara kerja", "/#cara-kerja"},
};
constexpr footerLink kResourceLinks[] = {
    {"Quickstart", "/dashboard/quickstart"},
    {"Health API", "/api/system/health"},
    {"Status", "/api/system/health"},
};
constexpr footerLink kAccountLinks[] = {
    {"Masuk", "/auth/sign-in"},
    {"Daftar", "/auth/sign-up"},
    {"Dashboard", "/dashboard"},
};
// While sign-up is closed the way to an account is the sign-in page.
constexpr footerLink kAccountLinksClosed[] = {
    {"Masuk", "/auth/sign-in"},
    {"Dashboard", "/dashboard"},
};

// The top bar's links, from left to right. publicNav shows them only from the "md" width up.
constexpr footerLink kSectionLinks[] = {
    {"Kemampuan", "/#kemampuan"},
    {"Cara kerja", "/#cara-kerja"},
    {"Model & harga", "/#model"},
    {"Katalog", "/model/catalog"},
    {"Status", "/api/system/health"},
};

// The footer's brand line; unlike the one in the top bar it is not a link.
void BrandRow(Html h) {
  h.el("div", {{"class", "flex items-center gap-2.5 font-semibold tracking-tight"}}, [&] {
    publicMark(h, "h-6 w-6");
    h.el("span", {}, "QUORVEL");
  });
}

}  // namespace

// publicNav and publicFooter both use this width, which keeps their edges in line.
std::string_view shellMaxW(const PublicShellData& d) noexcept { return d.Wide ? "max-w-[96rem]" : "max-w-6xl"; }

// The match is exact, so "OK" or an empty status gives "warn". A single probe never yields
// "muted"; that tone stands for having no probes at all.
std::string_view probeTone(std::string_view status) noexcept { return status == "ok" ? "ok" : "warn"; }

std::string_view publicStatusTone(std::span<const Probe> probes) noexcept {
  // This test has to come before the loop, which would run zero times on an empty span and end in
  // "ok".
  if (probes.empty()) return "muted";
  for (const auto& p : probes) {
    // One probe is enough: "ok", "ok", "down" gives "warn" for the whole.
    if (p.Status != "ok") return "warn";
  }
  return "ok";
}

// Goes through publicStatusTone instead of reading the probes itself, so the word and the colour
// cannot disagree. No probes give "muted" and so "Unknown".
std::string_view publicStatusLabel(std::span<const Probe> probes) noexcept {
  const auto tone = publicStatusTone(probes);
  if (tone == "ok") return "Operational";
  if (tone == "warn") return "Degraded";
  return "Unknown";
}

// The last return takes "muted" and also any tone not named above, so an unexpected word ends in
// the grey dot.
std::string_view publicDotClass(std::string_view tone) noexcept {
  if (tone == "ok") return "live-dot";
  if (tone == "warn") return "inline-block h-2 w-2 rounded-full bg-[var(--color-status-warn)]";
  return "inline-block h-2 w-2 rounded-full bg-[var(--fg-muted)]";
}

std::string publicYear() {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills the caller's own struct, where localtime would share one buffer between
  // threads. tm_year counts from 1900, so 125 becomes 2025.
  std::tm local{};
  localtime_r(&now, &local);
  return intStr(local.tm_year + 1900);
}

// The strokes and the dot use currentColor, so the mark takes the text colour of its surroundings,
// and its size comes from cls. It is hidden from screen readers, so a caller needs readable text
// beside it.
void publicMark(Html h, std::string_view cls) {
  h.el("svg",
       {{"xmlns", "http://www.w3.org/2000/svg"},
        {"viewBox", "0 0 24 24"},
        {"fill", "none"},
        {"class", cls},
        {"aria-hidden", "true"}},
       [&] {
         h.raw(
             "<g stroke=\"currentColor\" stroke-width=\"1.6\" stroke-linecap=\"round\" opacity=\"0.55\">"
             "<path d=\"M2 5C6 5 7 12 11 12\"/><path d=\"M2 12H11\"/><path d=\"M2 19C6 19 7 12 11 12\"/></g>"
             "<circle cx=\"12.5\" cy=\"12\" r=\"2.2\" fill=\"currentColor\"/>"
             "<path class=\"lp-mark-flow\" d=\"M14.7 12H22\" stroke=\"currentColor\" stroke-width=\"1.8\" "
             "stroke-linecap=\"round\"/>");
       });
}

void publicStatusPill(Html h, const PublicShellData& d) {
  // One tone colours both the text and the dot. Below the "sm" width the pill is hidden by its
  // classes.
  const auto tone = publicStatusTone(d.Probes);
  h.el("a",
       {{"href", "/api/system/health"},
        {"class", Cat{"mono hidden items-center gap-2 rounded-full border border-[var(--border)] px-2.5 py-1 "
                      "text-[10px] tracking-wider uppercase sm:inline-flex ",
                      toneTextClass(tone)}}},
       [&] {
         h.el("span", {{"class", publicDotClass(tone)}});
         h.raw(" ");
         h.text(publicStatusLabel(d.Probes));
       });
}

void publicNav(Html h, const PublicShellData& d) {
  h.el("header", {{"class", "lp-nav"}}, [&] {
    h.el("div", {{"class", Cat{"mx-auto flex h-16 items-center gap-6 px-5 ", shellMaxW(d)}}}, [&] {
      h.el("a", {{"href", "/"}, {"class", "flex items-center gap-2.5 font-semibold tracking-tight"}}, [&] {
        publicMark(h, "h-6 w-6");
        h.el("span", {}, "QUORVEL");
      });
      h.el("nav", {{"class", "ml-4 hidden items-center gap-7 text-sm text-[var(--fg-muted)] md:flex"}}, [&] {
        for (const auto& l : kSectionLinks) h.el("a", {{"href", l.Href}, {"class", "lp-navlink"}}, l.Label);
      });
      h.el("div", {{"class", "ml-auto flex items-center gap-3"}}, [&] {
        publicStatusPill(h, d);
        ThemeToggle(h);
        // SignedIn is tested first, so a signed-in visitor gets only the dashboard button even
        // while sign-up is open. Otherwise open sign-up makes "Masuk" a plain link beside the main
        // button, and closed sign-up makes "Masuk" the main button.
        if (d.SignedIn) {
          h.el("a", {{"href", "/dashboard"}, {"class", btnPrimary()}}, "Buka dashboard");
        } else if (d.SignUpOpen) {
          h.el("a",
               {{"href", "/auth/sign-in"},
                {"class", "text-sm whitespace-nowrap text-[var(--fg-muted)] transition-colors hover:text-[var(--fg)]"}},
               "Masuk");
          h.el("a", {{"href", "/auth/sign-up"}, {"class", btnPrimary()}}, "Dapatkan API key");
        } else {
          h.el("a", {{"href", "/auth/sign-in"}, {"class", btnPrimary()}}, "Masuk");
        }
      });
    });
  });
}

// Takes a span, so link tables of different lengths fit. An empty one would leave the heading
// above an empty list.
void publicFooterCol(Html h, std::string_view title, std::span<const footerLink> links) {
  h.el("div", {}, [&] {
    h.el("div", {{"class", "mono text-[10px] tracking-[0.2em] text-[var(--fg-muted)] uppercase"}}, title);
    h.el("ul", {{"class", "mt-3 grid gap-2 text-sm"}}, [&] {
      for (const auto& l : links) {
        h.el("li", {}, [&] {
          h.el("a", {{"href", l.Href}, {"class", "text-[var(--fg-muted)] transition-colors hover:text-[var(--fg)]"}},
               l.Label);
        });
      }
    });
  });
}

void publicFooter(Html h, const PublicShellData& d) {
  h.el("footer", {{"class", "border-t border-[var(--border)] bg-[var(--panel)]"}}, [&] {
    h.el("div", {{"class", Cat{"mx-auto px-5 py-14 ", shellMaxW(d)}}}, [&] {
      // From "md" up there are four tracks: 1.4fr for the brand block and 1fr for each of the
      // three link columns. Another column needs another track, or it wraps to a new row.
      h.el("div", {{"class", "grid gap-10 md:grid-cols-[1.4fr_1fr_1fr_1fr]"}}, [&] {
        h.el("div", {}, [&] {
          BrandRow(h);
          h.el("p", {{"class", "mt-3 max-w-xs text-xs text-[var(--fg-muted)]"}},
               "Gateway OpenAI-compatible untuk banyak model AI. Satu endpoint, satu tagihan.");
          h.el("div", {{"class", "mt-4 flex flex-wrap gap-2"}}, [&] {
            // Each dot shows its own probe's tone, so the failing one stands out here while the
            // pill in the top bar only turns to "warn" as a whole. Without probes the row stays
            // empty.
            for (const auto& p : d.Probes) {
              h.el("span",
                   {{"class",
                     "mono inline-flex items-center gap-1.5 rounded border border-[var(--border)] px-2 py-0.5 "
                     "text-[10px] text-[var(--fg-muted)]"}},
                   [&] {
                     h.el("span", {{"class", publicDotClass(probeTone(p.Status))}});
                     h.raw(" ");
                     h.text(p.Name);
                   });
            }
          });
        });
        publicFooterCol(h, "Produk", kProductLinks);
        publicFooterCol(h, "Sumber daya", kResourceLinks);
        if (d.SignUpOpen) {
          publicFooterCol(h, "Akun", kAccountLinks);
        } else {
          publicFooterCol(h, "Akun", kAccountLinksClosed);
        }
      });
      // The closing line: year and program version.
      h.el("div",
           {{"class",
             "mono mt-10 flex flex-wrap items-center justify-between gap-3 border-t border-[var(--border)] pt-6 "
             "text-[11px] text-[var(--fg-muted)]"}},
           [&] {
             h.el("span", {}, [&] {
               h.raw("© ");
               h.text(publicYear());
               h.raw(" QUORVEL");
             });
             h.el("span", {}, [&] {
               h.raw("v");
               h.text(d.Version);
             });
           });
    });
  });
}

void PublicShell(Html h, const PublicShellData& d, Children children) {
  h.raw(
      "<!doctype html><html lang=\"id\" class=\"no-js\" data-theme=\"system\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>");
  // Title is caller data and goes through h.text, unlike the fixed markup around it, which goes
  // through h.raw.
  h.text(d.Title);
  h.raw("</title>");
  h.leaf("meta", {{"name", "description"}, {"content", d.Description}});
  h.raw(
      "<meta name=\"theme-color\" content=\"#0d0b14\">");
  // Has to run while the head is still open, because its blocking theme script must come before
  // the body.
  HeadAssets(h);
  // Without script (class "no-js" stays on the root) the revealed parts
  // show at once; a style element of the page's own would break the
  // site's policy.
  h.raw(
      "</head><body class=\"lp min-h-screen antialiased\">"
      "<div class=\"lp-bg-grid\" aria-hidden=\"true\"></div><div class=\"lp-bg-glow\" aria-hidden=\"true\"></div>");
  // Written ahead of the top bar so that it is the first stop of the Tab key. It jumps to the id
  // "konten" on main below, whose tabindex of -1 lets it take focus without joining the Tab order.
  SkipLink(h);
  publicNav(h, d);
  h.raw("<main id=\"konten\" tabindex=\"-1\" class=\"focus:outline-none\">");
  // Runs between the raw opening and closing tags of main, so the children must close every
  // element they open.
  children();
  h.raw("</main>");
  publicFooter(h, d);
  h.raw("</body></html>");
}

void publicSectionHead(Html h, std::string_view number, std::string_view label, std::string_view title,
                       std::string_view note) {
  h.el("div", {{"class", "mb-12 flex flex-col gap-4 md:mb-16 md:flex-row md:items-end md:justify-between"}}, [&] {
    h.el("div", {{"class", "reveal"}}, [&] {
      h.el("div", {{"class", "mono text-[11px] tracking-[0.24em] text-[var(--fg-muted)] uppercase"}}, [&] {
        h.el("span", {{"class", "text-[var(--accent)]"}}, [&] {
          // The number is text set as given, so "01" shows as "(01)" with any leading zero kept.
          h.raw("(");
          h.text(number);
          h.raw(")");
        });
        h.el("span", {{"class", "ml-2"}}, label);
      });
      h.el("h2", {{"class", "mt-3 max-w-xl text-3xl font-semibold tracking-tight md:text-4xl"}}, title);
    });
    h.el("p", {{"class", "mono reveal max-w-xs text-[11px] leading-relaxed text-[var(--fg-muted)] md:text-right"}},
         note);
  });
}

}  // namespace qv::views
