'use strict';
// Bulk import of the bench graph from CSV files: Tandrel's importGraph, kuzu's COPY FROM of the
// same two files, and the JavaScript load loop (one addNode/addEdge call per record inside one
// transaction). Not a test: it prints figures.
//
//   node --expose-gc bench/import.js [--scale 1] [--turns 3] [--systems import,kuzu,loop]
//
// The CSV files are written once, in the bulk-import convention (nodes.csv with :ID, :LABEL,
// city:string, rank:int; relationships.csv with :START_ID, :END_ID, :TYPE); kuzu reads them with
// HEADER=true into N(id, label, city, rank) and E(FROM N TO N, type), whose columns are the
// files' columns in order. Each store loads into a fresh directory, timed from opening it to the
// committed load; the figure is the median turn.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { LABELS, EDGE_TYPES, generateGraph, cityName } = require('./lib/data');
const { now, releaseGarbage } = require('./lib/util');

function options(argv) {
  const opts = { scale: 1, turns: 3, seed: 42, systems: ['import', 'kuzu', 'loop'] };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i].replace(/^--/, ''), argv[i + 1]];
    if (key === 'systems') opts.systems = value.split(',');
    else opts[key] = Number(value);
  }
  return opts;
}

function writeCsv(dir, g) {
  const write = (file, header, count, line) => {
    const fd = fs.openSync(path.join(dir, file), 'w');
    let chunk = [header];
    for (let i = 0; i < count; i++) {
      chunk.push(line(i));
      if (chunk.length === 65536) {
        fs.writeSync(fd, chunk.join(''));
        chunk = [];
      }
    }
    fs.writeSync(fd, chunk.join(''));
    fs.closeSync(fd);
  };
  write('nodes.csv', ':ID,:LABEL,city:string,rank:int\n', g.nodeCount,
    (i) => `${i + 1},${LABELS[g.label[i]]},${cityName(g.city[i])},${g.rank[i]}\n`);
  write('relationships.csv', ':START_ID,:END_ID,:TYPE\n', g.edgeCount,
    (i) => `${g.src[i] + 1},${g.dst[i] + 1},${EDGE_TYPES[g.type[i]]}\n`);
}

const addon = () => require(path.join(__dirname, '..', 'packages', 'nodejs'));
// A one-transaction load keeps the pages it makes cached until it commits (as the main bench).
const cachePages = (g) => Math.max(10000, Math.ceil((g.nodeCount + g.edgeCount) / 80));

const SYSTEMS = {
  import: {
    title: 'Tandrel importGraph (CSV)',
    load(dir, csvDir, g) {
      const start = now();
      const db = new (addon().TandrelDB)(path.join(dir, 'graph.tdb'), { cacheSize: cachePages(g) });
      const summary = db.importGraph(csvDir, { format: 'csv', mapping: false });
      const seconds = now() - start;
      if (summary.nodes !== g.nodeCount || summary.edges !== g.edgeCount) throw new Error('import count mismatch');
      return seconds;
    },
  },
  loop: {
    title: 'Tandrel JavaScript load loop',
    load(dir, csvDir, g) {
      const start = now();
      const db = new (addon().TandrelDB)(path.join(dir, 'graph.tdb'), { cacheSize: cachePages(g) });
      const tx = db.beginTransaction();
      for (let i = 0; i < g.nodeCount; i++) {
        tx.addNode([LABELS[g.label[i]]], { city: { type: 'string', value: cityName(g.city[i]) }, rank: { type: 'int', value: g.rank[i] } });
      }
      for (let i = 0; i < g.edgeCount; i++) tx.addEdge(g.src[i] + 1, g.dst[i] + 1, EDGE_TYPES[g.type[i]]);
      tx.commit();
      return now() - start;
    },
  },
  kuzu: {
    title: 'kuzu COPY FROM (same CSV)',
    load(dir, csvDir) {
      const kuzu = require(path.join(__dirname, 'node_modules', 'kuzu'));
      const start = now();
      const db = new kuzu.Database(path.join(dir, 'graph.kuzu'));
      const conn = new kuzu.Connection(db);
      const run = (q) => conn.querySync(q).close();
      run('CREATE NODE TABLE N(id INT64 PRIMARY KEY, label STRING, city STRING, rank INT64)');
      run('CREATE REL TABLE E(FROM N TO N, type STRING)');
      run(`COPY N FROM '${path.join(csvDir, 'nodes.csv')}' (HEADER=true)`);
      run(`COPY E FROM '${path.join(csvDir, 'relationships.csv')}' (HEADER=true)`);
      const seconds = now() - start;
      const rows = conn.querySync('MATCH ()-[e:E]->() RETURN count(e) AS n');
      const count = Number(rows.getAllSync()[0].n);
      rows.close();
      conn.closeSync();
      db.closeSync();
      return { seconds, count };
    },
  },
};

async function main() {
  const opts = options(process.argv.slice(2));
  const g = generateGraph({ nodes: Math.round(100000 * opts.scale), edges: Math.round(1000000 * opts.scale), seed: opts.seed });
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-import-bench-'));
  try {
    const csvDir = path.join(root, 'csv');
    fs.mkdirSync(csvDir);
    writeCsv(csvDir, g);
    const bytes = fs.statSync(path.join(csvDir, 'nodes.csv')).size + fs.statSync(path.join(csvDir, 'relationships.csv')).size;
    console.log(`graph: ${g.nodeCount} nodes, ${g.edgeCount} edges; CSV ${(bytes / 1048576).toFixed(1)} MiB; ${opts.turns} turns, median shown`);
    const times = Object.fromEntries(opts.systems.map((s) => [s, []]));
    for (let turn = 0; turn < opts.turns; turn++) {
      for (const name of opts.systems) {
        const dir = path.join(root, `${name}-${turn}`);
        fs.mkdirSync(dir);
        let result = SYSTEMS[name].load(dir, csvDir, g);
        if (typeof result === 'object') {
          if (result.count !== g.edgeCount) throw new Error(`kuzu loaded ${result.count} edges`);
          result = result.seconds;
        }
        times[name].push(result);
        await releaseGarbage();
        fs.rmSync(dir, { recursive: true, force: true });
      }
    }
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const records = g.nodeCount + g.edgeCount;
    const base = median(times.import ?? [NaN]);
    console.log('| load | median | turns | records/s | time ÷ importGraph time |');
    console.log('|---|---:|---|---:|---:|');
    for (const name of opts.systems) {
      const m = median(times[name]);
      console.log(`| ${SYSTEMS[name].title} | ${m.toFixed(2)} s | ${times[name].map((t) => t.toFixed(2)).join(', ')} | ${Math.round(records / m).toLocaleString('en')} | ${(m / base).toFixed(2)}× |`);
    }
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
