/*
 * Writes the tables shared by the admin overview and metrics pages, along with the window links,
 * the bypass banner and two label lookups. The table functions follow one path: an empty span
 * yields a short message and an early return, and otherwise AdminTable writes the frame and calls
 * back for the rows. Cells go through Td or the shared cell tag, so spacing is set in one place.
 * Headings and cells are matched only by position, so both lists must change together. No state is
 * kept between calls, and rows are drawn in the order given, without sorting.
 */
#include "views/adminops/admin_metrics_tables.hpp"

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/icons.hpp"
#include "views/topup_card.hpp"

namespace qv::views {
namespace {

constexpr std::string_view kMono = "mono text-xs";
// Used for times and cooldowns, which would be hard to read if broken over two lines; the table
// frame scrolls sideways instead.
constexpr std::string_view kMonoNoWrap = "mono whitespace-nowrap text-xs";

// Adds the given classes to the common cell classes, so callers pass only what differs. It takes
// plain text; cells that hold a badge, a link or two lines open their own element.
void Td(Html h, std::string_view cls, std::string_view text) {
  h.el("td", {{"class", Cx{tdClass(), cls}}}, text);
}

}  // namespace

void IncidentTable(Html h, std::span<const IncidentRow> rows) {
  if (rows.empty()) {
    h.el("p", {{"class", mutedXsClass()}}, "Tidak ada insiden pada jendela ini.");
    return;
  }
  AdminTable(h, {"Model", "Hasil", "Jumlah", "Failover", "Terakhir"}, [&] {
    for (const auto& r : rows) {
      h.el(rowTag(), [&] {
        h.el(tdTag(), [&] {
          h.el("div", {}, r.DisplayName);
          h.el("div", {{"class", monoMutedClass()}}, r.ModelSlug);
        });
        // The badge text comes from the prepared label but its colour from the stored outcome, so
        // rewording a label cannot change the tone.
        h.el(tdTag(), [&] { Badge(h, r.OutcomeLabel, outcomeTone(r.Outcome)); });
        Td(h, kMono, fmtInt64Text(r.Count));
        Td(h, kMono, fmtInt64Text(r.Failovers));
        Td(h, kMonoNoWrap, r.LastSeen);
      });
    }
  });
}

void ApiErrorTable(Html h, std::span<const ApiErrorRow> rows) {
  if (rows.empty()) {
    h.el("p", {{"class", mutedXsClass()}}, "Tidak ada galat API pada jendela ini.");
    return;
  }
  AdminTable(h, {"Model", "Kode", "Jumlah", "Terakhir"}, [&] {
    for (const auto& r : rows) {
      h.el(rowTag(), [&] {
        Td(h, kMono, r.ModelSlug);
        // The readable label stands above the raw error type. ErrorCode is not printed, so two
        // rows that differ only in their code can look alike here.
        h.el(tdTag(), [&] {
          h.el("div", {{"class", "text-xs"}}, r.Label);
          h.el("div", {{"class", monoMutedClass()}}, r.ErrorType);
        });
        Td(h, kMono, fmtInt64Text(r.Count));
        Td(h, kMonoNoWrap, r.LastSeen);
      });
    }
  });
}

void ViolationTierTable(Html h, std::span<const ViolationTierRow> rows) {
  if (rows.empty()) {
    h.el("p", {{"class", mutedXsClass()}}, "Tidak ada pelanggaran pada jendela ini.");
    return;
  }
  AdminTable(h, {"Tier", "Pelanggaran", "Pengguna"}, [&] {
    for (const auto& r : rows) {
      h.el(rowTag(), [&] {
        // Every tier gets the same warning tone; the tiers are told apart by label only.
        h.el(tdTag(), [&] { Badge(h, r.Label, "warn"); });
        Td(h, kMono, fmtInt64Text(r.Count));
        Td(h, kMono, fmtInt64Text(r.Users));
      });
    }
  });
}

void ViolationTable(Html h, std::span<const ViolationRow> rows, bool showUser) {
  if (rows.empty()) {
    EmptyState(h, "Belum ada pelanggaran rate limit.", "");
    return;
  }
  // The row writer is kept in a variable because both heading lists below use it. It captures by
  // reference, so it must run before this function returns.
  auto body = [&] {
    for (const auto& r : rows) {
      h.el(rowTag(), [&] {
        // This test and the one that picks the headings must agree: six cells with the user
        // column, five without. If only one changed, the cells would stand under the wrong
        // headings.
        if (showUser) {
          h.el(tdTag(), [&] {
            h.el("a", {{"href", u("/admin/users/" + r.UserID)}, {"class", "hover:underline"}}, r.UserEmail);
            if (!r.UserName.empty()) h.el("div", {{"class", monoMutedClass()}}, r.UserName);
          });
        }
        Td(h, kMonoNoWrap, r.CreatedAt);
        h.el(tdTag(), [&] { Badge(h, r.Tier, "warn"); });
        // The limit comes first and the counted requests second, as in the heading: a limit of 75
        // with 80 counted reads "75 / 80".
        Td(h, kMono, fmtInt64(r.LimitPerMinute) + " / " + fmtInt64(r.WindowCount));
        h.el("td", {{"class", Cx{tdClass(), kMonoNoWrap}}}, [&] {
          h.el("div", {}, fmtInt64(r.CooldownSeconds) + "s");
          h.el("div", {{"class", "text-[10px] text-[var(--fg-muted)]"}}, "sampai " + r.CooldownUntil);
        });
        Td(h, kMono, r.OriginLabel);
      });
    }
  };
  if (showUser) {
    AdminTable(h, {"Pengguna", "Waktu", "Tier", "Batas / terhitung", "Cooldown", "Asal"}, body);
  } else {
    AdminTable(h, {"Waktu", "Tier", "Batas / terhitung", "Cooldown", "Asal"}, body);
  }
}

void SalesTable(Html h, std::span<const SalesRow> rows) {
  if (rows.empty()) {
    EmptyState(h, "Belum ada transaksi pada jendela ini.", "");
    return;
  }
  AdminTable(h, {"Currency", "Status", "Jumlah", "Nilai bersih"}, [&] {
    for (const auto& r : rows) {
      h.el(rowTag(), [&] {
        Td(h, kMono, r.Currency);
        // As with incidents, the stored status sets the colour and the prepared label gives the
        // text.
        h.el(tdTag(), [&] { Badge(h, r.StatusLabel, transactionTone(r.Status)); });
        Td(h, kMono, intStr(r.Count));
        Td(h, kMono, r.NetLabel);
      });
    }
  });
}

void AccountUsageTable(Html h, std::span<const AccountUsageRow> rows) {
  if (rows.empty()) {
    EmptyState(h, "Belum ada pemakaian akun pada jendela ini.", "");
    return;
  }
  AdminTable(h, {"Akun", "Request", "Token (in/out)", "Pendapatan", "Estimasi biaya", "Margin", "Durasi rata-rata"}, [&] {
    for (const auto& r : rows) {
      h.el(rowTag(), [&] {
        h.el(tdTag(), [&] {
          // The link wraps icon and name together, so both lead to the account's admin page; the
          // architecture line stays outside it.
          h.el("a", {{"href", u("/admin/accounts/" + r.ID)}, {"class", "flex items-center gap-2 hover:underline"}},
               [&] {
                 h.el("span", {{"class", "text-[var(--fg-muted)]"}}, [&] { ModelIcon(h, r.Icon, "h-4 w-4"); });
                 h.text(" ");
                 h.el("span", {{"class", "font-medium"}}, r.Name);
               });
          h.el("div", {{"class", monoMutedClass()}}, r.Architecture);
        });
        h.el("td", {{"class", Cx{tdClass(), kMono}}}, [&] {
          h.text(fmtInt64Text(r.Requests));
          h.text(" ");
          // BYOK requests and failures are shown as extra lines only from 1 upwards, so an account
          // with 40 requests and neither of them shows just the 40.
          if (r.ByokRequests >= 1) {
            h.el("div", {{"class", "text-[11px] text-[var(--fg-muted)]"}}, fmtInt64(r.ByokRequests) + " BYOK");
          }
          if (r.Failures >= 1) {
            h.el("div", {{"class", "text-[11px] text-[var(--color-status-danger)]"}}, fmtInt64(r.Failures) + " gagal");
          }
        });
        Td(h, kMono, fmtInt64(r.TokensIn) + " / " + fmtInt64(r.TokensOut));
        Td(h, kMono, r.CreditsUSD);
        // The cost is muted to set the estimate apart from the revenue and margin beside it.
        Td(h, "mono text-xs text-[var(--fg-muted)]", r.CostUSD);
        Td(h, kMono, r.MarginUSD);
        Td(h, kMono, r.AvgDuration);
      });
    }
  });
}

void TopUserTable(Html h, std::span<const TopUserRow> rows) {
  if (rows.empty()) {
    EmptyState(h, "Belum ada pemakaian pengguna pada jendela ini.", "");
    return;
  }
  AdminTable(h, {"Pengguna", "Request", "Token", "Credit"}, [&] {
    for (const auto& r : rows) {
      h.el(rowTag(), [&] {
        h.el(tdTag(), [&] {
          h.el("a", {{"href", u("/admin/users/" + r.ID)}, {"class", "hover:underline"}}, r.Email);
          h.el("div", {{"class", monoMutedClass()}}, r.Name + " · " + r.RoleLabel);
        });
        Td(h, kMono, fmtInt64Text(r.Requests));
        Td(h, kMono, fmtInt64Text(r.Tokens));
        Td(h, kMono, r.CreditsUSD);
      });
    }
  });
}

void windowLink(Html h, std::string_view base, std::string_view key, std::string_view label,
                std::string_view current) {
  // The comparison is exact. With current "24h", the key "24h" becomes plain text and "7d" a link
  // to "/admin/metrics?window=7d" when base is "/admin/metrics". If current matches no key, every
  // choice stays a link and none is highlighted.
  if (key == current) {
    h.el("span", {{"class", "rounded bg-[var(--border)] px-2 py-1 text-xs font-medium"}}, label);
    return;
  }
  h.el("a",
       {{"href", u(std::string(base) + "?window=" + std::string(key))},
        {"class", "rounded border border-[var(--border)] px-2 py-1 text-xs text-[var(--fg-muted)] "
                  "hover:bg-[var(--border)]"}},
       label);
}

// The tail is appended directly after the address, so the caller must supply any leading blank or
// closing punctuation.
void AdminBypassBanner(Html h, std::string_view email, std::string_view tail) {
  h.el("div",
       {{"class", "mb-4 rounded border border-dashed border-[var(--color-status-warn)] px-4 py-2 text-xs "
                  "text-[var(--color-status-warn)]"}},
       [&] {
         h.text("DEV_AUTH_BYPASS aktif — request dianggap login sebagai ");
         h.text(email);
         h.text(tail);
       });
}

// The comparison is case-sensitive, so "success" is returned as it is. Returning unknown statuses
// unchanged keeps a newly added one visible instead of blank.
std::string txStatusLabel(std::string_view status) {
  if (status == "PENDING") return "Menunggu bayar";
  if (status == "CHECKING") return "Diperiksa";
  if (status == "SUCCESS") return "Sukses";
  if (status == "FAILED") return "Gagal";
  if (status == "ADMIN_REVIEW") return "Perlu tinjauan admin";
  if (status == "REFUNDED") return "Dana dikembalikan";
  return std::string(status);
}

std::string LabelOrigin(std::string_view origin) {
  // Only this origin needs a different spelling; "API" already reads as it should and falls
  // through to the return below.
  if (origin == "DASHBOARD") return "Dashboard";
  return std::string(origin);
}

}  // namespace qv::views
