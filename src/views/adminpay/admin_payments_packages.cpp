/*
 * Draws the credit package page from one constant AdminPackagesPage: figure cards, the paged table
 * and the form that creates or edits a package. Amounts, labels and remaining places arrive as
 * finished values, and the code only decides which of them to show. The edit link opens this page
 * again with ?edit=<id>, and a filled f.ID is what puts the form in its editing state. Toggling
 * and deleting post to addresses under /admin/packages/<id>, while saving posts to
 * /admin/packages.
 */
#include "views/adminpay/admin_payments_packages.hpp"

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/pager.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

// Returns after the notice when there are no rows. The pager is not affected, because
// AdminPackages draws it after this call.
void Table(Html h, const AdminPackagesPage& p) {
  if (p.Rows.empty()) {
    EmptyState(h, "Belum ada paket. Tambahkan lewat form di samping.", "");
    return;
  }
  h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
    h.el("table", {{"class", "w-full text-sm"}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {}, [&] {
          // Six headings plus ActionsHeader make seven columns, matched by seven cells in each row
          // below.
          for (std::string_view th : {"Paket", "Credit", "Harga", "Cap pembeli", "Transaksi", "Status"}) {
            h.el(thTag(), th);
          }
          ActionsHeader(h);
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& r : p.Rows) {
          // Used by both the status badge and the button in the last column, so the two cannot
          // drift apart.
          const std::string toggle = "/admin/packages/" + r.ID + "/toggle";
          h.el(rowTag(), [&] {
            h.el(tdTag(), [&] {
              h.el("div", {{"class", "font-medium"}}, r.Title);
              h.el("div", {{"class", Cx{"mono", mutedXsClass()}}}, r.ID);
              if (!r.SaleStart.empty()) h.el("div", {{"class", mutedXsClass()}}, "mulai " + r.SaleStart);
            });
            h.el("td", {{"class", stackCellClass()}}, [&] {
              // The result of orDash is made a std::string first so that + can append the unit to
              // it.
              h.el("div", {}, std::string(orDash(r.CreditAmount)) + " credit");
              h.el("div", {{"class", mutedXsClass()}}, "berlaku " + r.ValidityDays + " hari");
            });
            h.el("td", {{"class", Cx{stackCellClass(), "mono text-xs"}}}, [&] {
              h.el("div", {}, r.PriceIDRLabel + " IDR");
              // The discount is compared as text, so "0.00" is the one spelling that hides the
              // line; "0" or an empty text would show it. The two currencies are tested
              // separately, and the price label is printed as given, with nothing subtracted here.
              if (r.DiscountIDR != "0.00") h.el("div", {{"class", mutedXsClass()}}, "diskon " + r.DiscountIDRLabel);
              h.el("div", {}, r.PriceUSDLabel + " USD");
              if (r.DiscountUSD != "0.00") h.el("div", {{"class", mutedXsClass()}}, "diskon " + r.DiscountUSDLabel);
            });
            h.el("td", {{"class", stackCellClass()}}, [&] {
              // With 12 buyers and a cap of "50" this reads "12 / 50 pembeli". An empty cap means
              // no limit and goes through orDash.
              h.el("div", {},
                   std::to_string(r.UniqueBuyerCount) + " / " + std::string(orDash(r.MaxUniqueBuyers)) + " pembeli");
              // Held places get a line of their own and are not added to the buyer count above.
              if (r.ReservedSlots > 0) {
                h.el("div", {{"class", mutedXsClass()}}, std::to_string(r.ReservedSlots) + " slot ditahan");
              }
              // Without a cap there is nothing left to count down, so the line is dropped.
              // Remaining is shown as given, not worked out from the numbers above.
              if (!r.MaxUniqueBuyers.empty()) h.el("div", {{"class", mutedXsClass()}}, "sisa " + r.Remaining);
              if (r.AllowOversell) Badge(h, "oversell", "warn");
            });
            h.el("td", {{"class", stackCellClass()}}, intStr(r.Transactions));
            h.el("td", {{"class", stackCellClass()}}, [&] {
              if (r.Active) {
                ToggleStatusBadge(h, u(toggle), "dijual", "success", "Klik untuk nonaktifkan");
              } else {
                // A package taken off sale gets the empty tone, not danger, which this table keeps
                // for a full cap.
                ToggleStatusBadge(h, u(toggle), "nonaktif", "", "Klik untuk jual lagi");
              }
              // Tested apart from Active, so a package can show as on sale and full at once.
              if (r.CapFull) Badge(h, "cap penuh", "danger");
            });
            h.el("td", {{"class", stackCellClass()}}, [&] {
              h.el("div", {{"class", "flex flex-wrap gap-1"}}, [&] {
                h.el("a", {{"href", u("/admin/packages?edit=" + r.ID)}, {"class", btnGhostSmall()}}, "Ubah");
                h.el("form", {{"method", "post"}, {"action", u(toggle)}}, [&] {
                  // Names the coming change, as opposed to the badge, which names the present
                  // state.
                  h.el("button", {{"type", "submit"}, {"class", btnGhostSmall()}}, r.Active ? "Nonaktifkan" : "Jual lagi");
                });
                h.el("form", {{"method", "post"}, {"action", u("/admin/packages/" + r.ID + "/delete")}}, [&] {
                  // The data-confirm text sets this button apart from the toggle, which carries
                  // none.
                  h.el("button",
                       {{"type", "submit"}, {"class", btnDangerSmall()}, {"data-confirm", "Hapus paket ini?"}},
                       "Hapus");
                });
              });
            });
          });
        }
      });
    });
  });
}

// Fills every field from the texts in p.Form. Since the prices and counts are texts too, an entry
// that is not a valid number can be shown again beside its message.
void Form(Html h, const AdminPackagesPage& p) {
  const AdminPackageForm& f = p.Form;
  // Looks up a field's message and gives an empty view when there is none. The key must equal the
  // field's posted name, for example "price_idr", and the view stays valid only while p.Errors is
  // unchanged.
  auto err = [&](std::string_view field) -> std::string_view {
    const auto it = p.Errors.find(field);
    return it == p.Errors.end() ? std::string_view{} : std::string_view(it->second);
  };
  h.el("form", {{"method", "post"}, {"action", "/admin/packages"}, {"class", "flex flex-col gap-3"}}, [&] {
    // Written even when empty, so a new package posts an empty id and an edited one its own.
    h.leaf("input", {{"type", "hidden"}, {"name", "id"}, {"value", f.ID}});
    // Shown only while editing, so the administrator can see which package a save would change.
    // The cancel link opens the page without the edit query, which is how to get back to a blank
    // form.
    if (!f.ID.empty()) {
      h.el("p", {{"class", mutedXsClass()}}, [&] {
        h.text("Mengubah ");
        h.el("span", {{"class", "mono"}}, f.ID);
        h.text(" — ");
        h.el("a", {{"href", "/admin/packages"}, {"class", "underline"}}, "batalkan");
        h.text(" untuk membuat paket baru.");
      });
    }
    TextField(h, "Nama paket", "title", f.Title, err("title"), "Tampil di halaman credit pengguna.");
    TextAreaField(h, "Deskripsi", "description", f.Description, err("description"), "Opsional.", "3");
    h.el("div", {{"class", "grid gap-3 md:grid-cols-2"}}, [&] {
      TextField(h, "Harga IDR", "price_idr", f.PriceIDR, err("price_idr"), "Contoh 15000 atau 15.000.");
      TextField(h, "Diskon IDR", "discount_idr", f.DiscountIDR, err("discount_idr"), "Kosong = tanpa diskon.");
      // The hints here give an empty field a meaning of its own: no USD price means not sold in
      // USD, and no discount means none. An empty field is therefore a choice, not merely a
      // missing entry.
      TextField(h, "Harga USD", "price_usd", f.PriceUSD, err("price_usd"),
                "Contoh 1.50. Kosong = tidak dijual dalam USD.");
      TextField(h, "Diskon USD", "discount_usd", f.DiscountUSD, err("discount_usd"), "Kosong = tanpa diskon.");
      TextField(h, "Jumlah credit", "credit_amount", f.CreditAmount, err("credit_amount"),
                "Paket hanya menjual credit.");
      TextField(h, "Masa berlaku (hari)", "validity_days", f.ValidityDays, err("validity_days"),
                "Informasi masa berlaku credit.");
    });
    h.el("div", {{"class", "grid gap-3 md:grid-cols-2"}}, [&] {
      // Empty stands for no limit here too, the same convention the table follows for
      // MaxUniqueBuyers.
      TextField(h, "Batas pembeli unik", "max_unique_buyers", f.MaxUniqueBuyers, err("max_unique_buyers"),
                "Kosong = tanpa batas.");
      TextField(h, "Mulai dijual", "sale_start", f.SaleStart, err("sale_start"),
                "Format 2026-01-31T09:00. Kosong = langsung.");
    });
    CheckboxField(h, "Dijual", "active", f.Active, "Paket aktif muncul di halaman credit.");
    // Concerns payments that arrive late, after the cap has filled: the hint promises that they
    // are still activated and recorded as a warning. The table marks such packages with the
    // "oversell" badge.
    CheckboxField(h, "Izinkan oversell", "allow_oversell", f.AllowOversell,
                  "Pembayaran telat saat cap penuh tetap diaktifkan (dicatat sebagai peringatan).");
    h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Simpan paket");
  });
}

}  // namespace

// Sets the order of the page: messages first, then the figures, then table and form next to each
// other.
void AdminPackages(Html h, const AdminPackagesPage& p) {
  Base(h, "Paket credit", [&] {
    Shell(h, "admin", "/admin/packages", "Paket credit", p.Tail.Header.Email, {}, "", [&] {
      Flash(h, p.Tail.Notice, p.Tail.Error);
      h.el("div", {{"class", "mb-4 grid gap-3 md:grid-cols-2 lg:grid-cols-4"}}, [&] {
        // Label, value and hint are ready texts, so a new figure needs only another entry in
        // p.Stats.
        for (const auto& s : p.Stats) StatCard(h, s.Label, s.Value, s.Hint);
      });
      h.el("div", {{"class", "grid grid-cols-1 gap-4 xl:grid-cols-3"}}, [&] {
        h.el("div", {{"class", "xl:col-span-2"}}, [&] {
          Card(h, "Daftar paket", [&] {
            Table(h, p);
            // Kept inside the card and after the table, so the page links stay available even when
            // Table shows only its notice.
            Pager(h, p.Pager);
          });
        });
        // Takes the third column beside the table on extra wide screens and moves below it on
        // narrower ones.
        h.el("div", {}, [&] { Card(h, "Tambah / ubah paket", [&] { Form(h, p); }); });
      });
    });
  });
}

}  // namespace qv::views
