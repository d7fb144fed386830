'use strict';
// The query and analytics methods of TandrelDB over a small code-repository graph.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { openDb, throwsWith, int, str } = require('./helpers');

// folder -CONTAINS-> f1 -CONTAINS-> c1 -CONTAINS-> m1 -CALLS-> m2 <-CONTAINS- f2 <-CONTAINS- folder;
// iso has no edges.
function repository() {
  const db = openDb();
  const g = { db };
  g.folder = db.addNode(['Folder'], { path: str('src') });
  g.f1 = db.addNode(['File'], { path: str('src/a.js') });
  g.f2 = db.addNode(['File'], { path: str('src/b.js') });
  g.c1 = db.addNode(['Class'], { name: str('A') });
  g.m1 = db.addNode(['Function'], { name: str('run'), lines: int(10) });
  g.m2 = db.addNode(['Function'], { name: str('help'), lines: int(30) });
  g.iso = db.addNode(['Orphan']);
  g.e = [
    db.addEdge(g.folder, g.f1, 'CONTAINS'),
    db.addEdge(g.folder, g.f2, 'CONTAINS'),
    db.addEdge(g.f1, g.c1, 'CONTAINS'),
    db.addEdge(g.c1, g.m1, 'CONTAINS'),
    db.addEdge(g.f2, g.m2, 'CONTAINS'),
    db.addEdge(g.m1, g.m2, 'CALLS', { count: int(3) }),
  ];
  return g;
}

const sorted = (ids) => [...ids].sort((x, y) => x - y);

test('neighbourhoods and breadth-first traversal', () => {
  const { db, folder, f1, f2, c1, m1, m2 } = repository();
  assert.deepEqual(db.getNeighbors(folder), [f2, f1]);
  assert.deepEqual(db.getIncomingNeighbors(m2), [m1, f2]);
  assert.deepEqual(sorted(db.getNeighborsTwoHops(folder)), sorted([c1, m2]));
  assert.ok(db.getNeighborsThreeHops(folder).includes(m1));
  const bfs = db.bfsTraversal(folder, 1);
  assert.deepEqual(bfs[0], { nodeId: folder, depth: 0 });
  assert.deepEqual(sorted(bfs.filter((r) => r.depth === 1).map((r) => r.nodeId)), [f1, f2]);
  throwsWith(() => db.getNeighbors(999), 'GenericFailure', /^Failed to get neighbors: /);
  throwsWith(() => db.getIncomingNeighbors(999), 'GenericFailure', /^Failed to get incoming neighbors: /);
  throwsWith(() => db.getNeighborsTwoHops(999), 'GenericFailure', /^Failed to get two-hop neighbors: /);
  throwsWith(() => db.getNeighborsThreeHops(999), 'GenericFailure', /^Failed to get three-hop neighbors: /);
  throwsWith(() => db.bfsTraversal(999, 2), 'GenericFailure', /^Failed to perform BFS traversal: /);
});

test('id-ordered listings and label lookups', () => {
  const { db, folder, f1, f2, iso } = repository();
  const all = db.getAllNodeIdsOrdered();
  assert.deepEqual(all, sorted(all));
  assert.equal(all.length, 7);
  assert.deepEqual(db.getNodesInRange(f1, f2), [f1, f2]);
  assert.deepEqual(db.getNodesInRange(f2, f1), []);
  assert.deepEqual(db.getNodesFrom(iso), [iso]);
  assert.deepEqual(db.getNodesTo(f1), [folder, f1]);
  assert.equal(db.getFirstNode(), folder);
  assert.equal(db.getLastNode(), iso);
  assert.deepEqual(db.getFirstNNodes(2), [folder, f1]);
  assert.deepEqual(db.getLastNNodes(2), [iso, all[5]]);
  assert.deepEqual(sorted(db.getNodesByLabel('File')), [f1, f2]);
  assert.deepEqual(db.getNodesByLabel('file'), []);

  const empty = openDb();
  assert.equal(empty.getFirstNode(), null);
  assert.equal(empty.getLastNode(), null);
  assert.deepEqual(empty.getAllNodeIdsOrdered(), []);
});

test('counts and whole-graph analytics', () => {
  const { db, folder, m2, iso, e } = repository();
  assert.equal(db.countOutgoingEdges(folder), 2);
  assert.equal(db.countIncomingEdges(m2), 2);
  throwsWith(() => db.countOutgoingEdges(999), 'GenericFailure', /^Failed to count outgoing edges: /);
  throwsWith(() => db.countIncomingEdges(999), 'GenericFailure', /^Failed to count incoming edges: /);
  assert.deepEqual({ ...db.countNodesByLabel() }, { Folder: 1, File: 2, Class: 1, Function: 2, Orphan: 1 });
  assert.equal(db.countNodesWithLabel('File'), 2);
  assert.equal(db.countNodesWithLabel('Nope'), 0);
  assert.deepEqual({ ...db.countEdgesByType() }, { CONTAINS: 5, CALLS: 1 });
  assert.equal(db.countEdgesWithType('CONTAINS'), 5);
  assert.equal(db.countEdgesWithType('contains'), 0);
  assert.equal(db.getTotalNodeCount(), 7);
  assert.equal(db.getTotalEdgeCount(), 6);

  const dist = db.degreeDistribution();
  assert.deepEqual(Object.keys(dist), ['inDegree', 'outDegree', 'totalDegree']);
  for (const list of Object.values(dist)) assert.equal(list.length, 7);
  assert.deepEqual(dist.outDegree.find((d) => d.nodeId === folder), { nodeId: folder, degree: 2 });
  assert.deepEqual(dist.totalDegree.find((d) => d.nodeId === iso), { nodeId: iso, degree: 0 });

  const hubs = db.findHubs(1, 'out');
  assert.deepEqual(hubs.map((h) => h.degree), [2, 1, 1, 1, 1]);
  assert.deepEqual(hubs[0], { nodeId: folder, degree: 2 });
  assert.equal(db.findHubs(3, 'total').length, 0);
  assert.equal(db.findHubs(0, 'in').length, 7);
  assert.deepEqual(db.findHubs(2, 'in'), [{ nodeId: m2, degree: 2 }]);
  assert.deepEqual(db.findIsolatedNodes(), [iso]);
  assert.deepEqual(sorted(db.findLeafNodes('outgoing')), sorted([m2, iso]));
  assert.deepEqual(db.findLeafNodes('incoming').includes(folder), true);
  assert.equal(db.findLeafNodes('both').includes(iso), false);
  assert.equal(db.getAverageDegree(), 12 / 7);
  assert.equal(db.getDensity(), 6 / 42);

  db.deleteEdge(e[5]);
  assert.equal(db.getTotalEdgeCount(), 5);
});

test('word arguments are checked before anything is read', () => {
  const { db } = repository();
  throwsWith(() => db.findHubs(1, 'IN'), 'InvalidArg', "degree_type must be 'in', 'out', or 'total'");
  throwsWith(() => db.findHubs(1, 5), 'StringExpected');
  throwsWith(() => db.findLeafNodes('Both'), 'InvalidArg', "direction must be 'incoming', 'outgoing', or 'both'");
  throwsWith(() => db.extractSubgraph([1], 1, ['CONTAINS'], 'up'), 'InvalidArg', "direction must be 'incoming', 'outgoing', or 'both'");
});

test('subgraph extraction', () => {
  const { db, folder, f1, c1, m1 } = repository();
  const sub = db.extractSubgraph([f1], 1);
  assert.deepEqual(Object.keys(sub), ['nodes', 'edges', 'boundaryNodes']);
  assert.deepEqual(sub.nodes.map((n) => n.id), [f1, c1]);
  assert.deepEqual(sub.nodes[0].properties, { path: str('src/a.js') });
  assert.deepEqual(sub.edges.map((e) => [e.sourceNodeId, e.targetNodeId, e.typeName]), [[f1, c1, 'CONTAINS']]);
  assert.deepEqual(sub.boundaryNodes, [c1]);
  const up = db.extractSubgraph([m1], 5, ['CONTAINS'], 'incoming');
  assert.deepEqual(up.nodes.map((n) => n.id), [folder, f1, c1, m1]);
  assert.deepEqual(up.boundaryNodes, []);
  // Without edge types there is no filter, and the direction word is not looked at.
  assert.deepEqual(db.extractSubgraph([f1], 1, null, 'up').nodes.map((n) => n.id), [f1, c1]);
  assert.deepEqual(db.extractSubgraph([], 3), { nodes: [], edges: [], boundaryNodes: [] });
  const induced = db.extractInducedSubgraph([f1, c1]);
  assert.deepEqual(induced.nodes.map((n) => n.id), [f1, c1]);
  assert.equal(induced.edges.length, 1);
  assert.deepEqual(induced.boundaryNodes, [f1, c1]);
  throwsWith(() => db.extractSubgraph([999], 1), 'GenericFailure', 'Failed to extract subgraph: node not found');
  throwsWith(() => db.extractInducedSubgraph([f1, 999]), 'GenericFailure', 'Failed to extract induced subgraph: node not found');
});

test('hierarchy queries', () => {
  const { db, folder, f1, f2, c1, m1, m2 } = repository();
  assert.equal(db.findAncestorByLabel(m1, 'File', 'CONTAINS'), f1);
  assert.equal(db.findAncestorByLabel(m1, 'File', 'CALLS'), null);
  assert.equal(db.getContainingFile(m1), f1);
  assert.equal(db.getContainingFile(m2), f2);
  throwsWith(() => db.getContainingFile(folder), 'GenericFailure', 'Failed to get containing file: containing file not found');
  assert.deepEqual(db.getAncestors(m1, 'CONTAINS'), [c1, f1, folder]);
  assert.deepEqual(db.getAncestors(m1, 'CONTAINS', 1), [c1]);
  assert.deepEqual(db.getAncestors(m1, 'CONTAINS', 0), []);
  assert.deepEqual(sorted(db.getDescendants(folder, 'CONTAINS', 2)), sorted([f1, f2, c1, m2]));
  assert.deepEqual(sorted(db.getDescendants(folder, 'CONTAINS')), sorted([f1, f2, c1, m1, m2]));
  throwsWith(() => db.getAncestors(999, 'CONTAINS'), 'GenericFailure', /^Failed to get ancestors: /);
  throwsWith(() => db.getDescendants(999, 'CONTAINS'), 'GenericFailure', /^Failed to get descendants: /);
  throwsWith(() => db.findAncestorByLabel(999, 'File', 'CONTAINS'), 'GenericFailure', /^Failed to find ancestor by label: /);
});

test('paths', () => {
  const { db, folder, f1, f2, c1, m1, m2, iso } = repository();
  assert.deepEqual(db.shortestPath(f1, m2), [f1, c1, m1, m2]);
  assert.equal(db.shortestPath(f1, m2, ['CONTAINS']), null);
  assert.equal(db.shortestPath(f1, iso), null);
  const paths = db.findPaths(folder, m2, 1, 5).map((p) => p.join(','));
  assert.deepEqual(paths.sort(), [[folder, f1, c1, m1, m2].join(','), [folder, f2, m2].join(',')].sort());
  assert.deepEqual(db.findPaths(folder, m2, 1, 5, ['CONTAINS']), [[folder, f2, m2]]);
  assert.deepEqual(db.findPaths(folder, m2, 3, 2), []);
  throwsWith(() => db.shortestPath(999, 1), 'GenericFailure', /^Failed to find shortest path: /);
  throwsWith(() => db.findPaths(999, 1, 1, 2), 'GenericFailure', /^Failed to find paths: /);
});

test('pattern matching', () => {
  const { db, f1, c1, m1, m2, e } = repository();
  const matches = db.matchPattern({
    nodes: [
      { varName: 'file', labels: ['File'] },
      { varName: 'cls' },
      { varName: 'fn', labels: ['Function'], properties: { ranges: [{ key: 'lines', max: { value: int(10), inclusive: true } }] } },
    ],
    edges: [
      { fromVar: 'file', toVar: 'cls', types: ['CONTAINS'], direction: 'outgoing' },
      { fromVar: 'cls', toVar: 'fn', direction: 'outgoing' },
    ],
  });
  assert.deepEqual(matches, [{ nodeBindings: { cls: c1, file: f1, fn: m1 }, edgeIds: [e[2], e[3]] }]);
  const callers = db.matchPattern({
    nodes: [{ varName: 'callee', properties: { equals: { name: str('help') } } }, { varName: 'caller' }],
    edges: [{ fromVar: 'callee', toVar: 'caller', types: ['CALLS'], direction: 'incoming' }],
  });
  assert.deepEqual(callers, [{ nodeBindings: { callee: m2, caller: m1 }, edgeIds: [e[5]] }]);
  assert.equal(db.matchPattern({ nodes: [{ varName: 'n', properties: { notEquals: { lines: int(10) } } }], edges: [] }).length, 6);
  throwsWith(
    () => db.matchPattern({ nodes: [{ varName: 'n' }, { varName: 'n' }], edges: [{ fromVar: 'n', toVar: 'n', direction: 'both' }] }),
    'GenericFailure',
    'Failed to match pattern: invalid argument: duplicate node variable `n` in pattern',
  );
  throwsWith(() => db.matchPattern({ nodes: [], edges: [] }), 'GenericFailure', 'Failed to match pattern: invalid argument: pattern must contain at least one node');
});

test('property indexes can be created, listed and dropped', () => {
  const { db, f1 } = repository();
  assert.deepEqual(db.listPropertyIndexes(), []);
  assert.equal(db.createPropertyIndex('File', 'path'), undefined);
  assert.deepEqual(db.listPropertyIndexes(), [{ label: 'File', key: 'path' }]);
  assert.deepEqual(db.query().startFromProperty('File', 'path', 'src/a.js').getIds().nodeIds, [f1]);
  assert.equal(db.dropPropertyIndex('File', 'path'), undefined);
  assert.deepEqual(db.listPropertyIndexes(), []);
  throwsWith(() => db.dropPropertyIndex('File', 'path'), 'GenericFailure', /^Failed to drop property index: /);
  throwsWith(() => db.createPropertyIndex('File', 5), 'StringExpected');
});
