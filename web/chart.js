// The bar chart of a ChartPanel: data-series holds {labels, series,
// tokens}, data-kind says what the bars count ("money" draws dollars and,
// when given, tokens on a second axis) and data-label names the series.
import Chart from "chart.js/auto";

import { readJSON } from "./data.js";

// A dollar amount below a cent keeps two significant digits, so a charge
// never reads as $0,00.
function dollars(v) {
  if (v !== 0 && Math.abs(v) < 0.01) return "$" + Number(v).toLocaleString("id-ID", { maximumSignificantDigits: 2 });
  return "$" + Number(v).toLocaleString("id-ID", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
}

// The theme's colours as the canvas takes them: a colour of the page's
// variables, optionally see-through, read off a probe element (the page
// policy allows a script's own style changes, not style attributes).
function themeColour(el, variable, fallback, opacity = 100) {
  const probe = document.createElement("span");
  probe.hidden = true;
  probe.style.color = `color-mix(in srgb, var(${variable}, ${fallback}) ${opacity}%, transparent)`;
  el.appendChild(probe);
  const colour = getComputedStyle(probe).color;
  probe.remove();
  return colour || fallback;
}

// Bars in the accent colour and text in the muted one, both from the theme
// in use, so the chart reads in the light and the dark theme alike.
function paint(el, datasets, options) {
  const bar = themeColour(el, "--accent", "#6366f1", 80);
  const second = themeColour(el, "--fg-muted", "#94a3b8", 45);
  const text = themeColour(el, "--fg-muted", "#64748b");
  const grid = themeColour(el, "--border", "#e2e8f0");
  const [first, tokens] = datasets;
  first.backgroundColor = bar;
  if (tokens) tokens.backgroundColor = second;
  options.plugins.legend.labels.color = text;
  for (const axis of Object.values(options.scales)) {
    axis.ticks = { ...axis.ticks, color: text };
    axis.grid = { ...axis.grid, color: grid };
  }
}

export const qvlChart = () => ({
  init() {
    const d = readJSON(this.$el.dataset.series, {});
    const money = this.$el.dataset.kind === "money";
    const fmt = (v) => (money ? dollars(v) : Number(v).toLocaleString("id-ID"));
    const datasets = [
      {
        label: this.$el.dataset.label || "Request",
        data: d.series || [],
        borderRadius: 4,
      },
    ];
    const scales = { x: {}, y: { beginAtZero: true, ticks: { callback: fmt } } };
    if (money && Array.isArray(d.tokens)) {
      datasets.push({
        label: "Token",
        data: d.tokens,
        borderRadius: 4,
        yAxisID: "y1",
      });
      scales.y1 = { position: "right", beginAtZero: true, grid: { drawOnChartArea: false } };
    }
    const options = {
      responsive: true,
      maintainAspectRatio: false,
      plugins: { colors: { enabled: false }, legend: { display: true, labels: { boxWidth: 12, font: { size: 10 } } } },
      scales,
    };
    paint(this.$el, datasets, options);
    // Kept off the reactive state: Chart.js objects must not be proxied.
    const chart = new Chart(this.$refs.canvas, { type: "bar", data: { labels: d.labels || [], datasets }, options });
    this.$el._chart = chart;
    // The theme switch and the system's own change of scheme repaint it.
    this._repaint = () =>
      requestAnimationFrame(() => {
        paint(this.$el, chart.data.datasets, chart.options);
        chart.update();
      });
    window.addEventListener("qvl:theme", this._repaint);
    this._scheme = window.matchMedia("(prefers-color-scheme: dark)");
    this._scheme.addEventListener("change", this._repaint);
  },
  destroy() {
    if (this._repaint) {
      window.removeEventListener("qvl:theme", this._repaint);
      this._scheme.removeEventListener("change", this._repaint);
    }
    if (this.$el._chart) this.$el._chart.destroy();
  },
});
