'use strict';
// The JavaScript half of the call-overhead comparison: getNode calls per second from
// JavaScript over the same 1000-node graph as bench/get_node_bench.cpp, plus a few other
// calls for scale. Prints one line per measurement.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { TandrelDB } = require('..');

const NODES = 1000;
const SECONDS = Number(process.env.TANDREL_BENCH_SECONDS || 2);

function measure(name, fn) {
  for (let i = 0; i < 10000; i += 1) fn(i);
  let calls = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(SECONDS * 1e9));
  let now = start;
  while (now < end) {
    for (let i = 0; i < 1000; i += 1) fn(calls + i);
    calls += 1000;
    now = process.hrtime.bigint();
  }
  const perSecond = calls / (Number(now - start) / 1e9);
  console.log(`${name.padEnd(32)} ${Math.round(perSecond).toLocaleString('en-US').padStart(14)} calls/s  ${(1e9 / perSecond).toFixed(0).padStart(6)} ns/call`);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-js-bench-'));
try {
  const db = new TandrelDB(path.join(dir, 'bench.db'), { syncMode: 'off' });
  for (let i = 0; i < NODES; i += 1) {
    db.addNode(['Function'], { name: { type: 'string', value: `fn${i}` }, lines: { type: 'int', value: i } });
  }
  for (let i = 1; i < NODES; i += 1) db.addEdge(i, i + 1, 'CALLS');
  measure('getNode (node with 2 properties)', (i) => db.getNode((i % NODES) + 1));
  measure('getNode (missing id, null)', (i) => db.getNode(NODES + 1 + (i % 10)));
  measure('getTotalNodeCount (shared lock)', () => db.getTotalNodeCount());
  measure('getNeighbors', (i) => db.getNeighbors((i % NODES) + 1));
  measure('getFirstNNodes(10)', () => db.getFirstNNodes(10));
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
