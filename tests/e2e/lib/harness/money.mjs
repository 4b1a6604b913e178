// Exact credit arithmetic for expected charges: amounts are integers of
// micro-credits (six decimal places), never floating point.

const SCALE = 1_000_000n;

// "150", "0.5", "1000.000000" → micro-credits.
export function toMicro(text) {
  const s = String(text).trim();
  const m = /^(-?)(\d+)(?:\.(\d{1,6})\d*)?$/.exec(s);
  if (!m) throw new Error(`not a decimal amount: ${text}`);
  const whole = BigInt(m[2]) * SCALE;
  const frac = BigInt((m[3] ?? "").padEnd(6, "0"));
  return m[1] === "-" ? -(whole + frac) : whole + frac;
}

// Micro-credits → the numeric text PostgreSQL gives for numeric(24, 6).
export function fromMicro(micro) {
  const neg = micro < 0n;
  const v = neg ? -micro : micro;
  const text = `${v / SCALE}.${String(v % SCALE).padStart(6, "0")}`;
  return neg ? `-${text}` : text;
}

// Division rounded half away from zero.
function divRound(n, d) {
  const neg = n < 0n !== d < 0n;
  const a = n < 0n ? -n : n;
  const b = d < 0n ? -d : d;
  const q = (a + b / 2n) / b;
  return neg ? -q : q;
}

// The cost of a call: per image times images plus the token rates (credits
// per million tokens) times the counts, rounded to the micro-credit and
// raised to one micro-credit when it is above zero. Cache reads are priced
// at rateCacheRead (none unless given).
export function cost({ rateIn, rateOut, ratePerImage = "0", rateCacheRead = "0" }, { input = 0, output = 0, images = 0, cacheRead = 0 }) {
  // In units of 1e-12 credits: rates are micro-credits per 1e6 tokens.
  const tokens = toMicro(rateIn) * BigInt(input) + toMicro(rateOut) * BigInt(output) + toMicro(rateCacheRead) * BigInt(cacheRead);
  const total = toMicro(ratePerImage) * BigInt(images) * SCALE + tokens;
  if (total <= 0n) return 0n;
  const micro = divRound(total, SCALE);
  return micro < 1n ? 1n : micro;
}
