'use strict';
// Header state, performance counters, integrity verification and the default page size.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { tandrel, openDb, throwsWith, int } = require('./helpers');

test('the header of a new database and after commits', () => {
  const db = openDb();
  // Page keys are absent, not null, while the header holds no such page.
  assert.deepEqual(db.getHeader(), { nextNodeId: 1, nextEdgeId: 1, lastCommittedTxId: 0, btreeIndexSize: 0 });
  const a = db.addNode(['A']);
  db.addEdge(a, a, 'SELF');
  const tx = db.beginTransaction();
  const b = tx.addNode(['B']);
  tx.commit();
  db.checkpoint();
  const after = db.getHeader();
  assert.deepEqual(Object.keys(after), ['nextNodeId', 'nextEdgeId', 'lastRecordPage', 'lastCommittedTxId', 'btreeIndexPage', 'btreeIndexSize']);
  assert.deepEqual([after.nextNodeId, after.nextEdgeId, after.lastCommittedTxId], [b + 1, 2, tx.id()]);
  assert.ok(after.btreeIndexSize > 0);
  db.deleteNode(a);
  db.deleteNode(b);
  db.checkpoint();
  assert.equal(typeof db.getHeader().freePageHead, 'number');
});

test('metrics: ten counters in order that follow the work done', () => {
  const db = openDb();
  const keys = [
    'cacheHits', 'cacheMisses', 'nodeLookups', 'edgeTraversals', 'walBytesWritten', 'walSyncs',
    'checkpointsPerformed', 'pageEvictions', 'transactionsCommitted', 'transactionsRolledBack',
  ];
  const start = db.getMetrics();
  assert.deepEqual(Object.keys(start), keys);
  for (const key of keys) assert.ok(start[key] >= 0, key);
  const id = db.addNode(['A'], { v: int(1) });
  db.getNode(id);
  db.beginTransaction().rollback();
  db.checkpoint();
  const end = db.getMetrics();
  assert.ok(end.walBytesWritten > start.walBytesWritten);
  assert.ok(end.checkpointsPerformed > start.checkpointsPerformed);
  assert.equal(end.transactionsRolledBack, start.transactionsRolledBack + 1);
});

test('integrity verification with its options', () => {
  const db = openDb();
  const a = db.addNode(['A']);
  db.addEdge(a, db.addNode(['B']), 'X');
  db.checkpoint();
  const report = db.verifyIntegrity({});
  assert.deepEqual(Object.keys(report), ['checkedPages', 'checksumFailures', 'recordErrors', 'indexErrors', 'adjacencyErrors', 'errors']);
  assert.ok(report.checkedPages >= 1);
  assert.deepEqual(
    [report.checksumFailures, report.recordErrors, report.indexErrors, report.adjacencyErrors, report.errors],
    [0, 0, 0, 0, []],
  );
  const quick = db.verifyIntegrity({ checksumOnly: true, verifyIndexes: false, verifyAdjacency: false, maxErrors: -1 });
  assert.equal(quick.checksumFailures, 0);
  throwsWith(() => db.verifyIntegrity({ maxErrors: '10' }), 'NumberExpected', 'Expected a number, received string on IntegrityOptions.maxErrors');
  throwsWith(() => db.verifyIntegrity({ checksumOnly: 'yes' }), 'BooleanExpected', 'Expected a boolean, received string on IntegrityOptions.checksumOnly');
  for (const missing of [undefined, null]) assert.throws(() => db.verifyIntegrity(missing), TypeError);
});

test('the default page size needs no database', () => {
  assert.equal(tandrel.getDefaultPageSize(), 8192);
});

test('while a transaction is open the index comparison is refused and the other checks stay clean', () => {
  const db = openDb();
  db.addNode(['A']);
  const tx = db.beginTransaction();
  tx.addNode(['Uncommitted']);
  const cases = [
    [{}, 'error'],
    [{ verifyAdjacency: false }, 'error'],
    [{ verifyIndexes: false }, 'clean'],
    [{ checksumOnly: true }, 'clean'],
  ];
  for (const [options, outcome] of cases) {
    if (outcome === 'error') {
      throwsWith(() => db.verifyIntegrity(options), 'GenericFailure',
        'Failed to verify integrity: invalid argument: the indexes cannot be compared with the committed records while a transaction is open');
    } else {
      assert.deepEqual(db.verifyIntegrity(options).errors, [], JSON.stringify(options));
    }
  }
  tx.rollback();
  assert.deepEqual(db.verifyIntegrity({}).errors, []);
});
