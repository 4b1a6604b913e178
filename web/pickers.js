// List pickers whose entries the server writes into data attributes: the
// admin console's command palette, the searchable select and the icon
// picker.
import { cycle, readJSON } from "./data.js";

// Ctrl/⌘-K: pages and shortcuts by name, arrow keys and Enter.
export const qvlPalette = () => ({
  open: false,
  q: "",
  items: [],
  results: [],
  cursor: 0,
  init() {
    this.items = readJSON(this.$el.dataset.items, []);
    this.refresh();
  },
  toggle() {
    this.open = !this.open;
    if (!this.open) return;
    this.q = "";
    this.refresh();
    this.$nextTick(() => {
      if (this.$refs.search) this.$refs.search.focus();
    });
  },
  close() {
    this.open = false;
  },
  refresh() {
    const q = this.q.trim().toLowerCase();
    const all =
      q === ""
        ? this.items
        : this.items.filter((it) => (it.label + " " + (it.hint || "") + " " + it.group).toLowerCase().includes(q));
    this.results = all.slice(0, 12);
    this.cursor = 0;
  },
  move(d) {
    if (this.results.length > 0) this.cursor = cycle(this.cursor, d, this.results.length);
  },
  go() {
    const it = this.results[this.cursor];
    if (!it) return;
    this.open = false;
    window.location.href = it.href;
  },
});

// A select with a search box: data-value is the chosen value, data-items
// the [{value, label}] list; the hidden input carries the choice.
export const qvlModelPicker = () => ({
  open: false,
  q: "",
  cur: 0,
  value: "",
  items: [],
  init() {
    this.value = this.$el.dataset.value || "";
    this.items = readJSON(this.$el.dataset.items, []);
  },
  get label() {
    const it = this.items.find((i) => i.value === this.value);
    return it ? it.label : "";
  },
  get filtered() {
    const q = this.q.trim().toLowerCase();
    const list =
      q === "" ? this.items : this.items.filter((i) => (i.label + " " + i.value).toLowerCase().includes(q));
    return list.slice(0, 80);
  },
  openList() {
    this.open = true;
    this.q = "";
    this.cur = 0;
    this.$nextTick(() => {
      if (this.$refs.box) this.$refs.box.focus();
    });
  },
  close() {
    this.open = false;
  },
  select(item) {
    this.value = item.value;
    this.q = "";
    this.open = false;
  },
  move(d) {
    const n = this.filtered.length;
    if (n > 0) this.cur = cycle(this.cur, d, n);
  },
  choose() {
    const it = this.filtered[this.cur];
    if (it) this.select(it);
  },
});

// Icon tiles filtered by a search text: data-value is the chosen icon,
// data-hay the search text of every tile.
export const qvlIconPicker = () => ({
  value: "",
  q: "",
  hay: [],
  init() {
    this.value = this.$el.dataset.value || "";
    this.hay = readJSON(this.$el.dataset.hay, []);
  },
  get nq() {
    return this.q.trim().toLowerCase();
  },
  get anyMatch() {
    const n = this.nq;
    return this.hay.some((s) => s.includes(n));
  },
  shows(hay) {
    const n = this.nq;
    return n === "" || String(hay).includes(n);
  },
  choose(v) {
    this.value = v;
  },
  clear() {
    this.value = "";
  },
});
