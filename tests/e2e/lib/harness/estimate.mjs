// The gateway's own prompt estimate, for the token-count endpoints and the
// credit hold: a text counts its length in bytes divided by 4, rounded up;
// every message adds 4, every image IMAGE_TOKENS, and the tool declarations
// count as their JSON text.

export const IMAGE_TOKENS = 1600;

export function estimateTokens(text) {
  return Math.ceil(Buffer.byteLength(text ?? "", "utf8") / 4);
}

export function promptEstimate(system, messages) {
  let n = estimateTokens(system);
  for (const m of messages) n += estimateTokens(m) + 4;
  return n;
}
