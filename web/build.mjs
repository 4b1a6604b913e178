// Builds static/app.js (htmx, Alpine.js in its build that needs no eval,
// Chart.js and the program's own script), static/theme.js (the theme
// applied before the first paint) and static/app.css (Tailwind scanning the C++ views, then the own
// theme and classes). A file is rewritten only when its content changed, so
// an unchanged front end costs the C++ build nothing.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const out = join(root, "static");

function writeIfChanged(file, data) {
  if (existsSync(file) && readFileSync(file).equals(Buffer.from(data))) return false;
  writeFileSync(file, data);
  return true;
}

async function bundle(name) {
  const js = await esbuild.build({
    entryPoints: [join(root, "web", name)],
    bundle: true,
    format: "iife",
    minify: true,
    target: ["es2020"],
    legalComments: "eof",
    write: false,
    logLevel: "warning",
  });
  return writeIfChanged(join(out, name), js.outputFiles[0].contents);
}
const jsChanged = (await bundle("app.js")) | (await bundle("theme.js"));

const tmp = mkdtempSync(join(tmpdir(), "qv-css-"));
try {
  const cssFile = join(tmp, "app.css");
  execFileSync(
    process.execPath,
    [join(root, "node_modules", "@tailwindcss", "cli", "dist", "index.mjs"), "-i", join(root, "web", "app.css"), "-o", cssFile, "--minify"],
    { cwd: root, stdio: ["ignore", "ignore", "pipe"] },
  );
  const cssChanged = writeIfChanged(join(out, "app.css"), readFileSync(cssFile));
  console.log(`front end: app.js ${jsChanged ? "written" : "unchanged"}, app.css ${cssChanged ? "written" : "unchanged"}`);
} finally {
  rmSync(tmp, { recursive: true, force: true });
}
