'use strict';
// The bar chart of Tandrel's ratios to each peer: one group of horizontal bars per workload, a
// log-scale axis with 1× drawn bold, and a black tick on each bar at its target. Described in
// Vega-Lite, rendered to SVG by Vega and rasterized to PNG by resvg (dev dependencies of bench/).
const fs = require('node:fs');

const COLORS = {
  'better-sqlite3': '#4c78a8',
  kuzu: '#f58518',
  graphology: '#54a24b',
  'raw fdatasync': '#8c8c8c',
};
const FALLBACK = '#785aa0';

function label(value) {
  if (value >= 100) return `${Math.round(value)}×`;
  if (value >= 10) return `${value.toFixed(1)}×`;
  return `${value.toFixed(2)}×`;
}

// The Vega-Lite description of the chart for `rows` ({ title, bars: [{ peer, value, target }] }).
function ratioChartSpec(rows, { title }) {
  const data = [];
  rows.forEach((row, group) => {
    row.bars.forEach((bar, k) => {
      const measured = Number.isFinite(bar.value) && bar.value > 0;
      data.push({
        workload: row.title,
        group,
        peer: bar.peer,
        order: k,
        value: measured ? bar.value : null,
        text: measured ? label(bar.value) : `${bar.peer}: not measured`,
        target: bar.target || null,
      });
    });
  });
  const values = data.map((d) => d.value).filter((v) => v !== null);
  const lowExp = Math.min(-1, Math.floor(Math.log10(Math.min(...values, 1))));
  const highExp = Math.max(2, Math.ceil(Math.log10(Math.max(...values, 1))));
  const domain = [10 ** lowExp, 10 ** highExp];
  const ticks = [];
  for (let e = lowExp; e <= highExp; e++) ticks.push(10 ** e);
  const peers = [...new Set(data.map((d) => d.peer))];
  // Each bar's row in its group; the 1× rule has none, so it spans the group.
  const y = { field: 'peer', type: 'nominal', sort: { field: 'order' }, axis: null };
  const textLayer = (test, field, align, dx, color) => ({
    transform: [{ filter: test }, { calculate: '1', as: 'one' }],
    mark: { type: 'text', fontSize: 12, align, dx, color },
    encoding: {
      x: { field, type: 'quantitative', scale: { type: 'log', domain, clamp: true } },
      y,
      text: { field: 'text' },
    },
  });
  const x = {
    field: 'value',
    type: 'quantitative',
    scale: { type: 'log', domain, clamp: true },
    axis: { values: ticks, labelExpr: "format(datum.value, '~g') + '×'", title: null, grid: true, orient: 'bottom' },
  };
  return {
    $schema: 'https://vega.github.io/schema/vega-lite/v5.json',
    title: { text: title, anchor: 'start', fontSize: 18, font: 'sans-serif' },
    background: 'white',
    padding: 16,
    data: { values: data },
    facet: { row: { field: 'workload', type: 'nominal', sort: { field: 'group' }, header: { labelAngle: 0, labelAlign: 'left', labelFontSize: 13, title: null } } },
    spacing: 6,
    spec: {
      width: 760,
      height: { step: 20 },
      layer: [
        {
          mark: { type: 'bar', height: 16 },
          encoding: {
            x,
            x2: { datum: 1 },
            y,
            color: { field: 'peer', type: 'nominal', scale: { domain: peers, range: peers.map((p) => COLORS[p] || FALLBACK) }, legend: { orient: 'top', title: null, labelFontSize: 13 } },
          },
        },
        { mark: { type: 'rule', color: '#3c3c3c', strokeWidth: 3 }, encoding: { x: { datum: 1, type: 'quantitative', scale: { type: 'log', domain } } } },
        // The figure sits beyond the bar's far end: right of a bar above 1×, left of one below;
        // a peer without a figure says so at 1×.
        textLayer("datum.value !== null && datum.value >= 1", 'value', 'left', 6, 'black'),
        textLayer("datum.value !== null && datum.value < 1", 'value', 'right', -6, 'black'),
        textLayer('datum.value === null', 'one', 'left', 6, '#787878'),
        {
          transform: [{ filter: 'datum.target !== null' }],
          mark: { type: 'tick', color: 'black', thickness: 3, size: 20 },
          encoding: { x: { field: 'target', type: 'quantitative', scale: { type: 'log', domain } }, y },
        },
      ],
    },
    config: { view: { stroke: null }, axis: { labelFontSize: 12 }, font: 'sans-serif' },
  };
}

async function writeRatioChart(file, rows, options) {
  const vegaLite = require('vega-lite');
  const vega = require('vega');
  const { Resvg } = require('@resvg/resvg-js');
  const compiled = vegaLite.compile(ratioChartSpec(rows, options)).spec;
  const view = new vega.View(vega.parse(compiled), { renderer: 'none' });
  const svg = await view.toSVG();
  view.finalize();
  const png = new Resvg(svg, { fitTo: { mode: 'width', value: 1200 }, font: { loadSystemFonts: true } }).render().asPng();
  fs.writeFileSync(file, png);
  return svg;
}

module.exports = { writeRatioChart, ratioChartSpec };
