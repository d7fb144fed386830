'use strict';
// Databases, transactions and query builders dropped and collected in every order: nothing
// crashes, an open transaction is rolled back, the engine is released once the last object
// goes (another process can then open the file) and every committed write is still there.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { tandrel, dbPath, collect, openInChild } = require('./helpers');

const { TandrelDB } = tandrel;

// Each helper keeps only what it returns reachable.
function committedBase(file) {
  const db = new TandrelDB(file);
  const ids = [db.addNode(['Base'])];
  const tx = db.beginTransaction();
  ids.push(tx.addNode(['Committed']));
  tx.commit();
  return { db, ids };
}

function withOpenTransaction(file) {
  const { db, ids } = committedBase(file);
  const tx = db.beginTransaction();
  const pending = tx.addNode(['Uncommitted']);
  return { db, tx, qb: db.query().startFromLabel('Base'), ids, pending };
}

async function assertReleasedWith(file, ids) {
  await collect();
  const child = openInChild(file);
  assert.equal(child.ok, true, child.message);
  assert.deepEqual(child.nodeIds, ids);
  const again = new TandrelDB(file);
  assert.deepEqual(again.getAllNodeIdsOrdered(), ids);
}

test('database collected first: its transaction and builder keep the engine alive', async () => {
  const file = dbPath();
  let s = withOpenTransaction(file);
  const { ids } = s;
  s.db = null;
  await collect();
  ids.push(s.pending, s.tx.addNode(['Late']));
  s.tx.commit();
  assert.deepEqual(s.qb.getIds().nodeIds, [ids[0]]);
  s.tx = null;
  await collect();
  assert.equal(s.qb.getNodes().length, 1);
  s = null;
  await assertReleasedWith(file, ids);
});

test('transaction collected first: it is rolled back and the database goes on', async () => {
  const file = dbPath();
  let s = withOpenTransaction(file);
  const { ids } = s;
  s.tx = null;
  await collect();
  s.next = s.db.beginTransaction();
  ids.push(s.next.addNode(['AfterRollback']));
  s.next.commit();
  s = null;
  await assertReleasedWith(file, ids);
});

test('a query builder outlives its database', async () => {
  const file = dbPath();
  let s = committedBase(file);
  s.qb = s.db.query().startFromLabel('Committed');
  const { ids } = s;
  s.db = null;
  await collect();
  assert.deepEqual(s.qb.getIds(), { startNodes: [ids[1]], nodeIds: [ids[1]], limited: false });
  assert.equal(s.qb.getNodes()[0].id, ids[1]);
  assert.equal(openInChild(file).ok, false);
  s = null;
  await assertReleasedWith(file, ids);
});

// Nothing made here survives the call (a loop in the async test itself could leave the last
// round reachable from the test's own frame).
function openAndDrop(files) {
  for (const file of files) {
    const s = withOpenTransaction(file);
    for (let i = 0; i < 5; i += 1) s.db.query().startFrom([1]);
  }
}

test('everything dropped at once, over many databases', async () => {
  const files = Array.from({ length: 10 }, () => dbPath());
  openAndDrop(files);
  await collect();
  for (const file of files) {
    const reopened = new TandrelDB(file);
    // Counters start at zero at every open: this is a new engine, not the dropped one.
    assert.equal(reopened.getMetrics().transactionsCommitted, 0);
    assert.equal(reopened.countNodesWithLabel('Uncommitted'), 0);
    assert.equal(reopened.countNodesWithLabel('Committed'), 1);
  }
});
