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

struct StatusText {
  std::string_view status, label, tone;
};
constexpr std::array<StatusText, 6> kStatuses{{
    {"PENDING", "Menunggu bayar", "warn"},
    {"CHECKING", "Diperiksa", "warn"},
    {"SUCCESS", "Berhasil", "success"},
    {"FAILED", "Gagal", "danger"},
    {"ADMIN_REVIEW", "Review admin", "warn"},
    {"REFUNDED", "Dana dikembalikan", "danger"},
}};

const StatusText* Find(std::string_view status) noexcept {
  for (const auto& s : kStatuses) {
    if (s.status == status) return &s;
  }
  return nullptr;
}

constexpr std::int64_t kCompactCap = 100000000;

std::string Num(std::int64_t n) { return std::to_string(n); }

std::string PresetsJSON(const std::vector<TopupNominal>& list) {
  boost::json::array a;
  for (const auto& n : list) a.emplace_back(n.Raw);
  return boost::json::serialize(a);
}

std::string GatewayLabel(const GatewayOption& g) {
  std::string name = g.DisplayName.empty() ? g.Provider : g.DisplayName;
  if (g.Currency == "IDR") return name + " · IDR";
  if (g.Currency == "USD") return name + " · USD";
  if (g.Currency == "BOTH") return name + " · IDR/USD";
  return name;
}

std::string GatewaysJSON(const std::vector<GatewayOption>& list) {
  boost::json::array a;
  for (const auto& g : list) {
    boost::json::object o;
    o["provider"] = g.Provider;
    o["name"] = g.DisplayName.empty() ? g.Provider : g.DisplayName;
    o["label"] = GatewayLabel(g);
    o["currency"] = g.Currency;
    a.emplace_back(std::move(o));
  }
  return boost::json::serialize(a);
}

std::string_view Selected(bool compact) {
  return compact ? "'border-[var(--accent)] bg-[var(--accent)]/10 text-[var(--accent)]'"
                 : "'border-[var(--accent)] bg-[var(--accent)]/10'";
}
std::string_view Unselected(bool compact) {
  return compact ? "'border-[var(--border)] text-[var(--fg-muted)]'" : "'border-[var(--border)]'";
}

}  // namespace

std::string_view transactionStatusLabel(std::string_view status) noexcept {
  const auto* s = Find(status);
  return s != nullptr ? s->label : status;
}

std::string_view transactionTone(std::string_view status) noexcept {
  const auto* s = Find(status);
  return s != nullptr ? s->tone : std::string_view();
}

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

std::string topupMatchExpr(std::int64_t amount, std::string_view currency) {
  return "currency === " + jsQuote(currency) + " && amount === " + Num(amount);
}

std::string topupChoiceClass(std::string_view cond, bool compact) {
  return std::string(cond) + " ? " + std::string(Selected(compact)) + " : " + std::string(Unselected(compact));
}

std::string_view topupChoiceBase(bool compact) {
  return compact ? "relative cursor-pointer text-center border rounded-full px-2 py-1 text-xs font-medium"
                 : "relative cursor-pointer text-center border rounded-lg px-3 py-2";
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
std::string_view topupNominalGridClass(bool compact) {
  return compact ? "grid grid-cols-2 gap-1" : "grid grid-cols-[repeat(auto-fill,minmax(6rem,1fr))] gap-2";
}
std::string_view topupPreviewClass(bool compact) {
  return compact ? "flex flex-wrap items-center justify-between gap-2 rounded border border-[var(--border)] "
                   "bg-[var(--bg)] p-2"
                 : "flex flex-wrap items-center justify-between gap-3 rounded-lg border border-[var(--border)] "
                   "bg-[var(--bg)] p-3";
}

std::string topupExpr(const TopupCardData& d) {
  const bool usd = !d.IDREnabled && d.USDEnabled;
  const std::string_view currency = usd ? "USD" : "IDR";
  const std::int64_t amount = usd ? d.USDDefault : d.IDRDefault;
  std::string s = "{currency: " + jsQuote(currency) + ", amount: " + Num(amount) +
                  ", display: '', advanced: false, provider: '', cap: " + Num(kCompactCap) +
                  ", idrPerUsd: " + Num(d.IdrPerUsd) + ", idrMin: " + Num(d.IDRMin) + ", idrMax: " + Num(d.IDRMax) +
                  ", usdMin: " + Num(d.USDMin) + ", usdMax: " + Num(d.USDMax) + ", idrDefault: " + Num(d.IDRDefault) +
                  ", usdDefault: " + Num(d.USDDefault) + ", idrPresets: " + PresetsJSON(d.IDRNominals) +
                  ", usdPresets: " + PresetsJSON(d.USDNominals) + ", gateways: " + GatewaysJSON(d.Gateways);
  s += R"(,
 get min() { return this.currency === 'IDR' ? this.idrMin : this.usdMin },
 get max() { return this.currency === 'IDR' ? this.idrMax : this.usdMax },
 get presets() { return this.currency === 'IDR' ? this.idrPresets : this.usdPresets },
 get gatewayOptions() { return this.gateways.filter(g => g.currency === this.currency || g.currency === 'BOTH') },
 get isCustom() { return !this.presets.includes(Number(this.amount) || 0) },
 get credit() { const n = Number(this.amount) || 0; return this.currency === 'IDR' ? n / this.idrPerUsd * 1000 : n * 1000 },)";
  if (d.Compact) {
    s += R"(
 get creditText() { return '≈ ' + Math.floor(this.credit).toLocaleString('id-ID') },)";
  } else {
    s += R"(
 get creditText() { return '≈ ' + this.credit.toLocaleString('id-ID', {maximumFractionDigits: 2}) + ' credit' },)";
  }
  s += R"(
 get rangeError() { const n = Number(this.amount) || 0; if (n <= 0 || (n >= this.min && n <= this.max)) return ''; return n < this.min ? '<' + this.brief(this.min) : '>' + this.brief(this.max) },
 brief(n) { n = Number(n) || 0; if (this.currency !== 'IDR') return '$' + n.toLocaleString('id-ID'); if (n >= 1000000) return this.briefNum(n / 1000000) + 'JT'; if (n >= 1000) return this.briefNum(n / 1000) + 'K'; return String(n) },
 briefNum(v) { return Number.isInteger(v) ? String(v) : String(Math.round(v * 10) / 10) },
 fmt(n) { return (Number(n) || 0).toLocaleString('id-ID') },
 setCurrency(c) { if (c === this.currency) return; this.currency = c; this.amount = c === 'IDR' ? this.idrDefault : this.usdDefault; this.display = this.fmt(this.amount); if (!this.gatewayOptions.some(g => g.provider === this.provider)) this.provider = '' },
 pick(n) { this.amount = n; this.display = this.fmt(n) },
 focusCustom() { this.advanced = true; this.$nextTick(() => { const el = this.$refs.amountInput; if (el) { el.focus(); el.select() } }) },
 onInput(e) { const digits = String(e.target.value).replace(/[^0-9]/g, ''); let n = digits === '' ? 0 : parseInt(digits, 10);)";
  if (d.Compact) s += " if (n > this.cap) n = this.cap;";
  s += R"( this.amount = n; this.display = this.fmt(n); e.target.value = this.display },
 init() { this.display = this.fmt(this.amount) }})";
  return s;
}

namespace {

void NominalCard(Html h, const TopupNominal& n, std::string_view currency, bool compact) {
  const std::string cls = topupChoiceClass(topupMatchExpr(n.Raw, currency), compact);
  auto body = [&] {
    h.leaf("input", {{"type", "radio"},
                     {"name", "nominal_choice"},
                     {"class", "sr-only"},
                     {":checked", topupMatchExpr(n.Raw, currency)},
                     {"@click", "pick(" + Num(n.Raw) + ")"}});
    if (compact) {
      h.el("span", {{"class", "mono"}}, n.Label);
    } else {
      h.el("span", {{"class", "mono block text-sm"}}, n.Label);
      h.el("span", {{"class", "block text-xs text-[var(--fg-muted)]"}}, n.Credit);
    }
  };
  if (compact) {
    h.el("label", {{"class", topupChoiceBase(true)}, {":class", cls}, {"title", n.CreditShort}}, body);
  } else {
    h.el("label", {{"class", topupChoiceBase(false)}, {":class", cls}}, body);
  }
}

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
      h.el("span", {{"class", "mono"}, {"x-text", "currency === 'IDR' ? 'Rp' : '$'"}});
      h.leaf("input", {{"x-ref", "amountInput"},
                       {"type", "text"},
                       {"inputmode", "numeric"},
                       {"autocomplete", "off"},
                       {":value", "display"},
                       {"@input", "onInput($event)"},
                       {"class", Cx{topupInputClass(d.Compact), "mono min-w-0 flex-1"}}});
    });
  });
  if (!d.Compact) {
    h.el("p", {{"class", "text-xs text-[var(--fg-muted)]"}}, [&] {
      h.text("Rentang ");
      h.el("span", {{"class", "mono"}, {"x-text", "(currency === 'IDR' ? 'Rp' : '$') + fmt(min)"}});
      h.text("–");
      h.el("span", {{"class", "mono"}, {"x-text", "(currency === 'IDR' ? 'Rp' : '$') + fmt(max)"}});
      h.text(".");
    });
  }
}

void GatewayField(Html h, const TopupCardData& d) {
  if (d.Gateways.empty()) return;
  if (d.Compact) {
    h.el("div", {{"class", "flex flex-col gap-1"}}, [&] {
      h.el("span", {{"class", topupLabelClass(true)}}, "Gateway pembayaran");
      h.el("div", {{"class", "grid grid-cols-2 gap-1"}}, [&] {
        h.el("label", {{"class", topupChoiceBase(true)}, {":class", topupChoiceClass("provider === ''", true)}}, [&] {
          h.leaf("input", {{"type", "radio"},
                           {"name", "provider"},
                           {"value", ""},
                           {"class", "sr-only"},
                           {":checked", "provider === ''"},
                           {"@click", "provider = ''"}});
          h.text("Otomatis");
        });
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
    h.el("select", {{"name", "provider"}, {"class", topupInputClass(false)}}, [&] {
      h.el("option", {{"value", ""}}, "Otomatis (gateway aktif)");
      h.el("template", {{"x-for", "g in gatewayOptions"}, {":key", "g.provider"}},
           [&] { h.el("option", {{":value", "g.provider"}, {"x-text", "g.label"}}); });
    });
    h.el("span", {{"class", "text-xs text-[var(--fg-muted)]"}},
         "Pilih \"Otomatis\" untuk memakai gateway aktif pertama pada mata uang ini.");
  });
}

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

void TopupCard(Html h, const TopupCardData& d) {
  Card(h, "Isi credit", [&] {
    // Without an enabled currency there is nothing to choose or pay.
    if (!d.IDREnabled && !d.USDEnabled) {
      EmptyState(h, "Belum ada gateway pembayaran aktif. Hubungi admin.", "");
      return;
    }
    const bool c = d.Compact;
    h.el("form",
         {{"method", "post"}, {"action", u(d.Action)}, {"class", topupFormClass(c)}, {"x-data", topupExpr(d)}},
         [&] {
           h.leaf("input", {{"type", "hidden"}, {"name", "return"}, {"value", d.ReturnTo}});
           h.leaf("input", {{"type", "hidden"}, {"name", "currency"}, {":value", "currency"}});
           h.leaf("input", {{"type", "hidden"}, {"name", "amount"}, {":value", "amount"}});
           if (!d.Orgs.empty()) {
             std::vector<SelectOption> opts;
             opts.reserve(d.Orgs.size());
             for (const auto& o : d.Orgs) {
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
             if (!c) CustomAmount(h, d);
           });
           if (!c) {
             GatewayField(h, d);
           } else {
             h.el("div", {{"class", "flex flex-col gap-2"}}, [&] {
               h.el("button",
                    {{"type", "button"},
                     {"class", "self-start text-xs text-[var(--accent)] hover:underline"},
                     {"@click", "advanced = !advanced"},
                     {":aria-expanded", "advanced ? 'true' : 'false'"},
                     {"x-text", "advanced ? 'Sembunyikan opsi lanjutan' : 'Opsi lanjutan'"}},
                    "Opsi lanjutan");
               h.el("div", {{"class", "flex flex-col gap-2"}, {"x-show", "advanced"}, {"x-cloak", true}}, [&] {
                 CustomAmount(h, d);
                 GatewayField(h, d);
               });
             });
           }
           h.el("div", {{"class", topupPreviewClass(c)}}, [&] {
             h.el("div", {}, [&] {
               h.el("div", {{"class", topupLabelClass(c)}}, "Perkiraan credit");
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

void TransactionTable(Html h, const std::vector<TransactionRow>& rows, bool admin) {
  if (rows.empty()) {
    EmptyState(h, "Belum ada transaksi.", "");
    return;
  }
  h.el("div", {{"class", "overflow-x-auto"}}, [&] {
    h.el("table", {{"class", "w-full text-sm"}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {}, [&] {
          h.el(thTag(), "Paket");
          if (admin) h.el(thTag(), "Pengguna");
          h.el(thTag(), "Nominal");
          h.el(thTag(), "Status");
          h.el(thTag(), "Waktu");
          h.el("th", {{"class", thClass()}});
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& r : rows) {
          h.el(rowTag(), [&] {
            h.el(tdTag(), [&] {
              h.el("div", {{"class", "font-medium"}}, r.PackageTitle);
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
              if (!r.ActivatedAt.empty()) {
                h.el("div", {}, "aktif " + r.ActivatedAt);
              } else {
                h.el("div", {}, "batas " + r.DueAt);
              }
            });
            h.el(tdTag(), [&] {
              h.el("div", {{"class", "flex flex-wrap items-center gap-1"}}, [&] {
                if (!admin) h.el("a", {{"href", u("/dashboard/transactions/" + r.ID)}, {"class", btnGhostSmall()}}, "Invoice");
                if (r.HasCheckout) {
                  h.el("a",
                       {{"href", u(r.CheckoutURL)}, {"target", "_blank"}, {"rel", "noopener"}, {"class", btnGhostSmall()}},
                       "Bayar");
                }
                if (r.CanBypass) {
                  h.el("form",
                       {{"method", "post"},
                        {"action", u("/admin/transactions/" + r.ID + "/bypass")},
                        {"class", "flex items-center gap-1"}},
                       [&] {
                         h.leaf("input", {{"type", "text"},
                                          {"name", "reason"},
                                          {"required", true},
                                          {"placeholder", "alasan bypass"},
                                          {"class", "mono w-28 rounded border border-[var(--border)] px-1 text-xs"}});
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
