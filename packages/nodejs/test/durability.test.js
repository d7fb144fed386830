'use strict';
// Durability across processes: a child writes, reports each write once it returned, and is
// killed with SIGKILL; the reopened database holds every reported write and nothing of a
// transaction that never committed.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { test } = require('node:test');
const { tandrel, dbPath } = require('./helpers');

const addonIndex = path.join(__dirname, '..', 'index.js');

// Runs `body` in a child over `file`; `report(value)` prints a line. The child is killed as
// soon as `enough(lines)` holds; resolves with every line it printed.
function runAndKill(file, body, enough) {
  const script = `
    const { TandrelDB } = require(${JSON.stringify(addonIndex)});
    const db = new TandrelDB(${JSON.stringify(file)});
    const report = (value) => process.stdout.write(JSON.stringify(value) + '\\n');
    (${body.toString()})(db, report);`;
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
    const lines = [];
    let stderr = '';
    child.stderr.on('data', (d) => {
      stderr += d;
    });
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      lines.push(JSON.parse(line));
      if (enough(lines)) child.kill('SIGKILL');
    });
    child.on('exit', (code, signal) => {
      if (signal === 'SIGKILL') resolve(lines);
      else reject(new Error(`child ended with ${code}: ${stderr}`));
    });
  });
}

test('every self-committing write that returned survives a SIGKILL', async () => {
  const file = dbPath();
  const lines = await runAndKill(
    file,
    (db, report) => {
      for (let i = 0; ; i += 1) {
        const id = db.addNode(['Auto'], { i: { type: 'int', value: i } });
        if (i % 3 === 0) db.setNodeProperty(id, 'tagged', { type: 'bool', value: true });
        report({ id, i });
      }
    },
    (seen) => seen.length >= 150,
  );
  const db = new tandrel.TandrelDB(file);
  for (const { id, i } of lines) {
    const node = db.getNode(id);
    assert.ok(node, `node ${id} reported by the child is missing`);
    assert.deepEqual(node.properties.i, { type: 'int', value: i });
    if (i % 3 === 0) assert.deepEqual(node.properties.tagged, { type: 'bool', value: true });
  }
  // At most the write in flight at the kill is there beyond the reported ones.
  assert.ok(db.getTotalNodeCount() - lines.length <= 1);
  assert.equal(db.verifyIntegrity({}).errors.length, 0);
});

test('a committed transaction survives a SIGKILL, an open one leaves nothing', async () => {
  const file = dbPath();
  const lines = await runAndKill(
    file,
    (db, report) => {
      const done = db.beginTransaction();
      const kept = [done.addNode(['Kept']), done.addNode(['Kept'])];
      done.addEdge(kept[0], kept[1], 'LINK');
      done.commit();
      report({ kept });
      const open = db.beginTransaction();
      for (let i = 0; i < 50; i += 1) open.addNode(['Lost']);
      open.setNodeProperty(kept[0], 'lost', { type: 'int', value: 1 });
      report({ open: true });
      setInterval(() => {}, 1000);
    },
    (seen) => seen.some((l) => l.open),
  );
  const { kept } = lines[0];
  const db = new tandrel.TandrelDB(file);
  assert.deepEqual(db.getAllNodeIdsOrdered(), kept);
  assert.deepEqual(db.getNeighbors(kept[0]), [kept[1]]);
  assert.deepEqual(db.getNode(kept[0]).properties, {});
  assert.equal(db.countNodesWithLabel('Lost'), 0);
  // Nothing of the lost transaction is left active: a new one commits normally.
  const tx = db.beginTransaction();
  const fresh = tx.addNode(['Fresh']);
  tx.commit();
  assert.deepEqual(db.getNode(fresh).labels, ['Fresh']);
});
