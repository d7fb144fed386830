'use strict';
// The bound on what one call may gather: a result that would hold more ids than the database's
// `maxResultEntries` fails early with a clear error instead of growing until the process dies,
// and results under the bound are those of an unbounded call.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');
const { tandrel, dbPath, throwsWith } = require('./helpers');

const addonIndex = path.join(__dirname, '..', 'index.js');
const exceeds = (limit) => `invalid argument: result exceeds the limit of ${limit} entries`;

// Runs one exploding call in a child process, so that a missing bound takes down the child and
// not the test run, and reports what it threw with the child's peak resident memory.
function runExploding(kind, options) {
  const script = `
    const { TandrelDB } = require(${JSON.stringify(addonIndex)});
    const db = new TandrelDB(${JSON.stringify(dbPath())}, ${JSON.stringify({ syncMode: 'off', ...options })});
    const call = {
      pattern() {
        const a = db.addNode(['N']);
        const b = db.addNode(['N']);
        db.addEdge(a, a, 'L');
        db.addEdge(a, b, 'L');
        const nodes = [];
        const edges = [];
        for (let i = 0; i < 40; i += 1) {
          nodes.push({ varName: 'n' + i });
          if (i > 0) edges.push({ fromVar: 'n' + (i - 1), toVar: 'n' + i, direction: 'both' });
        }
        return () => db.matchPattern({ nodes, edges });
      },
      paths() {
        const ids = [];
        for (let i = 0; i < 12; i += 1) ids.push(db.addNode(['K']));
        const tx = db.beginTransaction();
        for (const from of ids) for (const to of ids) if (from !== to) tx.addEdge(from, to, 'L');
        tx.commit();
        return () => db.findPaths(ids[0], ids[11], 1, 12);
      },
    }[${JSON.stringify(kind)}]();
    const started = Date.now();
    let outcome = { code: null, message: 'no error' };
    try {
      call();
    } catch (err) {
      outcome = { code: err.code, message: err.message };
    }
    outcome.ms = Date.now() - started;
    outcome.peakRssMiB = Math.round(process.resourceUsage().maxRSS / 1024);
    console.log(JSON.stringify(outcome));`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(r.status, 0, `child ended with ${r.status ?? r.signal}: ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

test('exploding paths and patterns fail at the bound with little memory, in a child process', (t) => {
  const cases = [
    ['a 40-node path pattern over two nodes with a self-loop', 'pattern', {}, `Failed to match pattern: ${exceeds(50000000)}`],
    ['all paths of a complete graph of 12 nodes', 'paths', {}, `Failed to find paths: ${exceeds(50000000)}`],
    ['the pattern with a small bound', 'pattern', { maxResultEntries: 1000 }, `Failed to match pattern: ${exceeds(1000)}`],
    ['the paths with a small bound', 'paths', { maxResultEntries: 1000 }, `Failed to find paths: ${exceeds(1000)}`],
  ];
  // Under a sanitizer the default bound's 50 million ids take the better part of a minute per
  // case; the small bound still runs there.
  const sanitized = /asan|tsan/.test(process.env.LD_PRELOAD || '');
  for (const [name, kind, options, message] of cases) {
    if (sanitized && options.maxResultEntries === undefined) continue;
    const outcome = runExploding(kind, options);
    t.diagnostic(`${name}: ${outcome.ms} ms, peak RSS ${outcome.peakRssMiB} MiB`);
    assert.deepEqual([outcome.code, outcome.message], ['GenericFailure', message], name);
    // Loosely: the bounded result costs some 400 MB of ids; unbounded these calls took 3.6 GB
    // and more than 20 GB.
    assert.ok(outcome.peakRssMiB < 1536, `${name}: peak RSS ${outcome.peakRssMiB} MiB`);
  }
});

// A chain 1 -> 2 -> ... -> 12 with a hierarchy type, in two databases: one unbounded and one
// whose bound lets through results of up to ten ids.
function chains() {
  const open = (options) => {
    const db = new tandrel.TandrelDB(dbPath(), { syncMode: 'off', ...options });
    const tx = db.beginTransaction();
    const ids = [];
    for (let i = 0; i < 12; i += 1) ids.push(tx.addNode(['C']));
    for (let i = 0; i + 1 < ids.length; i += 1) tx.addEdge(ids[i], ids[i + 1], 'NEXT');
    tx.commit();
    return { db, ids };
  };
  return { free: open({}), bounded: open({ maxResultEntries: 10 }) };
}

test('every call that gathers an unbounded result fails at a small bound with its own prefix', () => {
  const { free, bounded } = chains();
  const [first, second] = [free.ids[0], free.ids[1]];
  const last = free.ids[free.ids.length - 1];
  const cases = [
    ['bfsTraversal', 'Failed to perform BFS traversal: ', (db) => db.bfsTraversal(first, 20)],
    ['bfsTraversal in a transaction', 'Failed to perform BFS traversal in transaction: ', (db) => {
      const tx = db.beginTransaction();
      try {
        return tx.bfsTraversal(first, 20);
      } finally {
        tx.rollback();
      }
    }],
    ['findPaths', 'Failed to find paths: ', (db) => db.findPaths(first, last, 1, 20)],
    ['matchPattern', 'Failed to match pattern: ', (db) => db.matchPattern({ nodes: [{ varName: 'a' }, { varName: 'b' }], edges: [{ fromVar: 'a', toVar: 'b', direction: 'outgoing' }] })],
    ['extractSubgraph', 'Failed to extract subgraph: ', (db) => db.extractSubgraph([first], 20)],
    ['extractInducedSubgraph', 'Failed to extract induced subgraph: ', (db) => db.extractInducedSubgraph(free.ids)],
    ['getDescendants', 'Failed to get descendants: ', (db) => db.getDescendants(first, 'NEXT')],
    ['getAncestors', 'Failed to get ancestors: ', (db) => db.getAncestors(last, 'NEXT')],
    ['query().getIds', 'Query execution failed: ', (db) => db.query().startFrom([first]).traverse([], 'outgoing', 20).getIds()],
    ['query().getNodes', 'Query execution failed: ', (db) => db.query().startFromLabel('C').getNodes()],
    ['degreeDistribution', 'Failed to get degree distribution: ', (db) => db.degreeDistribution()],
    ['findHubs', 'Failed to find hubs: ', (db) => db.findHubs(0, 'total')],
    ['findIsolatedNodes', 'Failed to find isolated nodes: ', (db) => db.findIsolatedNodes()],
    ['findLeafNodes', 'Failed to find leaf nodes: ', (db) => db.findLeafNodes('both')],
  ];
  for (const [name, prefix, call] of cases) {
    assert.ok(call(free.db), name);
    throwsWith(() => call(bounded.db), 'GenericFailure', prefix + exceeds(10));
  }
  // Under the bound nothing changes; numbers computed from a distribution are no list.
  const small = [
    (db) => db.bfsTraversal(first, 3),
    (db) => db.findPaths(first, free.ids[3], 1, 5),
    (db) => db.getNeighborsTwoHops(first),
    (db) => db.getNeighborsThreeHops(first),
    (db) => db.extractSubgraph([first], 2),
    (db) => db.query().startFrom([first]).traverse([], 'outgoing', 2).getIds(),
    (db) => db.getAverageDegree(),
    (db) => db.getDescendants(second, 'NEXT', 3),
  ];
  for (const call of small) assert.deepEqual(call(bounded.db), call(free.db), call.toString());
});

test('maxResultEntries must be a positive integer', () => {
  for (const value of [0, -1, 1.5, NaN, '10', 2 ** 53]) {
    throwsWith(() => new tandrel.TandrelDB(dbPath(), { maxResultEntries: value }), 'InvalidArg', 'Option `maxResultEntries` must be a positive integer');
  }
});
