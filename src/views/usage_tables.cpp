/*
 * Draws two usage tables, a request history and a per-model summary, as nested elements through
 * the Html handle it is given, along with the token cell that both put in their rows. Each table
 * first answers an empty row list with a notice, and otherwise opens a horizontally scrolling box
 * around the table. Header and body cells are written in separate passes, so a flag that drops a
 * column has to be tested the same way in both, or the columns shift. The per-model table also
 * draws a bar, whose length is read back from the already formatted share text.
 */
#include "views/usage_tables.hpp"

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/icons.hpp"

namespace qv::views {
namespace {

constexpr std::string_view kTable = "w-full text-sm";
constexpr std::string_view kScroll = "overflow-x-auto";

// The bar's length out of 100 for a share such as "75,0%" (shown with the
// decimal comma, drawn with a point); "" for any other text, so nothing
// else reaches the drawing.
std::string ShareWidth(std::string_view share) {
  // The size test refuses a lone "%", which would otherwise give an empty number.
  if (share.size() < 2 || share.back() != '%') return "";
  std::string width(share.substr(0, share.size() - 1));
  // "75,0%" arrives here as "75,0" and leaves as "75.0". The comma is replaced before the
  // character test, so it passes as a point; a minus sign, a space or a letter ends the whole
  // conversion with "".
  for (char& c : width) {
    if (c == ',') c = '.';
    if ((c < '0' || c > '9') && c != '.') return "";
  }
  return width;
}

}  // namespace

// Builds the full text in either mode: alone it is the cell, and in compact mode it is both the
// tooltip and the second face of the toggle.
void TokenPair(Html h, std::int64_t in, std::int64_t out, bool compact) {
  const std::string full = fmtInt64(in) + " / " + fmtInt64(out);
  if (!compact) {
    h.el("span", {{"class", "mono"}}, full);
    return;
  }
  // A real button takes keyboard focus, and type "button" keeps it from submitting a form it may
  // sit in. The qvlNum component has to supply both names used here, the flag full and the method
  // toggle().
  h.el("button",
       {{"type", "button"},
        {"class", "mono cursor-pointer text-left"},
        {"x-data", "qvlNum"},
        {"@click", "toggle()"},
        {"title", full}},
       [&] {
         h.el("span", {{"x-show", "!full"}}, CompactTokens(in) + " / " + CompactTokens(out));
         // x-cloak marks the full figures as hidden until Alpine has started; without it both
         // spans could show at once while the page loads.
         h.el("span", {{"x-show", "full"}, {"x-cloak", true}}, full);
       });
}

void UsageTable(Html h, std::span<const UsageRow> rows, bool showAccount, bool compactTokens) {
  if (rows.empty()) {
    EmptyState(h, "Belum ada pemakaian tercatat pada jendela ini.", "");
    return;
  }
  // The tabindex lets a keyboard user focus the box and scroll a table wider than the page.
  h.el("div", {{"class", kScroll}, {"tabindex", "0"}}, [&] {
    h.el("table", {{"class", kTable}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
          h.el(thTag(), "Waktu");
          h.el(thTag(), "Model");
          if (showAccount) h.el(thTag(), "Akun");
          h.el(thTag(), "Token (in/out)");
          h.el(thTag(), "Credit");
          h.el(thTag(), "Hasil");
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& r : rows) {
          h.el(rowTag(), [&] {
            h.el(tdTag(), [&] { h.el("span", {{"class", "mono text-xs whitespace-nowrap"}}, r.CreatedAt); });
            h.el(tdTag(), [&] {
              h.el("div", {{"class", "flex items-center gap-2"}}, [&] {
                ModelIcon(h, r.Icon, "h-4 w-4");
                h.text(r.ModelName);
              });
              h.el("div", {{"class", monoMutedClass()}}, [&] {
                h.text(r.ModelSlug);
                h.text(" ");
                if (r.Streamed) h.text("· stream");
              });
            });
            // Paired with the same test in the header row; the two must change together.
            if (showAccount) {
              h.el(tdTag(), [&] { h.el("span", {{"class", monoMutedClass()}}, orDash(r.AccountName)); });
            }
            h.el(tdTag(), [&] { TokenPair(h, r.TokensIn, r.TokensOut, compactTokens); });
            h.el(tdTag(), [&] {
              h.el("div", {{"class", "mono"}}, r.Credits);
              h.el("div", {{"class", "text-[11px] text-[var(--fg-muted)]"}}, r.CreditsUSD);
            });
            h.el(tdTag(), [&] {
              Badge(h, r.OutcomeLabel, outcomeTone(r.Outcome));
              h.el("div", {{"class", monoMutedClass()}}, [&] {
                h.text(r.ModeLabel);
                h.text(" ");
                // The separator dot is written only with a duration, so a row without one ends
                // after its mode label.
                if (!r.Duration.empty()) {
                  h.text("· ");
                  h.text(r.Duration);
                }
              });
            });
          });
        }
      });
    });
  });
}

// compactTokens changes the layout as well as the numbers: the five columns become three, with the
// request count moved under the model's name and the share moved under the credit.
void UsageModelTable(Html h, std::span<const UsageModelRow> rows, bool adminLink, bool compactTokens) {
  if (rows.empty()) {
    EmptyState(h, "Belum ada pemakaian pada jendela ini.", "");
    return;
  }
  h.el("div", {{"class", kScroll}, {"tabindex", "0"}}, [&] {
    h.el("table", {{"class", kTable}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
          h.el(thTag(), "Model");
          if (!compactTokens) h.el(thTag(), "Request");
          h.el(thTag(), "Token (in/out)");
          h.el(thTag(), "Credit");
          // A narrow card (the compact table) shows the share under the credit.
          if (!compactTokens) h.el(thTag(), "Porsi");
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& r : rows) {
          // The compact table writes the counts under the model's name.
          auto requests = [&](bool under) {
            h.el("div", {{"class", under ? "mono text-[11px] text-[var(--fg-muted)]" : "mono"}},
                 under ? fmtInt64(r.Requests) + " request" : fmtInt64(r.Requests));
            if (r.Failures > 0) {
              h.el("div", {{"class", "text-[11px] text-[var(--color-status-danger)]"}}, fmtInt64(r.Failures) + " gagal");
            }
          };
          h.el(rowTag(), [&] {
            // The name with the slug under it: side by side they pushed the
            // other columns out of a narrow card.
            h.el(tdTag(), [&] {
              // Shared content of the link and the plain box below, so both variants show the same
              // icon and name.
              auto name = [&] {
                h.el("span", {{"class", "shrink-0 text-[var(--fg-muted)]"}}, [&] { ModelIcon(h, r.Icon, "h-4 w-4"); });
                h.el("span", {{"class", "font-medium"}}, r.DisplayName);
              };
              if (adminLink) {
                h.el("a",
                     {{"href", u("/admin/models/" + r.ID)},
                      {"title", r.Slug},
                      {"class", "flex items-center gap-2 hover:underline"}},
                     name);
              } else {
                h.el("div", {{"class", "flex items-center gap-2"}}, name);
              }
              // Placed beside the link and not inside it, so using the slug does not open the
              // model page.
              h.el("div", {{"class", "mt-0.5"}}, [&] { CopyValue(h, r.Slug, "break-words"); });
              if (compactTokens) requests(true);
            });
            if (!compactTokens) h.el(tdTag(), [&] { requests(false); });
            h.el(tdTag(), [&] { TokenPair(h, r.TokensIn, r.TokensOut, compactTokens); });
            h.el(tdTag(), [&] {
              h.el("div", {}, r.Credits);
              h.el("div", {{"class", "text-[11px] text-[var(--fg-muted)]"}}, r.CreditsUSD);
              if (compactTokens) h.el("div", {{"class", monoMutedClass()}}, r.Share);
            });
            if (!compactTokens) {
              h.el(tdTag(), [&] {
                h.el("div", {{"class", "flex items-center gap-2"}}, [&] {
                  h.el("div", {{"class", "h-1.5 w-16 overflow-hidden rounded bg-[var(--border)]"}}, [&] {
                    // Drawn, not styled: the site's policy allows no style
                    // attribute.
                    if (const std::string width = ShareWidth(r.Share); !width.empty()) {
                      // The view box is 100 units wide and stretched to the track, so the share
                      // serves directly as the width: "42.5" fills 42.5 of 100 units. The drawing
                      // is hidden from screen readers because the same share follows as text.
                      h.el("svg",
                           {{"class", "block h-full w-full"},
                            {"viewBox", "0 0 100 1"},
                            {"preserveAspectRatio", "none"},
                            {"aria-hidden", "true"}},
                           [&] { h.el("rect", {{"width", width}, {"height", "1"}, {"class", "fill-[var(--accent)]"}}); });
                    }
                  });
                  h.el("span", {{"class", monoMutedClass()}}, r.Share);
                });
              });
            }
          });
        }
      });
    });
  });
}

}  // namespace qv::views
