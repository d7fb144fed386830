'use strict';
// The chainable query builder: the description it keeps and how it runs.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { openDb, throwsWith, int, str } = require('./helpers');

// a -CALLS-> b, a -CALLS-> c, c -CALLS-> d, d -USES-> a; a and b are Functions, c and d Classes.
function fixture() {
  const db = openDb();
  const a = db.addNode(['Function'], { name: str('a'), size: int(5) });
  const b = db.addNode(['Function'], { name: str('b'), size: str('5') });
  const c = db.addNode(['Class'], { name: str('c') });
  const d = db.addNode(['Class'], { name: str('d') });
  db.addEdge(a, b, 'CALLS');
  db.addEdge(a, c, 'CALLS');
  db.addEdge(c, d, 'CALLS');
  db.addEdge(d, a, 'USES');
  return { db, a, b, c, d };
}

const sorted = (ids) => [...ids].sort((x, y) => x - y);

test('setters chain on the same object and change nothing until run', () => {
  const { db } = fixture();
  const qb = db.query();
  assert.equal(qb.startFrom([1]), qb);
  assert.equal(qb.startFromLabel('X'), qb);
  assert.equal(qb.startFromProperty('X', 'k', 'v'), qb);
  assert.equal(qb.traverse([], 'sideways', 1), qb);
  assert.equal(qb.limit(3), qb);
  throwsWith(() => db.query().getIds(), 'GenericFailure', 'No start specification provided');
  throwsWith(() => db.query().traverse([], 'outgoing', 1).getNodes(), 'GenericFailure', 'No start specification provided');
  throwsWith(() => qb.startFrom('1'), 'InvalidArg', 'Given napi value is not an array');
  throwsWith(() => qb.traverse(['X'], 'both'), 'NumberExpected');
});

test('starts, traversal directions and limits', () => {
  const { db, a, b, c, d } = fixture();
  assert.deepEqual(db.query().startFrom([c, a, c]).getIds(), { startNodes: [c, a], nodeIds: [c, a], limited: false });
  assert.deepEqual(sorted(db.query().startFromLabel('Function').getIds().nodeIds), [a, b]);
  // The last start replaces earlier ones of any form.
  assert.deepEqual(sorted(db.query().startFrom([c, d]).startFromLabel('Function').getIds().nodeIds), [a, b]);

  const out = db.query().startFrom([a]).traverse(['CALLS'], 'outgoing', 1).getIds();
  assert.deepEqual(out.startNodes, [a]);
  assert.deepEqual(sorted(out.nodeIds), [a, b, c]);
  assert.deepEqual(sorted(db.query().startFrom([a]).traverse(['CALLS'], 'Both', 1).getIds().nodeIds), [a, b, c]);
  assert.deepEqual(sorted(db.query().startFrom([a]).traverse([], 'incoming', 1).getIds().nodeIds), [a, d]);
  assert.deepEqual(sorted(db.query().startFrom([a]).traverse([], 'both', 1).getIds().nodeIds), [a, b, c, d]);
  // A second traverse replaces the first.
  assert.deepEqual(db.query().startFrom([a]).traverse([], 'outgoing', 3).traverse([], 'outgoing', 0).getIds().nodeIds, [a]);

  const limited = db.query().startFrom([a]).traverse([], 'outgoing', 2).limit(5).limit(2).getIds();
  assert.equal(limited.nodeIds.length, 2);
  assert.equal(limited.limited, true);
  const zero = db.query().startFromLabel('Class').limit(0).getIds();
  assert.deepEqual([zero.nodeIds, zero.limited], [[], true]);
  assert.equal(db.query().startFromLabel('Class').limit(5).limit(10).getIds().limited, false);
});

test('property starts match string values only', () => {
  const { db, b } = fixture();
  assert.deepEqual(db.query().startFromProperty('Function', 'size', '5').getIds().nodeIds, [b]);
  assert.deepEqual(db.query().startFromProperty('Function', 'name', 'zzz').getIds().nodeIds, []);
});

test('getNodes returns the records; a builder runs again and again', () => {
  const { db, a } = fixture();
  const qb = db.query().startFrom([a, 999]).traverse(['CALLS'], 'outgoing', 0);
  const nodes = qb.getNodes();
  assert.deepEqual(nodes.map((n) => n.id), [a]);
  assert.deepEqual(nodes[0].properties, { name: str('a'), size: int(5) });
  assert.deepEqual(qb.getIds(), qb.getIds());
  db.addNode(['Class']);
  assert.equal(db.query().startFromLabel('Class').getIds().nodeIds.length, 3);
  assert.deepEqual(db.query().startFrom([-1]).getIds().nodeIds, [0]);
  throwsWith(() => db.query().startFrom([999]).traverse([], 'outgoing', 1).getIds(), 'GenericFailure', /^Query execution failed: /);
});
