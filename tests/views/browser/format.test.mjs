// The pure text helpers of the front-end components.
import assert from "node:assert/strict";
import { test } from "node:test";

import { compactNumber, numHint, stampLabel } from "../../../web/format.js";

test("number hint of shorthand input", () => {
  const cases = [
    ["1.5k", "= 1.500"],
    ["2,5m", "= 2.500.000"],
    ["1_000 000", "= 1M"],
    [" 1234 ", "= 1,2k"],
    ["150000", "= 150k"],
    ["999", "= 999"],
    ["0.25", "= 0.25"],
    ["3T", "= 3.000.000.000.000"],
    ["1.2345k", "= 1.234,5"],
    ["1.000.000", ""],
    ["12x", ""],
    ["k", ""],
    ["1.", ""],
    ["-5", ""],
    ["", ""],
    [null, ""],
  ];
  for (const [input, want] of cases) assert.equal(numHint(input), want, `input ${JSON.stringify(input)}`);
});

test("compact numbers", () => {
  const cases = [
    [999, "999"],
    [1000, "1k"],
    [1234, "1,2k"],
    [99950, "100k"],
    [123456, "123k"],
    [2.5e6, "2,5M"],
    [1e9, "1B"],
    [2.5e12, "2,5T"],
  ];
  for (const [n, want] of cases) assert.equal(compactNumber(n), want, `n ${n}`);
});

test("freshness stamp", () => {
  const cases = [
    [0, "baru saja"],
    [1400, "baru saja"],
    [1600, "2s lalu"],
    [59000, "59s lalu"],
    [60000, "1m lalu"],
    [89000, "1m lalu"],
    [90000, "2m lalu"],
    [-5000, "baru saja"],
  ];
  for (const [elapsed, want] of cases) assert.equal(stampLabel(1_000_000, 1_000_000 + elapsed), want, `${elapsed} ms`);
});
