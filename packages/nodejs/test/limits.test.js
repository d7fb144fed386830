'use strict';
// Resource limits seen from JavaScript: labels, keys, values and edge types far larger than a
// page are refused with a clear error and leave nothing behind; the largest value that fits is
// kept exactly; a node with 100k edges works from creation to deletion.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { test } = require('node:test');
const { tandrel, dbPath, collect, throwsWith, int, str, bytes } = require('./helpers');

const TOO_LARGE = 'invalid argument: record larger than available page space';
const HUGE = 'h'.repeat(1 << 20);

// Everything a caller can see of the graph, for "nothing changed" comparisons.
function view(db) {
  return db.getAllNodeIdsOrdered().map((id) => ({
    node: db.getNode(id),
    out: db.getOutgoingEdges(id).map((e) => db.getEdge(e)),
    in: db.getIncomingEdges(id),
  }));
}

function fileSizes(file) {
  return [fs.statSync(file).size, fs.statSync(`${file}.wal`).size];
}

// Drops `db` and opens the file again in this process: a fresh engine (its counters start at 0),
// not the one still registered for the path.
async function reopen(file) {
  await collect();
  const db = new tandrel.TandrelDB(file);
  assert.equal(db.getMetrics().transactionsCommitted, 0, 'the old engine was still open');
  return db;
}

test('labels, keys, values and edge types far larger than a page are refused whole', async () => {
  const file = dbPath();
  let db = new tandrel.TandrelDB(file);
  const a = db.addNode(['A'], { k: int(1) });
  const b = db.addNode(['B']);
  db.addEdge(a, b, 'LINKS', { w: int(2) });
  const writes = [
    ['a label', 'Failed to add node: ', () => db.addNode([HUGE])],
    ['a property key', 'Failed to add node: ', () => db.addNode(['A'], { [HUGE]: int(1) })],
    ['a string value', 'Failed to add node: ', () => db.addNode(['A'], { k: str(HUGE) })],
    ['a bytes value', 'Failed to add node: ', () => db.addNode(['A'], { k: bytes(new Array(100000).fill(7)) })],
    ['a value set on a stored node', 'Failed to set node property: ', () => db.setNodeProperty(a, 'k', str(HUGE))],
    ['a key set on a stored node', 'Failed to set node property: ', () => db.setNodeProperty(a, HUGE, int(1))],
    ['an edge type', 'Failed to add edge: ', () => db.addEdge(a, b, HUGE)],
    ['an edge property', 'Failed to add edge: ', () => db.addEdge(a, b, 'LINKS', { k: str(HUGE) })],
    ['a value written in a transaction', 'Failed to set node property in transaction: ', () => {
      const tx = db.beginTransaction();
      try {
        tx.setNodeProperty(a, 'k', str(HUGE));
      } finally {
        tx.rollback();
      }
    }],
  ];
  for (const [what, prefix, write] of writes) {
    const before = view(db);
    const committed = db.getHeader().lastCommittedTxId;
    const sizes = fileSizes(file);
    throwsWith(write, 'GenericFailure', prefix + TOO_LARGE);
    assert.deepEqual(view(db), before, what);
    assert.equal(db.getHeader().lastCommittedTxId, committed, what);
    assert.deepEqual(fileSizes(file), sizes, `${what}: the file or the log grew`);
  }
  // What a transaction did before a refused write still commits, without the refused write.
  // (A transaction object keeps the engine open: it lives only inside this function.)
  const kept = ((tx) => {
    const id = tx.addNode(['Kept']);
    throwsWith(() => tx.addNode(['Lost'], { k: str(HUGE) }), 'GenericFailure', `Failed to add node in transaction: ${TOO_LARGE}`);
    throwsWith(() => tx.setNodeProperty(a, 'k', str(HUGE)), 'GenericFailure', `Failed to set node property in transaction: ${TOO_LARGE}`);
    tx.commit();
    return id;
  })(db.beginTransaction());
  const committed = view(db);
  assert.deepEqual(db.getNodesByLabel('Kept'), [kept]);
  assert.deepEqual(db.getNodesByLabel('Lost'), []);
  assert.deepEqual(db.getNode(a).properties, { k: int(1) });
  assert.deepEqual(db.verifyIntegrity({}).errors, []);

  db = null;
  db = await reopen(file);
  assert.deepEqual(view(db), committed);
  assert.deepEqual(db.verifyIntegrity({}).errors, []);
});

test('the largest value a page holds is kept exactly; one byte more is refused', async () => {
  const file = dbPath();
  let db = new tandrel.TandrelDB(file);
  const fits = (n) => {
    try {
      db.deleteNode(db.addNode(['A'], { k: str('x'.repeat(n)) }));
      return true;
    } catch (err) {
      assert.equal(err.message, `Failed to add node: ${TOO_LARGE}`);
      return false;
    }
  };
  // The largest length that fits, by bisection between one that fits and one that cannot.
  let low = 1000;
  let high = 8192;
  assert.ok(fits(low) && !fits(high));
  while (high - low > 1) {
    const mid = (low + high) >> 1;
    if (fits(mid)) low = mid;
    else high = mid;
  }
  assert.ok(low > 8000, `only ${low} bytes fit in a page of 8192`);
  // The limit counts bytes of UTF-8, not characters.
  const twoByte = 'é'.repeat(Math.floor(low / 2));
  const largest = db.addNode(['A'], { k: str('x'.repeat(low)) });
  const multibyte = db.addNode(['A'], { k: str(twoByte) });
  throwsWith(() => db.addNode(['A'], { k: str(`${twoByte}éé`) }), 'GenericFailure', `Failed to add node: ${TOO_LARGE}`);
  // A small node grown to the largest size moves to a page of its own and keeps its edges.
  const small = db.addNode(['A'], { k: int(0) });
  const edge = db.addEdge(small, largest, 'LINKS');
  db.setNodeProperty(small, 'k', str('y'.repeat(low)));
  throwsWith(() => db.setNodeProperty(small, 'k', str('y'.repeat(low + 1))), 'GenericFailure', `Failed to set node property: ${TOO_LARGE}`);
  assert.deepEqual(db.getOutgoingEdges(small), [edge]);
  const expected = view(db);
  assert.deepEqual(db.verifyIntegrity({}).errors, []);

  db = null;
  db = await reopen(file);
  assert.deepEqual(view(db), expected);
  assert.equal(db.getNode(largest).properties.k.value.length, low);
  assert.equal(db.getNode(multibyte).properties.k.value, twoByte);
  assert.equal(db.getNode(small).properties.k.value, 'y'.repeat(low));
  assert.deepEqual(db.verifyIntegrity({}).errors, []);
});

// An unoptimised, sanitized build of the add-on (the CI's memory-error stage) runs the
// engine some thirty times slower; the same paths are walked with fewer edges there.
const SANITIZED = /libasan|libclang_rt\.asan/.test(process.env.LD_PRELOAD || '');

test('a node with 100k edges is created, walked, counted, reopened and deleted', async () => {
  const EDGES = SANITIZED ? 20000 : 100000;
  const file = dbPath();
  let db = new tandrel.TandrelDB(file);
  const hub = db.addNode(['Hub']);
  const leaves = [];
  const edges = [];
  ((tx) => {
    for (let i = 0; i < 100; i += 1) leaves.push(tx.addNode(['Leaf']));
    for (let i = 0; i < EDGES; i += 1) edges.push(tx.addEdge(hub, leaves[i % leaves.length], 'E'));
    tx.commit();
  })(db.beginTransaction());

  const check = () => {
    assert.equal(db.countOutgoingEdges(hub), EDGES);
    const chain = db.getOutgoingEdges(hub);
    assert.equal(chain.length, EDGES);
    assert.deepEqual(chain.slice().sort((x, y) => x - y), edges);
    assert.equal(db.getNeighbors(hub).length, EDGES);
    assert.equal(db.countIncomingEdges(leaves[7]), EDGES / leaves.length);
    assert.deepEqual(db.findHubs(EDGES, 'out'), [{ nodeId: hub, degree: EDGES }]);
    assert.equal(db.getTotalEdgeCount(), EDGES);
  };
  check();
  db.checkpoint();
  db = null;
  db = await reopen(file);
  check();
  assert.deepEqual(db.verifyIntegrity({}).errors, []);

  // One edge out of the middle of the chain, then the hub with all the rest.
  db.deleteEdge(edges[EDGES / 2]);
  assert.equal(db.countOutgoingEdges(hub), EDGES - 1);
  db.deleteNode(hub);
  assert.equal(db.getTotalEdgeCount(), 0);
  assert.equal(db.countIncomingEdges(leaves[7]), 0);
  assert.deepEqual(db.getIncomingNeighbors(leaves[7]), []);
  assert.deepEqual(db.verifyIntegrity({}).errors, []);
  db = null;
  db = await reopen(file);
  assert.deepEqual(db.getAllNodeIdsOrdered(), leaves);
  assert.equal(db.getTotalEdgeCount(), 0);
  assert.deepEqual(db.verifyIntegrity({}).errors, []);
});
