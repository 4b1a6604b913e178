/*
 * Renders the landing page by writing HTML through one handle, section by section, inside the
 * public shell. Landing sets the order: the hero comes first, and the other sections follow in a
 * common frame. Catalog rows enter through landingModelsFrom, and the resulting list feeds the
 * hero's pipeline drawing, the JSON for the simulated stream and the price table, so these three
 * show the same models. The remaining copy sits in constant tables and literals, while the
 * signed-in and sign-up flags choose the buttons. The nested lambdas capture by reference, so they
 * have to run before the call that receives them returns.
 */
#include "site/landing.hpp"

#include "db/sqlc/models.hpp"
#include "site/catalog_rows.hpp"

#include "core/text.hpp"
#include "platform/json/json.hpp"
#include "views/format.hpp"
#include "views/icons.hpp"
#include "views/pipeline.hpp"

namespace qv::site {

using views::Cat;
using views::ModelIcon;

namespace {

// The public API base shown when APP_URL is blank.
constexpr std::string_view kExampleBase = "https://api.quorvel.example";

// The members are views and own nothing. That works because the entries are string literals, which
// live as long as the program; text built at run time would need an owner elsewhere.
struct Spec {
  std::string_view label, value, note;
};
// These figures are display text, not values read from configuration. When a limit or a precision
// changes elsewhere, the matching entry has to be edited by hand.
constexpr Spec kSpecs[] = {
    {"Rate limit", "75 req/menit", "default · dioverride admin"},
    {"Failover", "maks 3 akun", "TTFB 10 s · circuit breaker"},
    {"Presisi billing", "6 desimal", "reservasi saldo · idempotent"},
    {"Anchor credit", "1000 = $1", "ditampilkan dalam dolar"},
};

// The number is text rather than an integer so that its leading zero survives: "01" is printed as
// "(01)" by landingHow.
struct Step {
  std::string_view number, title, text;
};
// Order matters beyond the printed number. landingHow picks the box under each step by index:
// entry 0 gets the base-URL diff, entry 1 gets kRouteChips and any later entry gets kOpsChips.
// Moving an entry without changing that choice puts the wrong box under it.
constexpr Step kSteps[] = {
    {"01", "Ganti satu baris.",
     "Tidak ada SDK baru, tidak ada rewrite. QUORVEL 100% mengikuti skema API OpenAI, jadi seluruh katalog terbuka "
     "dari kode yang sudah berjalan."},
    {"02", "Kami yang rutekan.",
     "Setiap request dievaluasi dalam milidetik: kesehatan akun, cooldown, dan status circuit. Jalur sehat dipilih "
     "otomatis, lalu diingat."},
    {"03", "Produksi tanpa drama.",
     "Rate limit, outage, dan model yang berubah ditangani di jalur. Anda membaca satu dashboard dan membayar satu "
     "tagihan."},
};
// Shown under the second step only, so the chips should stay in line with that step's text about
// account health and routing.
constexpr std::string_view kRouteChips[] = {"health check", "circuit breaker", "cooldown", "failover ×3"};
constexpr std::string_view kOpsChips[] = {"satu tagihan", "satu dashboard", "metering presisi", "rate limit"};

// The icon is a name handed to ModelIcon, not markup, in the same "lucide:" form as the other icon
// names written here.
struct Feature {
  std::string_view icon, title, text;
};
// Eight entries fill the grid evenly at both wider layouts: two rows of four columns, or four rows
// of two. A ninth would leave a row partly empty.
constexpr Feature kFeatures[] = {
    {"lucide:plug-zap", "Kompatibel OpenAI",
     "Ganti satu baris base_url — SDK, streaming, tool calls, dan format error tetap sama. Tidak ada migrasi."},
    {"lucide:network", "Multi-protokol",
     "OpenAI, Anthropic, dan Google Gemini dari satu kredensial. Plus endpoint pembuatan gambar."},
    {"lucide:route", "Failover otomatis",
     "Request dinilai per panggilan; bila sebuah akun tumbang, jalur berpindah ke akun sehat tanpa menyentuh kode "
     "Anda."},
    {"lucide:wallet", "Billing presisi",
     "Saldo dihitung eksak 6 desimal dengan reservasi anti over-draw dan commit idempotent — tidak ada tagihan "
     "hantu."},
    {"lucide:activity", "Rate limit progresif",
     "Sliding window per pengguna dengan cooldown bertingkat. 429 selalu menyertakan Retry-After."},
    {"lucide:key-round", "Bawa kunci sendiri",
     "BYOK: 10.000 request/bulan tanpa potongan credit, dan hanya biaya platform 5% setelah jatah habis."},
    {"lucide:users", "Organisasi & tim",
     "Workspace personal otomatis, undang anggota, atur peran, dan transfer credit antar workspace."},
    {"lucide:shield", "Aman sejak desain",
     "Kredensial provider terenkripsi AES-256-GCM, password Argon2id, API key SHA-256, otorisasi selalu dari server."},
};

// Used twice by landingQuickstart, as the visible text and as the text to copy, so the two cannot
// drift apart. The shell quoting matters: the Authorization header is in double quotes so that
// $QUORVEL_KEY expands, while the JSON body is in single quotes so that its own double quotes
// reach curl unchanged. A reader has to set BASE and QUORVEL_KEY first.
constexpr std::string_view kRequestSample =
    "curl -sS $BASE/chat/completions \\\n"
    "  -H \"Authorization: Bearer $QUORVEL_KEY\" \\\n"
    "  -H \"Content-Type: application/json\" \\\n"
    "  -d '{\"model\":\"gpt-4o-mini\",\"messages\":[{\"role\":\"user\",\"content\":\"Halo!\"}]}'";

// Appended to other class lists with Cat, which puts nothing between its parts. The piece before
// it must therefore end in a space, or two class names would run together.
constexpr std::string_view kMuted = "text-[var(--fg-muted)]";
// The inner width and padding shared by the five numbered sections. A change here moves them all,
// but not the hero, the specs band, the quote or the closing call, which carry their own values.
constexpr std::string_view kSectionInner = "mx-auto max-w-[72rem] px-5 py-20 md:py-28";

// Writes one chip per entry, in the given order, two to a row, so four chips make two rows. The
// span only borrows the array, which has to outlive the call. An empty span would still write the
// outer div with its margin.
void ChipGrid(Html h, std::span<const std::string_view> chips) {
  h.el("div", {{"class", "mt-5 grid grid-cols-2 gap-2"}}, [&] {
    for (auto c : chips) {
      h.el("span",
           {{"class", "mono rounded border border-[var(--border)] px-2 py-1 text-[11px] text-[var(--fg-muted)]"}}, c);
    }
  });
}

}  // namespace

// Builds the frame's data from this page's data. Only the version, the probes and the two visitor
// flags pass through; BaseURL and Models stay behind because the page body reads them directly.
// The title and description are fixed here.
views::PublicShellData LandingData::shell() const {
  return views::PublicShellData{
      .Title = "QUORVEL — Satu endpoint, semua model",
      .Description = "QUORVEL adalah gateway OpenAI-compatible untuk banyak model AI: satu endpoint, satu tagihan, "
                     "failover otomatis, billing presisi, dan rate limit progresif.",
      .Version = Version,
      .Probes = Probes,
      .SignedIn = SignedIn,
      .SignUpOpen = SignUpOpen,
      .Wide = false,
  };
}

// Normalises the configured URL before adding the API path, so that several spellings give one
// result: "host", "host/" and " host/v1/ " all end as "host/v1". Only an exact "/v1" ending counts
// as already present; "host/v1beta" still gets the suffix.
std::string landingDiffPlus(std::string_view baseURL) {
  // Trailing slashes go before the "/v1" test below. Otherwise "host/v1/" would fail that test and
  // come out as "host/v1//v1". Input of nothing but spaces or slashes ends up empty and takes the
  // example base.
  auto base = TrimSpace(baseURL);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out = "+ base_url = \"";
  // The suffix test that follows looks at base, not at out. With an empty base it therefore adds
  // "/v1" after kExampleBase, which is right only while that constant does not carry the path
  // itself.
  out += base.empty() ? kExampleBase : base;
  // An APP_URL that names the API root already keeps its one "/v1".
  if (!base.ends_with("/v1")) out += "/v1";
  out += '"';
  return out;
}

// Encodes only what the simulated stream displays, the slug and the vendor; prices and
// capabilities stay out of the attribute. An empty list gives an empty array, so the browser
// component receives an array in that case too.
std::string landingStreamJSON(const std::vector<LandingModel>& models) {
  std::string out;
  // The writer fills out as the calls below proceed, so out is declared first and must outlive it.
  // Begin and End calls have to stay paired for the text to be valid JSON.
  json::Writer j(out);
  j.BeginArray();
  for (const auto& m : models) {
    j.BeginObject();
    j.Key("slug");
    j.String(m.Slug);
    j.Key("vendor");
    j.String(m.Vendor);
    j.EndObject();
  }
  j.EndArray();
  // A writer error discards whatever was written so far. Half an array could not be parsed in the
  // browser, whereas an empty one merely leaves the stream without models.
  if (j.error()) return "[]";
  return out;
}

// Walks the rows once and keeps their order. With twelve rows of which the 2nd and 5th are not
// active, the result holds rows 1, 3, 4 and 6 to 10. Fewer active rows give a shorter list, and
// none gives an empty one, which landingModelsTable handles.
std::vector<LandingModel> landingModelsFrom(const std::vector<sqlcgen::ListPublicCatalogRow>& rows) {
  std::vector<LandingModel> out;
  for (const auto& r : rows) {
    // Counts the models kept, not the rows seen, so skipped rows do not use up places. Testing
    // before the conversion also spares the work for rows past the last one needed.
    if (out.size() >= kLandingModels) break;
    // Goes through the catalog's own row conversion, so names, status and price texts are formed
    // in one place. Formatting prices here instead could make this table disagree with the catalog
    // page.
    const CatalogRow v = catalogRowView(r);
    if (v.Status != "active") continue;
    // A model sold only per image has no token prices. Its image price goes into RateIn with the
    // unit attached, for example "$0,04" becomes "$0,04 / gambar", and RateOut gets a placeholder.
    // An empty Context gets the same placeholder, so no cell is left blank.
    out.push_back({.Slug = v.Slug,
                   .DisplayName = v.DisplayName,
                   .Vendor = v.Vendor,
                   .Icon = v.Icon,
                   .RateIn = v.PerImageOnly ? v.RatePerImage + " / gambar" : v.RateIn,
                   .RateOut = v.PerImageOnly ? std::string("\xE2\x80\x94") : v.RateOut,
                   .Context = v.Context.empty() ? std::string("\xE2\x80\x94") : v.Context,
                   .Capabilities = v.Capabilities});
  }
  return out;
}

// The section numbers "01" to "05" are literals inside landingHow, landingQuickstart,
// landingStream, landingFeatures and landingModelsTable. Changing the order of the calls therefore
// means renumbering those headings too.
void Landing(Html h, const LandingData& d) {
  views::PublicShell(h, d.shell(), [&] {
    landingHero(h, d);
    h.el("div", {{"class", "lp-frame"}}, [&] {
      landingSpecsBand(h);
      landingHow(h, d);
      landingQuickstart(h);
      landingStream(h, d);
      landingFeatures(h);
      landingModelsTable(h, d);
      landingProof(h);
      landingCTA(h, d);
    });
  });
}

// Two columns from the md width up, stacked below it: the pitch with its buttons, then the
// pipeline drawing. With an empty model list the drawing is still requested, with no slugs.
void landingHero(Html h, const LandingData& d) {
  h.el("section", {{"class", "relative"}}, [&] {
    h.el("div",
         {{"class", "mx-auto grid max-w-[72rem] items-center gap-12 px-5 pt-16 pb-20 md:grid-cols-[1.05fr_0.95fr] "
                    "md:pt-24"}},
         [&] {
           h.el("div", {{"class", "reveal"}}, [&] {
             h.el("div", {{"class", "mono text-[11px] tracking-[0.24em] text-[var(--accent)] uppercase"}},
                  "OpenAI-compatible gateway");
             h.el("h1", {{"class", "mt-5 text-5xl leading-[1.02] font-semibold tracking-tight md:text-6xl"}}, [&] {
               h.text("Satu endpoint.");
               h.leaf("br");
               h.el("span", {{"class", "text-[var(--accent)]"}}, "Semua model.");
             });
             h.el("p", {{"class", "mt-6 max-w-xl text-lg leading-relaxed text-[var(--fg-muted)]"}},
                  "QUORVEL merutekan request ke banyak provider AI dari satu API key, satu tagihan, dan satu "
                  "integrasi. Saat sebuah provider tumbang, trafik berpindah jalur — aplikasi Anda tetap hidup.");
             h.el("div", {{"class", "mt-8 flex flex-wrap items-center gap-3"}}, [&] {
               // The session is tested first, so a signed-in visitor sees the dashboard link
               // whether or not sign-up is open. Exactly one primary button results; a closed
               // sign-up leaves only the sign-in link. landingCTA repeats these three cases with
               // its own markup, so a new case has to be added in both.
               if (d.SignedIn) {
                 h.el("a", {{"href", "/dashboard"}, {"class", Cat{views::btnPrimary(), " px-5 py-2.5"}}},
                      "Buka dashboard");
               } else if (d.SignUpOpen) {
                 h.el("a", {{"href", "/auth/sign-up"}, {"class", Cat{views::btnPrimary(), " px-5 py-2.5"}}},
                      "Dapatkan API key");
               } else {
                 h.el("a", {{"href", "/auth/sign-in"}, {"class", Cat{views::btnPrimary(), " px-5 py-2.5"}}}, "Masuk");
               }
               // The fragment must equal the id on landingHow's section, or the button leads
               // nowhere.
               h.el("a", {{"href", "#cara-kerja"}, {"class", Cat{views::btnGhost(), " px-5 py-2.5"}}},
                    "Lihat cara kerjanya");
             });
             h.el("div", {{"class", "mono mt-8 flex flex-wrap gap-x-5 gap-y-2 text-[11px] text-[var(--fg-muted)]"}},
                  [&] {
                    h.el("span", {}, "base_url = /v1");
                    h.el("span", {}, "auth: Bearer · x-api-key · ?key=");
                    h.el("span", {}, "SSE streaming");
                  });
           });
           h.el("div", {{"class", "lp-visual reveal rounded-2xl p-5"}}, [&] {
             h.el("div", {{"class", "mono flex items-center justify-between text-[10px] tracking-[0.2em] uppercase"}},
                  [&] {
                    h.el("span", {{"class", "text-[var(--brand-muted)]"}}, "Aggregation pipeline");
                    h.el("span", {{"class", "text-[var(--brand-live)]"}}, "live");
                  });
             h.el("div", {{"class", "mt-4"}}, [&] {
               // Takes the slugs of at most the first three models, since the list can hold up to
               // kLandingModels of them. The slugs are copied, so the vector does not depend on d.
               std::vector<std::string> slugs;
               for (const auto& m : d.Models) {
                 if (slugs.size() == 3) break;
                 slugs.push_back(m.Slug);
               }
               views::PipelineSVG(h, slugs);
             });
             h.el("div",
                  {{"class", "mono mt-4 flex flex-wrap justify-between gap-2 text-[11px] text-[var(--brand-muted)]"}},
                  [&] {
                    h.el("span", {}, "model → gateway → pool akun → endpoint");
                    h.el("span", {{"class", "text-[var(--brand-live)]"}}, "failover otomatis");
                  });
           });
         });
  });
}

void landingSpecsBand(Html h) {
  h.el("section", {{"class", "lp-section"}}, [&] {
    h.el("div", {{"class", "mx-auto grid max-w-[72rem] grid-cols-2 gap-8 px-5 py-12 md:grid-cols-4"}}, [&] {
      for (const auto& s : kSpecs) {
        h.el("div", {{"class", "reveal"}}, [&] {
          h.el("div", {{"class", "mono text-[10px] tracking-[0.2em] text-[var(--fg-muted)] uppercase"}}, s.label);
          h.el("div", {{"class", "tnum mt-2 text-2xl font-semibold"}}, s.value);
          h.el("div", {{"class", "mono mt-1 text-[11px] text-[var(--fg-muted)]"}}, s.note);
        });
      }
    });
  });
}

// The id is the target of the hero's second button. The scroll margin leaves room above the
// section when the browser jumps to it.
void landingHow(Html h, const LandingData& d) {
  h.el("section", {{"id", "cara-kerja"}, {"class", "lp-section scroll-mt-20"}}, [&] {
    h.el("div", {{"class", kSectionInner}}, [&] {
      views::publicSectionHead(h, "01", "Cara kerja", "Tiga langkah. Nol migrasi.",
                               "Rata-rata integrasi dihitung dari signup sampai request produksi pertama.");
      h.el("div", {{"class", "grid gap-10 md:grid-cols-3"}}, [&] {
        // Loops by index because the position decides which box follows the step's text.
        for (std::size_t i = 0; i < std::size(kSteps); ++i) {
          const auto& s = kSteps[i];
          h.el("div", {{"class", "reveal"}}, [&] {
            h.el("div", {{"class", "mono text-sm text-[var(--accent)]"}}, [&] {
              h.raw("(");
              h.text(s.number);
              h.raw(")");
            });
            h.el("h3", {{"class", "mt-3 text-xl font-semibold"}}, s.title);
            h.el("p", {{"class", Cat{"mt-3 text-sm leading-relaxed ", kMuted}}}, s.text);
            // The first step shows a two-line diff: the removed line is fixed, and the added one
            // comes from the configured URL. Both begin with a sign and "base_url = ", so the
            // values line up in the monospaced box.
            if (i == 0) {
              // The lines keep their spaces and never wrap, so a long URL scrolls sideways inside
              // the box. The tabindex lets keyboard users focus the box and scroll it.
              h.el("div",
                   {{"class", "mono mt-5 overflow-x-auto rounded-lg border border-[var(--border)] bg-[var(--panel)] "
                              "p-3 text-[12px] whitespace-pre"},
                    {"tabindex", "0"}},
                   [&] {
                     h.el("div", {{"class", "text-[var(--color-status-danger)]"}},
                          "- base_url = \"https://api.openai.com/v1\"");
                     h.el("div", {{"class", "text-[var(--color-status-success)]"}}, landingDiffPlus(d.BaseURL));
                   });
            } else {
              // Both arms are turned into spans explicitly. Arrays of different lengths are
              // different types, so without this the expression would stop compiling as soon as
              // one list gained a chip.
              ChipGrid(h, i == 1 ? std::span<const std::string_view>(kRouteChips)
                                 : std::span<const std::string_view>(kOpsChips));
            }
          });
        }
      });
    });
  });
}

// Takes no page data: the sample keeps its shell variables and does not show the configured URL,
// so this section is the same for every visitor.
void landingQuickstart(Html h) {
  h.el("section", {{"class", "lp-section"}}, [&] {
    h.el("div", {{"class", kSectionInner}}, [&] {
      views::publicSectionHead(h, "02", "Integrasi", "Produksi dalam 30 detik.",
                               "Salin, tempel, jalankan. Kalau hari ini Anda memakai SDK OpenAI, berarti Anda sudah "
                               "selesai.");
      h.el("div", {{"class", "grid gap-10 lg:grid-cols-[1.3fr_1fr]"}}, [&] {
        h.el("div", {{"class", "reveal overflow-hidden rounded-xl border border-[var(--border)] bg-[var(--panel)]"}},
             [&] {
               h.el("div", {{"class", "flex items-center gap-2 border-b border-[var(--border)] px-4 py-2.5"}}, [&] {
                 h.el("span", {{"class", "h-2.5 w-2.5 rounded-full bg-[var(--color-status-danger)] opacity-70"}});
                 h.el("span", {{"class", "h-2.5 w-2.5 rounded-full bg-[var(--color-status-warn)] opacity-70"}});
                 h.el("span", {{"class", "h-2.5 w-2.5 rounded-full bg-[var(--color-status-success)] opacity-70"}});
                 h.el("span", {{"class", "mono ml-2 text-[11px] text-[var(--fg-muted)]"}}, "request.sh");
                 // The browser component qvlCopy has to supply copy() and the copied flag under
                 // exactly these names, and it finds its text in data-copy. The explicit button
                 // type keeps a click from submitting a form should the block ever be placed in
                 // one.
                 h.el("button",
                      {{"type", "button"},
                       {"x-data", "qvlCopy"},
                       {"data-copy", kRequestSample},
                       {"@click", "copy()"},
                       {"class", "mono ml-auto inline-flex items-center gap-1.5 rounded-md border "
                                 "border-[var(--border)] px-2 py-1 text-[11px] text-[var(--fg-muted)] "
                                 "hover:text-[var(--fg)]"}},
                      [&] {
                        ModelIcon(h, "lucide:clipboard-check", "h-3.5 w-3.5");
                        h.el("span", {{"x-show", "!copied"}}, "Salin");
                        // Both labels are in the markup and the copied flag chooses between them.
                        // The cloak attribute, given a matching style rule, keeps this one hidden
                        // until the component starts; otherwise both words would show at first.
                        h.el("span", {{"x-show", "copied"}, {"x-cloak", true}, {"class", "text-[var(--accent)]"}},
                             "Tersalin");
                      });
               });
               h.el("pre", {{"class", "mono overflow-x-auto p-4 text-[12.5px] leading-relaxed"}, {"tabindex", "0"}}, kRequestSample);
             });
        h.el("div", {{"class", "reveal"}}, [&] {
          // The text is typed as raw markup, unlike the plain views in the tables above. Special
          // characters must be written as entities, as in "SSE &amp; tool calls", and no request
          // value should ever be put here.
          struct Line {
            std::string_view icon;
            views::Raw text;
          };
          const Line lines[] = {
              {"lucide:plug-zap", "Tanpa SDK baru — pakai yang sudah terpasang."},
              {"lucide:activity", "Streaming SSE &amp; tool calls didukung penuh."},
              {"lucide:layers", "Ganti model lewat satu string."},
              {"lucide:shield", "Error mengikuti protokol, jadi SDK tetap bisa mem-parse-nya."},
          };
          h.el("ul", {{"class", "grid gap-4"}}, [&] {
            for (const auto& l : lines) {
              h.el("li", {{"class", "flex items-start gap-3 text-sm"}}, [&] {
                h.el("span", {{"class", "mt-0.5 text-[var(--accent)]"}}, [&] { ModelIcon(h, l.icon, "h-4 w-4"); });
                h.el("span", {}, [&] { h.raw(l.text); });
              });
            }
          });
          h.el("a",
               {{"href", "/dashboard/quickstart"},
                {"class", "mt-6 inline-flex items-center gap-1.5 text-sm text-[var(--accent)] hover:underline"}},
               [&] {
                 h.text("Lihat quickstart lengkap");
                 ModelIcon(h, "lucide:rocket", "h-4 w-4");
               });
        });
      });
    });
  });
}

// The server writes only the frame and a row template. The component qvlStream produces the rows
// in the browser from data-models, so without scripts the list stays empty.
void landingStream(Html h, const LandingData& d) {
  // Kept in a local so that the text stays alive while the nested calls write it into the
  // attribute.
  const auto models = landingStreamJSON(d.Models);
  h.el("section", {{"class", "lp-section"}}, [&] {
    h.el("div", {{"class", kSectionInner}}, [&] {
      views::publicSectionHead(h, "03", "Jalur panas", "Dibangun untuk trafik yang tidak boleh berhenti.",
                               "Simulasi aliran request — data ilustratif, bukan log pelanggan.");
      h.el("div",
           {{"class", "reveal overflow-hidden rounded-xl border border-[var(--border)] bg-[var(--panel)]"},
            {"x-data", "qvlStream"},
            {"data-models", models}},
           [&] {
             h.el("div",
                  {{"class", "flex items-center gap-2 border-b border-[var(--border)] px-4 py-2.5 text-[11px]"}}, [&] {
                    h.el("span", {{"class", "live-dot"}});
                    h.el("span", {{"class", "mono tracking-[0.2em] uppercase"}}, "request stream — live");
                    h.el("span", {{"class", "mono ml-auto text-[var(--fg-muted)]"}}, "failover otomatis");
                  });
             h.el("div", {{"class", "divide-y divide-[var(--border)]"}, {"data-stream-rows", true}}, [&] {
               // A template's content is not displayed by itself; it is cloned for each entry of
               // rows. It must hold a single root element, which is why all the cells sit in one
               // div. The key lets existing elements be reused as rows come and go, so each id has
               // to be unique.
               h.el("template", {{"x-for", "row in rows"}, {":key", "row.id"}}, [&] {
                 h.el("div", {{"class", "lp-stream-row mono flex items-center gap-4 px-4 py-2 text-[12px]"}}, [&] {
                   // The comparison is strict and against text. A component that set the code as
                   // the number 200 would get the warning colour even on success.
                   h.el("span",
                        {{"class", "w-10 shrink-0"},
                         {"x-text", "row.code"},
                         {":class",
                          "row.code === '200' ? 'text-[var(--color-status-success)]' : "
                          "'text-[var(--color-status-warn)]'"}});
                   h.el("span", {{"class", "min-w-0 flex-1 truncate"}, {"x-text", "row.model"}});
                   h.el("span", {{"class", "hidden text-[var(--fg-muted)] sm:inline"}, {"x-text", "row.vendor"}});
                   h.el("span", {{"class", "text-[var(--fg-muted)]"}, {"x-text", "row.ms + ' ms'"}});
                   // One flag drives both the word and its colour, so the two cannot contradict
                   // each other.
                   h.el("span",
                        {{"class", "w-16 text-right"},
                         {"x-text", "row.reroute ? 'reroute' : 'ok'"},
                         {":class", "row.reroute ? 'text-[var(--accent)]' : 'text-[var(--fg-muted)]'"}});
                 });
               });
             });
           });
    });
  });
}

void landingFeatures(Html h) {
  h.el("section", {{"id", "kemampuan"}, {"class", "lp-section scroll-mt-20"}}, [&] {
    h.el("div", {{"class", kSectionInner}}, [&] {
      views::publicSectionHead(h, "04", "Kemampuan", "Satu gateway, seluruh pipeline.",
                               "Dari autentikasi, rate limit, billing, sampai metering — dipakai bersama oleh semua "
                               "protokol.");
      h.el("div", {{"class", "grid gap-4 sm:grid-cols-2 lg:grid-cols-4"}}, [&] {
        for (const auto& f : kFeatures) {
          h.el("div",
               {{"class", "reveal rounded-xl border border-[var(--border)] bg-[var(--panel)] p-5 transition-colors "
                          "hover:border-[var(--accent)]/50"}},
               [&] {
                 h.el("span", {{"class", "text-[var(--accent)]"}}, [&] { ModelIcon(h, f.icon, "h-5 w-5"); });
                 h.el("h3", {{"class", "mt-4 font-semibold"}}, f.title);
                 h.el("p", {{"class", Cat{"mt-2 text-sm leading-relaxed ", kMuted}}}, f.text);
               });
        }
      });
    });
  });
}

// Prints the prepared texts as they are, without parsing or rounding a price. The
// data-landing-models attribute is written in both branches, with "0" or the number of rows, so
// the count can be read from the markup either way.
void landingModelsTable(Html h, const LandingData& d) {
  constexpr std::string_view kTh = "py-3 pr-4 text-left text-[11px] font-medium tracking-wider text-[var(--fg-muted)] "
                                   "uppercase";
  // Has no trailing space, so anything joined to it with Cat has to start with one, as " tnum
  // mono" does.
  constexpr std::string_view kTd = "py-3 pr-4 text-sm";
  h.el("section", {{"id", "model"}, {"class", "lp-section scroll-mt-20"}}, [&] {
    h.el("div", {{"class", kSectionInner}}, [&] {
      views::publicSectionHead(h, "05", "Model & harga", "Harga per 1M token.",
                               "Diambil dari katalog publik: tarif yang sama dengan yang ditagihkan.");
      // Reached when the catalog returned no rows or none that are active. A sentence then
      // replaces the table, so no header stands above an empty body.
      if (d.Models.empty()) {
        h.el("p", {{"class", Cat{"reveal text-sm ", kMuted}}, {"data-landing-models", "0"}},
             "Belum ada model yang siap dipakai di katalog.");
      } else {
        // The table has a minimum width of 640 pixels, so on narrow screens it scrolls inside this
        // wrapper and the page itself does not. The tabindex makes that scrolling possible from
        // the keyboard.
        h.el("div", {{"class", "reveal overflow-x-auto"}, {"tabindex", "0"}, {"data-landing-models", std::to_string(d.Models.size())}}, [&] {
        h.el("table", {{"class", "w-full min-w-[640px] text-sm"}}, [&] {
          h.el("thead", {}, [&] {
            h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
              // These five headings match the five cells of each row below by position only.
              // Adding or moving a column means changing both places.
              for (auto t : {"Model", "Provider", "Input / 1M", "Output / 1M", "Konteks"}) {
                h.el("th", {{"class", kTh}}, t);
              }
            });
          });
          h.el("tbody", {}, [&] {
            for (const auto& m : d.Models) {
              h.el("tr", {{"class", "border-b border-[var(--border)]/60 align-top"}, {"data-slug", m.Slug}}, [&] {
                h.el("td", {{"class", kTd}}, [&] {
                  h.el("div", {{"class", "flex items-center gap-3"}}, [&] {
                    ModelIcon(h, m.Icon, "h-5 w-5");
                    // A flex child does not shrink below its content by default. The zero minimum
                    // width allows it to, and without that the truncate classes on the name and
                    // slug would have no effect.
                    h.el("div", {{"class", "min-w-0"}}, [&] {
                      h.el("div", {{"class", "truncate font-medium"}}, m.DisplayName);
                      h.el("div", {{"class", "mono truncate text-[11px] text-[var(--fg-muted)]"}}, m.Slug);
                    });
                  });
                });
                h.el("td", {{"class", kTd}}, [&] {
                  h.el("div", {}, m.Vendor);
                  // Skips the wrapper as well as the icons, so a model without capabilities gets
                  // no empty line with a margin under its vendor.
                  if (!m.Capabilities.empty()) {
                    h.el("div", {{"class", "mt-1 text-[var(--fg-muted)]"}},
                         [&] { views::CapabilityIconStrip(h, m.Capabilities); });
                  }
                });
                // For a model sold per image this cell holds text such as "$0,04 / gambar" despite
                // the heading "Input / 1M", so the unit inside the text is what tells the reader.
                // The data-rate value tells this price cell from the next one.
                h.el("td", {{"class", Cat{kTd, " tnum mono"}}, {"data-rate", "in"}}, m.RateIn);
                h.el("td", {{"class", Cat{kTd, " tnum mono"}}, {"data-rate", "out"}}, m.RateOut);
                h.el("td", {{"class", Cat{kTd, " mono"}}}, m.Context);
              });
            }
          });
        });
      });
      }
      h.el("div", {{"class", "reveal mt-8 flex flex-wrap items-center gap-4"}}, [&] {
        h.el("a", {{"href", "/model/catalog"}, {"class", Cat{views::btnPrimary(), " px-4 py-2 text-sm"}}}, [&] {
          h.text("Lihat katalog lengkap");
          ModelIcon(h, "lucide:arrow-right", "h-4 w-4");
        });
        // Draws nothing in a flex row, where the gap does the spacing, but it keeps the link and
        // the note apart when the markup is read as plain text.
        h.raw(" ");
        h.el("span", {{"class", "mono text-[11px] text-[var(--fg-muted)]"}}, [&] {
          h.raw("Filter per vendor &amp; kapabilitas · tarif yang sama dengan katalog");
        });
      });
    });
  });
}

// The quotation and its attribution are fixed copy. The attribution marks the customer as
// illustrative, so the two belong together when either is edited.
void landingProof(Html h) {
  h.el("section", {{"class", "lp-section"}}, [&] {
    h.el("div", {{"class", "mx-auto max-w-[56rem] px-5 py-20 text-center md:py-28"}}, [&] {
      h.el("blockquote", {{"class", "reveal"}}, [&] {
        h.el("p", {{"class", "text-2xl leading-snug font-medium md:text-3xl"}},
             "“Kami memangkas biaya inference dan sejak memakai QUORVEL belum ada satu pun checkout yang mati karena "
             "provider tumbang.”");
        h.el("footer", {{"class", "mono mt-6 text-[12px] text-[var(--fg-muted)]"}},
             "— Tim produk, pelanggan ilustratif");
      });
    });
  });
}

// Repeats the hero's offer at the end of the page, with one difference: when sign-up is open, a
// secondary sign-in button stands beside the main one. The other two cases give a single button.
void landingCTA(Html h, const LandingData& d) {
  h.el("section", {{"class", "lp-section"}}, [&] {
    h.el("div", {{"class", "mx-auto max-w-[48rem] px-5 py-20 text-center md:py-28"}}, [&] {
      h.el("h2", {{"class", "reveal text-4xl font-semibold tracking-tight md:text-5xl"}}, "Bangun di atas satu garis.");
      h.el("p", {{"class", Cat{"reveal mt-5 text-lg ", kMuted}}},
           "Buat akun, ambil API key, dan jalankan request pertamamu dalam hitungan menit.");
      h.el("div", {{"class", "reveal mt-8 flex flex-wrap items-center justify-center gap-3"}}, [&] {
        if (d.SignedIn) {
          h.el("a", {{"href", "/dashboard"}, {"class", Cat{views::btnPrimary(), " px-6 py-3"}}}, "Buka dashboard");
        } else if (d.SignUpOpen) {
          h.el("a", {{"href", "/auth/sign-up"}, {"class", Cat{views::btnPrimary(), " px-6 py-3"}}}, "Dapatkan API key");
          h.el("a", {{"href", "/auth/sign-in"}, {"class", Cat{views::btnGhost(), " px-6 py-3"}}}, "Masuk");
        } else {
          h.el("a", {{"href", "/auth/sign-in"}, {"class", Cat{views::btnPrimary(), " px-6 py-3"}}}, "Masuk");
        }
      });
      h.el("p", {{"class", "mono reveal mt-8 text-[11px] text-[var(--fg-muted)]"}},
           "Kompatibel penuh dengan SDK OpenAI · streaming SSE · tool calls");
    });
  });
}

}  // namespace qv::site
