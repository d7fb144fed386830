'use strict';
// Writes results.md (figures of one run, ratios, targets) and the ratio bar chart.
const fs = require('node:fs');
const { READ_WORKLOADS } = require('./workloads');
const { formatBytes } = require('./util');
const { writeRatioChart } = require('./chart');

const PEERS = [
  { name: 'sqlite', title: 'better-sqlite3' },
  { name: 'kuzu', title: 'kuzu' },
  { name: 'graphology', title: 'graphology' },
];

// Ratio targets of Tandrel to each peer (Tandrel ops/s divided by the peer's).
const TARGETS = {
  commits: { raw: 0.8, sqlite: 1 },
  bulk: { sqlite: 2, kuzu: 1 },
  lookup: { sqlite: 3, kuzu: 1, graphology: 0.5 },
  neighbors: { sqlite: 3, kuzu: 1, graphology: 0.5 },
  twoHop: { sqlite: 3, kuzu: 1, graphology: 0.5 },
  threeHop: { sqlite: 3, kuzu: 1, graphology: 0.5 },
  bfs: { sqlite: 3, kuzu: 1, graphology: 0.5 },
  shortestPath: { sqlite: 3, kuzu: 1, graphology: 0.5 },
};

function fmtRate(x) {
  if (x === undefined || x === null || !Number.isFinite(x)) return '—';
  if (x >= 100) return Math.round(x).toLocaleString('en-US');
  if (x >= 10) return x.toFixed(1);
  return x.toFixed(2);
}

function fmtRatio(x) {
  if (x === undefined || x === null || !Number.isFinite(x)) return '—';
  if (x >= 100) return `${Math.round(x)}×`;
  if (x >= 10) return `${x.toFixed(1)}×`;
  return `${x.toFixed(2)}×`;
}

function fmtSeconds(s) {
  if (s === undefined) return '—';
  return s >= 1 ? `${s.toFixed(2)} s` : `${(s * 1000).toFixed(0)} ms`;
}

// Rows of (key, title, unit, { system: ops/s or undefined, errors }).
function throughputRows(results) {
  const rows = [];
  const bulk = {};
  for (const [name, r] of Object.entries(results.bulk)) bulk[name] = r.opsPerSec;
  rows.push({ key: 'bulk', title: '2. Bulk load (one transaction)', unit: 'records/s', rates: bulk, errors: {} });
  const numbers = { lookup: 3, neighbors: 4, twoHop: 5, threeHop: 5, bfs: 6, shortestPath: 7, labelProp: 8 };
  for (const w of READ_WORKLOADS) {
    const rates = {};
    const errors = {};
    for (const [name, r] of Object.entries(results.reads[w.key] || {})) {
      if (r.error) errors[name] = r.error;
      else rates[name] = r.opsPerSec;
    }
    rows.push({ key: w.key, title: `${numbers[w.key]}. ${w.title}`, unit: `${w.unit}/s`, rates, errors });
  }
  return rows;
}

function ratio(a, b) {
  return a > 0 && b > 0 ? a / b : undefined;
}

function verdict(value, target) {
  if (value === undefined) return 'not measured';
  return value >= target ? 'met' : 'MISSED';
}

function writeReport({ opts, machine, graph, systems, results, elapsed, outPath, chartPath }) {
  const present = new Set(systems.map((s) => s.name));
  const cols = [{ name: 'tandrel', title: 'Tandrel' }, ...PEERS].filter((c) => present.has(c.name));
  const peers = PEERS.filter((p) => present.has(p.name));
  const versions = systems.map((s) => `- ${s.title}: ${s.version()}`);
  const lines = [];
  const out = (s = '') => lines.push(s);

  out('# Tandrel compared with better-sqlite3, kuzu and graphology');
  out();
  out(`Written by \`npm run bench\` (bench/compare.js) on ${new Date().toISOString().slice(0, 10)}; the whole run took ${elapsed.toFixed(0)} s.`);
  out();
  out(`- Machine: ${machine.cores} cores available to the run, of ${machine.machineCores} (${machine.cpuModel}), ${machine.memoryGiB} GiB memory, ${machine.os}, Node.js ${machine.node}`);
  out(`- Disk: ${machine.disk}`);
  out(`- Graph: ${graph.nodeCount.toLocaleString('en-US')} nodes, ${graph.edgeCount.toLocaleString('en-US')} edges, seed ${graph.seed}: power-law out-degrees, 4 edge types, 3 labels, 2 properties per node (a city string, a rank integer), no self-loops or parallel edges, edges inserted in random order`);
  for (const v of versions) out(v);
  out();
  out('Higher is better everywhere except times, sizes and memory. "Tandrel ÷ peer" is Tandrel\'s rate divided by the peer\'s (for the reopen: the peer\'s time divided by Tandrel\'s).');
  out();

  // Commits.
  out('## 1. Durable single-write commits');
  out();
  const n = Math.min(opts.commits, graph.nodeCount);
  out(`${n} commits of one node each, on a fresh file, the stores taking turns of ${Math.ceil(n / 8)} commits so that a slow spell of the shared disk falls on all of them. Tandrel runs \`new TandrelDB(path)\` with no options (every commit synced); the raw line appends the same number of bytes per commit as Tandrel's log received (${results.rawBytes} bytes) and calls \`fdatasync\`, from Node.js, in the same directory. Tandrel's log file grows ahead of its frames in zeroed steps of 128 frames (about 1 MiB), so most of its syncs overwrite space the file already has and need not record a new file size; the raw line grows its file on every append.`);
  out();
  out('| System | commits/s | Tandrel ÷ system | target |');
  out('|---|---:|---:|---|');
  const tandrelCommits = results.commits.tandrel ? results.commits.tandrel.opsPerSec : undefined;
  for (const [name, r] of Object.entries(results.commits)) {
    const t = TARGETS.commits[name];
    const q = name === 'tandrel' ? undefined : ratio(tandrelCommits, r.opsPerSec);
    const targetText = t ? `≥ ${t}× (${verdict(q, t)})` : '';
    out(`| ${r.title} | ${fmtRate(r.opsPerSec)} | ${name === 'tandrel' ? '' : fmtRatio(q)} | ${targetText} |`);
  }
  out();

  // Throughput table.
  const rows = throughputRows(results);
  out('## 2–8. Throughput');
  out();
  out(`| Workload | unit | ${cols.map((c) => c.title).join(' | ')} |`);
  out(`|---|---|${cols.map(() => '---:').join('|')}|`);
  for (const row of rows) {
    const cells = cols.map((c) => (row.errors[c.name] ? 'wrong answer' : fmtRate(row.rates[c.name])));
    out(`| ${row.title} | ${row.unit} | ${cells.join(' | ')} |`);
  }
  out();
  out('## Tandrel ÷ peer');
  out();
  out(`| Workload | ${peers.map((p) => `÷ ${p.title}`).join(' | ')} | targets |`);
  out(`|---|${peers.map(() => '---:').join('|')}|---|`);
  const chartRows = [];
  const misses = [];
  for (const row of rows) {
    const t = TARGETS[row.key] || {};
    const cells = [];
    const bars = [];
    for (const p of peers) {
      const q = ratio(row.rates.tandrel, row.rates[p.name]);
      cells.push(fmtRatio(q));
      bars.push({ peer: p.title, value: q, target: t[p.name] });
      if (t[p.name] && q !== undefined && q < t[p.name]) misses.push(`${row.title}: ${fmtRatio(q)} of ${p.title} (target ${t[p.name]}×)`);
    }
    const targetText = Object.entries(t)
      .filter(([peer]) => present.has(peer))
      .map(([peer, v]) => `≥ ${v}× ${PEERS.find((p) => p.name === peer).title}`)
      .join(', ');
    out(`| ${row.title} | ${cells.join(' | ')} | ${targetText} |`);
    chartRows.push({ title: row.title.replace(/^\d+\. /, ''), bars });
  }
  out();
  if (results.commits.tandrel) {
    const bars = [];
    for (const name of ['raw', 'sqlite', 'kuzu']) {
      const r = results.commits[name];
      if (!r) continue;
      const q = ratio(tandrelCommits, r.opsPerSec);
      const t = TARGETS.commits[name];
      bars.push({ peer: name === 'raw' ? 'raw fdatasync' : PEERS.find((p) => p.name === name).title, value: q, target: t });
      if (t && q !== undefined && q < t) misses.push(`Durable commits: ${fmtRatio(q)} of ${r.title} (target ${t}×)`);
    }
    chartRows.unshift({ title: 'Durable commits', bars });
  }

  // Reopen, size, memory.
  out('## 9–10. Reopen, size on disk, memory');
  out();
  out('Reopen: the store is shut down cleanly after the load (Tandrel: `checkpoint()` and release; SQLite and kuzu: close), then timed from opening the file to the answer of one point lookup. Size: every file of the store after that shutdown. Peak RSS: the highest resident set of the process while the store loaded and answered (Linux peak counter reset at the start of each store\'s turn), and how much above the resident set at that start it went (the generated graph and the reference answers, about the same for every store, are part of the start).');
  out();
  out('| System | reopen | records/s at reopen | peer time ÷ Tandrel time | file size | peak RSS | above start |');
  out('|---|---:|---:|---:|---:|---:|---:|');
  const tandrelReopen = results.reopen.tandrel ? results.reopen.tandrel.seconds : undefined;
  for (const c of cols) {
    const r = results.reopen[c.name];
    const m = results.rss[c.name];
    const size = results.size[c.name];
    const q = r && c.name !== 'tandrel' ? ratio(r.seconds, tandrelReopen) : undefined;
    out(
      `| ${c.title} | ${r ? fmtSeconds(r.seconds) : 'in memory'} | ${r ? fmtRate(r.recordsPerSec) : '—'} | ${c.name === 'tandrel' ? '' : fmtRatio(q)} | ${size === undefined ? '—' : formatBytes(size)} | ${m ? formatBytes(m.peak) : '—'} | ${m ? formatBytes(Math.max(0, m.peak - m.start)) : '—'} |`,
    );
  }
  out();
  if (results.reopen.tandrel) {
    const rate = results.reopen.tandrel.recordsPerSec;
    out(`Tandrel's open scans every record page: ${fmtRate(rate)} records/s (target ≥ 1,000,000: ${rate >= 1e6 ? 'met' : 'MISSED'}).`);
    if (rate < 1e6) misses.push(`Reopen scan: ${fmtRate(rate)} records/s (target 1,000,000)`);
    out();
  }

  out('## Targets');
  out();
  if (results.errors.length) {
    out('Answer mismatches (these figures are void):');
    for (const e of results.errors) out(`- ${e}`);
    out();
  }
  if (misses.length === 0) out('Every ratio target of this run was met.');
  else {
    out('Targets missed in this run:');
    for (const m of misses) out(`- ${m}`);
  }
  out();
  out(`Run time: ${elapsed.toFixed(0)} s at this scale (target: under 5 minutes on 2 cores).`);
  out();

  out('## How it is measured');
  out();
  out('- One process, the stores one after another, on the same generated graph (node `i` has id `i` everywhere). Each store first answers a verification sample of every read workload, compared with answers computed from the generated arrays (counts of results; for BFS also the sum of depths; for shortest paths the path length, with every hop checked against the graph); the timed sample is drawn apart with the same seed for every store; its answers are kept during the timing and checked one by one afterwards.');
  out(`- A read workload's timed sample runs in three rounds, each until the sample is done or a third of ${opts.budget} s has passed; a round's rate is operations done divided by the time taken, and the figure is the median of the three, so that one slow spell of the shared machine moves no store's result. Caches are warm from the verification pass, the same for every store.`);
  const turned = Object.entries(results.bulk).filter(([, r]) => r.turns.length > 1);
  if (turned.length) {
    const shown = turned
      .map(([name, r]) => `${(cols.find((c) => c.name === name) || { title: name }).title} ${r.turns.map((t) => t.toFixed(2)).join(', ')} s`)
      .join('; ');
    out(`- The bulk load of each store on disk runs in ${opts.turns} turns, each into a fresh directory, and its figure is the median turn, so that one slow spell of the shared machine moves no store's result (this run: ${shown}). The first turn is the one reopened and read, in the store's own phase; the other turns run after every store has had its phase, the stores taking turns, each load closed and deleted at once, so that memory a store keeps after a close counts in no peak RSS. The in-memory store loads once.`);
  }
  out('- Workloads: 3: a node with its labels and properties (SQLite parses the JSON properties; graphology hands back its attribute object). 4: the targets of the outgoing edges. 5: the nodes at outgoing distance exactly 2, and exactly 3. 6: every node within 3 outgoing hops with its depth. 7: an unweighted directed shortest path between random pairs (a pair without a path counts too). 8: the nodes with a label and a city, through an index where the store has one.');
  out("- Tandrel: no options; the bulk load is one transaction, whose pages beyond the default page cache of 10,000 pages go to the log before its commit; every read runs on the reopen. Neighbours `getNeighbors`; 2-hop `getNeighborsTwoHops`; 3-hop the depth-3 level of `bfsTraversal` (`getNeighborsThreeHops` marks nodes depth-first, so its set depends on neighbour order); BFS `bfsTraversal(id, 3)`; paths `shortestPath`; label + property `query().startFromProperty(...)` over a property index per label, created inside the load's transaction before the nodes are added, so each node enters it as it is added (the query builder reads every result node, some 200 here, before it answers).");
  out('- better-sqlite3: `nodes(id INTEGER PRIMARY KEY, labels TEXT, props TEXT)`, `edges(id INTEGER PRIMARY KEY, src, dst, type, props)`, indexes on `(src, type)`, `(dst, type)` and `(labels, json_extract(props, \'$.city\'))`, `journal_mode=WAL`, `synchronous=FULL` (commits also with `NORMAL`). The bulk load inserts all rows in one transaction and builds the indexes at its end, the fastest order. 2-hop is one join; 3-hop and BFS are recursive CTEs; shortest paths are a breadth-first search in JavaScript over the prepared neighbour statement, stopping at the target.');
  const csv = results.bulk.kuzu && results.bulk.kuzu.csvSeconds;
  out(`- kuzu: node table \`N(id INT64 PRIMARY KEY, label, city, rank)\`, rel table \`E(FROM N TO N, type)\`, synchronous prepared statements. Bulk load is \`COPY FROM\` CSV; writing the CSV files${csv ? ` (${fmtSeconds(csv)})` : ''} is left out of its figure. 3-hop, BFS and shortest paths use its \`* SHORTEST\` recursive pattern. Every kuzu query, even \`RETURN 1\`, costs about a millisecond through this binding (its worker threads hand each query over), which bounds all of its per-query rates.`);
  out('- graphology: a `DirectedGraph` in memory, `graphology-traversal` `bfsFromNode` for 3-hop and BFS, `graphology-shortest-path` `bidirectional` for shortest paths (both it and Tandrel search from both ends), a node scan for label + property.');
  out();
  if (results.skipped.length) {
    out('Skipped stores: ' + results.skipped.join('; '));
    out();
  }

  fs.writeFileSync(outPath, mergeScaleSections(outPath, opts.scale, lines));
  return writeRatioChart(chartPath, chartRows, {
    title: `Tandrel ÷ peer, ${graph.nodeCount.toLocaleString('en-US')} nodes / ${graph.edgeCount.toLocaleString('en-US')} edges (log scale; ticks are targets)`,
  });
}

// results.md holds the run at the default scale first and, after it, one section per other
// scale that was run, each between markers: a run replaces its own scale's part and keeps the
// others. A section's headings sit one level below the file's own.
function mergeScaleSections(outPath, scale, lines) {
  const begin = (s) => `<!-- scale ${s} begins -->`;
  const end = (s) => `<!-- scale ${s} ends -->`;
  const old = fs.existsSync(outPath) ? fs.readFileSync(outPath, 'utf8') : '';
  const sections = new Map();
  const pattern = /<!-- scale (\S+) begins -->\n([\s\S]*?)<!-- scale \1 ends -->\n?/g;
  for (const m of old.matchAll(pattern)) sections.set(m[1], m[0].endsWith('\n') ? m[0] : `${m[0]}\n`);
  let main = old.replace(pattern, '').replace(/\n+$/, '\n');
  const key = String(scale);
  if (scale === 1) {
    main = `${lines.join('\n')}\n`;
  } else {
    const demoted = lines.map((line) => (line.startsWith('#') ? `#${line}` : line));
    demoted[0] = `${demoted[0]} (--scale ${key})`;
    sections.set(key, `${begin(key)}\n${demoted.join('\n')}\n${end(key)}\n`);
  }
  const rest = [...sections.keys()].sort((a, b) => Number(a) - Number(b)).map((k) => sections.get(k));
  return [main, ...rest].join('\n');
}

module.exports = { writeReport, TARGETS };
