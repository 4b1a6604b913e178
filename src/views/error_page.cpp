/*
 * Writes a self-contained error page: a status number, a heading and a text in a centred box,
 * above links to the home page and the dashboard.
 */
#include "views/error_page.hpp"

#include <string>

#include "views/format.hpp"
#include "views/shell.hpp"

namespace qv::views {

// Uses Base without Shell, so it needs no account data. The title goes both to Base and into the
// heading; status is only printed as text here.
void ErrorPage(Html h, int status, std::string_view title, std::string_view text) {
  Base(h, title, [&] {
    h.el("main", {{"class", "flex min-h-dvh items-center justify-center px-6"}}, [&] {
      h.el("div", {{"class", "w-full max-w-md rounded-lg border border-[var(--border)] bg-[var(--panel)] p-8"}}, [&] {
        h.el("div", {{"class", "mono text-sm text-[var(--fg-muted)]"}}, std::to_string(status));
        h.el("h1", {{"class", "mt-2 text-xl font-semibold tracking-tight"}}, title);
        h.el("p", {{"class", "mt-2 text-sm text-[var(--fg-muted)]"}}, text);
        h.el("div", {{"class", "mt-6 flex flex-wrap gap-2"}}, [&] {
          h.el("a", {{"href", SafeURL::Trusted("/")}, {"class", btnPrimary()}}, "Ke beranda");
          h.el("a", {{"href", SafeURL::Trusted("/dashboard")}, {"class", btnGhost()}}, "Ke dashboard");
        });
      });
    });
  });
}

}  // namespace qv::views
