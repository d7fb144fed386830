'use strict';
// The bar chart of Tandrel's ratios to each peer: one group of horizontal bars per workload, a
// log-scale axis with 1× drawn bold, and a black tick on each bar at its target.
const fs = require('node:fs');
const { Raster } = require('./png');

const COLORS = {
  'better-sqlite3': [76, 120, 168],
  kuzu: [245, 133, 24],
  graphology: [84, 162, 75],
  'raw fdatasync': [140, 140, 140],
};
const FALLBACK = [120, 90, 160];

function label(value) {
  if (value >= 100) return `${Math.round(value)}x`;
  if (value >= 10) return `${value.toFixed(1)}x`;
  return `${value.toFixed(2)}x`;
}

function writeRatioChart(file, rows, { title }) {
  const width = 1200;
  const left = 360;
  const right = width - 130;
  const barHeight = 16;
  const barGap = 4;
  const groupGap = 18;
  const top = 90;
  const groupHeights = rows.map((r) => Math.max(1, r.bars.length) * (barHeight + barGap) - barGap);
  const plotHeight = groupHeights.reduce((a, b) => a + b, 0) + groupGap * (rows.length + 1);
  const height = top + plotHeight + 50;

  const values = rows.flatMap((r) => r.bars.map((b) => b.value)).filter((v) => Number.isFinite(v) && v > 0);
  const lowExp = Math.min(-1, Math.floor(Math.log10(Math.min(...values, 1))));
  const highExp = Math.max(2, Math.ceil(Math.log10(Math.max(...values, 1))));
  const xOf = (v) => left + ((Math.log10(v) - lowExp) / (highExp - lowExp)) * (right - left);

  const img = new Raster(width, height);
  img.text(20, 16, title, [0, 0, 0], 2);
  let lx = 20;
  const peers = [...new Set(rows.flatMap((r) => r.bars.map((b) => b.peer)))];
  for (const peer of peers) {
    img.fill(lx, 50, 22, 16, COLORS[peer] || FALLBACK);
    img.text(lx + 30, 51, peer, [0, 0, 0], 2);
    lx += 30 + Raster.textWidth(peer) + 30;
  }
  img.fill(lx, 47, 3, 22, [0, 0, 0]);
  img.text(lx + 10, 51, 'target', [0, 0, 0], 2);

  // Grid: a line per power of ten, 1x in bold.
  for (let e = lowExp; e <= highExp; e++) {
    const x = xOf(10 ** e);
    const bold = e === 0;
    img.fill(x - (bold ? 1 : 0), top, bold ? 3 : 1, plotHeight, bold ? [60, 60, 60] : [215, 215, 215]);
    const text = e < 0 ? `${10 ** e}x`.replace(/^0\./, '0.') : `${10 ** e}x`;
    img.text(x - Raster.textWidth(text) / 2, top + plotHeight + 12, text, [60, 60, 60], 2);
  }

  let y = top + groupGap;
  rows.forEach((row, i) => {
    const h = groupHeights[i];
    img.text(20, y + h / 2 - 7, row.title, [0, 0, 0], 2);
    row.bars.forEach((bar, k) => {
      const by = y + k * (barHeight + barGap);
      if (!Number.isFinite(bar.value) || bar.value <= 0) {
        img.text(left + 6, by + 1, `${bar.peer}: not measured`, [120, 120, 120], 2);
        return;
      }
      const x1 = xOf(Math.max(bar.value, 10 ** lowExp));
      const x0 = xOf(1);
      const color = COLORS[bar.peer] || FALLBACK;
      img.fill(Math.min(x0, x1), by, Math.max(2, Math.abs(x1 - x0)), barHeight, color);
      // The figure sits beyond the bar's far end: right of a bar above 1x, left of one below.
      const text = label(bar.value);
      const tx = bar.value >= 1 ? x1 + 8 : Math.max(left - 4 - Raster.textWidth(text), x1 - 8 - Raster.textWidth(text));
      img.text(tx, by + 1, text, [0, 0, 0], 2);
      if (bar.target) {
        const mark = xOf(bar.target);
        img.fill(mark - 1, by - 2, 3, barHeight + 4, [0, 0, 0]);
      }
    });
    y += h + groupGap;
  });

  fs.writeFileSync(file, img.encodePng());
}

module.exports = { writeRatioChart };
