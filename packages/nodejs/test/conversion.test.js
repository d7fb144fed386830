'use strict';
// Argument conventions and value conversion in both directions: numbers, strings, arrays,
// optional arguments, typed property values, generic values, keys and pattern objects.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { openDb, throwsWith, int, str, float, bool, bytes } = require('./helpers');

test('ids are converted by saturating truncation and must be numbers', () => {
  const db = openDb();
  const a = db.addNode(['A']);
  const b = db.addNode(['B']);
  assert.equal(db.getNode(a + 0.9).id, a);
  assert.equal(db.getNode(b + 0.7).id, b);
  for (const id of [-3, -0.5, NaN, 2 ** 64, Infinity, -Infinity]) assert.equal(db.getNode(id), null, String(id));
  throwsWith(() => db.getNode(), 'NumberExpected', 'Expected a number, received undefined');
  throwsWith(() => db.getNode('1'), 'NumberExpected', 'Expected a number, received string');
  throwsWith(() => db.getNode(1n), 'NumberExpected', 'Expected a number, received bigint');
  assert.deepEqual(db.getFirstNNodes(-5), []);
  assert.deepEqual(db.getFirstNNodes(Infinity), [a, b]);
  assert.deepEqual(db.getNodesInRange(-1, 1.5), [a]);
});

test('strings and arrays are checked, element by element', () => {
  const db = openDb();
  throwsWith(() => db.getNodesByLabel(5), 'StringExpected', 'Expected a string, received number');
  throwsWith(() => db.addNode('A'), 'InvalidArg', 'Given napi value is not an array');
  throwsWith(() => db.addNode(['A', 5]), 'StringExpected', 'Expected a string, received number');
  throwsWith(() => db.addNode(['A', undefined]), 'InvalidArg', 'Expected a string as array element, received undefined');
  // eslint-disable-next-line no-sparse-arrays
  throwsWith(() => db.extractInducedSubgraph([1, , 3]), 'InvalidArg', 'Expected a number as array element, received undefined');
  throwsWith(() => db.extractInducedSubgraph('1,2'), 'InvalidArg', 'Given napi value is not an array');
  assert.equal(db.getTotalNodeCount(), 0);
});

test('null and undefined both mean an optional argument was not given', () => {
  const db = openDb();
  const a = db.addNode(['A'], null);
  const b = db.addNode(['B'], undefined);
  db.addEdge(a, b, 'CONTAINS', null);
  assert.deepEqual(db.shortestPath(a, b, null), db.shortestPath(a, b));
  assert.deepEqual(db.getDescendants(a, 'CONTAINS', null), [b]);
  assert.deepEqual(db.getDescendants(a, 'CONTAINS', undefined), [b]);
  throwsWith(() => db.getDescendants(a, 'CONTAINS', '1'), 'NumberExpected');
});

test('typed property values are stored and read back by type', () => {
  const db = openDb();
  const cases = [
    [int(3), int(3)],
    [int(4294967295), int(4294967295)],
    [int(-2147483648), int(-2147483648)],
    [int(-0), int(0)],
    [float(2), float(2)],
    [float(-1.5), float(-1.5)],
    [float(5000000000), float(5000000000)],
    [float(-3000000000), float(-3000000000)],
    [bool(false), bool(false)],
    [str('héllo'), str('héllo')],
    [str(''), str('')],
    [bytes([0, 255, 7]), bytes([0, 255, 7])],
    [bytes([]), bytes([])],
  ];
  for (const [written, read] of cases) {
    const id = db.addNode([], { p: written });
    assert.deepEqual(db.getNode(id).properties, { p: read }, JSON.stringify(written));
  }
});

test('property values that do not fit their type are refused before anything is written', () => {
  const db = openDb();
  const cases = [
    [int(3.5), 'Invalid int value'],
    [int('3'), 'Invalid int value'],
    [int(4294967296), 'Invalid int value'],
    [int(-3000000000), 'Invalid int value'],
    [int(true), 'Invalid int value'],
    [float('1'), 'Invalid float value'],
    [bool(null), 'Invalid bool value'],
    [bool(1), 'Invalid bool value'],
    [str(5), 'Invalid string value'],
    [bytes('ab'), 'Invalid bytes value'],
    [bytes({ 0: 1 }), 'Invalid bytes value'],
    [bytes([1, 256]), 'Invalid byte value'],
    [bytes([-1]), 'Invalid byte value'],
    [bytes([1.5]), 'Invalid byte value'],
    [{ type: 'Int', value: 1 }, 'Unknown property type: Int'],
    [{ value: 1 }, 'Missing field `type`'],
    [{ type: 'bool' }, 'Missing field `value`'],
    [{ type: 'bool', value: undefined }, 'Missing field `value`'],
  ];
  for (const [value, message] of cases) {
    throwsWith(() => db.addNode(['A'], { p: value }), 'InvalidArg', message);
    const id = db.addNode(['B']);
    throwsWith(() => db.setNodeProperty(id, 'p', value), 'InvalidArg', message);
  }
  throwsWith(() => db.addNode([], { p: { type: 5, value: 1 } }), 'StringExpected', 'Expected a string, received number on TandrelPropertyValue.type');
  assert.equal(db.countNodesWithLabel('A'), 0);
});

test('generic values that cannot be represented are refused whatever the type says', () => {
  const db = openDb();
  const cyclicArray = [1];
  cyclicArray.push(cyclicArray);
  const cyclicObject = { a: 1 };
  cyclicObject.self = { back: cyclicObject };
  let deep = [];
  for (let i = 0; i < 100000; i += 1) deep = [deep];
  const cases = [
    { type: 'float', value: NaN },
    { type: 'Nope', value: Infinity },
    { type: 'float', value: -Infinity },
    { type: 'bytes', value: [() => 1] },
    { type: 'bytes', value: [Symbol('s')] },
    { type: 'int', value: 1n },
    { type: 'bytes', value: [1, undefined] },
    // eslint-disable-next-line no-sparse-arrays
    { type: 'bytes', value: [1, , 2] },
    { type: 'string', value: { k: undefined } },
    { type: 'bytes', value: cyclicArray },
    { type: 'string', value: cyclicObject },
    { type: 'bytes', value: deep },
  ];
  for (const value of cases) {
    const err = throwsWith(() => db.addNode(['A'], { p: value }), 'InvalidArg');
    assert.match(err.message, / on TandrelPropertyValue\.value$/);
    assert.doesNotMatch(err.message, /C\+\+|std::|napi_/);
  }
  const err = throwsWith(() => db.addNode([], { p: { type: 'bytes', value: cyclicArray } }), 'InvalidArg');
  assert.match(err.message, /cycl/);
  // The same array twice is shared, not cyclic: it is read and then refused as a byte.
  const shared = [1];
  throwsWith(() => db.addNode([], { p: bytes([shared, shared]) }), 'InvalidArg', 'Invalid byte value');
  assert.equal(db.getTotalNodeCount(), 0);
});

test('properties objects: undefined values are skipped, inherited keys count', () => {
  const db = openDb();
  const a = db.addNode([], { gone: undefined });
  assert.deepEqual(db.getNode(a).properties, {});
  const b = db.addNode([], Object.create({ inherited: int(1) }, { own: { value: int(2), enumerable: true } }));
  assert.deepEqual(db.getNode(b).properties, { own: int(2), inherited: int(1) });
});

test('properties objects of any size are read once, key by key, by every writing method', () => {
  const db = openDb();
  const [a, b] = [db.addNode(['A']), db.addNode(['B'])];
  const inTransaction = (write) => {
    const tx = db.beginTransaction();
    try {
      return write(tx);
    } finally {
      tx.commit();
    }
  };
  const writers = [
    ['db.addNode', (p) => db.getNode(db.addNode(['N'], p)).properties],
    ['tx.addNode', (p) => inTransaction((tx) => tx.getNode(tx.addNode(['N'], p)).properties)],
    ['db.addEdge', (p) => db.getEdge(db.addEdge(a, b, 'T', p)).properties],
    ['tx.addEdge', (p) => inTransaction((tx) => tx.getEdge(tx.addEdge(a, b, 'T', p)).properties)],
  ];
  // 4 and 5 properties lie on either side of the calls that pass each field as an argument,
  // 17 past the objects read without a handle scope per key.
  for (const count of [0, 1, 4, 5, 17]) {
    const log = [];
    const props = {};
    for (let i = 0; i < count; i += 1) {
      Object.defineProperty(props, `k${i}`, {
        enumerable: true,
        get: () => {
          log.push(`k${i}`);
          return { get type() { log.push(`k${i}.type`); return 'int'; }, get value() { log.push(`k${i}.value`); return i; } };
        },
      });
    }
    const expected = Object.fromEntries(Array.from({ length: count }, (_, i) => [`k${i}`, int(i)]));
    const order = Array.from({ length: count }, (_, i) => [`k${i}`, `k${i}.type`, `k${i}.value`]).flat();
    for (const [name, write] of writers) {
      log.length = 0;
      assert.deepEqual(write(props), expected, `${name} with ${count}`);
      assert.deepEqual(log, order, `${name} with ${count}`);
    }
  }
});

test('properties objects that are not objects, or hold a null value, fail as reading them fails', () => {
  const db = openDb();
  const [a, b] = [db.addNode([]), db.addNode([])];
  const check = (write) => {
    // A null value is read as an object, which fails with the engine's own TypeError.
    assert.throws(() => write({ ok: int(1), p: null }), (err) => err instanceof TypeError && err.code === undefined);
    throwsWith(() => write({ p: 5 }), 'InvalidArg', 'Missing field `type`');
    throwsWith(() => write('ab'), 'InvalidArg', 'Missing field `type`');
    assert.equal(typeof write(5), 'number');
  };
  check((p) => db.addNode(['X'], p));
  check((p) => db.addEdge(a, b, 'X', p));
  const tx = db.beginTransaction();
  check((p) => tx.addNode(['X'], p));
  tx.commit();
  assert.equal(db.countNodesWithLabel('X'), 2);
  assert.equal(db.countEdgesWithType('X'), 1);
});

test('keys keep embedded NULs and __proto__ stays an ordinary key', () => {
  const db = openDb();
  const id = db.addNode(['a\u0000b', 'a', '__proto__'], {
    'a\u0000b': int(1),
    a: int(2),
    ['__proto__']: str('own'),
  });
  const node = db.getNode(id);
  assert.deepEqual(node.labels, ['a\u0000b', 'a', '__proto__']);
  assert.equal(Object.getPrototypeOf(node.properties), Object.prototype);
  assert.deepEqual(Object.getOwnPropertyDescriptor(node.properties, '__proto__'), {
    value: str('own'), writable: true, enumerable: true, configurable: true,
  });
  assert.deepEqual(node.properties['a\u0000b'], int(1));
  assert.deepEqual(node.properties.a, int(2));

  const other = db.addNode(['__proto__']);
  db.addEdge(id, other, '__proto__');
  const labels = db.countNodesByLabel();
  assert.equal(Object.getPrototypeOf(labels), Object.prototype);
  assert.deepEqual(Object.getOwnPropertyDescriptor(labels, '__proto__').value, 2);
  assert.equal(labels['a\u0000b'], 1);
  assert.equal(labels.a, 1);
  assert.equal(Object.getOwnPropertyDescriptor(db.countEdgesByType(), '__proto__').value, 1);
  const [match] = db.matchPattern({ nodes: [{ varName: '__proto__', labels: ['a'] }], edges: [] });
  assert.deepEqual(Object.keys(match.nodeBindings), ['__proto__']);
  assert.equal(match.nodeBindings.__proto__, id);
});

test('labels and keys read back exactly, however many, however long, and when shared by nodes', () => {
  const db = openDb();
  const many = Array.from({ length: 70 }, (_, i) => `L${i}`);
  const long = 'k'.repeat(100);
  const props = { [long]: int(1), 1: int(2), '01': int(3), ' ': str('blank') };
  const ids = [db.addNode(many, props), db.addNode(['L1', long], props), db.addNode(['L1', long], props)];
  assert.deepEqual(db.getNode(ids[0]).labels, many);
  for (const id of ids) assert.deepEqual(db.getNode(id).properties, props);
  assert.deepEqual(db.getNode(ids[1]).labels, ['L1', long]);
  assert.deepEqual(db.getNode(ids[2]), { ...db.getNode(ids[1]), id: ids[2] });
  assert.deepEqual(Object.keys(db.getNode(ids[2]).properties).sort(), [' ', '01', '1', long].sort());
});

test('keys named like Object.prototype members, even with a setter there, stay own properties', () => {
  const db = openDb();
  Object.defineProperty(Object.prototype, 'trap', {
    set() {
      throw new Error('setter reached');
    },
    configurable: true,
  });
  try {
    // Every count from none to six, with one label and with two, so that results built every
    // way (few properties and many, one label and more) are covered, on nodes and on edges.
    const keys = ['trap', 'toString', 'constructor', '__proto__', 'plain', 'hasOwnProperty'];
    for (let n = 0; n <= keys.length * 2 + 1; n++) {
      const labels = n <= keys.length ? ['trap'] : ['trap', '__proto__'];
      const count = n % (keys.length + 1);
      const given = Object.fromEntries(keys.slice(0, count).map((k, i) => [k, int(i)]));
      const id = db.addNode(labels, given);
      assert.deepEqual(db.getNode(id).labels, labels);
      const edge = db.getEdge(db.addEdge(id, id, 'trap', given));
      for (const props of [db.getNode(id).properties, edge.properties]) {
        assert.equal(Object.getPrototypeOf(props), Object.prototype, `${n}`);
        assert.deepEqual(Object.keys(props).sort(), keys.slice(0, count).sort(), `${n}`);
        for (const [i, key] of keys.slice(0, count).entries()) {
          assert.deepEqual(Object.getOwnPropertyDescriptor(props, key), {
            value: int(i), writable: true, enumerable: true, configurable: true,
          }, `${n} ${key}`);
        }
      }
    }
    assert.equal(Object.getOwnPropertyDescriptor(db.countNodesByLabel(), 'trap').value, keys.length * 2 + 2);
  } finally {
    delete Object.prototype.trap;
  }
});

test('strings of every length around the short-string buffer arrive whole', () => {
  const db = openDb();
  for (const tail of ['', 'é', '€', '😀']) {
    for (let n = 245; n <= 260; n++) {
      const text = 'a'.repeat(n) + tail;
      const id = db.addNode([text], { [text]: str(text) });
      const node = db.getNode(id);
      assert.equal(node.labels[0], text, `${n} + ${JSON.stringify(tail)}`);
      assert.deepEqual(node.properties[text], str(text));
    }
  }
});

test('getNode gives the same node on the first read and on later ones, in and out of a transaction', () => {
  const db = openDb();
  // One label and up to four properties: later reads take the fast form once the label and
  // keys have been seen; the rest always take the general one.
  const cases = [
    [['A'], {}],
    [['A'], { b: bool(true), f: bool(false) }],
    [['A'], { n: int(-7), big: int(4294967295), x: float(-2.5), y: float(1e300) }],
    [['A'], { s: str('') }],
    [['A'], { a: str('é€'), b: str('😀x😀'), c: str('a\u0000b'), d: str('plain') }],
    [['A'], { ['__proto__']: str('own'), toString: int(1), 7: str('digit key') }],
    [['A'], { one: str('x'), two: int(2), three: str(''), four: str('y'.repeat(300)), five: int(5) }],
    [['A'], { blob: bytes([1, 2]) }],
    [['A', 'B'], { s: str('two labels') }],
    [['k'.repeat(100)], { ['k'.repeat(100)]: str('long key') }],
  ];
  const saved = String.prototype.slice;
  String.prototype.slice = () => 'patched';
  try {
    for (const [labels, properties] of cases) {
      const id = db.addNode(labels, properties);
      const want = { id, labels, properties: { ...properties } };
      const tx = db.beginTransaction();
      const reads = [db.getNode(id), db.getNode(id), tx.getNode(id), tx.getNode(id)];
      tx.commit();
      for (const node of reads) {
        assert.deepStrictEqual(node, want, JSON.stringify(labels) + ' ' + Object.keys(properties));
        assert.equal(Object.getPrototypeOf(node.properties), Object.prototype);
      }
    }
  } finally {
    String.prototype.slice = saved;
  }
  assert.equal(db.getNode(1e9), null);
  assert.equal(db.beginTransaction().getNode(1e9), null);
});

test('results are built without calling patched array methods', () => {
  const db = openDb();
  // Past the first chunk of a list, so that both long results are assembled in pieces.
  const labels = Array.from({ length: 1100 }, (_, i) => i.toString(36).padStart(2, '0'));
  const blob = Array.from({ length: 3000 }, (_, i) => i % 256);
  const ids = [db.addNode(['A', 'B'], { n: int(1) }), db.addNode(labels), db.addNode([], { blob: bytes(blob) })];
  const saved = { slice: Array.prototype.slice, push: Array.prototype.push };
  let calls = 0;
  Array.prototype.slice = function () { calls += 1; return []; };
  Array.prototype.push = function () { calls += 1; return 0; };
  try {
    const [small, many, blobbed] = ids.map((id) => db.getNode(id));
    assert.deepEqual(small.labels, ['A', 'B']);
    assert.equal(many.labels.length, 1100);
    assert.equal(many.labels[1099], (1099).toString(36));
    assert.equal(blobbed.properties.blob.value.length, 3000);
    assert.equal(blobbed.properties.blob.value[2999], 2999 % 256);
    assert.equal(calls, 0);
  } finally {
    Object.assign(Array.prototype, saved);
  }
});

test('two keys that read as the same text are refused', () => {
  const db = openDb();
  throwsWith(() => db.addNode(['A'], { '\ud800': int(1), '\udc00': int(2) }), 'InvalidArg', /same text/);
  throwsWith(
    () => db.matchPattern({ nodes: [{ varName: 'n', properties: { equals: { '\ud800': int(1), '\udfff': int(1) } } }], edges: [] }),
    'InvalidArg',
    /same text .* on JsPropertyFilters\.equals on JsNodePattern\.properties on JsPattern\.nodes$/,
  );
  assert.equal(db.getTotalNodeCount(), 0);
  const id = db.addNode([], { '\ud800': int(1) });
  assert.deepEqual(db.getNode(id).properties, { '\ufffd': int(1) });
});

test('pattern objects: failures name the field path from the innermost object out', () => {
  const db = openDb();
  const node = (extra) => ({ varName: 'n', ...extra });
  const cases = [
    [{}, 'InvalidArg', 'Missing field `nodes`'],
    [{ nodes: [] }, 'InvalidArg', 'Missing field `edges`'],
    [{ nodes: 'x', edges: [] }, 'InvalidArg', 'Given napi value is not an array on JsPattern.nodes'],
    [{ nodes: [undefined], edges: [] }, 'InvalidArg', /^Expected .* received undefined on JsPattern\.nodes$/],
    [{ nodes: [{}], edges: [] }, 'InvalidArg', 'Missing field `varName` on JsPattern.nodes'],
    [{ nodes: [{ varName: 5 }], edges: [] }, 'StringExpected', 'Expected a string, received number on JsNodePattern.varName on JsPattern.nodes'],
    [{ nodes: [node({ labels: null })], edges: [] }, 'InvalidArg', 'Given napi value is not an array on JsNodePattern.labels on JsPattern.nodes'],
    [
      { nodes: [node({ properties: { ranges: [{ key: 'k' }, {}] } })], edges: [] },
      'InvalidArg',
      'Missing field `key` on JsPropertyFilters.ranges on JsNodePattern.properties on JsPattern.nodes',
    ],
    [
      { nodes: [node({ properties: { ranges: [{ key: 'k', min: { value: int(1) } }] } })], edges: [] },
      'InvalidArg',
      'Missing field `inclusive` on JsPropertyRangeFilter.min on JsPropertyFilters.ranges on JsNodePattern.properties on JsPattern.nodes',
    ],
    [
      { nodes: [node({ properties: { equals: { k: { value: 1 } } } })], edges: [] },
      'InvalidArg',
      'Missing field `type` on JsPropertyFilters.equals on JsNodePattern.properties on JsPattern.nodes',
    ],
    [{ nodes: [node(), node()], edges: [{ fromVar: 'n', toVar: 'n' }] }, 'InvalidArg', 'Missing field `direction` on JsPattern.edges'],
    [{ nodes: [node(), node()], edges: [{ toVar: 'n' }] }, 'InvalidArg', 'Missing field `fromVar` on JsPattern.edges'],
    [{ nodes: [node(), node()], edges: [{ fromVar: 'n', toVar: 'n', direction: 'Outgoing' }] }, 'InvalidArg', 'Invalid edge direction: Outgoing'],
    [{ nodes: [node({ properties: { notEquals: { k: int(1.5) } } })], edges: [] }, 'InvalidArg', 'Invalid int value'],
  ];
  for (const [pattern, code, message] of cases) throwsWith(() => db.matchPattern(pattern), code, message);
  for (const missing of [undefined, null]) assert.throws(() => db.matchPattern(missing), TypeError);
});

test('large results come back whole and in order', () => {
  const db = openDb({ syncMode: 'off' });
  const tx = db.beginTransaction();
  const ids = [];
  for (let i = 0; i < 2100; i += 1) ids.push(tx.addNode([`L${i}`]));
  const blob = Array.from({ length: 3000 }, (_, i) => (i * 7) % 256);
  const holder = tx.addNode(['Blob'], { data: bytes(blob) });
  tx.commit();
  assert.deepEqual(db.getAllNodeIdsOrdered(), [...ids, holder]);
  assert.deepEqual(db.getNode(holder).properties.data, bytes(blob));
  const counts = db.countNodesByLabel();
  assert.equal(Object.keys(counts).length, 2101);
  assert.equal(counts.L0 + counts.L2099 + counts.Blob, 3);
  assert.equal(db.findIsolatedNodes().length, 2101);
});

test('id lists of every length come back whole, and one result never changes another', () => {
  const db = openDb({ syncMode: 'off' });
  const tx = db.beginTransaction();
  const count = 70000; // past the longest list that shares the add-on's buffer
  for (let i = 0; i < count; i += 1) tx.addNode([]);
  tx.commit();
  const range = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => a + i);
  const spans = [[1, 15], [1, 16], [5, 21], [100, 1200], [1, count], [3000, 5100], [7, 40]];
  const kept = spans.map(([a, b]) => db.getNodesInRange(a, b));
  spans.forEach(([a, b], k) => assert.deepEqual(kept[k], range(a, b), `ids ${a}..${b}`));
  const both = db.query().startFrom(range(10, 60)).getIds();
  assert.deepEqual([both.startNodes, both.nodeIds], [range(10, 60), range(10, 60)]);
  both.nodeIds[0] = -1;
  assert.equal(both.startNodes[0], 10);
});

test('bytes values may be Uint8Arrays and Buffers wherever a bytes value is read', () => {
  const db = openDb();
  const backing = new Uint8Array([9, 8, 7, 6, 5]).buffer;
  const written = [
    [Buffer.from([0, 255, 7]), [0, 255, 7]],
    [new Uint8Array([1, 2]), [1, 2]],
    [new Uint8Array(backing, 1, 3), [8, 7, 6]],
    [Buffer.alloc(0), []],
    [[4, 5], [4, 5]],
  ];
  for (const [value, stored] of written) {
    const a = db.addNode([], { p: bytes(value) });
    assert.deepEqual(db.getNode(a).properties, { p: bytes(stored) }, String(value));
    const tx = db.beginTransaction();
    const b = tx.addNode([]);
    tx.setNodeProperty(b, 'p', bytes(value));
    tx.commit();
    assert.deepEqual(db.getNode(b).properties, { p: bytes(stored) });
    const e = db.addEdge(a, b, 'L', { p: bytes(value) });
    assert.deepEqual(db.getEdge(e).properties, { p: bytes(stored) });
    // Filters read bytes values the same way.
    const matched = db.matchPattern({
      nodes: [{ varName: 'n', properties: { equals: { p: bytes(value) }, ranges: [{ key: 'p', min: { value: bytes(value), inclusive: true } }] } }],
      edges: [],
    });
    assert.deepEqual(matched.map((m) => m.nodeBindings.n), [a, b], String(value));
    db.deleteNode(a);
    db.deleteNode(b);
  }
  const refused = [
    [bytes(new Int8Array([1])), 'Invalid bytes value'],
    [bytes(new Uint16Array([1])), 'Invalid bytes value'],
    [bytes(new Uint8ClampedArray([1])), 'Invalid bytes value'],
    [int(new Uint8Array([1])), 'Invalid int value'],
    [bytes([new Uint8Array([1])]), 'Invalid byte value'],
    [bytes(new Uint8Array((1 << 20) + 1)), 'A property value cannot hold more than 1048576 elements in all on TandrelPropertyValue.value'],
  ];
  for (const [value, message] of refused) {
    throwsWith(() => db.addNode(['Refused'], { p: value }), 'InvalidArg', message);
    throwsWith(() => db.setNodeProperty(db.getFirstNode() ?? 0, 'p', value), 'InvalidArg', message);
  }
  assert.equal(db.countNodesWithLabel('Refused'), 0);
});
