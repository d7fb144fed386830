'use strict';
// close() and disposal: the file is released at once for another process, the closed object,
// its transactions and its query builders refuse every later call, an open transaction is
// rolled back, and collection of what remains changes nothing.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const { tandrel, dbPath, throwsWith, collect, openInChild, int } = require('./helpers');

const { TandrelDB, TandrelTransaction, QueryBuilder } = tandrel;
const CLOSED = 'The database is closed';

const methodsOf = (cls) => Object.getOwnPropertyNames(cls.prototype).filter((n) => n !== 'constructor');

test('close releases the file at once: another process opens it and sees the committed work', () => {
  const file = dbPath();
  const db = new TandrelDB(file);
  const ids = [db.addNode(['A']), db.transaction((tx) => tx.addNode(['B']))];
  assert.equal(openInChild(file).ok, false);
  assert.equal(db.close(), undefined);
  assert.deepEqual(openInChild(file), { ok: true, nodeIds: ids });
  // Closing again is harmless, and so is disposal of a closed database.
  db.close();
  db[Symbol.dispose]();
});

test('disposal closes, as `using` does', () => {
  const file = dbPath();
  const db = new TandrelDB(file);
  const id = db.addNode(['A']);
  db[Symbol.dispose]();
  throwsWith(() => db.getNode(id), 'GenericFailure', CLOSED);
  assert.deepEqual(openInChild(file), { ok: true, nodeIds: [id] });
});

test('with two objects on one path the engine goes with the last one closed', () => {
  const file = dbPath();
  const first = new TandrelDB(file);
  const second = new TandrelDB(file);
  const id = first.addNode(['Shared']);
  // The second object's open transaction is its own: closing the first leaves it running.
  const tx = second.beginTransaction();
  const pending = tx.addNode(['Pending']);
  first.close();
  assert.equal(openInChild(file).ok, false);
  tx.commit();
  assert.deepEqual(second.getAllNodeIdsOrdered(), [id, pending]);
  second.close();
  assert.deepEqual(openInChild(file), { ok: true, nodeIds: [id, pending] });
});

test('every later call on the closed object, its transactions and its builders throws', () => {
  const db = new TandrelDB(dbPath());
  const a = db.addNode(['A'], { k: int(1) });
  const ended = db.beginTransaction();
  ended.rollback();
  const open = db.beginTransaction();
  open.addNode(['Pending']);
  const builder = db.query().startFrom([a]);
  db.close();
  // Arguments are not looked at: the closed database is the failure whatever they are.
  for (const name of methodsOf(TandrelDB).filter((n) => n !== 'close')) {
    throwsWith(() => db[name](), 'GenericFailure', CLOSED);
  }
  for (const tx of [open, ended]) {
    for (const name of methodsOf(TandrelTransaction).filter((n) => n !== 'id')) {
      throwsWith(() => tx[name](), 'GenericFailure', CLOSED);
    }
  }
  for (const name of methodsOf(QueryBuilder)) throwsWith(() => builder[name](), 'GenericFailure', CLOSED);
  // The id is the record's own and stays readable, as after commit and rollback.
  assert.equal(typeof ended.id(), 'number');
});

test('closing with an open transaction rolls it back', () => {
  const file = dbPath();
  const db = new TandrelDB(file);
  const kept = db.addNode(['Kept'], { n: int(1) });
  const tx = db.beginTransaction();
  tx.addNode(['Dropped']);
  tx.setNodeProperty(kept, 'n', int(2));
  tx.deleteNode(kept);
  db.close();
  throwsWith(() => tx.commit(), 'GenericFailure', CLOSED);
  const again = new TandrelDB(file);
  assert.deepEqual(again.getAllNodeIdsOrdered(), [kept]);
  assert.deepEqual(again.getNode(kept).properties, { n: int(1) });
  const next = again.beginTransaction();
  next.rollback();
  assert.deepEqual(again.verifyIntegrity({}).errors, []);
  // Closed from inside transaction(fn): rolled back, and the commit reports the closed database.
  assert.throws(() => again.transaction((tx) => {
    tx.addNode(['Dropped']);
    again.close();
  }), (err) => err.message === CLOSED);
  assert.deepEqual(new TandrelDB(file).getAllNodeIdsOrdered(), [kept]);
});

test('a close run from inside a call, by a getter of its argument, leaves nothing broken', () => {
  const file = dbPath();
  const db = new TandrelDB(file);
  const id = db.addNode(['A']);
  const closingValue = { get type() { db.close(); return 'int'; }, value: 7 };
  // The call that was under way finishes on the engine it started with.
  db.setNodeProperty(id, 'k', closingValue);
  throwsWith(() => db.getNode(id), 'GenericFailure', CLOSED);

  const other = new TandrelDB(file);
  assert.deepEqual(other.getNode(id).properties, { k: int(7) });
  const tx = other.beginTransaction();
  const closingTx = { get type() { other.close(); return 'int'; }, value: 8 };
  // The close rolled the transaction back under the call, whose write is then refused.
  throwsWith(() => tx.setNodeProperty(id, 'k', closingTx), 'GenericFailure', /no longer active/);
  assert.deepEqual(openInChild(file), { ok: true, nodeIds: [id] });
  const reopened = new TandrelDB(file);
  assert.deepEqual(reopened.getNode(id).properties, { k: int(7) });

  // From a progress callback, while the database is held: the export finishes first.
  const target = path.join(path.dirname(file), 'out.jsonl');
  assert.equal(reopened.exportGraph(target, { onProgress: () => reopened.close() }).nodes, 1);
  throwsWith(() => reopened.getNode(id), 'GenericFailure', CLOSED);
  assert.deepEqual(openInChild(file), { ok: true, nodeIds: [id] });
});

test('the closed objects collected afterwards change nothing', async () => {
  const file = dbPath();
  let db = new TandrelDB(file);
  const id = db.addNode(['A']);
  let tx = db.beginTransaction();
  tx.addNode(['Pending']);
  let builder = db.query().startFromLabel('A');
  db.close();
  const again = new TandrelDB(file);
  const late = again.beginTransaction();
  db = null;
  tx = null;
  builder = null;
  await collect();
  // The collected transaction of the closed object does not touch the new one.
  const added = late.addNode(['Late']);
  late.commit();
  assert.deepEqual(again.getAllNodeIdsOrdered(), [id, added]);
});
