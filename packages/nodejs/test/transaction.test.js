'use strict';
// Explicit transactions: writes and reads inside them, commit, rollback, the ended state, and
// what a transaction leaves behind however it ends.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { tandrel, dbPath, openDb, throwsWith, collect, openInChild, int, str } = require('./helpers');

const { TandrelDB } = tandrel;
const failNextTransaction = TandrelDB[Symbol.for('tandrel.test.failNextTransaction')];
const ENDED = 'Transaction already committed or rolled back';

test('writes inside a transaction are visible before commit and durable after it', () => {
  const db = openDb();
  const before = db.getHeader().lastCommittedTxId;
  const tx = db.beginTransaction();
  assert.ok(tx.id() > before);
  const a = tx.addNode(['A'], { n: int(1) });
  const b = tx.addNode(['B']);
  const e = tx.addEdge(a, b, 'LINK', { w: int(2) });
  tx.setNodeProperty(a, 'name', str('first'));
  tx.removeNodeProperty(a, 'n');
  assert.deepEqual(tx.getNode(a).properties, { name: str('first') });
  assert.deepEqual(db.getNode(a).properties, { name: str('first') });
  assert.equal(db.getEdge(e).typeName, 'LINK');
  assert.equal(tx.commit(), undefined);
  assert.equal(db.getHeader().lastCommittedTxId, tx.id());
  assert.equal(db.getMetrics().transactionsCommitted >= 1, true);
  assert.deepEqual(db.getNeighbors(a), [b]);
});

test('the read methods of a transaction match those of the database', () => {
  const db = openDb();
  const a = db.addNode(['A']);
  const b = db.addNode(['B']);
  const c = db.addNode(['B']);
  const e1 = db.addEdge(a, b, 'X');
  db.addEdge(b, c, 'X');
  const tx = db.beginTransaction();
  const calls = [
    ['getEdge', e1], ['getNode', a], ['getOutgoingEdges', a], ['getIncomingEdges', b], ['getNeighbors', a],
    ['getIncomingNeighbors', c], ['getNeighborsTwoHops', a], ['getNeighborsThreeHops', a], ['bfsTraversal', a, 2],
    ['getNodesByLabel', 'B'], ['countOutgoingEdges', a], ['countIncomingEdges', b], ['getNodesInRange', a, b],
    ['getNodesFrom', b], ['getNodesTo', b], ['getFirstNode'], ['getLastNode'], ['getFirstNNodes', 2],
    ['getLastNNodes', 2], ['getAllNodeIdsOrdered'],
  ];
  for (const [name, ...args] of calls) assert.deepEqual(tx[name](...args), db[name](...args), name);
  throwsWith(() => tx.getEdge(999), 'GenericFailure', 'Failed to get edge in transaction: edge not found');
  throwsWith(() => tx.getOutgoingEdges(999), 'GenericFailure', 'Node 999 not found');
  throwsWith(() => tx.getNeighbors(999), 'GenericFailure', /^Failed to get neighbors in transaction: /);
  throwsWith(() => tx.countIncomingEdges(999), 'GenericFailure', /^Failed to count incoming edges in transaction: /);
  throwsWith(() => tx.addEdge(a, 999, 'X'), 'GenericFailure', /^Failed to add edge in transaction: /);
  throwsWith(() => tx.deleteNode(999), 'GenericFailure', /^Failed to delete node in transaction: /);
  throwsWith(() => tx.addNode(['A'], { p: int(0.5) }), 'InvalidArg', 'Invalid int value');
  tx.rollback();
});

test('rollback undoes additions, changes and deletions', () => {
  const db = openDb();
  const keep = db.addNode(['Keep'], { v: int(1) });
  const other = db.addNode(['Other']);
  const edge = db.addEdge(keep, other, 'X');
  const tx = db.beginTransaction();
  const added = tx.addNode(['New']);
  tx.setNodeProperty(keep, 'v', int(2));
  tx.deleteEdge(edge);
  tx.deleteNode(other);
  assert.equal(tx.rollback(), undefined);
  assert.equal(db.getNode(added), null);
  assert.deepEqual(db.getNode(keep).properties, { v: int(1) });
  assert.deepEqual(db.getNeighbors(keep), [other]);
  assert.deepEqual(db.getEdge(edge).targetNodeId, other);
  assert.equal(db.getTotalNodeCount(), 2);
});

test('an ended transaction refuses every method but id', () => {
  const db = openDb();
  const a = db.addNode(['A']);
  for (const end of ['commit', 'rollback']) {
    const tx = db.beginTransaction();
    const id = tx.id();
    tx[end]();
    const calls = [
      ['commit'], ['rollback'], ['addNode', ['Late']], ['addEdge', a, a, 'X'], ['deleteNode', a], ['deleteEdge', 1],
      ['setNodeProperty', a, 'k', int(1)], ['removeNodeProperty', a, 'k'], ['getNode', a], ['getEdge', 1],
      ['getOutgoingEdges', a], ['getIncomingEdges', a], ['getNeighbors', a], ['getIncomingNeighbors', a],
      ['getNeighborsTwoHops', a], ['getNeighborsThreeHops', a], ['bfsTraversal', a, 1], ['getNodesByLabel', 'A'],
      ['countOutgoingEdges', a], ['countIncomingEdges', a], ['getNodesInRange', 1, 2], ['getNodesFrom', 1],
      ['getNodesTo', 1], ['getFirstNode'], ['getLastNode'], ['getFirstNNodes', 1], ['getLastNNodes', 1],
      ['getAllNodeIdsOrdered'],
    ];
    for (const [name, ...args] of calls) throwsWith(() => tx[name](...args), 'GenericFailure', ENDED);
    assert.equal(tx.id(), id);
    // A later transaction is not joined by the ended one.
    const next = db.beginTransaction();
    throwsWith(() => tx.addNode(['Late']), 'GenericFailure', ENDED);
    next.rollback();
  }
  assert.deepEqual(db.getAllNodeIdsOrdered(), [a]);
});

test('one transaction at a time; self-committing writes wait for it to end', () => {
  const db = openDb();
  const a = db.addNode(['A']);
  const tx = db.beginTransaction();
  throwsWith(() => db.beginTransaction(), 'GenericFailure', /^Failed to enter transaction: /);
  throwsWith(() => db.addNode(['B']), 'GenericFailure', /^Failed to add node: /);
  throwsWith(() => db.setNodeProperty(a, 'k', int(1)), 'GenericFailure', /^Failed to set node property: /);
  tx.commit();
  const empty = db.beginTransaction();
  empty.commit();
  assert.equal(db.getHeader().lastCommittedTxId, empty.id());
  assert.equal(typeof db.addNode(['B']), 'number');
});

test('a failure to create the transaction object leaves no transaction behind', () => {
  const db = openDb();
  const a = db.addNode(['A']);
  const committed = db.getHeader().lastCommittedTxId;
  throwsWith(() => failNextTransaction('later'), 'InvalidArg');
  for (const stage of ['instance', 'wrap']) {
    failNextTransaction(stage);
    throwsWith(() => db.beginTransaction(), 'GenericFailure', 'Failed to create transaction object');
    db.setNodeProperty(a, 'stage', str(stage));
    const tx = db.beginTransaction();
    tx.addNode(['Inside']);
    tx.commit();
  }
  assert.equal(db.countNodesWithLabel('Inside'), 2);
  assert.ok(db.getHeader().lastCommittedTxId > committed);
});

// Leaves one committed, one rolled-back and one open transaction; only the database object is
// handed back, so the open transaction is unreachable once this returns.
function writeThreeWays(file) {
  const db = new TandrelDB(file);
  const base = db.addNode(['Base']);
  const t1 = db.beginTransaction();
  const committed = t1.addNode(['Committed']);
  t1.commit();
  const t2 = db.beginTransaction();
  t2.addNode(['RolledBack']);
  t2.rollback();
  const t3 = db.beginTransaction();
  t3.addNode(['Dropped']);
  t3.setNodeProperty(base, 'touched', int(1));
  return { db, base, committed };
}

test('committed, rolled back and dropped transactions after a reopen', async () => {
  const file = dbPath();
  let state = writeThreeWays(file);
  const { base, committed } = state;
  await collect();
  // The collected transaction was rolled back: the engine takes a new one at once.
  state.db.beginTransaction().rollback();
  assert.deepEqual(state.db.getNode(base).properties, {});
  state = null;
  await collect();
  const seen = openInChild(file);
  assert.equal(seen.ok, true, seen.message);
  assert.deepEqual(seen.nodeIds, [base, committed]);
  const reopened = new TandrelDB(file);
  assert.deepEqual(reopened.getAllNodeIdsOrdered(), [base, committed]);
  assert.deepEqual(reopened.getNode(base).properties, {});
});

test('a transaction far larger than the page cache commits, and one rolled back leaves nothing', async () => {
  const file = dbPath();
  let db = new TandrelDB(file, { cacheSize: 16 });
  const hub = db.addNode(['Hub']);
  const pad = str('x'.repeat(3000));
  // About three thousand pages: two records of this size share a page.
  const tx = db.beginTransaction();
  for (let i = 0; i < 6000; i += 1) {
    const id = tx.addNode(['Bulk'], { i: int(i), pad });
    if (i % 10 === 0) tx.addEdge(hub, id, 'HAS');
  }
  tx.commit();
  const dropped = db.beginTransaction();
  for (let i = 0; i < 3000; i += 1) dropped.addNode(['Dropped'], { pad });
  dropped.setNodeProperty(hub, 'touched', int(1));
  dropped.rollback();
  assert.ok(db.getMetrics().pageEvictions > 3000);
  db = null;
  await collect();

  const reopened = new TandrelDB(file);
  assert.equal(reopened.getNodesByLabel('Bulk').length, 6000);
  assert.equal(reopened.getNodesByLabel('Dropped').length, 0);
  assert.equal(reopened.getNeighbors(hub).length, 600);
  assert.deepEqual(reopened.getNode(hub).properties, {});
  assert.deepEqual(reopened.getNode(hub + 6000).properties.i, int(5999));
  assert.deepEqual(reopened.verifyIntegrity({}).errors, []);
});
