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

export const qvlChart = () => ({
  init() {
    const d = readJSON(this.$el.dataset.series, {});
    const money = this.$el.dataset.kind === "money";
    const fmt = (v) => (money ? dollars(v) : Number(v).toLocaleString("id-ID"));
    const datasets = [
      {
        label: this.$el.dataset.label || "Request",
        data: d.series || [],
        backgroundColor: "rgba(99,102,241,0.55)",
        borderRadius: 4,
      },
    ];
    const scales = { y: { beginAtZero: true, ticks: { callback: fmt } } };
    if (money && Array.isArray(d.tokens)) {
      datasets.push({
        label: "Token",
        data: d.tokens,
        backgroundColor: "rgba(148,163,184,0.35)",
        borderRadius: 4,
        yAxisID: "y1",
      });
      scales.y1 = { position: "right", beginAtZero: true, grid: { drawOnChartArea: false } };
    }
    // Kept off the reactive state: Chart.js objects must not be proxied.
    this.$el._chart = new Chart(this.$refs.canvas, {
      type: "bar",
      data: { labels: d.labels || [], datasets },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        plugins: { legend: { display: true, labels: { boxWidth: 12, font: { size: 10 } } } },
        scales,
      },
    });
  },
  destroy() {
    if (this.$el._chart) this.$el._chart.destroy();
  },
});
