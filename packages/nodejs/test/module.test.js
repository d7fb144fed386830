'use strict';
// The module's exports, its classes and the conventions every method shares: receivers,
// construction, and how failures reach JavaScript.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { tandrel, openDb, throwsWith } = require('./helpers');

const { TandrelDB, TandrelTransaction, QueryBuilder, getDefaultPageSize } = tandrel;

const DATABASE_METHODS = [
  'addEdge', 'addNode', 'beginTransaction', 'bfsTraversal', 'checkpoint', 'countEdgesByType',
  'countEdgesWithType', 'countIncomingEdges', 'countNodesByLabel', 'countNodesWithLabel',
  'countOutgoingEdges', 'degreeDistribution', 'deleteEdge', 'deleteNode', 'extractInducedSubgraph',
  'extractSubgraph', 'findAncestorByLabel', 'findHubs', 'findIsolatedNodes', 'findLeafNodes',
  'findPaths', 'flush', 'getAllNodeIdsOrdered', 'getAncestors', 'getAverageDegree',
  'getContainingFile', 'getDensity', 'getDescendants', 'getEdge', 'getFirstNNodes', 'getFirstNode',
  'getIncomingEdges', 'getIncomingNeighbors', 'getLastNNodes', 'getLastNode', 'getNeighbors',
  'getNeighborsThreeHops', 'getNeighborsTwoHops', 'getNode', 'getNodesByLabel', 'getNodesFrom',
  'getNodesInRange', 'getNodesTo', 'getOutgoingEdges', 'getTotalEdgeCount', 'getTotalNodeCount',
  'matchPattern', 'query', 'removeNodeProperty', 'setNodeProperty', 'shortestPath',
  'getHeader', 'verifyIntegrity', 'getMetrics',
];
const TRANSACTION_METHODS = [
  'addEdge', 'addNode', 'bfsTraversal', 'commit', 'countIncomingEdges', 'countOutgoingEdges',
  'deleteEdge', 'deleteNode', 'getAllNodeIdsOrdered', 'getEdge', 'getFirstNNodes', 'getFirstNode',
  'getIncomingEdges', 'getIncomingNeighbors', 'getLastNNodes', 'getLastNode', 'getNeighbors',
  'getNeighborsThreeHops', 'getNeighborsTwoHops', 'getNode', 'getNodesByLabel', 'getNodesFrom',
  'getNodesInRange', 'getNodesTo', 'getOutgoingEdges', 'id', 'removeNodeProperty', 'rollback',
  'setNodeProperty',
];
const BUILDER_METHODS = ['getIds', 'getNodes', 'limit', 'startFrom', 'startFromLabel', 'startFromProperty', 'traverse'];

const prototypeMethods = (cls) => Object.getOwnPropertyNames(cls.prototype).filter((n) => n !== 'constructor');

test('the module exports the three classes, the page-size function and the plain-value helpers', () => {
  assert.deepEqual(Object.keys(tandrel).sort(), [
    'QueryBuilder', 'TandrelDB', 'TandrelTransaction', 'fromProperties', 'getDefaultPageSize', 'toProperties',
  ]);
  assert.equal(getDefaultPageSize(), 8192);
});

test('prototype methods keep the defined order, with additions only after it', () => {
  assert.deepEqual(prototypeMethods(TandrelDB).slice(0, DATABASE_METHODS.length), DATABASE_METHODS);
  assert.deepEqual(prototypeMethods(TandrelDB).slice(DATABASE_METHODS.length), [
    'createPropertyIndex', 'dropPropertyIndex', 'listPropertyIndexes', 'backup', 'exportGraph', 'importGraph', 'close',
    'transaction',
  ]);
  assert.deepEqual(prototypeMethods(TandrelTransaction), TRANSACTION_METHODS);
  assert.deepEqual(prototypeMethods(QueryBuilder), BUILDER_METHODS);
  for (const cls of [TandrelDB, TandrelTransaction, QueryBuilder]) {
    for (const name of prototypeMethods(cls)) {
      const d = Object.getOwnPropertyDescriptor(cls.prototype, name);
      assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], name);
    }
  }
});

test('transactions and query builders cannot be constructed from JavaScript', () => {
  for (const cls of [TandrelTransaction, QueryBuilder]) {
    let caught;
    try {
      new cls();
    } catch (err) {
      caught = err;
    }
    assert.ok(caught instanceof Error);
    assert.equal(caught.message, 'Class contains no `constructor`, can not new it!');
    assert.equal(caught.code, undefined);
  }
});

test('a method applied to a foreign receiver is refused with the unwrap message', () => {
  const db = openDb();
  // The writes keep what they found for each receiver: serve them their own receivers first.
  db.addEdge(db.addNode([]), 1, 'T');
  const tx = db.beginTransaction();
  tx.addEdge(tx.addNode([]), 1, 'T');
  tx.getNode(1);
  const qb = db.query();
  const cases = [
    [TandrelDB.prototype.getNode, {}, 'TandrelDB'],
    [TandrelDB.prototype.getNode, tx, 'TandrelDB'],
    [TandrelDB.prototype.getNode, Object.create(db), 'TandrelDB'],
    [TandrelTransaction.prototype.getNode, db, 'TandrelTransaction'],
    [TandrelDB.prototype.addNode, Object.create(TandrelDB.prototype), 'TandrelDB'],
    [TandrelDB.prototype.addNode, Object.create(db), 'TandrelDB'],
    [TandrelDB.prototype.addNode, undefined, 'TandrelDB'],
    [TandrelDB.prototype.addEdge, tx, 'TandrelDB'],
    [TandrelDB.prototype.close, {}, 'TandrelDB'],
    [TandrelDB.prototype.transaction, tx, 'TandrelDB'],
    [TandrelDB.prototype[Symbol.dispose], qb, 'TandrelDB'],
    [TandrelTransaction.prototype.addNode, db, 'TandrelTransaction'],
    [TandrelTransaction.prototype.addEdge, db, 'TandrelTransaction'],
    [TandrelTransaction.prototype.commit, db, 'TandrelTransaction'],
    [TandrelTransaction.prototype.id, qb, 'TandrelTransaction'],
    [QueryBuilder.prototype.getIds, tx, 'JsQueryBuilder'],
    [QueryBuilder.prototype.limit, undefined, 'JsQueryBuilder'],
  ];
  // Each class remembers the receiver it last served, so every foreign call comes right after
  // a valid one on the same class.
  const valid = { TandrelDB: () => db.getNode(1), TandrelTransaction: () => tx.id(), JsQueryBuilder: () => qb.limit(1) };
  for (const [fn, receiver, name] of cases) {
    valid[name]();
    throwsWith(() => fn.call(receiver, 1), 'InvalidArg', `Failed to unwrap exclusive reference of \`${name}\` type from napi value`);
  }
  tx.rollback();
});

test('the database constructor wants new and a string path', () => {
  throwsWith(() => TandrelDB('x.db'), 'InvalidArg', /without 'new'/);
  throwsWith(() => new TandrelDB(42), 'StringExpected', 'Expected a string, received number');
  throwsWith(() => new TandrelDB(), 'StringExpected', 'Expected a string, received undefined');
});

test('a subclass of TandrelDB is a database', () => {
  class Graph extends TandrelDB {
    fileCount() {
      return this.countNodesWithLabel('File');
    }
  }
  const g = new Graph(require('./helpers').dbPath());
  g.addNode(['File']);
  assert.equal(g.fileCount(), 1);
});

test('an exception thrown by JavaScript during argument reading reaches the caller unchanged', () => {
  const db = openDb();
  const boom = new Error('boom from a getter');
  const value = {
    get type() {
      throw boom;
    },
  };
  let caught;
  try {
    db.addNode([], { k: value });
  } catch (err) {
    caught = err;
  }
  assert.equal(caught, boom);
  assert.equal(db.getTotalNodeCount(), 0);
});

test('engine failures have code GenericFailure and the method prefix', () => {
  const db = openDb();
  throwsWith(() => db.getEdge(99), 'GenericFailure', 'Failed to get edge: edge not found');
  throwsWith(() => db.addEdge(1, 2, 'X'), 'GenericFailure', /^Failed to add edge: /);
  throwsWith(() => db.deleteNode(5), 'GenericFailure', /^Failed to delete node: /);
});
