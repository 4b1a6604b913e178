/*
 * Draws the market price page as server-side HTML from an AdminMarketPage whose rates arrive
 * formatted and whose counts arrive taken. AdminMarket opens the layout and calls the section
 * helpers from top to bottom; they read the same const page and write straight into h, so the
 * order of calls is the order on screen. RowsCard draws one Row per catalog model, and the market
 * id field of a Row depends on the datalist that AdminMarket writes under the id market-ids. Edits
 * leave the page as POST forms to paths below /admin/market, while the search is a GET back to the
 * page itself.
 */
#include "views/admincatalog/admin_market.hpp"

#include "config/config.hpp"
#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/pager.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

// The catalog size is not stored but added up from both halves: 40 matched and 10 unmatched models
// read as 40 "dari 50 model". That holds while the two counts cover the same set of models and do
// not overlap.
void Figures(Html h, const AdminMarketPage& p) {
  h.el("div", {{"class", "mb-4 grid grid-cols-2 gap-3 sm:grid-cols-4"}}, [&] {
    StatCard(h, "Model dipetakan", fmtInt64(p.Matched), "dari " + fmtInt64(p.Matched + p.Unmatched) + " model");
    StatCard(h, "Berubah", fmtInt64(p.DeltaCount), "siap diterapkan");
    StatCard(h, "Belum dipetakan", fmtInt64(p.Unmatched), "perlu pilih manual / tidak ada di sumber");
    // The count is printed even without a cache; the hint then tells a source that was not loaded
    // yet from one that listed nothing.
    StatCard(h, "Entri pasar", fmtInt64(p.TotalMarket), marketCacheHint(p.HasCache));
  });
}

void SourceForm(Html h, const AdminMarketPage& p) {
  Card(h, "Sumber harga", [&] {
    h.el("form",
         {{"method", "post"},
          {"action", SafeURL::Trusted("/admin/market/fetch")},
          {"class", "flex flex-wrap items-end gap-3"}},
         [&] {
           h.el("label", {{"class", "block min-w-[16rem] flex-1"}}, [&] {
             h.el("span", {{"class", captionClass()}}, "Alamat sumber");
             // value_or asks whether a typed value exists, not whether it is empty. A refused form
             // with a cleared address therefore comes back cleared, and the stored address shows
             // only when TypedSource is nullopt.
             h.leaf("input", {{"type", "text"},
                              {"name", "source"},
                              {"value", p.TypedSource.value_or(p.SourceURL)},
                              {"placeholder", config::DefaultMarketBaseURL},
                              {"class", inputClass("")}});
           });
           h.el("label", {{"class", "block w-32"}}, [&] {
             h.el("span", {{"class", captionClass()}}, "Markup global %");
             // With a stored markup of 10 and a refused "abc" the field shows abc; with no refused
             // form it shows 10. The apply forms further down post GlobalMarkup, so a refused
             // value does not reach them.
             h.leaf("input", {{"type", "text"},
                              {"name", "markup"},
                              {"value", p.TypedMarkup.value_or(p.GlobalMarkup)},
                              {"placeholder", "0"},
                              {"class", inputClass("")}});
           });
           h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Muat dari market");
         });
    h.el("p", {{"class", Cx{"mt-2", mutedXsClass()}}}, [&] {
      if (p.HasCache) {
        h.text("Terakhir dimuat " + p.FetchedAt + " · " + fmtInt64(p.TotalMarket) + " entri (cache 10 menit).");
      } else {
        h.text("Belum ada data pasar di cache. Tekan \"Muat dari market\" untuk menarik dari sumber.");
      }
    });
    // Equal counts mean that nothing was dropped. With 800 entries listed and 500 kept, 800 > 500
    // brings up the badge and both numbers; without a cache there is nothing to compare.
    if (p.HasCache && p.ListedMarket > p.TotalMarket) {
      // The cut is said, and what it means for the links.
      h.el("p", {{"class", "mt-2 flex flex-wrap items-center gap-2 text-sm"}, {"role", "status"}, {"data-market-cut", "1"}},
           [&] {
             Badge(h, "daftar terpotong", "warn");
             h.text("Sumber mencantumkan " + fmtInt64(p.ListedMarket) + " entri; hanya " + fmtInt64(p.TotalMarket) +
                    " pertama yang disimpan. Model yang tautannya tidak ada di bagian itu tetap memakai tautan dan "
                    "harga pasar lamanya.");
           });
    }
  });
}

// The colour follows the word in tone, not a sign in text, so the caller has to pass the two that
// belong to the same rate.
void Delta(Html h, std::string_view text, std::string_view tone) {
  h.el("span", {{"class", Cx{"ml-1", deltaClass(tone)}}}, text);
}

// Writes six cells in the order of the six headings in RowsCard; adding or moving a cell means
// changing that list too. The three forms each sit inside one cell, because HTML lets a form
// neither nest in another nor span the cells of a row, and each names its model in a hidden field.
void Row(Html h, const AdminMarketPage& p, const MarketRow& r) {
  h.el(rowTag(), [&] {
    h.el(tdTag(), [&] {
      h.el("div", {{"class", "mono"}}, r.Slug);
      h.el("div", {{"class", Cx{"flex items-center gap-1", mutedXsClass()}}}, [&] {
        h.text(r.Vendor + " · " + r.DisplayName);
        if (!r.Active) Badge(h, "nonaktif", "warn");
      });
    });
    h.el("td", {{"class", Cx{tdClass(), "mono"}}}, [&] {
      h.el("div", {}, "in " + r.CurrentIn);
      h.el("div", {}, "out " + r.CurrentOut);
    });
    h.el(tdTag(), [&] {
      h.el("form",
           {{"method", "post"}, {"action", SafeURL::Trusted("/admin/market/select")}, {"class", "flex gap-1"}},
           [&] {
             h.leaf("input", {{"type", "hidden"}, {"name", "model_id"}, {"value", r.ModelID}});
             // The list attribute points at the one datalist of the page, so the rows share their
             // suggestions instead of repeating them. A datalist does not restrict the input: text
             // outside the list can be typed and posted too.
             h.leaf("input", {{"type", "text"},
                              {"name", "market_id"},
                              {"value", r.MarketID},
                              {"list", "market-ids"},
                              {"placeholder", "id model pasar…"},
                              {"class", Cx{inputClass(""), "w-[14rem] mono text-xs"}}});
             h.el("button", {{"type", "submit"}, {"class", btnGhostSmall()}}, "Set");
           });
      h.el("div", {{"class", "mt-1"}}, [&] { Badge(h, r.StateLabel, r.StateTone); });
    });
    h.el("td", {{"class", Cx{tdClass(), "mono"}}}, [&] {
      // Without a market entry there is no target rate, so one dash replaces both lines and their
      // differences. The return leaves just the lambda of this cell; the markup and apply cells
      // are still drawn.
      if (!r.HasMarket) {
        h.el("span", {{"class", "text-[var(--fg-muted)]"}}, "—");
        return;
      }
      h.el("div", {}, [&] {
        h.text("in " + r.MarketIn);
        Delta(h, r.DeltaIn, r.DeltaInTone);
      });
      h.el("div", {}, [&] {
        h.text("out " + r.MarketOut);
        Delta(h, r.DeltaOut, r.DeltaOutTone);
      });
    });
    h.el(tdTag(), [&] {
      h.el("form",
           {{"method", "post"}, {"action", SafeURL::Trusted("/admin/market/markup")}, {"class", "flex gap-1"}},
           [&] {
             h.leaf("input", {{"type", "hidden"}, {"name", "model_id"}, {"value", r.ModelID}});
             // Holds the model's own markup, not the one in effect. Filling in the global number
             // here would post it as the model's own on the next "Set"; left empty, the
             // placeholder shows that the global one applies.
             h.leaf("input", {{"type", "text"},
                              {"name", "markup_percent"},
                              {"value", r.MarkupValue},
                              {"placeholder", "global"},
                              {"class", Cx{inputClass(""), "w-[5rem] mono text-xs"}}});
             h.el("button", {{"type", "submit"}, {"class", btnGhostSmall()}}, "Set");
           });
    });
    h.el(tdTag(), [&] {
      h.el("form", {{"method", "post"}, {"action", SafeURL::Trusted("/admin/market/apply")}}, [&] {
        h.leaf("input", {{"type", "hidden"}, {"name", "model_id"}, {"value", r.ModelID}});
        // The stored global markup goes along even for a row with a markup of its own, which is
        // not part of this form.
        h.leaf("input", {{"type", "hidden"}, {"name", "markup"}, {"value", p.GlobalMarkup}});
        h.el("button", {{"type", "submit"}, {"class", btnGhostSmall()}, {"disabled", !r.HasMarket}}, "Terapkan");
      });
    });
  });
}

// A GET form puts the search into the address as q, so a result can be reloaded or bookmarked.
// Submitting it replaces the query string, which drops a page number left from the previous
// listing.
void SearchForm(Html h, const AdminMarketPage& p) {
  h.el("form",
       {{"method", "get"}, {"action", SafeURL::Trusted("/admin/market")}, {"class", "mb-3 flex items-center gap-2"}},
       [&] {
         h.leaf("input", {{"type", "text"},
                          {"name", "q"},
                          {"value", p.Search},
                          {"placeholder", "Cari slug, nama, vendor atau id pasar…"},
                          {"class", Cx{inputClass(""), "w-72"}}});
         h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Cari");
         if (!p.Search.empty()) {
           h.el("a", {{"href", SafeURL::Trusted("/admin/market")}, {"class", btnGhost()}}, "Reset");
         }
       });
}

void RowsCard(Html h, const AdminMarketPage& p) {
  h.el("div", {{"class", "mt-4"}}, [&] {
    Card(h, "Harga per model", [&] {
      // No rows and no search means an empty catalog, so the bulk and search forms are left out.
      // No rows with a search must go on, or the user would lose the field needed to change it.
      if (p.Rows.empty() && p.Search.empty()) {
        EmptyState(h, "Belum ada model di katalog.", "Tambahkan model lebih dulu di halaman Models.");
        return;
      }
      h.el("form",
           {{"method", "post"},
            {"action", SafeURL::Trusted("/admin/market/apply-all")},
            {"class", "mb-3 flex flex-wrap items-center gap-3"},
            {"data-confirm", "Terapkan harga pasar ke semua baris yang cocok dan berubah?"}},
           [&] {
             // Neither the search nor the page number is posted, so the request says nothing about
             // which rows the table was showing.
             h.leaf("input", {{"type", "hidden"}, {"name", "markup"}, {"value", p.GlobalMarkup}});
             h.el("button", {{"type", "submit"}, {"class", btnPrimary()}, {"disabled", p.DeltaCount == 0}},
                  "Terapkan semua perubahan");
             h.el("span", {{"class", mutedXsClass()}},
                  fmtInt64(p.DeltaCount) + " baris akan berubah; baris tanpa selisih dilewati.");
           });
      SearchForm(h, p);
      // Reached with an empty list only when a search is set, so the message can quote it.
      // Returning here also skips the pager.
      if (p.Rows.empty()) {
        h.el("p", {{"class", "text-sm text-[var(--fg-muted)]"}}, [&] {
          h.text("Tidak ada model yang cocok dengan “");
          h.text(p.Search);
          h.text("”.");
        });
        return;
      }
      // The tabindex lets the keyboard focus this box, so that a wide table can be scrolled
      // sideways without a mouse.
      h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
        h.el("table", {{"class", "w-full text-sm"}}, [&] {
          h.el("thead", {}, [&] {
            h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
              for (std::string_view th : {"Model", "Saat ini ($/1M)", "Pasar", "Target ($/1M)", "Markup", "Aksi"}) {
                h.el(thTag(), th);
              }
            });
          });
          h.el("tbody", {}, [&] {
            for (const auto& r : p.Rows) Row(h, p, r);
          });
        });
      });
      Pager(h, p.Pager);
    });
  });
}

void UnmappedCard(Html h, const AdminMarketPage& p) {
  h.el("div", {{"class", "mt-4"}}, [&] {
    Card(h, "Model pasar belum dipetakan", [&] {
      h.el("p", {{"class", Cx{"mb-3", mutedXsClass()}}},
           "Entri sumber yang belum tertaut ke model quorvel. Salin id-nya ke kolom \"Pasar\" pada baris model bila "
           "ingin memetakan manual.");
      // Has to come before the tests for an empty list: with nothing loaded, the next one could
      // claim that all market entries are mapped already.
      if (!p.HasCache) {
        EmptyState(h, "Belum ada data pasar.", "Muat dari market untuk melihat daftar entri sumber.");
        return;
      }
      if (p.Unmapped.empty() && p.Search.empty()) {
        EmptyState(h, "Semua entri pasar sudah dipetakan.", "");
        return;
      }
      if (p.Unmapped.empty()) {
        h.el("p", {{"class", "text-sm text-[var(--fg-muted)]"}}, [&] {
          h.text("Tidak ada entri pasar belum dipetakan yang cocok dengan “");
          h.text(p.Search);
          h.text("”.");
        });
        return;
      }
      // Rows holds what is shown, UnmappedTotal what was found: 100 rows of 240 print "100 dari
      // 240", and equal numbers print nothing. The cast keeps the comparison between signed 64-bit
      // values, as size() is unsigned.
      if (p.UnmappedTotal > static_cast<std::int64_t>(p.Unmapped.size())) {
        h.el("p", {{"class", Cx{"mb-2", mutedXsClass()}}},
             "Menampilkan " + fmtInt64(static_cast<std::int64_t>(p.Unmapped.size())) + " dari " +
                 fmtInt64(p.UnmappedTotal) + " entri; persempit dengan pencarian di atas.");
      }
      h.el("div", {{"class", "max-h-96 overflow-y-auto"}}, [&] {
        h.el("table", {{"class", "w-full text-sm"}}, [&] {
          h.el("thead", {}, [&] {
            h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
              for (std::string_view th : {"ID pasar", "Nama", "in $/1M", "out $/1M"}) {
                h.el(thTag(), th);
              }
            });
          });
          h.el("tbody", {}, [&] {
            for (const auto& u : p.Unmapped) {
              h.el(rowTag(), [&] {
                h.el("td", {{"class", Cx{tdClass(), "mono"}}}, u.ID);
                h.el(tdTag(), u.Name);
                h.el("td", {{"class", Cx{tdClass(), "mono"}}}, u.RateIn);
                h.el("td", {{"class", Cx{tdClass(), "mono"}}}, u.RateOut);
              });
            }
          });
        });
      });
    });
  });
}

}  // namespace

std::string_view marketCacheHint(bool hasCache) noexcept { return hasCache ? "tersimpan di cache" : "belum dimuat"; }

// The match is exact and case-sensitive; "same", an empty tone and an unknown word all end at the
// muted colour. The views returned point at literals, so they outlive the call.
std::string_view deltaClass(std::string_view direction) noexcept {
  if (direction == "up") return "text-[var(--color-status-danger)]";
  if (direction == "down") return "text-[var(--color-status-success)]";
  return "text-[var(--fg-muted)]";
}

void AdminMarket(Html h, const AdminMarketPage& p) {
  Base(h, "Harga pasar", [&] {
    Shell(h, "admin", "/admin/market", "Harga pasar", p.Tail.Header.Email, {}, "", [&] {
      Flash(h, p.Tail.Notice, p.Tail.Error);
      h.el("div", {{"class", "mb-4"}}, [&] {
        h.el("h2", {{"class", "text-lg font-semibold"}}, "Harga pasar");
        h.el("p", {{"class", mutedXsClass()}}, [&] {
          h.text("Muat harga dari sumber pasar (bentuk OpenRouter ");
          h.el("span", {{"class", "mono"}}, "/api/v1/models");
          h.text("), bandingkan dengan tarif yang sedang disajikan, lalu terapkan per baris atau sekaligus. "
                 "Gateway tetap membaca tarif katalog — perubahan berlaku seketika.");
        });
      });
      Figures(h, p);
      SourceForm(h, p);
      // Written once, outside the table. The inputs in Row find it by this id, so the two names
      // have to change together.
      h.el("datalist", {{"id", "market-ids"}}, [&] {
        for (const auto& o : p.Options) h.el("option", {{"value", o.ID}}, o.Name);
      });
      RowsCard(h, p);
      UnmappedCard(h, p);
    });
  });
}

}  // namespace qv::views
