'use strict';
// Opening databases, and the graph and storage methods of TandrelDB.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { tandrel, dbPath, openDb, openInChild, throwsWith, int, str } = require('./helpers');

const { TandrelDB } = tandrel;

test('nodes keep their labels in order and their properties', () => {
  const db = openDb();
  const bare = db.addNode([]);
  assert.deepEqual(db.getNode(bare), { id: bare, labels: [], properties: {} });
  const id = db.addNode(['B', 'A'], { name: str('main'), size: int(7) });
  const node = db.getNode(id);
  assert.deepEqual(Object.keys(node), ['id', 'labels', 'properties']);
  assert.deepEqual(node, { id, labels: ['B', 'A'], properties: { name: str('main'), size: int(7) } });
  assert.equal(db.getNode(123), null);
});

test('edges, their chains and the not-found message of the chain methods', () => {
  const db = openDb();
  const a = db.addNode(['A']);
  const b = db.addNode(['B']);
  const e1 = db.addEdge(a, b, 'CALLS', { weight: int(2) });
  const e2 = db.addEdge(a, a, 'SELF');
  const edge = db.getEdge(e1);
  assert.deepEqual(Object.keys(edge), ['id', 'sourceNodeId', 'targetNodeId', 'typeName', 'properties']);
  assert.deepEqual(edge, { id: e1, sourceNodeId: a, targetNodeId: b, typeName: 'CALLS', properties: { weight: int(2) } });
  assert.deepEqual(db.getOutgoingEdges(a), [e2, e1]);
  assert.deepEqual(db.getIncomingEdges(a), [e2]);
  assert.deepEqual(db.getIncomingEdges(b + 0.5), [e1]);
  assert.deepEqual(db.getOutgoingEdges(b), []);
  assert.deepEqual(db.getNeighbors(a), [a, b]);
  const missing = [
    [123, 'Node 123 not found'],
    [1.5e3 + 0.5, 'Node 1500.5 not found'],
    [1e21, 'Node 1000000000000000000000 not found'],
    // The fewest digits that identify the double, as String(2 ** 64) gives them, then zeros.
    [2 ** 64, 'Node 18446744073709552000 not found'],
    [2 ** 53 + 2, 'Node 9007199254740994 not found'],
    [0.1, 'Node 0.1 not found'],
    [1e-7, 'Node 0.0000001 not found'],
    [1.7976931348623157e308, `Node 17976931348623157${'0'.repeat(292)} not found`],
    [NaN, 'Node NaN not found'],
    [-Infinity, 'Node -inf not found'],
    [-0, 'Node -0 not found'],
  ];
  for (const [arg, message] of missing) {
    throwsWith(() => db.getOutgoingEdges(arg), 'GenericFailure', message);
    throwsWith(() => db.getIncomingEdges(arg), 'GenericFailure', message);
  }
});

test('deletes and property changes', () => {
  const db = openDb();
  const a = db.addNode(['A'], { keep: int(1), drop: int(2) });
  const b = db.addNode(['B']);
  const e = db.addEdge(a, b, 'X');
  assert.equal(db.setNodeProperty(a, 'added', str('yes')), undefined);
  assert.equal(db.removeNodeProperty(a, 'drop'), undefined);
  assert.deepEqual(db.getNode(a).properties, { keep: int(1), added: str('yes') });
  assert.equal(db.deleteEdge(e), undefined);
  assert.deepEqual(db.getOutgoingEdges(a), []);
  throwsWith(() => db.getEdge(e), 'GenericFailure', 'Failed to get edge: edge not found');
  db.addEdge(a, b, 'Y');
  assert.equal(db.deleteNode(b), undefined);
  assert.equal(db.getNode(b), null);
  assert.equal(db.getTotalEdgeCount(), 0);
  throwsWith(() => db.setNodeProperty(b, 'k', int(1)), 'GenericFailure', /^Failed to set node property: /);
  throwsWith(() => db.removeNodeProperty(b, 'k'), 'GenericFailure', /^Failed to remove node property: /);
  throwsWith(() => db.deleteEdge(e), 'GenericFailure', /^Failed to delete edge: /);
  assert.equal(db.flush(), undefined);
  assert.equal(db.checkpoint(), undefined);
});

test('two objects on one path share the engine; another process is refused', () => {
  const file = dbPath();
  const first = new TandrelDB(file);
  const second = new TandrelDB(file);
  const id = first.addNode(['Shared']);
  assert.deepEqual(second.getNode(id).labels, ['Shared']);
  const tx = first.beginTransaction();
  throwsWith(() => second.beginTransaction(), 'GenericFailure', /^Failed to enter transaction: /);
  tx.rollback();
  const child = openInChild(file);
  assert.equal(child.ok, false);
  assert.match(child.message, /^Failed to open database: /);
});

test('open options change the configuration and are checked', () => {
  for (const syncMode of ['full', 'normal', 'checkpoint', 'groupCommit', 'off']) {
    const db = openDb({ syncMode, cacheSize: 64, checkpointThreshold: 5, useMmap: false, checksums: true });
    const a = db.addNode(['A']);
    for (let i = 0; i < 6; i += 1) db.setNodeProperty(a, 'i', int(i));
    assert.deepEqual(db.getNode(a).properties, { i: int(5) }, syncMode);
    assert.ok(db.getMetrics().checkpointsPerformed >= 1, syncMode);
  }
  const bad = [
    ['nope', 'Options must be an object'],
    [[], 'Options must be an object'],
    [{ syncMode: 'Full' }, /^Option `syncMode` must be one of/],
    [{ cacheSize: 0 }, 'Option `cacheSize` must be a positive integer'],
    [{ cacheSize: 1.5 }, 'Option `cacheSize` must be a positive integer'],
    [{ checkpointThreshold: '10' }, 'Option `checkpointThreshold` must be a positive integer'],
    [{ useMmap: 1 }, 'Option `useMmap` must be a boolean'],
    [{ checksums: null }, 'Option `checksums` must be a boolean'],
    [{ cachesize: 10 }, 'Unknown option `cachesize`'],
  ];
  for (const [options, message] of bad) throwsWith(() => new TandrelDB(dbPath(), options), 'InvalidArg', message);
  assert.equal(openDb(null).getTotalNodeCount(), 0);
  assert.equal(openDb({ cacheSize: undefined }).getTotalNodeCount(), 0);
});

test('an unusable path fails with the open prefix', () => {
  throwsWith(() => new TandrelDB('/nonexistent-dir/sub/graph.db'), 'GenericFailure', /^Failed to open database: /);
});
