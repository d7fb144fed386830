'use strict';
// db.transaction(fn): commits when fn returns and gives back its result, rolls back and
// rethrows when fn throws, and refuses what cannot run inside it.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { tandrel, dbPath, openDb, throwsWith, int } = require('./helpers');

test('fn returns: its writes are committed and its result is returned', () => {
  const file = dbPath();
  const db = new tandrel.TandrelDB(file);
  let seen;
  const result = db.transaction((tx) => {
    seen = tx;
    const a = tx.addNode(['A'], { n: int(1) });
    const b = tx.addNode(['B']);
    tx.addEdge(a, b, 'LINK');
    return { a, b };
  });
  assert.ok(seen instanceof tandrel.TandrelTransaction);
  throwsWith(() => seen.commit(), 'GenericFailure', 'Transaction already committed or rolled back');
  assert.equal(db.getHeader().lastCommittedTxId, seen.id());
  db.close();
  const again = new tandrel.TandrelDB(file);
  assert.deepEqual(again.getNeighbors(result.a), [result.b]);
});

test('fn throws, or returns a promise: everything is rolled back and the error reaches the caller', () => {
  const db = openDb();
  const kept = db.addNode(['Kept'], { n: int(1) });
  const boom = new Error('boom');
  const failing = [
    ['a throw', () => { throw boom; }, (err) => err === boom],
    ['a thrown non-error', () => { throw 'plain'; }, (err) => err === 'plain'],
    ['a promise', async () => 1, (err) => err instanceof TypeError && /must not return a promise/.test(err.message)],
    ['a nested transaction', () => db.transaction(() => 1), (err) => /^Failed to enter transaction: /.test(err.message)],
  ];
  for (const [name, tail, check] of failing) {
    assert.throws(() => db.transaction((tx) => {
      tx.addNode(['Dropped']);
      tx.setNodeProperty(kept, 'n', int(2));
      return tail();
    }), check, name);
    assert.deepEqual(db.getAllNodeIdsOrdered(), [kept], name);
    assert.deepEqual(db.getNode(kept).properties, { n: int(1) }, name);
  }
  // Nothing is left open.
  assert.equal(db.transaction(() => 'again'), 'again');
  throwsWith(() => db.transaction('not a function'), 'InvalidArg', /expects a function/);
});
