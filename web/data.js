// What the server hands the page's components: JSON in data attributes.

// The parsed text, or fallback when it is empty, null or not JSON.
export function readJSON(text, fallback) {
  try {
    const v = JSON.parse(text || "");
    return v === null || v === undefined ? fallback : v;
  } catch {
    return fallback;
  }
}

// The position d steps from i in a list of n, wrapping at either end.
export const cycle = (i, d, n) => (i + d + n) % n;
