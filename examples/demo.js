'use strict';
// A small code-repository graph: folders and files CONTAIN functions, functions CALL functions.
// Builds it in a temporary directory, runs a few queries of each family and prints the results.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { TandrelDB, getDefaultPageSize } = require('../packages/nodejs');

const { buildDemoGraph, int } = require('./demo_graph');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-demo-'));
const db = new TandrelDB(path.join(dir, 'repo.db'));
const name = (id) => {
  const node = db.getNode(id);
  const p = node.properties.name || node.properties.path;
  return p ? p.value : `#${id}`;
};
const names = (ids) => ids.map(name).join(', ') || '(none)';
const callers = (id) => db.getIncomingEdges(id).map((e) => db.getEdge(e)).filter((e) => e.typeName === 'CALLS').map((e) => e.sourceNodeId);
const section = (title) => console.log(`\n== ${title}`);

try {
  const { src, files, fns, tx } = buildDemoGraph(db);
  console.log(`Built ${db.getTotalNodeCount()} nodes and ${db.getTotalEdgeCount()} edges in transaction ${tx.id()}.`);

  section('Neighbourhood and traversal');
  console.log(`main calls:                 ${names(db.getNeighbors(fns.main))}`);
  console.log(`log is called by:           ${names(callers(fns.log))}`);
  const anyEdge = [...new Set([...db.getNeighbors(fns.log), ...db.getIncomingNeighbors(fns.log)])];
  console.log(`log's neighbours, any edge: ${names(anyEdge)}`);
  console.log(`two calls away from main:   ${names(db.getNeighborsTwoHops(fns.main))}`);
  const reach = db.bfsTraversal(fns.main, 2).map((r) => `${name(r.nodeId)}@${r.depth}`);
  console.log(`breadth-first from main:    ${reach.join(', ')}`);

  section('Paths');
  console.log(`shortest main -> log:       ${names(db.shortestPath(fns.main, fns.log, ['CALLS']))}`);
  for (const p of db.findPaths(fns.main, fns.query, 1, 4, ['CALLS'])) console.log(`path main -> query:         ${names(p)}`);

  section('Hierarchy');
  console.log(`file containing formatDate: ${name(db.getContainingFile(fns.formatDate))}`);
  console.log(`ancestors of query:         ${names(db.getAncestors(fns.query, 'CONTAINS'))}`);
  console.log(`inside src, two levels:     ${db.getDescendants(src, 'CONTAINS', 2).length} nodes`);

  section('Pattern: functions that call a function of another file');
  const matches = db.matchPattern({
    nodes: [{ varName: 'file', labels: ['File'] }, { varName: 'caller' }, { varName: 'callee' }],
    edges: [
      { fromVar: 'file', toVar: 'caller', types: ['CONTAINS'], direction: 'outgoing' },
      { fromVar: 'caller', toVar: 'callee', types: ['CALLS'], direction: 'outgoing' },
    ],
  });
  for (const m of matches) {
    const home = db.getContainingFile(m.nodeBindings.callee);
    if (home !== m.nodeBindings.file) {
      console.log(`  ${name(m.nodeBindings.file)}: ${name(m.nodeBindings.caller)} -> ${name(m.nodeBindings.callee)} (${name(home)})`);
    }
  }

  section('Analytics');
  console.log('nodes by label:', { ...db.countNodesByLabel() });
  console.log('edges by type: ', { ...db.countEdgesByType() });
  console.log(`hubs (4 or more edges):     ${db.findHubs(4, 'total').map((h) => `${name(h.nodeId)} (${h.degree})`).join(', ')}`);
  console.log(`leaves (no outgoing edge):  ${names(db.findLeafNodes('outgoing'))}`);
  const uncalled = db.getNodesByLabel('Function').filter((id) => callers(id).length === 0);
  console.log(`functions nobody calls:     ${names(uncalled)}`);
  console.log(`average degree ${db.getAverageDegree().toFixed(2)}, density ${db.getDensity().toFixed(4)}`);

  section('Subgraph around routes.js');
  const sub = db.extractSubgraph([files['src/routes.js']], 1);
  console.log(`${sub.nodes.length} nodes, ${sub.edges.length} edges, boundary: ${names(sub.boundaryNodes)}`);

  section('Query builder: what the route handlers reach');
  const result = db.query().startFrom([fns.handleUser, fns.handleOrder]).traverse(['CALLS'], 'outgoing', 2).limit(10).getIds();
  console.log(`from ${names(result.startNodes)}: ${names(result.nodeIds)}${result.limited ? ' (limited)' : ''}`);
  db.createPropertyIndex('Function', 'name');
  const byName = db.query().startFromProperty('Function', 'name', 'query').traverse(['CALLS'], 'incoming', 1).getNodes();
  console.log(`query and its direct callers: ${byName.map((n) => n.properties.name.value).join(', ')}`);

  section('A rolled-back refactoring');
  const refactor = db.beginTransaction();
  refactor.deleteNode(fns.unused);
  refactor.setNodeProperty(fns.main, 'lines', int(80));
  console.log(`inside the transaction: unused ${refactor.getNode(fns.unused) ? 'exists' : 'is gone'}`);
  refactor.rollback();
  console.log(`after rollback:         unused ${db.getNode(fns.unused) ? 'exists' : 'is gone'}, main has ${db.getNode(fns.main).properties.lines.value} lines`);

  section('Storage');
  db.checkpoint();
  const header = db.getHeader();
  const report = db.verifyIntegrity({});
  const metrics = db.getMetrics();
  console.log(`page size ${getDefaultPageSize()}, next node id ${header.nextNodeId}, last committed transaction ${header.lastCommittedTxId}`);
  console.log(`integrity: ${report.checkedPages} pages checked, ${report.errors.length} problems`);
  console.log(`metrics: ${metrics.transactionsCommitted} commits, ${metrics.walSyncs} log syncs, ${metrics.checkpointsPerformed} checkpoints`);
} finally {
  db.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
