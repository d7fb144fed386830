'use strict';
// Export, import and backup as a user runs them: a graph written out and read back into a fresh
// database is the same graph; a malformed file is refused with its file, line and column and
// leaves the database as it was; a backup is one committed state and opens as a database.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { tandrel, tempDir, dbPath, int, str, float, bool, bytes } = require('./helpers');
const { buildDemoGraph } = require('../../../examples/demo_graph');

const { TandrelDB } = tandrel;

function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const TEXTS = ['', 'plain', 'a,b', 'say "hi"', 'two\nlines', 'crlf\r\nend', ' padded ', 'é ü 漢字 😀', 'tab\there', '<xml & stuff>'];
const FLOATS = [0, -0, 0.1, -2.5, 1e-300, 1.7976931348623157e308, 5e-324, 3, 2 ** 60];
const LABELS = ['Person', 'City', 'Ünïcode', 'a b'];
const TYPES = ['KNOWS', 'LIVES_IN', 'has space'];

function randomValue(next, kind) {
  const pick = (list) => list[Math.floor(next() * list.length)];
  switch (kind) {
    case 'int': return int(Math.floor(next() * 4294967296) - 2147483648 > 0 ? Math.floor(next() * 4294967295) : -Math.floor(next() * 2147483648));
    case 'float': return float(pick(FLOATS));
    case 'bool': return bool(next() < 0.5);
    case 'string': return str(pick(TEXTS));
    default: return bytes(Array.from({ length: Math.floor(next() * 5) }, () => Math.floor(next() * 256)));
  }
}

function randomProperties(next) {
  const kinds = ['int', 'float', 'bool', 'string', 'bytes'];
  const props = {};
  for (const key of ['name', 'n', 'ratio', 'ok', 'blob', 'mixed', 'with,comma']) {
    if (next() < 0.5) continue;
    const kind = { name: 'string', n: 'int', ratio: 'float', ok: 'bool', blob: 'bytes' }[key] ?? kinds[Math.floor(next() * kinds.length)];
    props[key] = randomValue(next, kind);
  }
  return props;
}

// Nodes and edges with every kind of value, then some of both deleted.
function buildRandomGraph(db, seed) {
  const next = random(seed);
  const tx = db.beginTransaction();
  const ids = [];
  for (let i = 0; i < 150; i++) {
    const labels = LABELS.filter(() => next() < 0.4);
    ids.push(tx.addNode(labels, randomProperties(next)));
  }
  const edges = [];
  for (let i = 0; i < 300; i++) {
    const a = ids[Math.floor(next() * ids.length)];
    const b = next() < 0.05 ? a : ids[Math.floor(next() * ids.length)];
    edges.push(tx.addEdge(a, b, TYPES[Math.floor(next() * TYPES.length)], next() < 0.5 ? randomProperties(next) : undefined));
  }
  tx.commit();
  for (const id of new Set(Array.from({ length: 10 }, () => ids[Math.floor(next() * ids.length)]))) db.deleteNode(id);
  for (let i = 0; i < 20; i++) {
    const e = edges[Math.floor(next() * edges.length)];
    try {
      db.deleteEdge(e);
    } catch {
      // already gone with its node
    }
  }
}

// The graph as plain data, node ids renamed by `rename` (identity when absent).
function snapshot(db, rename = (id) => id) {
  const nodes = new Map();
  const edges = [];
  for (const id of db.getAllNodeIdsOrdered()) {
    const node = db.getNode(id);
    nodes.set(rename(id), { labels: node.labels, properties: sorted(node.properties) });
    for (const e of db.getOutgoingEdges(id)) {
      const edge = db.getEdge(e);
      edges.push(JSON.stringify([rename(edge.sourceNodeId), rename(edge.targetNodeId), edge.typeName, sorted(edge.properties)], replacer));
    }
  }
  edges.sort();
  return { nodes, edges };
}

function sorted(properties) {
  return Object.fromEntries(Object.entries(properties).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
}

// -0 survives the comparison of edge texts.
function replacer(key, value) {
  return Object.is(value, -0) ? '-0' : value;
}

function assertSameGraph(original, copy, mapping) {
  const renamed = snapshot(original, (id) => mapping.get(id) ?? mapping.get(String(id)));
  const actual = snapshot(copy);
  assert.equal(actual.nodes.size, renamed.nodes.size);
  for (const [id, node] of renamed.nodes) assert.deepStrictEqual(actual.nodes.get(id), node, `node ${id}`);
  assert.deepStrictEqual(actual.edges, renamed.edges);
}

function exportTarget(format) {
  return path.join(tempDir(), format === 'csv' ? 'out' : `graph.${format}`);
}

test('export then import gives the same graph, for random graphs with deletions and the demo graph', () => {
  const graphs = [
    ['random 1', (db) => buildRandomGraph(db, 1)],
    ['random 2', (db) => buildRandomGraph(db, 2)],
    ['demo', (db) => buildDemoGraph(db)],
    ['empty', () => {}],
  ];
  for (const [name, build] of graphs) {
    const original = new TandrelDB(dbPath());
    build(original);
    for (const format of ['jsonl', 'csv']) {
      const target = exportTarget(format);
      const summary = original.exportGraph(target, { format });
      assert.equal(summary.nodes, original.getTotalNodeCount(), `${name} ${format}`);
      assert.equal(summary.edges, original.getTotalEdgeCount(), `${name} ${format}`);
      const copy = new TandrelDB(dbPath());
      const result = copy.importGraph(target, { format });
      assert.equal(result.nodes, summary.nodes);
      assert.equal(result.edges, summary.edges);
      assert.equal(result.batches, 1);
      assertSameGraph(original, copy, result.nodeIds);
      assert.equal(copy.verifyIntegrity({}).errors.length, 0);
    }
  }
});

// Everything about the graph that depends on insertion order: ids, chain orders, neighbour orders.
function exactState(db) {
  const nodes = db.getAllNodeIdsOrdered();
  return nodes.map((id) => ({
    id,
    node: db.getNode(id),
    out: db.getOutgoingEdges(id).map((e) => [e, db.getEdge(e)]),
    in: db.getIncomingEdges(id),
    outCount: db.getOutgoingEdges(id).length,
    neighbors: db.getNeighbors(id),
    incoming: db.getIncomingNeighbors(id),
  }));
}

test('an import leaves the database a call-by-call load of the same records leaves', () => {
  const original = new TandrelDB(dbPath());
  buildRandomGraph(original, 3);
  const files = { jsonl: exportTarget('jsonl'), csv: exportTarget('csv') };
  for (const [format, target] of Object.entries(files)) original.exportGraph(target, { format });
  const lines = fs.readFileSync(files.jsonl, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  for (const [format, batchSize] of [['jsonl', undefined], ['jsonl', 7], ['csv', undefined], ['csv', 7]]) {
    const imported = new TandrelDB(dbPath());
    const seed = imported.addNode(['Before'], {});
    imported.addEdge(seed, seed, 'LOOP');
    imported.importGraph(files[format], { format, batchSize });
    const loaded = new TandrelDB(dbPath());
    const before = loaded.addNode(['Before'], {});
    loaded.addEdge(before, before, 'LOOP');
    const ids = new Map();
    const tx = loaded.beginTransaction();
    for (const r of lines) {
      if (r.typeName === undefined) ids.set(r.id, tx.addNode(r.labels, r.properties));
      else tx.addEdge(ids.get(r.sourceNodeId), ids.get(r.targetNodeId), r.typeName, r.properties);
    }
    tx.commit();
    assert.deepStrictEqual(exactState(imported), exactState(loaded), `${format}, batchSize ${batchSize}`);
    assert.equal(imported.verifyIntegrity({}).errors.length, 0);
  }
});

const hasParquet = (() => {
  try {
    require.resolve('hyparquet');
    require.resolve('hyparquet-writer');
    return true;
  } catch {
    return false;
  }
})();

test('Parquet export then import gives the same graph, and a missing or damaged file is refused', { skip: !hasParquet && 'hyparquet is not installed' }, () => {
  for (const [name, build] of [['random', (db) => buildRandomGraph(db, 4)], ['demo', (db) => buildDemoGraph(db)]]) {
    const original = new TandrelDB(dbPath());
    build(original);
    const target = exportTarget('parquet');
    original.exportGraph(target, { format: 'parquet' });
    for (const batchSize of [undefined, 9]) {
      const copy = new TandrelDB(dbPath());
      const result = copy.importGraph(target, { format: 'parquet', batchSize });
      assert.equal(result.nodes, original.getTotalNodeCount(), name);
      assert.equal(result.edges, original.getTotalEdgeCount(), name);
      assertSameGraph(original, copy, result.nodeIds);
    }
  }
  const empty = new TandrelDB(dbPath());
  assert.throws(() => empty.importGraph(tempDir(), { format: 'parquet' }), /vertices\.parquet: no such file/);
  const damaged = exportTarget('parquet');
  const source = new TandrelDB(dbPath());
  buildDemoGraph(source);
  source.exportGraph(damaged, { format: 'parquet' });
  fs.writeFileSync(path.join(damaged, 'edges.parquet'), 'not parquet');
  assert.throws(() => empty.importGraph(damaged, { format: 'parquet' }), /Failed to import graph: .*nothing was imported/);
  assert.equal(empty.getTotalNodeCount(), 0);
});

test('batches and idProperty: the file ids are kept as a property and each batch commits', () => {
  const original = new TandrelDB(dbPath());
  buildDemoGraph(original);
  for (const format of ['jsonl', 'csv']) {
    const target = exportTarget(format);
    original.exportGraph(target, { format });
    const copy = new TandrelDB(dbPath());
    copy.addNode(['Existing']);
    const result = copy.importGraph(target, { format, batchSize: 5, idProperty: 'sourceId' });
    assert.equal(result.nodeIds, null);
    assert.equal(result.batches, Math.ceil((14 + 24) / 5));
    const mapping = new Map();
    for (const id of copy.getAllNodeIdsOrdered().slice(1)) {
      const { sourceId } = copy.getNode(id).properties;
      mapping.set(format === 'csv' ? Number(sourceId.value) : sourceId.value, id);
      delete copy.getNode(id).properties.sourceId;
    }
    const renamed = snapshot(original, (id) => mapping.get(id));
    const actual = snapshot(copy);
    for (const [id, node] of renamed.nodes) {
      const got = actual.nodes.get(id);
      delete got.properties.sourceId;
      assert.deepStrictEqual(got, node);
    }
    assert.deepStrictEqual(actual.edges, renamed.edges);
  }
});

test('export refuses existing files unless told to overwrite, and an open transaction', () => {
  const db = new TandrelDB(dbPath());
  buildDemoGraph(db);
  const target = exportTarget('jsonl');
  db.exportGraph(target);
  assert.throws(() => db.exportGraph(target), /already exists \(pass overwrite: true/);
  db.exportGraph(target, { overwrite: true });
  const tx = db.beginTransaction();
  tx.addNode(['Uncommitted']);
  assert.throws(() => db.exportGraph(exportTarget('jsonl')), /cannot export while a transaction is open/);
  tx.rollback();
  db.addNode(['has;semicolon']);
  assert.throws(() => db.exportGraph(exportTarget('csv'), { format: 'csv' }), /label `has;semicolon` holds ';'/);
  assert.throws(() => db.exportGraph(target, { format: 'xml' }), { code: 'InvalidArg', message: /Option `format` must be one of/ });
  assert.throws(() => db.exportGraph(target, { fromat: 'csv' }), { code: 'InvalidArg', message: 'Unknown option `fromat`' });
});

// Steady reports, rising, with done reaching total once: in the last report.
function assertPaced(seen, total, atLeast) {
  assert.ok(seen.length >= atLeast, `only ${seen.length} reports`);
  assert.deepStrictEqual(seen.at(-1), [total, total]);
  for (let i = 1; i < seen.length; i++) assert.ok(seen[i][0] > seen[i - 1][0]);
  assert.ok(seen.slice(0, -1).every(([done, all]) => done < total && all === total));
}

test('onProgress reports steady counts up to the total, and a throw in it stops the export', () => {
  const db = new TandrelDB(dbPath());
  buildRandomGraph(db, 3);
  const seen = [];
  const exported = exportTarget('jsonl');
  db.exportGraph(exported, { onProgress: (done, total) => seen.push([done, total]) });
  assertPaced(seen, db.getTotalNodeCount() + db.getTotalEdgeCount(), 10);
  // An import counts bytes of its files, in steps of at least 64 KiB.
  const source = new TandrelDB(dbPath());
  bigGraph(source, 6000);
  const large = exportTarget('jsonl');
  source.exportGraph(large);
  const imported = [];
  new TandrelDB(dbPath()).importGraph(large, { mapping: false, onProgress: (done, total) => imported.push([done, total]) });
  assertPaced(imported, fs.statSync(large).size, 1 + Math.floor(fs.statSync(large).size / (1 << 17)));
  const target = exportTarget('jsonl');
  const stop = new Error('stop here');
  assert.throws(() => db.exportGraph(target, { onProgress: () => { throw stop; } }), (err) => err === stop);
  assert.equal(fs.existsSync(target), false);
  assert.equal(fs.readdirSync(path.dirname(target)).length, 0);
  // The database is held while onProgress runs: calling it, to read or to write, throws
  // instead of waiting forever, whatever the C library's lock does with a second lock.
  for (const reenter of [() => db.getNode(1), () => db.getTotalNodeCount(), () => db.addNode(['X']), () => db.query().getIds()]) {
    assert.throws(() => db.exportGraph(target, { onProgress: reenter }), /Cannot call the database from a callback of one of its own calls/);
  }
  assert.equal(db.getNode(1).id, 1);
});

function writeFiles(files) {
  const dir = tempDir();
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  return dir;
}

const GOOD_NODES = ':ID,:LABEL,name:string,lines:int\n1,A,x,3\n2,B,y,4\n';
const MALFORMED = [
  // [name, format, files, file, line, column, message]
  ['no :ID column', 'csv', { 'nodes.csv': 'name:string\nx\n' }, 'nodes.csv', 1, 1, /the header has no :ID column/],
  ['unknown type suffix', 'csv', { 'nodes.csv': ':ID,lines:integer\n1,3\n' }, 'nodes.csv', 1, 5, /unknown type `integer`/],
  ['bad int', 'csv', { 'nodes.csv': GOOD_NODES + '3,A,z,many\n' }, 'nodes.csv', 4, 7, /invalid int value `many` in column `lines`/],
  ['short row', 'csv', { 'nodes.csv': GOOD_NODES + '3,A\n' }, 'nodes.csv', 4, 4, /the row has 2 fields, the header 4/],
  ['unterminated quote', 'csv', { 'nodes.csv': GOOD_NODES + '3,A,"open,1\n' }, 'nodes.csv', 4, 5, /unterminated quoted field/],
  ['bad UTF-8', 'csv', { 'nodes.csv': Buffer.concat([Buffer.from(GOOD_NODES + '3,A,ab'), Buffer.from([0xff]), Buffer.from(',1\n')]) }, 'nodes.csv', 4, 7, /invalid UTF-8/],
  ['missing end id', 'csv', { 'nodes.csv': GOOD_NODES, 'relationships.csv': ':START_ID,:END_ID,:TYPE\n1,2,T\n1,,T\n' }, 'relationships.csv', 3, 3, /missing end id/],
  ['unknown node id', 'csv', { 'nodes.csv': GOOD_NODES, 'relationships.csv': ':START_ID,:END_ID,:TYPE\n1,9,T\n' }, 'relationships.csv', 2, 3, /unknown node id `9`/],
  ['duplicate node id', 'csv', { 'nodes.csv': GOOD_NODES + '1,A,z,1\n' }, 'nodes.csv', 4, 1, /duplicate node id `1`/],
  ['truncated line', 'jsonl', { 'g.jsonl': '{"id":1,"labels":["A"]}\n{"id":2,"lab' }, 'g.jsonl', 2, 13, /malformed JSON: unterminated string/],
  ['bad UTF-8 in JSON', 'jsonl', { 'g.jsonl': Buffer.concat([Buffer.from('{"id":1,"labels":["'), Buffer.from([0xc3, 0x28]), Buffer.from('"]}\n')]) }, 'g.jsonl', 1, 20, /invalid UTF-8/],
  ['int that is a float', 'jsonl', { 'g.jsonl': '{"id":1,"properties":{"x":{"type":"int","value":1.5}}}\n' }, 'g.jsonl', 1, 49, /invalid int value/],
  ['unknown property type', 'jsonl', { 'g.jsonl': '{"id":1,"properties":{"x":{"type":"Int","value":1}}}\n' }, 'g.jsonl', 1, 35, /unknown property type `Int`/],
  ['edge to a missing node', 'jsonl', { 'g.jsonl': '{"id":1}\n{"sourceNodeId":1,"targetNodeId":5,"typeName":"T"}\n' }, 'g.jsonl', 2, 34, /unknown node id `5`/],
  ['unknown field', 'jsonl', { 'g.jsonl': '{"id":1,"label":["A"]}\n' }, 'g.jsonl', 1, 17, /unknown field `label`/],
];

test('a malformed file is refused with its file, line and column, and the database is unchanged', () => {
  const db = new TandrelDB(dbPath());
  db.addNode(['Before'], { k: int(1) });
  const before = snapshot(db);
  for (const [name, format, files, file, line, column, message] of MALFORMED) {
    const dir = writeFiles(files);
    const source = format === 'csv' ? dir : path.join(dir, Object.keys(files)[0]);
    let caught;
    try {
      db.importGraph(source, { format });
    } catch (err) {
      caught = err;
    }
    assert.ok(caught, name);
    assert.equal(caught.code, 'GenericFailure', name);
    assert.match(caught.message, message, name);
    assert.equal(caught.file, path.join(dir, file), name);
    assert.deepStrictEqual([caught.line, caught.column], [line, column], `${name}: ${caught.message}`);
    assert.ok(caught.message.startsWith(`Failed to import graph: ${path.join(dir, file)}: line ${line}, column ${column}: `), name);
    assert.match(caught.message, /\(nothing was imported\)$/, name);
    assert.deepStrictEqual(snapshot(db), before, name);
  }
  assert.equal(db.verifyIntegrity({}).errors.length, 0);
  assert.equal(db.addNode(['After']), db.getLastNode());
});

test('a failure in batch mode keeps the batches committed before it and says how many', () => {
  const lines = [];
  for (let i = 1; i <= 7; i++) lines.push(JSON.stringify({ id: i, labels: ['N'] }));
  lines.push('{"id":8,"labels":[7]}');
  const file = path.join(writeFiles({ 'g.jsonl': `${lines.join('\n')}\n` }), 'g.jsonl');
  const db = new TandrelDB(dbPath());
  assert.throws(() => db.importGraph(file, { batchSize: 3 }), (err) => {
    assert.equal(err.batchesCommitted, 2);
    assert.match(err.message, /line 8, column 19: a label must be a non-empty string \(2 batches were committed before it: 6 nodes, 0 edges\)$/);
    return true;
  });
  assert.equal(db.getTotalNodeCount(), 6);
});

// --- backup ---

function bigGraph(db, count) {
  const tx = db.beginTransaction();
  for (let i = 0; i < count; i++) tx.addNode(['N'], { name: str(`node number ${i} `.repeat(3)), i: int(i) });
  tx.commit();
}

test('backup refuses an existing target unless told to overwrite, and its own database', () => {
  const file = dbPath();
  const db = new TandrelDB(file);
  buildDemoGraph(db);
  const target = path.join(tempDir(), 'copy.db');
  db.backup(target);
  assert.throws(() => db.backup(target), /copy\.db already exists \(pass overwrite: true/);
  fs.writeFileSync(`${target}.wal`, 'stale log');
  db.addNode(['Later']);
  db.backup(target, { overwrite: true });
  assert.equal(fs.existsSync(`${target}.wal`), false);
  assert.throws(() => db.backup(file, { overwrite: true }), /the backup target is the database itself/);
  const copy = new TandrelDB(target);
  assert.deepStrictEqual(snapshot(copy), snapshot(db));
});

test('a backup is one committed state: before or after a commit between its page copies, never a mix', () => {
  const db = new TandrelDB(dbPath());
  bigGraph(db, 3000);
  // Left open through the backup: its writes are not committed and must not be copied.
  const open = db.beginTransaction();
  open.addNode(['Uncommitted']);
  open.setNodeProperty(1, 'name', str('changed inside'));
  const target = path.join(tempDir(), 'copy.db');
  let committed = false;
  let pagesInAll = 0;
  const summary = db.backup(target, {
    onProgress: (done, total) => {
      pagesInAll = total;
      if (done === 2 && !committed) {
        committed = true;
        open.commit();
      }
    },
  });
  assert.ok(pagesInAll > 3);
  assert.equal(summary.restarts, 1);
  const copy = new TandrelDB(target);
  assert.deepStrictEqual(snapshot(copy), snapshot(db));
  assert.equal(copy.verifyIntegrity({}).errors.length, 0);

  // Without a commit in between, the open transaction's writes stay out of the copy.
  const tx = db.beginTransaction();
  tx.addNode(['Uncommitted']);
  tx.setNodeProperty(2, 'name', str('changed inside'));
  const target2 = path.join(tempDir(), 'copy2.db');
  db.backup(target2);
  tx.rollback();
  const copy2 = new TandrelDB(target2);
  assert.deepStrictEqual(snapshot(copy2), snapshot(db));
});

test('a backup finishes under a commit at every page copy, as the state after the last of them', () => {
  const db = new TandrelDB(dbPath());
  bigGraph(db, 2000);
  let commits = 0;
  const target = path.join(tempDir(), 'copy.db');
  const summary = db.backup(target, {
    onProgress: (done, total) => {
      if (done === total) return;
      commits += 1;
      db.addNode(['During'], { n: int(commits) });
    },
  });
  assert.ok(summary.restarts >= 3);
  const copy = new TandrelDB(target);
  assert.deepStrictEqual(snapshot(copy), snapshot(db));
  assert.equal(copy.verifyIntegrity({}).errors.length, 0);
});
