'use strict';
// Hostile input: every method of every class called with arguments of the wrong type, missing,
// huge, negative, NaN, very long, cyclic or deeply nested, and argument reading that runs
// JavaScript which re-enters the database. Each call returns or throws a clear error, never
// crashes the process, and the database stays usable and sound afterwards.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const { tandrel, openDb, tempDir, collect, throwsWith, int, str } = require('./helpers');

const { TandrelDB, TandrelTransaction, QueryBuilder } = tandrel;

const STATUS_NAMES = new Set([
  'Ok', 'InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'FunctionExpected',
  'NumberExpected', 'BooleanExpected', 'ArrayExpected', 'GenericFailure', 'PendingException',
  'Cancelled', 'EscapeCalledTwice', 'HandleScopeMismatch', 'CallbackScopeMismatch', 'QueueFull',
  'Closing', 'BigintExpected', 'DateExpected', 'ArrayBufferExpected',
  'DetachableArraybufferExpected', 'WouldDeadlock', 'NoExternalBuffersAllowed', 'Unknown',
]);

const scratch = tempDir();
const LONG = 'x'.repeat(1 << 16);
const cyclicObject = { type: 'int' };
cyclicObject.value = cyclicObject;
cyclicObject.self = cyclicObject;
const cyclicArray = [1];
cyclicArray.push(cyclicArray);
let deep = [1];
for (let i = 0; i < 10000; i += 1) deep = [deep];
let deepObject = { type: 'bytes', value: [1] };
for (let i = 0; i < 10000; i += 1) deepObject = { type: 'bytes', value: deepObject, nodes: [deepObject], equals: deepObject };

// Five of each: no method reads more than five arguments.
const five = (value) => Array(5).fill(value);
const HOSTILE_ARGUMENTS = [
  ['nothing', []],
  ['undefined', five(undefined)],
  ['null', five(null)],
  ['NaN', five(NaN)],
  ['negative', five(-1)],
  ['negative zero', five(-0)],
  ['fraction', five(1.5)],
  ['huge', five(1e300)],
  ['2^64', five(2 ** 64)],
  ['Infinity', five(Infinity)],
  ['-Infinity', five(-Infinity)],
  ['booleans', five(true)],
  ['numeric strings', five('1')],
  ['very long strings', five(LONG)],
  ['empty strings', five('')],
  ['BigInt', five(12n)],
  ['symbols', five(Symbol('s'))],
  ['functions', five(() => 1)],
  ['empty objects', five({})],
  ['empty arrays', five([])],
  ['arrays of junk', five([NaN, -1, 2 ** 64, 'x', null, {}, []])],
  // eslint-disable-next-line no-sparse-arrays
  ['arrays with holes', five([1, , 3])],
  ['dates', five(new Date(0))],
  ['typed arrays', five(new Uint8Array([1, 2]))],
  ['cyclic objects', five(cyclicObject)],
  ['cyclic arrays', five(cyclicArray)],
  ['deeply nested arrays', five(deep)],
  ['deeply nested objects', five(deepObject)],
  ['property values of an unknown type', five({ type: 'uint64', value: 1 })],
  ['malformed patterns', five({ nodes: [{ varName: 1 }], edges: 'both' })],
  ['malformed filters', five({ nodes: [{ varName: 'a', properties: { ranges: [{ key: 'k', min: { value: int(1) } }] } }], edges: [] })],
  ['mixed', [NaN, 'x', null, [LONG], { type: 'string', value: LONG }]],
];

// What a hostile call may do: return, or throw an Error that carries a status name. The only
// errors without a code are the TypeError that Node-API leaves when a field is read from
// `undefined` or `null` (it is passed on unchanged) and the refusal of construction from
// JavaScript.
function checkOutcome(call, where) {
  let result;
  try {
    result = call();
  } catch (err) {
    assert.ok(err instanceof Error, `${where}: threw a non-Error ${String(err)}`);
    assert.ok(err.message.length > 0, `${where}: empty message`);
    assert.doesNotMatch(err.message, /C\+\+|std::|terminate/, where);
    if (err.code === undefined) {
      assert.ok(err instanceof TypeError && /Cannot convert undefined or null to object/.test(err.message), `${where}: ${err.message} has no code`);
    } else {
      assert.ok(STATUS_NAMES.has(err.code), `${where}: unknown code ${err.code}`);
    }
    return { threw: err };
  }
  return { result };
}

const methodsOf = (cls) => Object.getOwnPropertyNames(cls.prototype).filter((n) => n !== 'constructor');

// A small graph so that the methods have something to walk: a containment chain, a self-loop,
// properties. Ids 1 to 3 are deleted first, so that fractions and saturated numbers that come
// out as 0, 1 or 2 name nothing.
function smallGraph() {
  const db = openDb({ syncMode: 'off' });
  for (let i = 0; i < 3; i += 1) db.deleteNode(db.addNode(['Gone']));
  const a = db.addNode(['File'], { name: str('a'), size: int(1) });
  const b = db.addNode(['Dir']);
  const c = db.addNode(['File', 'Dir'], { name: str('c') });
  const e = db.addEdge(b, a, 'CONTAINS');
  db.addEdge(b, c, 'CONTAINS', { w: int(2) });
  db.addEdge(c, c, 'SELF');
  return { db, a, b, c, e };
}

// A valid argument list for every method; the sweep puts each hostile value into each position
// in turn, so that the other arguments get past their checks and the hostile one is the cause.
function validArguments({ a, b, c, e }) {
  const pattern = {
    nodes: [{ varName: 'd', labels: ['Dir'] }, { varName: 'f', properties: { equals: { name: str('a') }, ranges: [{ key: 'size', min: { value: int(0), inclusive: true } }] } }],
    edges: [{ fromVar: 'd', toVar: 'f', types: ['CONTAINS'], direction: 'outgoing' }],
  };
  return {
    addEdge: [a, c, 'REF', { w: int(1) }],
    addNode: [['New'], { k: str('v') }],
    beginTransaction: [],
    bfsTraversal: [b, 2],
    checkpoint: [],
    countEdgesByType: [],
    countEdgesWithType: ['CONTAINS'],
    countIncomingEdges: [a],
    countNodesByLabel: [],
    countNodesWithLabel: ['File'],
    countOutgoingEdges: [b],
    degreeDistribution: [],
    deleteEdge: [e],
    deleteNode: [c],
    extractInducedSubgraph: [[a, b]],
    extractSubgraph: [[b], 2, ['CONTAINS'], 'both'],
    findAncestorByLabel: [a, 'Dir', 'CONTAINS'],
    findHubs: [1, 'total'],
    findIsolatedNodes: [],
    findLeafNodes: ['outgoing'],
    findPaths: [b, a, 1, 3, ['CONTAINS']],
    flush: [],
    getAllNodeIdsOrdered: [],
    getAncestors: [a, 'CONTAINS', 3],
    getAverageDegree: [],
    getContainingFile: [a],
    getDensity: [],
    getDescendants: [b, 'CONTAINS', 3],
    getEdge: [e],
    getFirstNNodes: [2],
    getFirstNode: [],
    getIncomingEdges: [a],
    getIncomingNeighbors: [a],
    getLastNNodes: [2],
    getLastNode: [],
    getNeighbors: [b],
    getNeighborsThreeHops: [b],
    getNeighborsTwoHops: [b],
    getNode: [a],
    getNodesByLabel: ['File'],
    getNodesFrom: [a],
    getNodesInRange: [a, c],
    getNodesTo: [c],
    getOutgoingEdges: [b],
    getTotalEdgeCount: [],
    getTotalNodeCount: [],
    matchPattern: [pattern],
    query: [],
    removeNodeProperty: [a, 'size'],
    setNodeProperty: [a, 'size', int(5)],
    shortestPath: [b, a, ['CONTAINS']],
    getHeader: [],
    verifyIntegrity: [{ checksumOnly: false, verifyIndexes: true, verifyAdjacency: true, maxErrors: 4 }],
    getMetrics: [],
    createPropertyIndex: ['File', 'name'],
    dropPropertyIndex: ['File', 'name'],
    listPropertyIndexes: [],
    backup: [path.join(scratch, 'copy.db'), { overwrite: true }],
    exportGraph: [path.join(scratch, 'out.jsonl'), { format: 'jsonl', overwrite: true }],
    importGraph: [path.join(scratch, 'missing.jsonl'), { format: 'jsonl', batchSize: 2 }],
    transaction: [(tx) => tx.getFirstNode()],
    commit: [],
    rollback: [],
    id: [],
    getIds: [],
    getNodes: [],
    limit: [5],
    startFrom: [[b]],
    startFromLabel: ['Dir'],
    startFromProperty: ['File', 'name', 'a'],
    traverse: [['CONTAINS'], 'outgoing', 2],
  };
}

// Every argument list of the sweep for one method: the uniform hostile lists, then the valid
// list with one position replaced by each hostile value.
function* hostileCalls(name, valid) {
  for (const [label, args] of HOSTILE_ARGUMENTS) yield [`${name}(${label})`, args];
  for (let i = 0; i < valid.length; i += 1) {
    for (const [label, args] of HOSTILE_ARGUMENTS) {
      if (args.length === 0) continue;
      const mixed = valid.slice();
      mixed[i] = args[0];
      yield [`${name}(argument ${i}: ${label})`, mixed];
    }
  }
}

// close() would end the database the sweep works on; its own tests cover it.
const NOT_SWEPT = new Set(['close']);

function templatesFor(cls, graph) {
  const valid = validArguments(graph);
  const names = methodsOf(cls).filter((n) => !NOT_SWEPT.has(n));
  assert.deepEqual(names.filter((n) => !valid[n]), [], `no valid arguments for some ${cls.name} methods`);
  return names.map((name) => [name, valid[name]]);
}

// The database still works and is sound: no transaction left open, a write and a read succeed,
// the integrity check is clean.
function assertUsable(db, where) {
  const tx = db.beginTransaction();
  tx.rollback();
  const id = db.addNode(['Probe'], { k: int(7) });
  assert.deepEqual(db.getNode(id), { id, labels: ['Probe'], properties: { k: int(7) } }, where);
  db.deleteNode(id);
  const report = db.verifyIntegrity({});
  assert.deepEqual(report.errors, [], where);
}

const snapshot = (db) => db.getAllNodeIdsOrdered().map((id) => [db.getNode(id), db.getOutgoingEdges(id).map((e) => db.getEdge(e))]);

test('every database method refuses or survives hostile arguments, and the database stays sound', () => {
  // A hostile path that is also a valid relative one ("1") is written in a scratch directory.
  const cwd = process.cwd();
  process.chdir(scratch);
  try {
    const graph = smallGraph();
    const { db } = graph;
    for (const [name, valid] of templatesFor(TandrelDB, graph)) {
      for (const [where, args] of hostileCalls(name, valid)) {
        const outcome = checkOutcome(() => db[name](...args), where);
        // A transaction opened by a hostile call is ended so that the sweep goes on.
        if (outcome.result instanceof TandrelTransaction) outcome.result.rollback();
      }
      assertUsable(db, `after ${name}`);
    }
  } finally {
    process.chdir(cwd);
  }
});

test('every transaction method refuses or survives hostile arguments, and rollback restores the graph', () => {
  const graph = smallGraph();
  const { db } = graph;
  const before = snapshot(db);
  for (const [name, valid] of templatesFor(TandrelTransaction, graph)) {
    for (const [where, args] of hostileCalls(name, valid)) {
      const tx = db.beginTransaction();
      checkOutcome(() => tx[name](...args), `tx.${where}`);
      if (name === 'commit') continue;
      // Ended already when the hostile call was a rollback.
      try {
        tx.rollback();
      } catch (err) {
        assert.equal(err.message, 'Transaction already committed or rolled back', `tx.${where}`);
      }
      assert.deepEqual(snapshot(db), before, `tx.${where}`);
    }
    assertUsable(db, `after tx.${name}`);
  }
});

test('every query-builder method refuses or survives hostile arguments, also when the builder runs', () => {
  const graph = smallGraph();
  const { db } = graph;
  for (const [name, valid] of templatesFor(QueryBuilder, graph)) {
    for (const [where, args] of hostileCalls(name, valid)) {
      const qb = db.query().startFromLabel('Dir');
      const { result } = checkOutcome(() => qb[name](...args), `qb.${where}`);
      if (result === qb) {
        checkOutcome(() => qb.getIds(), `qb.${where}.getIds()`);
        checkOutcome(() => qb.getNodes(), `qb.${where}.getNodes()`);
      }
    }
  }
  assertUsable(db, 'after the builder sweep');
});

test('writes with ids that name nothing change nothing', () => {
  const { db } = smallGraph();
  const header = db.getHeader();
  const ids = db.getAllNodeIdsOrdered();
  for (const id of [NaN, -1, 0, 2 ** 53 + 2, 2 ** 64, Infinity]) {
    throwsWith(() => db.deleteNode(id), 'GenericFailure', 'Failed to delete node: node not found');
    throwsWith(() => db.deleteEdge(id), 'GenericFailure', 'Failed to delete edge: edge not found');
    throwsWith(() => db.setNodeProperty(id, 'k', int(1)), 'GenericFailure', 'Failed to set node property: node not found');
    throwsWith(() => db.removeNodeProperty(id, 'k'), 'GenericFailure', 'Failed to remove node property: node not found');
    throwsWith(() => db.addEdge(ids[0], id, 'X'), 'GenericFailure', /^Failed to add edge: .*target node/);
    throwsWith(() => db.addEdge(id, ids[0], 'X'), 'GenericFailure', /^Failed to add edge: .*source node/);
  }
  assert.deepEqual(db.getAllNodeIdsOrdered(), ids);
  assert.equal(db.getTotalEdgeCount(), 3);
  assert.equal(db.getHeader().lastCommittedTxId, header.lastCommittedTxId);
  assertUsable(db, 'after writes to missing ids');
});

test('JavaScript run while arguments are read may use the database without breaking it', () => {
  const { db } = smallGraph();
  const cases = [
    {
      name: 'a getter that writes through the same database',
      run: () => db.addNode(['Outer'], { get k() { db.addNode(['Inner']); return int(1); } }),
      expect: () => assert.deepEqual([db.countNodesWithLabel('Outer'), db.countNodesWithLabel('Inner')], [1, 1]),
    },
    {
      name: 'a getter that deletes the node being written',
      run: () => {
        const victim = db.addNode(['Victim']);
        db.setNodeProperty(victim, 'k', { get type() { db.deleteNode(victim); return 'int'; }, value: 1 });
      },
      error: /^Failed to set node property: node not found$/,
    },
    {
      name: 'a getter that opens a transaction before a self-committing write',
      run: () => {
        let opened;
        try {
          db.addNode(['Late'], { get k() { opened = db.beginTransaction(); return int(1); } });
        } finally {
          opened.rollback();
        }
      },
      error: /^Failed to add node: /,
      expect: () => assert.equal(db.countNodesWithLabel('Late'), 0),
    },
    {
      name: 'a getter that commits the transaction being written to',
      run: () => {
        const tx = db.beginTransaction();
        tx.addNode(['Committed']);
        tx.addNode(['AfterCommit'], { get k() { tx.commit(); return int(1); } });
      },
      // The properties are read before the method looks at its transaction.
      error: /^Transaction already committed or rolled back$/,
      expect: () => assert.deepEqual([db.countNodesWithLabel('Committed'), db.countNodesWithLabel('AfterCommit')], [1, 0]),
    },
    {
      name: 'an array element getter that empties the array being read',
      run: () => {
        const labels = ['a', 'b', 'c'];
        Object.defineProperty(labels, 0, { get() { labels.length = 1; return 'a'; }, enumerable: true });
        db.addNode(labels);
      },
      error: /./,
    },
    {
      name: 'pattern and option getters that write',
      run: () => {
        db.matchPattern({ get nodes() { db.addNode(['FromPattern']); return [{ varName: 'n', labels: ['FromPattern'] }]; }, edges: [] });
        db.verifyIntegrity({ get maxErrors() { db.addNode(['FromOptions']); return 3; } });
      },
      expect: () => assert.deepEqual([db.countNodesWithLabel('FromPattern'), db.countNodesWithLabel('FromOptions')], [1, 1]),
    },
  ];
  for (const c of cases) {
    const { threw } = checkOutcome(c.run, c.name);
    if (c.error) assert.match(threw ? threw.message : '(no error)', c.error, c.name);
    else assert.equal(threw, undefined, c.name);
    if (c.expect) c.expect();
    assertUsable(db, c.name);
  }
});

// The length of a sparse array says nothing about the memory its elements need.
test(
  'a huge sparse array is refused at its first hole, not by running out of memory',
  () => {
    const db = openDb();
    const labels = ['A'];
    labels.length = 2 ** 32 - 1;
    throwsWith(() => db.addNode(labels), 'InvalidArg', 'Expected a string as array element, received undefined');
    const ids = [1];
    ids.length = 2 ** 32 - 1;
    throwsWith(() => db.extractInducedSubgraph(ids), 'InvalidArg', 'Expected a number as array element, received undefined');
    throwsWith(() => db.addNode([], { p: { type: 'bytes', value: ids } }), 'InvalidArg', / on TandrelPropertyValue\.value$/);
    assert.equal(db.getTotalNodeCount(), 0);
  },
);

test(
  'a property value that shares sub-objects is refused without visiting every path through it',
  () => {
    const db = openDb();
    let shared = [1];
    for (let i = 0; i < 40; i += 1) shared = [shared, shared];
    throwsWith(() => db.addNode([], { p: { type: 'bytes', value: shared } }), 'InvalidArg');
    assert.equal(db.getTotalNodeCount(), 0);
  },
);

test('paths that would make the database its own log are refused before anything is written', async () => {
  const dir = tempDir();
  const file = path.join(dir, 'graph.db');
  await (async () => {
    const db = new TandrelDB(file);
    db.addNode(['Kept']);
    db.checkpoint();
  })();
  await collect();
  const log = `${file}.wal`;
  const stored = fs.readFileSync(file);
  const cases = [
    ['a NUL character', path.join(dir, 'x\0.db'), () => {}, 'InvalidArg', 'Database path must not contain a NUL character'],
    ['a NUL character, read-only', path.join(dir, 'x\0.db'), () => {}, 'InvalidArg', 'Database path must not contain a NUL character', { readonly: true }],
    ['a log that is a hard link to the file', file, () => fs.linkSync(file, log), 'GenericFailure',
      `Failed to open database: invalid argument: write-ahead log path names the database file itself: ${log}`],
    ['a log that is a symbolic link to the file', file, () => fs.symlinkSync(file, log), 'GenericFailure',
      `Failed to open database: invalid argument: write-ahead log path names the database file itself: ${log}`],
    ['a log that links to the file by another spelling', file, () => fs.symlinkSync(path.join(dir, '.', '..', path.basename(dir), 'graph.db'), log), 'GenericFailure',
      `Failed to open database: invalid argument: write-ahead log path names the database file itself: ${log}`, { readonly: true }],
  ];
  for (const [name, target, prepare, code, message, options] of cases) {
    fs.rmSync(log, { force: true });
    prepare();
    const listed = fs.readdirSync(dir).sort();
    throwsWith(() => new TandrelDB(target, options), code, message);
    assert.deepEqual(fs.readdirSync(dir).sort(), listed, `${name}: a file was created`);
    assert.deepEqual(fs.readFileSync(file), stored, `${name}: the database file changed`);
  }
  fs.rmSync(log, { force: true });
  assert.equal(new TandrelDB(file).countNodesWithLabel('Kept'), 1);
});
