// What the browser suites count against a page: a console error, a script
// error, a failed request or an error answer, recorded for every page of a
// context, the browser's own probe of the site's icon included. A test may
// ask for an error answer: `allow(status, url)` says whether it did, and the
// console lines that report that answer are then let through as well.

export function watchProblems(context, problems, allow = () => false) {
  const allowed = new Set();
  const reportsAllowed = (text) => [...allowed].some((s) => /status of|Error Code/.test(text) && text.includes(String(s)));
  context.on("page", (page) => {
    page.on("console", (m) => {
      if (m.type() !== "error" || reportsAllowed(m.text())) return;
      problems.push(`console: ${m.text()} ${m.location().url}`);
    });
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    page.on("requestfailed", (r) => problems.push(`failed: ${r.url()} ${r.failure()?.errorText}`));
    page.on("response", (r) => {
      if (r.status() < 400) return;
      if (allow(r.status(), r.url())) allowed.add(r.status());
      else problems.push(`status ${r.status()}: ${r.url()}`);
    });
  });
}
