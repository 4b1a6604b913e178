// Headless Chromium for the browser suites: a fresh profile per suite, and a
// close that cannot hang the run.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const chromiumPath = process.env.QV_CHROMIUM || "/usr/bin/chromium";

// A persistent context on a new profile folder; `close` ends it.
export async function launchChromium() {
  const profileDir = mkdtempSync(join(tmpdir(), "qv-chromium-"));
  let context;
  try {
    context = await chromium.launchPersistentContext(profileDir, {
      executablePath: chromiumPath,
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
    });
  } catch (err) {
    rmSync(profileDir, { recursive: true, force: true });
    throw err;
  }
  // On a loaded machine Chromium has been seen to hang while closing: give
  // it a while, then kill what runs on the profile.
  const close = async () => {
    const closed = context.close().then(() => true);
    const late = new Promise((resolve) => setTimeout(() => resolve(false), 15_000).unref());
    if (!(await Promise.race([closed, late]))) spawnSync("pkill", ["-KILL", "-f", profileDir]);
    rmSync(profileDir, { recursive: true, force: true });
  };
  return { context, close };
}

// Alpine re-renders on its next tick, so a read right after a key press or a
// click can still see the old DOM: polls read until it gives want or five
// seconds have passed, then asserts on the last value.
export async function eventuallyEqual(read, want, message) {
  const deadline = Date.now() + 5000;
  let got;
  for (;;) {
    got = await read();
    if (got === want || Date.now() > deadline) break;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.equal(got, want, message);
}
