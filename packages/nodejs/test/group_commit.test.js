'use strict';
// groupCommit mode with worker threads sharing one database: every write returns once its
// sync is done, no write is lost, and one sync serves one or more commits.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const { Worker } = require('node:worker_threads');
const { tandrel, dbPath } = require('./helpers');

const addonIndex = path.join(__dirname, '..', 'index.js');

// Each worker adds `count` nodes labelled with its number and reads every one back.
const workerScript = `
  const { workerData, parentPort } = require('node:worker_threads');
  const { TandrelDB } = require(workerData.addon);
  const db = new TandrelDB(workerData.file, { syncMode: 'groupCommit' });
  const ids = [];
  for (let i = 0; i < workerData.count; i += 1) {
    ids.push(db.addNode(['W' + workerData.worker], { i: { type: 'int', value: i } }));
  }
  const readBack = ids.every((id, i) => db.getNode(id).properties.i.value === i);
  parentPort.postMessage({ ids, readBack });
`;

function runWorker(file, worker, count) {
  return new Promise((resolve, reject) => {
    const w = new Worker(workerScript, { eval: true, workerData: { addon: addonIndex, file, worker, count } });
    w.once('message', resolve);
    w.once('error', reject);
  });
}

test('worker threads commit concurrently in groupCommit mode and lose nothing', async () => {
  const file = dbPath();
  const db = new tandrel.TandrelDB(file, { syncMode: 'groupCommit' });
  const workers = 4;
  const count = 50;
  const results = await Promise.all(Array.from({ length: workers }, (_, w) => runWorker(file, w, count)));

  const all = results.flatMap((r) => r.ids);
  assert.equal(new Set(all).size, workers * count);
  assert.ok(results.every((r) => r.readBack));
  for (let w = 0; w < workers; w += 1) assert.equal(db.countNodesWithLabel('W' + w), count);

  // A transaction's commit takes the same path.
  const tx = db.beginTransaction();
  const inTx = tx.addNode(['T']);
  tx.commit();
  assert.equal(db.getNode(inTx).labels[0], 'T');

  const metrics = db.getMetrics();
  assert.equal(metrics.transactionsCommitted, workers * count + 1);
  assert.ok(metrics.walSyncs >= 1 && metrics.walSyncs <= metrics.transactionsCommitted, JSON.stringify(metrics));
});
