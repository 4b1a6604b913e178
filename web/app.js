// The browser side of every page: the three libraries, then the program's
// own components that the server-rendered markup names in x-data.
//
// Pages are served under a Content-Security-Policy that allows no inline
// script and no eval: Alpine is its build that reads attribute expressions
// without compiling them (plain property reads, calls, comparisons and
// assignments; no arrow functions, statements or globals), so every piece
// of behaviour with more to it is a component registered below, and htmx
// neither evaluates attribute code nor injects its own style element.
import htmx from "htmx.org";
import Alpine from "@alpinejs/csp";
import Chart from "chart.js/auto";

import { qvlChart } from "./chart.js";
import { readJSON } from "./data.js";
import { compactNumber, numHint, stampLabel } from "./format.js";
import { qvlIconPicker, qvlModelPicker, qvlPalette } from "./pickers.js";
import { qvlTopup } from "./topup.js";

const THEME_KEY = "qvl_theme";
const THEMES = ["system", "light", "dark"];

const reducedMotion = () =>
  typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// Theme: stored choice, data-theme on <html>, and a window event on change.
const quorvelTheme = {
  get() {
    try {
      return window.localStorage.getItem(THEME_KEY) || "system";
    } catch {
      return "system";
    }
  },
  set(theme) {
    try {
      window.localStorage.setItem(THEME_KEY, theme);
    } catch {
      // Storage may be blocked; the page still switches.
    }
    document.documentElement.setAttribute("data-theme", theme);
    window.dispatchEvent(new CustomEvent("qvl:theme", { detail: theme }));
  },
  cycle() {
    const i = THEMES.indexOf(this.get());
    const next = i < 0 ? "system" : THEMES[(i + 1) % THEMES.length];
    this.set(next);
    return next;
  },
};

// A format's default goes into a field only while the administrator has
// not made the field their own: it is blank, or it still holds the default
// of the format chosen before. A hidden field that a component's state
// drives (the icon picker's) is set through that state, so the picker shows
// what the form posts.
function refill(form, name, previous, value) {
  const field = form ? form.elements.namedItem(name) : null;
  if (!field || !("value" in field)) return;
  const now = String(field.value).trim();
  if (now !== "" && now !== (previous || "")) return;
  const next = value || "";
  const owner = field.type === "hidden" ? field.closest("[x-data]") : null;
  const state = owner ? Alpine.$data(owner) : null;
  if (state && "value" in state) state.value = next;
  else field.value = next;
}

function fillBlank(form, name, value) {
  if (!form || value === undefined || value === null || value === "") return;
  const field = form.elements.namedItem(name);
  if (!field || !("value" in field)) return;
  if (String(field.value).trim() === "") field.value = value;
}

const components = {
  qvlCount: () => ({
    display: "",
    init() {
      const el = this.$el;
      const to = Number(el.dataset.to ?? 0);
      const dec = clamp(parseInt(el.dataset.dec ?? "0", 10) || 0, 0, 20);
      const prefix = el.dataset.prefix || "";
      const suffix = el.dataset.suffix || "";
      const text = (v) =>
        prefix + v.toLocaleString("id-ID", { minimumFractionDigits: dec, maximumFractionDigits: dec }) + suffix;
      if (reducedMotion() || !Number.isFinite(to) || to === 0) {
        this.display = text(to);
        return;
      }
      this.display = text(0);
      let start = null;
      const step = (ts) => {
        if (start === null) start = ts;
        const c = Math.min(1, (ts - start) / 700);
        this.display = text(to * (1 - Math.pow(1 - c, 3)));
        if (c < 1) requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    },
  }),

  qvlNum: () => ({
    full: false,
    toggle() {
      this.full = !this.full;
    },
  }),

  qvlNumHint: () => ({
    pretty: "",
    init() {
      const input = this.$el.querySelector("input[name]");
      this.pretty = this.fmt(input ? input.value : "");
    },
    update(value) {
      this.pretty = this.fmt(value);
    },
    fmt: numHint,
    compact: compactNumber,
  }),

  qvlCopy: () => ({
    copied: false,
    text: "",
    timer: null,
    init() {
      this.text = this.$el.dataset.copy || "";
    },
    async copy() {
      if (!this.text) return;
      try {
        if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
          await navigator.clipboard.writeText(this.text);
        } else {
          const ta = document.createElement("textarea");
          ta.value = this.text;
          ta.setAttribute("readonly", "");
          ta.style.position = "fixed";
          ta.style.top = "0";
          ta.style.left = "0";
          ta.style.opacity = "0";
          document.body.appendChild(ta);
          ta.select();
          const ok = document.execCommand("copy");
          ta.remove();
          if (!ok) return;
        }
        this.copied = true;
        clearTimeout(this.timer);
        this.timer = setTimeout(() => {
          this.copied = false;
        }, 1200);
      } catch {
        // A refused clipboard leaves the button as it was.
      }
    },
    destroy() {
      clearTimeout(this.timer);
    },
  }),

  // A read-only field with a copy button beside it (a key shown once):
  // the field is selected, then its value copied.
  qvlCopyField: () => ({
    done: false,
    async copy() {
      const field = this.$refs.field;
      if (!field) return;
      field.select();
      try {
        if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
          await navigator.clipboard.writeText(field.value);
        } else if (!document.execCommand("copy")) {
          return;
        }
        this.done = true;
      } catch {
        // A refused clipboard leaves the text selected for a manual copy.
      }
    },
  }),

  // A rate cell of the route console: the text on focus is kept so that
  // Escape can put it back, and Enter submits the cell's form once instead
  // of the browser's own submission.
  qvlRateCell: () => ({
    kept: "",
    init() {
      // A cell that came back focused after a save was focused before its
      // component started: it is taken as just focused.
      if (document.activeElement === this.$el) this.focused();
    },
    focused() {
      this.kept = this.$el.value;
      this.$el.select();
    },
    revert() {
      this.$el.value = this.kept;
      this.$el.blur();
    },
    submit() {
      if (this.$el.form) this.$el.form.requestSubmit();
    },
  }),

  qvlParallax: () => ({
    init() {
      if (reducedMotion() || window.innerWidth <= 767) return;
      const layers = [...this.$el.querySelectorAll("[data-depth]")];
      if (layers.length === 0) return;
      let frame = 0;
      this._move = (ev) => {
        if (frame) return;
        frame = requestAnimationFrame(() => {
          frame = 0;
          const r = this.$el.getBoundingClientRect();
          if (r.width === 0 || r.height === 0) return;
          const x = (ev.clientX - r.left) / r.width - 0.5;
          const y = (ev.clientY - r.top) / r.height - 0.5;
          for (const layer of layers) {
            const depth = Number(layer.dataset.depth) || 0;
            const tx = clamp(-x * depth, -8, 8).toFixed(2);
            const ty = clamp(-y * depth, -8, 8).toFixed(2);
            layer.style.transform = `translate3d(${tx}px, ${ty}px, 0)`;
          }
        });
      };
      this._leave = () => {
        for (const layer of layers) layer.style.transform = "";
      };
      this.$el.addEventListener("pointermove", this._move);
      this.$el.addEventListener("pointerleave", this._leave);
    },
  }),

  qvlTilt: () => ({
    init() {
      const card = this.$refs.card;
      if (reducedMotion() || !card) return;
      this.$el.addEventListener("pointermove", (ev) => {
        const r = card.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) return;
        const x = (ev.clientX - r.left) / r.width - 0.5;
        const y = (ev.clientY - r.top) / r.height - 0.5;
        card.style.transform = `perspective(600px) rotateY(${(x * 6).toFixed(2)}deg) rotateX(${(-y * 6).toFixed(2)}deg)`;
      });
      this.$el.addEventListener("pointerleave", () => {
        card.style.transform = "";
      });
    },
  }),

  // The signed-in frame's side menu, a drawer below the md breakpoint. The
  // closed drawer is hidden by app.css (no focus, not read out); opening it
  // moves focus in, closing it (button, backdrop, Escape) gives focus back
  // to the menu button.
  qvlDrawer: () => ({
    sidebar: false,
    open() {
      this.sidebar = true;
      this.$nextTick(() => {
        const first = this.$refs.drawer && this.$refs.drawer.querySelector("a[href], button, select, input");
        if (first) first.focus();
      });
    },
    close() {
      if (!this.sidebar) return;
      this.sidebar = false;
      const opener = this.$refs.opener;
      // From the md breakpoint up the menu button is not shown.
      if (opener && opener.offsetParent !== null) this.$nextTick(() => opener.focus());
    },
  }),

  qvlSidebar: () => ({
    init() {
      const indicator = this.$el.querySelector(".nav-indicator");
      const active = this.$el.querySelector('[data-nav-active="true"]');
      if (!indicator || !active) return;
      const place = () => {
        const top = Math.max(0, active.offsetTop + (active.offsetHeight - indicator.offsetHeight) / 2);
        indicator.style.transform = `translateY(${top}px)`;
        indicator.classList.add("on");
      };
      place();
      active.scrollIntoView({ block: "nearest", inline: "nearest" });
      this._place = place;
      window.addEventListener("resize", place);
      const aside = this.$el.closest("aside");
      if (aside && typeof MutationObserver === "function") {
        this._observer = new MutationObserver(() =>
          requestAnimationFrame(() => {
            place();
            active.scrollIntoView({ block: "nearest", inline: "nearest" });
          }),
        );
        this._observer.observe(aside, { attributes: true, attributeFilter: ["class"] });
      }
    },
    destroy() {
      if (this._place) window.removeEventListener("resize", this._place);
      if (this._observer) this._observer.disconnect();
    },
  }),

  qvlTheme: () => ({
    mode: "system",
    init() {
      this.mode = window.quorvelTheme ? window.quorvelTheme.get() : "system";
      this._follow = (ev) => {
        this.mode = ev.detail;
      };
      window.addEventListener("qvl:theme", this._follow);
    },
    destroy() {
      window.removeEventListener("qvl:theme", this._follow);
    },
    cycle() {
      this.mode = window.quorvelTheme.cycle();
    },
  }),

  // The format choice of the account form; its summary and the fields the
  // administrator left alone follow the chosen format. Methods run from the
  // select's handler, so the component's own element is $root, not $el.
  qvlWireFormat: () => ({
    chosen: "",
    init() {
      const select = this.$root.querySelector("select");
      this.chosen = select ? select.value : "";
    },
    option(value) {
      return [...this.$root.querySelectorAll("option")].find((o) => o.value === value);
    },
    apply(value) {
      const option = this.option(value);
      if (!option) return;
      const d = option.dataset;
      const was = this.option(this.chosen)?.dataset ?? {};
      this.chosen = value;
      const form = this.$root.closest("form");
      refill(form, "base_url", was.baseUrl, d.baseUrl);
      refill(form, "icon", was.icon, d.icon);
      const parts = [];
      if (d.desc) parts.push(d.desc);
      if (d.baseUrl) parts.push("Base URL bawaan: " + d.baseUrl);
      if (d.keyHint) parts.push("Kunci biasanya " + d.keyHint);
      if (d.example) parts.push("Contoh model: " + d.example);
      const summary = this.$root.querySelector("[data-wf-summary]");
      if (summary) summary.textContent = parts.join(" · ");
    },
  }),

  qvlCatalog: () => ({
    q: "",
    status: "all",
    vendor: "all",
    cap: "all",
    sort: "default",
    shown: 0,
    openSlug: "",
    loading: false,
    init() {
      this.openSlug = this.$el.dataset.catalogOpen || "";
      this.markRows();
      this._pop = () => {
        const slug = new URLSearchParams(window.location.search).get("model") || "";
        if (slug === this.openSlug) return;
        if (slug) this.openPanel(slug, false);
        else this.closePanel(false);
      };
      this._key = (ev) => {
        if (ev.key !== "Escape" || !this.openSlug) return;
        const tag = document.activeElement ? document.activeElement.tagName : "";
        if (tag === "INPUT" || tag === "SELECT" || tag === "TEXTAREA") return;
        this.closePanel(true);
      };
      window.addEventListener("popstate", this._pop);
      window.addEventListener("keydown", this._key);
    },
    destroy() {
      window.removeEventListener("popstate", this._pop);
      window.removeEventListener("keydown", this._key);
    },
    get hasFilter() {
      return (
        this.q.trim() !== "" ||
        this.status !== "all" ||
        this.vendor !== "all" ||
        this.cap !== "all" ||
        this.sort !== "default"
      );
    },
    body() {
      return this.$el.querySelector("tbody[data-catalog]");
    },
    rows() {
      const body = this.body();
      return body ? [...body.querySelectorAll("tr[data-row]")] : [];
    },
    reset() {
      this.q = "";
      this.status = "all";
      this.vendor = "all";
      this.cap = "all";
      this.sort = "default";
      this.render();
    },
    matches(row) {
      const d = row.dataset;
      const q = this.q.trim().toLowerCase();
      if (this.status !== "all" && this.status !== d.status) return false;
      if (this.vendor !== "all" && this.vendor !== d.vendor) return false;
      if (this.cap !== "all" && !(d.caps || "").split(/\s+/).includes(this.cap)) return false;
      return q === "" || (d.search || "").includes(q);
    },
    render() {
      const body = this.body();
      const rows = this.rows();
      let shown = 0;
      for (const row of rows) {
        const ok = this.matches(row);
        row.hidden = !ok;
        if (ok) shown++;
      }
      this.shown = shown;
      const num = (row, key) => Number(row.dataset[key]) || 0;
      const name = (row) => (row.dataset.name || "").toLowerCase();
      const byName = (a, b) => name(a).localeCompare(name(b));
      const orders = {
        name: byName,
        status: (a, b) => num(a, "rank") - num(b, "rank") || byName(a, b),
        price_asc: (a, b) => num(a, "ratein") - num(b, "ratein") || num(a, "rateout") - num(b, "rateout"),
        price_desc: (a, b) => num(b, "ratein") - num(a, "ratein") || num(b, "rateout") - num(a, "rateout"),
        context: (a, b) => num(b, "ctx") - num(a, "ctx"),
      };
      const cmp = orders[this.sort] || ((a, b) => num(a, "idx") - num(b, "idx"));
      // Array sort is stable, so equal rows keep their current order.
      const sorted = rows.slice().sort(cmp);
      if (body) for (const row of sorted) body.appendChild(row);
    },
    onClick(ev) {
      if (ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey) return;
      this.selectFrom(ev);
    },
    onKeydown(ev) {
      if (ev.key !== "Enter" && ev.key !== " " && ev.key !== "Spacebar") return;
      this.selectFrom(ev);
    },
    selectFrom(ev) {
      const row = ev.target && ev.target.closest ? ev.target.closest("tr[data-slug]") : null;
      if (!row) return;
      ev.preventDefault();
      const slug = row.dataset.slug || "";
      if (!slug || slug === this.openSlug) return;
      this.openPanel(slug, true);
    },
    markRows() {
      for (const row of this.rows()) {
        row.classList.toggle("catalog-row-sel", !!this.openSlug && row.dataset.slug === this.openSlug);
      }
    },
    pushURL(slug) {
      const target = slug
        ? `${window.location.pathname}?model=${encodeURIComponent(slug)}`
        : window.location.pathname;
      if (target !== window.location.pathname + window.location.search) {
        window.history.pushState({ model: slug }, "", target);
      }
    },
    async openPanel(slug, push) {
      this.openSlug = slug;
      this.markRows();
      const frame = this.$el.querySelector("[data-catalog-body]");
      if (frame) frame.setAttribute("data-open", "1");
      if (push) this.pushURL(slug);
      const panel = this.$el.querySelector("#catalog-panel") || document.getElementById("catalog-panel");
      if (!panel) return;
      panel.setAttribute("data-loading", "1");
      panel.innerHTML = "";
      this.loading = true;
      const base = this.$el.dataset.panelUrl || "/model/catalog/panel";
      try {
        const res = await fetch(`${base}?model=${encodeURIComponent(slug)}`, {
          headers: { "X-Requested-With": "fetch" },
        });
        if (!res.ok) throw new Error(`status ${res.status}`);
        const html = await res.text();
        if (this.openSlug === slug) {
          panel.innerHTML = html;
          Alpine.initTree(panel);
        }
      } catch {
        if (this.openSlug === slug) {
          panel.innerHTML =
            '<div class="rounded-lg border border-[var(--border)] bg-[var(--panel)] p-6 text-sm text-[var(--fg-muted)]">Gagal memuat detail model. Coba lagi.</div>';
        }
      } finally {
        panel.setAttribute("data-loading", "0");
        this.loading = false;
        panel.scrollTop = 0;
      }
    },
    closePanel(push = true) {
      this.openSlug = "";
      const panel = this.$el.querySelector("#catalog-panel") || document.getElementById("catalog-panel");
      if (panel) {
        panel.innerHTML = "";
        panel.setAttribute("data-loading", "0");
      }
      const frame = this.$el.querySelector("[data-catalog-body]");
      if (frame) frame.setAttribute("data-open", "0");
      this.markRows();
      if (push !== false) this.pushURL("");
    },
  }),

  qvlSourceModels: () => ({
    q: "",
    texts: [],
    init() {
      this.texts = [...this.$el.querySelectorAll("[data-search]")].map((e) => (e.dataset.search || "").toLowerCase());
    },
    query() {
      return this.q.trim().toLowerCase();
    },
    match(text) {
      const q = this.query();
      return q === "" || String(text || "").toLowerCase().includes(q);
    },
    matchAny() {
      const q = this.query();
      return q === "" || this.texts.some((t) => t.includes(q));
    },
    pick(el) {
      const form = el.closest("form");
      const d = el.dataset;
      fillBlank(form, "remote_model_id", d.remoteModel);
      fillBlank(form, "mapping_remote_model_id", d.remoteModel);
      fillBlank(form, "vendor", d.vendor);
      fillBlank(form, "display_name", d.displayName);
      fillBlank(form, "slug", d.slug);
      fillBlank(form, "context_window", d.contextWindow);
      fillBlank(form, "max_output_tokens", d.maxOutputTokens);
    },
  }),

  // Asks for the source models of the account chosen in the button's form
  // and puts the answer into its target box; nothing is sent while no
  // account is chosen.
  qvlPullSourceModels: () => ({
    pull() {
      const d = this.$el.dataset;
      const form = this.$el.closest("form");
      const s = form ? form.querySelector(`[name="${d.select}"]`) : null;
      if (!s || !s.value) return;
      htmx.ajax("POST", "/admin/source-models", {
        target: `#${d.target}`,
        swap: "innerHTML",
        values: { account_id: s.value, scope: "form" },
      });
    },
  }),

  qvlStream: () => ({
    rows: [],
    id: 0,
    pool: [],
    timer: null,
    init() {
      const pool = readJSON(this.$el.dataset.models, []);
      // With no model on sale the stream stays empty rather than naming one.
      if (!Array.isArray(pool) || pool.length === 0) return;
      this.pool = pool;
      for (let i = 0; i < 4; i++) this.add();
      if (!reducedMotion()) this.timer = setInterval(() => this.add(), 2200);
    },
    destroy() {
      clearInterval(this.timer);
    },
    add() {
      const entry = this.pool[Math.floor(Math.random() * this.pool.length)];
      const reroute = Math.random() < 0.22;
      this.id += 1;
      const row = {
        id: this.id,
        model: entry.slug,
        vendor: entry.vendor,
        code: reroute ? "429" : "200",
        ms: 120 + Math.round(Math.random() * 680),
        reroute,
      };
      this.rows = [row, ...this.rows].slice(0, 6);
    },
  }),
};

function startReveal() {
  const items = [...document.querySelectorAll(".reveal")];
  if (items.length === 0) return;
  if (reducedMotion() || typeof IntersectionObserver !== "function") {
    for (const el of items) el.classList.add("in");
    return;
  }
  const io = new IntersectionObserver(
    (entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        e.target.classList.add("in");
        io.unobserve(e.target);
      }
    },
    { threshold: 0.12, rootMargin: "0px 0px -40px 0px" },
  );
  for (const el of items) io.observe(el);
}

// A button, link or form with data-confirm asks before it goes on. The
// listeners run in the capture phase, ahead of htmx's own on the element.
function startConfirm() {
  const refuse = (ev, text) => {
    if (window.confirm(text)) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
  };
  document.addEventListener(
    "click",
    (ev) => {
      const el = ev.target instanceof Element ? ev.target.closest("button[data-confirm], a[data-confirm]") : null;
      if (el) refuse(ev, el.dataset.confirm);
    },
    true,
  );
  document.addEventListener(
    "submit",
    (ev) => {
      const form = ev.target;
      if (form instanceof HTMLFormElement && form.dataset.confirm) refuse(ev, form.dataset.confirm);
    },
    true,
  );
}

// The sign-up page mounts the identity service's form once its script
// (loaded beside this one) has run; without the box or the script nothing
// happens.
function startSignUp() {
  const box = document.getElementById("clerk-sign-up");
  if (!box) return;
  window.addEventListener("load", async () => {
    const clerk = window.Clerk;
    if (!clerk) return;
    await clerk.load();
    if (clerk.user) {
      window.location.href = "/dashboard";
      return;
    }
    clerk.mountSignUp(box, { afterSignUpUrl: "/dashboard" });
  });
}

function start() {
  // No attribute code is evaluated, and the indicator's rule lives in
  // app.css rather than in a style element htmx would add.
  htmx.config.allowEval = false;
  htmx.config.includeIndicatorStyles = false;
  window.htmx = htmx;
  window.Alpine = Alpine;
  window.Chart = Chart;
  window.quorvelTheme = quorvelTheme;

  const t0 = Date.now();
  Alpine.store("qvlStamp", {
    at: t0,
    now: t0,
    label() {
      return stampLabel(this.at, this.now);
    },
  });
  setInterval(() => {
    Alpine.store("qvlStamp").now = Date.now();
  }, 1000);

  const refreshLiveParts = () => {
    for (const el of document.querySelectorAll("[hx-get][hx-trigger]")) {
      if ((el.getAttribute("hx-trigger") || "").includes("qvl:refresh")) htmx.trigger(el, "qvl:refresh");
    }
  };
  // Live parts catch up at once when the tab becomes visible again, and
  // after a change made on the page itself (a key made in a card changes
  // the figures beside it).
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") refreshLiveParts();
  });
  // A poll (a request with no triggering event) waits while its tab is
  // hidden; the tab catches up when shown again, above. htmx could read
  // that condition from the trigger only by eval, which the page policy
  // refuses.
  document.body.addEventListener("htmx:confirm", (ev) => {
    if (ev.detail && !ev.detail.triggeringEvent && document.visibilityState !== "visible") ev.preventDefault();
  });
  document.body.addEventListener("htmx:afterRequest", (ev) => {
    const verb = ev.detail && ev.detail.requestConfig && ev.detail.requestConfig.verb;
    if (ev.detail.successful && verb && verb !== "get") refreshLiveParts();
  });
  // An opened disclosure shows its content: on a small screen it may open
  // below the fold.
  document.addEventListener(
    "toggle",
    (ev) => {
      const el = ev.target;
      if (el instanceof HTMLDetailsElement && el.open) {
        el.scrollIntoView({ block: "nearest", behavior: reducedMotion() ? "auto" : "smooth" });
      }
    },
    true,
  );

  const order = [
    "qvlCount",
    "qvlNum",
    "qvlNumHint",
    "qvlCopy",
    "qvlParallax",
    "qvlTilt",
    "qvlDrawer",
    "qvlSidebar",
    "qvlTheme",
    "qvlWireFormat",
    "qvlCatalog",
    "qvlSourceModels",
    "qvlPullSourceModels",
    "qvlCopyField",
    "qvlRateCell",
  ];
  for (const name of order) Alpine.data(name, components[name]);
  Alpine.data("qvlPalette", qvlPalette);
  Alpine.data("qvlModelPicker", qvlModelPicker);
  Alpine.data("qvlIconPicker", qvlIconPicker);
  Alpine.data("qvlTopup", qvlTopup);
  Alpine.data("qvlChart", qvlChart);
  document.body.addEventListener("htmx:afterSwap", (ev) => {
    if (!window.Alpine || !ev.detail || !ev.detail.target) return;
    Alpine.initTree(ev.detail.target);
    Alpine.store("qvlStamp").at = Date.now();
  });
  Alpine.data("qvlStream", components.qvlStream);

  Alpine.start();
  startReveal();
  startConfirm();
  startSignUp();
}

start();
