/*
 * Renders three pages for a signed-in user: buying credit, the history of balance changes and
 * payments, and a single invoice. The page functions take a filled record, wrap their content in
 * Base and Shell, and write it in reading order through the shared components. Amounts and dates
 * arrive as finished text; the code here joins them with units and labels and does no arithmetic
 * on them. CreditLive stands apart from DashboardCredit so that the same markup serves both the
 * first page load and the later refreshes of the panel. Empty strings and lists, along with a few
 * flags, decide which blocks appear.
 */
#include "views/credit/credit_pages.hpp"

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/pager.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

constexpr std::string_view kMuted = "text-[var(--fg-muted)]";
constexpr std::string_view kCaption = "text-xs uppercase tracking-wider text-[var(--fg-muted)]";

// Used inside a label element that also wraps the select, which ties the text to its control
// without an id.
void Label(Html h, std::string_view text) {
  h.el("span", {{"class", "mb-1 block text-xs tracking-wider text-[var(--fg-muted)] uppercase"}}, text);
}

// DashboardCredit calls this only with at least one package, so there is no empty state here.
void PackagesCard(Html h, const CreditPage& p) {
  Card(h, "Paket tersedia", [&] {
    h.el("div", {{"class", "grid gap-3 md:grid-cols-2"}}, [&] {
      for (const auto& pk : p.Packages) {
        h.el("div", {{"class", "rounded-lg border border-[var(--border)] p-4"}}, [&] {
          h.el("div", {{"class", "flex items-start justify-between gap-2"}}, [&] {
            h.el("div", {}, [&] {
              h.el("div", {{"class", "font-medium"}}, pk.Title);
              h.el("div", {{"class", Cx{"text-xs", kMuted}}},
                   pk.CreditAmount + " credit · berlaku " + pk.ValidityDays + " hari");
            });
            // A full package says "penuh" even if Remaining has text. Otherwise Remaining is
            // shown, and when that is empty, which means no cap, there is no badge.
            if (pk.CapFull) {
              Badge(h, "penuh", "danger");
            } else if (!pk.Remaining.empty()) {
              Badge(h, "sisa " + pk.Remaining, "warn");
            }
          });
          if (!pk.Description.empty()) h.el("p", {{"class", Cx{"mt-2 text-xs", kMuted}}}, pk.Description);
          // Both prices are printed whatever currency the buyer later picks in the form.
          h.el("div", {{"class", "mono mt-2 text-sm"}}, pk.PriceIDR + " IDR");
          h.el("div", {{"class", Cx{"mono text-xs", kMuted}}}, pk.PriceUSD + " USD");
        });
      }
    });
  });
}

void BuyCard(Html h, const CreditPage& p) {
  // Shown only while a package is on sale: a form with nothing to choose
  // only leads to a refusal.
  Card(h, "Beli paket", [&] {
    // Without a gateway nothing can be paid, so a message takes the place of the form. The return
    // leaves just this lambda; the card around it is still closed as usual.
    if (p.Gateways.empty()) {
      EmptyState(h, "Belum ada gateway pembayaran aktif. Hubungi admin.", "");
      return;
    }
    // Looks up the message for a field, with an empty view meaning no error. The map's std::less<>
    // lets find take the string_view without building a string. The view returned points into
    // p.Errors, so it is valid as long as p is.
    auto err = [&](std::string_view field) -> std::string_view {
      const auto it = p.Errors.find(field);
      return it == p.Errors.end() ? std::string_view{} : std::string_view(it->second);
    };
    // The keys of p.Errors are the same strings as the name attributes below. Renaming a field
    // means changing its name, both err() calls and whatever reads the posted form.
    h.el("form", {{"method", "post"}, {"action", "/dashboard/credit/checkout"}, {"class", "flex flex-col gap-3"}}, [&] {
      // With no workspace to choose from the select is left out, and the form then posts no
      // organization_id at all.
      if (!p.Tail.Orgs.empty()) {
        h.el("label", {{"class", "block"}}, [&] {
          Label(h, "Workspace (tujuan credit)");
          h.el("select", {{"name", "organization_id"}, {"class", inputClass(err("organization_id"))}}, [&] {
            for (const auto& o : p.Tail.Orgs) {
              // The Form... values mark the current choice. If FormOrgID matches no workspace, no
              // option is marked and the browser settles on the first one in the list.
              h.el("option", {{"value", o.ID}, {"selected", o.ID == p.FormOrgID}}, o.Name + " (" + o.Role + ")");
            }
          });
          FieldError(h, err("organization_id"));
        });
      }
      h.el("label", {{"class", "block"}}, [&] {
        Label(h, "Paket");
        h.el("select", {{"name", "package_id"}, {"class", inputClass(err("package_id"))}}, [&] {
          for (const auto& pk : p.Packages) {
            h.el("option", {{"value", pk.ID}, {"selected", pk.ID == p.FormPackage}}, pk.Title);
          }
        });
        FieldError(h, err("package_id"));
      });
      h.el("label", {{"class", "block"}}, [&] {
        Label(h, "Currency");
        h.el("select", {{"name", "currency"}, {"class", inputClass(err("currency"))}}, [&] {
          // These codes are both the posted value and the visible text, so the comparison with
          // FormCurrency is exact and case-sensitive.
          for (std::string_view c : {"IDR", "USD"}) {
            h.el("option", {{"value", c}, {"selected", c == p.FormCurrency}}, c);
          }
        });
        FieldError(h, err("currency"));
      });
      h.el("label", {{"class", "block"}}, [&] {
        Label(h, "Gateway (opsional)");
        h.el("select", {{"name", "provider"}, {"class", inputClass(err("provider"))}}, [&] {
          // The automatic choice posts provider as an empty string, and is marked when
          // FormProvider is empty. It comes first, so it is also the browser's default when no
          // gateway matches.
          h.el("option", {{"value", ""}, {"selected", p.FormProvider.empty()}}, "Otomatis (gateway aktif kategori)");
          for (const auto& g : p.Gateways) {
            // The category label is turned into a std::string because a string_view cannot be
            // appended to a string with +.
            h.el("option", {{"value", g.Provider}, {"selected", g.Provider == p.FormProvider}},
                 g.DisplayName + " · " + std::string(gatewayCategoryLabel(g.Category)));
          }
        });
        FieldError(h, err("provider"));
      });
      h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Buat pembayaran");
      h.el("p", {{"class", Cx{"text-xs", kMuted}}},
           "Transaksi ditahan sesuai jendela pembayaran. Webhook yang telat tetap diproses dengan aturan late-paid.");
    });
  });
}

}  // namespace

// Writes no wrapper of its own: the caller supplies the element with the id credit-live, and a
// refresh replaces what is inside it. A wrapper with that id added here would end up nested in the
// first one.
void CreditLive(Html h, const CreditPage& p) {
  h.el("div", {{"class", "grid grid-cols-1 gap-3 md:grid-cols-2"}}, [&] {
    // In full, as the totals beside it.
    StatCardV(h, {.Label = "Saldo credit",
                  .Value = p.Balance,
                  .Hint = p.BalanceUSD.empty() ? std::string("1.000 credit ≈ $1") : p.BalanceUSD + " · 1.000 credit ≈ $1",
                  .Tone = "accent"});
    // The spaces around the slash matter for the type size, which StatCard takes from the longest
    // word, and they let the pair wrap between the two totals.
    StatCard(h, "Total dibeli / terpakai", p.TotalPurchased + " / " + p.TotalConsumed, "credit, sejak akun dibuat");
  });
  // With nothing pending the card is left out altogether, so after a refresh it can disappear from
  // the panel or come back.
  if (!p.Pending.empty()) {
    h.el("div", {{"class", "mt-4"}}, [&] {
      Card(h, "Menunggu pembayaran", [&] { TransactionTable(h, p.Pending, false); });
    });
  }
}

void DashboardCredit(Html h, const CreditPage& p) {
  const UserTail& t = p.Tail;
  Base(h, "Credit", [&] {
    Shell(h, "user", "/dashboard/credit", "Credit", t.Email, t.Orgs, t.ActiveOrgID, [&] {
      if (t.DevBypass) {
        h.el("div", {{"class", "mb-4 rounded border border-[var(--border)] p-3 text-xs text-[var(--fg-muted)]"}}, [&] {
          h.text("DEV_AUTH_BYPASS aktif — pembelian atas nama ");
          h.el("span", {{"class", "mono"}}, t.Email);
          h.text(".");
        });
      }
      Flash(h, t.Notice, t.Error);
      // Zero or less turns the refresh off: the panel is then written without the htmx attributes
      // and without the time stamp, which would have nothing to report.
      if (p.RefreshSeconds > 0) {
        // The stamp sits outside credit-live, so a refresh does not replace it.
        h.el("div", {{"class", "mb-2 flex justify-end"}}, [&] { StempelDiperbarui(h); });
        // innerHTML swaps the content and keeps this div, which holds the trigger; replacing the
        // div itself with CreditLive's output would end the polling. The top-up card and the
        // purchase form lie outside it, so a refresh leaves what the user has typed alone.
        h.el("div",
             {{"id", "credit-live"},
              {"hx-get", "/api/system/dashboard/credit"},
              {"hx-trigger", refreshEvery(p.RefreshSeconds)},
              {"hx-swap", "innerHTML"}},
             [&] { CreditLive(h, p); });
      } else {
        // The id stays the same without the refresh, so anything that looks for the panel finds it
        // in both cases.
        h.el("div", {{"id", "credit-live"}}, [&] { CreditLive(h, p); });
      }
      // The top-up card comes before the packages and does not depend on them. The empty message
      // further down points to it with "di atas", so the order has to stay.
      h.el("div", {{"class", "mt-6"}}, [&] { TopupCard(h, p.Topup); });
      if (p.Packages.empty()) {
        // No package on sale: one card says so, not a list and a form
        // that would each say it again.
        h.el("div", {{"class", "mt-6"}}, [&] {
          Card(h, "Paket", [&] {
            EmptyState(h, "Belum ada paket yang dijual saat ini.", "Isi credit dengan nominal bebas di atas.");
          });
        });
      } else {
        // On wide screens the list takes two of three columns and the form the third; below that
        // they stack, list first.
        h.el("div", {{"class", "mt-6 grid grid-cols-1 gap-4 xl:grid-cols-3"}}, [&] {
          h.el("div", {{"class", "xl:col-span-2"}}, [&] { PackagesCard(h, p); });
          h.el("div", {}, [&] { BuyCard(h, p); });
        });
      }
    });
  });
}

namespace {

void BalanceChanges(Html h, const TransactionsPage& p) {
  // The cells are direct children of the grid: one dt and two dd per line fill its three columns
  // from the sm breakpoint up. Adding or dropping a cell for one line would shift those after it.
  h.el("dl", {{"class", "mb-4 grid gap-x-6 gap-y-1 text-sm sm:grid-cols-[1fr_auto_auto]"}, {"id", "balance-summary"}},
       [&] {
         for (std::size_t i = 0; i < p.Summary.size(); ++i) {
           const auto& l = p.Summary[i];
           // Comparing i + 1 with the size avoids size() - 1, which would wrap around for an empty
           // list. With three lines, i = 2 gives 3 == 3, and that line, the balance, gets the rule
           // above it and the bold type.
           const bool last = i + 1 == p.Summary.size();
           const std::string_view rule = last ? "border-t border-[var(--border)] pt-1 font-semibold" : "";
           h.el("dt", {{"class", Cx{rule}}}, l.Label);
           h.el("dd", {{"class", Cx{"mono tnum text-right", rule}}, {"data-credit", ""}}, l.Credit + " credit");
           h.el("dd", {{"class", Cx{"mono tnum text-right text-[var(--fg-muted)]", rule}}}, l.USD);
         }
       });
  // The summary above stays on the page; the return skips the table and the note about its length.
  if (p.Changes.empty()) {
    EmptyState(h, "Belum ada pembelian, hibah atau transfer.", "");
    return;
  }
  // A table wider than the screen scrolls inside this box, and tabindex makes the box focusable so
  // that it can be scrolled from the keyboard.
  h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
    h.el("table", {{"class", "w-full text-sm"}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
          for (auto c : {"Waktu", "Jenis", "Keterangan", "Credit", "USD"}) h.el(thTag(), c);
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& r : p.Changes) {
          h.el("tr", {{"class", rowClass()}, {"data-kind", r.Kind}}, [&] {
            h.el("td", {{"class", Cx{tdClass(), "mono text-xs whitespace-nowrap"}}}, r.CreatedAt);
            h.el(tdTag(), r.KindLabel);
            h.el("td", {{"class", Cx{tdClass(), longCellTextClass()}}}, orDash(r.Detail));
            // Negative decides the colour alone; the sign is already part of Amount. Outgoing
            // changes keep the normal text colour.
            const std::string_view tone = r.Negative ? "" : "text-[var(--color-status-success)]";
            h.el("td", {{"class", Cx{tdClass(), "mono tnum text-right whitespace-nowrap", tone}}}, r.Amount);
            h.el("td", {{"class", Cx{tdClass(), "mono tnum text-right whitespace-nowrap text-[var(--fg-muted)]"}}},
                 r.AmountUSD);
          });
        }
      });
    });
  });
  // Changes may hold just the newest part of the history. With 50 rows of 120 the note reads
  // "Menampilkan 50 mutasi terbaru dari 120."; with 50 of 50 it is left out. The cast keeps the
  // comparison between signed numbers.
  if (p.ChangesTotal > static_cast<std::int64_t>(p.Changes.size())) {
    h.el("p", {{"class", noteTextClass()}},
         "Menampilkan " + fmtInt64(static_cast<std::int64_t>(p.Changes.size())) + " mutasi terbaru dari " +
             fmtInt64(p.ChangesTotal) + ".");
  }
}

}  // namespace

void DashboardTransactions(Html h, const TransactionsPage& p) {
  const UserTail& t = p.Tail;
  Base(h, "Transaksi", [&] {
    Shell(h, "user", "/dashboard/transactions", "Transaksi", t.Email, t.Orgs, t.ActiveOrgID, [&] {
      Flash(h, t.Notice, t.Error);
      // Summary decides whether the card is shown, so Changes without a summary are not rendered.
      if (!p.Summary.empty()) {
        h.el("div", {{"class", "mb-6"}, {"id", "balance-changes"}}, [&] {
          Card(h, "Mutasi saldo · " + p.OrgName, [&] { BalanceChanges(h, p); });
        });
      }
      // Payments are the user's own, into whichever workspace each went;
      // every row names it.
      Card(h, "Riwayat pembayaran (semua workspace)", [&] {
        TransactionTable(h, p.Rows, false);
        // The pager belongs to the payments in Rows; the balance changes above have no paging and
        // state their limit in their own note.
        Pager(h, p.Pager);
      });
    });
  });
}

namespace {

// How to pay a manual purchase: the sum, the account and what to quote,
// with the transaction id the administrator looks for.
void ManualPayment(Html h, const InvoicePage& p) {
  h.el("div", {{"class", "mb-4 rounded-lg border border-[var(--accent)] bg-[var(--panel)] p-4 text-sm"}, {"id", "manual-payment"}},
       [&] {
         h.el("div", {{"class", "font-semibold"}}, "Cara membayar");
         // The sentence and the list below test the same field: "ke rekening berikut" is written
         // exactly when an account number follows. An empty account sends the payer to the
         // administrator instead.
         h.el("p", {{"class", "mt-1"}}, "Transfer tepat " + p.Total + " " + p.Currency +
                                            (p.ManualAccount.empty() ? std::string(" sesuai arahan admin.")
                                                                     : std::string(" ke rekening berikut:")));
         h.el("dl", {{"class", "mt-2 grid gap-3 md:grid-cols-3"}}, [&] {
           if (!p.ManualBank.empty()) kv(h, "Bank", p.ManualBank);
           if (!p.ManualAccount.empty()) kvCopy(h, "Nomor rekening", p.ManualAccount);
           if (!p.ManualHolder.empty()) kv(h, "Atas nama", p.ManualHolder);
           // The sum is Total, the figure after the discount, and not Amount, which the invoice
           // lists as the subtotal.
           kv(h, "Jumlah", p.Total + " " + p.Currency);
           kvCopy(h, "ID transaksi", p.TransactionID);
         });
         // The transaction id is named in both cases. An empty ManualReference gives the standard
         // instruction with the id in it; a configured text is kept as it is and the id follows in
         // parentheses.
         h.el("p", {{"class", "mt-2"}},
              p.ManualReference.empty()
                  ? "Cantumkan ID transaksi " + p.TransactionID + " di berita transfer."
                  : p.ManualReference + " (ID transaksi: " + p.TransactionID + ")");
         h.el("p", {{"class", Cx{"mt-1 text-xs", kMuted}}},
              "Credit ditambahkan setelah admin mencocokkan transfer dengan transaksi ini.");
       });
}

}  // namespace

void DashboardInvoice(Html h, const InvoicePage& p) {
  const UserTail& t = p.Tail;
  Base(h, "Invoice", [&] {
    Shell(h, "user", "/dashboard/transactions", "Invoice", t.Email, t.Orgs, t.ActiveOrgID, [&] {
      h.el("div", {{"class", "mx-auto max-w-3xl"}}, [&] {
        h.el("div", {{"class", "mb-4 flex flex-wrap items-center justify-between gap-2"}}, [&] {
          h.el("a", {{"href", u(p.BackHref)}, {"class", btnGhostSmall()}}, "← Riwayat transaksi");
          // The checkout button and the manual instructions hang on separate flags, and neither is
          // derived from IsPaid here, so whoever fills the record has to keep the three
          // consistent.
          if (p.HasCheckout) {
            // The payment page opens in a new tab and the invoice stays open; noopener denies that
            // tab a handle to this window.
            h.el("a", {{"href", u(p.CheckoutURL)}, {"target", "_blank"}, {"rel", "noopener"}, {"class", btnPrimary()}},
                 "Bayar sekarang");
          }
        });
        Flash(h, p.Notice, "");
        if (p.HasManual) ManualPayment(h, p);
        h.el("div", {{"class", "rounded-lg border border-[var(--border)] bg-[var(--panel)] p-6"}}, [&] {
          h.el("div", {{"class", "flex flex-wrap justify-between gap-4 border-b border-[var(--border)] pb-4"}}, [&] {
            h.el("div", {{"id", "invoice-issuer"}}, [&] {
              if (!p.IssuerName.empty()) h.el("div", {{"class", "text-lg font-semibold"}}, p.IssuerName);
              // Skips empty text, so an issuer with few details leaves no blank lines.
              const auto detail = [&](const std::string& text) {
                if (!text.empty()) h.el("div", {{"class", Cx{"mono text-xs", kMuted}}}, text);
              };
              detail(p.IssuerAddress);
              detail(p.IssuerEmail);
              detail(p.IssuerPhone);
              // The check has to come before the call: with the prefix added the text is no longer
              // empty, and detail would print a bare "NPWP".
              if (!p.IssuerTaxID.empty()) detail("NPWP " + p.IssuerTaxID);
            });
            h.el("div", {{"class", "text-right"}}, [&] {
              h.el("div", {{"class", kCaption}}, "Invoice");
              h.el("div", {{"class", "mono"}}, p.InvoiceNumber);
              Badge(h, transactionStatusLabel(p.Status), transactionTone(p.Status));
            });
          });
          h.el("dl", {{"class", "mt-4 grid gap-3 md:grid-cols-3"}}, [&] {
            kv(h, "Tanggal terbit", p.CreatedAt);
            // One date takes the place of the other: once there is an activation date, the payment
            // deadline no longer matters and is not shown.
            if (!p.ActivatedAt.empty()) {
              kv(h, "Diaktifkan", p.ActivatedAt);
            } else {
              kv(h, "Batas bayar", p.DueAt);
            }
            kvCopy(h, "Nomor transaksi", p.TransactionID);
          });
          // Only what is known of the buyer; with nothing known the block goes.
          if (!p.BillToName.empty() || !p.BillToEmail.empty()) {
            h.el("div", {{"class", "mt-4 rounded border border-[var(--border)] p-3 text-sm"}, {"id", "invoice-buyer"}},
                 [&] {
                   h.el("div", {{"class", kCaption}}, "Ditagihkan kepada");
                   if (!p.BillToName.empty()) h.el("div", {{"class", "font-medium"}}, p.BillToName);
                   if (!p.BillToEmail.empty()) h.el("div", {}, p.BillToEmail);
                   // pre-line keeps the line breaks typed into the address, which HTML would
                   // otherwise fold into spaces.
                   if (!p.BillToAddress.empty()) h.el("div", {{"class", "whitespace-pre-line"}}, p.BillToAddress);
                   if (!p.BillToTaxID.empty()) h.el("div", {{"class", Cx{"text-xs", kMuted}}}, "NPWP " + p.BillToTaxID);
                   if (!p.BillToPhone.empty()) h.el("div", {{"class", Cx{"text-xs", kMuted}}}, p.BillToPhone);
                 });
          }
          h.el("table", {{"class", "mt-4 w-full text-sm"}}, [&] {
            h.el("thead", {}, [&] {
              h.el("tr", {}, [&] {
                h.el(thTag(), "Deskripsi");
                h.el(thTag(), "Kategori");
                h.el(thTag(), "Credit");
                h.el("th", {{"class", Cx{thClass(), "text-right"}}}, "Nominal");
              });
            });
            h.el("tbody", {}, [&] {
              h.el(rowTag(), [&] {
                h.el("td", {{"class", Cx{tdClass(), "font-medium"}}}, orDash(p.Title));
                h.el(tdTag(), gatewayCategoryLabel(p.Category));
                h.el(tdTag(), orDash(p.CreditAmount));
                h.el("td", {{"class", Cx{tdClass(), "mono text-right"}}}, p.Amount + " " + p.Currency);
              });
            });
          });
          h.el("dl", {{"class", "mt-4 ml-auto grid max-w-xs gap-1 text-sm"}}, [&] {
            // One row of the totals, label left and value right; extra adds classes to the row,
            // used for the rule and weight of the total.
            auto line = [&](std::string_view label, const std::string& value, std::string_view extra) {
              h.el("div", {{"class", Cx{"flex justify-between gap-4", extra}}}, [&] {
                h.el("dt", {{"class", kMuted}}, label);
                h.el("dd", {{"class", "mono"}}, value);
              });
            };
            line("Subtotal", p.Amount + " " + p.Currency, "");
            // The minus sign is added here, so Discount has to come without one. An Amount of
            // 100.000, a Discount of 10.000 and a Total of 90.000 are printed as given; nothing
            // checks that they add up.
            if (p.HasDiscount) line("Diskon", "− " + p.Discount + " " + p.Currency, "");
            line("Total", p.Total + " " + p.Currency, "tnum border-t border-[var(--border)] pt-1 font-semibold");
          });
          // A provider name or a reference opens this block; SuccessSource is printed inside it
          // but does not open it alone.
          if (!p.ProviderName.empty() || p.HasProviderRef) {
            h.el("div", {{"class", "mt-4"}}, [&] {
              h.el("div", {{"class", kCaption}}, "Pembayaran");
              h.el("dl", {{"class", "mt-2 grid gap-3 md:grid-cols-2"}}, [&] {
                kv(h, "Gateway", orDash(p.ProviderName));
                if (p.HasProviderRef) kv(h, "Referensi", p.ProviderRef);
                if (!p.SuccessSource.empty()) kv(h, "Sumber aktivasi", successSourceLabel(p.SuccessSource));
              });
            });
          }
          // The warning follows IsPaid and not the status text, which is quoted just to tell the
          // reader where the payment stands.
          if (!p.IsPaid) {
            h.el("p", {{"class", "mt-4 rounded border border-[var(--color-status-warn)] p-2 text-xs text-[var(--color-status-warn)]"}},
                 "Halaman ini belum menjadi bukti pembayaran. Transaksi berstatus " +
                     std::string(transactionStatusLabel(p.Status)) + ".");
          }
        });
      });
    });
  });
}

}  // namespace qv::views
