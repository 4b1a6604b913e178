// Checks a browser suite runs on every page it visits: the accessibility
// rules (axe-core, pinned in the repository's package.json), the content
// policy's refusals, and whether every Alpine expression of the page is
// one the policy-safe Alpine build can read (it evaluates no script text,
// so an arrow function or a statement list in an attribute only fails
// once it runs).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";

const require = createRequire(import.meta.url);

let axeText;
// Runs axe-core on the page and returns its critical and serious
// violations as "rule (impact): target, target" lines. The script goes in
// through the browser's debugging channel, which the page's policy does
// not govern.
export async function seriousViolations(page) {
  axeText ??= readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
  // Entrance animations fade text in: colours are read once every
  // animation that ends (the endless ones aside) has ended.
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime))
        .map((a) => a.finished.catch(() => {})),
    ),
  );
  await page.evaluate(axeText);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "critical" || v.impact === "serious")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 4).map((n) => n.target.join(" ")).join(", ")}`);
  });
  return found;
}

// Records every refusal of the page's policy from the first script on;
// policyViolations reads them back.
export async function watchPolicy(context) {
  await context.addInitScript(() => {
    window.__qvPolicy = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__qvPolicy.push(`${e.violatedDirective} ${e.blockedURI || "inline"} ${e.sourceFile || ""}:${e.lineNumber || ""}`);
    });
  });
}

export async function policyViolations(page) {
  return page.evaluate(() => window.__qvPolicy || []);
}

let parse;
// The Alpine attributes of the page (those inside templates too) whose
// expression the policy-safe build cannot parse.
export async function unreadableExpressions(page) {
  if (!parse) {
    const esbuild = require("esbuild");
    const parser = join(dirname(require.resolve("@alpinejs/csp/package.json")), "src", "parser.js");
    const out = await esbuild.build({ entryPoints: [parser], bundle: true, format: "esm", write: false, logLevel: "silent" });
    const mod = await import(`data:text/javascript;base64,${Buffer.from(out.outputFiles[0].text).toString("base64")}`);
    parse = mod.generateRuntimeFunction;
  }
  const attrs = await page.evaluate(() => {
    const out = [];
    const visit = (root) => {
      for (const el of root.querySelectorAll("*")) {
        if (el instanceof HTMLTemplateElement) visit(el.content);
        for (const a of el.attributes) {
          const n = a.name;
          if (!(n.startsWith("x-") || n.startsWith("@") || n.startsWith(":"))) continue;
          if (/^x-(ref|cloak|ignore|transition|teleport|id)(\.|:|$)/.test(n)) continue;
          let v = a.value;
          if (n === "x-for") v = v.split(/\s+(?:in|of)\s+/).pop();
          if (v.trim() !== "") out.push(`${n}="${v}"`);
        }
      }
    };
    visit(document);
    return [...new Set(out)];
  });
  const bad = [];
  for (const a of attrs) {
    const value = a.slice(a.indexOf('="') + 2, -1);
    try {
      parse(value);
    } catch (e) {
      bad.push(`${a}: ${e.message}`);
    }
  }
  return bad;
}
