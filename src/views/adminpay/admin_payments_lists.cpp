/*
 * Draws three administrator pages: the transaction list, the review queue and the webhook log.
 * Each takes its own page value with rows and totals already prepared, and nests its content in
 * Base, Shell and Flash in that order. The two webhook functions turn a raw status into the label
 * and badge tone that the log uses. The review queue holds this file's only forms; its three
 * decisions for a transaction share one address and differ in a hidden field.
 */
#include "views/adminpay/admin_payments_lists.hpp"

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/pager.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

constexpr std::string_view kMuted = "text-[var(--fg-muted)]";
// Three cards to a row on medium screens and five on large ones; further cards wrap onto the next
// row.
constexpr std::string_view kStatGrid = "mb-4 grid gap-3 md:grid-cols-3 lg:grid-cols-5";

}  // namespace

// Known statuses give string literals, but an unknown one is returned as the very view passed in,
// so it stays visible on the page. The result is then valid only as long as the caller's text,
// which here belongs to the page value.
std::string_view webhookStatusLabel(std::string_view status) noexcept {
  if (status == "PROCESSED") return "Diproses";
  if (status == "DUPLICATE") return "Ganda";
  if (status == "INVALID_SIGNATURE") return "Tanda tangan tidak valid";
  if (status == "IGNORED") return "Diabaikan";
  if (status == "LATE_PAID") return "Dibayar telat";
  return status;
}

// Matches the exact uppercase status. IGNORED and unknown statuses fall through to the empty tone,
// so a new status that deserves attention needs a line here as well as in webhookStatusLabel.
std::string_view webhookTone(std::string_view status) noexcept {
  if (status == "PROCESSED") return "success";
  if (status == "DUPLICATE" || status == "LATE_PAID") return "warn";
  if (status == "INVALID_SIGNATURE") return "danger";
  return "";
}

// The count cards and the filter links come from two separate lists, Stats and Statuses, so a
// status may appear in one without the other.
void AdminTransactions(Html h, const AdminTransactionsPage& p) {
  Base(h, "Transaksi", [&] {
    Shell(h, "admin", "/admin/transactions", "Transaksi", p.Tail.Header.Email, {}, "", [&] {
      Flash(h, p.Tail.Notice, p.Tail.Error);
      h.el("div", {{"class", kStatGrid}}, [&] {
        for (const auto& s : p.Stats) {
          StatCard(h, transactionStatusLabel(s.Status), intStr(s.Total), "transaksi");
        }
      });
      h.el("div", {{"class", "mb-4 flex flex-wrap gap-2"}}, [&] {
        for (const auto& s : p.Statuses) {
          // The link carries the raw status in its query, while the reader sees the translated
          // label. Translating the query value too would change what the filter receives.
          h.el("a", {{"href", u("/admin/transactions?status=" + s)}, {"class", btnGhostSmall()}},
               transactionStatusLabel(s));
        }
        // Leaves the status out of the address, which is the way back from a filtered list.
        h.el("a", {{"href", "/admin/transactions"}, {"class", btnGhostSmall()}}, "Semua");
      });
      Card(h, "Daftar transaksi", [&] {
        TransactionTable(h, p.Rows, true);
        Pager(h, p.Pager);
      });
    });
  });
}

// Draws the whole of p.Rows without a pager, one bordered block per transaction with its facts on
// top and the three possible decisions below.
void AdminReview(Html h, const AdminReviewPage& p) {
  Base(h, "Review transaksi", [&] {
    Shell(h, "admin", "/admin/review", "Review transaksi", p.Tail.Header.Email, {}, "", [&] {
      Flash(h, p.Tail.Notice, p.Tail.Error);
      Card(h, "Antrian admin_review", [&] {
        // The return leaves only the card's body; the card and the page frame around it are still
        // completed by their own calls.
        if (p.Rows.empty()) {
          h.el("p", {{"class", Cx{"text-sm", kMuted}}}, "Tidak ada transaksi menunggu keputusan.");
          return;
        }
        h.el("div", {{"class", "flex flex-col gap-4"}}, [&] {
          for (const auto& r : p.Rows) {
            // Built once for the three forms of this row, for example /admin/review/t1/resolve for
            // the ID "t1". Since the address is the same, the hidden resolution value is all that
            // tells the decisions apart.
            const SafeURL action = u("/admin/review/" + r.ID + "/resolve");
            h.el("div", {{"class", "rounded-lg border border-[var(--border)] p-4"}}, [&] {
              h.el("div", {{"class", "mb-3 flex flex-wrap items-start justify-between gap-2"}}, [&] {
                h.el("div", {}, [&] {
                  h.el("div", {{"class", Cx{"mono text-xs", kMuted}}}, r.ID);
                  h.el("div", {{"class", "font-medium"}}, r.PackageTitle + " · " + r.Amount + " " + r.Currency);
                  h.el("div", {{"class", Cx{"text-xs", kMuted}}}, r.UserEmail + " · dibuat " + r.CreatedAt);
                });
                h.el("div", {{"class", "flex gap-1"}}, [&] {
                  // The tone is fixed, whatever the status, and a late payment adds a second
                  // badge.
                  Badge(h, transactionStatusLabel(r.Status), "warn");
                  if (r.LateArrival) Badge(h, "pembayaran telat", "warn");
                });
              });
              h.el("div", {{"class", "grid gap-3 lg:grid-cols-3"}}, [&] {
                h.el("form", {{"method", "post"}, {"action", action}, {"class", "flex flex-col gap-2"}}, [&] {
                  h.leaf("input", {{"type", "hidden"}, {"name", "resolution"}, {"value", "FORCE_ACTIVATE"}});
                  h.el("div", {{"class", "text-sm font-medium"}}, "Aktifkan paksa");
                  // The reason starts empty and without a message in all three forms, because
                  // AdminReviewPage carries neither form values nor field errors. What went wrong
                  // with a decision can be told only through Flash at the top.
                  TextField(h, "Alasan", "reason", "", "", "Wajib. Tercatat di audit.");
                  h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Force activate");
                });
                h.el("form", {{"method", "post"}, {"action", action}, {"class", "flex flex-col gap-2"}}, [&] {
                  h.leaf("input", {{"type", "hidden"}, {"name", "resolution"}, {"value", "SWITCH_PACKAGE"}});
                  h.el("div", {{"class", "text-sm font-medium"}}, "Alihkan paket");
                  h.el("label", {{"class", "block"}}, [&] {
                    h.el("span", {{"class", "mb-1 block text-xs tracking-wider text-[var(--fg-muted)] uppercase"}},
                         "Paket tujuan");
                    // Every row offers the same p.Packages. There is no blank option, so the
                    // browser preselects the first package until the administrator picks another.
                    h.el("select", {{"name", "package_id"}, {"class", inputClass("")}}, [&] {
                      for (const auto& pk : p.Packages) h.el("option", {{"value", pk.ID}}, pk.Label);
                    });
                  });
                  TextField(h, "Alasan", "reason", "", "", "Wajib.");
                  h.el("button", {{"type", "submit"}, {"class", btnGhostSmall()}}, "Switch package");
                });
                h.el("form", {{"method", "post"}, {"action", action}, {"class", "flex flex-col gap-2"}}, [&] {
                  h.leaf("input", {{"type", "hidden"}, {"name", "resolution"}, {"value", "REFUND_MANUAL"}});
                  h.el("div", {{"class", "text-sm font-medium"}}, "Refund manual");
                  // The hint warns that the money is returned outside the system, and accordingly
                  // the button speaks of marking the refund.
                  TextField(h, "Alasan", "reason", "", "", "Wajib. Refund dilakukan di luar sistem.");
                  h.el("button", {{"type", "submit"}, {"class", btnDangerSmall()}}, "Tandai refund");
                });
              });
            });
          }
        });
      });
    });
  });
}

void AdminWebhooks(Html h, const AdminWebhooksPage& p) {
  Base(h, "Log webhook", [&] {
    Shell(h, "admin", "/admin/webhooks", "Log webhook", p.Tail.Header.Email, {}, "", [&] {
      Flash(h, p.Tail.Notice, p.Tail.Error);
      h.el("div", {{"class", kStatGrid}}, [&] {
        for (const auto& s : p.Stats) StatCard(h, webhookStatusLabel(s.Status), intStr(s.Total), "event");
      });
      Card(h, "Event terbaru", [&] {
        // An if and else instead of an early return, because the pager after them has to be drawn
        // for an empty page as well.
        if (p.Rows.empty()) {
          EmptyState(h, "Belum ada webhook masuk.", "");
        } else {
          h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
            h.el("table", {{"class", "w-full text-sm"}}, [&] {
              h.el("thead", {}, [&] {
                h.el("tr", {}, [&] {
                  // Six headings for the six cells of each row below; the order must stay the same
                  // in both.
                  for (std::string_view th : {"Waktu", "Provider", "Event", "Status", "Transaksi", "Catatan"}) {
                    h.el(thTag(), th);
                  }
                });
              });
              h.el("tbody", {}, [&] {
                for (const auto& r : p.Rows) {
                  h.el(rowTag(), [&] {
                    h.el("td", {{"class", Cx{tdClass(), "mono text-xs", kMuted}}}, r.ReceivedAt);
                    h.el("td", {{"class", Cx{tdClass(), "text-xs"}}}, r.Provider);
                    h.el(tdTag(), [&] {
                      h.el("div", {{"class", "mono text-xs"}}, r.EventID);
                      h.el("div", {{"class", Cx{"text-xs", kMuted}}}, r.Type);
                    });
                    // Label and tone come from the same raw status: INVALID_SIGNATURE gives "Tanda
                    // tangan tidak valid" in the danger tone.
                    h.el(tdTag(), [&] { Badge(h, webhookStatusLabel(r.Status), webhookTone(r.Status)); });
                    // An event may have no transaction and no error text, so both of these cells
                    // go through orDash instead of staying blank.
                    h.el("td", {{"class", Cx{tdClass(), "mono text-xs", kMuted}}}, orDash(r.TransactionID));
                    h.el("td", {{"class", Cx{tdClass(), "text-xs", kMuted}}}, orDash(r.ErrorMessage));
                  });
                }
              });
            });
          });
        }
        Pager(h, p.Pager);
      });
    });
  });
}

}  // namespace qv::views
