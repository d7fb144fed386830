'use strict';
// Read-only opens: nothing is created, recovered or written, the file is shared with other
// read-only processes and kept from writers, and every write is refused with a clear error.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { tandrel, dbPath, tempDir, collect, throwsWith, int } = require('./helpers');

const { TandrelDB } = tandrel;
const addonIndex = path.join(__dirname, '..', 'index.js');
const READ_ONLY = 'invalid argument: database is open read-only';

const bytesOf = (file) => (fs.existsSync(file) ? fs.readFileSync(file) : null);
const snapshot = (file) => [bytesOf(file), bytesOf(`${file}.wal`)];

// A database whose first two nodes reached the file at a checkpoint and whose third node and
// second edge are committed only in the log. The writer is closed before it returns.
async function committedInLog() {
  const file = dbPath();
  await (async () => {
    const db = new TandrelDB(file);
    const a = db.addNode(['A'], { k: int(1) });
    const b = db.addNode(['B']);
    db.addEdge(a, b, 'L');
    db.checkpoint();
    const c = db.addNode(['C'], { k: int(3) });
    db.addEdge(a, c, 'L');
  })();
  await collect();
  return file;
}

// Opens `file` in a child process, optionally as another user, and reports what it saw.
function openInChild(file, options, user) {
  const script = `
    const { TandrelDB } = require(${JSON.stringify(addonIndex)});
    try {
      const db = new TandrelDB(${JSON.stringify(file)}, ${JSON.stringify(options)});
      console.log(JSON.stringify({ ok: true, nodeIds: db.getAllNodeIdsOrdered() }));
    } catch (err) {
      console.log(JSON.stringify({ ok: false, message: err.message }));
    }`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', ...user });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

test('reads serve the log\'s committed work without recovering it, and every write is refused', async () => {
  const file = await committedInLog();
  const before = snapshot(file);
  const db = new TandrelDB(file, { readonly: true });
  assert.deepEqual(db.getAllNodeIdsOrdered(), [1, 2, 3]);
  assert.deepEqual(db.getNode(3), { id: 3, labels: ['C'], properties: { k: int(3) } });
  assert.deepEqual(db.getNeighbors(1).sort(), [2, 3]);
  assert.deepEqual(db.matchPattern({ nodes: [{ varName: 'n', properties: { equals: { k: int(3) } } }], edges: [] }), [{ nodeBindings: { n: 3 }, edgeIds: [] }]);
  assert.deepEqual(db.verifyIntegrity({}).errors, []);

  const writes = [
    ['addNode', 'Failed to add node: ', () => db.addNode(['X'])],
    ['addEdge', 'Failed to add edge: ', () => db.addEdge(1, 2, 'L')],
    ['deleteNode', 'Failed to delete node: ', () => db.deleteNode(1)],
    ['deleteEdge', 'Failed to delete edge: ', () => db.deleteEdge(1)],
    ['setNodeProperty', 'Failed to set node property: ', () => db.setNodeProperty(1, 'k', int(9))],
    ['removeNodeProperty', 'Failed to remove node property: ', () => db.removeNodeProperty(1, 'k')],
    ['beginTransaction', 'Failed to enter transaction: ', () => db.beginTransaction()],
    ['checkpoint', 'Failed to checkpoint: ', () => db.checkpoint()],
    ['flush', 'Failed to flush: ', () => db.flush()],
    ['createPropertyIndex', 'Failed to create property index: ', () => db.createPropertyIndex('A', 'k')],
    ['dropPropertyIndex', 'Failed to drop property index: ', () => db.dropPropertyIndex('A', 'k')],
  ];
  // What a copy of the graph reads is the committed state, the log's part included.
  const out = path.join(tempDir(), 'graph.jsonl');
  assert.deepEqual(db.exportGraph(out), { nodes: 3, edges: 2, files: [out] });
  // The import names the engine's refusal without its kind.
  throwsWith(() => db.importGraph(out), 'GenericFailure', 'Failed to import graph: database is open read-only');
  for (const [name, prefix, write] of writes) {
    throwsWith(write, 'GenericFailure', prefix + READ_ONLY);
    assert.deepEqual(snapshot(file), before, `${name} changed the files`);
  }
  assert.equal(db.getTotalNodeCount(), 3);
  assert.deepEqual(snapshot(file), before, 'the log was recovered into the file');
});

test('a read-only open creates nothing and refuses what holds no database', async () => {
  const dir = tempDir();
  const empty = path.join(dir, 'empty.db');
  fs.writeFileSync(empty, '');
  const cases = [
    ['a missing file', path.join(dir, 'missing.db'), 'Failed to open database: I/O error: No such file or directory (os error 2)'],
    ['an empty file', empty, 'Failed to open database: invalid argument: database file holds no committed database; it cannot be opened read-only'],
  ];
  for (const [name, file, message] of cases) {
    throwsWith(() => new TandrelDB(file, { readonly: true }), 'GenericFailure', message);
    assert.deepEqual(fs.readdirSync(dir), ['empty.db'], name);
  }
  assert.equal(fs.statSync(empty).size, 0);
});

test('a file and directory without write access open read-only, and only read-only', async () => {
  const file = await committedInLog();
  const dir = path.dirname(file);
  fs.chmodSync(file, 0o444);
  fs.chmodSync(`${file}.wal`, 0o444);
  fs.chmodSync(dir, 0o555);
  try {
    // Permission bits do not stop root: the child then runs as an unprivileged user.
    const user = process.getuid && process.getuid() === 0 ? { uid: 65534, gid: 65534 } : {};
    assert.deepEqual(openInChild(file, { readonly: true }, user), { ok: true, nodeIds: [1, 2, 3] });
    const writer = openInChild(file, {}, user);
    assert.equal(writer.ok, false);
    assert.match(writer.message, /^Failed to open database: I\/O error: Permission denied/);
  } finally {
    fs.chmodSync(dir, 0o755);
  }
});

test('read-only processes share the file; a writer needs it alone', async () => {
  const file = await committedInLog();
  const cases = [
    ['a second reader', { readonly: true }, { ok: true, nodeIds: [1, 2, 3] }],
    ['a writer', {}, { ok: false, message: `Failed to open database: invalid argument: database file is already open in another process: ${file}` }],
  ];
  await (async () => {
    const reader = new TandrelDB(file, { readonly: true });
    for (const [name, options, expected] of cases) assert.deepEqual(openInChild(file, options), expected, name);
    assert.equal(reader.getTotalNodeCount(), 3);
  })();
  await collect();
  await (async () => {
    const writer = new TandrelDB(file);
    assert.deepEqual(openInChild(file, { readonly: true }), {
      ok: false,
      message: `Failed to open database: invalid argument: database file is open for writing in another process: ${file}`,
    });
    writer.addNode(['D']);
  })();
  await collect();
  // Once the writer has gone, a reader sees what it committed.
  assert.deepEqual(openInChild(file, { readonly: true }), { ok: true, nodeIds: [1, 2, 3, 4] });
});

test('within one process a read-only and a writing open of a file never share an engine', async () => {
  const file = await committedInLog();
  const cases = [
    [{ readonly: true }, {}, 'database file is already open read-only in this process'],
    [{}, { readonly: true }, 'database file is already open for writing in this process'],
  ];
  for (const [first, second, message] of cases) {
    await (async () => {
      const db = new TandrelDB(file, first);
      throwsWith(() => new TandrelDB(file, second), 'GenericFailure', `Failed to open database: invalid argument: ${message}`);
      // The same mode shares the open engine.
      assert.equal(new TandrelDB(file, first).getTotalNodeCount(), db.getTotalNodeCount());
    })();
    await collect();
  }
  throwsWith(() => new TandrelDB(file, { readonly: 'yes' }), 'InvalidArg', 'Option `readonly` must be a boolean');
});

test('every method of a read-only database answers or refuses clearly, and no byte changes', async () => {
  const file = await committedInLog();
  const before = snapshot(file);
  const db = new TandrelDB(file, { readonly: true });
  const special = {
    addEdge: [1, 2, 'L'],
    addNode: [['X'], { k: int(1) }],
    countEdgesWithType: ['L'],
    countNodesWithLabel: ['A'],
    createPropertyIndex: ['A', 'k'],
    dropPropertyIndex: ['A', 'k'],
    extractInducedSubgraph: [[1, 2]],
    extractSubgraph: [[1], 2],
    findAncestorByLabel: [3, 'A', 'L'],
    findHubs: [0, 'total'],
    findLeafNodes: ['both'],
    getAncestors: [3, 'L'],
    getContainingFile: [3],
    getDescendants: [1, 'L'],
    getNodesByLabel: ['A'],
    matchPattern: [{ nodes: [{ varName: 'a' }, { varName: 'b' }], edges: [{ fromVar: 'a', toVar: 'b', direction: 'both' }] }],
    removeNodeProperty: [1, 'k'],
    setNodeProperty: [1, 'k', int(2)],
    verifyIntegrity: [{}],
  };
  // close() goes last: every method after it would only report the closed database.
  const names = Object.getOwnPropertyNames(TandrelDB.prototype).filter((n) => n !== 'constructor' && n !== 'close');
  if (typeof TandrelDB.prototype.close === 'function') names.push('close');
  for (const name of names) {
    try {
      const result = db[name](...(special[name] ?? [1, 3, 1, 5]));
      if (name === 'query') result.startFrom([1]).traverse([], 'both', 3).getNodes();
    } catch (err) {
      assert.equal(typeof err.code, 'string', `${name}: ${err.message}`);
      if (err.code === 'GenericFailure' && !/read-only/.test(err.message)) {
        // Only the missing hierarchy the containment query looks for may fail besides writes.
        assert.equal(err.message, 'Failed to get containing file: containing file not found', name);
      }
    }
    assert.deepEqual(snapshot(file), before, `${name} changed the files`);
  }
  assert.deepEqual(new TandrelDB(file, { readonly: true }).getAllNodeIdsOrdered(), [1, 2, 3]);
});
