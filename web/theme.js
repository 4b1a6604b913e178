// The stored colour theme, applied before the body paints: every page's
// head loads this file without defer, ahead of the deferred app script.
// Scripts run, so what is drawn for pages without them ("no-js") goes.
document.documentElement.classList.remove("no-js");
try {
  document.documentElement.setAttribute("data-theme", window.localStorage.getItem("qvl_theme") || "system");
} catch {
  // Storage may be blocked; the page keeps the system theme.
}
