// The gateway's own prompt estimate, for the token-count endpoints: a text
// counts its length in bytes divided by 4, rounded up; every message adds 4.

export function estimateTokens(text) {
  return Math.ceil(Buffer.byteLength(text ?? "", "utf8") / 4);
}

export function promptEstimate(system, messages) {
  let n = estimateTokens(system);
  for (const m of messages) n += estimateTokens(m) + 4;
  return n;
}
