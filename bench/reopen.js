'use strict';
// Tandrel alone at a chosen scale: builds the generated graph once into a directory that
// survives runs (with its property indexes, as the comparison loads it), then reopens it a few
// times and reports the time to the first answer, the resident memory after the open and a few
// whole-graph calls. For working on the open path without rerunning the whole comparison.
//   node --expose-gc bench/reopen.js [--scale 10] [--dir /tmp/tandrel-reopen] [--opens 3]
//                                    [--whole] [--lookups] [--batched 10000 [--only one|batched]]
// --batched N loads the graph again into a scratch directory in transactions of N operations
// each and in one transaction, and reports both times; --only runs one of the two, so runs of
// two builds can alternate and a profiler can wrap one load.
const fs = require('node:fs');
const path = require('node:path');
const { generateGraph, LABELS, EDGE_TYPES, CITY_COUNT, cityName } = require('./lib/data');
const { TandrelSystem } = require('./lib/systems/tandrel');

function parse(argv) {
  const opts = { scale: 10, dir: null, opens: 3, whole: false, lookups: false, seed: 42, batched: 0, only: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--scale') opts.scale = Number(argv[++i]);
    else if (a === '--dir') opts.dir = argv[++i];
    else if (a === '--opens') opts.opens = Number(argv[++i]);
    else if (a === '--whole') opts.whole = true;
    else if (a === '--lookups') opts.lookups = true;
    else if (a === '--batched') opts.batched = Number(argv[++i]);
    else if (a === '--only') opts.only = argv[++i];
    else throw new Error(`unknown option ${a}`);
  }
  opts.dir = opts.dir || `/tmp/tandrel-reopen-${opts.scale}`;
  return opts;
}

// Resident memory split as the kernel reports it (kB).
function memory() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const field = (name) => Number((status.match(new RegExp(`${name}:\\s+(\\d+)`)) || [0, 0])[1]) * 1024;
  return { rss: field('VmRSS'), anon: field('RssAnon'), file: field('RssFile') };
}

const mib = (b) => `${(b / 1048576).toFixed(1)} MiB`;

function time(label, fn) {
  const t = process.hrtime.bigint();
  const out = fn();
  const ms = Number(process.hrtime.bigint() - t) / 1e6;
  console.log(`${label}: ${ms.toFixed(0)} ms`);
  return out;
}

// The graph loaded in transactions of `batch` operations each, the property indexes first, as
// a program would load data that does not arrive at once.
function batchedLoad(system, dir, g, batch) {
  // The default options, as the one-transaction load opens with.
  const db = new system.addon.TandrelDB(path.join(dir, 'graph.tdb'));
  for (const label of LABELS) db.createPropertyIndex(label, 'city');
  let tx = db.beginTransaction();
  let ops = 0;
  const step = () => {
    if (++ops % batch === 0) {
      tx.commit();
      tx = db.beginTransaction();
    }
  };
  for (let i = 0; i < g.nodeCount; i++) {
    tx.addNode([LABELS[g.label[i]]], {
      city: { type: 'string', value: cityName(g.city[i]) },
      rank: { type: 'int', value: g.rank[i] },
    });
    step();
  }
  for (let i = 0; i < g.edgeCount; i++) {
    tx.addEdge(g.src[i] + 1, g.dst[i] + 1, EDGE_TYPES[g.type[i]]);
    step();
  }
  tx.commit();
  return db;
}

async function compareBatched(opts, nodes, edges) {
  const g = generateGraph({ nodes, edges, seed: opts.seed });
  const system = new TandrelSystem();
  const batches = { one: [0], batched: [opts.batched] }[opts.only] || [0, opts.batched];
  for (const batch of batches) {
    const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'tandrel-batched-'));
    const t = process.hrtime.bigint();
    if (batch === 0) system.bulkLoad(dir, g);
    else system.db = batchedLoad(system, dir, g, batch);
    const ms = Number(process.hrtime.bigint() - t) / 1e6;
    const metrics = system.db.getMetrics();
    const size = (name) => fs.statSync(path.join(dir, name)).size;
    console.log(`${batch === 0 ? 'one transaction' : `batches of ${batch}`}: ${ms.toFixed(0)} ms, ` +
      `${metrics.checkpointsPerformed} checkpoints, ${mib(metrics.walBytesWritten)} of log, ` +
      `${metrics.transactionsCommitted} commits; file ${mib(size('graph.tdb'))}, log file ${mib(size('graph.tdb.wal'))}`);
    await system.release();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function main() {
  const opts = parse(process.argv.slice(2));
  const nodes = Math.round(100000 * opts.scale);
  const edges = Math.round(1000000 * opts.scale);
  if (opts.batched > 0) return compareBatched(opts, nodes, edges);
  const system = new TandrelSystem();
  const file = path.join(opts.dir, 'graph.tdb');
  if (!fs.existsSync(file)) {
    fs.mkdirSync(opts.dir, { recursive: true });
    const g = generateGraph({ nodes, edges, seed: opts.seed });
    time('load', () => system.bulkLoad(opts.dir, g));
    await system.close();
  }
  system.path = file;
  const before = memory();
  for (let k = 0; k < opts.opens; k++) {
    const t = process.hrtime.bigint();
    system.reopen();
    const ms = Number(process.hrtime.bigint() - t) / 1e6;
    const m = memory();
    console.log(`reopen ${k + 1}: ${ms.toFixed(0)} ms, ${((nodes + edges) / ms / 1000).toFixed(2)}M records/s; ` +
      `rss ${mib(m.rss)}, anonymous ${mib(m.anon - before.anon)} above start ` +
      `(${((m.anon - before.anon) / edges).toFixed(1)} bytes/edge)`);
    if (k + 1 < opts.opens) await system.release();
  }
  const db = system.db;
  if (opts.whole) {
    time('countEdgesByType', () => db.countEdgesByType());
    time('degreeDistribution', () => db.degreeDistribution());
    time('JS loop of countOutgoingEdges + countIncomingEdges', () => {
      let sum = 0;
      for (let i = 1; i <= nodes; i++) sum += db.countOutgoingEdges(i) + db.countIncomingEdges(i);
      return sum;
    });
  }
  if (opts.lookups) {
    let n = 0;
    const t = process.hrtime.bigint();
    let ms = 0;
    while (ms < 2000) {
      system.labelProp(LABELS[n % LABELS.length], cityName(n % CITY_COUNT));
      n += 1;
      ms = Number(process.hrtime.bigint() - t) / 1e6;
    }
    console.log(`label + property lookups: ${(n / ms * 1000).toFixed(0)}/s`);
  }
  await system.release();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
