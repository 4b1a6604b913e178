/*
 * Renders the sign-in, sign-up and password pages from one skeleton; the four page functions
 * differ in the card's body. A page function hands its body as a callable to AuthDocument, which
 * opens the base document, writes the skip link and calls authFrame; that draws the brand panel
 * first, then the card, where the alerts come before the body. Markup is written in call order, so
 * the nesting of the lambdas is the nesting of the elements. What varies comes from AuthPageData,
 * apart from the brand panel's figures, which authFacts builds anew on every call.
 */
#include "views/signin/auth_pages.hpp"

#include <charconv>

#include "constants/constants.hpp"
#include "views/format.hpp"
#include "views/pipeline.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

// The closing md:hidden drops the small brand link from the medium width up, where authFrame's
// grid sets the brand panel right beside the form.
constexpr std::string_view kMuted = "mono text-[11px] tracking-[0.3em] text-[var(--fg-muted)] uppercase md:hidden";

// Writes nothing for an empty message, so AuthDocument can pass Error and Notice without testing
// them first.
void authAlert(Html h, std::string_view kind, std::string_view message) {
  if (message.empty()) return;
  h.el("div", {{"class", authAlertClass(kind)}}, message);
}

// The pages fill this by position, and six of the seven members are string views, so swapping two
// of them still compiles and puts texts in the wrong attributes. The views own nothing: a spec is
// meant to live for one authField call, as the temporaries below do.
struct FieldSpec {
  std::string_view label, name, type, value;
  bool required;
  std::string_view placeholder, autocomplete;
};

// The name doubles as the input's id and the label's target, so it must be unique on the page.
// That is why the second password box of the reset page is called "password2": with a repeated
// name its label would lead to the first box.
void authField(Html h, const FieldSpec& f) {
  h.el("div", {}, [&] {
    h.el("label", {{"for", f.name}, {"class", "mb-1 block text-xs font-medium tracking-wide text-[var(--fg-muted)] uppercase"}},
         f.label);
    h.leaf("input", {{"id", f.name},
                     {"name", f.name},
                     {"type", f.type},
                     {"value", f.value},
                     {"placeholder", f.placeholder},
                     {"autocomplete", f.autocomplete},
                     {"required", f.required},
                     {"class", "auth-input w-full rounded border border-[var(--border)] bg-transparent px-3 py-2 text-sm "
                               "transition-colors"}});
  });
}

void authSubmit(Html h, std::string_view label) {
  h.el("button",
       {{"type", "submit"},
        {"class", "w-full rounded bg-[var(--accent)] px-3 py-2 text-sm font-medium text-[var(--accent-fg)] "
                  "transition-opacity hover:opacity-90"}},
       label);
}

// With back set, the arrow is written as part of the link's own text, so it is clickable together
// with the label.
void authFooterLink(Html h, std::string_view target, std::string_view label, bool back) {
  h.el("a", {{"href", u(target)}, {"class", "text-[var(--fg-muted)] hover:text-[var(--fg)]"}}, [&] {
    if (back) h.text("← ");
    h.text(label);
  });
}

// The parallax layers sit inside the element that carries x-data, because an Alpine component
// covers just its own subtree; a layer moved outside would lose it. The data-depth values (4, 8
// and 6) belong to the layers one by one.
void BrandCanvas(Html h, std::span<const std::string> models) {
  h.el("div", {{"class", "auth-brand flex flex-col justify-between px-6 py-8 md:px-10 md:py-12"}, {"x-data", "qvlParallax"}},
       [&] {
         // Pure decoration built from empty spans; aria-hidden keeps screen readers from stopping
         // at it.
         h.el("div", {{"class", "aurora parallax-layer"}, {"data-depth", "4"}, {"aria-hidden", "true"}}, [&] {
           h.el("span", {{"class", "a1"}});
           h.el("span", {{"class", "a2"}});
           h.el("span", {{"class", "a3"}});
         });
         h.el("div", {{"class", "relative z-10 flex items-center gap-2"}}, [&] {
           h.el("span", {{"class", "inline-block h-3 w-3 rounded-sm bg-[var(--accent)]"}});
           h.el("span", {{"class", "text-sm font-semibold tracking-[0.3em]"}}, "QUORVEL");
           h.el("span",
                {{"class", "mono rounded border border-[var(--brand-border)] px-1.5 py-0.5 text-[10px] "
                           "text-[var(--brand-muted)]"}},
                "gateway");
         });
         h.el("div", {{"class", "parallax-layer relative z-10 mt-8 md:my-auto"}, {"data-depth", "8"}}, [&] {
           h.el("h2", {{"class", "text-3xl font-semibold tracking-tight"}}, [&] {
             h.text("Satu endpoint.");
             h.leaf("br");
             h.text("Semua model.");
           });
           h.el("p", {{"class", "mt-3 max-w-md text-sm text-[var(--brand-muted)]"}},
                "OpenAI-compatible gateway dengan billing dual-kategori, pooling akun, dan rate limit progresif — "
                "tanpa mengubah SDK Anda.");
           PipelineSVG(h, models);
         });
         // The classes hide this row on phones and turn it into a grid from the medium width up;
         // the markup is in the page either way.
         h.el("div", {{"class", "parallax-layer relative z-10 mt-8 hidden grid-cols-3 gap-3 md:grid"}, {"data-depth", "6"}},
              [&] {
                for (const StatView& s : authFacts()) {
                  // The tilt component sits on the outer box and reaches the inner one through the
                  // x-ref "card", so the reference has to stay inside this element.
                  h.el("div", {{"class", "glass-float"}, {"x-data", "qvlTilt"}}, [&] {
                    h.el("div", {{"class", "glass glass-tilt h-full px-3 py-3"}, {"x-ref", "card"}}, [&] {
                      h.el("div", {{"class", "text-[10px] tracking-wider text-[var(--brand-muted)] uppercase"}}, s.Label);
                      // The finished figure is written into the span by the server, so it can be
                      // read before the script starts; x-text then replaces it with the
                      // component's display value. The target in data-to comes from Number and the
                      // text from Value, so the two must state the same amount.
                      h.el("div",
                           {{"class", "tnum mt-1 text-lg font-semibold"},
                            {"x-data", "qvlCount"},
                            {"data-to", numAttr(s.Number, 0)},
                            {"data-dec", "0"},
                            {"data-suffix", s.Suffix}},
                           [&] { h.el("span", {{"x-text", "display"}}, s.Value); });
                      h.el("div", {{"class", "mono mt-1 text-[10px] text-[var(--brand-muted)]"}}, s.Hint);
                    });
                  });
                }
              });
       });
}

// The body is passed on as the children of the bordered card, so whatever it writes ends up inside
// that box. Below the medium width there is no grid, and the brand panel stacks above the form
// because it is written first.
template <class F>
void authFrame(Html h, std::string_view title, std::string_view subtitle, std::span<const std::string> models,
               F&& body) {
  h.el("div", {{"class", "md:grid md:min-h-screen md:grid-cols-[1.05fr_0.95fr]"}}, [&] {
    BrandCanvas(h, models);
    // The id is the target of the skip link. The tabindex of -1 lets the area take focus when that
    // link is followed without adding a stop to the normal tab order.
    h.el("main", {{"id", "konten"}, {"tabindex", "-1"}, {"class", "flex items-center justify-center px-6 py-10 focus:outline-none md:py-16"}}, [&] {
      h.el("div", {{"class", "stagger w-full max-w-sm"}}, [&] {
        h.el("a", {{"href", SafeURL::Trusted("/")}, {"class", kMuted}}, "QUORVEL");
        h.el("div", {{"class", "mt-4 md:mt-0"}}, [&] {
          h.el("h1", {{"class", "text-xl font-semibold tracking-tight"}}, title);
          if (!subtitle.empty()) h.el("p", {{"class", "mt-1 text-sm text-[var(--fg-muted)]"}}, subtitle);
        });
        h.el("div", {{"class", "mt-6 rounded-lg border border-[var(--border)] bg-[var(--panel)] p-6"}}, body);
      });
    });
  });
}

// docTitle goes to the browser's title and title to the heading on the page; they may differ, as
// on the sign-up page with "Daftar" and "Buat akun". The skip link has to come before the frame to
// be the first link of the page.
template <class F>
void AuthDocument(Html h, std::string_view docTitle, std::string_view title, std::string_view subtitle,
                  const AuthPageData& d, F&& body) {
  Base(h, docTitle, [&] {
    SkipLink(h);
    authFrame(h, title, subtitle, d.Models, [&] {
      // The two alerts are independent: if both texts are set, both show, the error first.
      authAlert(h, "error", d.Error);
      authAlert(h, "success", d.Notice);
      body();
    });
  });
}

constexpr std::string_view kBackBox = "mt-4 text-xs";

}  // namespace

// The rate comes from the configured default for the key, not from a setting read at run time. A
// default of "60" gives the text "60" and the number 60; with no default the card shows 0. The
// other two facts are fixed here and have to be edited by hand when the behaviour they describe
// changes.
std::vector<StatView> authFacts() {
  double rate = 0;
  if (auto def = constants::SystemConfigDefault(constants::KeyRateLimitPerMinute)) {
    const auto [p, ec] = std::from_chars(def->data(), def->data() + def->size(), rate);
    // A text that is not a number, or one too large for a double, shows as 0 instead of stopping
    // the page.
    if (ec != std::errc()) rate = 0;
  }
  // Dropping the fraction once, before both uses, keeps text and counter equal: 60.9 becomes "60"
  // and 60.
  const auto whole = static_cast<std::int64_t>(rate);
  // The slots are filled by index and the panel's grid has three columns, so a further fact needs
  // a larger size here and would start a second row.
  std::vector<StatView> out(3);
  out[0].Label = "Batas laju";
  out[0].Value = std::to_string(whole);
  out[0].Number = static_cast<double>(whole);
  out[0].Hint = "per pengguna, lintas key";
  out[0].Suffix = " req/menit";
  out[1].Label = "Failover";
  out[1].Value = "3";
  out[1].Number = 3;
  out[1].Hint = "akun berbeda per request";
  out[1].Suffix = " akun";
  out[2].Label = "Anchor credit";
  out[2].Value = "1000";
  out[2].Number = 1000;
  out[2].Hint = "1.000 credit = $1 (display)";
  return out;
}

// The email box takes d.Email, so an address can be filled in again, while the password box gets a
// fixed empty value and a typed password is not written back into the page.
void SignInPage(Html h, const AuthPageData& d) {
  AuthDocument(h, "Masuk", "Masuk", "Masuk ke akun QUORVEL kamu", d, [&] {
    h.el("form", {{"method", "post"}, {"action", SafeURL::Trusted("/auth/sign-in")}, {"class", "space-y-4"}}, [&] {
      // Carries d.Next through the post, so the address asked for before signing in is not lost
      // between the two requests.
      h.leaf("input", {{"type", "hidden"}, {"name", "next"}, {"value", d.Next}});
      authField(h, {"Email", "email", "email", d.Email, true, "kamu@contoh.com", "email"});
      authField(h, {"Password", "password", "password", "", true, "••••••••", "current-password"});
      authSubmit(h, "Masuk");
    });
    h.el("div", {{"class", "mt-4 flex items-center justify-between text-xs"}}, [&] {
      authFooterLink(h, "/auth/forgot-password", "Lupa password?", false);
      authFooterLink(h, "/auth/sign-up", "Buat akun", false);
    });
    if (d.DevBypass) {
      h.el("div", {{"class", "mt-5 rounded border border-dashed border-[var(--border)] p-3 text-xs text-[var(--fg-muted)]"}},
           [&] {
             h.el("div", {{"class", "font-medium text-[var(--fg)]"}}, "DEV_AUTH_BYPASS aktif");
             h.el("p", {{"class", "mt-1"}}, "Semua request dianggap sudah login sebagai user seed. Nonaktifkan di production.");
             h.el("a", {{"href", SafeURL::Trusted("/dashboard")}, {"class", "mt-2 inline-block text-[var(--accent)]"}},
                  "Masuk langsung →");
           });
    }
  });
}

// The body has two outcomes. Without a Clerk key it explains why there is no form and ends with
// the way back; with a key it writes the place, the script and the notes for Clerk's own form.
void SignUpPage(Html h, const AuthPageData& d) {
  AuthDocument(h, "Daftar", "Buat akun", "Buat akun untuk memakai QUORVEL", d, [&] {
    if (d.ClerkKey.empty()) {
      // Names of settings are for whoever runs the system, not for visitors.
      if (d.DevBypass) {
        h.el("p", {{"class", "text-sm text-[var(--fg-muted)]"}}, [&] {
          h.text("Clerk belum dikonfigurasi (");
          h.el("span", {{"class", "mono"}}, "CLERK_PUBLISHABLE_KEY");
          h.text(" kosong). Di mode dev gunakan user seed di halaman masuk, atau aktifkan ");
          h.el("span", {{"class", "mono"}}, "DEV_AUTH_BYPASS");
          h.text(".");
        });
      } else {
        h.el("p", {{"class", "text-sm text-[var(--fg-muted)]"}},
             "Pendaftaran mandiri belum dibuka. Hubungi administrator layanan ini untuk dibuatkan akun.");
      }
      h.el("div", {{"class", kBackBox}}, [&] { authFooterLink(h, "/auth/sign-in", "Kembali ke halaman masuk", true); });
      // This leaves the body lambda, not the page: the callers still close the card and the
      // document around it.
      return;
    }
    // Starts out empty; the minimum height reserves room, so the card does not jump as much when
    // the form appears.
    h.el("div", {{"id", "clerk-sign-up"}, {"data-clerk-publishable-key", d.ClerkKey}, {"class", "min-h-[160px]"}});
    h.el("noscript", {}, [&] {
      h.el("p", {{"class", "text-sm"}}, "JavaScript diperlukan untuk registrasi via Clerk. Aktifkan JavaScript lalu muat ulang.");
    });
    // One exact release, checked by its hash: a script from another host
    // runs with this page's rights, so the browser must refuse any other
    // bytes than the ones this page was written for.
    h.el("script", {{"src", kClerkScript},
                    {"integrity", kClerkScriptIntegrity},
                    {"defer", true},
                    {"crossorigin", "anonymous"},
                    {"data-clerk-publishable-key", d.ClerkKey}});
    // The site's own script mounts the form once this one has run.
    h.el("p", {{"class", "mt-4 text-xs text-[var(--fg-muted)]"}},
         "Akun disinkronkan ke QUORVEL lewat webhook. Jika Clerk sedang gangguan, akun yang sudah ada tetap bisa masuk "
         "lewat halaman masuk.");
  });
}

// The card has three states: help text outside development, the form in development, and in
// development with a notice just that notice. The link back to the sign-in page follows in all
// three.
void ForgotPasswordPage(Html h, const AuthPageData& d) {
  // No mail leaves this system: outside development the page says who can
  // issue a link instead of pretending one was sent.
  const std::string_view subtitle =
      d.DevBypass ? std::string_view("Kami akan membuat tautan reset")
                  : std::string_view("Administrator dapat membuatkan tautan reset");
  AuthDocument(h, "Lupa password", "Lupa password", subtitle, d, [&] {
    if (!d.DevBypass) {
      h.el("div", {{"class", "space-y-3 text-sm"}, {"id", "reset-help"}}, [&] {
        h.el("p", {}, "QUORVEL tidak mengirim email, jadi tautan reset tidak dikirim ke kotak masuk.");
        h.el("p", {},
             "Hubungi administrator layanan ini. Dari halaman pengguna di konsol admin, administrator dapat "
             "membuat tautan reset untuk akun kamu dan menyampaikannya kepadamu.");
        // The period is put into the sentence from the data: a ResetMinutes of 30 reads "berlaku
        // 30 menit."
        h.el("p", {{"class", "text-xs text-[var(--fg-muted)]"}},
             "Tautan itu hanya bisa dipakai sekali dan berlaku " + std::to_string(d.ResetMinutes) + " menit.");
      });
    } else if (d.Notice.empty()) {
      // Shown in development until a notice is set; after that the alert above the body stands in
      // its place.
      h.el("form", {{"method", "post"}, {"action", SafeURL::Trusted("/auth/forgot-password")}, {"class", "space-y-4"}},
           [&] {
             authField(h, {"Email", "email", "email", d.Email, true, "kamu@contoh.com", "email"});
             authSubmit(h, "Buat tautan reset");
           });
    }
    h.el("div", {{"class", kBackBox}}, [&] { authFooterLink(h, "/auth/sign-in", "Kembali ke halaman masuk", true); });
  });
}

// The token travels in a hidden field, because the post goes to a plain address without it. The
// page does not compare the two passwords: they are sent as "password" and "password2". The
// "new-password" hint tells password managers to offer a fresh password instead of the stored one.
void ResetPasswordPage(Html h, const AuthPageData& d) {
  AuthDocument(h, "Reset password", "Reset password", "Pilih password baru", d, [&] {
    h.el("form", {{"method", "post"}, {"action", SafeURL::Trusted("/auth/reset-password")}, {"class", "space-y-4"}}, [&] {
      h.leaf("input", {{"type", "hidden"}, {"name", "token"}, {"value", d.Token}});
      authField(h, {"Password baru", "password", "password", "", true, "min. 8 karakter", "new-password"});
      authField(h, {"Ulangi password", "password2", "password", "", true, "ulangi password", "new-password"});
      authSubmit(h, "Simpan password");
    });
    h.el("div", {{"class", kBackBox}}, [&] { authFooterLink(h, "/auth/sign-in", "Kembali ke halaman masuk", true); });
  });
}

}  // namespace qv::views
