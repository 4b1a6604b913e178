// Pure text helpers of the front-end components, kept apart so they can be
// tested without a browser.

// Text of the "updated" stamp: how long before `now` the parts were refreshed
// at `at` (both in milliseconds).
export function stampLabel(at, now) {
  const e = Math.max(0, Math.round((now - at) / 1000));
  if (e <= 1) return "baru saja";
  if (e < 60) return `${e}s lalu`;
  return `${Math.round(e / 60)}m lalu`;
}

// Compact form of a number: 1,2k, 150k, 2,5M; plain below 1000.
export function compactNumber(n) {
  const steps = [
    [1e12, "T"],
    [1e9, "B"],
    [1e6, "M"],
    [1e3, "k"],
  ];
  for (const [t, unit] of steps) {
    if (n >= t) {
      const q = n / t;
      let s;
      if (q < 100) {
        s = q.toFixed(1);
        if (s.endsWith(".0")) s = s.slice(0, -2);
        s = s.replace(".", ",");
      } else {
        s = String(Math.round(q));
      }
      return s + unit;
    }
  }
  return String(n);
}

// Preview of a count typed with shorthand: "1.5k" -> "= 1.500".
export function numHint(value) {
  const s = String(value ?? "")
    .trim()
    .replace(/[_\s]/g, "");
  if (s === "") return "";
  const m = /^(\d+(?:[.,]\d+)?)([kmbtKMBT])?$/.exec(s);
  if (!m) return "";
  const n = Number(m[1].replace(",", "."));
  if (!Number.isFinite(n)) return "";
  if (m[2]) {
    const mult = { k: 1e3, m: 1e6, b: 1e9, t: 1e12 }[m[2].toLowerCase()];
    return "= " + (n * mult).toLocaleString("id-ID", { maximumFractionDigits: 3 });
  }
  return "= " + compactNumber(n);
}
