// The top-up card: currency, preset or typed amount, gateway, and the
// credit estimate. The server writes the card's settings as JSON in
// data-config; the limits themselves are the server's to enforce.
import { readJSON } from "./data.js";
import { compactNumber } from "./format.js";

const briefNum = (v) => (Number.isInteger(v) ? String(v) : String(Math.round(v * 10) / 10));
const fmt = (n) => (Number(n) || 0).toLocaleString("id-ID");

export const qvlTopup = () => ({
  currency: "IDR",
  amount: 0,
  display: "",
  advanced: false,
  provider: "",
  compact: false,
  cap: 0,
  idrPerUsd: 1,
  idrMin: 0,
  idrMax: 0,
  usdMin: 0,
  usdMax: 0,
  idrDefault: 0,
  usdDefault: 0,
  idrPresets: [],
  usdPresets: [],
  gateways: [],
  init() {
    const c = readJSON(this.$el.dataset.config, {});
    for (const key of Object.keys(c)) {
      if (key in this) this[key] = c[key];
    }
    this.display = fmt(this.amount);
    this.defaultGateway();
  },
  get min() {
    return this.currency === "IDR" ? this.idrMin : this.usdMin;
  },
  get max() {
    return this.currency === "IDR" ? this.idrMax : this.usdMax;
  },
  get presets() {
    return this.currency === "IDR" ? this.idrPresets : this.usdPresets;
  },
  get gatewayOptions() {
    return this.gateways.filter((g) => g.currency === this.currency || g.currency === "BOTH");
  },
  get isCustom() {
    return !this.presets.includes(Number(this.amount) || 0);
  },
  get credit() {
    const n = Number(this.amount) || 0;
    return this.currency === "IDR" ? (n / this.idrPerUsd) * 1000 : n * 1000;
  },
  get creditText() {
    // The compact card stands beside the short balance ("3,5k credit"):
    // the same form.
    if (this.compact && this.credit >= 1000) return "≈ " + compactNumber(this.credit) + " credit";
    return "≈ " + this.credit.toLocaleString("id-ID", { maximumFractionDigits: 2 }) + " credit";
  },
  get rangeError() {
    const n = Number(this.amount) || 0;
    if (n <= 0 || (n >= this.min && n <= this.max)) return "";
    return n < this.min ? "<" + this.brief(this.min) : ">" + this.brief(this.max);
  },
  // A payment amount reads as everywhere on the site: "100.000 IDR",
  // "25,00 USD".
  money(n) {
    const places = this.currency === "IDR" ? 0 : 2;
    const text = (Number(n) || 0).toLocaleString("id-ID", { minimumFractionDigits: places, maximumFractionDigits: places });
    return text + " " + this.currency;
  },
  get minText() {
    return this.money(this.min);
  },
  get maxText() {
    return this.money(this.max);
  },
  brief(n) {
    n = Number(n) || 0;
    if (this.currency !== "IDR") return this.money(n);
    if (n >= 1000000) return briefNum(n / 1000000) + "JT";
    if (n >= 1000) return briefNum(n / 1000) + "K";
    return String(n);
  },
  fmt,
  isCurrency(c) {
    return this.currency === c;
  },
  isAmount(c, n) {
    return this.currency === c && Number(this.amount) === n;
  },
  // With one gateway able to take the currency the choice is made for the
  // payer; with several, "Otomatis" lets the server pick among them.
  defaultGateway() {
    const options = this.gatewayOptions;
    if (options.length === 1) this.provider = options[0].provider;
    else if (!options.some((g) => g.provider === this.provider)) this.provider = "";
  },
  setCurrency(c) {
    if (c === this.currency) return;
    this.currency = c;
    this.amount = c === "IDR" ? this.idrDefault : this.usdDefault;
    this.display = fmt(this.amount);
    this.defaultGateway();
  },
  pick(n) {
    this.amount = n;
    this.display = fmt(n);
  },
  toggleAdvanced() {
    this.advanced = !this.advanced;
  },
  focusCustom() {
    this.advanced = true;
    this.$nextTick(() => {
      const el = this.$refs.amountInput;
      if (el) {
        el.focus();
        el.select();
      }
    });
  },
  onInput(e) {
    const digits = String(e.target.value).replace(/[^0-9]/g, "");
    let n = digits === "" ? 0 : parseInt(digits, 10);
    if (this.cap > 0 && n > this.cap) n = this.cap;
    this.amount = n;
    this.display = fmt(n);
    e.target.value = this.display;
  },
});
