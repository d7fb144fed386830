'use strict';
// One-transaction bulk load of the comparison graph into Tandrel alone: load time and peak RSS.
//
//   node --expose-gc bench/one_transaction.js [--scale 10] [--cache-size N] [--dir /tmp/x]
//
// With no --cache-size the database opens with the default options. The figure is the time of
// the load (every node and edge added in one transaction, its commit and whatever the commit's
// thresholds run) and the process's peak RSS from the start of the load to its end.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { generateGraph, LABELS, EDGE_TYPES, cityName } = require('./lib/data');
const util = require('./lib/util');

function parse(argv) {
  const opts = { scale: 10, seed: 42, cacheSize: undefined, dir: undefined };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (key === '--scale') opts.scale = Number(value);
    else if (key === '--seed') opts.seed = Number(value);
    else if (key === '--cache-size') opts.cacheSize = Number(value);
    else if (key === '--dir') opts.dir = value;
    else throw new Error(`unknown option ${key}`);
  }
  return opts;
}

async function main() {
  const opts = parse(process.argv.slice(2));
  const { TandrelDB } = require(path.join(__dirname, '..', 'packages', 'nodejs'));
  const g = generateGraph({ nodes: Math.round(100000 * opts.scale), edges: Math.round(1000000 * opts.scale), seed: opts.seed });
  const dir = fs.mkdtempSync(path.join(opts.dir || os.tmpdir(), 'tandrel-one-tx-'));
  const file = path.join(dir, 'graph.tdb');
  await util.releaseGarbage();
  const rssStart = util.resetPeakRss();
  const start = util.now();
  let db = new TandrelDB(file, opts.cacheSize === undefined ? undefined : { cacheSize: opts.cacheSize });
  let tx = db.beginTransaction();
  for (const label of LABELS) db.createPropertyIndex(label, 'city');
  for (let i = 0; i < g.nodeCount; i++) {
    tx.addNode([LABELS[g.label[i]]], {
      city: { type: 'string', value: cityName(g.city[i]) },
      rank: { type: 'int', value: g.rank[i] },
    });
  }
  const nodesDone = util.now();
  const { src, dst, type } = g;
  for (let i = 0; i < g.edgeCount; i++) tx.addEdge(src[i] + 1, dst[i] + 1, EDGE_TYPES[type[i]]);
  const edgesDone = util.now();
  const logBeforeCommit = util.sizeOf(`${file}.wal`);
  tx.commit();
  const end = util.now();
  const peak = util.peakRss();
  const metrics = db.getMetrics();
  const records = g.nodeCount + g.edgeCount;
  const gib = (n) => `${(n / 2 ** 30).toFixed(2)} GiB`;
  console.log(`cacheSize ${opts.cacheSize === undefined ? 'default' : opts.cacheSize}, ${g.nodeCount} nodes, ${g.edgeCount} edges`);
  console.log(`  nodes ${(nodesDone - start).toFixed(1)} s, edges ${(edgesDone - nodesDone).toFixed(1)} s, commit ${(end - edgesDone).toFixed(1)} s`);
  console.log(`  load ${(end - start).toFixed(1)} s (${Math.round(records / (end - start))} records/s)`);
  console.log(`  pages written out of the cache ${metrics.pageEvictions}, log bytes of the commits ${util.formatBytes(metrics.walBytesWritten)}`);
  console.log(`  peak RSS ${gib(peak)} (at the start ${gib(rssStart)})`);
  console.log(`  file ${util.formatBytes(util.sizeOf(file))}, log ${util.formatBytes(logBeforeCommit)} before the commit`);
  tx = null;
  db = null;
  await util.releaseGarbage();
  const reopened = new TandrelDB(file);
  console.log(`  reopened: ${reopened.getTotalNodeCount()} nodes`);
  fs.rmSync(dir, { recursive: true, force: true });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
