/*
 * Renders two sample pages from fixed example data, one in the signed-in shell and one in the
 * public frame. KitPreview chooses the start path and organisation list by role, then hands
 * Components to Shell as the body callback, and Components writes one titled card after another,
 * with the charts between them. The icon section walks the real shape table and the embedded
 * files, so a newly added model icon appears without an edit here.
 */
#include "views/kit_preview.hpp"

#include <string>
#include <vector>

#include "platform/embed/embed.hpp"
#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/icon_shapes.hpp"
#include "views/icons.hpp"
#include "views/pager.hpp"
#include "views/public_shell.hpp"
#include "views/shell.hpp"

namespace qv::views {

namespace {

// The two literals join into one JSON text. Its three arrays have seven entries each and are
// matched by position, so 3.5 and 30500 both belong to 02 Mar; keep the lengths equal.
constexpr std::string_view kSeries =
    R"({"labels":["01 Mar","02 Mar","03 Mar","04 Mar","05 Mar","06 Mar","07 Mar"],)"
    R"("series":[1.25,3.5,2.75,6.1,4.2,7.75,5.05],"tokens":[12000,30500,21000,64000,39000,81000,47000]})";
constexpr std::string_view kSales =
    R"({"labels":["01 Mar","02 Mar","03 Mar","04 Mar","05 Mar","06 Mar","07 Mar"],"series":[2,5,3,8,4,9,6]})";

// The brand icon files built into the program.
std::vector<std::string> AssetIcons() {
  std::vector<std::string> out;
  for (const auto& f : qv::embed::All()) {
    if (f.path.starts_with("static/icons/") && f.path.ends_with(".svg")) {
      // "static/icons/x.svg" becomes "x.svg", the form expected after "asset:". A file in a
      // subfolder would keep its slash, which assetIconURL refuses.
      out.emplace_back(f.path.substr(std::string_view("static/icons/").size()));
    }
  }
  return out;
}

void Section(Html h, std::string_view title, Children body) {
  h.el("div", {{"class", "mb-6"}}, [&] { Card(h, title, body); });
}

void Components(Html h) {
  Section(h, "Flash", [&] {
    Flash(h, "Perubahan tersimpan.", "Gagal menyimpan: slug sudah dipakai.");
  });
  Section(h, "Badge", [&] {
    h.el("div", {{"class", "flex flex-wrap items-center gap-2"}}, [&] {
      for (const auto tone : {"accent", "danger", "review", "success", "warn", ""}) {
        // The last tone is an empty string. Testing its first character labels that badge
        // "neutral" while the empty tone itself is still passed on.
        Badge(h, *tone ? tone : "neutral", tone);
      }
      ToggleStatusBadge(h, u("/dev/kit"), "ACTIVE", statusTone("ACTIVE"), "Klik untuk nonaktifkan");
    });
  });
  Section(h, "Stat", [&] {
    h.el("div", {{"class", "grid gap-4 md:grid-cols-4"}}, [&] {
      StatCard(h, "Request hari ini", "1.234", "naik 12%");
      StatCardV(h, StatView{.Label = "Token", .Value = "1,2M", .Hint = "14 hari", .Tone = "accent",
                            .Number = 1234567, .Suffix = " tok"});
      StatCardV(h, StatView{.Label = "Credit", .Value = "$12,35", .Tone = "ok", .ValueFull = "$12,345678"});
      // The tone comes from violationTone rather than a literal, so the card follows the rule used
      // for a count of 5.
      StatCardV(h, StatView{.Label = "Pelanggaran", .Value = "5", .Tone = std::string(violationTone(5))});
    });
  });
  Section(h, "Nilai", [&] {
    h.el("dl", {{"class", "grid gap-3 md:grid-cols-3"}}, [&] {
      kv(h, "Model", "gpt-4o-mini");
      kv(h, "Token", formatCompactTokens(128000));
      // An empty value goes through orDash to show how a missing date looks.
      kv(h, "Dibuat", orDash(""));
    });
    h.el("div", {{"class", "mt-4 flex flex-wrap items-center gap-4"}}, [&] {
      CreditValue(h, "$1,23", "$1,234567", "tnum");
      EmailToggle(h, "admin@quorvel.local", "");
      CopyValue(h, "sk-qv-abcd1234", "");
      StempelDiperbarui(h);
    });
    IndikatorRefresh(h, "kit-skel");
    EmptyState(h, "Belum ada data.", "Data muncul setelah request pertama.");
  });
  h.el("div", {{"class", "mb-6 grid gap-4 md:grid-cols-2"}}, [&] {
    ChartPanel(h, "Credit per hari", "kit-usage-chart", kSeries, "money", "14 hari terakhir");
    ChartPanel(h, "Transaksi", "kit-sales-chart", kSales, "sales", "");
  });
  Section(h, "Ikon", [&] {
    h.el("div", {{"class", "flex flex-wrap items-center gap-3"}}, [&] {
      for (std::size_t i = 0; i < detail::kModelIconShapesCount; ++i) {
        // Looks each name up again through ModelIcon. A table name with a capital letter, or one
        // the binary search can't reach, therefore shows up here as the "bot" drawing under its
        // own title.
        h.el("span", {{"title", detail::kModelIconShapes[i].name}},
             [&] { ModelIcon(h, detail::kModelIconShapes[i].name, "h-5 w-5"); });
      }
    });
    h.el("div", {{"class", "mt-4 flex flex-wrap items-center gap-3"}}, [&] {
      // The prefix sends ModelIcon down its image path instead of the outline lookup.
      for (const auto& file : AssetIcons()) ModelIcon(h, "asset:" + file, "h-6 w-6");
    });
    // The first ten are the codes of the capability table. "vision" is not among them, so the last
    // glyph shows the fallback drawing and muted tone.
    const std::vector<std::string> caps = {"TEXT", "IMAGE", "IMAGE_GEN", "VIDEO", "AUDIO", "EMBEDDING",
                                           "RERANK", "TOOL", "JSON", "REASONING", "vision"};
    // No sprite is passed, so these glyphs are drawn inline.
    h.el("div", {{"class", "mt-4"}}, [&] { CapabilityIconStrip(h, caps); });
  });
  Section(h, "Form", [&] {
    // Shared by the select and the search picker below. The third option sets HideSlug so both
    // label forms can be compared.
    const std::vector<SelectOption> options = {
        {.Slug = "gpt-4o-mini", .Label = "GPT-4o mini"},
        {.Slug = "claude-sonnet", .Label = "Claude Sonnet"},
        {.Slug = "gemini-flash", .Label = "Gemini Flash", .HideSlug = true},
    };
    // A preview: the form goes nowhere.
    h.el("form", {{"class", "grid gap-4 md:grid-cols-2"}, {"x-data", true}, {"@submit.prevent", true}}, [&] {
      // The angle brackets in the value make it visible whether the field escapes what it is
      // given.
      TextField(h, "Nama", "name", "Paket <Pro>", "", "Nama yang tampil");
      // An empty value with an error text, to show the failed state of a field.
      TextField(h, "Slug", "slug", "", "Slug wajib diisi", "");
      NumberField(h, "Kuota token", "quota", "1.5k", "", "1000000", "Boleh singkat: 1.5k, 2m");
      DateField(h, "Berlaku sampai", "until", "2025-03", "", "");
      SelectField(h, "Model", "model", "claude-sonnet", "", "Pilih…", options);
      ModelSearchPicker(h, "Model publik", "public_model", "gpt-4o-mini", "", options);
      TextAreaField(h, "Catatan", "note", "baris satu\nbaris dua", "", "", "3");
      KeyLinesField(h, "Header dibuang", "drop_headers", "x-debug\nx-trace", "", "Satu per baris", "x-header", "3");
      // The error is sample text: the value is valid JSON, and nothing here checks it.
      JSONField(h, "Body tambahan", "extra_body", R"({"temperature": 0.2})", "JSON tidak valid", "", "{}", "3");
      CheckboxField(h, "Aktif", "active", true, "Tampil di katalog");
    });
  });
  Section(h, "Pager", [&] {
    // The numbers must agree by hand: 1234 rows at 25 per page fill 49 pages (1225 rows) and leave
    // 9, so Pages is 50. Page 2 has a neighbour on both sides.
    Pager(h, Pagination{.Page = 2, .PerPage = 25, .Total = 1234, .Pages = 50, .BaseURL = "/dev/kit",
                        .Query = "q=ali&page=2"});
  });
}

}  // namespace

void KitPreview(Html h, std::string_view role) {
  const std::vector<OrgOption> orgs = {
      {.ID = "org_personal", .Name = "Personal", .Type = "PERSONAL", .Role = "OWNER"},
      {.ID = "org_team", .Name = "Tim Riset", .Type = "ORG", .Role = "ADMIN"},
  };
  // Only the exact value "admin" selects the admin variant here; other roles get the dashboard
  // path and the organisation list.
  const bool admin = role == "admin";
  Base(h, "Komponen", [&] {
    // Both branches of the list argument are spelled as spans because a conditional needs one
    // common type. The span views the local vector, which lives until Base returns.
    Shell(h, role, admin ? "/admin" : "/dashboard", "Komponen", "admin@quorvel.local",
          admin ? std::span<const OrgOption>() : std::span<const OrgOption>(orgs), "org_team",
          [&] { Components(h); });
  });
}

void KitPreviewPublic(Html h) {
  // The probes mix "ok" and "warn" so that both states appear in the frame.
  PublicShellData d{.Title = "Komponen publik",
                    .Description = "Pratinjau bingkai publik",
                    .Version = "0.1.0",
                    .Probes = {{.Name = "PostgreSQL", .Status = "ok"},
                               {.Name = "Redis", .Status = "ok"},
                               {.Name = "Environment", .Status = "warn"}}};
  PublicShell(h, d, [&] {
    h.el("section", {{"class", "mx-auto max-w-6xl px-5 py-16"}}, [&] {
      publicSectionHead(h, "01", "Kemampuan", "Satu endpoint untuk banyak model", "Pratinjau heading bagian.");
      h.el("div", {{"class", "reveal"}}, "Konten yang muncul saat digulir.");
    });
  });
}

}  // namespace qv::views
