/*
 * Renders the form for buying credit and the list of payment transactions. For the form, the
 * server writes the markup with Alpine expressions in its attributes, and topupConfigJSON hands
 * the amounts, limits and gateways to the qvlTopup component through data-config. Clicks on the
 * tiles change that component's state, and hidden inputs bound to it carry the currency and amount
 * into the post. The compact flag picks between two layouts of the same form and runs through
 * nearly every helper. The table is independent of this: it turns stored codes into labels and
 * shows the actions a row's flags allow.
 */
#include "views/topup_card.hpp"

#include <boost/json.hpp>

#include <array>
#include <utility>

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/pager.hpp"

namespace qv::views {
namespace {

constexpr std::string_view kMuted = "text-[var(--fg-muted)]";

// The views point at string literals, so labels and tones taken from a row stay valid for the
// whole run of the program.
struct StatusText {
  std::string_view status, label, tone;
};
// The size must match the number of rows. A row too many does not compile, but a row too few
// leaves an empty one at the end, which an empty status would then match.
constexpr std::array<StatusText, 6> kStatuses{{
    {"PENDING", "Menunggu bayar", "warn"},
    {"CHECKING", "Diperiksa", "warn"},
    {"SUCCESS", "Berhasil", "success"},
    {"FAILED", "Gagal", "danger"},
    {"ADMIN_REVIEW", "Review admin", "warn"},
    {"REFUNDED", "Dana dikembalikan", "danger"},
}};

// Compares exactly, including case, so "pending" is not found. Callers must handle the null
// result, which stands for a status the table does not list.
const StatusText* Find(std::string_view status) noexcept {
  for (const auto& s : kStatuses) {
    if (s.status == status) return &s;
  }
  return nullptr;
}

constexpr std::int64_t kCompactCap = 100000000;

std::string Num(std::int64_t n) { return std::to_string(n); }

// Sends the raw integers, in list order, rather than the formatted labels, because the browser
// compares them with the amount as numbers.
boost::json::array PresetsJSON(const std::vector<TopupNominal>& list) {
  boost::json::array a;
  for (const auto& n : list) a.emplace_back(n.Raw);
  return a;
}

// Falls back to the provider's code when there is no display name: a provider "pay1" without a
// name and with currency "BOTH" reads "pay1 · IDR/USD". A currency outside the three known values
// adds nothing to the name.
std::string GatewayLabel(const GatewayOption& g) {
  std::string name = g.DisplayName.empty() ? g.Provider : g.DisplayName;
  if (g.Currency == "IDR") return name + " · IDR";
  if (g.Currency == "USD") return name + " · USD";
  if (g.Currency == "BOTH") return name + " · IDR/USD";
  return name;
}

// The templates in GatewayField read g.provider, g.name and g.label, so these keys have to be
// renamed in both places. The compact pills show the short name, the select shows the label with
// its currency.
boost::json::array GatewaysJSON(const std::vector<GatewayOption>& list) {
  boost::json::array a;
  for (const auto& g : list) {
    boost::json::object o;
    o["provider"] = g.Provider;
    o["name"] = g.DisplayName.empty() ? g.Provider : g.DisplayName;
    o["label"] = GatewayLabel(g);
    o["currency"] = g.Currency;
    a.emplace_back(std::move(o));
  }
  return a;
}

// The result carries its own single quotes because it is pasted into a JavaScript expression as a
// string literal; without them the browser would try to evaluate the class names.
std::string_view Selected(bool compact) {
  return compact ? "'border-[var(--accent)] bg-[var(--accent)]/10 text-[var(--accent)]'"
                 : "'border-[var(--accent)] bg-[var(--accent)]/10'";
}
std::string_view Unselected(bool compact) {
  return compact ? "'border-[var(--border)] text-[var(--fg-muted)]'" : "'border-[var(--border)]'";
}

}  // namespace

// An unlisted status is returned as it came, so a new one still shows something: "PENDING" gives
// "Menunggu bayar", an unlisted "EXPIRED" gives "EXPIRED". In that case the result is a view of
// the argument and must not outlive it.
std::string_view transactionStatusLabel(std::string_view status) noexcept {
  const auto* s = Find(status);
  return s != nullptr ? s->label : status;
}

// Gives an empty tone for an unlisted status, so its badge shows the raw status without one of the
// table's tones.
std::string_view transactionTone(std::string_view status) noexcept {
  const auto* s = Find(status);
  return s != nullptr ? s->tone : std::string_view();
}

// A category outside the three is returned unchanged, as a view of the argument; the same holds
// for successSourceLabel below.
std::string_view gatewayCategoryLabel(std::string_view category) noexcept {
  if (category == "DOMESTIC") return "IDR";
  if (category == "INTERNATIONAL") return "USD";
  if (category == "MANUAL") return "transfer manual, admin mengonfirmasi";
  return category;
}

std::string_view successSourceLabel(std::string_view source) noexcept {
  if (source == "GATEWAY") return "via gateway";
  if (source == "ADMIN_BYPASS") return "via admin";
  return source;
}

// Builds the test that tells whether a tile is the chosen one. For 50000 and "IDR" it compares
// currency with the quoted code and amount with 50000. The amount is written as plain digits,
// because a separator would break the expression, and === means the component must hold it as a
// number, not as text.
std::string topupMatchExpr(std::int64_t amount, std::string_view currency) {
  return "currency === " + jsQuote(currency) + " && amount === " + Num(amount);
}

// Joins the test and the two quoted class lists into one conditional expression, as in "isCustom ?
// '…' : '…'". The test goes in without parentheses. That works for topupMatchExpr because && binds
// tighter than the question mark; a test with a conditional of its own would have to bring its own
// parentheses.
std::string topupChoiceClass(std::string_view cond, bool compact) {
  return std::string(cond) + " ? " + std::string(Selected(compact)) + " : " + std::string(Unselected(compact));
}

// The fixed half of a tile's classes: it sets a border but no border colour, which comes from
// topupChoiceClass and changes with the choice. A colour added here would compete with that one.
std::string_view topupChoiceBase(bool compact) {
  return compact ? "relative cursor-pointer text-center border rounded-full px-2 py-1 text-xs font-medium"
                 : "relative cursor-pointer text-center border rounded-lg px-2 py-2";
}
std::string_view topupCurrencyBase(bool compact) {
  return compact ? topupChoiceBase(true) : "relative cursor-pointer text-center border rounded-lg px-4 py-2";
}
std::string_view topupLabelClass(bool compact) {
  return compact ? "text-[10px] uppercase tracking-wider text-[var(--fg-muted)]"
                 : "text-xs uppercase tracking-wider text-[var(--fg-muted)]";
}
std::string_view topupInputClass(bool compact) {
  return compact ? "w-full rounded border border-[var(--border)] bg-[var(--bg)] px-2 py-1 text-sm "
                   "focus:border-[var(--accent)] focus:outline-none"
                 : inputClass("");
}
std::string_view topupFormClass(bool compact) { return compact ? "flex flex-col gap-2" : "flex flex-col gap-4"; }
std::string_view topupCurrencyGridClass(bool compact) {
  return compact ? "grid grid-cols-2 gap-1" : "grid grid-cols-2 gap-2";
}
// Tiles wide enough for the longest preset on one line ("1.000.000 IDR"):
// one column in the narrow card of the overview, two on a phone.
std::string_view topupNominalGridClass(bool compact) {
  // Two compact tiles need 7.5 + 0.25 + 7.5 = 15.25rem of width, the larger ones 8.5 + 0.5 + 8.5 =
  // 17.5rem; below that the grid falls back to one column.
  return compact ? "grid grid-cols-[repeat(auto-fill,minmax(7.5rem,1fr))] gap-1"
                 : "grid grid-cols-[repeat(auto-fill,minmax(8.5rem,1fr))] gap-2";
}
std::string_view topupPreviewClass(bool compact) {
  return compact ? "flex flex-wrap items-center justify-between gap-2 rounded border border-[var(--border)] "
                   "bg-[var(--bg)] p-2"
                 : "flex flex-wrap items-center justify-between gap-3 rounded-lg border border-[var(--border)] "
                   "bg-[var(--bg)] p-3";
}

// Describes the starting state and the limits for the browser component. The card starts in USD
// just when USD is the sole enabled currency; with both enabled it starts in IDR. The starting
// amount follows the same choice, so it belongs to the starting currency.
std::string topupConfigJSON(const TopupCardData& d) {
  const bool usd = !d.IDREnabled && d.USDEnabled;
  boost::json::object c;
  c["currency"] = usd ? "USD" : "IDR";
  c["amount"] = usd ? d.USDDefault : d.IDRDefault;
  c["compact"] = d.Compact;
  // The compact card's typed amount stops at a hundred million.
  c["cap"] = d.Compact ? kCompactCap : 0;
  c["idrPerUsd"] = d.IdrPerUsd;
  // Limits, defaults and presets go out for both currencies, whichever is enabled, so the
  // component has the figures at hand when the buyer switches and needs no further request.
  c["idrMin"] = d.IDRMin;
  c["idrMax"] = d.IDRMax;
  c["usdMin"] = d.USDMin;
  c["usdMax"] = d.USDMax;
  c["idrDefault"] = d.IDRDefault;
  c["usdDefault"] = d.USDDefault;
  c["idrPresets"] = PresetsJSON(d.IDRNominals);
  c["usdPresets"] = PresetsJSON(d.USDNominals);
  c["gateways"] = GatewaysJSON(d.Gateways);
  return boost::json::serialize(c);
}

namespace {

// The label wraps a radio button that is hidden from view but still reachable by keyboard; a click
// on the tile clicks the radio, which calls pick with the raw amount. The highlight and the
// checked state come from the same expression, so they cannot disagree. The radio has no value of
// its own: the amount that counts is in the hidden input of the form.
void NominalCard(Html h, const TopupNominal& n, std::string_view currency, bool compact) {
  const std::string cls = topupChoiceClass(topupMatchExpr(n.Raw, currency), compact);
  // One body serves both layouts. It captures the parameters by reference, so it has to be used
  // before this function returns.
  auto body = [&] {
    h.leaf("input", {{"type", "radio"},
                     {"name", "nominal_choice"},
                     {"class", "sr-only"},
                     {":checked", topupMatchExpr(n.Raw, currency)},
                     {"@click", "pick(" + Num(n.Raw) + ")"}});
    // The amount as every payment amount reads ("1.000.000 IDR"); the code
    // may wrap below a long amount rather than leave the tile.
    if (compact) {
      h.el("span", {{"class", "mono break-words"}}, n.Label);
    } else {
      h.el("span", {{"class", "mono block text-sm break-words"}}, n.Label);
      h.el("span", {{"class", "block text-xs text-[var(--fg-muted)]"}}, n.Credit);
    }
  };
  if (compact) {
    // The small tile has no line for the credit, so the short form of it goes into the tooltip.
    h.el("label", {{"class", topupChoiceBase(true)}, {":class", cls}, {"title", n.CreditShort}}, body);
  } else {
    h.el("label", {{"class", topupChoiceBase(false)}, {":class", cls}}, body);
  }
}

// Holds no radio button, so it posts nothing; it moves the buyer on to the amount box and lights
// up while isCustom is true. It is written once per currency grid, at the end of the presets.
void CustomCard(Html h, bool compact) {
  const std::string cls = topupChoiceClass("isCustom", compact);
  if (compact) {
    h.el("label",
         {{"class", topupChoiceBase(true)}, {":class", cls}, {"@click", "focusCustom()"}, {"title", "Isi nominal sendiri"}},
         [&] { h.el("span", {{"class", "mono"}}, "Custom"); });
  } else {
    h.el("label", {{"class", topupChoiceBase(false)}, {":class", cls}, {"@click", "focusCustom()"}}, [&] {
      h.el("span", {{"class", "block text-sm"}}, "Custom");
      h.el("span", {{"class", "block text-xs text-[var(--fg-muted)]"}}, "isi sendiri");
    });
  }
}

// The typed amount takes a detour: the box has no name, so it is not posted itself, but onInput
// passes the typing to the component, whose amount fills the hidden input. The compact card
// reports a range error beside the caption; the full one states the allowed range below the box
// instead.
void CustomAmount(Html h, const TopupCardData& d) {
  h.el("label", {{"class", "flex flex-col gap-1"}}, [&] {
    if (d.Compact) {
      h.el("span", {{"class", "flex items-center justify-between text-xs text-[var(--fg-muted)]"}}, [&] {
        h.el("span", {}, "Nominal lain (isi sendiri)");
        h.el("span",
             {{"class", "text-[var(--color-status-danger)]"}, {"x-show", "rangeError !== ''"}, {"x-cloak", true},
              {"x-text", "rangeError"}});
      });
    } else {
      h.el("span", {{"class", "text-xs text-[var(--fg-muted)]"}}, "Nominal lain (isi sendiri)");
    }
    h.el("span", {{"class", "flex items-center gap-2"}}, [&] {
      // A text box rather than a number box, because it shows the component's display text, which
      // need not be bare digits; inputmode still brings up the digit keyboard on phones. The x-ref
      // must stay unique in the form, so this helper may be called once per card.
      h.leaf("input", {{"x-ref", "amountInput"},
                       {"type", "text"},
                       {"inputmode", "numeric"},
                       {"autocomplete", "off"},
                       {":value", "display"},
                       {"@input", "onInput($event)"},
                       {"class", Cx{topupInputClass(d.Compact), "mono min-w-0 flex-1"}}});
      h.el("span", {{"class", "mono"}, {"x-text", "currency"}});
    });
  });
  if (!d.Compact) {
    h.el("p", {{"class", "text-xs text-[var(--fg-muted)]"}}, [&] {
      h.text("Rentang ");
      h.el("span", {{"class", "mono"}, {"x-text", "minText"}});
      h.text("–");
      h.el("span", {{"class", "mono"}, {"x-text", "maxText"}});
      h.text(".");
    });
  }
}

void GatewayField(Html h, const TopupCardData& d) {
  // With no gateways the field is left out altogether, and the form posts no provider.
  if (d.Gateways.empty()) return;
  if (d.Compact) {
    h.el("div", {{"class", "flex flex-col gap-1"}}, [&] {
      h.el("span", {{"class", topupLabelClass(true)}}, "Gateway pembayaran");
      h.el("div", {{"class", "grid grid-cols-2 gap-1"}}, [&] {
        // Written outside the template below, so the automatic choice is there whatever
        // gatewayOptions holds.
        h.el("label", {{"class", topupChoiceBase(true)}, {":class", topupChoiceClass("provider === ''", true)}}, [&] {
          h.leaf("input", {{"type", "radio"},
                           {"name", "provider"},
                           {"value", ""},
                           {"class", "sr-only"},
                           {":checked", "provider === ''"},
                           {"@click", "provider = ''"}});
          h.text("Otomatis");
        });
        // Alpine repeats the template's content for the entries of gatewayOptions. It needs
        // exactly one root element, here the label, and a distinct key for each entry, so two
        // gateways must not share a provider code. The expressions inside are evaluated in the
        // browser, where g exists.
        h.el("template", {{"x-for", "g in gatewayOptions"}, {":key", "g.provider"}}, [&] {
          h.el("label",
               {{"class", topupChoiceBase(true)}, {":class", topupChoiceClass("provider === g.provider", true)}},
               [&] {
                 h.leaf("input", {{"type", "radio"},
                                  {"name", "provider"},
                                  {"class", "sr-only"},
                                  {":value", "g.provider"},
                                  {":checked", "provider === g.provider"},
                                  {"@click", "provider = g.provider"}});
                 h.el("span", {{"class", "mono"}, {"x-text", "g.name"}});
               });
        });
      });
    });
    return;
  }
  h.el("label", {{"class", "flex flex-col gap-1"}}, [&] {
    h.el("span", {{"class", topupLabelClass(false)}}, "Gateway pembayaran");
    // Here x-model ties the select to the same provider state that the compact pills set by click;
    // the further options are added in the browser from gatewayOptions.
    h.el("select", {{"name", "provider"}, {"x-model", "provider"}, {"class", topupInputClass(false)}}, [&] {
      h.el("option", {{"value", ""}}, "Otomatis (gateway aktif)");
      h.el("template", {{"x-for", "g in gatewayOptions"}, {":key", "g.provider"}},
           [&] { h.el("option", {{":value", "g.provider"}, {"x-text", "g.label"}}); });
    });
    h.el("span", {{"class", "text-xs text-[var(--fg-muted)]"}},
         "Pilih \"Otomatis\" untuk memakai gateway aktif yang melayani mata uang ini.");
  });
}

// The code is placed between quotes by hand, which fits the fixed codes "IDR" and "USD" passed by
// TopupCard; a code containing a quote would break the expression. The click calls setCurrency
// instead of assigning the state, unlike the provider pills. The name shows in the full layout
// only.
void CurrencyTile(Html h, std::string_view code, std::string_view name, bool compact) {
  const std::string cond = "currency === '" + std::string(code) + "'";
  h.el("label", {{"class", topupCurrencyBase(compact)}, {":class", topupChoiceClass(cond, compact)}}, [&] {
    h.leaf("input", {{"type", "radio"},
                     {"name", "currency_choice"},
                     {"class", "sr-only"},
                     {":checked", cond},
                     {"@click", "setCurrency('" + std::string(code) + "')"}});
    if (compact) {
      h.el("span", {{"class", "mono"}}, code);
    } else {
      h.el("span", {{"class", "block font-medium"}}, code);
      h.el("span", {{"class", "block text-xs text-[var(--fg-muted)]"}}, name);
    }
  });
}

}  // namespace

// The component is attached to the form element itself, so the tiles, the amount box, the gateway
// choice and the estimate share one state. Blocks are written in the order the buyer goes through
// them, and c selects the layout throughout.
void TopupCard(Html h, const TopupCardData& d) {
  Card(h, "Isi credit", [&] {
    // Without an enabled currency there is nothing to choose or pay.
    if (!d.IDREnabled && !d.USDEnabled) {
      EmptyState(h, "Belum ada gateway pembayaran aktif. Hubungi admin.", "");
      return;
    }
    const bool c = d.Compact;
    h.el("form",
         {{"method", "post"},
          {"action", u(d.Action)},
          {"class", topupFormClass(c)},
          {"x-data", "qvlTopup"},
          {"data-config", topupConfigJSON(d)}},
         [&] {
           h.leaf("input", {{"type", "hidden"}, {"name", "return"}, {"value", d.ReturnTo}});
           // These two inputs carry the choice to the server. The visible tiles just change the
           // component's state, so renaming a radio group does not alter the currency or amount
           // posted, but renaming these does.
           h.leaf("input", {{"type", "hidden"}, {"name", "currency"}, {":value", "currency"}});
           h.leaf("input", {{"type", "hidden"}, {"name", "amount"}, {":value", "amount"}});
           if (!d.Orgs.empty()) {
             std::vector<SelectOption> opts;
             opts.reserve(d.Orgs.size());
             for (const auto& o : d.Orgs) {
               // The role is added in brackets when there is one: "Tim A" with the role "owner"
               // reads "Tim A (owner)", and without a role just "Tim A".
               opts.push_back({.Slug = o.ID, .Label = o.Role.empty() ? o.Name : o.Name + " (" + o.Role + ")"});
             }
             ModelSearchPicker(h, "Workspace (tujuan credit)", "organization_id", d.DefaultOrgID, "", opts);
           }
           h.el("div", {{"class", "flex flex-col gap-1"}}, [&] {
             h.el("span", {{"class", topupLabelClass(c)}}, "Mata uang");
             h.el("div", {{"class", topupCurrencyGridClass(c)}}, [&] {
               if (d.IDREnabled) CurrencyTile(h, "IDR", "Rupiah", c);
               if (d.USDEnabled) CurrencyTile(h, "USD", "Dolar AS", c);
             });
           });
           h.el("div", {{"class", "flex flex-col gap-1"}}, [&] {
             h.el("span", {{"class", topupLabelClass(c)}}, "Nominal");
             if (d.IDREnabled) {
               // Both grids stay in the document and x-show reveals the one of the current
               // currency, so switching is immediate. The x-cloak attribute lasts until Alpine has
               // started, which lets the style sheet hide the grids until the right one is known.
               h.el("div", {{"class", topupNominalGridClass(c)}, {"x-show", "currency === 'IDR'"}, {"x-cloak", true}},
                    [&] {
                      for (const auto& n : d.IDRNominals) NominalCard(h, n, "IDR", c);
                      CustomCard(h, c);
                    });
             }
             if (d.USDEnabled) {
               h.el("div", {{"class", topupNominalGridClass(c)}, {"x-show", "currency === 'USD'"}, {"x-cloak", true}},
                    [&] {
                      for (const auto& n : d.USDNominals) NominalCard(h, n, "USD", c);
                      CustomCard(h, c);
                    });
             }
             // The full card has the amount box here; the compact one writes it in the advanced
             // block below. The two conditions exclude each other, so the box appears once.
             if (!c) CustomAmount(h, d);
           });
           if (!c) {
             GatewayField(h, d);
           } else {
             h.el("div", {{"class", "flex flex-col gap-2"}}, [&] {
               // The type "button" matters: inside a form a button submits by default, and opening
               // the options would then start the checkout. The fixed text matches the closed
               // state and is replaced once the script runs.
               h.el("button",
                    {{"type", "button"},
                     {"class", "self-start text-xs text-[var(--accent)] hover:underline"},
                     {"@click", "toggleAdvanced()"},
                     {":aria-expanded", "advanced ? 'true' : 'false'"},
                     {"x-text", "advanced ? 'Sembunyikan opsi lanjutan' : 'Opsi lanjutan'"}},
                    "Opsi lanjutan");
               // x-show hides by style and does not remove the inputs, so a gateway picked here is
               // still posted after the block is closed again.
               h.el("div", {{"class", "flex flex-col gap-2"}, {"x-show", "advanced"}, {"x-cloak", true}}, [&] {
                 CustomAmount(h, d);
                 GatewayField(h, d);
               });
             });
           }
           h.el("div", {{"class", topupPreviewClass(c)}}, [&] {
             h.el("div", {}, [&] {
               h.el("div", {{"class", topupLabelClass(c)}}, "Perkiraan credit");
               // An estimate for the eye: it is no form field, so the post carries the amount and
               // currency but not this figure.
               h.el("div", {{"class", "mono text-lg"}, {"x-text", "creditText"}});
             });
             h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Checkout");
           });
           if (!c) {
             h.el("p", {{"class", "text-xs text-[var(--fg-muted)]"}},
                  "Transaksi ditahan sesuai jendela pembayaran. Webhook yang telat tetap diproses dengan aturan "
                  "late-paid.");
           }
         });
  });
}

// With admin set, the table gains the user column, six columns instead of five. The condition
// stands once in the head and once in the rows, and both must stay in the same position or the
// cells shift under the wrong headings. The buttons follow the flags of the row, so whoever fills
// the rows decides which actions are offered.
void TransactionTable(Html h, const std::vector<TransactionRow>& rows, bool admin) {
  if (rows.empty()) {
    EmptyState(h, "Belum ada transaksi.", "");
    return;
  }
  // On a phone the table scrolls sideways in its box; the actions column
  // stays pinned at its right edge, so an action never hides off screen.
  constexpr std::string_view kPinned =
      "sticky right-0 bg-[var(--panel)] pl-2 shadow-[-6px_0_6px_-6px_rgb(0_0_0/0.25)] md:static md:shadow-none";
  h.el("p", {{"class", Cx{"mb-2 text-xs md:hidden", kMuted}}}, "Geser tabel ke samping untuk kolom lainnya.");
  // The tabindex lets the box take focus, so it can be scrolled with the arrow keys, and the role
  // with its label tells screen readers what has the focus.
  h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}, {"aria-label", "Daftar transaksi"},
               {"role", "region"}},
       [&] {
    h.el("table", {{"class", "w-full text-sm"}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {}, [&] {
          h.el(thTag(), "Paket");
          if (admin) h.el(thTag(), "Pengguna");
          h.el(thTag(), "Nominal");
          h.el(thTag(), "Status");
          h.el(thTag(), "Waktu");
          // The heading is there for screen readers alone, but the cell needs the same pinned
          // classes as the cells below, or the head would scroll away from its column.
          h.el("th", {{"class", Cx{thClass(), kPinned}}}, [&] { h.el("span", {{"class", "sr-only"}}, "Aksi"); });
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& r : rows) {
          h.el(rowTag(), [&] {
            h.el(tdTag(), [&] {
              h.el("div", {{"class", "font-medium"}}, r.PackageTitle);
              if (!r.Workspace.empty()) {
                h.el("div", {{"class", "text-xs"}, {"data-credited", r.Workspace}}, "ke workspace " + r.Workspace);
              }
              h.el("div", {{"class", Cx{"mono text-xs", kMuted}}}, r.ID);
            });
            if (admin) h.el("td", {{"class", Cx{tdClass(), "text-xs", kMuted}}}, r.UserEmail);
            h.el("td", {{"class", Cx{tdClass(), "mono text-sm"}}}, r.Amount + " " + r.Currency);
            h.el(tdTag(), [&] {
              h.el("div", {{"class", "flex flex-wrap items-center gap-1"}}, [&] {
                Badge(h, transactionStatusLabel(r.Status), transactionTone(r.Status));
                if (r.LateArrival) Badge(h, "pembayaran telat", "warn");
                if (r.HoldsSlot) Badge(h, "slot ditahan", "warn");
                if (!r.SuccessSource.empty()) {
                  h.el("span", {{"class", Cx{"text-[10px]", kMuted}}}, successSourceLabel(r.SuccessSource));
                }
              });
            });
            h.el("td", {{"class", Cx{tdClass(), "text-xs", kMuted}}}, [&] {
              h.el("div", {}, r.CreatedAt);
              // A credited transaction shows when it became active; one without that time shows
              // its payment deadline instead.
              if (!r.ActivatedAt.empty()) {
                h.el("div", {}, "aktif " + r.ActivatedAt);
              } else {
                h.el("div", {}, "batas " + r.DueAt);
              }
            });
            h.el("td", {{"class", Cx{tdClass(), kPinned}}}, [&] {
              h.el("div", {{"class", "flex flex-wrap items-center gap-1"}}, [&] {
                // The invoice address lies under the buyer's dashboard, so the admin list leaves
                // the link out.
                if (!admin) h.el("a", {{"href", u("/dashboard/transactions/" + r.ID)}, {"class", btnGhostSmall()}}, "Invoice");
                if (r.HasCheckout) {
                  // Opens the payment page in a new tab and keeps the list in place; noopener
                  // denies that page a handle on this window.
                  h.el("a",
                       {{"href", u(r.CheckoutURL)}, {"target", "_blank"}, {"rel", "noopener"}, {"class", btnGhostSmall()}},
                       "Bayar");
                }
                if (r.CanBypass) {
                  h.el("form",
                       {{"method", "post"},
                        {"action", u("/admin/transactions/" + r.ID + "/bypass")},
                        {"class", "flex flex-wrap items-center gap-1"},
                        // The admin confirms a payment matched by hand (or
                        // one the gateway never reported): it credits the
                        // workspace at once and cannot be undone here.
                        {"data-confirm", "Setujui transaksi " + r.ID + " (" + r.Amount + " " + r.Currency +
                                             ")? Credit-nya langsung masuk ke workspace pembeli. Lanjutkan bila "
                                             "pembayarannya sudah dicocokkan."}},
                       [&] {
                         // The browser does not submit the form while this is empty, so a reason
                         // goes along with the approval. The box has no visible caption, hence the
                         // aria-label.
                         h.leaf("input", {{"type", "text"},
                                          {"name", "reason"},
                                          {"required", true},
                                          {"aria-label", "Alasan bypass"},
                                          {"placeholder", "alasan bypass"},
                                          {"class", "mono w-24 rounded border border-[var(--border)] px-1 text-xs"}});
                         h.el("button", {{"type", "submit"}, {"class", btnGhostSmall()}}, "Bypass");
                       });
                }
                if (r.CanReview) h.el("a", {{"href", "/admin/review"}, {"class", btnGhostSmall()}}, "Review");
              });
            });
          });
        }
      });
    });
  });
}

}  // namespace qv::views
